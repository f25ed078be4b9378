#!/usr/bin/env python3
"""Refuses a `catch (...)` whose body is empty, in the production sources.

  scripts/check-empty-catch.py [checkout]

A failure swallowed without a word is a failure nobody finds: a catch-all either reports
through the boundary helper (platform/Boundary.h), or its body says in a comment why
silence is right there (a destructor, a log call that must not throw). Tests, fuzz
targets and build folders are not checked. Prints each empty catch-all with its line and
exits 1 when there is one.
"""
import os
import re
import sys

EMPTY_CATCH_ALL = re.compile(r"catch\s*\(\s*\.\.\.\s*\)\s*\{\s*\}")
SKIP_DIRS = {"tests", "testing", "fuzz", ".git"}
SOURCE_ENDINGS = (".h", ".hpp", ".cpp", ".cc", ".c")


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..")
    found = []
    for path, dirs, files in os.walk(root):
        dirs[:] = sorted(d for d in dirs if d not in SKIP_DIRS and not d.startswith("build"))
        for name in sorted(files):
            if not name.endswith(SOURCE_ENDINGS):
                continue
            full = os.path.join(path, name)
            with open(full, encoding="utf-8", errors="replace") as f:
                text = f.read()
            for match in EMPTY_CATCH_ALL.finditer(text):
                line = text.count("\n", 0, match.start()) + 1
                found.append(f"{os.path.relpath(full, root)}:{line}: empty catch (...)")
    for entry in found:
        print(entry)
    if found:
        print("report through platform/Boundary.h, or say in the body why silence is right")
        return 1
    print("no empty catch-all")
    return 0


if __name__ == "__main__":
    sys.exit(main())
