#!/usr/bin/env python3
"""Makes the APFS containers of the APFS reader tests with mkapfs, and a second volume in one of
them with a small builder of our own (Debian has no APFS writer beyond an empty container).
Every image must pass apfsck and show its volumes to fsapfsinfo.

Usage: make_apfs_fixtures.py <folder>

Writes into <folder>:
  apfs1.img   mkapfs -L Data, 128 MiB: one empty volume "Data"
  apfs2.img   mkapfs -L Data, 600 MiB (room for two volumes), then a second volume "Data" added
              in slot 1 by the builder: copies of the first volume's superblock, object map and
              trees in free blocks, mapped in the container object map, marked in the space
              manager's bitmap
beside each image:
  <name>.volumes  the volume names fsapfsinfo shows, one a line, in its order
  <name>.ranges   the allocated block ranges "first count", one a line: the space manager's
                  bitmap (as apfsck checked it) read here on its own, plus block 0 and the
                  checkpoint areas, joined where they touch
The script fails when a tool is missing or fails.
"""
import os
import re
import struct
import subprocess
import sys
import uuid

MIB = 1 << 20
TOOLS = ("mkapfs", "apfsck", "fsapfsinfo")


def run(args):
    return subprocess.run(args, check=True, capture_output=True, timeout=600, stdin=subprocess.DEVNULL)


def fletcher64(data):
    """The APFS object checksum of `data` (its first 8 bytes excluded)."""
    sum1 = sum2 = 0
    for (word,) in struct.iter_unpack("<I", data[8:]):
        sum1 = (sum1 + word) % 0xFFFFFFFF
        sum2 = (sum2 + sum1) % 0xFFFFFFFF
    c1 = 0xFFFFFFFF - ((sum1 + sum2) % 0xFFFFFFFF)
    c2 = 0xFFFFFFFF - ((sum1 + c1) % 0xFFFFFFFF)
    return (c2 << 32) | c1


class Container:
    def __init__(self, path):
        self.path = path
        with open(path, "rb") as f:
            self.bs = struct.unpack_from("<I", f.read(4096), 36)[0]

    def read(self, block):
        with open(self.path, "rb") as f:
            f.seek(block * self.bs)
            return bytearray(f.read(self.bs))

    def write(self, block, data, seal=True):
        if seal:
            struct.pack_into("<Q", data, 0, fletcher64(bytes(data)))
        with open(self.path, "r+b") as f:
            f.seek(block * self.bs)
            f.write(data)

    def superblock(self):
        return self.read(0)

    def checkpoint_superblock(self):
        """The block of the newest checkpoint's superblock in the descriptor area."""
        sb = self.superblock()
        desc_blocks, desc_base = struct.unpack_from("<I", sb, 104)[0], struct.unpack_from("<Q", sb, 112)[0]
        index, length = struct.unpack_from("<II", sb, 136)
        return desc_base + (index + length - 1) % desc_blocks

    def chunk_info(self):
        """(block of the only chunk-info block, the space manager's block) of a one-chunk container."""
        sb = self.superblock()
        sm_oid = struct.unpack_from("<Q", sb, 152)[0]
        desc_base = struct.unpack_from("<Q", sb, 112)[0]
        index, length = struct.unpack_from("<II", sb, 136)
        for slot in range(length - 1):
            cpm = self.read(desc_base + index + slot)
            for i in range(struct.unpack_from("<I", cpm, 36)[0]):
                entry = cpm[40 + 40 * i:80 + 40 * i]
                if struct.unpack_from("<H", entry, 0)[0] == 5 and struct.unpack_from("<Q", entry, 24)[0] == sm_oid:
                    sm_block = struct.unpack_from("<Q", entry, 32)[0]
        sm = self.read(sm_block)
        assert struct.unpack_from("<I", sm, 68)[0] == 0 and struct.unpack_from("<I", sm, 64)[0] == 1
        return struct.unpack_from("<Q", sm, struct.unpack_from("<I", sm, 80)[0])[0], sm_block

    def bitmap(self):
        ci_block, _ = self.chunk_info()
        ci = self.read(ci_block)
        first, count, free, bitmap = struct.unpack_from("<QIIQ", ci, 48)
        assert first == 0
        return ci_block, count, free, bitmap

    def allocated_ranges(self):
        _, count, _, bitmap_block = self.bitmap()
        bits = self.read(bitmap_block)
        ranges = []
        for b in range(count):
            if bits[b // 8] >> (b % 8) & 1:
                if ranges and ranges[-1][0] + ranges[-1][1] == b:
                    ranges[-1][1] += 1
                else:
                    ranges.append([b, 1])
        sb = self.superblock()
        desc_blocks, data_blocks, desc_base, data_base = struct.unpack_from("<IIQQ", sb, 104)
        merged = []
        for start, length in sorted(ranges + [[0, 1], [desc_base, desc_blocks], [data_base, data_blocks]]):
            if merged and start <= merged[-1][0] + merged[-1][1]:
                merged[-1][1] = max(merged[-1][1], start + length - merged[-1][0])
            else:
                merged.append([start, length])
        return merged

    def free_blocks(self, n, after):
        """n consecutive free blocks from block `after` on."""
        _, count, _, bitmap_block = self.bitmap()
        bits = self.read(bitmap_block)
        start = after
        while True:
            if all(not bits[b // 8] >> (b % 8) & 1 for b in range(start, start + n)):
                return list(range(start, start + n))
            start += 1
            assert start + n <= count

    def mark_allocated(self, blocks):
        ci_block, _, free, bitmap_block = self.bitmap()
        bits = self.read(bitmap_block)
        for b in blocks:
            bits[b // 8] |= 1 << (b % 8)
        self.write(bitmap_block, bits, seal=False)  # bitmaps carry no header
        ci = self.read(ci_block)
        struct.pack_into("<I", ci, 60, free - len(blocks))
        self.write(ci_block, ci)
        _, sm_block = self.chunk_info()
        sm = self.read(sm_block)
        struct.pack_into("<Q", sm, 72, struct.unpack_from("<Q", sm, 72)[0] - len(blocks))
        self.write(sm_block, sm)


def insert_omap_entry(node, oid, xid, paddr, size):
    """Appends (oid, xid) -> paddr to a fixed-size object-map leaf root whose keys are below oid."""
    bs = len(node)
    nkeys = struct.unpack_from("<I", node, 36)[0]
    toc_off, toc_len, free_off, free_len = struct.unpack_from("<HHHH", node, 40)
    assert (nkeys + 1) * 4 <= toc_len and free_len >= 32
    key_start = 56 + toc_off + toc_len
    value_end = bs - 40
    struct.pack_into("<HH", node, 56 + toc_off + 4 * nkeys, 16 * nkeys, 16 * (nkeys + 1))
    struct.pack_into("<QQ", node, key_start + 16 * nkeys, oid, xid)
    struct.pack_into("<IIQ", node, value_end - 16 * (nkeys + 1), 0, size, paddr)
    struct.pack_into("<I", node, 36, nkeys + 1)
    struct.pack_into("<HH", node, 44, free_off + 16, free_len - 32)
    struct.pack_into("<Q", node, bs - 16, struct.unpack_from("<Q", node, bs - 16)[0] + 1)  # key count


def set_omap_leaf_address(node, index, paddr):
    toc_off, toc_len = struct.unpack_from("<HH", node, 40)
    v = struct.unpack_from("<H", node, 56 + toc_off + 4 * index + 2)[0]
    struct.pack_into("<Q", node, len(node) - 40 - v + 8, paddr)


def add_volume(c, name):
    """Copies volume 0 into slot 1 under `name`, in new blocks, and maps it in the container."""
    sb = c.superblock()
    vol_oid = struct.unpack_from("<Q", sb, 184)[0]
    omap_root = struct.unpack_from("<Q", c.read(struct.unpack_from("<Q", sb, 160)[0]), 48)[0]
    container_map = c.read(omap_root)
    toc_off, toc_len = struct.unpack_from("<HH", container_map, 40)
    assert struct.unpack_from("<I", container_map, 36)[0] == 1
    vol_block = struct.unpack_from("<Q", container_map, len(container_map) - 40 - 16 + 8)[0]
    vsb = c.read(vol_block)
    vomap_block, root_oid, extref_block, snap_block = struct.unpack_from("<QQQQ", vsb, 128)
    vomap = c.read(vomap_block)
    vomap_root_block = struct.unpack_from("<Q", vomap, 48)[0]
    vomap_root = c.read(vomap_root_block)
    assert struct.unpack_from("<I", vomap_root, 36)[0] == 1
    fs_root_block = struct.unpack_from("<Q", vomap_root, len(vomap_root) - 40 - 16 + 8)[0]

    new = c.free_blocks(6, vol_block + 16)
    n_vsb, n_vomap, n_vomap_root, n_fs_root, n_extref, n_snap = new
    new_oid, next_xid = struct.unpack_from("<QQ", sb, 88)

    def copy_physical(src, dst):
        block = c.read(src)
        struct.pack_into("<Q", block, 8, dst)
        return block

    block = copy_physical(vomap_root_block, n_vomap_root)
    set_omap_leaf_address(block, 0, n_fs_root)
    c.write(n_vomap_root, block)
    block = copy_physical(vomap_block, n_vomap)
    struct.pack_into("<Q", block, 48, n_vomap_root)
    c.write(n_vomap, block)
    c.write(n_fs_root, c.read(fs_root_block))
    c.write(n_extref, copy_physical(extref_block, n_extref))
    c.write(n_snap, copy_physical(snap_block, n_snap))
    struct.pack_into("<Q", vsb, 8, new_oid)
    struct.pack_into("<I", vsb, 36, 1)  # index in the container's array
    struct.pack_into("<Q", vsb, 128, n_vomap)
    struct.pack_into("<QQ", vsb, 144, n_extref, n_snap)
    vsb[240:256] = uuid.uuid4().bytes
    vsb[704:960] = name.encode().ljust(256, b"\0")
    c.write(n_vsb, vsb)

    insert_omap_entry(container_map, new_oid, struct.unpack_from("<Q", container_map, 16)[0], n_vsb, c.bs)
    c.write(omap_root, container_map)
    c.mark_allocated(new)
    for where in (0, c.checkpoint_superblock()):
        block = c.read(where)
        struct.pack_into("<Q", block, 88, new_oid + 1)
        struct.pack_into("<Q", block, 192, new_oid)
        c.write(where, block)


def make(folder, name, size, extra_volume=None):
    path = os.path.join(folder, name + ".img")
    with open(path, "wb") as f:
        f.truncate(size)
    run(["mkapfs", "-L", "Data", path])
    if extra_volume is not None:
        add_volume(Container(path), extra_volume)
    run(["apfsck", path])
    info = run(["fsapfsinfo", path]).stdout.decode()
    names = re.findall(r"^\tName\s*: (.*)$", info, re.M)
    count = int(re.search(r"Number of volumes\s*: (\d+)", info).group(1))
    assert len(names) == count, info
    with open(os.path.join(folder, name + ".volumes"), "w") as f:
        f.write("".join(n + "\n" for n in names))
    with open(os.path.join(folder, name + ".ranges"), "w") as f:
        f.write("".join(f"{s} {n}\n" for s, n in Container(path).allocated_ranges()))


def main():
    folder = sys.argv[1]
    os.makedirs(folder, exist_ok=True)
    make(folder, "apfs1", 128 * MIB)
    make(folder, "apfs2", 600 * MIB, extra_volume="Data")


if __name__ == "__main__":
    main()
