#!/usr/bin/env python3
"""Checks the error model (docs/developer-notes.md, "Errors"):

  scripts/check-error-model.py [checkout]

- No exception is thrown by pointer: `throw new` is refused in every C and C++ source,
  tests and fuzz targets included (exceptions are thrown by value and caught by
  reference; a pointer caught is a pointer someone must delete).
- A `catch (...)` in a production source either goes through the boundary helper
  (platform/Boundary.h: `atBoundary`, `reportCaughtException`) or passes the exception
  on: `throw;`, or `std::current_exception()` / `std::rethrow_exception` to hand it to
  the thread that throws it again; or it is the last case of a try that only throws
  again the exception being handled (`try { throw; } catch (const X&) ... catch (...)`),
  which sorts a caught exception by its type. Anything else catches what it expects by
  its type.
  Tests, fuzz targets and build folders are not checked for catch-alls.
- A catch-all that may do neither (a destructor, the boundary's own logging) is listed
  in scripts/error-model-allow.txt, one line each: `path:function  # reason`, where
  function is the name of the function that holds the catch-all. An allowance without a
  reason, or one that allows nothing, fails the check too.

Comments and string literals are not read. Prints each finding with its line and exits 1
when there is one.
"""
import os
import re
import sys

SKIP_DIRS = {".git"}
TEST_DIRS = {"tests", "testing", "fuzz"}
SOURCE_ENDINGS = (".h", ".hpp", ".cpp", ".cc", ".c")
ALLOW_FILE = os.path.join("scripts", "error-model-allow.txt")

THROW_NEW = re.compile(r"\bthrow\s+new\b")
TRY_RETHROWS = re.compile(r"\s*(?:throw\s*;|(?:std\s*::\s*)?rethrow_exception\s*\(\s*\w+\s*\)\s*;)\s*")
CATCH_ALL = re.compile(r"\bcatch\s*\(\s*\.\.\.\s*\)\s*\{")
# What a catch-all's body may do instead of swallowing.
PASSES_ON = re.compile(
    r"\bthrow\s*;|\brethrow_exception\s*\(|\bcurrent_exception\s*\(|\batBoundary\s*\(|\breportCaughtException\s*\(")
# A function's name before its body's brace: `Name(args) const {`, `Class::~Class() {`.
FUNCTION_HEAD = re.compile(r"((?:~\s*)?[A-Za-z_]\w*(?:\s*::\s*~?\s*[A-Za-z_]\w*)*)\s*\([^;{}]*\)[^;{}()]*\{\s*$")
CONTROL_WORDS = {"if", "for", "while", "switch", "catch", "return", "sizeof", "decltype", "alignof"}


def blank_comments_and_literals(text):
    """The text with comments, string and character literals blanked out (spaces, line
    breaks kept), so that positions and line numbers stay those of the file."""
    out = []
    i, n = 0, len(text)
    while i < n:
        c = text[i]
        if text.startswith("//", i):
            j = text.find("\n", i)
            j = n if j < 0 else j
            out.append(" " * (j - i))
            i = j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            out.append(re.sub(r"[^\n]", " ", text[i:j]))
            i = j
        elif c == "R" and text.startswith('R"', i) and (i == 0 or not (text[i - 1].isalnum() or text[i - 1] == "_")):
            open_end = text.find("(", i + 2)
            delimiter = text[i + 2:open_end] if open_end >= 0 else ""
            close = text.find(")" + delimiter + '"', open_end + 1) if open_end >= 0 else -1
            j = n if close < 0 else close + len(delimiter) + 2
            out.append(re.sub(r"[^\n]", " ", text[i:j]))
            i = j
        elif c == '"' or (c == "'" and not (i > 0 and text[i - 1].isalnum())):
            # A character literal after a digit is a digit separator (1'000), no literal.
            j = i + 1
            while j < n and text[j] != c and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            j = min(j + 1, n)
            out.append(c + re.sub(r"[^\n]", " ", text[i + 1:j]))
            i = j
        else:
            out.append(c)
            i += 1
    return "".join(out)


def block_end(code, open_brace):
    """The position after the brace that closes the one at open_brace."""
    depth = 0
    for i in range(open_brace, len(code)):
        if code[i] == "{":
            depth += 1
        elif code[i] == "}":
            depth -= 1
            if depth == 0:
                return i + 1
    return len(code)


def enclosing_function(code, position):
    """The name of the innermost named function whose body holds position ("" when none
    is found: file scope or a lambda's body only)."""
    depth_wanted = 0
    i = position
    while i > 0:
        i -= 1
        if code[i] == "}":
            depth_wanted += 1
        elif code[i] == "{":
            if depth_wanted:
                depth_wanted -= 1
                continue
            # The head runs from the end of the statement, block or preprocessor line before it.
            start = max(code.rfind(";", 0, i), code.rfind("}", 0, i), code.rfind("{", 0, i))
            directive = code.rfind("\n#", max(start, 0), i)
            if directive < 0 and start < 0 and code.startswith("#"):
                directive = 0
            if directive >= 0:
                start = code.find("\n", directive + 1)
            head = code[start + 1:i + 1]
            match = FUNCTION_HEAD.search(head)
            if match:
                name = re.sub(r"\s+", "", match.group(1))
                if name.split("::")[-1] not in CONTROL_WORDS:
                    return name
    return ""


def classifies(code, catch_position):
    """True when the catch-all ends a try whose body only throws again the exception
    being handled (`try { throw; }`, `try { std::rethrow_exception(e); }`): it sorts an
    exception already caught elsewhere by its type, and is no boundary of its own."""
    depth, i = 0, catch_position
    while i > 0:
        i -= 1
        if code[i] == "}":
            depth += 1
        elif code[i] == "{":
            depth -= 1
            if depth == 0 and re.search(r"\btry\s*$", code[:i]):
                end = block_end(code, i)
                return bool(TRY_RETHROWS.fullmatch(code[i + 1:end - 1]))
            if depth < 0:
                return False
    return False


def read_allowances(root):
    """{(path, function): (line number, reason)} and the malformed lines' findings."""
    allowed, findings = {}, []
    path = os.path.join(root, ALLOW_FILE)
    if not os.path.exists(path):
        return allowed, findings
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            stripped = line.strip()
            if not stripped or stripped.startswith("#"):
                continue
            entry, _, reason = stripped.partition("#")
            entry = entry.strip()
            if ":" not in entry or not reason.strip():
                findings.append(f"{ALLOW_FILE}:{number}: want `path:function  # reason`")
                continue
            file_path, function = entry.split(":", 1)
            allowed[(file_path.strip(), function.strip())] = number
    return allowed, findings


def is_test_path(rel):
    parts = rel.split(os.sep)
    if any(part in TEST_DIRS for part in parts[:-1]):
        return True
    stem = os.path.splitext(parts[-1])[0]
    return stem.endswith("Test") or stem.endswith("Tests") or stem.endswith("_test")


def check_file(rel, text, allowed, used):
    code = blank_comments_and_literals(text)
    findings = []
    for match in THROW_NEW.finditer(code):
        line = code.count("\n", 0, match.start()) + 1
        findings.append(f"{rel}:{line}: `throw new`: throw by value, catch by reference")
    if is_test_path(rel):
        return findings
    for match in CATCH_ALL.finditer(code):
        body = code[match.end() - 1:block_end(code, match.end() - 1)]
        if PASSES_ON.search(body) or classifies(code, match.start()):
            continue
        function = enclosing_function(code, match.start())
        key = (rel.replace(os.sep, "/"), function)
        if key in allowed:
            used.add(key)
            continue
        line = code.count("\n", 0, match.start()) + 1
        findings.append(f"{rel}:{line}: `catch (...)` in {function or 'file scope'} neither goes through "
                        "plat::atBoundary / reportCaughtException nor passes the exception on")
    return findings


def main(argv=None):
    argv = sys.argv[1:] if argv is None else argv
    root = argv[0] if argv else os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
    allowed, findings = read_allowances(root)
    used = set()
    for path, dirs, files in os.walk(root):
        dirs[:] = sorted(d for d in dirs if d not in SKIP_DIRS and not d.startswith("build"))
        for name in sorted(files):
            if not name.endswith(SOURCE_ENDINGS):
                continue
            full = os.path.join(path, name)
            with open(full, encoding="utf-8", errors="replace") as f:
                text = f.read()
            findings += check_file(os.path.relpath(full, root), text, allowed, used)
    for key, number in sorted(allowed.items(), key=lambda item: item[1]):
        if key not in used:
            findings.append(f"{ALLOW_FILE}:{number}: {key[0]}:{key[1]} allows nothing")
    for entry in findings:
        print(entry)
    if findings:
        print("see scripts/check-error-model.py: throw by value; a catch-all reports through "
              "platform/Boundary.h or passes the exception on")
        return 1
    print("error model kept: no exception thrown by pointer, every catch-all bounded")
    return 0


if __name__ == "__main__":
    sys.exit(main())
