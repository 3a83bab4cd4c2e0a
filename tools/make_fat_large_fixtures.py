#!/usr/bin/env python3
"""Makes the large FAT volumes of the FAT reader tests with mkfs.fat and mtools: one holding more
than a million entries and one whose paths are very long. They take mtools about a minute, so they
are kept apart from make_fat_fixtures.py's small volumes, which many more tests copy.

Usage: make_fat_large_fixtures.py <folder>
       make_fat_large_fixtures.py --deep-volume <image>

Writes into <folder>:
  entries.img    mkfs.fat -F 16, 48 MiB, 4 KiB clusters: TOP.TXT (3,000 bytes) at the root and
                 1,024,000 empty files in 1,024 folders of 1,000 below one folder L10, each level
                 of which holds two copies, A and B, of the level below (2,047 folders: 1,026,049
                 entries in all). mcopy copies 1,000 files from the host into L0; each level is
                 made by mmove of the one below into it as A and mcopy of that into B. fsck.fat -n
                 finds it clean.
  entries-TOP.TXT  TOP.TXT as mcopy reads it
  longpaths.img  mkfs.fat -F 16, 16 MiB, 512-byte clusters: TOP.TXT (3,000 bytes) at the root and
                 60 nested folders with names of 255 characters, made by mmd, the last of them
                 copied by mcopy from the host with 12,000 empty files with 8.3 names. Each of
                 those files' paths is 15,372 bytes long. fsck.fat refuses paths that long, so
                 the script checks with mdir that the last folder lists every file.
  longpaths-TOP.TXT  TOP.TXT as mcopy reads it
  crosspaths.img  mkfs.fat -F 16, 24 MiB, 512-byte clusters: TOP.TXT (3,000 bytes) and SHARED.TXT
                 (1 byte) at the root, and 60 nested folders with names of 255 characters, made by
                 mmd, the last of them copied by mcopy from the host with 12,000 files of one byte
                 (each in a cluster of its own: an entry start) with 8.3 names; then SHARED.TXT's
                 entry is edited to start at TOP.TXT's first cluster, as a cross-linked volume's
                 does. Beside it:
  crosspaths-TOP.TXT  TOP.TXT as mcopy reads it before the edit
  crosspaths.fat  "offset length" in bytes of the first FAT
  sharedtail.img  mkfs.fat -F 32, 40 MiB, 512-byte clusters: 60 folders D00 to D59 at the root, each
                 holding F.BIN (700 to 759 bytes), copied by mcopy -s from the host; then edited in
                 both FATs and in the folders as cross-linked folders are: each folder's one cluster
                 (its free slots marked deleted, so that no end mark stops a reader there) leads to
                 one shared tail of 20,000 free clusters chained in both FATs, each cluster filled
                 with deleted entries. Beside it:
  sharedtail-mcopy/  each D<nn>/F.BIN as mcopy reads it from the edited volume
With --deep-volume it writes only <image>, the volume of the whole-volume extraction benchmark:
mkfs.fat -F 32, 64 MiB, 512-byte clusters: TOP.TXT (3,000 bytes) at the root and 42 nested
folders with names of 255 characters, made by mmd, the last of them copied by mcopy from the host
with 45,000 files with 8.3 names of 8 to 400 bytes each (about 9 MB), checked with mdir. mcopy
looks at every entry of the folder for each file it adds, which takes it 10 to 30 minutes.
The script fails when a tool is missing or fails.
"""
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from make_fat_fixtures import MIB, blank, boot_fields, payload, run, short_entries  # noqa: E402  (the same tools, run alike)

FOLDER_FILES = 1000
LEVELS = 10
LONG_FOLDERS = 60
LONG_FILES = 12000
CROSS_FILES = 12000
DEEP_FOLDERS = 42
DEEP_FILES = 45000
TAIL_FOLDERS = 60
TAIL_CLUSTERS = 20000
FAT32_END = 0x0FFFFFFF


def copy_top(image, folder, name, seed):
    with tempfile.TemporaryDirectory() as work:
        source = os.path.join(work, "TOP.TXT")
        with open(source, "wb") as f:
            f.write(payload(seed, 3000))
        run(["mcopy", "-i", image, source, "::/"])
    run(["mcopy", "-i", image, "::/TOP.TXT", os.path.join(folder, f"{name}-TOP.TXT")])


def make_entries(folder):
    image = os.path.join(folder, "entries.img")
    blank(image, 48 * MIB)
    run(["mkfs.fat", "-F", "16", "-s", "8", "-n", "ENTRIES", image])
    copy_top(image, folder, "entries", 80)
    with tempfile.TemporaryDirectory() as work:
        level = os.path.join(work, "L0")
        os.makedirs(level)
        for i in range(FOLDER_FILES):
            open(os.path.join(level, f"F{i:04d}.DAT"), "wb").close()
        run(["mcopy", "-s", "-i", image, level, "::/"])
    for k in range(1, LEVELS + 1):
        run(["mmd", "-i", image, f"::/L{k}"])
        run(["mmove", "-i", image, f"::/L{k - 1}", f"::/L{k}/A"])
        run(["mcopy", "-s", "-i", image, f"::/L{k}/A", f"::/L{k}/B"], timeout=600)
    run(["fsck.fat", "-n", image], timeout=600)


def long_name(level):
    """A name of 255 characters, the most a long name holds."""
    return (f"level {level:02d} of a folder tree whose names are as long as FAT allows, " * 5)[:255]


def make_long_volume(folder, name, size, seed, files, data, top_extra=(), fat="16", levels=LONG_FOLDERS,
                     timeout=600):
    """The FAT`fat` volume <name>.img of `size` bytes with 512-byte clusters: TOP.TXT (and the
    files of `top_extra`, (name, bytes) pairs) at the root, and `levels` nested folders with long
    names made by mmd, the last copied from the host with `files` files F0000000.TXT... holding
    `data` (bytes, or a function of the file's number giving them). Returns the image's path and
    the mtools path of the last folder's parent."""
    image = os.path.join(folder, f"{name}.img")
    blank(image, size)
    run(["mkfs.fat", "-F", fat, "-s", "1", "-n", name.upper(), image])
    copy_top(image, folder, name, seed)
    names = [long_name(level) for level in range(1, levels + 1)]
    chain = ["::"]
    for part in names[:-1]:
        chain.append(f"{chain[-1]}/{part}")
    run(["mmd", "-i", image] + chain[1:])
    with tempfile.TemporaryDirectory() as work:
        for top_name, top_data in top_extra:
            with open(os.path.join(work, top_name), "wb") as f:
                f.write(top_data)
            run(["mcopy", "-i", image, os.path.join(work, top_name), "::/"])
        last = os.path.join(work, names[-1])
        os.makedirs(last)
        for i in range(files):
            with open(os.path.join(last, f"F{i:07d}.TXT"), "wb") as f:
                f.write(data(i) if callable(data) else data)
        run(["mcopy", "-s", "-i", image, last, chain[-1] + "/"], timeout=timeout)
    return image, f"{chain[-1]}/{names[-1]}"


def check_last_folder(image, last, files):
    listed = run(["mdir", "-b", "-i", image, last]).stdout.decode().split("\n")
    if sum(1 for line in listed if line.endswith(".TXT")) != files:
        sys.exit(f"mdir does not list every file of the last folder of {os.path.basename(image)}")


def make_longpaths(folder):
    image, last = make_long_volume(folder, "longpaths", 16 * MIB, 81, LONG_FILES, b"")
    check_last_folder(image, last, LONG_FILES)


def make_deep_volume(image):
    """The benchmark's volume, at `image`."""
    folder, file = os.path.split(os.path.abspath(image))
    name = os.path.splitext(file)[0]
    with tempfile.TemporaryDirectory(dir=folder) as work:
        made, last = make_long_volume(work, name, 64 * MIB, 83, DEEP_FILES,
                                      lambda i: (b"%07d " % i) * (1 + i % 50), fat="32", levels=DEEP_FOLDERS,
                                      timeout=7200)
        check_last_folder(made, last, DEEP_FILES)
        os.replace(made, image)


def make_crosspaths(folder):
    image, _ = make_long_volume(folder, "crosspaths", 24 * MIB, 82, CROSS_FILES, b"f", [("SHARED.TXT", b"s")])
    with open(image, "r+b") as f:
        sector, reserved, _, _, per_fat, _ = boot_fields(f)
        root = short_entries(f, "")
        f.seek(root["SHARED.TXT"][0] + 26)
        f.write(root["TOP.TXT"][1].to_bytes(2, "little"))
    with open(os.path.join(folder, "crosspaths.fat"), "w") as f:
        f.write(f"{sector * reserved} {sector * per_fat}\n")


def fat32_fields(f):
    """(bytes per cluster, byte offsets of each FAT, byte offset of cluster 2, cluster count, root
    cluster) of the FAT32 volume in open image `f`."""
    f.seek(0)
    boot = f.read(512)
    sector, per_cluster, reserved, fats = int.from_bytes(boot[11:13], "little"), boot[13], \
        int.from_bytes(boot[14:16], "little"), boot[16]
    per_fat, total = int.from_bytes(boot[36:40], "little"), int.from_bytes(boot[32:36], "little")
    data = reserved + fats * per_fat
    return (sector * per_cluster, [sector * (reserved + k * per_fat) for k in range(fats)], sector * data,
            (total - data) // per_cluster, int.from_bytes(boot[44:48], "little"))


def make_sharedtail(folder):
    image = os.path.join(folder, "sharedtail.img")
    blank(image, 40 * MIB)
    run(["mkfs.fat", "-F", "32", "-s", "1", "-n", "SHAREDTAIL", image])
    names = [f"D{k:02d}" for k in range(TAIL_FOLDERS)]
    with tempfile.TemporaryDirectory() as work:
        for k, name in enumerate(names):
            os.makedirs(os.path.join(work, name))
            with open(os.path.join(work, name, "F.BIN"), "wb") as f:
                f.write(payload(90 + k, 700 + k))
        run(["mcopy", "-s", "-i", image] + [os.path.join(work, name) for name in names] + ["::/"])
    with open(image, "r+b") as f:
        cluster_bytes, fats, data, count, root = fat32_fields(f)

        def entry(n):
            f.seek(fats[0] + 4 * n)
            return int.from_bytes(f.read(4), "little") & FAT32_END

        def link(n, value):
            for fat in fats:
                f.seek(fat + 4 * n)
                f.write(value.to_bytes(4, "little"))

        def chain(first):
            clusters = [first]
            while entry(clusters[-1]) < 0x0FFFFFF8:
                clusters.append(entry(clusters[-1]))
            return clusters

        def read_cluster(n):
            f.seek(data + (n - 2) * cluster_bytes)
            return bytearray(f.read(cluster_bytes))

        def write_cluster(n, block):
            f.seek(data + (n - 2) * cluster_bytes)
            f.write(block)

        starts = {}
        for n in chain(root):
            block = read_cluster(n)
            for at in range(0, cluster_bytes, 32):
                e = block[at:at + 32]
                if e[0] not in (0, 0xE5) and e[11] == 0x10:
                    starts[e[:11].decode("ascii").rstrip()] = (int.from_bytes(e[20:22], "little") << 16
                                                                  | int.from_bytes(e[26:28], "little"))
        free = [n for n in range(2, count + 2) if entry(n) == 0][:TAIL_CLUSTERS]
        deleted = (b"\xe5" + bytes(31)) * (cluster_bytes // 32)
        for at, n in enumerate(free):
            write_cluster(n, deleted)
            link(n, free[at + 1] if at + 1 < len(free) else FAT32_END)
        for name in names:
            clusters = chain(starts[name])
            for n in clusters:
                block = read_cluster(n)
                for at in range(0, cluster_bytes, 32):
                    if block[at] == 0:
                        block[at] = 0xE5
                write_cluster(n, block)
            link(clusters[-1], free[0])
    copies = os.path.join(folder, "sharedtail-mcopy")
    for name in names:
        os.makedirs(os.path.join(copies, name))
        run(["mcopy", "-i", image, f"::/{name}/F.BIN", os.path.join(copies, name, "F.BIN")])


def main():
    for tool in ("mkfs.fat", "fsck.fat", "mcopy", "mmd", "mmove", "mdir"):
        if shutil.which(tool) is None:
            sys.exit(f"{tool} is not installed")
    if sys.argv[1] == "--deep-volume":
        make_deep_volume(sys.argv[2])
        return
    folder = sys.argv[1]
    os.makedirs(folder, exist_ok=True)
    make_entries(folder)
    make_longpaths(folder)
    make_crosspaths(folder)
    make_sharedtail(folder)


if __name__ == "__main__":
    main()
