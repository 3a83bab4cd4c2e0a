#!/usr/bin/env python3
"""Makes the HFS and HFS+ volumes of the HFS reader tests with real tools and records what the
tools themselves read in them.

Usage: make_hfs_fixtures.py <folder> [--files N --name NAME]

Writes into <folder>:
  hfs.img       plain HFS (hformat, hmkdir, hcopy from hfsutils; 8 MiB): Mac Roman names, a
                300-entry folder, folders 6 levels deep, an empty file, and "fragmented.bin",
                copied after filling the volume with one-block files and deleting every other
                one, so that its blocks lie in more runs than its catalog record holds and the
                extents-overflow tree is used (hfs.fragments: the tree's leaf record count,
                which must not be 0).
  hybrid.iso    xorriso -hfsplus: an ISO 9660 / HFS+ hybrid whose HFS+ volume lies inside its
                Apple partition map, holding long names (up to 255 characters), names that
                HFS+ stores decomposed, a 300-entry folder, symlinks and a deep folder.
  hfsplus.img   that HFS+ volume carved out of hybrid.iso with dd, by its partition map entry.
Beside each volume, <name>.tree: one line per entry as the reading tool shows it, sorted:
"d<TAB>path" for a folder, "f<TAB>path<TAB>size<TAB>sha256" for a file, "l<TAB>path" for a
symbolic link. Plain HFS names come from hls as bytes and are written the way the reader shows
them (bytes of 0x80 and above, control bytes and / \\ : * ? " < > | % as %XX); file bytes come
from hcopy -r. HFS+ entries come from 7zz l -slt and 7zz x of hfsplus.img (7zz names the root folder
after the volume: that first component is dropped). hybrid.apm holds
"<offset> <length>" of the HFS+ partition in hybrid.iso.
With --files N, makes only NAME.img: an HFS+ volume carved from an xorriso hybrid holding one
folder "big" of N small files, for benchmarks.
The script fails when a tool is missing or fails.
"""
import hashlib
import os
import shutil
import struct
import subprocess
import sys
import tempfile

TOOLS = ("hformat", "hmkdir", "hcopy", "hls", "hdel", "humount", "xorriso", "7zz")
MIB = 1 << 20
UNSAFE = set(b'/\\:*?"<>|%')


def run(args, env=None, **kwargs):
    return subprocess.run(args, check=True, capture_output=True, timeout=900, stdin=subprocess.DEVNULL, env=env,
                          **kwargs)


def payload(seed, length):
    out = bytearray()
    block = hashlib.sha256(str(seed).encode()).digest()
    while len(out) < length:
        out += block
        block = hashlib.sha256(block).digest()
    return bytes(out[:length])


def escape(name):
    """The reader's entry name of plain HFS name bytes."""
    out = ""
    for i, b in enumerate(name):
        if b < 0x20 or b >= 0x7F or b in UNSAFE or (i == len(name) - 1 and b in b". "):
            out += "%%%02X" % b
        else:
            out += chr(b)
    return out


class Hfsutils:
    """hfsutils keep their current volume in $HOME/.hcwd: each volume gets its own HOME."""

    def __init__(self, image):
        self.home = tempfile.mkdtemp()
        self.env = dict(os.environ, HOME=self.home)
        self.image = image

    def __call__(self, *args):
        return run(list(args), env=self.env).stdout

    def close(self):
        shutil.rmtree(self.home)


def hfs_path(parts):
    return b":" + b":".join(parts)


def make_plain(folder):
    image = os.path.join(folder, "hfs.img")
    with open(image, "wb") as f:
        f.truncate(8 * MIB)
    h = Hfsutils(image)
    work = tempfile.mkdtemp()
    try:
        h("hformat", "-l", "Fixture", image)
        def put(parts, data):
            local = os.path.join(work, "f")
            with open(local, "wb") as f:
                f.write(data)
            h("hcopy", "-r", local, hfs_path(parts))
        cafe = "Caf\u00e9".encode("mac_roman")
        h("hmkdir", hfs_path([cafe]))
        put([cafe, "R\u00e9sum\u00e9 \u00a9 \u00c5ngstr\u00f6m.txt".encode("mac_roman")], b"mac roman names\n")
        put([b"a*b?c"], b"characters to escape\n")
        put([b"empty.dat"], b"")
        put([b"trailing dot."], b"trailing dot\n")
        h("hmkdir", hfs_path([b"many"]))
        for i in range(300):
            put([b"many", b"entry %03d" % i], b"entry %d\n" % i)
        deep = []
        for i in range(6):
            deep.append(b"level%d" % i)
            h("hmkdir", hfs_path(deep))
        put(deep + [b"deep.txt"], b"six folders down\n")
        # Take all but 80 free blocks with one ballast file, fill those with one-block files,
        # free every other one, and copy a file that needs more runs than a catalog record's
        # three extents.
        def mdb():
            with open(image, "rb") as f:
                return f.read(2048)[1024:]
        block = struct.unpack_from(">I", mdb(), 20)[0]
        free = struct.unpack_from(">H", mdb(), 34)[0]
        put([b"ballast.bin"], payload("ballast", (free - 80) * block))
        h("hmkdir", hfs_path([b"fill"]))
        filler = []
        while struct.unpack_from(">H", mdb(), 34)[0] > 0:
            name = b"f%05d" % len(filler)
            put([b"fill", name], b"x" * block)
            filler.append(name)
        for name in filler[::2]:
            h("hdel", hfs_path([b"fill", name]))
        put([b"fragmented.bin"], payload("fragmented", (len(filler) // 2 - 2) * block + 123))
        record_plain(h, image)
        h("humount")
    finally:
        h.close()
        shutil.rmtree(work)


def record_plain(h, image):
    lines = []
    work = tempfile.mkdtemp()
    try:
        def walk(parts, shown):
            listing = h("hls", "-1aF", hfs_path(parts) + b":" if parts else b":")
            for raw in listing.split(b"\n"):
                if not raw:
                    continue
                is_dir = raw.endswith(b":")
                name = raw[:-1] if is_dir else raw
                path = shown + [escape(name)]
                if is_dir:
                    lines.append("d\t" + "/".join(path))
                    walk(parts + [name], path)
                    continue
                local = os.path.join(work, "out")
                h("hcopy", "-r", hfs_path(parts + [name]), local)
                with open(local, "rb") as f:
                    data = f.read()
                os.remove(local)
                lines.append(f"f\t{'/'.join(path)}\t{len(data)}\t{hashlib.sha256(data).hexdigest()}")
        walk([], [])
    finally:
        shutil.rmtree(work)
    with open(image[:-4] + ".tree", "w", encoding="utf-8") as f:
        f.write("\n".join(sorted(lines)) + "\n")
    # The leaf records of the extents-overflow tree: only fragmented.bin lies in more than three
    # runs (the ballast is one run, every filler file one block).
    with open(image, "rb") as f:
        head = f.read(2048)
        mdb = head[1024:]
        block = struct.unpack_from(">I", mdb, 20)[0]
        area = struct.unpack_from(">H", mdb, 28)[0] * 512
        f.seek(area + struct.unpack_from(">H", mdb, 134)[0] * block)
        records = struct.unpack_from(">I", f.read(512), 20)[0]
    if records == 0:
        raise SystemExit("fragmented.bin did not need the extents-overflow tree")
    with open(image[:-4] + ".fragments", "w") as f:
        f.write(f"{records}\n")


def fill_plus_tree(root):
    def write(relative, data):
        path = os.path.join(root, relative)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)
    write("L" + "o" * 120 + "ng name " + "x" * 120 + ".txt", b"a long name\n")  # 253 characters
    write("Caf\u00e9 na\u00efve r\u00e9sum\u00e9.txt", b"precomposed on disk, decomposed in HFS+\n")
    write("\u65e5\u672c\u8a9e.txt", b"CJK\n")
    write("smile \U0001F600.txt", b"outside the basic plane\n")
    write("empty.dat", b"")
    write("big.bin", payload("big", 3 * MIB + 77))
    for i in range(300):
        write(f"many/entry {i:03d}.txt", f"entry {i}\n".encode())
    write("d1/d2/d3/d4/d5/d6/d7/d8/deep.txt", b"eight down\n")
    os.symlink("big.bin", os.path.join(root, "link to big"))
    os.symlink("d2", os.path.join(root, "d1/link to d2"))


def make_hybrid(folder, name, fill):
    tree = tempfile.mkdtemp()
    try:
        fill(tree)
        iso = os.path.join(folder, name + ".iso")
        if os.path.exists(iso):
            os.remove(iso)  # xorriso would add a session to it
        run(["xorriso", "-outdev", iso, "-hfsplus", "on", "-map", tree, "/", "-commit"])
    finally:
        shutil.rmtree(tree)
    with open(iso, "rb") as f:
        head = f.read(64 * 1024)
    block = struct.unpack_from(">H", head, 2)[0]
    count = struct.unpack_from(">I", head, block + 4)[0]
    for i in range(1, count + 1):
        entry = head[i * block:(i + 1) * block]
        if entry[:2] == b"PM" and entry[48:80].rstrip(b"\0") == b"Apple_HFS":
            offset, length = struct.unpack_from(">II", entry, 8)
            return iso, offset * block, length * block
    raise SystemExit("no Apple_HFS partition in " + iso)


def carve(iso, offset, length, out):
    run(["dd", f"if={iso}", f"of={out}", "bs=512", f"skip={offset // 512}", f"count={length // 512}"])


def record_plus(image):
    listing = run(["7zz", "l", "-slt", image]).stdout.decode("utf-8")
    out = tempfile.mkdtemp()
    lines = []
    try:
        run(["7zz", "x", "-o" + out, image])
        for block in listing.split("\n\n"):
            fields = dict(line.split(" = ", 1) for line in block.splitlines() if " = " in line)
            if "Path" not in fields or "Folder" not in fields or "/" not in fields["Path"]:
                continue  # the archive itself and the root folder, which 7zz names after the volume
            local = os.path.join(out, fields["Path"])
            path = fields["Path"].split("/", 1)[1]
            if fields["Folder"] == "+":
                lines.append("d\t" + path)
            elif fields.get("Mode", "").startswith("l"):
                lines.append("l\t" + path)
            else:
                with open(local, "rb") as f:
                    data = f.read()
                lines.append(f"f\t{path}\t{len(data)}\t{hashlib.sha256(data).hexdigest()}")
    finally:
        shutil.rmtree(out)
    with open(image[:-4] + ".tree", "w", encoding="utf-8") as f:
        f.write("\n".join(sorted(lines)) + "\n")


def make_plus(folder):
    iso, offset, length = make_hybrid(folder, "hybrid", fill_plus_tree)
    with open(os.path.join(folder, "hybrid.apm"), "w") as f:
        f.write(f"{offset} {length}\n")
    image = os.path.join(folder, "hfsplus.img")
    carve(iso, offset, length, image)
    record_plus(image)


def make_many(folder, name, count):
    def fill(root):
        os.makedirs(os.path.join(root, "big"))
        for i in range(count):
            with open(os.path.join(root, "big", f"file number {i:06d}.txt"), "w") as f:
                f.write(f"{i}\n")
    iso, offset, length = make_hybrid(folder, name, fill)
    carve(iso, offset, length, os.path.join(folder, name + ".img"))
    os.remove(iso)


def main():
    folder = sys.argv[1]
    os.makedirs(folder, exist_ok=True)
    for tool in TOOLS:
        if shutil.which(tool) is None:
            sys.exit(f"{tool} is not installed")
    if "--files" in sys.argv:
        make_many(folder, sys.argv[sys.argv.index("--name") + 1], int(sys.argv[sys.argv.index("--files") + 1]))
        return
    make_plain(folder)
    make_plus(folder)


if __name__ == "__main__":
    main()
