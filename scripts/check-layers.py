#!/usr/bin/env python3
"""Checks the layer order of the server library's rooms, that of the folders below the
server library, and that the folders below the server library never include it.

  scripts/check-layers.py [checkout]

Rooms (folders under core/) and the rooms each may include:
  base < vaultdb, notify, dirsync < peersync < replication < backup, works, login
       < checks, schedule < control < requests < server
A room may include its own headers and those of the rooms before it, always as
"<room>/<Name>.h". The folders below the server library (platform, shared, directory,
protocol, client, storage, libs, vaultcontrol, and the plug-ins coldstorage, cvcleaner,
cvcompressor, folgard and sievegate) include no header of core/. Tests
(tests/, testing/) and fuzz targets may use any room, so they are not checked.
The folders below the server library keep an order of their own (BELOW_CORE_LEVELS):
  platform < shared, libs < directory, protocol, storage < client, vaultcontrol
    < coldstorage, cvcleaner, folgard, sievegate < cvcompressor
A folder includes its own headers and those of folders at an earlier level; folders of
one level include none of each other's. Their headers are included as "platform/<Name>.h"
(platform/include), "<library>/<Name>.h" (libs/<library>/include) or by their bare name
(the other folders add themselves to the include path); an include is the including
folder's own when the file is beside it or the folder holds a header of that name.
The rooms of the configuration program and the setup wizard (folders under gui/) keep
  kit < settings < accounts, locations, backup < vault < wizard < app
the same way, and neither the server library nor the folders below it include a header
of gui/. Prints each include that goes against the order and exits 1 when there is one.
"""
import os
import re
import sys

LEVELS = [
    ["base"],
    ["vaultdb", "notify", "dirsync"],
    ["peersync"],
    ["replication"],
    ["backup", "works", "login"],
    ["checks", "schedule"],
    ["control"],
    ["requests"],
    ["server"],
]
RANK = {room: level for level, rooms in enumerate(LEVELS) for room in rooms}
GUI_LEVELS = [["kit"], ["settings"], ["accounts", "locations", "backup"], ["vault"], ["wizard"], ["app"]]
GUI_RANK = {room: level for level, rooms in enumerate(GUI_LEVELS) for room in rooms}
BELOW_CORE = ["platform", "shared", "directory", "protocol", "client", "storage", "libs", "vaultcontrol",
              "cvcleaner", "cvcompressor", "coldstorage", "folgard", "sievegate"]
SKIP_DIRS = {"tests", "testing", "fuzz"}

# ---- the folders below the server library ----
# Their order, lowest first: what a folder may include (see the docstring). Kept apart
# from the rooms' LEVELS above so that each list changes on its own.
BELOW_CORE_LEVELS = [
    ["platform"],
    ["shared", "libs"],
    ["directory", "protocol", "storage"],
    ["client", "vaultcontrol"],
    ["coldstorage", "cvcleaner", "folgard", "sievegate"],
    ["cvcompressor"],
]
BELOW_RANK = {folder: level for level, folders in enumerate(BELOW_CORE_LEVELS) for folder in folders}
INCLUDE = re.compile(r'^\s*#\s*include\s*[<"]([^">]+)[">]', re.M)
SOURCE_ENDINGS = (".h", ".hpp", ".cpp", ".cc")


def sources(folder):
    for path, dirs, files in os.walk(folder):
        dirs[:] = sorted(d for d in dirs if d not in SKIP_DIRS)
        for name in sorted(files):
            if name.endswith(SOURCE_ENDINGS):
                yield os.path.join(path, name)


def includes(path):
    with open(path, encoding="utf-8", errors="replace") as f:
        text = f.read()
    for match in INCLUDE.finditer(text):
        line = text.count("\n", 0, match.start()) + 1
        yield line, match.group(1)


def core_headers(core):
    """Every header of a room, by its base name (to catch includes without the room)."""
    names = {}
    for room in RANK:
        for path in sources(os.path.join(core, room)):
            if path.endswith((".h", ".hpp")):
                names[os.path.basename(path)] = room
    return names


def below_core_headers(top):
    """Every header of the folders below the server library, by the spelling its users
    include it with, and each folder's own header names."""
    owner, own = {}, {}
    for folder in BELOW_RANK:
        base = os.path.join(top, folder)
        own[folder] = set()
        for path in sources(base):
            if not path.endswith((".h", ".hpp")):
                continue
            rel = os.path.relpath(path, base).replace(os.sep, "/")
            own[folder].add(os.path.basename(path))
            if folder in ("platform", "libs"):
                # platform/include/platform/X.h, libs/<library>/include/<library>/X.h
                if "include/" in rel:
                    owner[rel.split("include/", 1)[1]] = folder
            else:
                owner.setdefault(os.path.basename(path), folder)
    return owner, own


def below_core_problems(top):
    """Includes of the folders below the server library against BELOW_CORE_LEVELS."""
    owner, own = below_core_headers(top)
    problems = [f"{folder}: a folder below the server library that is not in its layer order"
                for folder in BELOW_CORE if folder not in BELOW_RANK]
    for folder in BELOW_RANK:
        for path in sources(os.path.join(top, folder)):
            rel = os.path.relpath(path, top)
            for line, target in includes(path):
                if os.path.exists(os.path.join(os.path.dirname(path), target)):
                    continue
                other = owner.get(target)
                if other is None or other == folder or ("/" not in target and target in own[folder]):
                    continue
                if BELOW_RANK[other] >= BELOW_RANK[folder]:
                    problems.append(f"{rel}:{line}: '{folder}' includes \"{target}\" of '{other}', "
                                    f"which is not below it")
    return problems


def main():
    top = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), ".."))
    core = os.path.join(top, "core")
    headers = core_headers(core)
    problems = []

    def room_of(target):
        first = target.split("/", 1)[0]
        if "/" in target and first in RANK:
            return first
        return None

    rooms_found = sorted(d for d in os.listdir(core) if os.path.isdir(os.path.join(core, d)))
    for folder in rooms_found:
        if folder not in RANK and folder not in SKIP_DIRS:
            problems.append(f"core/{folder}: a folder of the server library that is not a room of the layer order")

    for room in RANK:
        for path in sources(os.path.join(core, room)):
            rel = os.path.relpath(path, top)
            for line, target in includes(path):
                other = room_of(target)
                if other is None:
                    if os.path.basename(target) in headers and "/" not in target:
                        problems.append(f"{rel}:{line}: includes \"{target}\" without its room "
                                        f"(\"{headers[os.path.basename(target)]}/{target}\")")
                    continue
                if RANK[other] > RANK[room] or (RANK[other] == RANK[room] and other != room):
                    problems.append(f"{rel}:{line}: room '{room}' includes \"{target}\" of room '{other}', "
                                    f"which is not below it")

    for folder in BELOW_CORE:
        for path in sources(os.path.join(top, folder)):
            rel = os.path.relpath(path, top)
            for line, target in includes(path):
                if room_of(target) or target.startswith("core/") or \
                        ("/" not in target and target in headers and not os.path.exists(
                            os.path.join(os.path.dirname(path), target))):
                    problems.append(f"{rel}:{line}: '{folder}' includes \"{target}\" of the server library")

    problems += below_core_problems(top)

    gui = os.path.join(top, "gui")

    def gui_room_of(target):
        first = target.split("/", 1)[0]
        if "/" in target and first in GUI_RANK and os.path.exists(os.path.join(gui, target)):
            return first
        return None

    if os.path.isdir(gui):
        for folder in sorted(d for d in os.listdir(gui) if os.path.isdir(os.path.join(gui, d))):
            if folder not in GUI_RANK and folder not in SKIP_DIRS and folder != "icons":
                problems.append(f"gui/{folder}: a folder of gui/ that is not a room of its layer order")
        for room in GUI_RANK:
            for path in sources(os.path.join(gui, room)):
                rel = os.path.relpath(path, top)
                for line, target in includes(path):
                    other = gui_room_of(target)
                    if other is not None and GUI_RANK[other] > GUI_RANK[room]:
                        problems.append(f"{rel}:{line}: room '{room}' includes \"{target}\" of room '{other}', "
                                        f"which is not below it")
        for folder in ["core"] + BELOW_CORE:
            for path in sources(os.path.join(top, folder)):
                rel = os.path.relpath(path, top)
                for line, target in includes(path):
                    if gui_room_of(target) or target.startswith("gui/"):
                        problems.append(f"{rel}:{line}: '{folder}' includes \"{target}\" of gui/")

    for problem in problems:
        print(problem)
    if problems:
        print(f"{len(problems)} include(s) against the layer order")
        return 1
    print("layer order kept")
    return 0


if __name__ == "__main__":
    sys.exit(main())
