#!/usr/bin/env python3
"""The names CTest knows the tests of a build folder by hold no white space, and
scripts/test-costs.txt is in CTest's format of kept test times (name, runs, seconds).

CTest keeps the seconds each test took in <build>/Testing/Temporary/CTestCostData.txt,
one "name runs seconds" line a test, and reads them back at the next run to start the
longest tests first; a name with a space in it splits into other fields there, so its
time is never read back (GoogleTest lists a parameterised case followed by
"  # GetParam() = ...", which must not end up in the name). scripts/test.sh gives a
fresh build folder scripts/test-costs.txt in that format.

Run: scripts/tests/test-names-test.py BUILD_FOLDER"""
import json
import os
import re
import subprocess
import sys

build = sys.argv[1]
costs = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "test-costs.txt")
failures = []

listing = subprocess.run(["ctest", "--test-dir", build, "--show-only=json-v1"], capture_output=True, text=True)
if listing.returncode != 0:
    failures.append("ctest --show-only failed: " + listing.stderr[-2000:])
    names = []
else:
    names = [t["name"] for t in json.loads(listing.stdout)["tests"]]
    if not names:
        failures.append("ctest lists no test in " + build)
spaced = [n for n in names if re.search(r"\s", n)]
if spaced:
    failures.append(f"{len(spaced)} test names hold white space, e.g. {spaced[:3]}")

with open(costs, encoding="utf-8") as f:
    for number, line in enumerate(f, 1):
        fields = line.rstrip("\n").split(" ")
        if len(fields) != 3 or not fields[0] or not re.fullmatch(r"[0-9]+", fields[1]) or not re.fullmatch(
                r"[0-9]+(\.[0-9]+)?", fields[2]):
            failures.append(f"test-costs.txt line {number} is not 'name runs seconds': {line!r}")

for failure in failures:
    print("FAIL: " + failure)
if failures:
    sys.exit(1)
print(f"ok: {len(names)} test names without white space; test-costs.txt in CTest's format")
