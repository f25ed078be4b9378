#!/usr/bin/env python3
"""Checks that no class's methods are defined in more than two source files.

  scripts/check-class-files.py [checkout] [--pending FILE]

A reader follows a class in its header and at most two .cpp files (the rule of the
house: a class that grows past that is cut into classes of their own). The check reads
every .cpp of the tree outside build folders, tests/, testing/, fuzz/ and bench/, and
takes each definition that begins a line, "Type Class::method(" or "Class::Class(" (a
line that ends in ";" declares or calls, and is not one). A qualifier that names only
namespaces (those the tree's sources open with "namespace") is no class. Reported:
  - a class whose methods are defined in more than two files, with the files;
  - a line of the pending list (scripts/class-files-pending.txt: `Class  # reason`)
    whose class no longer spans more than two: it must come off the list.
Listed classes are not reported. Exits 1 when anything is reported, else prints a
one-line summary.
"""
import argparse
import os
import re
import sys

MAX_FILES = 2
SKIP_DIRS = {"tests", "testing", "fuzz", "bench", ".git"}
NAMESPACE = re.compile(r"^\s*(?:inline\s+)?namespace\s+([A-Za-z_][\w:]*)\s*\{", re.M)
# A definition at the start of a line: an optional return type, then A::B[::C]( .
DEFINITION = re.compile(r"^(?!\s)(?!return\b)(?:[\w:<>,*&\s~]*?[\s*&])?((?:[A-Za-z_]\w*::)+)~?[A-Za-z_]\w*\s*\(")


def sources(root):
    for top, dirs, files in os.walk(root):
        dirs[:] = sorted(d for d in dirs if d not in SKIP_DIRS and not d.startswith("build"))
        for name in sorted(files):
            if name.endswith(".cpp"):
                yield os.path.relpath(os.path.join(top, name), root).replace(os.sep, "/")


def namespaces(root, files):
    found = set()
    for rel in files:
        with open(os.path.join(root, rel), encoding="utf-8", errors="replace") as f:
            for match in NAMESPACE.finditer(f.read()):
                found.update(match.group(1).split("::"))
    return found


def classes_of(text, names):
    """The classes whose methods the text defines."""
    found = set()
    for line in text.splitlines():
        if line.startswith(("//", "#", "}")) or line.rstrip().endswith(";"):
            continue
        match = DEFINITION.match(line)
        if not match:
            continue
        parts = [p for p in match.group(1).split("::") if p]
        while parts and parts[0] in names:
            parts.pop(0)
        if parts:
            found.add("::".join(parts))
    return found


def read_pending(path):
    pending, bad = {}, []
    if not os.path.exists(path):
        return pending, bad
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            entry = line.split("#", 1)[0].strip()
            if not entry:
                continue
            if "#" not in line:
                bad.append(f"{path}:{number}: {entry} has no reason")
            pending[entry] = number
    return pending, bad


def main(argv=None):
    parser = argparse.ArgumentParser()
    parser.add_argument("root", nargs="?", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
    parser.add_argument("--pending", help="the pending list (default: scripts/class-files-pending.txt)")
    args = parser.parse_args(argv)
    root = os.path.abspath(args.root)
    pending_path = args.pending or os.path.join(root, "scripts", "class-files-pending.txt")
    files = list(sources(root))
    names = namespaces(root, files)
    spans = {}
    for rel in files:
        with open(os.path.join(root, rel), encoding="utf-8", errors="replace") as f:
            for cls in classes_of(f.read(), names):
                spans.setdefault(cls, set()).add(rel)
    pending, problems = read_pending(pending_path)
    wide = {cls: sorted(where) for cls, where in spans.items() if len(where) > MAX_FILES}
    for cls, where in sorted(wide.items()):
        if cls not in pending:
            problems.append(f"{cls}: methods defined in {len(where)} files: {', '.join(where)}")
    for cls, number in sorted(pending.items(), key=lambda item: item[1]):
        if cls not in wide:
            problems.append(f"{pending_path}:{number}: {cls} spans at most {MAX_FILES} files: take it off the list")
    for problem in problems:
        print(problem)
    if problems:
        print(f"cut a class whose methods span more than {MAX_FILES} source files into classes of their own")
        return 1
    print(f"{len(spans)} classes: none defined in more than {MAX_FILES} files "
          f"({len(pending)} still pending)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
