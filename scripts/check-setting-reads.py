#!/usr/bin/env python3
"""Checks that the values the settings catalogue names are read through the catalogue.

  scripts/check-setting-reads.py [checkout] [--pending FILE]

A value of the catalogue (shared/SettingsCatalogue.h) is read in one of two ways: through
its entry's typed reads (settings::glReadDword, guiReadDwordOr, guiReadMachineDwordOr,
goReadMachineDword, glReadString, glReadList), which apply the entry's type, default and
bounds; or, for a value whose name is data (an archive root's ArchiveTable<n>, an own
user's value, the values a listing walks), through the free helpers of
shared/RegistryHelpers.h with that name. A raw registry read that names a catalogue entry
(`settings::kServerPort.value` given to RegQueryValueEx, plat::regGet*, the Registry
holder's mbQuery* or a helper of RegistryHelpers.h) reads a named value around its entry:
its reader then keeps a default and a bound of its own that can drift from the entry's.

Reported, in the production sources (.cpp and .h outside tests/, testing/, fuzz/, bench/
and build*/, not *Test*.cpp; the catalogue's own files and shared/RegistryHelpers.*,
shared/Registry.*, the readers themselves, are left out):
  - a raw read whose value-name argument names an entry (`kName.value`);
    printed as   file:line: raw read of kName
  - a line of the pending list (scripts/setting-reads-pending.txt: `path  # reason`,
    the files whose readers are still to be moved) that names a file without such a read,
    or has no reason: the list only shrinks.
Listed files are not reported. Exits 1 when anything is reported, else prints a one-line
summary and exits 0.
"""
import argparse
import importlib.util
import os
import re
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
_spec = importlib.util.spec_from_file_location("check_setting_names", os.path.join(HERE, "check-setting-names.py"))
names = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(names)

READERS_HOME = ("shared/SettingsCatalogue.h", "shared/SettingsCatalogue.cpp", "shared/RegistryHelpers.h",
                "shared/RegistryHelpers.cpp", "shared/Registry.h", "shared/Registry.cpp")

# Raw reads and the index of their value-name argument.
READS = {}
for _name in ("RegQueryValueEx", "RegQueryValueExA", "RegQueryValueExW", "QueryDWORDValue", "QueryStringValue",
              "QueryMultiStringValue", "QueryBinaryValue", "QueryQWORDValue", "QueryValue", "mbQueryString",
              "mbQueryDword", "mbReadMultiString"):
    READS[_name] = 0 if _name.startswith(("Query", "mb")) else 1
for _name in ("RegGetValueA", "RegGetValueW", "regGetValue", "regGetString", "regGetDword"):
    READS[_name] = 2
for _name in ("gzQueryString", "gzQueryStringOr", "guiQueryDword", "guiQueryDwordOr", "gzQueryMultiString",
              "gvQueryStringList", "gbQueryValueInfo", "gbReadSzValue", "gbReadDwordValue", "gzReadMultiSzEntries"):
    READS[_name] = 1
READ_CALL = re.compile(r"\b(" + "|".join(sorted(READS, key=len, reverse=True)) + r")\s*\(")
ENTRY_USE = re.compile(r"\b(k\w+)\s*\.\s*value\b")
ENTRY_NAME = re.compile(r"inline\s+constexpr\s+Setting\s+(k\w+)\s*\{")


def read_entries(root):
    with open(os.path.join(root, names.CATALOGUE), encoding="utf-8") as f:
        return set(ENTRY_NAME.findall(names.strip_c_comments(f.read())))


def check_file(root, rel, entries):
    """(line, entry) of each raw read of an entry in one file."""
    with open(os.path.join(root, rel), encoding="utf-8", errors="replace") as f:
        code = names.strip_c_comments(f.read())
    found = []
    for m in READ_CALL.finditer(code):
        args = names.call_arguments(code, m.end() - 1)
        index = READS[m.group(1)]
        if not args or index >= len(args):
            continue
        for use in ENTRY_USE.finditer(code[args[index][0]:args[index][1]]):
            if use.group(1) in entries:
                found.append((names.line_of(code, args[index][0] + use.start()), use.group(1)))
    return found


def read_pending(path):
    """{path: line number}, and the malformed lines."""
    pending, bad = {}, []
    if not os.path.exists(path):
        return pending, bad
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            entry, _, reason = line.partition("#")
            if not entry.strip() and not reason.strip():
                continue
            if not entry.strip() and line.lstrip().startswith("#"):
                continue  # a comment line
            if not entry.strip() or not reason.strip():
                bad.append(f"{path}:{number}: want `path  # reason`")
                continue
            pending[entry.strip()] = number
    return pending, bad


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("root", nargs="?", default=os.path.join(HERE, ".."))
    parser.add_argument("--pending", help="the pending list (default: scripts/setting-reads-pending.txt)")
    args = parser.parse_args(argv)
    root = os.path.normpath(args.root)
    pending_path = args.pending or os.path.join(root, "scripts", "setting-reads-pending.txt")
    entries = read_entries(root)
    pending, problems = read_pending(pending_path)
    count = 0
    still = set()
    for rel in names.production_files(root, []):
        if not rel.endswith((".cpp", ".h")) or rel in READERS_HOME:
            continue
        count += 1
        found = check_file(root, rel, entries)
        if found and rel in pending:
            still.add(rel)
            continue
        for line, entry in found:
            problems.append(f"{rel}:{line}: raw read of {entry}")
    for rel, number in sorted(pending.items(), key=lambda item: item[1]):
        if rel not in still:
            problems.append(f"{pending_path}:{number}: {rel} reads no entry raw: take it off the list")
    for problem in problems:
        print(problem)
    if problems:
        print("read the catalogue's values through their entries (settings::guiReadDwordOr, glReadString, ...)")
        return 1
    print(f"{count} files: every value of the catalogue ({len(entries)} entries) is read through its entry "
          f"({len(still)} files still pending)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
