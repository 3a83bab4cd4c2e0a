#!/usr/bin/env python3
"""Refuses an include in src/ that names a parent folder ("..", which would hide where it leads),
one that names a higher layer than the including file's own, one from the shared part of src/fs/
into a reader's folder (the readers sit above it), and every loop of includes between folders
(each layer folder and each of its subfolders is one folder). Both forms count: "core/x.h", and
<core/x.h> when its first folder is a layer's.

    check_layers.py              check src/
    check_layers.py --self-test  check the checks on a small tree made for them

Prints each refused include as path:line, each loop as its folders followed by one include per
step, and exits 1; exits 0 when there is none.
"""
import os
import re
import sys
import tempfile

LAYERS = ["base", "platform", "core", "sources", "archive", "image", "volumes", "fs", "files",
          "integrity", "capture", "update", "commands"]
RANK = {name: i for i, name in enumerate(LAYERS)}
INCLUDE = re.compile(r'^\s*#\s*include\s*(?:"([^"]*)"|<([^>]*)>)')


def all_includes(root):
    """Yields (file, line number, folder of the file, included path, quoted) for each include in
    the .h and .cpp files under root."""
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
                        quoted = m.group(1) is not None
                        yield rel, number, os.path.dirname(rel) or ".", m.group(1 if quoted else 2), quoted


def names_parent(included):
    return ".." in included.split("/")


def includes(root):
    """Yields (file, line number, folder of the file, included path) for each include of a
    src/-rooted header: a quoted one that starts with a folder, an angle-bracket one that starts
    with a layer's folder (<sys/stat.h> is the system's). One naming ".." is left to
    parent_includes."""
    for rel, number, folder, included, quoted in all_includes(root):
        first, slash, _ = included.partition("/")
        if not slash or names_parent(included):
            continue
        if (quoted and re.fullmatch(r"[a-z_0-9]+", first)) or first in RANK:
            yield rel, number, folder, included


def parent_includes(root):
    return [f"src/{rel}:{number}: include names a parent folder (\"..\"): {included}; name it from src/"
            for rel, number, _, included, _ in all_includes(root) if names_parent(included)]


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
    return parent_includes(root) + upward_includes(root) + folder_loops(root)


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
        "volumes/parent.cpp": '#include "volumes/map.h"\n#include "../fs/reader.h"\n#include <../image/source.h>\n',
        "sources/angle.cpp": '#include <sys/stat.h>\n#include <archive/summary.h>\n',
        "archive/summary.h": '#include <core/log.h>\n#include <string>\n',
    }
    expected = [
        'src/volumes/parent.cpp:2: include names a parent folder (".."): ../fs/reader.h; name it from src/',
        'src/volumes/parent.cpp:3: include names a parent folder (".."): ../image/source.h; name it from src/',
        "src/core/log.h:2: core includes commands/",
        "src/fs/registry.cpp:1: the shared part of fs includes a reader's folder",
        "src/sources/angle.cpp:2: sources includes archive/",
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
        for rel in ["core/log.h", "fs/registry.cpp", "capture/rescue/map.cpp", "volumes/parent.cpp",
                    "sources/angle.cpp"]:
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
