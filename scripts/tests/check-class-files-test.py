#!/usr/bin/env python3
"""Cases of scripts/check-class-files.py on small trees of its own: each case writes
sources and maybe a pending list, and says whether the check must refuse the tree and
what it must print.
Run: scripts/tests/check-class-files-test.py"""
import contextlib
import importlib.util
import io
import os
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
spec = importlib.util.spec_from_file_location("check_class_files", os.path.join(HERE, "..", "check-class-files.py"))
check_class_files = importlib.util.module_from_spec(spec)
spec.loader.exec_module(check_class_files)

PENDING = "scripts/class-files-pending.txt"


def method(cls, name):
    return f"void {cls}::{name}() {{\n  work();\n}}\n"


THREE = {"core/a/A1.cpp": method("Wide", "one"), "core/a/A2.cpp": method("Wide", "two"),
         "core/a/A3.cpp": "HRESULT Wide::three(int a,\n                      int b) {\n  return S_OK;\n}\n"}

# (name, {file: text}, refused?, a text the output must hold)
CASES = [
    ("a class in three files", THREE, True, "Wide: methods defined in 3 files: core/a/A1.cpp, core/a/A2.cpp, "
     "core/a/A3.cpp"),
    ("a class in two files", {"core/a/A1.cpp": method("Pair", "one"), "core/a/A2.cpp": method("Pair", "two")}, False,
     "none defined in more than 2 files"),
    ("a constructor and a destructor count", {"core/a/A1.cpp": "Wide::Wide() {}\n", "core/a/A2.cpp":
     "Wide::~Wide() {}\n", "core/a/A3.cpp": "std::vector<int>::iterator Wide::find() {\n}\n"}, True,
     "Wide: methods defined in 3 files"),
    ("a nested class is a class of its own",
     {"core/a/A1.cpp": method("Outer::Inner", "one"), "core/a/A2.cpp": method("Outer::Inner", "two"),
      "core/a/A3.cpp": method("Outer", "three")}, False, ""),
    ("a namespace is no class",
     {"core/a/A1.cpp": "namespace tools {\n}\n" + method("tools", "one"), "core/a/A2.cpp": method("tools", "two"),
      "core/a/A3.cpp": method("tools", "three")}, False, ""),
    ("a class inside a namespace", {f"core/a/A{i}.cpp": "namespace ns {\n}\n" + method("ns::Part", f"m{i}")
                                     for i in range(1, 4)}, True, "Part: methods defined in 3 files"),
    ("calls and declarations are no definitions",
     {f"core/a/A{i}.cpp": "Wide::call();\nstatic_assert(Wide::ok());\n  Wide::indented() {\n" for i in range(1, 4)},
     False, ""),
    ("a test source is not read",
     {"core/a/A1.cpp": method("Wide", "one"), "core/a/A2.cpp": method("Wide", "two"),
      "core/a/tests/WideTest.cpp": method("Wide", "three")}, False, ""),
    ("a pending class is not reported", dict(THREE, **{PENDING: "Wide  # being cut\n"}), False, "1 still pending"),
    ("a pending class that spans two files comes off the list",
     {"core/a/A1.cpp": method("Wide", "one"), PENDING: "Wide  # being cut\n"}, True, "take it off the list"),
    ("a pending line without a reason", dict(THREE, **{PENDING: "Wide\n"}), True, "has no reason"),
]


def run(files):
    with tempfile.TemporaryDirectory() as root:
        for rel, text in files.items():
            path = os.path.join(root, rel)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w", encoding="utf-8") as f:
                f.write(text)
        out = io.StringIO()
        with contextlib.redirect_stdout(out):
            code = check_class_files.main([root])
        return code, out.getvalue()


def main():
    failures = 0
    for name, files, refused, text in CASES:
        code, out = run(files)
        if (code != 0) != refused or text not in out:
            failures += 1
            print(f"FAIL {name}: exit {code}, output:\n{out}")
        else:
            print(f"ok   {name}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
