#!/usr/bin/env python3
"""Refuses an include in src/ that names a parent folder ("..", which would hide where it leads),
one that reaches a higher layer than the including file's own, one from the shared part of src/fs/
into a reader's folder (the readers sit above it), and every loop of includes between folders
(each layer folder and each of its subfolders is one folder).

The includes are those the compiler sees: GCC's preprocessor prints the nesting of the headers
each file opens (-H, with src/ as the build's include path), so an include spelled through "./",
a macro, a continued line, after a comment or with #include_next counts like any other. System
headers are left out (-nostdinc with -MG: they are never opened), which keeps the run cheap.
The text only helps: it gives a finding its line where a directive names the header, adds an
include the nesting hides (a header opened before by another path) when the file does open that
header, and carries the parent-folder rule, since the compiler resolves "..".

    check_layers.py              check src/
    check_layers.py --self-test  check the checks on a small tree made for them

Prints each refused include as path:line (as path and header where no line of the text names
it), each loop as its folders followed by one include per step, and exits 1; exits 0 when there
is none.
"""
import concurrent.futures
import functools
import os
import re
import shutil
import subprocess
import sys
import tempfile

from self_test_tree import write_tree

LAYERS = ["base", "platform", "core", "sources", "archive", "image", "volumes", "fs", "files",
          "integrity", "capture", "update", "commands"]
RANK = {name: i for i, name in enumerate(LAYERS)}
DIRECTIVE = re.compile(r'\s*#\s*include(?:_next)?\s*(?:"([^"]*)"|<([^>]*)>)')


def sources(root):
    """The .h and .cpp files under root, relative to it, in a stable order."""
    found = []
    for folder, dirs, files in os.walk(root):
        dirs.sort()
        found.extend(os.path.relpath(os.path.join(folder, name), root).replace(os.sep, "/")
                     for name in sorted(files) if name.endswith((".h", ".cpp")))
    return found


# What the preprocessor's reading of lines has to know: comments, strings and characters (which
# may hold comment marks), continued lines and line ends.
TOKEN = re.compile(r'//(?:\\\n|[^\n])*|/\*.*?(?:\*/|$)|"(?:\\.|[^"\\\n])*"?|\'(?:\\.|[^\'\\\n])*\'?|\\\n|\n', re.S)


def logical_lines(text):
    """(line, text) of each line as the preprocessor reads it: continued lines joined, comments
    replaced by a space; its number is that of the line where its first word stands."""
    out, line, number, start, at = [], [], 1, None, 0

    def add(piece):
        nonlocal start
        if start is None and piece.strip():
            start = number
        line.append(piece)

    for m in TOKEN.finditer(text):
        add(text[at:m.start()])
        token, at = m.group(), m.end()
        if token == "\n":
            out.append((start or number, "".join(line)))
            line, start, number = [], None, number + 1
        elif token == "\\\n":
            number += 1
        elif token.startswith(("//", "/*")):
            line.append(" ")
            number += token.count("\n")
        else:
            add(token)
    add(text[at:])
    out.append((start or number, "".join(line)))
    return out


@functools.lru_cache(maxsize=None)
def spelled_includes(root, rel):
    """(line, name, quoted) of each include directive the text of root/rel spells out."""
    with open(os.path.join(root, rel), encoding="utf-8") as f:
        text = f.read()
    found = []
    for number, line in logical_lines(text):
        m = DIRECTIVE.match(line)
        if m:
            quoted = m.group(1) is not None
            found.append((number, m.group(1 if quoted else 2), quoted))
    return found


def inside(root, path):
    """path (as the compiler printed it, from root) relative to root, or None outside it."""
    rel = os.path.relpath(os.path.normpath(os.path.join(root, path)), root).replace(os.sep, "/")
    return None if rel == ".." or rel.startswith("../") else rel


def nestings(root, files):
    """{file: [(depth, header under root or None)]}: the headers each file opens, in order, as the
    preprocessor prints them (-H), each file preprocessed on its own in a few compiler runs that
    work side by side."""
    compiler = shutil.which("g++") or "c++"
    workers = os.cpu_count() or 1
    chunks = [files[i::workers * 4] for i in range(workers * 4) if files[i::workers * 4]]
    with tempfile.TemporaryDirectory() as work:
        # Included into every file, without a guard, so that GCC ends each file's nesting with
        # its list of unguarded headers: the line that tells one file from the next.
        marker = os.path.join(work, "marker.h")
        open(marker, "w").close()
        command = [compiler, "-std=c++20", "-nostdinc", "-nostdinc++", "-I", root, "-w", "-MM", "-MG", "-H",
                   "-include", marker, "-x", "c++"]

        def run(chunk):
            done = subprocess.run(command + [os.path.join(root, rel) for rel in chunk], capture_output=True,
                                  text=True, stdin=subprocess.DEVNULL)
            if done.returncode != 0:
                raise SystemExit(f"check_layers.py: the preprocessor failed:\n{done.stderr}")
            found, at = {rel: [] for rel in chunk}, 0
            for line in done.stderr.splitlines():
                nested = re.match(r"(\.+) (.*)", line)
                if nested and at < len(chunk):
                    found[chunk[at]].append((len(nested.group(1)), inside(root, nested.group(2))))
                elif line.startswith("Multiple include guards may be useful for:"):
                    at += 1
            if at != len(chunk):
                raise SystemExit(f"check_layers.py: {at} of {len(chunk)} files in the preprocessor's output")
            return found

        found = {}
        with concurrent.futures.ThreadPoolExecutor(workers) as pool:
            for part in pool.map(run, chunks):
                found.update(part)
        return found


def opened(root, files):
    """(includes, reached): (file, header) for each include of one file under root by another as
    the preprocessor opens them, and {file: every header under root it opens}. A header that an
    earlier one already opened is not opened again, so a file's nesting can miss such an include
    of a header it holds (never the path to it); only the file itself, and the first header of a
    file, show every include of their own. So every source file is preprocessed, and then every
    header that no source file opens first: about half the headers of preprocessing them all."""
    includes, reached = set(), {}

    def take(nesting):
        for rel, lines in nesting.items():
            stack = [rel]
            reached[rel] = {header for _, header in lines if header}
            for depth, header in lines:
                del stack[depth:]
                if stack[-1] and header:
                    includes.add((stack[-1], header))
                stack.append(header)
            if lines and lines[0][1]:
                first = lines[0][1]
                rest = next((i for i, (depth, _) in enumerate(lines[1:], 1) if depth == 1), len(lines))
                reached[first] = {header for _, header in lines[1:rest] if header}

    take(nestings(root, [rel for rel in files if rel.endswith(".cpp")]))
    take(nestings(root, [rel for rel in files if rel not in reached]))
    return includes, reached


def resolves_to(root, rel, name, quoted):
    """The file under root that an include named `name` in root/rel opens, or None."""
    for base in ([os.path.dirname(rel)] if quoted else []) + ["."]:
        candidate = os.path.join(root, base, name)
        if os.path.isfile(candidate):
            return inside(root, os.path.relpath(candidate, root))
    return None


def edges(root):
    """(file, line or None, folder of the file, header, folder of the header) for each include,
    in file order: each one the preprocessor opened, and each one the text names whose header the
    file opens (the text alone never adds a header)."""
    files = sources(root)
    includes, reached = opened(root, files)
    by_file = {}
    for rel, header in includes:
        by_file.setdefault(rel, set()).add(header)
    found = []
    for rel in files:
        lines = {}
        for number, name, quoted in spelled_includes(root, rel):
            header = resolves_to(root, rel, name, quoted)
            if header in reached[rel]:
                lines.setdefault(header, number)
        headers = set(lines) | by_file.get(rel, set())
        for header in sorted(headers, key=lambda h: (lines.get(h, 0), h)):
            found.append((rel, lines.get(header), os.path.dirname(rel) or ".", header,
                          os.path.dirname(header) or "."))
    return found


def where(rel, line, header):
    return f"src/{rel}:{line}" if line else f"src/{rel} ({header})"


def parent_includes(root):
    return [f"src/{rel}:{number}: include names a parent folder (\"..\"): {name}; name it from src/"
            for rel in sources(root) for number, name, _ in spelled_includes(root, rel) if ".." in name.split("/")]


def upward_includes(found):
    bad = []
    for rel, line, folder, header, target in found:
        own, reached = folder.split("/")[0], target.split("/")[0]
        if own not in RANK or reached not in RANK:
            continue
        if RANK[reached] > RANK[own]:
            bad.append(f"{where(rel, line, header)}: {own} includes {reached}/")
        elif folder == "fs" and target.startswith("fs/"):
            bad.append(f"{where(rel, line, header)}: the shared part of fs includes a reader's folder")
    return bad


def folder_loops(found):
    """Every simple cycle of the graph whose nodes are folders and whose edges are includes,
    each printed as its folders and, per edge, the first include that makes it."""
    graph = {}
    for rel, line, folder, header, target in found:
        if target != folder:
            step = f"src/{rel}:{line} includes {header}" if line else f"src/{rel} includes {header}"
            graph.setdefault(folder, {}).setdefault(target, step)
    nodes = sorted(set(graph) | {t for out in graph.values() for t in out})
    loops = []
    # Each cycle is found once, from its smallest folder, walking only through larger ones.
    for start in nodes:
        path = [start]

        def walk(node):
            for target in sorted(graph.get(node, {})):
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
        report.extend(f"  {graph[a][b]}" for a, b in zip(loop, loop[1:]))
    return report


def check(root):
    found = edges(root)
    return parent_includes(root) + upward_includes(found) + folder_loops(found)


def self_test():
    # Headers carry their own name: GCC takes two "#pragma once" files of the same bytes and
    # time for one.
    files = {
        "base/error.h": "#pragma once // base/error.h\n",
        "core/log.h": '#pragma once\n#include "base/error.h"\n#include "commands/cli.h"\n',
        "commands/cli.h": '#pragma once\n#include "core/log.h"\n',
        "fs/registry.cpp": '#include "fs/ext/ext_reader.h"\n',
        "fs/ext/ext_reader.h": '#pragma once\n#include "fs/reader.h"\n',
        "fs/reader.h": "#pragma once // fs/reader.h\n",
        "capture/run.h": "#pragma once // capture/run.h\n",
        "capture/run.cpp": '#include "capture/journal/journal.h"\n',
        "capture/journal/journal.h": "#pragma once // capture/journal/journal.h\n",
        "capture/journal/journal.cpp": '#include "capture/rescue/map.h"\n',
        "capture/rescue/map.h": "#pragma once // capture/rescue/map.h\n",
        "capture/rescue/map.cpp": '#include "capture/run.h"\n#include "capture/journal/journal.h"\n',
        "volumes/map.h": "#pragma once // volumes/map.h\n",
        "volumes/parent.cpp": '#include "volumes/map.h"\n#include "../fs/reader.h"\n#include <../image/source.h>\n',
        "sources/angle.cpp": '#include <sys/stat.h>\n#include <archive/summary.h>\n',
        "archive/summary.h": '#pragma once\n#include <core/log.h>\n#include <string>\n',
        # Five ways to spell an include that a reading of the text as "#include <name>" misses.
        "files/catalog.h": "#pragma once // files/catalog.h\n",
        "volumes/dot.cpp": '#include "./files/catalog.h"\n',
        "image/macro.cpp": '#define READER "fs/reader.h"\n#include READER\n',
        "archive/continued.cpp": '#include \\\n    "capture/run.h"\n',
        "platform/commented.cpp": '/* the log */ #include "core/log.h"\n',
        "update/next.cpp": '#include_next "commands/cli.h"\n',
    }
    expected = [
        'src/volumes/parent.cpp:2: include names a parent folder (".."): ../fs/reader.h; name it from src/',
        'src/volumes/parent.cpp:3: include names a parent folder (".."): ../image/source.h; name it from src/',
        "src/archive/continued.cpp:1: archive includes capture/",
        "src/core/log.h:3: core includes commands/",
        "src/fs/registry.cpp:1: the shared part of fs includes a reader's folder",
        "src/image/macro.cpp (fs/reader.h): image includes fs/",
        "src/platform/commented.cpp:1: platform includes core/",
        "src/sources/angle.cpp:2: sources includes archive/",
        "src/update/next.cpp:1: update includes commands/",
        "src/volumes/dot.cpp:1: volumes includes files/",
        "src/volumes/parent.cpp:2: volumes includes fs/",
        "folder loop: capture -> capture/journal -> capture/rescue -> capture",
        "  src/capture/run.cpp:1 includes capture/journal/journal.h",
        "  src/capture/journal/journal.cpp:1 includes capture/rescue/map.h",
        "  src/capture/rescue/map.cpp:1 includes capture/run.h",
        "folder loop: capture/journal -> capture/rescue -> capture/journal",
        "  src/capture/journal/journal.cpp:1 includes capture/rescue/map.h",
        "  src/capture/rescue/map.cpp:2 includes capture/journal/journal.h",
        "folder loop: commands -> core -> commands",
        "  src/commands/cli.h:2 includes core/log.h",
        "  src/core/log.h:3 includes commands/cli.h",
        "folder loop: fs -> fs/ext -> fs",
        "  src/fs/registry.cpp:1 includes fs/ext/ext_reader.h",
        "  src/fs/ext/ext_reader.h:2 includes fs/reader.h",
    ]
    with tempfile.TemporaryDirectory() as root:
        write_tree(root, files)
        found = check(root)
        for rel in ["core/log.h", "fs/registry.cpp", "capture/rescue/map.cpp", "volumes/parent.cpp",
                    "sources/angle.cpp", "volumes/dot.cpp", "image/macro.cpp", "archive/continued.cpp",
                    "platform/commented.cpp", "update/next.cpp"]:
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
    root = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "src"))
    bad = check(root)
    for line in bad:
        print(line)
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
