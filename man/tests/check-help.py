#!/usr/bin/env python3
"""Checks the help and the manual page of every program a user runs.

For each program: `--help` and `-h` exit 0 and print the same text on standard output;
every option and verb of the program's own table (what the program lists with
CORVANE_HELP_LIST set, so an option added without help text fails here) appears in the
help with a description and in the rendered manual page; the page renders without a
warning from groff or man, and every rendered line closes the brackets it opens (a
"[:PORT" whose "]" a font change swallowed). The programs run on a state root of their
own in a temporary folder, removed at the end; a program that is not built is named as
a failure.

usage: check-help.py BIN_DIR MAN_DIR
"""
import os
import re
import subprocess
import sys
import tempfile

# Program, manual section, and for a program without a table of its own (cvreg keeps
# its "/x" switches in its own syntax) the list to hold it against.
PROGRAMS = [
    ("cvfile", 1, None),
    ("cvlogin", 1, None),
    ("cvctl", 1, None),
    ("cvvault", 1, None),
    ("cvregsvr", 1, None),
    ("cvevents", 1, None),
    ("cvfilter", 1, None),
    ("cvstatus", 1, None),
    ("cvbackup", 1, None),
    ("CorvaneService", 8, None),
    ("cvreg", 1, ["--root", "/v", "/ve", "/va", "/s", "/t", "/d", "/f", "/y", "/keep",
                  "verb query", "verb add", "verb delete", "verb import", "verb export"]),
    ("cvsetup", 1, None),
    ("cvvrl", 1, None),
    ("CorvaneGUI", 1, ["/start", "/setup", "/setupsilent", "/data", "/sqllogin", "/adminpwdfile", "/sqlpwdfile",
                       "--help"]),
]


# A state root of its own (main() makes it), so no program touches the machine's.
STATE_ROOT = None


def run(argv, env=None):
    full = dict(os.environ)
    full.pop("CORVANE_HELP_LIST", None)
    full.update(env or {})
    full["CORVANE_ROOT"] = STATE_ROOT
    try:
        p = subprocess.run(argv, capture_output=True, text=True, env=full, timeout=60)
    except (OSError, subprocess.TimeoutExpired) as e:
        return 127, "", str(e)
    return p.returncode, p.stdout, p.stderr


def unbalanced_lines(text):
    """The rendered lines that open more or fewer brackets than they close."""
    return [line.strip() for line in text.splitlines() if line.count("[") != line.count("]")]


def rendered(page):
    # Wide lines and no hyphenation, so every name stays whole on one line.
    p = subprocess.run(["groff", "-man", "-Tascii", "-rLL=250n", "-rHY=0", page], capture_output=True, timeout=60)
    text = p.stdout.decode("ascii", "replace")
    return re.sub(r".\x08", "", text)  # overstrikes of bold and underline


def warnings_of(page):
    found = []
    p = subprocess.run(["groff", "-man", "-ww", "-z", "-Tutf8", page], capture_output=True, text=True, timeout=60)
    if p.returncode != 0 or p.stderr.strip():
        found.append("groff: " + p.stderr.strip())
    env = dict(os.environ, MANWIDTH="80", MAN_KEEP_FORMATTING="0")
    p = subprocess.run(["man", "--warnings", "-l", page], capture_output=True, text=True, env=env, timeout=60)
    if p.returncode != 0 or p.stderr.strip():
        found.append("man: " + p.stderr.strip())
    return found


def mentioned(name, text):
    """The option or verb as a whole word of the text."""
    return re.search(r"(?<![\w-])" + re.escape(name) + r"(?![\w-])", text) is not None


def described_in_help(name, help_text):
    """An option's line in the help, with its description after it (on the line or the next)."""
    lines = help_text.splitlines()
    for i, line in enumerate(lines):
        m = re.match(r"^\s+(?:-\w, )?(--[\w-]+|-\w)(?: [A-Z][\w=\[\]:]*)?\s*(.*)$", line)
        if not m or (m.group(1) != name and not line.strip().startswith(name + ",")):
            continue
        rest = m.group(2).strip()
        if rest:
            return True
        return i + 1 < len(lines) and lines[i + 1].startswith(" " * 20) and lines[i + 1].strip() != ""
    return False


def main():
    global STATE_ROOT
    bin_dir, man_dir = sys.argv[1], sys.argv[2]
    with tempfile.TemporaryDirectory(prefix="corvane-help-check.") as root:
        STATE_ROOT = os.path.join(root, "state")
        return check(bin_dir, man_dir)


def check(bin_dir, man_dir):
    failures = []
    for program, section, fixed in PROGRAMS:
        exe = os.path.join(bin_dir, program)
        page = os.path.join(man_dir, "%s.%d" % (program, section))
        if not os.access(exe, os.X_OK):
            failures.append("%s: not built (no program %s)" % (program, exe))
            continue
        texts = {}
        for flag in ("--help", "-h"):
            code, out, err = run([exe, flag])
            if code != 0:
                failures.append("%s %s: exit %d (%s)" % (program, flag, code, err.strip()[:200]))
            if not out.strip():
                failures.append("%s %s: no help on standard output" % (program, flag))
            texts[flag] = out
        if texts["--help"] != texts["-h"]:
            failures.append("%s: -h and --help print different texts" % program)
        help_text = texts["--help"]
        if fixed is None:
            code, out, err = run([exe, "--help"], {"CORVANE_HELP_LIST": "1"})
            names = [line.strip() for line in out.splitlines() if line.strip()]
            if code != 0 or not names:
                failures.append("%s: no option list (exit %d, %s)" % (program, code, err.strip()[:200]))
        else:
            names = fixed
        if not os.path.exists(page):
            failures.append("%s: no manual page %s" % (program, page))
            continue
        page_text = rendered(page)
        for name in names:
            is_verb = name.startswith("verb ")
            word = name[5:] if is_verb else name
            if is_verb:
                if not mentioned(word, help_text):
                    failures.append("%s: verb %s is not in --help" % (program, word))
            elif fixed is None and not described_in_help(word, help_text):
                failures.append("%s: option %s has no line with a description in --help" % (program, word))
            elif fixed is not None and not mentioned(word, help_text):
                failures.append("%s: option %s is not in --help" % (program, word))
            if not mentioned(word, page_text):
                failures.append("%s: %s is not in the manual page" % (program, word))
        for w in warnings_of(page):
            failures.append("%s: the manual page renders with warnings: %s" % (program, w))
        for line in unbalanced_lines(page_text):
            failures.append("%s: the manual page renders a line with unbalanced brackets: %s" % (program, line))
        print("%s: %d options and verbs checked" % (program, len(names)))
    for f in failures:
        print("FAIL: " + f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
