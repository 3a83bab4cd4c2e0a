#!/usr/bin/env python3
"""Makes the UDF volumes of the UDF reader tests with genisoimage and mkudffs, and records what
7zz and udfinfo show in them.

Usage: make_udf_fixtures.py <folder> [--files N --name NAME]

Writes into <folder>:
  bridge.iso     genisoimage -udf -R -J: a UDF 1.02 / ISO 9660 bridge disc holding long names,
                 names outside ASCII (8-bit and 16-bit forms), a 300-entry folder, folders
                 8 levels deep, an empty file, an empty folder and a 1.5 MB file
  hd512.img, hd2048.img, hd4096.img
                 mkudffs --media-type=hd with 512, 2048 and 4096-byte blocks (only a root folder:
                 mkudffs writes no files and this machine has no kernel UDF driver)
  table.img      mkudffs --media-type=hd --space=unalloctable: free space in an unallocated space
                 entry instead of a space bitmap
  cdrw.img       mkudffs --media-type=cdrw: a sparable partition with its sparing tables
  bdr.img        mkudffs --media-type=bdr --udfrev=0x0250: a virtual allocation table volume
Beside each image:
  <name>.tree    (bridge.iso) one line per entry 7zz lists: "d<TAB>path" or
                 "f<TAB>path<TAB>size<TAB>sha256 of what 7zz x writes"
  <name>.udfinfo (mkudffs volumes) what udfinfo prints
With --files N, makes only NAME.iso: a bridge disc holding one folder "big" of N small files, for
benchmarks. The script fails when a tool is missing or fails.
"""
import hashlib
import os
import random
import shutil
import subprocess
import sys
import tempfile

# The file writer is the ext fixtures' own.
from make_ext_fixtures import write

MIB = 1 << 20
TOOLS = ("genisoimage", "mkudffs", "udfinfo", "7zz")
# genisoimage cuts a name at its first character outside the basic plane, so none is used here.
UNICODE_NAMES = ("café ünïcode.txt", "日本語のファイル.txt", "Ωμέγα λέξη.txt")


def run(args, **kwargs):
    return subprocess.run(args, check=True, capture_output=True, timeout=600, stdin=subprocess.DEVNULL, **kwargs)


def fill(root):
    write(os.path.join(root, "big.bin"), random.Random(1).randbytes(1500000))
    write(os.path.join(root, "empty.bin"), b"")
    os.makedirs(os.path.join(root, "empty folder"))
    write(os.path.join(root, "L" * 200 + ".txt"), b"a long name")
    for i, name in enumerate(UNICODE_NAMES):
        write(os.path.join(root, name), name.encode() * (i + 1))
    for i in range(300):
        write(os.path.join(root, "many", "f%03d.txt" % i), str(i).encode() * i)
    write(os.path.join(root, "deep", *map(str, range(1, 9)), "bottom.txt"), b"deep down")


def make_bridge(source, image):
    run(["genisoimage", "-quiet", "-udf", "-R", "-J", "-joliet-long", "-input-charset", "utf-8", "-o", image, source])


def record_tree(image, out):
    """The entries 7zz lists in the UDF view of `image`, with the SHA-256 of what 7zz x writes."""
    listing = run(["7zz", "l", "-tUdf", "-slt", image]).stdout.decode()
    entries, current = [], {}
    for line in listing.split("\n")[listing.split("\n").index("-" * 10) + 1:] + [""]:
        if line.strip() == "":
            if "Path" in current:
                entries.append(current)
            current = {}
        elif " = " in line:
            key, value = line.split(" = ", 1)
            current[key] = value
    with tempfile.TemporaryDirectory() as target:
        run(["7zz", "x", "-tUdf", "-o" + target, image])
        lines = []
        for e in sorted(entries, key=lambda e: e["Path"]):
            if e["Folder"] == "+":
                lines.append("d\t" + e["Path"])
                continue
            with open(os.path.join(target, e["Path"]), "rb") as f:
                digest = hashlib.sha256(f.read()).hexdigest()
            lines.append("f\t%s\t%s\t%s" % (e["Path"], e["Size"], digest))
    with open(out, "w", encoding="utf-8") as f:
        f.write("".join(line + "\n" for line in lines))


def make_mkudffs(folder, name, size, args):
    image = os.path.join(folder, name + ".img")
    with open(image, "wb") as f:
        f.truncate(size)
    run(["mkudffs"] + args + [image])
    if name != "bdr":
        with open(os.path.join(folder, name + ".udfinfo"), "wb") as f:
            f.write(run(["udfinfo", image]).stdout)


def make_many(folder, name, count):
    with tempfile.TemporaryDirectory() as source:
        os.makedirs(os.path.join(source, "big"))
        for i in range(count):
            write(os.path.join(source, "big", "file%06d.txt" % i), b"x" * (i % 700))
        make_bridge(source, os.path.join(folder, name + ".iso"))


def main():
    folder = sys.argv[1]
    missing = [t for t in TOOLS if shutil.which(t) is None]
    if missing:
        sys.exit("missing tools: " + ", ".join(missing))
    os.makedirs(folder, exist_ok=True)
    if "--files" in sys.argv:
        make_many(folder, sys.argv[sys.argv.index("--name") + 1], int(sys.argv[sys.argv.index("--files") + 1]))
        return
    with tempfile.TemporaryDirectory() as source:
        fill(source)
        make_bridge(source, os.path.join(folder, "bridge.iso"))
    record_tree(os.path.join(folder, "bridge.iso"), os.path.join(folder, "bridge.tree"))
    for size in (512, 2048, 4096):
        make_mkudffs(folder, "hd%d" % size, 16 * MIB, ["--media-type=hd", "--blocksize=%d" % size])
    make_mkudffs(folder, "table", 8 * MIB, ["--media-type=hd", "--space=unalloctable"])
    make_mkudffs(folder, "cdrw", 8 * MIB, ["--media-type=cdrw"])
    make_mkudffs(folder, "bdr", 8 * MIB, ["--media-type=bdr", "--udfrev=0x0250"])


if __name__ == "__main__":
    main()
