#!/usr/bin/env python3
"""Cases of scripts/check-layers.py on small trees of its own: each case writes a few
folders below the server library (and a room of core/), with one include, and says
whether the layer check must refuse it. Run: scripts/tests/check-layers-test.py"""
import contextlib
import importlib.util
import io
import os
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
spec = importlib.util.spec_from_file_location("check_layers", os.path.join(HERE, "..", "check-layers.py"))
check_layers = importlib.util.module_from_spec(spec)
spec.loader.exec_module(check_layers)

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


def run_case(source, target):
    with tempfile.TemporaryDirectory() as top:
        for rel, text in HEADERS.items():
            os.makedirs(os.path.dirname(os.path.join(top, rel)), exist_ok=True)
            with open(os.path.join(top, rel), "w") as f:
                f.write(text)
        path = os.path.join(top, source)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(f'#include "{target}"\n')
        out = io.StringIO()
        argv = sys.argv
        sys.argv = ["check-layers.py", top]
        try:
            with contextlib.redirect_stdout(out):
                rc = check_layers.main()
        finally:
            sys.argv = argv
        return rc, out.getvalue()


def main():
    failures = 0
    for name, source, target, refused in CASES:
        rc, out = run_case(source, target)
        if (rc == 1) != refused or (refused and source not in out):
            failures += 1
            print(f"FAIL {name}: exit {rc}, expected {'1' if refused else '0'}\n{out}")
        else:
            print(f"ok   {name}")
    print(f"{len(CASES) - failures} of {len(CASES)} cases pass")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
