#!/usr/bin/env python3
"""Checks every include of the rooms' C and C++ files against the rooms' table.

    include_check.py <top of the tree>

The allow-list is read from docs/architecture.md: the table of rooms (folders and what
each may include) and the table of header groups. Exits 1, naming file, line and
include, on every include the table does not allow or that cannot be placed.
"""

import os
import re
import sys

PAGE = "docs/architecture.md"
SOURCES = (".c", ".cpp", ".h", ".hpp")
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')
# The build's include roots, where a path like "zentile/protocol/frames.h" starts.
ROOTS = ("include", "src")
# Rooms whose files the check must find, or it would pass on an empty tree.
MUST_HAVE_FILES = ("protocol", "core", "Linux transport", "Windows transport", "emulator",
                   "emulator servers")


class TableError(Exception):
    pass


def ticked(cell):
    return re.findall(r"`([^`]+)`", cell)


def table(lines, heading):
    """The rows, as lists of cells, of the table whose header row is `heading`."""
    for i, line in enumerate(lines):
        cells = [c.strip() for c in line.strip().strip("|").split("|")]
        if line.startswith("|") and cells == heading:
            rows = []
            for row in lines[i + 2:]:
                if not row.startswith("|"):
                    break
                rows.append([c.strip() for c in row.strip().strip("|").split("|")])
            return rows
    raise TableError(f"{PAGE} has no table headed {' | '.join(heading)}")


def read_page(top):
    with open(os.path.join(top, PAGE), encoding="utf-8") as f:
        lines = f.read().splitlines()
    rooms = {}
    for name, folders, _target, allowed in table(lines, ["Room", "Folders", "Target", "May include"]):
        rooms[name] = {"folders": ticked(folders), "allowed": ticked(allowed)}
    groups = {name: ticked(headers) for name, headers in table(lines, ["Group", "Headers"])}
    for name, room in rooms.items():
        for token in room["allowed"]:
            target = token.split(":")[0].strip()
            if target not in rooms and target not in groups:
                raise TableError(f"room {name} may include {token}: no such room or group")
    return rooms, groups


def folder_claim(pattern, rel):
    """How specifically folder `pattern` claims file `rel` (longer is more), or -1."""
    if pattern.endswith("/*"):
        folder = pattern[:-1]
        return len(folder) if os.path.dirname(rel) + "/" == folder else -1
    return len(pattern) if rel.startswith(pattern) else -1


def owner(rooms, rel):
    best, best_claim = None, -1
    for name, room in rooms.items():
        for pattern in room["folders"]:
            claim = folder_claim(pattern, rel)
            if claim > best_claim:
                best, best_claim = name, claim
    return best


def tree_files(top):
    files = []
    for base in ("include", "src", "tools", "schema"):
        for folder, _dirs, names in os.walk(os.path.join(top, base)):
            files += [os.path.relpath(os.path.join(folder, n), top) for n in names]
    return sorted(files)


def resolve(top, rel, target, by_suffix):
    """The tree's file that an include of `target` from `rel` names, or None."""
    for base in (os.path.dirname(rel),) + ROOTS:
        candidate = os.path.normpath(os.path.join(base, target))
        if os.path.isfile(os.path.join(top, candidate)):
            return candidate
    found = by_suffix.get(target, [])
    return found[0] if len(found) == 1 else None


def in_group(patterns, target):
    # A group's `*` stands for any name without a dot.
    for pattern in patterns:
        name = pattern.strip("<>")
        regex = "[^.]*".join(re.escape(part) for part in name.split("*"))
        if re.fullmatch(regex, target):
            return True
    return False


def allowed(rooms, groups, room, target, header_room, header_rel):
    if header_room is not None and header_room == room:
        return True
    for token in rooms[room]["allowed"]:
        name, _, one = (part.strip() for part in token.partition(":"))
        if header_room is not None and name == header_room:
            if not one or os.path.basename(header_rel) == one:
                return True
        if header_room is None and name in groups and in_group(groups[name], target):
            return True
    return False


def check(top):
    rooms, groups = read_page(top)
    files = tree_files(top)
    by_suffix = {}
    for f in files:
        parts = f.split("/")
        for i in range(len(parts)):
            by_suffix.setdefault("/".join(parts[i:]), []).append(f)
    violations, counts = [], {name: 0 for name in rooms}
    for rel in files:
        room = owner(rooms, rel)
        if room is None or not rel.endswith(SOURCES):
            continue
        counts[room] += 1
        with open(os.path.join(top, rel), encoding="utf-8", errors="replace") as f:
            for number, line in enumerate(f, 1):
                m = INCLUDE.match(line)
                if not m:
                    continue
                target = m.group(2)
                header = resolve(top, rel, target, by_suffix)
                header_room = owner(rooms, header) if header else None
                if header is None and not any(in_group(p, target) for p in groups.values()):
                    violations.append(f"{rel}:{number}: {room} includes {target}, "
                                      "which is in no room and no group")
                elif not allowed(rooms, groups, room, target, header_room, header):
                    where = f"room {header_room}" if header_room else "a group not in its list"
                    violations.append(f"{rel}:{number}: {room} may not include {target} ({where})")
    empty = [name for name in MUST_HAVE_FILES if counts.get(name, 0) == 0]
    if empty:
        raise TableError(f"no files found for {', '.join(empty)}: the check would pass vacuously")
    return violations


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    try:
        violations = check(sys.argv[1])
    except TableError as e:
        print(f"include_check: {e}", file=sys.stderr)
        return 1
    if violations:
        print("includes across the rooms' walls:", *violations, sep="\n  ", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
