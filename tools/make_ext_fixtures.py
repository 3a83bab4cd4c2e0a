#!/usr/bin/env python3
"""Makes the ext volumes of the ext reader tests with mke2fs (and, as root, a kernel-mounted
ext4 volume), and records what debugfs and sleuthkit read in them.

Usage: make_ext_fixtures.py <folder>

Writes into <folder>, each image the volume alone (no partition table):
  ext2-1k.img      mkfs.ext2 -b 1024 -d TREE (classic block maps down to double indirect; two
                   block groups)
  ext3-4k.img      mkfs.ext3 -b 4096 -d TREE
  ext4-4k.img      mkfs.ext4 -b 4096 -d TREE, then e2fsck -fyD (the 300-entry folder becomes an
                   htree); metadata checksums and 64-bit descriptors
  ext4-64k.img     mkfs.ext4 -b 65536 -O ^has_journal -d TREE
  ext4-nocsum.img  mkfs.ext4 -b 4096 -O ^metadata_csum,uninit_bg -d TREE (descriptors under CRC-16)
  ext4-no64.img    mkfs.ext4 -b 4096 -O ^64bit -d TREE (32-byte descriptors)
  ext4-i128.img    mkfs.ext4 -b 4096 -I 128 -d TREE (inodes without their extra part)
  ext4-metabg.img  mkfs.ext4 -O meta_bg,^resize_inode (the reader refuses it)
  ext4-recover.img ext4-4k.img with needs_recovery set by debugfs -w (the reader refuses it)
  stray-links.img  mkfs.ext2 -b 1024 -d of a folder "sub" holding "plain.txt", "x" and "xx", then
                   the name bytes of "x" and "xx" in sub's directory block overwritten in place
                   with "." and ".." (a damaged directory: entries of regular files named as
                   the links every directory opens with; ext2 keeps no directory checksums).
                   Beside it stray-links.tree, as below, with each entry of sub that debugfs
                   "ls -p" lists after its own two links, read by inode with debugfs "cat"
  mounted.img      as root with a loop device: a 32 MiB ext4 volume mounted by the kernel and
                   written with a fragmented file, a sparse file with a trailing hole, an
                   unwritten extent (fallocate), a 5,000-entry folder (htree, e2fsck -fyD),
                   fast and slow symbolic links, a hard link, UTF-8 names and names that are
                   not UTF-8. Without root or loop devices, mounted.skip holds the reason.
TREE holds names with UTF-8 and with bytes that are not UTF-8, names that need escaping, empty
files and folders, a 400 KiB file, a sparse file, a file of many extents, fast and slow symbolic
links, a hard link and a FIFO. Beside each image that the reader opens:
  <name>.tree  one line per entry, found by walking the volume with debugfs "ls -p" (raw name
               bytes), the names escaped as the reader escapes them:
               "d<TAB>path", "f<TAB>path<TAB>size<TAB>sha256 of debugfs rdump's copy" or
               "o<TAB>path" for symbolic links and special files. The script checks that fls -r
               lists the same inodes.
  <name>.free  the volume's free blocks as dumpe2fs lists them, one "first last" run a line
The script fails when a tool is missing or fails.
"""
import contextlib
import hashlib
import os
import random
import shutil
import subprocess
import sys
import tempfile

MIB = 1 << 20
ENV = dict(os.environ, LC_ALL="C", E2FSPROGS_FAKE_TIME="1700000000", MKE2FS_DEVICE_SECTSIZE="512")


def run(args, **kwargs):
    return subprocess.run(args, check=True, capture_output=True, env=ENV, timeout=600, **kwargs)


def payload(seed, length):
    return random.Random(seed).randbytes(length)


def write(path, data):
    """Writes a file, making the folders above it."""
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def escape(name):
    """The reader's entry name of raw name bytes (the shared byte-name rule)."""
    out = ""
    for b in name:
        if b < 0x20 or b > 0x7E or chr(b) in '%"/\\:*?<>|':
            out += "%%%02X" % b
        else:
            out += chr(b)
    if out.endswith(".") or out.endswith(" "):
        out = out[:-1] + "%%%02X" % ord(out[-1])
    stem = out.split(".")[0].rstrip(" ").lower()
    if stem in ("con", "prn", "aux", "nul") or (len(stem) == 4 and stem[:3] in ("com", "lpt") and stem[3].isdigit()):
        out = "%%%02X" % ord(out[0]) + out[1:]
    return out


def make_tree(root):
    """The host folder that mke2fs -d copies into every volume."""
    root = os.fsencode(root)
    files = {
        b"readme.txt": b"plain name\n",
        "\u00dcn\u00efc\u00f6d\u00e9 \u00f1ame.txt".encode(): b"accented letters\n",
        "\u65e5\u672c\u8a9e.txt".encode(): b"CJK letters\n",
        b"not utf-8 \xff\xfe\xc3.bin": b"raw bytes in the name\n",
        b"a:b%c.txt": b"reserved characters\n",
        b"trailing dot.": b"dot at the end\n",
        b"con": b"a device name\n",
        b"empty.dat": b"",
        b"big.bin": payload(1, 400 * 1024),
        b"d1/d2/d3/d4/d5/deep.txt": b"five folders down\n",
    }
    for i in range(300):
        files[b"many/entry number %03d.txt" % i] = b"entry %d\n" % i
    for relative, data in files.items():
        write(os.path.join(root, relative), data)
    os.makedirs(os.path.join(root, b"empty folder"))
    # Data islands between holes: many extents (an extent tree below the inode) or, with block
    # maps, holes at every level.
    with open(os.path.join(root, b"islands.bin"), "wb") as f:
        for i in range(12):
            f.seek(i * 256 * 1024)
            f.write(payload(100 + i, 3000))
        f.truncate(12 * 256 * 1024 + 100000)
    with open(os.path.join(root, b"sparse.bin"), "wb") as f:
        f.seek(2 * MIB)
        f.write(b"after a hole\n")
        f.truncate(3 * MIB)
    os.symlink(b"readme.txt", os.path.join(root, b"fast link"))
    os.symlink(b"d1/d2/d3/" + b"x" * 100, os.path.join(root, b"slow link"))
    os.link(os.path.join(root, b"readme.txt"), os.path.join(root, b"hard link.txt"))
    os.mkfifo(os.path.join(root, b"fifo"))


def debugfs_entries(image, directory):
    """(inode, mode, raw name) of each record of `directory` that debugfs lists."""
    out = run(["debugfs", "-R", b"ls -p " + b'"' + directory + b'"', image]).stdout
    entries = []
    for row in out.split(b"\n"):
        if not row.startswith(b"/"):
            continue
        # /inode/mode/uid/gid/name/size/ : the name may hold any byte but '/'
        parts = row.split(b"/")
        inode, mode, name = int(parts[1]), int(parts[2], 8), b"/".join(parts[5:-2])
        if inode != 0 and name not in (b".", b".."):
            entries.append((inode, mode, name))
    return entries


def record_tree(image, out):
    lines = []
    inodes = set()
    copies = tempfile.mkdtemp()
    run(["debugfs", "-R", f"rdump / {copies}", image])

    def walk(directory, path):
        for inode, mode, name in debugfs_entries(image, directory):
            entry = escape(name) if not path else path + "/" + escape(name)
            inodes.add(inode)
            kind = mode & 0o170000
            if kind == 0o040000:
                lines.append(f"d\t{entry}")
                walk(directory.rstrip(b"/") + b"/" + name, entry)
            elif kind == 0o100000:
                with open(os.path.join(os.fsencode(copies), directory.lstrip(b"/"), name), "rb") as f:
                    data = f.read()
                lines.append(f"f\t{entry}\t{len(data)}\t{hashlib.sha256(data).hexdigest()}")
            else:
                lines.append(f"o\t{entry}")

    walk(b"/", "")
    shutil.rmtree(copies)
    listed = set()
    for row in run(["fls", "-r", "-p", image]).stdout.split(b"\n"):
        head, _, path = row.partition(b"\t")
        # deleted entries are starred; $OrphanFiles is sleuthkit's own virtual folder
        if b":" in head and b"*" not in head and not path.startswith(b"$OrphanFiles"):
            listed.add(int(head.split(b" ")[-1].rstrip(b":")))
    if listed != inodes:
        raise SystemExit(f"{image}: fls and debugfs disagree: {sorted(listed ^ inodes)[:10]}")
    with open(out + ".tree", "w", encoding="utf-8") as f:
        f.write("\n".join(lines) + "\n")


def record_free(image, out):
    runs = []
    for row in run(["dumpe2fs", image]).stdout.decode().splitlines():
        if row.startswith("  Free blocks: "):  # a group's line; the superblock's count is not indented
            row = row.strip()
            for piece in row[len("Free blocks: "):].split(","):
                if piece.strip():
                    first, _, last = piece.strip().partition("-")
                    runs.append(f"{first} {last or first}")
    with open(out + ".free", "w") as f:
        f.write("\n".join(runs) + "\n")


def make_volume(folder, name, size, args, tree):
    image = os.path.join(folder, name + ".img")
    with open(image, "wb") as f:
        f.truncate(size)
    run(["mke2fs", "-q", "-F", "-E", "root_owner=0:0"] + args + (["-d", tree] if tree else []) + [image])
    return image


def make_stray_links(folder):
    with tempfile.TemporaryDirectory() as tree:
        for name, data in (("plain.txt", b"a plain file\n"), ("x", b"stored as x, now named dot\n"),
                           ("xx", payload(7, 3000))):
            write(os.path.join(tree, "sub", name), data)
        image = make_volume(folder, "stray-links", 4 * MIB, ["-t", "ext2", "-b", "1024"], tree)
    block = int(run(["debugfs", "-R", "bmap /sub 0", image]).stdout.split()[-1])
    with open(image, "r+b") as f:
        f.seek(block * 1024)
        data = bytearray(f.read(1024))
        at = 0
        while at < len(data):
            length, name_length = int.from_bytes(data[at + 4:at + 6], "little"), data[at + 6]
            name = bytes(data[at + 8:at + 8 + name_length])
            if name in (b"x", b"xx"):
                data[at + 8:at + 8 + name_length] = b"." * name_length
            at += length
        f.seek(block * 1024)
        f.write(data)
    lines = [f"d\t{escape(name)}" for _, _, name in debugfs_entries(image, b"/")]  # sub and lost+found
    out = run(["debugfs", "-R", "ls -p /sub", image]).stdout
    rows = [row.split(b"/") for row in out.split(b"\n") if row.startswith(b"/")]
    for parts in rows[2:]:  # the directory's own "." and ".."
        inode, name = int(parts[1]), b"/".join(parts[5:-2])
        if inode == 0:
            continue
        data = run(["debugfs", "-R", f"cat <{inode}>", image]).stdout
        lines.append(f"f\tsub/{escape(name)}\t{len(data)}\t{hashlib.sha256(data).hexdigest()}")
    if sorted(line.split("\t")[1] for line in lines) != ["lost+found", "sub", "sub/%2E", "sub/.%2E", "sub/plain.txt"]:
        raise SystemExit(f"{image}: debugfs lists {lines}")
    with open(os.path.join(folder, "stray-links.tree"), "w", encoding="utf-8") as f:
        f.write("\n".join(lines) + "\n")


def cannot_mount(folder, volume):
    """Whether the kernel-written `volume` cannot be made here (it needs root and loop devices);
    the reason then goes to <folder>/mounted.skip."""
    reason = None
    if os.geteuid() != 0:
        reason = f"skipped: the kernel-mounted {volume} volume needs root"
    elif shutil.which("losetup") is None or not os.path.exists("/dev/loop-control"):
        reason = "skipped: no loop devices"
    if reason:
        with open(os.path.join(folder, "mounted.skip"), "w") as f:
            f.write(reason + "\n")
    return reason is not None


@contextlib.contextmanager
def on_loop_device(image):
    """(loop device, empty folder to mount it on) for the image; both are gone at the end."""
    mountpoint = tempfile.mkdtemp()
    device = run(["losetup", "--find", "--show", image]).stdout.decode().strip()
    try:
        yield device, mountpoint
    finally:
        run(["losetup", "-d", device])
        os.rmdir(mountpoint)


@contextlib.contextmanager
def mounted(device, mountpoint, *options):
    """The device mounted with mount's `options`, unmounted at the end."""
    run(["mount", *options, device, mountpoint])
    try:
        yield
    finally:
        run(["umount", mountpoint])


def make_mounted(folder):
    """The kernel-written volume, or the reason it cannot be made here in mounted.skip."""
    if cannot_mount(folder, "ext4"):
        return
    # The kernel's volume must pass e2fsck. Under a test run's concurrent loop and mount traffic it
    # has come out inconsistent once in a while, so it is made afresh once before giving up, and
    # the last check's findings are shown.
    for attempt in (1, 2):
        image = make_volume(folder, "mounted", 32 * MIB, ["-t", "ext4", "-b", "4096", "-N", "12000"], None)
        with on_loop_device(image) as (device, mountpoint), mounted(device, mountpoint, "-t", "ext4"):
            write_mounted(os.fsencode(mountpoint))
        subprocess.run(["e2fsck", "-fyD", image], capture_output=True, env=ENV, timeout=600)
        checked = subprocess.run(["e2fsck", "-fn", image], capture_output=True, env=ENV, timeout=600)
        if checked.returncode == 0:
            break
        if attempt == 2:
            raise SystemExit(f"{image}: e2fsck -fn exit {checked.returncode}:\n{checked.stdout.decode(errors='replace')}")
    record_tree(image, os.path.join(folder, "mounted"))


def write_mounted(root):
    big = os.path.join(root, b"many")
    os.mkdir(big)
    for i in range(5000):
        with open(os.path.join(big, b"file %04d with a longer name" % i), "wb") as f:
            f.write(b"%d\n" % i)
    # Fill the free space with one-block files, free every other one, then write a file that can
    # only go into the holes.
    fill = os.path.join(root, b"fill")
    os.mkdir(fill)
    count = 0
    try:
        while True:
            with open(os.path.join(fill, b"%05d" % count), "wb") as f:
                f.write(b"f" * 4096)
                f.flush()
                os.fsync(f.fileno())
            count += 1
    except OSError:
        pass
    os.sync()
    for i in range(0, count, 2):
        os.unlink(os.path.join(fill, b"%05d" % i))
    os.sync()
    with open(os.path.join(root, b"fragmented.bin"), "wb") as f:
        f.write(payload(7, 40 * 4096))
    os.sync()
    for i in range(1, count, 2):
        if i % 8 != 1:
            os.unlink(os.path.join(fill, b"%05d" % i))
    with open(os.path.join(root, b"trailing hole.bin"), "wb") as f:
        f.write(payload(8, 10000))
        f.truncate(200000)
    with open(os.path.join(root, b"unwritten.bin"), "wb") as f:
        f.write(payload(9, 5000))
        os.posix_fallocate(f.fileno(), 0, 64 * 4096)
    os.symlink(b"fragmented.bin", os.path.join(root, b"fast link"))
    os.symlink(b"many/" + b"y" * 200, os.path.join(root, b"slow link"))
    os.link(os.path.join(root, b"fragmented.bin"), os.path.join(root, b"hard link.bin"))
    for name in ("\u00e9t\u00e9 \U0001F600.txt".encode(), b"latin-1 \xe9t\xe9.txt", b"a|b?.txt"):
        with open(os.path.join(root, name), "wb") as f:
            f.write(name + b"\n")
    os.sync()


def main():
    folder = sys.argv[1]
    with tempfile.TemporaryDirectory() as work:
        tree = os.path.join(work, "tree")
        os.mkdir(tree)
        make_tree(tree)
        volumes = [
            ("ext2-1k", 16 * MIB, ["-t", "ext2", "-b", "1024"]),
            ("ext3-4k", 16 * MIB, ["-t", "ext3", "-b", "4096"]),
            ("ext4-4k", 16 * MIB, ["-t", "ext4", "-b", "4096"]),
            ("ext4-64k", 64 * MIB, ["-t", "ext4", "-b", "65536", "-O", "^has_journal"]),
            ("ext4-nocsum", 16 * MIB, ["-t", "ext4", "-b", "4096", "-O", "^metadata_csum,uninit_bg"]),
            ("ext4-no64", 16 * MIB, ["-t", "ext4", "-b", "4096", "-O", "^64bit"]),
            ("ext4-i128", 16 * MIB, ["-t", "ext4", "-b", "4096", "-I", "128"]),
        ]
        for name, size, args in volumes:
            image = make_volume(folder, name, size, args, tree)
            if name == "ext4-4k":
                subprocess.run(["e2fsck", "-fyD", image], capture_output=True, env=ENV, timeout=600)
                run(["e2fsck", "-fn", image])
            record_tree(image, os.path.join(folder, name))
            record_free(image, os.path.join(folder, name))
    make_volume(folder, "ext4-metabg", 16 * MIB, ["-t", "ext4", "-O", "meta_bg,^resize_inode"], None)
    recover = os.path.join(folder, "ext4-recover.img")
    shutil.copyfile(os.path.join(folder, "ext4-4k.img"), recover)
    run(["debugfs", "-w", "-R", "feature needs_recovery", recover])
    make_stray_links(folder)
    make_mounted(folder)


if __name__ == "__main__":
    main()
