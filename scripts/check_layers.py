#!/usr/bin/env python3
"""Checks the layering of the source tree.

  scripts/check_layers.py [--build DIR]

1. No file includes a file of a folder that its folder may not use (the table
   LAYERS below: each folder and what it may include).
2. No include cycle between files.
3. With --build (a configured and built build directory): no call cycle
   between files, i.e. no two source files whose object files refer to each
   other's symbols, directly or around a loop.  Inline functions and
   templates live in headers and are left out (weak symbols).

Exits 1 and prints every finding when something is wrong.
"""

import argparse
import concurrent.futures
import json
import os
import re
import subprocess
import sys
from collections import defaultdict

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

# Folder -> the folders its files may include (its own is always allowed).
# The first matching prefix wins, so sub-folders come before their parents.
_PROTOCOL = ["protocol/"]
_CORE = ["core/"] + _PROTOCOL + ["platform/"]
_DISK = ["disk/"] + _CORE
_EXT4PART = ["ext4part/", "ext4kit/"] + _DISK
_CARDPREP = ["cardprep/"] + _EXT4PART
# Tests sit above everything they test: they may use any library, the test
# helpers and the client (to drive the service through its socket).
_ANY = ["protocol/", "core/", "platform/", "ext4kit/", "disk/", "ext4part/", "cardprep/", "service/", "client/",
        "tools/", "tests/"]
LAYERS = [
    # Ground floor.
    ("platform/tests/", _ANY),
    ("platform/", ["platform/"]),
    ("protocol/", ["protocol/"]),
    # The kit shares the tree's one little-endian codec and nothing else.
    ("ext4kit/tests/", ["ext4kit/", "protocol/le.h"]),
    ("ext4kit/", ["ext4kit/", "protocol/le.h"]),
    ("core/tests/", _ANY),
    ("core/", ["core/"] + _PROTOCOL + ["platform/"]),
    # Libraries that know nothing of the pipe: core/ holds the progress base
    # class and the host-input rules; the sink that writes frames to the pipe
    # lives in service/, out of their reach.
    ("disk/tests/", _ANY),
    ("disk/", _DISK),
    ("ext4part/tests/", _ANY),
    ("ext4part/command_tests/", _ANY),
    ("ext4part/", _EXT4PART),
    ("cardprep/tests/", _ANY),
    ("cardprep/", _CARDPREP),
    # Top floor: the server, the dispatcher and the command handlers.
    ("service/tests/", _ANY),
    ("service/", ["service/", "core/"] + _CARDPREP),
    # The client shares only the wire format with the service.
    ("client/tests/", _ANY),
    ("client/", ["client/"] + _PROTOCOL + ["platform/"]),
    ("tools/diskpart/", ["tools/diskpart/"] + _DISK),
    ("tools/tavrix-ext4/tests/", _ANY),
    # The card check runs here on a card image as in the service.
    ("tools/tavrix-ext4/", ["tools/tavrix-ext4/"] + _CARDPREP),
    ("tools/tests/", _ANY),
    ("tests/", _ANY),
    ("bench/", ["bench/"] + _EXT4PART),
    # Fuzz targets, like tests, drive whatever they fuzz.
    ("fuzz/", _ANY + ["fuzz/"]),
]

# Cycles that are known and being opened; each entry is the sorted set of
# files of one cycle.  An entry that no longer occurs is reported, so that
# the list only ever shrinks.
KNOWN_CALL_CYCLES = []

SOURCE_SUFFIXES = (".h", ".cpp", ".c")
SKIPPED_DIRS = {".git"}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.MULTILINE)


def source_files():
    for top, dirs, files in os.walk(ROOT):
        rel_top = os.path.relpath(top, ROOT)
        dirs[:] = sorted(d for d in dirs if d not in SKIPPED_DIRS and not (rel_top == "." and d.startswith("build")))
        for name in sorted(files):
            if name.endswith(SOURCE_SUFFIXES):
                yield os.path.normpath(os.path.join(rel_top, name)).replace(os.sep, "/")


def resolve(including, name):
    """The repository path of an included file, or None (system or third party)."""
    for candidate in (os.path.join(os.path.dirname(including), name), name):
        path = os.path.normpath(candidate).replace(os.sep, "/")
        if os.path.isfile(os.path.join(ROOT, path)):
            return path
    return None


def rule_for(path):
    for prefix, allowed in LAYERS:
        if path.startswith(prefix):
            return prefix, allowed
    return None, None


def allowed_include(path, target):
    prefix, allowed = rule_for(path)
    if prefix is None:
        return False
    if target.startswith(prefix):
        return True
    return any(target == a or (a.endswith("/") and target.startswith(a)) for a in allowed)


def strongly_connected(graph):
    """Tarjan's algorithm; yields components of more than one node."""
    index, low, on_stack, stack, result = {}, {}, set(), [], []
    counter = [0]

    def visit(start):
        work = [(start, iter(sorted(graph.get(start, ()))))]
        index[start] = low[start] = counter[0]
        counter[0] += 1
        stack.append(start)
        on_stack.add(start)
        while work:
            node, edges = work[-1]
            advanced = False
            for nxt in edges:
                if nxt not in index:
                    index[nxt] = low[nxt] = counter[0]
                    counter[0] += 1
                    stack.append(nxt)
                    on_stack.add(nxt)
                    work.append((nxt, iter(sorted(graph.get(nxt, ())))))
                    advanced = True
                    break
                if nxt in on_stack:
                    low[node] = min(low[node], index[nxt])
            if advanced:
                continue
            work.pop()
            if work:
                low[work[-1][0]] = min(low[work[-1][0]], low[node])
            if low[node] == index[node]:
                component = set()
                while True:
                    member = stack.pop()
                    on_stack.discard(member)
                    component.add(member)
                    if member == node:
                        break
                if len(component) > 1:
                    result.append(component)

    for node in sorted(graph):
        if node not in index:
            visit(node)
    return result


def check_includes(problems):
    graph = defaultdict(set)
    for path in source_files():
        with open(os.path.join(ROOT, path), encoding="utf-8", errors="replace") as f:
            text = f.read()
        if rule_for(path)[0] is None:
            problems.append(f"{path}: in no folder of the layer table")
            continue
        for name in INCLUDE.findall(text):
            target = resolve(path, name)
            if target is None:
                continue
            graph[path].add(target)
            if not allowed_include(path, target):
                problems.append(f"{path}: includes {target}, which its folder may not use")
    for component in strongly_connected(graph):
        problems.append("include cycle: " + " <-> ".join(sorted(component)))
    return graph


def object_symbols(obj):
    """(defined, undefined) global symbols of an object file; weak ones are left out."""
    out = subprocess.run(["nm", "-P", obj], capture_output=True, text=True, check=True).stdout
    defined, undefined = set(), set()
    for line in out.splitlines():
        parts = line.split()
        if len(parts) < 2:
            continue
        name, kind = parts[0], parts[1]
        if kind == "U":
            undefined.add(name)
        elif kind in "TDBRGS":
            defined.add(name)
    return defined, undefined


def check_calls(build, problems):
    database = os.path.join(build, "compile_commands.json")
    if not os.path.isfile(database):
        problems.append(f"{database} is missing: configure and build {build} first")
        return
    with open(database, encoding="utf-8") as f:
        entries = json.load(f)
    objects = defaultdict(set)  # source -> its object files
    for entry in entries:
        source = os.path.relpath(os.path.join(entry["directory"], entry["file"]), ROOT).replace(os.sep, "/")
        if source.startswith(".."):
            continue  # a third-party source compiled into the build
        output = entry.get("output")
        if output is None:
            match = re.search(r"-o\s+(\S+)", entry.get("command", ""))
            output = match.group(1) if match else None
        if output is None:
            continue
        obj = os.path.join(entry["directory"], output)
        if not os.path.isfile(obj):
            problems.append(f"{obj} is missing: build {build} first")
            continue
        objects[source].add(obj)

    if not objects:
        # Nothing read is nothing checked: an empty or foreign database must
        # not pass as a tree without call cycles.
        problems.append(f"{database} names no object file of this tree: the call check read nothing")
        return

    pairs = [(source, obj) for source, objs in objects.items() for obj in sorted(objs)]
    with concurrent.futures.ThreadPoolExecutor(max_workers=os.cpu_count() or 2) as pool:
        symbols = list(pool.map(lambda pair: object_symbols(pair[1]), pairs))
    definers = defaultdict(set)
    wanted = defaultdict(set)
    for (source, _), (defined, undefined) in zip(pairs, symbols):
        for name in defined:
            definers[name].add(source)
        wanted[source] |= undefined
    graph = defaultdict(set)
    for source, uses in wanted.items():
        for name in uses:
            for target in definers.get(name, ()):
                if target != source:
                    graph[source].add(target)

    found = strongly_connected(graph)
    for component in found:
        if component in KNOWN_CALL_CYCLES:
            continue
        problems.append("call cycle: " + " <-> ".join(sorted(component)))
    for known in KNOWN_CALL_CYCLES:
        if known not in found:
            problems.append("known call cycle no longer occurs, take it off the list: " + " <-> ".join(sorted(known)))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", help="a built build directory, for the call-cycle check")
    args = parser.parse_args()
    problems = []
    check_includes(problems)
    if args.build:
        check_calls(os.path.abspath(args.build), problems)
    for problem in problems:
        print(problem)
    if problems:
        return 1
    print("layers: ok" + (" (includes and calls)" if args.build else " (includes)"))
    return 0


if __name__ == "__main__":
    sys.exit(main())
