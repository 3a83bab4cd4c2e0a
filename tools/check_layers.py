#!/usr/bin/env python3
"""Refuses an include in src/ that names a higher layer than the including file's own, and one
from the shared part of src/fs/ into a reader's folder (the readers sit above it).

    check_layers.py

Prints each such include as path:line and exits 1; exits 0 when there is none.
"""
import os
import re
import sys

LAYERS = ["base", "platform", "core", "sources", "archive", "image", "volumes", "fs", "files",
          "integrity", "capture", "update", "commands"]
RANK = {name: i for i, name in enumerate(LAYERS)}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([a-z_0-9]+)/([^"]*)"')


def main() -> int:
    root = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "src")
    bad = []
    for folder, _, files in os.walk(root):
        rel = os.path.relpath(folder, root).split(os.sep)
        own = rel[0]
        if own not in RANK:
            continue
        for name in sorted(files):
            if not name.endswith((".h", ".cpp")):
                continue
            path = os.path.join(folder, name)
            with open(path, encoding="utf-8") as text:
                for number, line in enumerate(text, 1):
                    m = INCLUDE.match(line)
                    if not m or m.group(1) not in RANK:
                        continue
                    where = f"src/{os.path.relpath(path, root)}:{number}"
                    if RANK[m.group(1)] > RANK[own]:
                        bad.append(f"{where}: {own} includes {m.group(1)}/")
                    elif own == "fs" and len(rel) == 1 and m.group(1) == "fs" and "/" in m.group(2):
                        bad.append(f"{where}: the shared part of fs includes a reader's folder")
    for line in bad:
        print(line)
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
