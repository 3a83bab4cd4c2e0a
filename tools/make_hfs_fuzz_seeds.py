#!/usr/bin/env python3
"""Makes the HFS+ and HFSX seeds of fuzz/hfs_reader_fuzz.cpp from the HFS+ volume of an xorriso
hybrid (xorriso -hfsplus), carved out by its Apple partition map entry: a 24 KiB volume holding
a file, a folder with a file in it and a symbolic link.

  hfsplus-xorriso.img  the carved volume as xorriso wrote it.
  hfsx-xorriso.img     the same volume marked as HFSX, since no tool on this system formats one:
                       signature "HX", version 5 and the catalog's key comparison set to binary
                       (0xBC). Every name is lower-case ASCII, so the records already stand in
                       the order a binary comparison gives.

Usage: make_hfs_fuzz_seeds.py [<folder>]   (default: fuzz/corpus/hfs_reader_fuzz)
The script fails when a tool is missing or fails.
"""
import os
import struct
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from make_hfs_fixtures import carve, make_hybrid  # noqa: E402

HEADER = 1024
CATALOG_FORK = 80 + 192  # the catalog file's fork data in the volume header


def fill(root):
    os.makedirs(os.path.join(root, "folder"))
    with open(os.path.join(root, "a.txt"), "wb") as f:
        f.write(b"hello\n")
    with open(os.path.join(root, "folder", "b.bin"), "wb") as f:
        f.write(bytes(range(256)) * 6)
    os.symlink("a.txt", os.path.join(root, "link"))


def as_hfsx(volume):
    v = bytearray(volume)
    if v[HEADER:HEADER + 2] != b"H+":
        raise SystemExit("the carved volume is not HFS+")
    v[HEADER:HEADER + 4] = b"HX" + struct.pack(">H", 5)
    block_size = struct.unpack_from(">I", v, HEADER + 40)[0]
    first_block = struct.unpack_from(">I", v, HEADER + CATALOG_FORK + 16)[0]
    # The header record follows the 14-byte node descriptor; keyCompareType is its byte 37.
    v[first_block * block_size + 14 + 37] = 0xBC
    return bytes(v)


def main():
    here = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "fuzz", "corpus", "hfs_reader_fuzz")
    os.makedirs(out, exist_ok=True)
    with tempfile.TemporaryDirectory() as work:
        iso, offset, length = make_hybrid(work, "seed", fill)
        plus = os.path.join(out, "hfsplus-xorriso.img")
        carve(iso, offset, length, plus)
    with open(plus, "rb") as f:
        volume = f.read()
    with open(os.path.join(out, "hfsx-xorriso.img"), "wb") as f:
        f.write(as_hfsx(volume))


if __name__ == "__main__":
    main()
