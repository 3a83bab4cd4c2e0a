#!/usr/bin/env python3
"""Makes the Btrfs volumes of the Btrfs reader tests with mkfs.btrfs --rootdir (and, as root, a
kernel-mounted volume), and records what btrfs restore or the read-only mount shows in them.

Usage: make_btrfs_fixtures.py <folder>

Writes into <folder>, each image the volume alone (no partition table):
  crc32c.img      mkfs.btrfs --rootdir TREE --shrink (separate data and metadata; metadata DUP)
  mixed.img       mkfs.btrfs -M --rootdir TREE --shrink (data and metadata share block groups)
  xxhash.img      mkfs.btrfs -M --csum xxhash --rootdir TREE --shrink
  sha256.img      mkfs.btrfs -M --csum sha256 --rootdir TREE --shrink
  blake2.img      mkfs.btrfs -M --csum blake2 (the reader refuses it)
  multi.img       the first device of mkfs.btrfs -d single -m single over two files (refused)
  mounted.img     as root with a loop device: a 256 MiB volume mounted by the kernel and written
                  with zstd- and zlib-compressed files (compress=zstd, then compress=zlib), inline
                  files (one compressed), a fragmented file, a sparse file, a preallocated
                  (fallocate) file, two subvolumes (one nested) and a read-only snapshot, a
                  symbolic link and a FIFO. Without root or loop devices, mounted.skip holds the
                  reason.
TREE holds names with UTF-8 and with bytes that are not UTF-8, names that need escaping, an empty
file and folder, a 400 KiB file, a sparse file and a symbolic link. Beside each image the reader
opens:
  <name>.tree  one line per entry, found by walking btrfs restore's copy (the --rootdir volumes)
               or the read-only mount (mounted.img) with raw name bytes, the names escaped as the
               reader escapes them: "d<TAB>path", "f<TAB>path<TAB>size<TAB>sha256" or "o<TAB>path"
               for symbolic links and special files.
The script fails when a tool is missing or fails.
"""
import hashlib
import os
import random
import stat
import subprocess
import sys
import tempfile

# The reader's name escaping, the seeded payloads, the file writer and the loop mounts are the ext
# fixtures' own.
from make_ext_fixtures import cannot_mount, escape, mounted, on_loop_device, payload, write

MIB = 1 << 20
ENV = dict(os.environ, LC_ALL="C")


def run(args, **kwargs):
    return subprocess.run(args, check=True, capture_output=True, env=ENV, timeout=600, **kwargs)


def make_tree(root):
    """The host folder that mkfs.btrfs --rootdir copies into every volume."""
    root = os.fsencode(root)
    files = {
        b"readme.txt": b"plain name\n",
        "\u00dcn\u00efc\u00f6d\u00e9 \u00f1ame.txt".encode(): b"accented letters\n",
        b"not utf-8 \xff\xfe\xc3.bin": b"raw bytes in the name\n",
        b"a:b%c.txt": b"reserved characters\n",
        b"trailing dot.": b"dot at the end\n",
        b"empty.dat": b"",
        b"inline.txt": b"i" * 1500,
        b"big.bin": payload(1, 400 * 1024),
        b"d1/d2/d3/deep.txt": b"three folders down\n",
    }
    for i in range(200):
        files[b"many/entry number %03d.txt" % i] = b"entry %d\n" % i
    for relative, data in files.items():
        write(os.path.join(root, relative), data)
    os.makedirs(os.path.join(root, b"empty folder"))
    with open(os.path.join(root, b"sparse.bin"), "wb") as f:
        f.seek(1 * MIB)
        f.write(b"after a hole\n")
        f.truncate(2 * MIB)
    os.symlink(b"readme.txt", os.path.join(root, b"link"))


def record_tree(top, out):
    """Walks a copy of the volume (restore output or read-only mount) into <out>.tree."""
    lines = []

    def walk(directory, path):
        for name in sorted(os.listdir(directory)):
            full = os.path.join(directory, name)
            entry = escape(name) if not path else path + "/" + escape(name)
            mode = os.lstat(full).st_mode
            if stat.S_ISDIR(mode):
                lines.append(f"d\t{entry}")
                walk(full, entry)
            elif stat.S_ISREG(mode):
                with open(full, "rb") as f:
                    data = f.read()
                lines.append(f"f\t{entry}\t{len(data)}\t{hashlib.sha256(data).hexdigest()}")
            else:
                lines.append(f"o\t{entry}")

    walk(os.fsencode(top), "")
    with open(out + ".tree", "w", encoding="utf-8") as f:
        f.write("\n".join(lines) + "\n")


def make_rootdir(folder, name, args, tree):
    image = os.path.join(folder, name + ".img")
    with open(image, "wb"):
        pass
    run(["mkfs.btrfs", "-q", "-f", "--rootdir", tree, "--shrink"] + args + [image])
    return image


def record_restored(image, out):
    with tempfile.TemporaryDirectory() as copy:
        run(["btrfs", "restore", "-S", image, copy])
        record_tree(copy, out)


def make_mounted(folder):
    """The kernel-written volume, or the reason it cannot be made here in mounted.skip."""
    if cannot_mount(folder, "Btrfs"):
        return
    image = os.path.join(folder, "mounted.img")
    with open(image, "wb") as f:
        f.truncate(256 * MIB)
    run(["mkfs.btrfs", "-q", "-f", image])
    with on_loop_device(image) as (device, mountpoint):
        with mounted(device, mountpoint, "-t", "btrfs", "-o", "compress=zstd"):
            write_mounted(os.fsencode(mountpoint))
        with mounted(device, mountpoint, "-t", "btrfs", "-o", "ro"):
            record_tree(mountpoint, os.path.join(folder, "mounted"))
    run(["btrfs", "check", "--readonly", image])


def compressible(seed, length):
    words = [b"alpha ", b"beta ", b"gamma ", b"delta ", b"epsilon "]
    r = random.Random(seed)
    out = bytearray()
    while len(out) < length:
        out += r.choice(words)
    return bytes(out[:length])


def write_mounted(root):
    def write(relative, data):
        with open(os.path.join(root, relative), "wb") as f:
            f.write(data)

    write(b"zstd text.txt", compressible(1, 3 * MIB + 1234))
    write(b"small inline.txt", b"small file kept inside its leaf\n")
    write(b"compressed inline.txt", b"z" * 3000)
    write(b"random.bin", payload(2, 700 * 1024))
    # Two files written a block at a time with a sync between blocks interleave on disk.
    with open(os.path.join(root, b"fragmented.bin"), "wb") as a, open(os.path.join(root, b"other.bin"), "wb") as b:
        for i in range(40):
            a.write(payload(100 + i, 4096))
            a.flush()
            os.fsync(a.fileno())
            b.write(payload(200 + i, 4096))
            b.flush()
            os.fsync(b.fileno())
    with open(os.path.join(root, b"sparse.bin"), "wb") as f:
        f.write(payload(3, 10000))
        f.seek(5 * MIB)
        f.write(payload(4, 8192))
        f.truncate(7 * MIB)
    with open(os.path.join(root, b"prealloc.bin"), "wb") as f:
        f.write(payload(5, 5000))
        os.posix_fallocate(f.fileno(), 0, 64 * 4096)
    os.symlink(b"random.bin", os.path.join(root, b"link"))
    os.mkfifo(os.path.join(root, b"fifo"))
    for name in ("\u00e9t\u00e9 \U0001F600.txt".encode(), b"latin-1 \xe9t\xe9.txt", b"a|b?.txt"):
        write(name, name + b"\n")
    run(["btrfs", "subvolume", "create", os.path.join(root, b"subvol")])
    write(b"subvol/in subvolume.txt", compressible(6, 200 * 1024))
    os.mkdir(os.path.join(root, b"subvol/folder"))
    write(b"subvol/folder/deeper.bin", payload(7, 90000))
    run(["btrfs", "subvolume", "create", os.path.join(root, b"subvol/nested")])
    write(b"subvol/nested/nested.txt", b"inside a nested subvolume\n")
    os.sync()
    run(["btrfs", "subvolume", "snapshot", "-r", os.path.join(root, b"subvol"), os.path.join(root, b"snapshot")])
    # Files written after the snapshot differ between the subvolume and the snapshot.
    write(b"subvol/in subvolume.txt", compressible(8, 100 * 1024))
    os.sync()
    run(["mount", "-o", "remount,compress=zlib", root])
    os.mkdir(os.path.join(root, b"zlib"))
    write(b"zlib/zlib text.txt", compressible(9, 2 * MIB + 77))
    write(b"zlib/zlib inline.txt", b"q" * 2500)
    os.sync()


def main():
    folder = sys.argv[1]
    with tempfile.TemporaryDirectory() as work:
        tree = os.path.join(work, "tree")
        os.mkdir(tree)
        make_tree(tree)
        for name, args in [("crc32c", []), ("mixed", ["-M"]), ("xxhash", ["-M", "--csum", "xxhash"]),
                           ("sha256", ["-M", "--csum", "sha256"])]:
            image = make_rootdir(folder, name, args, tree)
            record_restored(image, os.path.join(folder, name))
        make_rootdir(folder, "blake2", ["-M", "--csum", "blake2"], tree)
        second = os.path.join(work, "second.img")
        multi = os.path.join(folder, "multi.img")
        for path in (multi, second):
            with open(path, "wb") as f:
                f.truncate(128 * MIB)
        run(["mkfs.btrfs", "-q", "-f", "-d", "single", "-m", "single", multi, second])
    make_mounted(folder)


if __name__ == "__main__":
    main()
