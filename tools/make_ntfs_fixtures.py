#!/usr/bin/env python3
"""Makes the NTFS volume of the NTFS reader tests with mkntfs, fills it through ntfs-3g (FUSE on
the image file itself, no loop device) and records what ntfs-3g and sleuthkit show in it.
Needs /dev/fuse (and root to use it).

Usage: make_ntfs_fixtures.py <folder> [--files N --name NAME]

Writes into <folder>:
  ntfs.img        mkntfs -F -f -q, 4 KiB clusters, 16 MiB, filled with: folders 8 levels deep, a
                  300-entry folder, names with accents, CJK and characters outside the basic
                  plane, a file with two alternate data streams and a folder with one, a sparse
                  file, a resident tiny file, an empty file, hard links (in two folders) and two
                  files fragmented by appending to them in turn
  special.img     the same size, holding what the reader lists but does not extract: plain.txt,
                  packed/squeezable.txt compressed by ntfs-3g (in a folder marked compressed) and
                  "symbolic", a symbolic link reparse point set through ntfs-3g
  ntfs.tree       one line per entry the mounted volume shows (os.walk):
                  "d<TAB>path" or "f<TAB>path<TAB>size<TAB>sha256", and for each named stream
                  "s<TAB>path:stream<TAB>size<TAB>sha256" (read through streams_interface=windows)
  ntfs.fls        the paths fls -r -p lists (allocated files and folders), one a line
  ntfs.icat       "path<TAB>sha256 of icat" for the files of ICAT_CHECKED (icat is slow to start)
  ntfs.records    "path<TAB>record number" for every regular file (from fls)
  special.fls     as ntfs.fls
  names.img       the same size, holding names that NTFS and this host hold but a Windows host does
                  not: in "odd", names ending in a dot or a space, a device name, two names that
                  differ only in case, a name that reads as a percent escape and a plain one; in
                  "long", a file named by 100 CJK characters (300 bytes of UTF-8) inside a folder
                  named by 90 (270 bytes)
  names.tree      as ntfs.tree, without streams
With --files N, makes only NAME.img holding one folder "big" of N small files, for benchmarks.
The script fails when a tool is missing or fails.
"""
import hashlib
import os
import struct
import subprocess
import sys
import tempfile

# The seeded payloads and the file writer are the ext fixtures' own.
from make_ext_fixtures import payload, write

MIB = 1 << 20
TOOLS = ("mkntfs", "ntfs-3g", "fls", "icat", "fusermount")
COMPRESSED = "packed/squeezable.txt"
SYMLINK = "symbolic"
FILE_ATTRIBUTE_COMPRESSED = 0x800
IO_REPARSE_TAG_SYMLINK = 0xA000000C
ICAT_CHECKED = ("big.bin", "frag/first.bin", "sparse.bin", "tiny.txt", "streams/carrier.txt:large")


def run(args, **kwargs):
    return subprocess.run(args, check=True, capture_output=True, timeout=1200, stdin=subprocess.DEVNULL, **kwargs)


class Mounted:
    """The volume in `image` mounted through ntfs-3g for the with-block."""

    def __init__(self, image, options):
        self.image, self.options = image, options

    def __enter__(self):
        self.point = tempfile.mkdtemp()
        run(["ntfs-3g", "-o", self.options, self.image, self.point])
        return self.point

    def __exit__(self, *exc):
        os.sync()
        run(["fusermount", "-u", self.point])
        os.rmdir(self.point)


def fill(point):
    files = {
        "tiny.txt": b"resident\n",
        "empty.dat": b"",
        "\u00dcn\u00efc\u00f6d\u00e9 \u00f1ame.txt": b"accented letters\n",
        "\u65e5\u672c\u8a9e\u306e\u30d5\u30a1\u30a4\u30eb.txt": b"CJK letters\n",
        "smile \U0001F600 and \U00010348.txt": b"characters outside the basic plane\n",
        "big.bin": payload(1, 300000),
        "d1/d2/d3/d4/d5/d6/d7/d8/deep.txt": b"eight folders down\n",
        "links/original.txt": b"linked twice\n",
        "streams/carrier.txt": b"main data\n",
    }
    for i in range(300):
        files[f"many/entry number {i:03d}.txt"] = f"entry {i}\n".encode()
    for relative, data in files.items():
        write(os.path.join(point, relative), data)
    os.makedirs(os.path.join(point, "d1/d2/empty folder"))
    os.link(os.path.join(point, "links/original.txt"), os.path.join(point, "links/second name.txt"))
    os.link(os.path.join(point, "links/original.txt"), os.path.join(point, "d1/elsewhere.txt"))
    # Named streams through the Windows-style "file:stream" names.
    with open(os.path.join(point, "streams/carrier.txt:small"), "wb") as f:
        f.write(b"a small stream\n")
    with open(os.path.join(point, "streams/carrier.txt:large"), "wb") as f:
        f.write(payload(2, 20000))
    with open(os.path.join(point, "streams:folder stream"), "wb") as f:
        f.write(b"stream of a folder\n")
    # A sparse file: data, a 1 MiB hole, data, a hole up to its size.
    with open(os.path.join(point, "sparse.bin"), "wb") as f:
        f.write(payload(3, 8192))
        f.seek(MIB + 8192)
        f.write(payload(4, 4096))
        f.truncate(3 * MIB)
    # Appending one cluster to each in turn interleaves their clusters.
    os.makedirs(os.path.join(point, "frag"))
    for i in range(6):
        for name, seed in (("first.bin", 10), ("second.bin", 20)):
            with open(os.path.join(point, "frag", name), "ab") as f:
                f.write(payload(seed + i, 4096 if i < 5 else 777))
                f.flush()
                os.fsync(f.fileno())


def fill_special(point):
    write(os.path.join(point, "plain.txt"), b"plain\n")
    # With the compression option, ntfs-3g compresses new files in folders marked compressed.
    packed = os.path.join(point, "packed")
    os.makedirs(packed)
    attributes = struct.unpack("<I", os.getxattr(packed, "system.ntfs_attrib"))[0]
    os.setxattr(packed, "system.ntfs_attrib", struct.pack("<I", attributes | FILE_ATTRIBUTE_COMPRESSED))
    write(os.path.join(point, COMPRESSED), b"the same line again and again\n" * 2000)
    # A symbolic link reparse point (ntfs-3g's own symlinks are Interix files, not reparse points).
    link = os.path.join(point, SYMLINK)
    write(link, b"")
    target = "plain.txt".encode("utf-16le")
    body = struct.pack("<HHHHI", 0, len(target), len(target), len(target), 1) + target + target
    os.setxattr(link, "system.ntfs_reparse_data", struct.pack("<IHH", IO_REPARSE_TAG_SYMLINK, len(body), 0) + body)


ODD_NAMES = ("trailing dot.", "trailing space ", "aux", "Readme.txt", "README.TXT", "50%2E", "plain.txt")
LONG_FOLDER = "\u6708" * 90
LONG_FILE = "\u65e5" * 100


def fill_names(point):
    for i, name in enumerate(ODD_NAMES):
        write(os.path.join(point, "odd", name), f"odd name {i}\n".encode())
    write(os.path.join(point, "long", LONG_FOLDER, LONG_FILE), b"a long name in a long-named folder\n")


def tree_lines(point):
    """The "d<TAB>path" and "f<TAB>path<TAB>size<TAB>sha256" lines of a mounted volume."""
    lines = []
    for folder, dirs, files in os.walk(point):
        for d in dirs:
            lines.append("d\t" + os.path.relpath(os.path.join(folder, d), point))
        for name in files:
            path = os.path.join(folder, name)
            relative = os.path.relpath(path, point)
            if os.path.islink(path):
                lines.append(f"l\t{relative}")
                continue
            with open(path, "rb") as f:
                data = f.read()
            lines.append(f"f\t{relative}\t{len(data)}\t{hashlib.sha256(data).hexdigest()}")
    return lines


def fls_paths(image):
    """(kinds, inode, path) of the allocated entries fls -r -p lists, system files left out."""
    rows = []
    for row in run(["fls", "-r", "-p", image]).stdout.decode("utf-8").splitlines():
        kinds, _, rest = row.partition(" ")
        inode, _, path = rest.partition(":\t")
        if not inode.startswith("*") and not path.startswith("$") and "/$" not in path:
            rows.append((kinds, inode, path))  # deleted entries and the system files are left out
    return rows


def write_rows(path, rows):
    with open(path, "w", encoding="utf-8") as f:
        f.write("\n".join(sorted(rows)) + "\n")


def record(image, out):
    with Mounted(image, "ro,streams_interface=windows") as point:
        lines = tree_lines(point)
        for relative, stream in (("streams/carrier.txt", "small"), ("streams/carrier.txt", "large"),
                                 ("streams", "folder stream")):
            with open(os.path.join(point, relative) + ":" + stream, "rb") as f:
                data = f.read()
            lines.append(f"s\t{relative}:{stream}\t{len(data)}\t{hashlib.sha256(data).hexdigest()}")
    with open(out + ".tree", "w", encoding="utf-8") as f:
        f.write("\n".join(sorted(lines)) + "\n")
    paths, records, sums = [], [], []
    for kinds, inode, path in fls_paths(image):
        paths.append(path)
        if kinds == "r/r" and ":" not in path:
            records.append(f"{path}\t{inode.split('-')[0]}")
        if path in ICAT_CHECKED:
            data = run(["icat", image, inode]).stdout
            sums.append(f"{path}\t{hashlib.sha256(data).hexdigest()}")
    for name, rows in (("fls", paths), ("records", records), ("icat", sums)):
        write_rows(f"{out}.{name}", rows)


def blank_volume(folder, name, size):
    image = os.path.join(folder, name + ".img")
    with open(image, "wb") as f:
        f.truncate(size)
    run(["mkntfs", "-F", "-f", "-q", "-c", "4096", "-L", "FIXTURE", image])
    return image


def make_volumes(folder):
    image = blank_volume(folder, "ntfs", 16 * MIB)
    with Mounted(image, "streams_interface=windows") as point:
        fill(point)
    record(image, image[:-4])
    special = blank_volume(folder, "special", 16 * MIB)
    with Mounted(special, "compression") as point:
        fill_special(point)
    write_rows(special[:-4] + ".fls", [path for _, _, path in fls_paths(special)])
    names = blank_volume(folder, "names", 16 * MIB)
    with Mounted(names, "rw") as point:
        fill_names(point)
    with Mounted(names, "ro") as point:
        write_rows(names[:-4] + ".tree", tree_lines(point))


def make_bench(folder, name, files):
    image = os.path.join(folder, name + ".img")
    with open(image, "wb") as f:
        f.truncate(max(64 * MIB, files * 8192))
    run(["mkntfs", "-F", "-f", "-q", image])
    with Mounted(image, "big_writes") as point:
        os.makedirs(os.path.join(point, "big"))
        for i in range(files):
            with open(os.path.join(point, "big", f"file {i:06d}.txt"), "wb") as f:
                f.write(f"file number {i}\n".encode())


def main():
    for tool in TOOLS:
        if subprocess.run(["which", tool], capture_output=True).returncode != 0:
            raise SystemExit(f"missing {tool}")
    folder = sys.argv[1]
    os.makedirs(folder, exist_ok=True)
    if "--files" in sys.argv:
        make_bench(folder, sys.argv[sys.argv.index("--name") + 1], int(sys.argv[sys.argv.index("--files") + 1]))
        return
    make_volumes(folder)


if __name__ == "__main__":
    main()
