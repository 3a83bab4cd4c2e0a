#!/usr/bin/env python3
"""Makes the seed of fuzz/btrfs_reader_fuzz.cpp: a Btrfs volume the kernel wrote with compressed
extents, packed small enough for a fuzzer input.

mkfs.btrfs makes a 128 MiB volume (4 KiB nodes, single data and metadata); mounted through a
loop device it gets a zlib-compressed text file, a compressed inline file, a folder with an
incompressible file and a symbolic link (compress-force=zlib), then a zstd-compressed file
(remount with compress-force=zstd). The used head of each chunk is then moved next to the
superblock: each chunk's stripe offset and length are rewritten in the superblock's chunk array
and in the chunk tree, the device and total sizes become the packed size, and every tree block
and the superblock are signed again. The seed is the packed volume from the superblock on (the
fuzz target puts 64 KiB of zeros before its input).

Usage: make_btrfs_fuzz_seed.py [<output file>]  (default: fuzz/corpus/btrfs_reader_fuzz/...)
Needs root and a loop device; fails when a tool is missing or fails.
"""
import os
import struct
import subprocess
import sys
import tempfile

BLOCK = 4096
SUPER = 0x10000
CHUNK_ITEM = 228
DEV_ITEM = 216


def crc32c(data):
    table = crc32c.table
    crc = 0xFFFFFFFF
    for b in data:
        crc = table[(crc ^ b) & 0xFF] ^ (crc >> 8)
    return crc ^ 0xFFFFFFFF


crc32c.table = []
for n in range(256):
    c = n
    for _ in range(8):
        c = (c >> 1) ^ 0x82F63B78 if c & 1 else c >> 1
    crc32c.table.append(c)


def run(args):
    subprocess.run(args, check=True, capture_output=True)


def make_volume(image, mountpoint):
    with open(image, "wb") as f:
        f.truncate(128 << 20)
    run(["mkfs.btrfs", "-q", "-f", "-n", "4096", "-s", "4096", "-d", "single", "-m", "single", image])
    run(["mount", "-o", "loop,compress-force=zlib", image, mountpoint])
    try:
        with open(os.path.join(mountpoint, "zlib.txt"), "w") as f:
            f.write("".join(f"line {i} of a compressible text\n" for i in range(3000)))
        with open(os.path.join(mountpoint, "inline.txt"), "w") as f:
            f.write("z" * 3000)
        os.mkdir(os.path.join(mountpoint, "dir"))
        with open(os.path.join(mountpoint, "dir", "plain.bin"), "wb") as f:
            f.write(bytes((i * 7919 >> 3) & 0xFF for i in range(5000)))
        os.symlink("zlib.txt", os.path.join(mountpoint, "link"))
        run(["mount", "-o", "remount,compress-force=zstd", mountpoint])
        with open(os.path.join(mountpoint, "zstd.txt"), "w") as f:
            f.write("".join(f"zstd line {i} of text\n" for i in range(3000)))
    finally:
        run(["umount", mountpoint])


def chunk_items(node):
    """(item data offset, key offset) of every chunk item in a leaf."""
    if node[100] != 0:
        raise SystemExit("the chunk tree is not one leaf")
    count = struct.unpack_from("<I", node, 96)[0]
    for i in range(count):
        objectid, kind, offset, data, _ = struct.unpack_from("<QBQII", node, 101 + 25 * i)
        yield kind, 101 + data, offset


def used_length(volume, start, length):
    end = start
    for at in range(start, start + length, BLOCK):
        if any(volume[at:at + BLOCK]):
            end = at + BLOCK
    return end - start


def pack(volume):
    sb = volume[SUPER:SUPER + BLOCK]
    array_size = struct.unpack_from("<I", sb, 0xA0)[0]
    chunks = []  # (logical, length, physical, positions of its stripe offsets and length)
    at = 0x32B
    while at < 0x32B + array_size:
        _, _, logical = struct.unpack_from("<QBQ", sb, at)
        length = struct.unpack_from("<Q", sb, at + 17)[0]
        stripes = struct.unpack_from("<H", sb, at + 17 + 44)[0]
        physical = struct.unpack_from("<Q", sb, at + 17 + 48 + 8)[0]
        chunks.append((logical, length, physical))
        at += 17 + 48 + 32 * stripes

    def physical_of(logical):
        for start, length, physical in chunks:
            if start <= logical < start + length:
                return physical + logical - start
        raise SystemExit("chunk root outside the system chunk")

    chunk_root = physical_of(struct.unpack_from("<Q", sb, 0x58)[0])
    leaf = volume[chunk_root:chunk_root + BLOCK]
    every = sorted((struct.unpack_from("<Q", leaf, data + 48 + 8)[0], offset, struct.unpack_from("<Q", leaf, data)[0])
                   for kind, data, offset in chunk_items(leaf) if kind == CHUNK_ITEM)
    cursor = SUPER + BLOCK
    moves = {}  # logical start -> (old physical, new physical, new length)
    for physical, logical, length in every:
        used = max(used_length(volume, physical, length), BLOCK)
        moves[logical] = (physical, cursor, used)
        cursor += used
    size = cursor

    def rewrite(buffer, item, logical):
        old, new, length = moves[logical]
        struct.pack_into("<Q", buffer, item, length)
        stripes = struct.unpack_from("<H", buffer, item + 44)[0]
        for s in range(stripes):
            struct.pack_into("<Q", buffer, item + 48 + 32 * s + 8, new)

    # The chunk tree leaf first, where it lies now; then everything moves.
    for kind, data, offset in chunk_items(leaf):
        if kind == CHUNK_ITEM:
            rewrite(leaf, data, offset)
        elif kind == DEV_ITEM:
            struct.pack_into("<Q", leaf, data + 8, size)
    volume[chunk_root:chunk_root + BLOCK] = leaf
    at = 0x32B
    while at < 0x32B + array_size:
        logical = struct.unpack_from("<Q", sb, at + 9)[0]
        rewrite(sb, at + 17, logical)
        at += 17 + 48 + 32 * struct.unpack_from("<H", sb, at + 17 + 44)[0]
    struct.pack_into("<Q", sb, 0x70, size)          # total bytes
    struct.pack_into("<Q", sb, 0xC9 + 8, size)      # the device item's total bytes
    packed = bytearray(size - SUPER)
    packed[0:BLOCK] = sb
    for old, new, length in moves.values():
        packed[new - SUPER:new - SUPER + length] = volume[old:old + length]
    for block in range(0, len(packed), BLOCK):
        if block == 0 or packed[block + 0x20:block + 0x30] == sb[0x20:0x30]:  # the superblock, or a tree block
            struct.pack_into("<I", packed, block, crc32c(packed[block + 32:block + BLOCK]))
    return bytes(packed)


def main():
    here = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "fuzz", "corpus", "btrfs_reader_fuzz",
                                                               "compressed-kernel-packed.bin")
    os.makedirs(os.path.dirname(out), exist_ok=True)
    with tempfile.TemporaryDirectory() as work:
        image, mountpoint = os.path.join(work, "volume.img"), os.path.join(work, "mnt")
        os.mkdir(mountpoint)
        make_volume(image, mountpoint)
        with open(image, "rb") as f:
            volume = bytearray(f.read())
    with open(out, "wb") as f:
        f.write(pack(volume))


if __name__ == "__main__":
    main()
