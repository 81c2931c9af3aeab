#!/usr/bin/env python3
"""Checks the product tree's #include "..." lines against its layers.

    scripts/check-includes.py [--root DIR]

A unit is foo.cpp with foo.h. The check fails when units include each other
in a circle, or when a file includes one of a higher level than its own.
Static libraries alone catch neither: a header-only include from below links.
LEVELS is the one table of which file belongs where; a file under a product
folder that it does not place fails the check too, so the table stays whole.
The build's lists (CMakeLists.txt) must agree: each level's sources in its
library's list, sorted.
"""

import argparse
import os
import re
import sys

# Lowest first: the level, the list of its library's sources in
# CMakeLists.txt, and its files. A file takes the level of its longest
# matching entry: a folder ("util/") or one unit ("core/vpncore").
LEVELS = [
    ("platform", "PELLORIX_PLATFORM_SOURCES", ["platform/"]),
    ("foundation", "PELLORIX_FOUNDATION_SOURCES", ["util/", "util/crypto/", "connect/", "log/"]),
    ("records and protection", "PELLORIX_RECORDS_SOURCES", [
        "core/commandparameters",
        "core/connectioninfo",
        "core/coreenumtypes",
        "core/reports",
        "filter/",
    ]),
    ("backend client", "PELLORIX_BACKEND_SOURCES", ["api/"]),
    ("connectors", "PELLORIX_CONNECTORS_SOURCES", ["protocol/"]),
    # One library with the dispatcher, which they must not include.
    ("commands and tasks", "PELLORIX_COMMANDS_SOURCES", ["command/", "task/"]),
    ("dispatcher", "PELLORIX_COMMANDS_SOURCES", [
        "core/notificationtexts",
        "core/startuprecovery",
        "core/vpncore",
    ]),
    ("service", "PELLORIX_SERVICE_SOURCES", ["service/"]),
]
# Built into an executable of their own, not into a library.
ENTRY_POINTS = ["service/main.cpp"]

PRODUCT_FOLDERS = ["service", "core", "command", "task", "protocol", "filter",
                   "api", "connect", "log", "util", "platform"]
SOURCE_ENDINGS = (".cpp", ".h", ".h.in")
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')
SOURCE_LIST = re.compile(r"set\(\s*(PELLORIX_\w+_SOURCES)\b([^)]*)\)")


def unit_of(path):
    for ending in SOURCE_ENDINGS:
        if path.endswith(ending):
            return path[: -len(ending)]
    return path


def level_of(unit):
    best = None
    for index, (_, _, entries) in enumerate(LEVELS):
        for entry in entries:
            matches = unit.startswith(entry) if entry.endswith("/") else unit == entry
            if matches and (best is None or len(entry) > len(best[1])):
                best = (index, entry)
    return None if best is None else best[0]


def product_files(root):
    files = []
    for folder in PRODUCT_FOLDERS:
        for directory, _, names in os.walk(os.path.join(root, folder)):
            for name in names:
                if name.endswith(SOURCE_ENDINGS):
                    path = os.path.relpath(os.path.join(directory, name), root)
                    files.append(path.replace(os.sep, "/"))
    return sorted(files)


def read_includes(root, path):
    """(line number, included path) of each quoted include."""
    found = []
    with open(os.path.join(root, path), encoding="utf-8", errors="replace") as f:
        for number, line in enumerate(f, 1):
            match = INCLUDE.match(line)
            if match:
                found.append((number, match.group(1)))
    return found


def circles(graph):
    """The strongly connected units of more than one (Tarjan, iterative)."""
    index, low, on_stack, stack, found = {}, {}, set(), [], []
    counter = 0
    for start in sorted(graph):
        if start in index:
            continue
        work = [(start, iter(sorted(graph[start])))]
        index[start] = low[start] = counter
        counter += 1
        stack.append(start)
        on_stack.add(start)
        while work:
            node, children = work[-1]
            advanced = False
            for child in children:
                if child not in index:
                    index[child] = low[child] = counter
                    counter += 1
                    stack.append(child)
                    on_stack.add(child)
                    work.append((child, iter(sorted(graph.get(child, ())))))
                    advanced = True
                    break
                if child in on_stack:
                    low[node] = min(low[node], index[child])
            if advanced:
                continue
            work.pop()
            if work:
                parent = work[-1][0]
                low[parent] = min(low[parent], low[node])
            if low[node] == index[node]:
                members = []
                while True:
                    member = stack.pop()
                    on_stack.discard(member)
                    members.append(member)
                    if member == node:
                        break
                if len(members) > 1:
                    found.append(sorted(members))
    return sorted(found)


def check_lists(root, files):
    """Faults of the build's source lists, when the tree has a CMakeLists.txt."""
    path = os.path.join(root, "CMakeLists.txt")
    if not os.path.exists(path):
        return []
    with open(path, encoding="utf-8") as f:
        text = re.sub(r"#[^\n]*", "", f.read())
    listed = {}
    faults = []
    for name, body in SOURCE_LIST.findall(text):
        entries = body.split()
        if entries != sorted(entries):
            faults.append(f"CMakeLists.txt: {name} is not sorted")
        for entry in entries:
            if entry not in files:
                faults.append(f"CMakeLists.txt: {name} names {entry}, which is not in the tree")
            listed.setdefault(entry, []).append(name)
    for path in files:
        level = level_of(unit_of(path))
        if not path.endswith(".cpp") or path in ENTRY_POINTS or level is None:
            continue
        wanted = LEVELS[level][1]
        if listed.get(path, []) != [wanted]:
            found = " and ".join(listed.get(path, [])) or "no list"
            faults.append(f"{path}: in {found} of CMakeLists.txt; {LEVELS[level][0]} builds in {wanted}")
    return faults


def check(root):
    """The list of faults, each a text naming its files."""
    faults = []
    files = product_files(root)
    graph = {}
    edges = []  # (file, line, included file, its unit)
    for path in files:
        unit = unit_of(path)
        graph.setdefault(unit, set())
        if level_of(unit) is None:
            faults.append(f"{path}: in no level of the table in {os.path.basename(__file__)}")
        for number, included in read_includes(root, path):
            target = unit_of(included)
            if included.split("/", 1)[0] not in PRODUCT_FOLDERS or target == unit:
                continue
            graph[unit].add(target)
            graph.setdefault(target, set())
            edges.append((path, number, included, target))

    for path, number, included, target in edges:
        own, theirs = level_of(unit_of(path)), level_of(target)
        if own is not None and theirs is not None and theirs > own:
            faults.append(f'{path}:{number}: includes "{included}": '
                          f'{LEVELS[own][0]} must not include {LEVELS[theirs][0]}')
    faults += check_lists(root, set(files))

    for members in circles(graph):
        inside = set(members)
        ties = [f"    {path}:{number} -> {included}"
                for path, number, included, target in edges
                if unit_of(path) in inside and target in inside]
        faults.append("include circle of " + ", ".join(members) + ":\n" + "\n".join(ties))
    return faults


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--root", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
    root = os.path.abspath(parser.parse_args().root)
    faults = check(root)
    for fault in faults:
        print(fault, file=sys.stderr)
    if faults:
        print(f"check-includes: {len(faults)} fault(s)", file=sys.stderr)
        return 1
    print("check-includes: no include circle, no include upwards")
    return 0


if __name__ == "__main__":
    sys.exit(main())
