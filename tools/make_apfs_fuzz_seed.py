#!/usr/bin/env python3
"""Makes the seed of fuzz/apfs_reader_fuzz.cpp from a container that mkapfs makes: its objects
moved into the first blocks and the container cut to the blocks it then uses (mkapfs spreads them
over 128 MiB, far past a fuzzer input), every reference and checksum brought along. The block
count of the container superblock, its checkpoint copy and the space manager is the file's own,
so the program takes the file for an APFS container as it stands. The result is no valid APFS
container for other tools (the space manager's internal pool still names blocks that are gone);
the APFS reader opens it, lists its volume and builds its allocation map.

With --files the volume first gets a folder, a plain file and files compressed inline and in
their resource fork (the fixture builder's writer); their extents are moved with their blocks.

Usage: make_apfs_fuzz_seed.py [--files] <output file>
"""
import os
import struct
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from make_apfs_fixtures import CHUNK, Container, Tree, fletcher64, node_records, text, write_tree  # noqa: E402

BS = 4096
MAX_BLOCKS = 64
DESCRIPTORS = 4


def leaf_slots(node):
    """(key offset, value offset, key, value) of every entry of a variable-size leaf node."""
    flags, _, count, toc_off, toc_len = struct.unpack_from("<HHIHH", node, 32)
    key_start, value_end = 56 + toc_off + toc_len, BS - (40 if flags & 1 else 0)
    for i in range(count):
        ko, kl, vo, vl = struct.unpack_from("<HHHH", node, 56 + toc_off + 8 * i)
        yield key_start + ko, value_end - vo, node[key_start + ko:key_start + ko + kl], node[value_end - vo:value_end - vo + vl]


def file_data_blocks(image):
    """Every block that a file extent of the (one-node) file-system tree names."""
    blocks = set()
    for n in range(len(image) // BS):
        b = image[n * BS:(n + 1) * BS]
        if struct.unpack_from("<HHI", b, 24) == (2, 0, 14):
            for _, _, key, value in leaf_slots(b):
                if struct.unpack_from("<Q", key)[0] >> 60 == 8 and struct.unpack_from("<Q", value, 8)[0]:
                    first = struct.unpack_from("<Q", value, 8)[0]
                    length = struct.unpack_from("<Q", value)[0] & ((1 << 56) - 1)
                    blocks.update(range(first, first + length // BS))
    return blocks


def remap_extents(node, subtype, moved):
    """Moves the physical blocks that a file-system leaf's extents (14) or an extent-reference
    leaf's keys (15) name."""
    for key_at, value_at, key, value in leaf_slots(node):
        head = struct.unpack_from("<Q", key)[0]
        if subtype == 14 and head >> 60 == 8 and struct.unpack_from("<Q", value, 8)[0]:
            struct.pack_into("<Q", node, value_at + 8, moved[struct.unpack_from("<Q", value, 8)[0]])
        if subtype == 15:
            struct.pack_into("<Q", node, key_at, moved[head & ((1 << 60) - 1)] | (head >> 60) << 60)


def main():
    with tempfile.TemporaryDirectory() as work:
        path = os.path.join(work, "c.img")
        with open(path, "wb") as f:
            f.truncate(128 << 20)
        subprocess.run(["mkapfs", "-L", "Seed", path], check=True, capture_output=True)
        if "--files" in sys.argv:
            tree = Tree(True)
            tree.folder("d")
            tree.file("d/plain.txt", text(1, 5000))
            tree.file("inline.txt", text(2, 2000), compressed="inline")
            tree.file("fork.txt", text(3, CHUNK + 100), compressed="fork")
            write_tree(Container(path), tree)
        with open(path, "rb") as f:
            image = f.read()
    data = file_data_blocks(image)
    old = {n: bytearray(image[n * BS:(n + 1) * BS]) for n in range(len(image) // BS)
           if image[n * BS:(n + 1) * BS].count(0) != BS or n in data}
    sb = old[0]
    desc_base, data_base = struct.unpack_from("<QQ", sb, 112)
    data_len = struct.unpack_from("<I", sb, 108)[0]
    # Every block in use, in address order, to its new address: block 0 stays, the descriptor
    # area becomes blocks 1-4, the data area follows, then everything else.
    moved = {0: 0}
    for n in sorted(old):
        if desc_base <= n < desc_base + DESCRIPTORS:
            moved[n] = 1 + n - desc_base
    data_first = 1 + DESCRIPTORS
    for n in sorted(old):
        if data_base <= n < data_base + data_len:
            moved[n] = data_first + n - data_base
    data_blocks = max(moved.values()) + 1 - data_first
    for n in sorted(old):
        if n not in moved:
            moved[n] = max(moved.values()) + 1
    blocks = max(moved.values()) + 1
    assert blocks <= MAX_BLOCKS

    def u64(block, at, remap=True):
        value = struct.unpack_from("<Q", block, at)[0]
        if remap:
            struct.pack_into("<Q", block, at, moved[value])
        return value

    for n in (0, desc_base + 1):  # block 0 and the checkpoint's superblock
        b = old[n]
        struct.pack_into("<Q", b, 40, blocks)
        struct.pack_into("<IIQQ", b, 104, DESCRIPTORS, data_blocks, 1, data_first)
        struct.pack_into("<II", b, 128, 2, 0)
        u64(b, 160)
    cpm = old[desc_base]
    for i in range(struct.unpack_from("<I", cpm, 36)[0]):
        u64(cpm, 40 + 40 * i + 32)
    for n, b in old.items():
        if n in data:
            continue
        kind = struct.unpack_from("<H", b, 24)[0]
        subtype = struct.unpack_from("<I", b, 28)[0]
        if kind in (2, 3) and subtype in (14, 15) and struct.unpack_from("<H", b, 34)[0] == 0:
            remap_extents(b, subtype, moved)
        if kind == 11:  # object map: its tree
            u64(b, 48)
        if kind == 13:  # volume: its object map, extent-reference and snapshot trees
            for at in (128, 144, 152):
                u64(b, at)
        if kind == 5:  # space manager: one chunk of all the blocks, those not in use free
            struct.pack_into("<Q", b, 48, blocks)
            struct.pack_into("<Q", b, 72, blocks - len(moved))
            u64(b, struct.unpack_from("<I", b, 80)[0])
        if kind == 7:
            bitmap = u64(b, 64)
            struct.pack_into("<II", b, 56, blocks, blocks - len(moved))
            bits = bytearray(BS)
            for new in moved.values():
                bits[new // 8] |= 1 << (new % 8)
            old[bitmap] = bits
        if kind in (2, 3) and struct.unpack_from("<I", b, 28)[0] == 11:  # object-map leaves: addresses
            toc = 56 + struct.unpack_from("<H", b, 40)[0]
            for i in range(struct.unpack_from("<I", b, 36)[0]):
                v = struct.unpack_from("<H", b, toc + 4 * i + 2)[0]
                u64(b, BS - 40 - v + 8)
        if struct.unpack_from("<Q", b, 8)[0] == n and n != 0 and kind != 13:  # physical objects name themselves
            struct.pack_into("<Q", b, 8, moved[n])
    out = bytearray(BS * blocks)
    for n, b in old.items():
        if n not in data and (struct.unpack_from("<H", b, 24)[0] != 0 or n == 0):
            struct.pack_into("<Q", b, 0, fletcher64(bytes(b)))
        out[moved[n] * BS:(moved[n] + 1) * BS] = b
    with open(sys.argv[-1], "wb") as f:
        f.write(out)


if __name__ == "__main__":
    main()
