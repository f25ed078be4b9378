#!/usr/bin/env python3
"""Cases of scripts/check-error-model.py on small trees of its own: each case writes one
source (and maybe an allowlist) and says whether the check must refuse the tree and what
it must print. Run: scripts/tests/check-error-model-test.py"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import checkcases  # noqa: E402

check_error_model = checkcases.load("check-error-model.py")

ALLOW = "scripts/error-model-allow.txt"

# (name, {file: text}, refused?, a text the output must hold)
CASES = [
    ("an exception thrown by pointer", {"protocol/Sock.cpp": "void f() {\n  throw new Failure(1);\n}\n"}, True,
     "protocol/Sock.cpp:2: `throw new`"),
    ("an exception thrown by pointer in a test", {"core/a/tests/ATest.cpp": "TEST(A, B) { throw new int(3); }\n"},
     True, "core/a/tests/ATest.cpp:1: `throw new`"),
    ("an exception thrown by pointer in a fuzz target", {"core/a/fuzz/f.cpp": "void g() { throw  new X; }\n"}, True,
     "`throw new`"),
    ("an exception thrown by value", {"protocol/Sock.cpp": "void f() { throw Failure(1); }\n"}, False, ""),
    ("a new object after a throw's comment", {"a/A.cpp": "void f() {\n  // throw new X\n  p = new X;\n}\n"}, False,
     ""),
    ("throw new in a text", {"a/A.cpp": 'const char* t = "throw new X";\n'}, False, ""),
    ("a catch-all that swallows", {"core/a/Run.cpp": "void Run::go() {\n  try {\n    f();\n  } catch (...) {\n    n = 1;\n  }\n}\n"},
     True, "core/a/Run.cpp:4: `catch (...)` in Run::go"),
    ("an empty catch-all", {"core/a/Run.cpp": "int f() { try { g(); } catch (...) {} return 0; }\n"}, True,
     "`catch (...)` in f"),
    ("a catch-all with a comment only",
     {"core/a/Run.cpp": "void f() {\n  try { g(); } catch (...) {\n    // nothing to do\n  }\n}\n"}, True,
     "core/a/Run.cpp:2"),
    ("a catch-all whose comment names the boundary",
     {"core/a/Run.cpp": "void f() {\n  try { g(); } catch (...) {\n    // not plat::atBoundary(\n  }\n}\n"}, True,
     "core/a/Run.cpp:2"),
    ("a catch-all that rethrows", {"core/a/Run.cpp": "void f() { try { g(); } catch (...) { undo(); throw; } }\n"},
     False, ""),
    ("a catch-all that reports at the boundary",
     {"core/a/Run.cpp": 'HRESULT f() {\n  try { g(); } catch (...) {\n    return plat::reportCaughtException("f");\n  }\n}\n'},
     False, ""),
    ("a catch-all that runs its handler at the boundary",
     {"core/a/Run.cpp": 'void f() { try { g(); } catch (...) { plat::atBoundary("f", [] { h(); }); } }\n'}, False, ""),
    ("a catch-all that hands the failure to another thread",
     {"core/a/Run.cpp": "void f() { try { g(); } catch (...) { s.fail(std::current_exception()); } }\n"}, False, ""),
    ("a catch-all in a test", {"core/a/tests/RunTest.cpp": "void f() { try { g(); } catch (...) { } }\n"}, False, ""),
    ("a catch-all in a test file beside production",
     {"core/a/RunTest.cpp": "void f() { try { g(); } catch (...) { } }\n"}, False, ""),
    ("a catch-all in a build folder", {"build-x/gen/Run.cpp": "void f() { try { g(); } catch (...) { } }\n"}, False,
     ""),
    ("a catch by type", {"core/a/Run.cpp": "void f() { try { g(); } catch (const std::exception&) { n = 1; } }\n"},
     False, ""),
    ("a catch-all in a destructor, allowed",
     {"core/a/Run.cpp": "Run::~Run() {\n  try { close(); } catch (...) {\n  }\n}\n",
      ALLOW: "core/a/Run.cpp:Run::~Run  # a destructor may not throw\n"}, False, ""),
    ("a catch-all in another function of an allowed file",
     {"core/a/Run.cpp": "Run::~Run() {\n  try { close(); } catch (...) {\n  }\n}\nvoid Run::go() { try { g(); } catch (...) { } }\n",
      ALLOW: "core/a/Run.cpp:Run::~Run  # a destructor may not throw\n"}, True, "`catch (...)` in Run::go"),
    ("an allowance without a reason",
     {"core/a/Run.cpp": "Run::~Run() { try { close(); } catch (...) { } }\n", ALLOW: "core/a/Run.cpp:Run::~Run\n"}, True,
     "want `path:function  # reason`"),
    ("an allowance that allows nothing",
     {"core/a/Run.cpp": "int x;\n", ALLOW: "core/a/Run.cpp:Run::~Run  # a destructor may not throw\n"}, True,
     "allows nothing"),
    ("the last case of sorting the exception being handled",
     {"core/a/Code.cpp": "int code() {\n  try {\n    throw;\n  } catch (const Known&) {\n    return 1;\n  } catch (...) {\n    return 2;\n  }\n}\n"},
     False, ""),
    ("the last case of sorting a carried exception",
     {"core/a/Code.cpp": "int code(std::exception_ptr p) {\n  try { std::rethrow_exception(p); } catch (...) { return 2; }\n}\n"},
     False, ""),
    ("a try that does more than throw again",
     {"core/a/Code.cpp": "int code() {\n  try { f(); throw; } catch (...) { return 2; }\n}\n"}, True, "`catch (...)` in code"),
    ("a catch-all of an exported function",
     {"core/a/Lib.cpp": '#define EXPORT extern "C" __attribute__((visibility("default")))\n\nEXPORT int ghStart(int a) {\n  try { f(); } catch (...) { return 1; }\n}\n'},
     True, "`catch (...)` in ghStart"),
    ("a catch-all inside a lambda of a function",
     {"core/a/Run.cpp": "void Pool::start() {\n  run([] {\n    try { g(); } catch (...) { }\n  });\n}\n"}, True,
     "`catch (...)` in Pool::start"),
]


def main():
    tally = checkcases.Tally()
    for name, files, refused, expected in CASES:
        rc, out = checkcases.run_on_tree(check_error_model.main, files)
        tally.judge(name, rc, out, refused, expected)
    return tally.finish()


if __name__ == "__main__":
    sys.exit(main())
