#!/usr/bin/env python3
"""Checks that each registry value name and key name of the settings catalogue is
spelled in the catalogue alone, and that registry access names no value the catalogue
does not know.

  scripts/check-setting-names.py [checkout] [--area DIR...] [--skip DIR...] [--allow FILE]

The catalogue (shared/SettingsCatalogue.h) holds one entry per registry value: its key
patterns and its value name. Readers and writers reach a value through its entry, so a
name spelled again elsewhere is a second home that can drift from the first. Registry
names are case-insensitive, so the comparison is too.

Reported, in the production sources (.cpp .h .c .py .sh outside tests/, testing/, fuzz/,
bench/, build*/ and *Test*.cpp; the catalogue's own files, shared/SettingsCatalogue.*,
are its home):
  - a string literal equal to a value name or a key name of the catalogue, or one of
    them with a printf conversion behind it (a numbered family of values), and a key path
    literal (one holding a "\\") with a key name of the catalogue among its parts
    (shared/RegistryKeys.h, the home of the key paths, may hold those);
    printed as   file:line: "Name"
  - a string literal given as the value name of a registry read or write (the platform's
    RegQueryValueEx/RegSetValueEx/RegDeleteValue and plat::reg*, the class-library key
    holder's Query*Value/Set*Value, the Registry holder's mb* calls and the free helpers
    of shared/RegistryHelpers.h) that names no value of the catalogue;
    printed as   file:line: "Name" not in the catalogue
Comments are not literals; a word that is also a registry name but is used as something
else (a window title, a log text, an XML element, an SQL column) is allowed by a line
`path:literal  # reason` of scripts/setting-names-allow.txt (path relative to the
checkout, literal as written between its quotes). A line without a reason, and one that
allows nothing in the checked folders, is refused too.

--area limits the check to the given folders (or files) of the checkout, --skip leaves
some of them out. Exits 1 when
anything is reported, else prints a one-line summary and exits 0.
"""
import argparse
import os
import re
import sys

CATALOGUE = "shared/SettingsCatalogue.h"
CATALOGUE_HOME = ("shared/SettingsCatalogue.h", "shared/SettingsCatalogue.cpp")
KEY_HOME = "shared/RegistryKeys.h"
SKIP_DIRS = {"tests", "testing", "fuzz", "bench", ".git"}
SOURCE_ENDINGS = (".cpp", ".h", ".c", ".py", ".sh")

ENTRY = re.compile(r'inline\s+constexpr\s+Setting\s+(k\w+)\s*\{[^"{}]*"((?:[^"\\]|\\.)*)"\s*,\s*ValueKind')
KEY_PATTERN = re.compile(r"inline\s+constexpr\s+const\s+char\s*\*\s*(kAt\w+)\s*\[\s*\]\s*=\s*\{(.*?)\}", re.S)
C_LITERAL = re.compile(r'"((?:[^"\\\n]|\\.)*)"')

# Registry calls and the index of their value-name argument. A call is named by its last
# identifier (a member call `.mbQueryDword(` or a qualified `plat::regGetDword(`).
VALUE_ARGUMENT = {}
for _name in ("RegQueryValueEx", "RegQueryValueExA", "RegQueryValueExW", "RegSetValueEx", "RegSetValueExA",
              "RegSetValueExW", "RegDeleteValue", "RegDeleteValueA", "RegDeleteValueW", "RegGetValueA",
              "RegGetValueW"):
    VALUE_ARGUMENT[_name] = 1
for _name in ("RegGetValueA", "RegGetValueW", "regGetValue", "regSetValue", "regSetString", "regSetDword",
              "regGetString", "regGetDword"):
    VALUE_ARGUMENT[_name] = 2  # (key, sub-key, name, ...)
for _name in ("QueryDWORDValue", "QueryStringValue", "QueryMultiStringValue", "QueryBinaryValue", "QueryQWORDValue",
              "QueryValue", "SetDWORDValue", "SetStringValue", "SetMultiStringValue", "SetBinaryValue",
              "SetQWORDValue", "SetValue", "DeleteValue", "mbQueryString", "mbQueryDword", "mbSetString",
              "mbSetDword", "mbReadMultiString", "mbWriteMultiString"):
    VALUE_ARGUMENT[_name] = 0
for _name in ("gzQueryString", "gzQueryStringOr", "guiQueryDword", "guiQueryDwordOr", "goReadMachineDword",
              "gzQueryMultiString", "gvQueryStringList", "gvSetString", "gvSetDword", "gvSetStringList",
              "gvDeleteValue", "gbQueryValueInfo", "gbReadSzValue", "gbReadDwordValue", "gzReadMultiSzEntries"):
    VALUE_ARGUMENT[_name] = 1
CALL = re.compile(r"\b(" + "|".join(sorted(VALUE_ARGUMENT, key=len, reverse=True)) + r")\s*\(")


def c_unescape(text):
    return re.sub(r"\\(.)", lambda m: m.group(1), text)


def read_catalogue(root):
    """The value names (folded -> entry name) and key names (folded -> spelling)."""
    with open(os.path.join(root, CATALOGUE), encoding="utf-8") as f:
        text = strip_c_comments(f.read())
    values = {}
    for entry, name in ENTRY.findall(text):
        name = c_unescape(name)
        if name:
            values.setdefault(name.lower(), entry)
    keys = {}
    for _, body in KEY_PATTERN.findall(text):
        for pattern in C_LITERAL.findall(body):
            for part in c_unescape(pattern).split("\\"):
                if part and part not in ("*", "**"):
                    keys.setdefault(part.lower(), part)
    return values, keys


def strip_c_comments(text):
    """The text with its comments blanked (newlines kept), literals untouched."""
    out = []
    for kind, start, end, _ in c_tokens(text):
        chunk = text[start:end]
        out.append(re.sub(r"[^\n]", " ", chunk) if kind == "comment" else chunk)
    return "".join(out)


def c_tokens(text):
    """(kind, start, end, literal value) over C/C++ text: 'comment', 'string', 'code'."""
    i = 0
    n = len(text)
    code_start = 0
    while i < n:
        c = text[i]
        if c == "/" and text.startswith("//", i):
            end = text.find("\n", i)
            end = n if end < 0 else end
            kind, value = "comment", None
        elif c == "/" and text.startswith("/*", i):
            end = text.find("*/", i + 2)
            end = n if end < 0 else end + 2
            kind, value = "comment", None
        elif c == "R" and text.startswith('R"', i) and (i == 0 or not (text[i - 1].isalnum() or text[i - 1] == "_")
                                                          or text[i - 1] in "8LuU"):
            open_paren = text.find("(", i + 2)
            delim = text[i + 2:open_paren]
            close = text.find(")" + delim + '"', open_paren)
            end = n if close < 0 else close + len(delim) + 2
            kind, value = "string", text[open_paren + 1:close if close >= 0 else n]
        elif c == '"':
            m = C_LITERAL.match(text, i)
            end = m.end() if m else i + 1
            kind, value = "string", c_unescape(m.group(1)) if m else ""
        elif c == "'" and not (i > 0 and text[i - 1].isalnum()):  # digit separators (1'000) are code
            m = re.compile(r"'((?:[^'\\\n]|\\.)*)'").match(text, i)
            end = m.end() if m else i + 1
            kind, value = "char", None
        else:
            i += 1
            continue
        if code_start < i:
            yield "code", code_start, i, None
        yield kind, i, end, value
        i = code_start = end
    if code_start < n:
        yield "code", code_start, n, None


def script_literals(text, python):
    """(offset, value) of the quoted strings of a Python or shell script, comments skipped."""
    i = 0
    n = len(text)
    while i < n:
        c = text[i]
        if c == "#" and (python or i == 0 or text[i - 1] in " \t\n;|&("):
            end = text.find("\n", i)
            i = n if end < 0 else end
            continue
        if c in "'\"":
            if python and text.startswith(c * 3, i):
                close = text.find(c * 3, i + 3)
                end = n if close < 0 else close + 3
                yield i, text[i + 3:close if close >= 0 else n]
                i = end
                continue
            j = i + 1
            while j < n and text[j] != c and not (python and text[j] == "\n"):
                j += 2 if text[j] == "\\" and (python or c == '"') else 1
            value = text[i + 1:j]
            yield i, c_unescape(value) if python or c == '"' else value
            i = j + 1
            continue
        if c == "\\" and not python:
            i += 2
            continue
        i += 1


def call_arguments(text, open_paren):
    """The arguments' (start, end) of the call whose "(" is at open_paren (code text
    with comments blanked), or none when the call does not close."""
    depth = 0
    args = []
    start = open_paren + 1
    for kind, s, e, _ in c_tokens_from(text, open_paren):
        if kind != "code":
            continue
        for k in range(s, e):
            ch = text[k]
            if ch in "([{":
                depth += 1
            elif ch in ")]}":
                depth -= 1
                if depth == 0:
                    args.append((start, k))
                    return args
            elif ch == "," and depth == 1:
                args.append((start, k))
                start = k + 1
    return None


def c_tokens_from(text, start):
    # Tokens of the rest of the text; the call's text holds no unterminated literal.
    limit = min(len(text), start + 4000)
    for kind, s, e, value in c_tokens(text[start:limit]):
        yield kind, s + start, e + start, value


def literal_argument(text):
    """The value of an argument that is string literals alone, else none."""
    parts = []
    rest = text.strip()
    while rest:
        m = re.match(r'(?:u8|u|U|L)?"((?:[^"\\\n]|\\.)*)"\s*', rest)
        if not m:
            return None
        parts.append(c_unescape(m.group(1)))
        rest = rest[m.end():]
    return "".join(parts) if parts else None


def line_of(text, offset):
    return text.count("\n", 0, offset) + 1


def is_key_path(value):
    """A literal that reads as a registry key path: parts between "\\" and no spaces (a
    help text that names a folder has some), or a path from a root key."""
    if "\\" not in value:
        return False
    return not re.search(r"\s", value) or re.match(r"\[?-?(HKEY_|Software\\|SYSTEM\\)", value, re.I) is not None


def key_parts(value):
    return [p for p in value.split("\\") if p]


def check_file(root, rel, values, keys):
    """(line, literal, message) of each finding in one file."""
    with open(os.path.join(root, rel), encoding="utf-8", errors="replace") as f:
        text = f.read()
    findings = []
    key_home = rel == KEY_HOME

    def look(offset, value):
        folded = value.lower()
        named = re.match(r"(.+?)%[-+ #0-9.]*[a-zA-Z]$", value)  # a name and a number ("ArchiveTable%x")
        if folded in values or (folded in keys and not key_home):
            findings.append((line_of(text, offset), value, f'"{value}"'))
        elif named and (named.group(1).lower() in values or named.group(1).lower() in keys):
            findings.append((line_of(text, offset), value, f'"{value}"'))
        elif is_key_path(value) and not key_home and any(p.lower() in keys for p in key_parts(value)):
            findings.append((line_of(text, offset), value, f'"{value}"'))

    if rel.endswith((".py", ".sh")):
        for offset, value in script_literals(text, rel.endswith(".py")):
            look(offset, value)
        return findings
    for kind, start, _, value in c_tokens(text):
        if kind == "string":
            look(start, value)
    code = strip_c_comments(text)
    for m in CALL.finditer(code):
        args = call_arguments(code, m.end() - 1)
        index = VALUE_ARGUMENT[m.group(1)]
        if not args or index >= len(args):
            continue
        value = literal_argument(code[args[index][0]:args[index][1]])
        if value is None or value.lower() in values or value == "":
            continue
        start = args[index][0]
        start += len(code[start:args[index][1]]) - len(code[start:args[index][1]].lstrip())
        findings.append((line_of(code, start), value, f'"{value}" not in the catalogue'))
    return findings


def production_files(root, areas):
    tops = [os.path.normpath(os.path.join(root, a)) for a in areas] if areas else [os.path.normpath(root)]
    for top in tops:
        if os.path.isfile(top):
            yield os.path.relpath(top, root).replace(os.sep, "/")
            continue
        for path, dirs, files in os.walk(top):
            dirs[:] = sorted(d for d in dirs if d not in SKIP_DIRS and not d.startswith("build"))
            for name in sorted(files):
                if not name.endswith(SOURCE_ENDINGS) or (name.endswith(".cpp") and "Test" in name):
                    continue
                yield os.path.relpath(os.path.join(path, name), root).replace(os.sep, "/")


def read_allowlist(path):
    """{(path, folded literal): line number}, and the malformed lines."""
    allowed = {}
    bad = []
    if not os.path.exists(path):
        return allowed, bad
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            entry, _, reason = line.partition("#")
            entry = entry.strip()
            if not entry:
                continue
            where, sep, literal = entry.partition(":")
            if not sep or not literal or not reason.strip():
                bad.append(f"{path}:{number}: want `path:literal  # reason`")
                continue
            allowed[(where.strip(), literal.strip().lower())] = number
    return allowed, bad


def in_areas(rel, areas):
    if not areas:
        return True
    return any(rel == a or rel.startswith(a.rstrip("/") + "/") for a in (os.path.normpath(x) for x in areas))


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("root", nargs="?", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
    parser.add_argument("--area", nargs="+", default=[], help="folders or files of the checkout to check")
    parser.add_argument("--skip", nargs="+", default=[], help="folders or files inside the areas left out")
    parser.add_argument("--allow", help="the allowlist (default: scripts/setting-names-allow.txt of the checkout)")
    args = parser.parse_args(argv)
    root = os.path.normpath(args.root)
    allow_path = args.allow or os.path.join(root, "scripts", "setting-names-allow.txt")
    values, keys = read_catalogue(root)
    allowed, problems = read_allowlist(allow_path)
    used = set()
    count = 0
    for rel in production_files(root, args.area):
        if rel in CATALOGUE_HOME or (args.skip and in_areas(rel, args.skip)):
            continue
        count += 1
        for line, literal, message in check_file(root, rel, values, keys):
            key = (rel, literal.lower())
            if key in allowed:
                used.add(key)
                continue
            problems.append(f"{rel}:{line}: {message}")
    for (where, literal), number in sorted(allowed.items(), key=lambda item: item[1]):
        if (where, literal) not in used and in_areas(where, args.area) and not (args.skip and in_areas(where, args.skip)):
            problems.append(f"{allow_path}:{number}: {where}:{literal} allows nothing")
    for problem in problems:
        print(problem)
    if problems:
        print("spell registry names once, in shared/SettingsCatalogue.h, and reach them through its entries")
        return 1
    print(f"{count} files: no registry name outside the catalogue "
          f"({len(values)} value names, {len(keys)} key names)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
