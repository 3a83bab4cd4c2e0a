#!/usr/bin/env python3
"""Makes the XFS volumes of the XFS reader tests with mkfs.xfs (and, as root, through a kernel
mount), and records what the tools read in them.

Usage: make_xfs_fixtures.py <folder>

Writes into <folder>, each image the volume alone (no partition table):
  v5.img        mkfs.xfs (version 5, metadata CRCs, file types) -p PROTO: TREE copied in
  v4.img        mkfs.xfs -m crc=0 -p PROTO: the same TREE on a version 4 volume (the kernel
                here no longer mounts version 4, so the protofile fills it)
  free-data.img v5.img with big.bin's extent moved by xfs_db -x so that its first 10 blocks lie
                in used space and the rest in free space (free-data.info: "offset length" of the
                file range in free space, in bytes)
  mounted.img   as root with a loop device: a 64 MiB version 5 volume mounted by the kernel and
                written with a 5,000-entry folder (node format), a small folder (short form), a
                file written every other block (extent btree), an unwritten extent (xfs_io
                falloc), a sparse file, symbolic links and UTF-8 names. Without root or loop
                devices, mounted.skip holds the reason.
TREE holds UTF-8 names, names that need escaping, empty files and folders, a 400 KiB file, a
folder of 1,000 entries (node format), a small folder (short form), a symbolic link and a FIFO.
Beside each image that the reader opens:
  <name>.tree  one line per entry, the names escaped as the reader escapes them: "d<TAB>path",
               "f<TAB>path<TAB>size<TAB>sha256" or "o<TAB>path" for symbolic links and special
               files; taken from the host tree that the protofile copied, or for mounted.img from
               the read-only kernel mount. The script checks the names of every folder against
               xfs_db -r -c "ls".
  <name>.free  the free extents as xfs_db "freesp -d" lists them, one "group start length" a line,
               without the blocks of each group's free list (xfs_db agfl), which the free-space
               btree does not hold
The script fails when a tool is missing or fails.
"""
import hashlib
import os
import re
import shutil
import subprocess
import sys
import tempfile

# The reader's name escaping, the seeded payloads, the file writer and the loop mounts are the ext
# fixtures' own.
from make_ext_fixtures import cannot_mount, escape, mounted, on_loop_device, payload, write

MIB = 1 << 20
# mkfs.xfs refuses volumes under 300 MiB unless it is told it makes a test volume.
ENV = dict(os.environ, LC_ALL="C", TEST_DIR="1", TEST_DEV="1", QA_CHECK_FS="1")


def run(args, **kwargs):
    return subprocess.run(args, check=True, capture_output=True, env=ENV, timeout=600, **kwargs)


def make_tree(root):
    """The host folder that the protofile copies (names without white space: protofile rule)."""
    root = os.fsencode(root)
    files = {
        b"readme.txt": b"plain name\n",
        "\u00dcn\u00efc\u00f6d\u00e9.txt".encode(): b"accented letters\n",
        "\u65e5\u672c\u8a9e.txt".encode(): b"CJK letters\n",
        b"a:b%c.txt": b"reserved characters\n",
        b"trailing.": b"dot at the end\n",
        b"con": b"a device name\n",
        b"empty.dat": b"",
        b"big.bin": payload(1, 400 * 1024),
        b"d1/d2/d3/deep.txt": b"three folders down\n",
        b"small/one.txt": b"one\n",
        b"small/two.txt": b"two\n",
    }
    for i in range(1000):
        files[b"many/entry_number_%04d_with_a_long_name.txt" % i] = b"entry %d\n" % i
    for relative, data in files.items():
        write(os.path.join(root, relative), data)
    os.makedirs(os.path.join(root, b"empty_folder"))
    os.symlink(b"readme.txt", os.path.join(root, b"link"))
    os.mkfifo(os.path.join(root, b"fifo"))


def write_proto(tree, out):
    """A mkfs.xfs protofile that copies `tree`."""
    lines = ["/dev/null", "0 0", "d--755 0 0"]

    def walk(directory, depth):
        for name in sorted(os.listdir(directory)):
            path = os.path.join(directory, name)
            pad = " " * depth
            text = os.fsdecode(name)
            if os.path.islink(path):
                lines.append(f"{pad}{text} l--777 0 0 {os.fsdecode(os.readlink(path))}")
            elif os.path.isdir(path):
                lines.append(f"{pad}{text} d--755 0 0")
                walk(path, depth + 1)
                lines.append(f"{pad}$")
            elif os.path.isfile(path):
                lines.append(f"{pad}{text} ---644 0 0 {os.fsdecode(path)}")
            else:
                lines.append(f"{pad}{text} p--644 0 0")

    walk(tree, 1)
    lines.append("$")
    with open(out, "w", encoding="utf-8", errors="surrogateescape") as f:
        f.write("\n".join(lines) + "\n")


def tree_lines(root):
    """The .tree lines of a host folder (or a mounted volume)."""
    root = os.fsencode(root)
    lines = []

    def walk(directory, path):
        for name in sorted(os.listdir(directory)):
            full = os.path.join(directory, name)
            entry = escape(name) if not path else path + "/" + escape(name)
            if os.path.islink(full) or not (os.path.isdir(full) or os.path.isfile(full)):
                lines.append(f"o\t{entry}")
            elif os.path.isdir(full):
                lines.append(f"d\t{entry}")
                walk(full, entry)
            else:
                with open(full, "rb") as f:
                    data = f.read()
                lines.append(f"f\t{entry}\t{len(data)}\t{hashlib.sha256(data).hexdigest()}")

    walk(root, "")
    return lines


def db(image, *commands):
    args = ["xfs_db", "-r"]
    for command in commands:
        args += ["-c", command]
    return run(args + [image]).stdout.decode(errors="surrogateescape")


LS_ROW = re.compile(rb"^\d+\s+(\d+)\s+\S+\s+0x[0-9a-f]+\s+(\d+) (.*) \((?:good|corrupt)\)$")


def db_names(image, raw_folder):
    """The raw names that xfs_db ls lists in a folder, without . and .."""
    out = run(["xfs_db", "-r", "-c", b"ls " + raw_folder, image]).stdout
    names = []
    for row in out.split(b"\n"):
        match = LS_ROW.match(row)
        if match:
            name = match.group(3)[: int(match.group(2))]
            if name not in (b".", b".."):
                names.append(name)
    return names


def check_names(image, lines):
    """Every folder's names as xfs_db lists them must be the ones recorded."""
    recorded = {}
    for line in lines:
        parent, _, name = line.split("\t")[1].rpartition("/")
        recorded.setdefault(parent, set()).add(name)

    def walk(raw, escaped):
        names = db_names(image, raw or b"/")
        listed = {escape(name) for name in names}
        if listed != recorded.get(escaped, set()):
            raise SystemExit(f"{image}: xfs_db ls /{escaped} disagrees: {sorted(listed ^ recorded.get(escaped, set()))[:10]}")
        for name in names:
            child = (escaped + "/" if escaped else "") + escape(name)
            if child in recorded:
                walk(raw + b"/" + name, child)

    walk(b"", "")


def record(image, lines, out):
    check_names(image, lines)
    with open(out + ".tree", "w", encoding="utf-8") as f:
        f.write("\n".join(lines) + "\n")
    free = []
    on_free_list = set()
    groups = int(re.search(r"agcount = (\d+)", db(image, "sb 0", "p agcount")).group(1))
    for group in range(groups):
        listing = db(image, f"agf {group}", "p flfirst fllast flcount", f"agfl {group}", "p bno")
        first, count = (int(re.search(rf"{k} = (\d+)", listing).group(1)) for k in ("flfirst", "flcount"))
        slots = dict((int(i), b) for i, b in re.findall(r"(\d+):(\w+)", listing))
        for k in range(count):
            on_free_list.add((group, int(slots[(first + k) % len(slots)])))
    for row in db(image, "freesp -d").splitlines():
        fields = row.split()
        # freesp counts the blocks of the free list kept for btree splits too; they are not in
        # the free-space btree, so they count as used.
        if len(fields) == 3 and all(x.isdigit() for x in fields):
            if fields[2] == "1" and (int(fields[0]), int(fields[1])) in on_free_list:
                continue
            free.append(" ".join(fields))
    with open(out + ".free", "w") as f:
        f.write("\n".join(free) + "\n")


def make_proto_volume(folder, name, proto, args):
    image = os.path.join(folder, name + ".img")
    with open(image, "wb") as f:
        f.truncate(64 * MIB)
    run(["mkfs.xfs", "-q", "-f"] + args + ["-p", proto, image])
    return image


def make_free_data(folder):
    """v5.img with big.bin moved so that it runs from used into free space."""
    image = os.path.join(folder, "free-data.img")
    shutil.copyfile(os.path.join(folder, "v5.img"), image)
    inode = int(re.search(r"current inode number is (\d+)", db(image, "path /big.bin", "inode")).group(1))
    bmap = db(image, f"inode {inode}", "bmap")
    count = int(re.search(r"count (\d+)", bmap).group(1))
    # The largest free extent of group 0 that has 10 used blocks before it.
    best = None
    for row in db(image, "freesp -d").splitlines():
        fields = row.split()
        if len(fields) == 3 and all(x.isdigit() for x in fields) and fields[0] == "0":
            start, length = int(fields[1]), int(fields[2])
            if length >= count and start >= 20 and (best is None or length > best[1]):
                best = (start, length)
    if best is None:
        raise SystemExit("free-data: no free extent large enough in group 0")
    used = 10
    start = best[0] - used
    # In group 0 the filesystem block address is the group block.
    run(["xfs_db", "-x", "-c", f"inode {inode}", "-c", f"write u3.bmx[0].startblock {start}", image])
    moved = db(image, f"inode {inode}", "bmap")
    if f"startblock {start} " not in moved:
        raise SystemExit(f"free-data: xfs_db did not move the extent: {moved}")
    size = 400 * 1024
    with open(os.path.join(folder, "free-data.info"), "w") as f:
        f.write(f"{used * 4096} {size - used * 4096}\n")


def make_mounted(folder):
    """The kernel-written volume, or the reason it cannot be made here in mounted.skip."""
    if cannot_mount(folder, "XFS"):
        return
    image = os.path.join(folder, "mounted.img")
    with open(image, "wb") as f:
        f.truncate(64 * MIB)
    run(["mkfs.xfs", "-q", "-f", image])
    with on_loop_device(image) as (device, mountpoint):
        with mounted(device, mountpoint, "-t", "xfs"):
            write_mounted(os.fsencode(mountpoint))
        with mounted(device, mountpoint, "-t", "xfs", "-o", "ro,norecovery"):
            lines = tree_lines(mountpoint)
    record(image, lines, os.path.join(folder, "mounted"))


def write_mounted(root):
    many = os.path.join(root, b"many")
    os.mkdir(many)
    for i in range(5000):
        with open(os.path.join(many, b"file %04d with a longer name" % i), "wb") as f:
            f.write(b"%d\n" % i)
    small = os.path.join(root, b"small")
    os.mkdir(small)
    for name in (b"a.txt", "\u00e9t\u00e9 \U0001F600.txt".encode()):
        with open(os.path.join(small, name), "wb") as f:
            f.write(name + b"\n")
    # Every other block written: 600 extents, more than the inode holds (an extent btree of
    # several leaves).
    with open(os.path.join(root, b"every other block.bin"), "wb") as f:
        for i in range(600):
            f.seek(2 * i * 4096)
            f.write(payload(1000 + i, 4096))
    with open(os.path.join(root, b"sparse.bin"), "wb") as f:
        f.seek(2 * MIB)
        f.write(b"after a hole\n")
        f.truncate(3 * MIB)
    run(["xfs_io", "-f", "-c", "falloc 0 256k", "-c", "pwrite -S 0x61 0 5000",
         os.path.join(root, b"unwritten.bin")])
    with open(os.path.join(root, b"readme.txt"), "wb") as f:
        f.write(b"plain name\n")
    os.symlink(b"readme.txt", os.path.join(root, b"link"))
    os.symlink(b"many/" + b"y" * 200, os.path.join(root, b"long link"))
    os.sync()


def main():
    folder = sys.argv[1]
    with tempfile.TemporaryDirectory() as work:
        tree = os.path.join(work, "tree")
        os.mkdir(tree)
        make_tree(tree)
        proto = os.path.join(work, "proto")
        write_proto(tree, proto)
        lines = tree_lines(tree)
        for name, args in (("v5", []), ("v4", ["-m", "crc=0"])):
            image = make_proto_volume(folder, name, proto, args)
            record(image, lines, os.path.join(folder, name))
    make_free_data(folder)
    make_mounted(folder)


if __name__ == "__main__":
    main()
