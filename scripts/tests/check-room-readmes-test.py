#!/usr/bin/env python3
"""Cases of scripts/check-room-readmes.py on small trees of its own: each case starts
from a tree whose READMEs are true, plants one change (a file written, replaced or
removed) and says whether the check must refuse the tree and what it must print.
Run: scripts/tests/check-room-readmes-test.py"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import checkcases  # noqa: E402

check = checkcases.load("check-room-readmes.py")

# A tree whose READMEs the check accepts: a few rooms of each kind (the layer order is
# the real one of scripts/check-layers.py), each with a header and a source that uses
# the rooms below it.
TREE = {
    "platform/README.md": "# platform\n`Text.h`: texts.\n\nMay use: system libraries only.\n",
    "platform/include/platform/Text.h": "",
    "platform/src/Sqlite.h": "",
    "shared/README.md": "# shared\n`Blob.h`.\n\nMay use: `platform/`. Used by everyone.\n",
    "shared/Blob.h": '#include "platform/Text.h"\n',
    "protocol/README.md": "# protocol\n`CHeader.h`.\n\nMay use: `shared/`, `platform/`.\n",
    "protocol/CHeader.h": '#include "Blob.h"\n',
    "storage/README.md": "# storage\n`FileOps.h`.\n\nMay use: `platform/`.\n",
    "storage/FileOps.h": "",
    "libs/querrow/README.md": "# querrow\n`Session.h`.\n\nMay use: `platform/`.\n",
    "libs/querrow/include/querrow/Session.h": "",
    "libs/querrow/src/Rows.h": "",
    "core/base/README.md": "# base\n`Log.h`.\n\nMay use: `platform/`, `protocol/`.\n",
    "core/base/Log.h": '#include "platform/Text.h"\n#include "CHeader.h"\n',
    "core/base/tests/LogTest.h": '#include "vaultdb/Session.h"\n',
    "core/vaultdb/README.md": "# vaultdb\n`Session.h`.\n\nMay use: `base` and the folders below the library.\n",
    "core/vaultdb/Session.cpp": '#include "base/Log.h"\n#include "querrow/Session.h"\n',
    "core/vaultdb/Session.h": "",
    "core/server/README.md": "# server\n`Main.h`.\n\nMay use: every room below it and the folders below the library.\n",
    "core/server/Main.h": '#include "vaultdb/Session.h"\n#include "base/Log.h"\n#include "FileOps.h"\n',
    "gui/kit/README.md": "# kit\n`Prompter.h`.\n\nMay use: Qt 6, `platform/`.\n",
    "gui/kit/Prompter.h": '#include "platform/Text.h"\n',
    "gui/settings/README.md": "# settings\n`Lists.h`.\n\nMay use: `kit/`, `shared/`.\n",
    "gui/settings/Lists.cpp": '#include "kit/Prompter.h"\n#include "Blob.h"\n',
    "gui/settings/Lists.h": "",
    "scripts/README.md": "# scripts\n`run.sh` runs; `lib/build.sh` builds.\n",
    "scripts/run.sh": "",
    "scripts/lib/build.sh": "",
    "scripts/tests/run-test.sh": "",
    "docs/README.md": "# docs\n[`running.md`](running.md)\n",
    "docs/running.md": "",
}

# (name, {file: new text or None to remove}, refused?, a text the output must hold)
CASES = [
    ("the tree as it is", {}, False, "every room's README"),
    ("a header the README does not name", {"core/base/Thread.h": ""}, True, "core/base/README.md: does not name Thread.h"),
    ("a header named only without its ending", {"core/base/Thread.h": "", "core/base/README.md":
     "# base\n`Log.h`, `Thread`.\n\nMay use: `platform/`, `protocol/`.\n"}, True, "does not name Thread.h"),
    ("a header in a sub-folder", {"storage/sub/Part.h": ""}, True, "storage/README.md: does not name Part.h"),
    ("a header of tests/ need not be named", {"core/vaultdb/tests/Fixture.h": ""}, False, ""),
    ("a private header of src/ need not be named", {"platform/src/Other.h": ""}, False, ""),
    ("a public header of a library of libs/", {"libs/querrow/include/querrow/Rows.h": ""}, True,
     "libs/querrow/README.md: does not name Rows.h"),
    ("a room without a README", {"core/base/README.md": None}, True, "core/base/: has no README.md"),
    ("a README without May use", {"storage/README.md": "# storage\n`FileOps.h`.\n"}, True,
     'storage/README.md: has no "May use:" sentence'),
    ("May use names a room above it", {"core/base/README.md":
     "# base\n`Log.h`.\n\nMay use: `vaultdb`, `platform/`, `protocol/`.\n"}, True,
     "names 'vaultdb', which the layer order does not put below 'base'"),
    ("May use names a room of its own level", {"core/vaultdb/README.md":
     "# vaultdb\n`Session.h`.\n\nMay use: `base`, `notify` and the folders below the library.\n"}, True,
     "names 'notify'"),
    ("May use misses a room the sources include", {"core/vaultdb/README.md":
     "# vaultdb\n`Session.h`.\n\nMay use: the folders below the library.\n"}, True,
     "core/vaultdb/README.md: \"May use\" does not name 'base', whose headers core/vaultdb/ includes"),
    ("May use misses a folder below the library", {"core/base/README.md":
     "# base\n`Log.h`.\n\nMay use: `platform/`.\n"}, True, "does not name 'protocol/'"),
    ("a later sentence does not count as May use", {"core/base/README.md":
     "# base\n`Log.h`.\n\nMay use: `platform/`. Used by `protocol/`.\n"}, True, "does not name 'protocol/'"),
    ("May use over two lines", {"core/base/README.md":
     "# base\n`Log.h`.\n\nMay use: `platform/`,\n`protocol/`.\n"}, False, ""),
    ("a folder below the library names one of its level", {"storage/README.md":
     "# storage\n`FileOps.h`.\n\nMay use: `platform/`, `protocol/`.\n"}, True,
     "names 'protocol/', which the layer order does not put below 'storage'"),
    ("a folder below the library includes one not named", {"protocol/CHeader.h": '#include "platform/Text.h"\n'
     '#include "Blob.h"\n#include "querrow/Session.h"\n'}, True, "protocol/README.md: \"May use\" does not name 'libs/'"),
    ("a gui room names a room above it", {"gui/kit/README.md": "# kit\n`Prompter.h`.\n\nMay use: `settings/`, "
     "`platform/`.\n"}, True, "names 'settings', which the layer order does not put below 'kit'"),
    ("a gui room includes a room it does not name", {"gui/settings/README.md":
     "# settings\n`Lists.h`.\n\nMay use: `shared/`.\n"}, True, "does not name 'kit'"),
    ("a script the README does not name", {"scripts/check.py": ""}, True, "scripts/README.md: does not name check.py"),
    ("a script of tests/ need not be named", {"scripts/tests/other-test.py": ""}, False, ""),
    ("a page the README does not name", {"docs/tools.md": ""}, True, "docs/README.md: does not name tools.md"),
]


def run_check(changes):
    return checkcases.run_on_tree(check.main, {**TREE, **changes}, program="check-room-readmes.py")


def table_case():
    """The check reads its order from the layer check: the same tree, refused once the
    layer check's table puts vaultdb at the level of base."""
    rank = dict(check.layers.RANK)
    check.layers.RANK["vaultdb"] = check.layers.RANK["base"]
    try:
        rc, out = run_check({})
    finally:
        check.layers.RANK.clear()
        check.layers.RANK.update(rank)
    return rc == 1 and "names 'base', which the layer order does not put below 'vaultdb'" in out, out


def main():
    tally = checkcases.Tally()
    for name, changes, refused, text in CASES:
        rc, out = run_check(changes)
        tally.judge(name, rc, out, refused, text)
    passed, out = table_case()
    tally.check("the order is the layer check's table", passed, out)
    return tally.finish()


if __name__ == "__main__":
    sys.exit(main())
