#!/usr/bin/env python3
"""Makes the APFS containers of the APFS reader tests with mkapfs, and a second volume in one of
them and the files of others with a small builder of our own (Debian has no APFS writer beyond
an empty container). Every image must pass apfsck and show its volumes to fsapfsinfo; every
filled volume must show the same entries to 7zz and fsapfsinfo -H, and 7zz must extract the
builder's bytes of every file it can read (it extracts compressed files empty and reads a hole's
extent from block 0, so for those the truth is the builder's own bytes).

Usage: make_apfs_fixtures.py <folder>

Writes into <folder>:
  apfs1.img   mkapfs -L Data, 128 MiB: one empty volume "Data"
  apfs2.img   mkapfs -L Data, 600 MiB (room for two volumes), then a second volume "Data" added
              in slot 1 by the builder: copies of the first volume's superblock, object map and
              trees in free blocks, mapped in the container object map, marked in the space
              manager's bitmap
  files.img   mkapfs -L Files, 128 MiB, filled: folders, plain, empty and sparse files,
              attributes (embedded and in a stream), a resource fork, three names of one inode
              (hard links), a symbolic link, zlib-compressed files inline in their attribute
  files-cs.img  the same on a case-sensitive volume (mkapfs -s), with names differing in case
  compressed.img  mkapfs -L Packed: files zlib-compressed in their resource fork (64 KiB chunks,
              one stored), and inline
beside each image:
  <name>.volumes  the volume names fsapfsinfo shows, one a line, in its order
  <name>.ranges   the allocated block ranges "first count", one a line: the space manager's
                  bitmap (as apfsck checked it) read here on its own, plus block 0 and the
                  checkpoint areas, joined where they touch
  <name>.tree     of a filled volume: "d<TAB>path", "l<TAB>path" (a symbolic link) or
                  "f<TAB>path<TAB>size<TAB>sha256", paths below the volume's folder
The script fails when a tool is missing or fails.
"""
import hashlib
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import unicodedata
import uuid
import zlib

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


def omap_leaf_entries(node):
    """(oid, xid, flags, size, paddr) of every entry of a fixed-size object-map leaf root."""
    bs, count = len(node), struct.unpack_from("<I", node, 36)[0]
    toc_off, toc_len = struct.unpack_from("<HH", node, 40)
    out = []
    for i in range(count):
        k, v = struct.unpack_from("<HH", node, 56 + toc_off + 4 * i)
        out.append(struct.unpack_from("<QQ", node, 56 + toc_off + toc_len + k) +
                   struct.unpack_from("<IIQ", node, bs - 40 - v))
    return out


def set_omap_leaf(node, entries):
    """Rewrites a fixed-size object-map leaf root with `entries`, sorted."""
    bs = len(node)
    toc_off, toc_len = struct.unpack_from("<HH", node, 40)
    assert len(entries) * 4 <= toc_len
    key_start, value_end = 56 + toc_off + toc_len, bs - 40
    node[56:value_end] = bytes(value_end - 56)
    for i, (oid, xid, flags, size, paddr) in enumerate(sorted(entries)):
        struct.pack_into("<HH", node, 56 + toc_off + 4 * i, 16 * i, 16 * (i + 1))
        struct.pack_into("<QQ", node, key_start + 16 * i, oid, xid)
        struct.pack_into("<IIQ", node, value_end - 16 * (i + 1), flags, size, paddr)
    n = len(entries)
    struct.pack_into("<IHHHHHHHH", node, 36, n, toc_off, toc_len, 16 * n, value_end - key_start - 32 * n,
                     0xFFFF, 0, 0xFFFF, 0)
    struct.pack_into("<Q", node, bs - 16, n)  # key count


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



# ---- Files, folders and links written into a volume's file-system tree ---------------------------

T_PHYS_EXTENT, T_INODE, T_XATTR, T_SIBLING_LINK, T_DSTREAM_ID, T_EXTENT, T_DREC, T_SIBLING_MAP = 2, 3, 4, 5, 6, 8, 9, 12
DT_DIR, DT_REG, DT_LNK = 4, 8, 10
XATTR_STREAM, XATTR_EMBEDDED, XATTR_FS_OWNED = 0x1, 0x2, 0x4
INODE_IS_SPARSE, INODE_HAS_RSRC_FORK = 0x200, 0x4000
UF_COMPRESSED = 0x20
MAX_EMBEDDED_XATTR = 3804
CHUNK = 65536
TIME_NS = 1700000000 * 10**9


def crc32c_table():
    table = []
    for n in range(256):
        for _ in range(8):
            n = (n >> 1) ^ (0x82F63B78 if n & 1 else 0)
        table.append(n)
    return table


CRC32C = crc32c_table()


def name_hash(name, case_insensitive):
    """The 22-bit hash of a directory record's name: CRC-32C of the normalized name in UTF-32."""
    text = unicodedata.normalize("NFD", name.casefold() if case_insensitive else name)
    crc = 0xFFFFFFFF
    for byte in b"".join(ord(ch).to_bytes(4, "little") for ch in text):
        crc = CRC32C[(crc ^ byte) & 0xFF] ^ (crc >> 8)
    return crc & 0x3FFFFF


def fs_key(oid, rtype):
    return struct.pack("<Q", oid | rtype << 60)


def xfields(fields):
    """An xfield blob of (type, flags, data), in order."""
    heads = b"".join(struct.pack("<BBH", t, fl, len(d)) for t, fl, d in fields)
    body = b"".join(d + b"\0" * (-len(d) % 8) for _, _, d in fields)
    return struct.pack("<HH", len(fields), len(body)) + heads + body


def dstream(size, alloced):
    return struct.pack("<QQQQQ", size, alloced, 0, size, 0)


def palindromic_at_least(n):
    """The smallest u32 at least n whose four bytes read the same both ways. apfsck (apfsprogs of
    2023) reads the resource fork header's big-endian offset and length as little-endian: with such
    values both readings agree, and the fork stays what macOS writes."""
    for a in range(256):
        for b in range(256):
            v = a << 24 | b << 16 | b << 8 | a
            if v >= n:
                return v
    raise ValueError(n)


def zlib_chunks(data):
    """The resource fork of a file compressed in 64 KiB zlib chunks (a chunk that does not shrink
    is stored behind the marker byte 0xFF), with the resource map that names it "cmpf"."""
    chunks = []
    for at in range(0, len(data), CHUNK):
        piece = data[at:at + CHUNK]
        packed = zlib.compress(piece, 6)
        chunks.append(packed if len(packed) < len(piece) else b"\xff" + piece)
    table, offset = b"", 4 + 8 * len(chunks)
    for chunk in chunks:
        table += struct.pack("<II", offset, len(chunk))
        offset += len(chunk)
    resource = struct.pack("<I", len(chunks)) + table + b"".join(chunks)
    data_offset = palindromic_at_least(16)
    data_length = palindromic_at_least(4 + len(resource))
    resource += bytes(data_length - 4 - len(resource))
    header = struct.pack(">IIII", data_offset, data_offset + data_length, data_length, 50)
    rmap = (header + b"\0" * 6 + b"\0\0" + struct.pack(">HH", 28, 50) + struct.pack(">H", 0) + b"cmpf" +
            struct.pack(">HH", 0, 10) + struct.pack(">HHB", 1, 0xFFFF, 0) + b"\0\0\0" + b"\0" * 4)
    return header + bytes(data_offset - 16) + struct.pack(">I", len(resource)) + resource + rmap


def decmpfs(kind, size, payload=b""):
    return b"fpmc" + struct.pack("<IQ", kind, size) + payload


class Allocator:
    """Free blocks of the container, handed out in runs from a cursor; marked in the space
    manager's bitmaps, chunk counts and free count when done."""

    def __init__(self, c, after):
        self.c = c
        self.cursor = after
        sb = c.superblock()
        self.ci_block, self.sm_block = c.chunk_info()
        ci = c.read(self.ci_block)
        self.chunks = []
        for i in range(struct.unpack_from("<I", ci, 36)[0]):
            first, count, free, bitmap = struct.unpack_from("<QIIQ", ci, 48 + 32 * i)
            if bitmap == 0:
                break  # a chunk without a bitmap would need one from the internal pool: not used
            self.chunks.append([first, count, free, bitmap, c.read(bitmap)])
        self.total = sum(chunk[1] for chunk in self.chunks)
        self.taken = []

    def used(self, b):
        chunk = self.chunks[b // (8 * self.c.bs)]
        bit = b - chunk[0]
        return chunk[4][bit // 8] >> (bit % 8) & 1

    def runs(self, n):
        """n free blocks as few runs (start, count) as the free space allows."""
        out = []
        while n:
            start = self.cursor
            while self.used(start):
                start += 1
                assert start < self.total, "container full"
            count = 0
            while count < n and start + count < self.total and not self.used(start + count):
                count += 1
            self.cursor = start
            out.append((self.run(count), count))
            n -= count
        return out

    def run(self, n):
        """n consecutive free blocks."""
        start = self.cursor
        while True:
            assert start + n <= self.total, "container full"
            busy = next((b for b in range(start, start + n) if self.used(b)), None)
            if busy is None:
                break
            start = busy + 1
        for b in range(start, start + n):
            chunk = self.chunks[b // (8 * self.c.bs)]
            bit = b - chunk[0]
            chunk[4][bit // 8] |= 1 << (bit % 8)
            chunk[2] -= 1
        self.cursor = start + n
        self.taken += range(start, start + n)
        return start

    def commit(self):
        ci = self.c.read(self.ci_block)
        for i, (first, count, free, bitmap, bits) in enumerate(self.chunks):
            self.c.write(bitmap, bits, seal=False)  # bitmaps carry no header
            struct.pack_into("<I", ci, 48 + 32 * i + 12, free)
        self.c.write(self.ci_block, ci)
        sm = self.c.read(self.sm_block)
        struct.pack_into("<Q", sm, 72, struct.unpack_from("<Q", sm, 72)[0] - len(self.taken))
        self.c.write(self.sm_block, sm)


class Tree:
    """The entries to write into a volume: folders, files (plain, sparse, with attributes or a
    resource fork, zlib-compressed inline or in their fork), hard links and symbolic links.
    `truth` gets each entry's path and what a reader must give: None for a folder, (size, sha256)
    for a file, "l" for a symbolic link."""

    def __init__(self, case_insensitive):
        self.ci = case_insensitive
        self.entries = []  # (kind: "d", "f" or "l", path, details), parents first
        self.unreadable_by_7zz = set()
        self.truth = {}

    def folder(self, path):
        self.entries.append(("d", path, {}))
        self.truth[path] = None

    def file(self, path, data, **details):
        """details: holes=[(offset, length)] of whole blocks, xattrs={name: bytes},
        fork=bytes (a plain resource fork), compressed="inline"|"stored"|"fork",
        links=[other paths of the same inode]."""
        self.entries.append(("f", path, dict(details, data=data)))
        if details.get("compressed") or details.get("holes"):
            self.unreadable_by_7zz.add(path)
        for p in [path] + details.get("links", []):
            self.truth[p] = (len(data), hashlib.sha256(data).hexdigest())

    def symlink(self, path, target):
        self.entries.append(("l", path, {"target": target}))
        self.truth[path] = "l"


def write_tree(c, tree):
    """Writes `tree` into volume 0 of container `c` (made by mkapfs, still empty)."""
    sb = c.superblock()
    xid = struct.unpack_from("<Q", sb, 16)[0]
    omap_root = struct.unpack_from("<Q", c.read(struct.unpack_from("<Q", sb, 160)[0]), 48)[0]
    vol_block = struct.unpack_from("<Q", c.read(omap_root), c.bs - 40 - 16 + 8)[0]
    vsb = c.read(vol_block)
    vomap_block, root_oid, extref_block = struct.unpack_from("<QQQ", vsb, 128)
    vomap_root_block = struct.unpack_from("<Q", c.read(vomap_block), 48)[0]
    fs_root_block = struct.unpack_from("<Q", c.read(vomap_root_block), c.bs - 40 - 16 + 8)[0]
    next_oid = struct.unpack_from("<Q", vsb, 176)[0]
    data_base, data_blocks = struct.unpack_from("<QI", sb, 120)[0], struct.unpack_from("<I", sb, 108)[0]
    alloc = Allocator(c, data_base + data_blocks)  # past the checkpoint areas, which the bitmap may not mark
    bs = c.bs

    def new_oid():
        nonlocal next_oid
        next_oid += 1
        return next_oid - 1

    records = {}  # key -> value
    phys = []  # (first block, blocks, owner)
    counts = {"files": 0, "dirs": 0, "links": 0}
    inodes = {"": 2}
    children = {2: 0}

    def drec(parent, name, ino, dtype, sibling=None):
        encoded = name.encode()
        h = name_hash(name, tree.ci)
        key = fs_key(parent, T_DREC) + struct.pack("<I", h << 10 | (len(encoded) + 1)) + encoded + b"\0"
        value = struct.pack("<QQH", ino, TIME_NS, dtype)
        if sibling is not None:
            value += xfields([(1, 0, struct.pack("<Q", sibling))])
        records[key] = value
        children[parent] += 1

    def place(data, owner):
        """Extents of `data` in new blocks: (logical, length, first block) in order."""
        blocks = (len(data) + bs - 1) // bs
        extents, logical = [], 0
        with open(c.path, "r+b") as f:
            for first, count in alloc.runs(blocks):
                f.seek(first * bs)
                f.write(data[logical:logical + count * bs].ljust(count * bs, b"\0"))
                phys.append((first, count, owner))
                extents.append((logical, count * bs, first))
                logical += count * bs
        return extents

    def stream(oid, data, holes=(), counted=True):
        """The extent records of stream `oid` holding `data` (holes: block ranges of zeros left
        unwritten) and, when `counted` (a file's stream, not an attribute's), its dstream-id record;
        returns its allocated size and the bytes in holes."""
        alloced = (len(data) + bs - 1) // bs * bs
        pieces, at = [], 0
        for start, length in sorted(holes) + [(alloced, 0)]:
            if start > at:
                pieces.append((at, data[at:start], False))
            if length:
                pieces.append((start, length, True))
            at = start + length
        sparse = 0
        for logical, piece, hole in pieces:
            if hole:
                records[fs_key(oid, T_EXTENT) + struct.pack("<Q", logical)] = struct.pack("<QQQ", piece, 0, 0)
                sparse += piece
                continue
            for rel, length, first in place(piece, oid):
                records[fs_key(oid, T_EXTENT) + struct.pack("<Q", logical + rel)] = struct.pack("<QQQ", length, first, 0)
        if counted:
            records[fs_key(oid, T_DSTREAM_ID)] = struct.pack("<I", 1)
        return alloced, sparse

    def xattr(owner, name, data, flags=0):
        key = fs_key(owner, T_XATTR) + struct.pack("<H", len(name) + 1) + name.encode() + b"\0"
        if len(data) <= MAX_EMBEDDED_XATTR:
            records[key] = struct.pack("<HH", XATTR_EMBEDDED | flags, len(data)) + data
            return
        oid = new_oid()
        alloced, _ = stream(oid, data, counted=False)
        records[key] = struct.pack("<HHQ", XATTR_STREAM | flags, 48, oid) + dstream(len(data), alloced)

    def inode(ino, parent, name, mode, internal=0, bsd=0, nlink=1, fields=()):
        value = struct.pack("<QQQQQQQiIIIIIHHQ", parent, ino, TIME_NS, TIME_NS, TIME_NS, TIME_NS, internal, nlink,
                            0, 0, bsd, 0, 0, mode, 0, 0)
        records[fs_key(ino, T_INODE)] = value + xfields([(4, 2, name.encode() + b"\0")] + list(fields))

    for kind, path, d in tree.entries:
        parent_path, name = os.path.split(path)
        parent = inodes[parent_path]
        ino = new_oid()
        if kind == "d":
            inode(ino, parent, name, 0o40755)
            inodes[path] = ino
            children[ino] = 0
            drec(parent, name, ino, DT_DIR)
            counts["dirs"] += 1
            continue
        if kind == "l":
            inode(ino, parent, name, 0o120777)
            xattr(ino, "com.apple.fs.symlink", d["target"].encode() + b"\0", XATTR_FS_OWNED)
            drec(parent, name, ino, DT_LNK)
            counts["links"] += 1
            continue
        data, internal, bsd, fields = d["data"], 0, 0, []
        links = [path] + d.get("links", [])
        compressed = d.get("compressed")
        if compressed in ("inline", "stored"):
            bsd = UF_COMPRESSED
            payload = zlib.compress(data, 9) if compressed == "inline" else b"\xff" + data
            xattr(ino, "com.apple.decmpfs", decmpfs(3, len(data), payload))
        elif compressed == "fork":
            bsd, internal = UF_COMPRESSED, INODE_HAS_RSRC_FORK
            xattr(ino, "com.apple.decmpfs", decmpfs(4, len(data)))
            xattr(ino, "com.apple.ResourceFork", zlib_chunks(data))
        else:
            alloced, sparse = stream(ino, data, d.get("holes", ()))
            fields.append((8, 0x20, dstream(len(data), alloced)))
            if sparse:
                internal |= INODE_IS_SPARSE
                fields.append((13, 0x28, struct.pack("<Q", sparse)))
            if "fork" in d:
                internal |= INODE_HAS_RSRC_FORK
                xattr(ino, "com.apple.ResourceFork", d["fork"])
        for attr, value in d.get("xattrs", {}).items():
            xattr(ino, attr, value)
        if len(links) == 1:
            inode(ino, parent, name, 0o100644, internal, bsd, 1, fields)
            drec(parent, name, ino, DT_REG)
        else:
            inode(ino, parent, name, 0o100644, internal, bsd, len(links), fields)
            for link in links:
                link_parent, link_name = os.path.split(link)
                sibling = new_oid()
                pino = inodes[link_parent]
                drec(pino, link_name, ino, DT_REG, sibling)
                records[fs_key(ino, T_SIBLING_LINK) + struct.pack("<Q", sibling)] = (
                    struct.pack("<QH", pino, len(link_name.encode()) + 1) + link_name.encode() + b"\0")
                records[fs_key(sibling, T_SIBLING_MAP)] = struct.pack("<Q", ino)
        counts["files"] += 1

    # The records mkapfs wrote (the root and private folders), the root with its children.
    fs_root = c.read(fs_root_block)
    for key, value in node_records(fs_root, bs):
        if key[:8] == fs_key(2, T_INODE):
            value = bytearray(value)
            struct.pack_into("<i", value, 56, children[2])
        records.setdefault(bytes(key), bytes(value))
    for ino, count in children.items():
        if ino != 2:
            value = bytearray(records[fs_key(ino, T_INODE)])
            struct.pack_into("<i", value, 56, count)
            records[fs_key(ino, T_INODE)] = bytes(value)

    def order(item):
        key = item[0]
        head = struct.unpack_from("<Q", key)[0]
        oid, rtype = head & ((1 << 60) - 1), head >> 60
        rest = key[8:]
        if rtype == T_DREC:
            h = struct.unpack_from("<I", rest)[0]
            return (oid, rtype, h >> 10, rest[4:])
        if rtype == T_XATTR:
            return (oid, rtype, 0, rest[2:])
        if rtype in (T_EXTENT, T_SIBLING_LINK):
            return (oid, rtype, struct.unpack_from("<Q", rest)[0], b"")
        return (oid, rtype, 0, b"")

    items = sorted(records.items(), key=order)
    info = fs_root[bs - 40:]
    leaves = pack_leaves(items, bs)
    omap = []
    if len(leaves) == 1:
        write_node(c, fs_root_block, root_oid, xid, 14, leaves[0], 0, True, info, items, 1)
    else:
        refs = []
        node_oid = struct.unpack_from("<Q", sb, 88)[0]  # virtual objects take the container's ids
        for leaf in leaves:
            block, oid = alloc.run(1), node_oid
            node_oid += 1
            write_node(c, block, oid, xid, 14, leaf, 0, False)
            omap.append((oid, block))
            refs.append((leaf[0][0], struct.pack("<Q", oid)))
        assert len(pack_leaves(refs, bs, root=True)) == 1
        write_node(c, fs_root_block, root_oid, xid, 14, refs, 1, True, info, items, len(leaves) + 1)
        for where in (0, c.checkpoint_superblock()):
            block = c.read(where)
            struct.pack_into("<Q", block, 88, node_oid)
            c.write(where, block)

    # Every new virtual node in the volume's object map.
    vomap_root = c.read(vomap_root_block)
    set_omap_leaf(vomap_root, omap_leaf_entries(vomap_root) + [(oid, xid, 0, bs, block) for oid, block in omap])
    c.write(vomap_root_block, vomap_root)

    # Every placed extent in the extent reference tree.
    ext_items = [(fs_key(first, T_PHYS_EXTENT), struct.pack("<QQi", blocks | 1 << 60, owner, 1)) for first, blocks, owner in phys]
    extref = c.read(extref_block)
    assert len(pack_leaves(ext_items, bs, root=True)) == 1
    write_node(c, extref_block, extref_block, struct.unpack_from("<Q", extref, 16)[0], 15, ext_items, 0, True,
               extref[bs - 40:], ext_items, 1, physical=True)

    alloc.commit()
    vsb = c.read(vol_block)
    new_blocks = len(alloc.taken)
    struct.pack_into("<Q", vsb, 88, struct.unpack_from("<Q", vsb, 88)[0] + new_blocks)
    struct.pack_into("<Q", vsb, 176, next_oid)
    struct.pack_into("<QQQ", vsb, 184, counts["files"], counts["dirs"], counts["links"])
    struct.pack_into("<Q", vsb, 224, struct.unpack_from("<Q", vsb, 224)[0] + new_blocks)
    c.write(vol_block, vsb)


def node_records(node, bs):
    """(key, value) of every entry of a variable-size leaf node."""
    flags, _, count, toc_off, toc_len = struct.unpack_from("<HHIHH", node, 32)
    key_start, value_end = 56 + toc_off + toc_len, bs - (40 if flags & 1 else 0)
    out = []
    for i in range(count):
        ko, kl, vo, vl = struct.unpack_from("<HHHH", node, 56 + toc_off + 8 * i)
        out.append((node[key_start + ko:key_start + ko + kl], node[value_end - vo:value_end - vo + vl]))
    return out


def toc_bytes(count):
    """The table of contents of a node of `count` variable-size entries: room for 16 at a time."""
    return 8 * max(16, (count + 15) // 16 * 16)


def pack_leaves(items, bs, root=False):
    """Items split into nodes that each fit one block (a root node keeps 40 bytes for its footer)."""
    if toc_bytes(len(items)) + sum(len(k) + len(v) for k, v in items) <= bs - 56 - (40 if root else 0):
        return [items]
    nodes, current = [], []
    for k, v in items:
        if toc_bytes(len(current) + 1) + sum(len(a) + len(b) for a, b in current) + len(k) + len(v) > bs - 56:
            nodes.append(current)
            current = []
        current.append((k, v))
    return nodes + [current]


def write_node(c, block, oid, xid, subtype, items, level, root, info=None, all_items=None, node_count=1,
               physical=False):
    """A B-tree node of variable-size entries, packed: keys from the front, values from the back."""
    bs = c.bs
    node = bytearray(bs)
    struct.pack_into("<QQHHI", node, 8, oid, xid, 2 if root else 3, 0x4000 if physical else 0, subtype)
    value_end = bs - (40 if root else 0)
    toc_len = toc_bytes(len(items))
    key_start = 56 + toc_len
    ko = vo = 0
    for i, (k, v) in enumerate(items):
        vo += len(v)
        struct.pack_into("<HHHH", node, 56 + 8 * i, ko, len(k), vo, len(v))
        node[key_start + ko:key_start + ko + len(k)] = k
        node[value_end - vo:value_end - vo + len(v)] = v
        ko += len(k)
    free = value_end - key_start - ko - vo
    struct.pack_into("<HHIHHHHHHHH", node, 32, (1 if root else 0) | (2 if level == 0 else 0), level, len(items), 0,
                     toc_len, ko, free, 0xFFFF, 0, 0xFFFF, 0)
    if root:
        footer = bytearray(info)
        struct.pack_into("<IIQQ", footer, 16, max((len(k) for k, _ in all_items), default=0),
                         max((len(v) for _, v in all_items), default=0),
                         len(all_items), node_count)
        node[bs - 40:] = footer
    c.write(block, node)

def payload(seed, length):
    """Bytes that do not compress."""
    out, block = bytearray(), hashlib.sha256(str(seed).encode()).digest()
    while len(out) < length:
        out += block
        block = hashlib.sha256(block).digest()
    return bytes(out[:length])


def text(seed, length):
    """Bytes that compress as prose does: lines of numbered words."""
    words = [b"alder", b"birch", b"cedar", b"hazel", b"larch", b"maple", b"rowan", b"willow", b"yew", b"oak"]
    out, n = bytearray(), seed
    while len(out) < length:
        n = (n * 1103515245 + 12345) % (1 << 31)
        out += words[n % 10] + b" %d" % (n % 1000) + (b"\n" if n % 7 == 0 else b" ")
    return bytes(out[:length])


def files_tree(case_insensitive):
    """Every kind of entry the reader maps, in a small volume."""
    t = Tree(case_insensitive)
    t.file("readme.txt", text(1, 1000))
    t.folder("docs")
    t.file("docs/empty.txt", b"")
    t.file("docs/report.bin", payload(2, 3 * 4096 + 100))
    t.file("docs/caf\u00e9.txt", text(3, 50))
    t.folder("docs/deep")
    t.folder("docs/deep/er")
    t.file("docs/deep/er/leaf.txt", text(4, 5000))
    t.file("sparse.bin", payload(5, 5 * 4096) + bytes(3 * 4096) + payload(6, 2 * 4096 + 7), holes=[(5 * 4096, 3 * 4096)])
    t.file("attrs.txt", text(7, 300), xattrs={"user.note": b"a short note", "user.long": payload(8, 10000)})
    t.file("fork.txt", text(9, 200), fork=payload(10, 5000))
    t.folder("compressed")
    t.file("compressed/inline.txt", text(11, 10000), compressed="inline")
    t.file("compressed/stored.bin", payload(12, 500), compressed="stored")
    t.folder("links")
    t.file("links/original.txt", text(16, 700), links=["links/hardlink.txt", "docs/another-link.txt"])
    t.symlink("links/symlink", "original.txt")
    if case_insensitive:
        t.file("Mixed Case.TXT", text(17, 64))
    else:
        t.file("A.txt", text(18, 10))
        t.file("a.txt", text(19, 20))
    return t


def compressed_tree():
    """Files compressed in their resource fork. apfsck (apfsprogs of 2023) reads a fork through a
    second walk of the file-system tree that it counts as a reuse of every node below the root, so
    these files live in a volume whose tree is one node."""
    t = Tree(True)
    t.file("chunks.txt", text(13, 5 * CHUNK + 1234), compressed="fork")
    t.file("random.bin", payload(15, CHUNK + 4000), compressed="fork")
    t.file("one-chunk.txt", text(20, CHUNK), compressed="fork")
    t.file("inline.txt", text(21, 3000), compressed="inline")
    t.file("stored.bin", payload(22, 100), compressed="stored")
    return t


def seven_zip_tree(image):
    """{path: None, (size, sha256) or "l"} of a one-volume container as 7zz lists and extracts it
    (attribute streams left out)."""
    listing = run(["7zz", "l", "-slt", image]).stdout.decode("utf-8")
    out = tempfile.mkdtemp()
    tree = {}
    try:
        run(["7zz", "x", "-o" + out, image])
        for block in listing.split("\n\n"):
            fields = dict(line.split(" = ", 1) for line in block.splitlines() if " = " in line)
            if "Mode" not in fields or fields.get("Alternate Stream") == "+":
                continue
            path = fields["Path"]
            if fields["Mode"].startswith("d"):
                tree[path] = None
            elif fields["Mode"].startswith("l"):
                tree[path] = "l"
            else:
                with open(os.path.join(out, path), "rb") as f:
                    data = f.read()
                tree[path] = (len(data), hashlib.sha256(data).hexdigest())
    finally:
        shutil.rmtree(out)
    return tree


def fsapfsinfo_paths(image):
    """Every path below the first volume's root that fsapfsinfo -H shows."""
    shown = run(["fsapfsinfo", "-H", image]).stdout.decode("utf-8")
    # Lines read "/{volume uuid}/path"; the volume's own line ends in "/".
    return {line.split("/", 2)[2] for line in shown.splitlines()
            if line.startswith("/{") and not line.endswith("}/")}


def write_truth(folder, name, truth):
    lines = []
    for path, v in sorted(truth.items()):
        lines.append("d\t" + path if v is None else "l\t" + path if v == "l" else f"f\t{path}\t{v[0]}\t{v[1]}")
    with open(os.path.join(folder, name + ".tree"), "w", encoding="utf-8") as f:
        f.write("\n".join(lines) + "\n")


def make(folder, name, size, extra_volume=None, tree=None, label="Data", mkapfs_args=()):
    path = os.path.join(folder, name + ".img")
    with open(path, "wb") as f:
        f.truncate(size)
    run(["mkapfs", *mkapfs_args, "-L", label, path])
    if extra_volume is not None:
        add_volume(Container(path), extra_volume)
    if tree is not None:
        write_tree(Container(path), tree)
    run(["apfsck", path])
    info = run(["fsapfsinfo", path]).stdout.decode()
    names = re.findall(r"^\tName\s*: (.*)$", info, re.M)
    count = int(re.search(r"Number of volumes\s*: (\d+)", info).group(1))
    assert len(names) == count, info
    with open(os.path.join(folder, name + ".volumes"), "w") as f:
        f.write("".join(n + "\n" for n in names))
    with open(os.path.join(folder, name + ".ranges"), "w") as f:
        f.write("".join(f"{s} {n}\n" for s, n in Container(path).allocated_ranges()))
    if tree is not None:
        # 7zz extracts compressed files empty and reads a hole's block 0: those files are
        # compared by their listing only, and their truth is the builder's own bytes.
        seen = seven_zip_tree(path)
        assert set(seen) == set(tree.truth), (seen, tree.truth)
        for p, v in tree.truth.items():
            assert p in tree.unreadable_by_7zz or seen[p] == v, (p, seen[p], v)
        assert fsapfsinfo_paths(path) == set(tree.truth), fsapfsinfo_paths(path)
        write_truth(folder, name, tree.truth)


def main():
    folder = sys.argv[1]
    os.makedirs(folder, exist_ok=True)
    make(folder, "apfs1", 128 * MIB)
    make(folder, "apfs2", 600 * MIB, extra_volume="Data")
    make(folder, "files", 128 * MIB, tree=files_tree(True), label="Files")
    make(folder, "files-cs", 128 * MIB, tree=files_tree(False), label="Cased", mkapfs_args=("-s",))
    make(folder, "compressed", 128 * MIB, tree=compressed_tree(), label="Packed")


if __name__ == "__main__":
    main()
