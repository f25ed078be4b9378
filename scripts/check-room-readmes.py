#!/usr/bin/env python3
"""Checks that the READMEs of the rooms stay true to the code and to the layer order.

  scripts/check-room-readmes.py [checkout]

The rooms are those that scripts/check-layers.py orders (its tables are read from it,
never copied here): the rooms of the server library (core/<room>), those of the
configuration program (gui/<room>) and the folders below the server library (each
library of libs/ on its own); scripts/ and docs/ are rooms of this check too.
Every room has a README.md, and
- it names each of the room's public headers by its file name ("Files.h"): those of
  include/ for platform/ and the libraries of libs/, every other header of the room
  outside tests/, testing/ and fuzz/ for the others; scripts/ names each of its
  scripts (the files of scripts/ and scripts/lib/), docs/ each of its pages;
- it has a "May use:" sentence (every room but scripts/ and docs/), up to its first
  full stop. The rooms and folders it names in backquotes (`base`, `kit/`,
  `platform/`, `libs/querrow`) must be ones the layer order lets the room include: a
  room of its own kind at an earlier level, and for the rooms of core/ and gui/ any
  folder below the server library. "every room below it" names every room of core/
  that the order puts below the room, "the folders below the library" every folder
  below the server library. Each room or folder whose headers the room's sources
  include (as scripts/check-layers.py resolves an include) must be named.
Prints each fault and exits 1 when there is one.
"""
import importlib.util
import os
import re
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
_spec = importlib.util.spec_from_file_location("check_layers", os.path.join(HERE, "check-layers.py"))
layers = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(layers)

HEADER_ENDINGS = (".h", ".hpp")
# Folders of a room that hold no header of its own (private sources, test helpers).
PRIVATE_DIRS = {"tests", "testing", "fuzz", "src"}
MAY_USE = re.compile(r"May use:(.*?)(?:\.(?=\s|$)|\Z)", re.S)
QUOTED = re.compile(r"`([^`]+)`")
EVERY_ROOM_BELOW = "every room below it"
EVERY_FOLDER_BELOW = "the folders below the library"


class Room:
    """One room: its kind ("core", "gui", "below", "scripts" or "docs"), its name in the
    layer order, its folder and what it may use."""

    def __init__(self, kind, name, folder):
        self.kind, self.name, self.folder = kind, name, folder

    def label(self, top):
        return os.path.relpath(self.folder, top).replace(os.sep, "/") + "/"


def rooms(top):
    found = []
    for name in layers.RANK:
        found.append(Room("core", name, os.path.join(top, "core", name)))
    for name in layers.GUI_RANK:
        found.append(Room("gui", name, os.path.join(top, "gui", name)))
    for name in layers.BELOW_RANK:
        if name == "libs":
            libs = os.path.join(top, "libs")
            for lib in sorted(os.listdir(libs)) if os.path.isdir(libs) else []:
                if os.path.isdir(os.path.join(libs, lib)):
                    found.append(Room("below", name, os.path.join(libs, lib)))
        else:
            found.append(Room("below", name, os.path.join(top, name)))
    found.append(Room("scripts", "scripts", os.path.join(top, "scripts")))
    found.append(Room("docs", "docs", os.path.join(top, "docs")))
    return found


def public_files(room):
    """The file names the room's README must name."""
    if room.kind == "scripts":
        names = []
        for sub in ("", "lib"):
            folder = os.path.join(room.folder, sub)
            if os.path.isdir(folder):
                names += [n for n in sorted(os.listdir(folder)) if os.path.isfile(os.path.join(folder, n))]
        return [n for n in names if n != "README.md"]
    if room.kind == "docs":
        return [n for n in sorted(os.listdir(room.folder)) if n.endswith(".md") and n != "README.md"]
    base = room.folder
    if room.kind == "below" and room.name in ("platform", "libs"):
        base = os.path.join(room.folder, "include")
    names = []
    for path, dirs, files in os.walk(base):
        dirs[:] = sorted(d for d in dirs if d not in PRIVATE_DIRS)
        names += [n for n in sorted(files) if n.endswith(HEADER_ENDINGS)]
    return sorted(set(names))


def names_file(text, name):
    return re.search(r"(?<![\w.])" + re.escape(name) + r"(?![\w])", text) is not None


def allowed(room):
    """(rooms of its own kind it may include, folders below the server library it may include)."""
    if room.kind == "core":
        return {r for r in layers.RANK if layers.RANK[r] < layers.RANK[room.name]}, set(layers.BELOW_RANK)
    if room.kind == "gui":
        return {r for r in layers.GUI_RANK if layers.GUI_RANK[r] < layers.GUI_RANK[room.name]}, set(layers.BELOW_RANK)
    return set(), {f for f in layers.BELOW_RANK if layers.BELOW_RANK[f] < layers.BELOW_RANK[room.name]}


def named(room, sentence):
    """The rooms of its own kind and the folders below the server library that a "May
    use:" sentence names, and the quoted words that are neither."""
    own_kind = layers.RANK if room.kind == "core" else layers.GUI_RANK if room.kind == "gui" else {}
    rooms_named, folders_named, unknown = set(), set(), []
    flat = " ".join(sentence.split())
    if EVERY_ROOM_BELOW in flat and room.kind == "core":
        rooms_named |= allowed(room)[0]
    if EVERY_FOLDER_BELOW in flat:
        folders_named |= set(layers.BELOW_RANK)
    for word in QUOTED.findall(sentence):
        bare = word.rstrip("/")
        first = bare.split("/", 1)[0]
        if room.kind == "core" and bare in own_kind and not word.endswith("/"):
            rooms_named.add(bare)
        elif room.kind == "gui" and bare in own_kind:
            rooms_named.add(bare)
        elif first in layers.BELOW_RANK and (word.endswith("/") or "/" in bare):
            folders_named.add(first)
        else:
            unknown.append(word)
    return rooms_named, folders_named, unknown


def used(room, top, owner):
    """The rooms of its own kind and the folders below the server library whose headers
    the room's sources include, resolved as the layer check resolves them."""
    own_kind = layers.RANK if room.kind == "core" else layers.GUI_RANK if room.kind == "gui" else {}
    kind_top = os.path.join(top, room.kind) if room.kind in ("core", "gui") else None
    rooms_used, folders_used = set(), set()
    own_headers = {n for n in public_files(room)} if room.kind == "below" else set()
    for path in layers.sources(room.folder):
        for _, target in layers.includes(path):
            if os.path.exists(os.path.join(os.path.dirname(path), target)):
                continue
            first = target.split("/", 1)[0]
            if kind_top and "/" in target and first in own_kind and os.path.exists(os.path.join(kind_top, target)):
                if first != room.name:
                    rooms_used.add(first)
                continue
            folder = owner.get(target)
            if folder is None or folder == room.name:
                continue
            if room.kind == "below" and "/" not in target and target in own_headers:
                continue
            folders_used.add(folder)
    return rooms_used, folders_used


def problems_of(top):
    problems = []
    owner, _ = layers.below_core_headers(top)
    for room in rooms(top):
        label = room.label(top)
        if not os.path.isdir(room.folder):
            continue
        readme = os.path.join(room.folder, "README.md")
        if not os.path.isfile(readme):
            problems.append(f"{label}: has no README.md")
            continue
        with open(readme, encoding="utf-8", errors="replace") as f:
            text = f.read()
        rel = os.path.relpath(readme, top)
        for name in public_files(room):
            if not names_file(text, name):
                problems.append(f"{rel}: does not name {name}")
        if room.kind in ("scripts", "docs"):
            continue
        match = MAY_USE.search(text)
        if match is None:
            problems.append(f"{rel}: has no \"May use:\" sentence")
            continue
        sentence = match.group(1)
        rooms_named, folders_named, _ = named(room, sentence)
        rooms_allowed, folders_allowed = allowed(room)
        for r in sorted(rooms_named - rooms_allowed):
            problems.append(f"{rel}: \"May use\" names '{r}', which the layer order does not put below '{room.name}'")
        for f in sorted(folders_named - folders_allowed):
            problems.append(f"{rel}: \"May use\" names '{f}/', which the layer order does not put below '{room.name}'")
        rooms_used, folders_used = used(room, top, owner)
        for r in sorted(rooms_used - rooms_named):
            problems.append(f"{rel}: \"May use\" does not name '{r}', whose headers {label} includes")
        for f in sorted(folders_used - folders_named):
            problems.append(f"{rel}: \"May use\" does not name '{f}/', whose headers {label} includes")
    return problems


def main():
    top = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(HERE, ".."))
    problems = problems_of(top)
    for problem in problems:
        print(problem)
    if problems:
        print(f"{len(problems)} fault(s) in the rooms' READMEs")
        return 1
    print("every room's README names its headers and what it may use")
    return 0


if __name__ == "__main__":
    sys.exit(main())
