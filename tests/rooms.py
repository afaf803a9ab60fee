#!/usr/bin/env python3
"""The rooms of src/ and what may include what.

Reads the #include "..." lines of every file under the source folder and
fails (status 1, one line a finding) when a file includes a file of a
higher room or of a sibling room (another room on its own level), when the
files of rooms include each other in a circle, when a file belongs to no
room, or when a file is over the line limit. The rooms are named once,
here, from low to high; doc/design.md points at this table.

Usage: rooms.py SOURCE_DIR
"""

import fnmatch
import os
import re
import sys

# Each room: its level, its name and the files it holds (patterns relative
# to src/, first match wins). A file may include its own room's files and
# those of a lower level; rooms of one level are siblings that include
# neither each other.
ROOMS = [
    # Content identity (hashes, shape, images), paths and the other small helpers.
    (0, "bottom", ["content/hash.*", "content/geometry.*", "content/image.*", "content/image_*", "paths.*", "spill_sort.*",
                   "sanitized.h", "crash_line.*", "log_file.*", "launcher/*", "exit_status.h"]),
    (1, "import", ["import.*"]),
    # A mesh's topology and surface figures, of the library's mesh alone.
    (1, "topology", ["topology/*"]),
    (2, "record", ["record/*"]),
    (2, "text report", ["report/*"]),
    # What shapes a record besides its files, apart from the command line.
    (3, "settings", ["settings.*"]),
    (3, "preview", ["preview/*"]),
    # One model's record as a person reads it (--format summary).
    (3, "summary", ["summary/*"]),
    (4, "rules", ["rules/*"]),
    (5, "record run", ["record_run.*"]),
    (6, "cache", ["cache/*"]),
    # The page, which a batch writes too, and the copies it shares with
    # the duplicates command.
    (7, "page", ["page/*", "duplicates/copies.*"]),
    (8, "batch", ["batch/*"]),
    (9, "commands", ["inspect.*", "merge/*", "duplicates/*"]),
    (10, "top", ["options*", "help.cpp", "main.cpp"]),
]

LINE_LIMIT = 500
INCLUDE = re.compile(rb'^\s*#\s*include\s*"([^"]+)"')


def room_of(name):
    for level, room, patterns in ROOMS:
        if any(fnmatch.fnmatchcase(name, p) for p in patterns):
            return level, room
    return None


def source_files(src):
    found = []
    for folder, _, files in os.walk(src):
        for f in files:
            found.append(os.path.relpath(os.path.join(folder, f), src).replace(os.sep, "/"))
    return sorted(found)


def resolve(src, includer, included):
    """The included file as a name under src/, as the compiler finds it: beside
    the includer first, then from src/; None when it is not in src/."""
    for base in (os.path.dirname(includer), ""):
        name = os.path.normpath(os.path.join(base, included)).replace(os.sep, "/")
        if not name.startswith("../") and os.path.isfile(os.path.join(src, name)):
            return name
    return None


def circles(edges):
    """Strongly connected components of more than one room (Tarjan)."""
    index, low, stack, on_stack, found = {}, {}, [], set(), []
    nodes = sorted(set(edges) | {b for targets in edges.values() for b in targets})

    def visit(v):
        index[v] = low[v] = len(index)
        stack.append(v)
        on_stack.add(v)
        for w in sorted(edges.get(v, ())):
            if w not in index:
                visit(w)
                low[v] = min(low[v], low[w])
            elif w in on_stack:
                low[v] = min(low[v], index[w])
        if low[v] == index[v]:
            component = []
            while True:
                w = stack.pop()
                on_stack.discard(w)
                component.append(w)
                if w == v:
                    break
            if len(component) > 1:
                found.append(sorted(component))

    for v in nodes:
        if v not in index:
            visit(v)
    return sorted(found)


def check(src):
    findings = []
    edges = {}  # room -> rooms it includes
    witness = {}  # (room, room) -> first include that makes the edge
    for name in source_files(src):
        with open(os.path.join(src, name), "rb") as f:
            lines = f.read().split(b"\n")
        if lines and lines[-1] == b"":
            lines.pop()
        if name.endswith((".cpp", ".h", ".in")) and len(lines) > LINE_LIMIT:
            findings.append(f"{name}: {len(lines)} lines, over {LINE_LIMIT}")
        own = room_of(name)
        if own is None:
            findings.append(f"{name}: in no room")
            continue
        for number, line in enumerate(lines, 1):
            m = INCLUDE.match(line)
            if not m:
                continue
            target = resolve(src, name, m.group(1).decode("utf-8", "replace"))
            if target is None:
                continue
            theirs = room_of(target)
            if theirs is None or theirs[1] == own[1]:
                continue
            edges.setdefault(own[1], set()).add(theirs[1])
            witness.setdefault((own[1], theirs[1]), f"{name}:{number}")
            if theirs[0] > own[0]:
                findings.append(f"{name}:{number}: {own[1]} (level {own[0]}) includes {target} of {theirs[1]} "
                                f"(level {theirs[0]}), a higher room")
            elif theirs[0] == own[0]:
                findings.append(f"{name}:{number}: {own[1]} includes {target} of {theirs[1]}, its sibling")
    level = {room: lvl for lvl, room, _ in ROOMS}
    for component in circles(edges):
        # The includes that close the circle: those that do not go down.
        closing = [f"{a} -> {b} ({witness[(a, b)]})" for a in component for b in component
                   if (a, b) in witness and level[b] >= level[a]]
        findings.append("rooms in a circle: " + ", ".join(component) + "; closed by " + "; ".join(closing))
    return findings


def main(argv):
    if len(argv) != 2 or not os.path.isdir(argv[1]):
        print("usage: rooms.py SOURCE_DIR", file=sys.stderr)
        return 2
    findings = check(argv[1])
    for finding in findings:
        print(finding)
    return 1 if findings else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
