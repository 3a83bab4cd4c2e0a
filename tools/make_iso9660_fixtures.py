#!/usr/bin/env python3
"""Makes the ISO 9660 images of the ISO 9660 reader tests with xorriso and genisoimage, and
records what xorriso and 7-Zip extract from them.

Usage: make_iso9660_fixtures.py <folder>

Writes into <folder>:
  xorriso-rj.img  xorriso -as mkisofs -R -J TREE (served with Rock Ridge names)
  plain.img       genisoimage TREE (plain ISO 9660 names; the symbolic link and the folders
                  below level 6 are left out by genisoimage)
  rr.img          genisoimage -R TREE (folders deeper than 8 levels relocated to rr_moved)
  joliet.img      genisoimage -J TREE (served with Joliet names)
  rr-joliet.img   genisoimage -R -J TREE
  hybrid.img      xorriso -as mkisofs -R -J -append_partition 2 0x0c FAT: an MBR whose first
                  partition covers the ISO 9660 volume and whose second holds a FAT volume
TREE holds long and Unicode names, a Rock Ridge symbolic link, a 300-entry folder, an empty
file, a 300 KB file and folders nested 10 levels deep. Beside each image:
  <name>.tree  one line per entry of the served tree, the names escaped as the reader escapes
               them: "d<TAB>path", "f<TAB>path<TAB>size<TAB>sha256" or "o<TAB>path" for a
               symbolic link; files and folders as `xorriso -osirrox on -extract` (Rock Ridge)
               or `7zz x` (Joliet, plain) write them.
The script fails when a tool is missing or fails.
"""
import hashlib
import os
import random
import re
import shutil
import subprocess
import sys
import tempfile

ENV = dict(os.environ, LC_ALL="C.UTF-8", SOURCE_DATE_EPOCH="1700000000")


def run(args, **kwargs):
    return subprocess.run(args, check=True, capture_output=True, env=ENV, timeout=600, **kwargs)


def make_tree(root):
    files = {
        "readme.txt": b"plain name\n",
        "\u00dcn\u00efc\u00f6d\u00e9 \u00f1ame.txt": b"accented letters\n",
        "\u65e5\u672c\u8a9e.txt": b"CJK letters\n",
        "a long name that goes on and on, well past the sixty-four characters of Joliet.txt": b"long\n",
        "notes.": b"a dot at the end\n",
        "empty.dat": b"",
        "big.bin": random.Random(1).randbytes(300000),
        "d1/d2/d3/d4/d5/d6/d7/d8/d9/d10/deep.txt": b"ten folders down\n",
    }
    for i in range(300):
        files["many/entry number %03d.txt" % i] = b"entry %d\n" % i
    for relative, data in files.items():
        path = os.path.join(root, relative)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)
    os.makedirs(os.path.join(root, "empty folder"))
    os.symlink("readme.txt", os.path.join(root, "fast link"))


def safe_name(raw):
    """The reader's escaping of plain and Rock Ridge names: every byte outside ASCII too."""
    out = ""
    for b in raw:
        if b < 0x20 or b == 0x7F or chr(b) in '%"/\\:*?<>|' or b >= 0x80:
            out += "%%%02X" % b
        else:
            out += chr(b)
    if out.endswith((".", " ")):
        out = out[:-1] + "%%%02X" % ord(out[-1])
    return out


def joliet_name(raw):
    """Joliet names are UTF-8 after 7-Zip's extraction; only the ASCII bytes are escaped."""
    out = b""
    for b in raw:
        if b < 0x20 or b == 0x7F or chr(b) in '%"/\\:*?<>|':
            out += b"%%%02X" % b
        else:
            out += bytes([b])
    if out.endswith((b".", b" ")):
        out = out[:-1] + b"%%%02X" % out[-1]
    return out.decode("utf-8")


def sha256(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def tree_lines(root, name_of):
    lines = []
    for folder, dirs, files in os.walk(os.fsencode(root)):
        rel = os.path.relpath(folder, os.fsencode(root))
        parts = [] if rel == b"." else rel.split(b"/")
        prefix = "/".join(name_of(p) for p in parts)
        join = lambda n: (prefix + "/" if prefix else "") + name_of(n)
        for d in list(dirs):
            full = os.path.join(folder, d)
            if os.path.islink(full):
                lines.append("o\t" + join(d))
                dirs.remove(d)
            else:
                lines.append("d\t" + join(d))
        for f in files:
            full = os.path.join(folder, f)
            if os.path.islink(full):
                lines.append("o\t" + join(f))
            else:
                lines.append("f\t%s\t%d\t%s" % (join(f), os.path.getsize(full), sha256(full)))
    return sorted(lines)


def record(image, out, kind):
    """Extracts `image` with the peer tool of its naming tree and writes <image>.tree."""
    with tempfile.TemporaryDirectory() as work:
        target = os.path.join(work, "x")
        if kind == "rock-ridge":
            run(["xorriso", "-osirrox", "on", "-indev", image, "-extract", "/", target])
            lines = tree_lines(target, safe_name)
            # The relocation folder stays listed, empty: its folders show at their child links.
            if "/rr_moved" in run(["isoinfo", "-R", "-f", "-i", image]).stdout.decode().split("\n"):
                lines = sorted(set(lines) | {"d\trr_moved"})
        else:
            run(["7zz", "x", "-o" + target, image])
            lines = tree_lines(target, joliet_name if kind == "joliet" else plain_name)
    with open(out, "w", encoding="utf-8") as f:
        f.write("".join(line + "\n" for line in lines))


def plain_name(raw):
    """7-Zip writes plain names without their ";1"; the reader drops one final '.' too."""
    return safe_name(raw[:-1] if raw.endswith(b".") else raw)


def main():
    folder = sys.argv[1]
    os.makedirs(folder, exist_ok=True)
    for tool in ("xorriso", "genisoimage", "isoinfo", "7zz", "mkfs.fat"):
        if shutil.which(tool) is None:
            sys.exit(tool + " is not installed")
    with tempfile.TemporaryDirectory() as work:
        tree = os.path.join(work, "tree")
        make_tree(tree)
        images = {
            "xorriso-rj": (["xorriso", "-as", "mkisofs", "-R", "-J"], "rock-ridge"),
            "plain": (["genisoimage", "-quiet"], "plain"),
            "rr": (["genisoimage", "-quiet", "-R"], "rock-ridge"),
            "joliet": (["genisoimage", "-quiet", "-J"], "joliet"),
            "rr-joliet": (["genisoimage", "-quiet", "-R", "-J"], "rock-ridge"),
        }
        fat = os.path.join(work, "fat.img")
        with open(fat, "wb") as f:
            f.truncate(2 << 20)
        run(["mkfs.fat", "-n", "HYBRIDFAT", fat])
        images["hybrid"] = (["xorriso", "-as", "mkisofs", "-R", "-J", "-append_partition", "2", "0x0c", fat],
                            "rock-ridge")
        for name, (command, kind) in images.items():
            image = os.path.join(folder, name + ".img")
            run(command + ["-o", image, tree])
            record(image, os.path.join(folder, name + ".tree"), kind)


if __name__ == "__main__":
    main()
