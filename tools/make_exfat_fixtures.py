#!/usr/bin/env python3
"""Makes the exFAT volumes of the exFAT reader tests with mkfs.exfat, fills them through
exfat-fuse on a loop device, and records what the mounted volume and sleuthkit show in them.
Needs root, /dev/fuse and a free loop device.

Usage: make_exfat_fixtures.py <folder> [--files N --name NAME]

Writes into <folder>:
  exfat4k.img    mkfs.exfat, 4 KiB clusters, 48 MiB
  exfat128k.img  mkfs.exfat, 128 KiB clusters, 96 MiB
each filled with the same tree: long names, names with characters outside the basic plane, a
300-entry folder, folders 8 levels deep, an empty file, a contiguous (no-FAT-chain) file, two
files fragmented by appending to them in turn, and "valid length.bin", whose valid data length
is then cut to 5,000 of its 3 clusters by editing its stream entry (no tool writes such a file;
its bytes past the valid length read as zeros). fsck.exfat -n must accept every volume. Beside
each image:
  <name>.tree        one line per entry that the mounted volume shows (os.walk, as find):
                     "d<TAB>path" or "f<TAB>path<TAB>size<TAB>sha256 of the mounted copy"
                     (exfat-fuse reads past a valid data length: that file's copy is zeroed there)
  <name>.fls         the paths fls -r -p lists (allocated files and folders), one a line
  <name>.fragmented  the volume sectors of "frag/first.bin" in file order (from istat)
  exfat-names.img  mkfs.exfat, 4 KiB clusters, 8 MiB, holding "\u202Eevil.txt" (140 bytes) and a
                 sibling named literally "%E2%80%AEevil.txt" (320 bytes), with exfat-names.tree as
                 above (names as the mounted volume shows them)
With --files N, makes only NAME.img (4 KiB clusters, sized to fit) holding one folder "big" of
N small files, for benchmarks (exfat-fuse takes minutes for 50,000 files in one folder).
The script fails when a tool is missing or fails.
"""
import hashlib
import os
import shutil
import struct
import subprocess
import sys
import tempfile

# The seeded payloads and the file writer are the ext fixtures' own.
from make_ext_fixtures import payload, write

MIB = 1 << 20
VALID_LENGTH_NAME, VALID_LENGTH = "valid length.bin", 5000
TOOLS = ("mkfs.exfat", "fsck.exfat", "mount.exfat-fuse", "losetup", "fls", "istat")


def run(args, **kwargs):
    return subprocess.run(args, check=True, capture_output=True, timeout=600, stdin=subprocess.DEVNULL, **kwargs)


class Mounted:
    """The volume in `image` mounted through exfat-fuse on a loop device for the with-block."""

    def __init__(self, image, read_only=False):
        self.image, self.read_only = image, read_only

    def __enter__(self):
        self.loop = run(["losetup", "-f", "--show"] + (["-r"] if self.read_only else []) + [self.image]
                        ).stdout.decode().strip()
        self.point = tempfile.mkdtemp()
        try:
            run(["mount.exfat-fuse"] + (["-o", "ro"] if self.read_only else []) + [self.loop, self.point])
        except Exception:
            run(["losetup", "-d", self.loop])
            raise
        return self.point

    def __exit__(self, *exc):
        os.sync()
        run(["umount", self.point])
        run(["losetup", "-d", self.loop])
        os.rmdir(self.point)


def fill(point, cluster):
    files = {
        "Mixed Case Name With Spaces and a rather long tail to need several name entries.txt": b"a long name\n",
        "\u00dcn\u00efc\u00f6d\u00e9 \u00f1ame.txt": b"accented letters\n",
        "\u65e5\u672c\u8a9e\u306e\u30d5\u30a1\u30a4\u30eb.txt": b"CJK letters\n",
        "smile \U0001F600 and \U00010348.txt": b"characters outside the basic plane\n",
        "empty.dat": b"",
        "contiguous.bin": payload(1, 3 * cluster + 123),
        "valid length.bin": payload(2, 3 * cluster),
        "d1/d2/d3/d4/d5/d6/d7/d8/deep.txt": b"eight folders down\n",
    }
    for i in range(300):
        files[f"many/entry number {i:03d}.txt"] = f"entry {i}\n".encode()
    for relative, data in files.items():
        write(os.path.join(point, relative), data)
    os.makedirs(os.path.join(point, "d1/d2/empty folder"))
    # Appending one cluster to each in turn interleaves their clusters: both need FAT chains.
    os.makedirs(os.path.join(point, "frag"))
    for i in range(4):
        for name, seed in (("first.bin", 10), ("second.bin", 20)):
            with open(os.path.join(point, "frag", name), "ab") as f:
                f.write(payload(seed + i, cluster if i < 3 else 777))


def entry_sets(image, first_cluster):
    """(offset in the image, entry set bytes, name) of every file entry set of a directory."""
    with open(image, "rb") as f:
        boot = f.read(512)
        sector = 1 << boot[108]
        cluster_size = sector << boot[109]
        fat = struct.unpack_from("<I", boot, 80)[0] * sector
        heap = struct.unpack_from("<I", boot, 88)[0] * sector
        offsets, cluster = [], first_cluster
        while cluster != 0xFFFFFFFF:
            offsets.append(heap + (cluster - 2) * cluster_size)
            f.seek(fat + 4 * cluster)
            cluster = struct.unpack("<I", f.read(4))[0]
        raw = b""
        for o in offsets:
            f.seek(o)
            raw += f.read(cluster_size)

    def place(i):
        return offsets[i // cluster_size] + i % cluster_size

    sets, i = [], 0
    while i + 32 <= len(raw) and raw[i] != 0:
        count = raw[i + 1] + 1 if raw[i] == 0x85 else 1
        if raw[i] == 0x85:
            data = raw[i:i + 32 * count]
            units = b"".join(data[32 * k + 2:32 * k + 32] for k in range(2, count))
            sets.append(([place(i + 32 * k) for k in range(count)], data, units.decode("utf-16le")[:data[35]]))
        i += 32 * count
    return sets


def cut_valid_length(image, name, valid):
    """Sets the valid data length of root file `name` to `valid` and mends its set checksum."""
    with open(image, "rb") as f:
        root = struct.unpack_from("<I", f.read(512), 96)[0]
    for places, data, found in entry_sets(image, root):
        if found != name:
            continue
        data = bytearray(data)
        struct.pack_into("<Q", data, 32 + 8, valid)
        checksum = 0
        for i, byte in enumerate(data):
            if i not in (2, 3):
                checksum = (((checksum & 1) << 15) + (checksum >> 1) + byte) & 0xFFFF
        struct.pack_into("<H", data, 2, checksum)
        with open(image, "r+b") as f:
            for k, place in enumerate(places):
                f.seek(place)
                f.write(data[32 * k:32 * k + 32])
        return
    raise SystemExit(f"{name} not found in the root directory")


def record(image, out):
    """Writes <name>.tree from the mounted volume and <name>.fls from sleuthkit."""
    lines = []
    with Mounted(image, read_only=True) as point:
        for folder, dirs, files in os.walk(point):
            for d in dirs:
                lines.append("d\t" + os.path.relpath(os.path.join(folder, d), point))
            for name in files:
                path = os.path.join(folder, name)
                with open(path, "rb") as f:
                    data = f.read()
                if name == VALID_LENGTH_NAME:
                    data = data[:VALID_LENGTH] + bytes(len(data) - VALID_LENGTH)  # exfat-fuse ignores it
                lines.append(f"f\t{os.path.relpath(path, point)}\t{len(data)}\t{hashlib.sha256(data).hexdigest()}")
    with open(out + ".tree", "w", encoding="utf-8") as f:
        f.write("\n".join(sorted(lines)) + "\n")
    listing = run(["fls", "-r", "-p", image]).stdout.decode("utf-8")
    paths, fragmented = [], None
    for row in listing.splitlines():
        kinds, _, rest = row.partition(" ")
        inode, _, path = rest.partition(":\t")
        if inode.startswith("*") or kinds not in ("r/r", "d/d") or path.startswith("$") or "(Volume Label" in path:
            continue  # deleted entries, sleuthkit's virtual files and the label
        paths.append(path)
        if path == "frag/first.bin":
            fragmented = inode
    with open(out + ".fls", "w", encoding="utf-8") as f:
        f.write("\n".join(sorted(paths)) + "\n")
    sectors = run(["istat", image, fragmented]).stdout.decode().split("Sectors:")[1].split()
    with open(out + ".fragmented", "w") as f:
        f.write(" ".join(sectors) + "\n")


def make_volume(folder, name, size, cluster):
    image = os.path.join(folder, name)
    with open(image, "wb") as f:
        f.truncate(size)
    run(["mkfs.exfat", "-c", str(cluster), "-L", "FIXTURE", image])
    with Mounted(image) as point:
        fill(point, cluster)
    cut_valid_length(image, VALID_LENGTH_NAME, VALID_LENGTH)
    run(["fsck.exfat", "-n", image])
    record(image, image[:-4])


def make_names(folder):
    """Two names of which one reads as the other's escape."""
    image = os.path.join(folder, "exfat-names.img")
    with open(image, "wb") as f:
        f.truncate(8 * MIB)
    run(["mkfs.exfat", "-c", "4096", image])
    files = {"\u202eevil.txt": payload(30, 140), "%E2%80%AEevil.txt": payload(31, 320)}
    with Mounted(image) as point:
        for name, data in files.items():
            write(os.path.join(point, name), data)
    run(["fsck.exfat", "-n", image])
    lines = []
    with Mounted(image, read_only=True) as point:
        for name in sorted(os.listdir(point)):
            with open(os.path.join(point, name), "rb") as f:
                data = f.read()
            lines.append(f"f\t{name}\t{len(data)}\t{hashlib.sha256(data).hexdigest()}")
    if sorted(line.split("\t")[1] for line in lines) != sorted(files):
        raise SystemExit(f"{image}: the mounted volume shows {lines}")
    with open(image[:-4] + ".tree", "w", encoding="utf-8") as f:
        f.write("\n".join(lines) + "\n")


def make_many(folder, name, count):
    image = os.path.join(folder, name + ".img")
    size = max(64 * MIB, count * 4096 * 2 + 64 * MIB)
    with open(image, "wb") as f:
        f.truncate(size)
    run(["mkfs.exfat", "-c", "4096", image])
    with Mounted(image) as point:
        for i in range(count):
            write(os.path.join(point, "big", f"file number {i:06d}.txt"), f"{i}\n".encode())
    run(["fsck.exfat", "-n", image])


def main():
    folder = sys.argv[1]
    os.makedirs(folder, exist_ok=True)
    for tool in TOOLS:
        if shutil.which(tool) is None:
            sys.exit(f"{tool} is not installed")
    if os.geteuid() != 0 or not os.path.exists("/dev/fuse"):
        sys.exit("filling the volumes needs root and /dev/fuse")
    if "--files" in sys.argv:
        make_many(folder, sys.argv[sys.argv.index("--name") + 1], int(sys.argv[sys.argv.index("--files") + 1]))
        return
    make_volume(folder, "exfat4k.img", 48 * MIB, 4096)
    make_volume(folder, "exfat128k.img", 96 * MIB, 128 * 1024)
    make_names(folder)


if __name__ == "__main__":
    main()
