#!/usr/bin/env python3
"""Refuses an include in src/ that names a higher layer than the including file's own, one from
the shared part of src/fs/ into a reader's folder (the readers sit above it), and every loop of
includes between folders (each layer folder and each of its subfolders is one folder).

    check_layers.py              check src/
    check_layers.py --self-test  check the checks on a small tree made for them

Prints each upward include as path:line, each loop as its folders followed by one include per
step, and exits 1; exits 0 when there is none.
"""
import os
import re
import sys
import tempfile

LAYERS = ["base", "platform", "core", "sources", "archive", "image", "volumes", "fs", "files",
          "integrity", "capture", "update", "commands"]
RANK = {name: i for i, name in enumerate(LAYERS)}
INCLUDE = re.compile(r'^\s*#\s*include\s+"(([a-z_0-9]+)/[^"]*)"')


def includes(root):
    """Yields (file, line number, folder of the file, included path) for each include of a
    src/-rooted header in the .h and .cpp files under root."""
    for folder, dirs, files in os.walk(root):
        dirs.sort()
        for name in sorted(files):
            if not name.endswith((".h", ".cpp")):
                continue
            path = os.path.join(folder, name)
            rel = os.path.relpath(path, root).replace(os.sep, "/")
            with open(path, encoding="utf-8") as text:
                for number, line in enumerate(text, 1):
                    m = INCLUDE.match(line)
                    if m:
                        yield rel, number, os.path.dirname(rel) or ".", m.group(1)


def upward_includes(root):
    bad = []
    for rel, number, folder, included in includes(root):
        own, target = folder.split("/")[0], included.split("/")[0]
        if own not in RANK or target not in RANK:
            continue
        where = f"src/{rel}:{number}"
        if RANK[target] > RANK[own]:
            bad.append(f"{where}: {own} includes {target}/")
        elif own == "fs" and folder == "fs" and target == "fs" and "/" in included[3:]:
            bad.append(f"{where}: the shared part of fs includes a reader's folder")
    return bad


def folder_loops(root):
    """Every simple cycle of the graph whose nodes are folders and whose edges are includes,
    each printed as its folders and, per edge, the first include that makes it."""
    edges = {}
    for rel, number, folder, included in includes(root):
        target = os.path.dirname(included)
        if target != folder:
            edges.setdefault(folder, {}).setdefault(target, f"src/{rel}:{number} includes {included}")
    nodes = sorted(set(edges) | {t for out in edges.values() for t in out})
    loops = []
    # Each cycle is found once, from its smallest folder, walking only through larger ones.
    for start in nodes:
        path = [start]

        def walk(node):
            for target in sorted(edges.get(node, {})):
                if target == start:
                    loops.append(path + [start])
                elif target > start and target not in path:
                    path.append(target)
                    walk(target)
                    path.pop()
        walk(start)
    report = []
    for loop in loops:
        report.append("folder loop: " + " -> ".join(loop))
        report.extend(f"  {edges[a][b]}" for a, b in zip(loop, loop[1:]))
    return report


def check(root):
    return upward_includes(root) + folder_loops(root)


def self_test():
    files = {
        "base/error.h": "",
        "core/log.h": '#include "base/error.h"\n#include "commands/cli.h"\n',
        "commands/cli.h": '#include "core/log.h"\n',
        "fs/registry.cpp": '#include "fs/ext/ext_reader.h"\n',
        "fs/ext/ext_reader.h": '#include "fs/reader.h"\n',
        "fs/reader.h": "",
        "capture/run.cpp": '#include "capture/journal/journal.h"\n',
        "capture/journal/journal.cpp": '#include "capture/rescue/map.h"\n',
        "capture/rescue/map.cpp": '#include "capture/run.h"\n#include "capture/journal/journal.h"\n',
    }
    expected = [
        "src/core/log.h:2: core includes commands/",
        "src/fs/registry.cpp:1: the shared part of fs includes a reader's folder",
        "folder loop: capture -> capture/journal -> capture/rescue -> capture",
        "  src/capture/run.cpp:1 includes capture/journal/journal.h",
        "  src/capture/journal/journal.cpp:1 includes capture/rescue/map.h",
        "  src/capture/rescue/map.cpp:1 includes capture/run.h",
        "folder loop: capture/journal -> capture/rescue -> capture/journal",
        "  src/capture/journal/journal.cpp:1 includes capture/rescue/map.h",
        "  src/capture/rescue/map.cpp:2 includes capture/journal/journal.h",
        "folder loop: commands -> core -> commands",
        "  src/commands/cli.h:1 includes core/log.h",
        "  src/core/log.h:2 includes commands/cli.h",
        "folder loop: fs -> fs/ext -> fs",
        "  src/fs/registry.cpp:1 includes fs/ext/ext_reader.h",
        "  src/fs/ext/ext_reader.h:1 includes fs/reader.h",
    ]
    with tempfile.TemporaryDirectory() as root:
        for rel, text in files.items():
            os.makedirs(os.path.join(root, os.path.dirname(rel)), exist_ok=True)
            with open(os.path.join(root, rel), "w", encoding="utf-8") as out:
                out.write(text)
        found = check(root)
        for rel in ["core/log.h", "fs/registry.cpp", "capture/rescue/map.cpp"]:
            os.remove(os.path.join(root, rel))
        clean = check(root)
    if found != expected or clean:
        print("check_layers.py self-test failed; found:", *found, "and on the mended tree:", *clean,
              sep="\n")
        return 1
    return 0


def main():
    if sys.argv[1:] == ["--self-test"]:
        return self_test()
    root = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "src")
    bad = check(root)
    for line in bad:
        print(line)
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
