"""The harness the case scripts of the checks share (scripts/tests/check-*-test.py): it
loads a check of scripts/ as a module, writes a small tree of a case, runs the check's
main() on it with what it prints caught, and judges and counts the cases.

    check = checkcases.load("check-setting-reads.py")
    tally = checkcases.Tally()
    for name, files, refused, expected in CASES:
        rc, out = checkcases.run_on_tree(check.main, files)
        tally.judge(name, rc, out, refused, expected)
    return tally.finish()

A check refuses a tree with exit status 1 and accepts it with 0.
"""
import contextlib
import importlib.util
import io
import os
import sys
import tempfile

SCRIPTS = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))


def load(script):
    """The check scripts/<script> as a module."""
    spec = importlib.util.spec_from_file_location(os.path.splitext(script)[0].replace("-", "_"),
                                                  os.path.join(SCRIPTS, script))
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def write_tree(top, files):
    """Writes {path below top: text}, making the folders; a text of None is not written."""
    for rel, text in files.items():
        if text is None:
            continue
        path = os.path.join(top, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(text)


def run_main(main, argv, program=None, with_stderr=False):
    """(exit status, what it printed) of a check's main(argv); with `program`, of main()
    with sys.argv set to [program] + argv for the call. With `with_stderr`, what it
    writes to standard error is caught too."""
    out = io.StringIO()
    saved = sys.argv
    try:
        with contextlib.ExitStack() as stack:
            stack.enter_context(contextlib.redirect_stdout(out))
            if with_stderr:
                stack.enter_context(contextlib.redirect_stderr(out))
            if program is None:
                rc = main(list(argv))
            else:
                sys.argv = [program] + list(argv)
                rc = main()
    finally:
        sys.argv = saved
    return rc, out.getvalue()


def run_on_tree(main, files, extra=(), program=None):
    """Writes `files` into a new temporary folder and runs the check on it (its first
    argument the folder, then `extra`); the folder is removed afterwards."""
    with tempfile.TemporaryDirectory() as top:
        write_tree(top, files)
        return run_main(main, [top] + list(extra), program)


class Tally:
    """Prints "ok   NAME" or "FAIL NAME: ..." for each case and the count at the end."""

    def __init__(self):
        self.cases = 0
        self.failures = 0

    def check(self, name, passed, detail=""):
        self.cases += 1
        if passed:
            print(f"ok   {name}")
        else:
            self.failures += 1
            print(f"FAIL {name}" + (f": {detail}" if detail else ""))

    def judge(self, name, rc, out, refused, expected=""):
        """A case passes when the check refused (exit 1) or accepted (0) as `refused`
        says and printed `expected`."""
        self.check(name, (rc == 1) == refused and expected in out,
                   f"exit {rc}, expected {'1' if refused else '0'} and {expected!r}\n{out}")

    def finish(self):
        """The script's exit status: 1 when a case failed."""
        print(f"{self.cases - self.failures} of {self.cases} cases pass")
        return 1 if self.failures else 0
