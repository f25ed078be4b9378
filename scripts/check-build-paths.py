#!/usr/bin/env python3
"""Checks that no compile command but one holds the checkout's or the build folder's
absolute path where ccache cannot see past it.

  scripts/check-build-paths.py SOURCE_DIR BUILD_DIR [COMPILE_COMMANDS]

A build with CCACHE_BASEDIR set to the checkout finds in the cache what a checkout at
another path compiled only when the two compile commands hash alike. ccache rewrites
absolute paths below base_dir into relative ones where they are the value of a path
option; this check lets through those that CMake writes: include folders (-I, -isystem,
-iquote, -idirafter), the object (-o), the dependency file and its targets (-MF, -MT,
-MQ) and the source. ccache does not look inside any other argument: a -D value or a
prefix map naming the checkout makes the object differ in every checkout, and a fresh
clone compiles it again.

The one source allowed to hold the paths is platform/testing/BuildPaths.cpp (see its
header): every test program and benchmark asks it. It must be among the commands, so
that a renamed paths source cannot leave this check looking at nothing.

COMPILE_COMMANDS is BUILD_DIR/compile_commands.json unless given (CMake writes it at
each configure run: CMAKE_EXPORT_COMPILE_COMMANDS). Prints each argument that names
either folder, with its source, and exits 1 when there is one; exits 2 when the file
cannot be read.
"""
import json
import os
import re
import shlex
import sys

PATHS_SOURCE = "platform/testing/BuildPaths.cpp"
# Options whose value, joined ("-Ipath") or the next argument, ccache rewrites.
PATH_OPTIONS = ("-I", "-isystem", "-iquote", "-idirafter", "-o", "-MF", "-MT", "-MQ")


def folder_pattern(folders):
    """A path below (or at) one of the folders, not a sibling that only starts alike."""
    names = "|".join(re.escape(os.path.normpath(f)) for f in folders)
    return re.compile(r"(?:%s)(?![^/\s\"'=;:,)])" % names)


def arguments_of(entry):
    if "arguments" in entry:
        return list(entry["arguments"])
    return shlex.split(entry["command"])


def findings(entries, source_dir, build_dir):
    """(source, argument) for each argument that names a folder outside a path option."""
    pattern = folder_pattern([source_dir, build_dir])
    paths_source = os.path.join(os.path.normpath(source_dir), PATHS_SOURCE)
    found = []
    for entry in entries:
        directory = entry.get("directory", "")
        source = os.path.normpath(os.path.join(directory, entry["file"]))
        if source == paths_source:
            continue
        args = arguments_of(entry)
        skip_next = False
        for arg in args[1:]:
            if skip_next:
                skip_next = False
                continue
            if arg in PATH_OPTIONS or arg == "-c":
                skip_next = True
                continue
            if arg.startswith(PATH_OPTIONS):
                continue
            if os.path.normpath(os.path.join(directory, arg)) == source:
                continue
            if pattern.search(arg):
                found.append((entry["file"], arg))
    return found


def main(argv):
    if len(argv) not in (2, 3):
        print(__doc__.strip().splitlines()[2].strip(), file=sys.stderr)
        return 2
    source_dir, build_dir = (os.path.abspath(a) for a in argv[:2])
    commands = argv[2] if len(argv) == 3 else os.path.join(build_dir, "compile_commands.json")
    try:
        with open(commands) as f:
            entries = json.load(f)
    except (OSError, ValueError) as e:
        print(f"cannot read {commands}: {e}", file=sys.stderr)
        return 2
    paths_source = os.path.join(source_dir, PATHS_SOURCE)
    sources = {os.path.normpath(os.path.join(e.get("directory", ""), e["file"])) for e in entries}
    status = 0
    if paths_source not in sources:
        print(f"{PATHS_SOURCE} is not among the {len(entries)} compile commands of {commands}")
        status = 1
    found = findings(entries, source_dir, build_dir)
    for source, arg in found:
        print(f"{source}: {arg}")
    if found:
        print(f"{len(found)} arguments name {source_dir} or {build_dir}: ccache's base_dir does not rewrite them, "
              f"so another checkout compiles these objects again (ask platform/testing/BuildPaths.h instead)")
        status = 1
    if status == 0:
        print(f"ok: {len(entries)} compile commands, the build's paths in {PATHS_SOURCE} alone")
    return status


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
