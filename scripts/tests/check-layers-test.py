#!/usr/bin/env python3
"""Cases of scripts/check-layers.py on small trees of its own: each case writes a few
folders below the server library (and a room of core/), with one include, and says
whether the layer check must refuse it. Run: scripts/tests/check-layers-test.py"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import checkcases  # noqa: E402

check_layers = checkcases.load("check-layers.py")

# Headers every case's tree holds, each in its folder's include spelling.
HEADERS = {
    "core/base/Log.h": "",
    "platform/include/platform/Text.h": "",
    "libs/querrow/include/querrow/Session.h": "",
    "shared/Blob.h": "",
    "protocol/CHeader.h": "",
    "storage/FileOps.h": "",
    "client/FileClient.h": "",
    "vaultcontrol/ZLControl.h": "",
    "cvcleaner/DiskView.h": "",
}

# (name, file written, its include, refused?)
CASES = [
    ("shared uses platform", "shared/Blob.cpp", "platform/Text.h", False),
    ("client uses protocol", "client/FileClient.cpp", "CHeader.h", False),
    ("vaultcontrol uses the database library", "vaultcontrol/ZLControl.cpp", "querrow/Session.h", False),
    ("a folder's own header by its bare name", "storage/sub/Part.cpp", "FileOps.h", False),
    ("a plug-in uses another below it", "cvcompressor/Compressor.cpp", "DiskView.h", False),
    ("platform reaches up to shared", "platform/src/Text.cpp", "Blob.h", True),
    ("storage reaches sideways to protocol", "storage/FileOps.cpp", "CHeader.h", True),
    ("protocol reaches up to client", "protocol/CHeader.cpp", "FileClient.h", True),
    ("the database library reaches sideways to shared", "libs/querrow/src/Session.cpp", "Blob.h", True),
    ("client reaches sideways to vaultcontrol", "client/FileClient.cpp", "ZLControl.h", True),
    ("shared includes the server library", "shared/Blob.cpp", "base/Log.h", True),
    ("tests may use any folder", "platform/tests/TextTest.cpp", "FileClient.h", False),
]


def main():
    tally = checkcases.Tally()
    for name, source, target, refused in CASES:
        rc, out = checkcases.run_on_tree(check_layers.main, {**HEADERS, source: f'#include "{target}"\n'},
                                         program="check-layers.py")
        tally.judge(name, rc, out, refused, source if refused else "")
    return tally.finish()


if __name__ == "__main__":
    sys.exit(main())
