#!/usr/bin/env python3
"""Cases of scripts/check-setting-reads.py on small trees of its own: each case writes a
catalogue of two entries, production files and maybe a pending list, and says whether the
reads check must refuse the tree and what it must print.
Run: scripts/tests/check-setting-reads-test.py"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import checkcases  # noqa: E402

check_setting_reads = checkcases.load("check-setting-reads.py")

CATALOGUE = r"""#pragma once
inline constexpr const char* kAtRoot[] = {"", nullptr};
// clang-format off
inline constexpr Setting kServerPort{Root::kServer, kAtRoot, "ServerPort", ValueKind::kDword, 3030, 1, 65534, {}, Freshness::kAtStart, Road::kNone};
inline constexpr Setting kLogFolder{Root::kServer, kAtRoot, "LogFolder", ValueKind::kString, 0, 0, 0, {}, Freshness::kOnEachUse, Road::kNone};
// clang-format on
"""
PENDING = "scripts/setting-reads-pending.txt"

# (name, {file: text}, refused?, a text the output must hold)
CASES = [
    ("a raw read of an entry", {"core/a/Port.cpp": 'plat::regGetDword(k, "", settings::kServerPort.value, v);\n'},
     True, "core/a/Port.cpp:1: raw read of kServerPort"),
    ("the Registry holder's read of an entry",
     {"core/a/Port.cpp": 'x;\nkey.mbQueryString(::settings::kLogFolder.value, text);\n'}, True,
     "core/a/Port.cpp:2: raw read of kLogFolder"),
    ("a helper's read of an entry over two lines",
     {"core/a/Port.cpp": 'gbReadDwordValue(key,\n    cs::kServerPort.value, v);\n'}, True,
     "core/a/Port.cpp:2: raw read of kServerPort"),
    ("a raw read on the platform's call", {"core/a/Port.cpp": 'RegQueryValueEx(k, kServerPort.value, 0, &t, d, &n);\n'},
     True, "raw read of kServerPort"),
    ("a read through the entry", {"core/a/Port.cpp": 'settings::guiReadDwordOr(k, settings::kServerPort);\n'},
     False, "1 files"),
    ("a write of an entry", {"core/a/Port.cpp": 'plat::regSetDword(k, "", settings::kServerPort.value, 1);\n'},
     False, ""),
    ("a value whose name is data", {"core/a/Table.cpp": 'gzQueryString(key, settings::gzArchiveTableValue(i));\n'},
     False, ""),
    ("an entry the catalogue lacks", {"core/a/Port.cpp": 'plat::regGetDword(k, "", kOther.value, v);\n'}, False, ""),
    ("a read in a comment", {"core/a/Port.cpp": '// plat::regGetDword(k, "", settings::kServerPort.value, v);\n'},
     False, ""),
    ("a test source", {"core/a/tests/PortTest.cpp": 'plat::regGetDword(k, "", settings::kServerPort.value, v);\n'},
     False, ""),
    ("the helpers' own source",
     {"shared/RegistryHelpers.cpp": 'plat::regGetDword(k, "", settings::kServerPort.value, v);\n'}, False, ""),
    ("a pending file",
     {"core/a/Port.cpp": 'plat::regGetDword(k, "", settings::kServerPort.value, v);\n',
      PENDING: "# the list\ncore/a/Port.cpp  # still to move\n"}, False, "1 files still pending"),
    ("a pending file that reads nothing raw",
     {"core/a/Port.cpp": 'int x;\n', PENDING: "core/a/Port.cpp  # still to move\n"}, True,
     "core/a/Port.cpp reads no entry raw: take it off the list"),
    ("a pending line without a reason",
     {"core/a/Port.cpp": 'plat::regGetDword(k, "", settings::kServerPort.value, v);\n', PENDING: "core/a/Port.cpp\n"},
     True, "want `path  # reason`"),
]


def main():
    tally = checkcases.Tally()
    for name, files, refused, expected in CASES:
        rc, out = checkcases.run_on_tree(check_setting_reads.main, {"shared/SettingsCatalogue.h": CATALOGUE, **files})
        tally.judge(name, rc, out, refused, expected)
    return tally.finish()


if __name__ == "__main__":
    sys.exit(main())
