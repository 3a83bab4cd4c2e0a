#!/usr/bin/env python3
"""Makes the FAT volumes of the FAT reader tests with mkfs.fat and mtools, and records what
sleuthkit (fls, tsk_recover) reads in them.

Usage: make_fat_fixtures.py <folder>

Writes into <folder>:
  fat12.img      mkfs.fat -F 12, 2 MiB, 512-byte clusters, the whole file
  fat16.img      mkfs.fat -F 16, 8 MiB, 512-byte clusters, the whole file
  fat32.img      mkfs.fat -F 32, 40 MiB, 512-byte clusters, the whole file
  gpt-fat.img    sgdisk: a GPT whose second partition holds a FAT16 volume
  mbr-fat.img    sfdisk: an MBR whose second logical partition holds a FAT12 volume (2 KiB clusters)
each filled with the same tree: long names, names with non-ASCII characters, 8.3 names in lower
and upper case, a 300-entry folder, folders 8 and 64 levels deep, empty files, a file fragmented by
deleting the files between its clusters, and deleted entries. Beside each image:
  <name>.tree     one line per entry that fls -r -p lists (deleted ones left out):
                  "d<TAB>path" or "f<TAB>path<TAB>size<TAB>sha256 of tsk_recover's copy"
  <name>.allocated  the volume's used sectors as fsstat shows them, one "first last" run a line:
                  the sectors before the cluster area, then the FAT's allocated clusters
  <name>.volume   "offset length" in bytes of the FAT volume (from sfdisk -J for partitioned disks)
  <name>.fragmented  the volume sectors of "frag/fragmented file.bin" in file order (from istat)
The FAT32 volume's FSInfo next-free hint is set to "unknown" before the fragmented file is
copied, so that mtools fills the holes there too.
  damaged.img    mkfs.fat -F 16, 8 MiB, 512-byte clusters, filled by mcopy, then edited as a damaged
                 volume is: second.txt's entry starts at first.txt's first cluster (a shared
                 chain), dot.txt's entry is named "." and the long name of
                 "Colon In Long Name.txt" holds a ':' in place of its first space
  crosslinked.img  mkfs.fat -F 16, 16 MiB, 2 KiB clusters, filled by mcopy with A.TXT and C.TXT
                 (40,000 bytes each) and B.TXT and D.TXT (10,000 bytes each), then edited in both
                 FATs as a cross-linked volume is: B.TXT's second cluster leads to A.TXT's third,
                 D.TXT's second cluster to C.TXT's first. Beside it:
  crosslinked-mcopy/  each of the four files as mcopy reads it from the edited volume
  crosslinked.fsck    what fsck.fat -n finds in the edited volume
  crossfolders.img  mkfs.fat -F 16, 8 MiB, 1 KiB clusters, filled by mcopy with A.BIN, B.BIN and
                 C.BIN at the root, E.BIN, X.BIN and F.BIN in D, R.BIN in P/Q and U.BIN in S/T
                 (2,048 bytes each, C.BIN and F.BIN 3,000), then edited in both FATs and in D as
                 cross-links between folders are: A.BIN's first cluster leads to D/E.BIN's first,
                 D/X.BIN's to B.BIN's first, P/Q/R.BIN's to S/T/U.BIN's first, and D/F.BIN's entry
                 starts at C.BIN's first cluster. Beside it, as for crosslinked.img:
  crossfolders-mcopy/  each file as mcopy reads it (under its path)
  crossfolders.fsck    what fsck.fat -n finds
  deep65.img, deep70.img  mkfs.fat -F 12, 1 MiB, 512-byte clusters: TOP.TXT (3,000 bytes) at the
                 root and one chain of 65 (70) folders D1/D2/..., made by mmd, with BOTTOM.TXT in
                 the last; fsck.fat -n finds each clean. Beside each, <name>-TOP.TXT: TOP.TXT as
                 mcopy reads it
  longnames.img  mkfs.fat -F 32, 34 MiB, 512-byte clusters: mcopy writes a 2,000-byte file under a
                 long name of 255 x's, then a 3,000-byte sibling named literally as an extraction
                 shortens a name of 255 U+65E5 (its first 76 characters, "~" and the first 16 hex
                 digits of the name's SHA-256: 245 bytes of UTF-8); the first name's UTF-16 units
                 are then edited to U+65E5 (mtools cannot take a name of 765 bytes; the long-name
                 checksum covers the short name only, so fsck.fat -n still finds it clean). Beside
                 it longnames.tree: "f<TAB>name<TAB>size<TAB>sha256" of each file as fsck.fat -l
                 names it and mtype reads it
  escapes.img    mkfs.fat -F 12, 1 MiB, 512-byte clusters: mcopy writes "\u202Eevil.txt" (140 bytes)
                 and a sibling named literally "%E2%80%AEevil.txt" (320 bytes), "\u00C9X.TXT" (200
                 bytes; a short name alone, whose first byte is 0x90 in code page 850) and a
                 sibling with the long name "%90X.Txt" (260 bytes). Beside it escapes.tree, made as
                 longnames.tree is
The script fails when a tool is missing or fails.
"""
import hashlib
import os
import random
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from make_partition_fixtures import sfdisk_volumes  # noqa: E402  (the same reading of sfdisk -J)

MIB = 1 << 20
ENV = dict(os.environ, MTOOLS_SKIP_CHECK="1", LC_ALL="C.UTF-8", MTOOLS_NO_VFAT="")


def run(args, timeout=120, **kwargs):
    if "input" not in kwargs:
        kwargs["stdin"] = subprocess.DEVNULL  # mtools asks on a terminal when a name clashes
    return subprocess.run(args, check=True, capture_output=True, env=ENV, timeout=timeout, **kwargs)


def blank(path, size):
    with open(path, "wb") as f:
        f.truncate(size)


def payload(seed, length):
    rng = random.Random(seed)
    return bytes(rng.getrandbits(8) for _ in range(length))


def make_tree(root):
    """The host folder that is copied into every volume."""
    files = {
        "readme.txt": b"lower-case 8.3 name\n",
        "UPPER.TXT": b"upper-case 8.3 name\n",
        "Mixed Case Name With Spaces.txt": b"a long name\n",
        "\u00dcn\u00efc\u00f6d\u00e9 \u00f1ame.txt": b"accented letters\n",
        "\u65e5\u672c\u8a9e\u306e\u30d5\u30a1\u30a4\u30eb.txt": b"CJK letters\n",
        "smile \U0001F600.txt": b"a character outside the basic plane\n",
        "empty.dat": b"",
        "big.bin": payload(1, 5000),
        "d1/d2/d3/d4/d5/d6/d7/d8/deep.txt": b"eight folders down\n",
        "d1/d2/empty folder/.keep": None,
        "/".join(["deep"] + ["l"] * 63 + ["leaf.txt"]): b"65 components down\n",
    }
    for i in range(300):
        files[f"many/entry number {i:03d}.txt"] = f"entry {i}\n".encode()
    for relative, data in files.items():
        path = os.path.join(root, relative)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        if data is not None:
            with open(path, "wb") as f:
                f.write(data)


def forget_next_free_hint(image, offset):
    """On FAT32, sets the FSInfo sector's next-free hint to "unknown" (0xFFFFFFFF), as a system
    that ignores it would, so that mtools allocates from the first free cluster into the holes."""
    with open(image, "r+b") as f:
        f.seek(offset)
        boot = f.read(512)
        if boot[22:24] != b"\0\0":
            return  # FAT12/16: no FSInfo, mtools already searches from the start
        fsinfo = offset + int.from_bytes(boot[48:50], "little") * int.from_bytes(boot[11:13], "little")
        f.seek(fsinfo + 0x1EC)
        f.write(b"\xff\xff\xff\xff")


def fill(image, offset):
    """Copies the tree into the FAT volume at byte `offset`, then fragments one file and
    deletes entries."""
    target = f"{image}@@{offset}"
    with tempfile.TemporaryDirectory() as work:
        tree = os.path.join(work, "tree")
        make_tree(tree)
        names = sorted(os.listdir(tree))
        run(["mcopy", "-s", "-i", target] + [os.path.join(tree, n) for n in names] + ["::/"])
        # Three-cluster files side by side; deleting every other one leaves holes that the next
        # file's chain runs through.
        os.makedirs(os.path.join(work, "frag"))
        for i in range(6):
            with open(os.path.join(work, "frag", f"part{i}.bin"), "wb") as f:
                f.write(payload(10 + i, 1500))
        run(["mmd", "-i", target, "::/frag"])
        for i in range(6):
            run(["mcopy", "-i", target, os.path.join(work, "frag", f"part{i}.bin"), "::/frag/"])
        for i in (1, 3):
            run(["mdel", "-i", target, f"::/frag/part{i}.bin"])
        forget_next_free_hint(image, offset)
        fragmented = os.path.join(work, "fragmented file.bin")
        with open(fragmented, "wb") as f:
            f.write(payload(20, 5000))
        run(["mcopy", "-i", target, fragmented, "::/frag/"])
        for doomed in ("gone.txt", "a deleted long name.txt"):
            path = os.path.join(work, doomed)
            with open(path, "wb") as f:
                f.write(b"deleted\n")
            run(["mcopy", "-i", target, path, "::/"])
            run(["mdel", "-i", target, "::/" + doomed])


def record_tree(image, offset, out):
    """Writes <name>.tree from fls -r -p and the files tsk_recover copies out (icat's reader)."""
    sector = str(offset // 512)
    listing = run(["fls", "-r", "-p", "-o", sector, image]).stdout.decode("utf-8")
    lines = []
    fragmented = None
    with tempfile.TemporaryDirectory() as copies:
        run(["tsk_recover", "-a", "-o", sector, image, copies])
        for row in listing.splitlines():
            kinds, _, rest = row.partition(" ")
            inode, _, path = rest.partition(":\t")
            if inode.startswith("*") or kinds not in ("r/r", "d/d") or path.endswith("(Volume Label Entry)"):
                continue  # deleted entries and sleuthkit's virtual files
            if kinds == "d/d":
                lines.append(f"d\t{path}")
                continue
            copy = os.path.join(copies, path)
            if os.path.exists(copy):
                with open(copy, "rb") as f:
                    data = f.read()
            else:  # tsk_recover writes no empty files
                data = run(["icat", "-o", sector, image, inode]).stdout
            lines.append(f"f\t{path}\t{len(data)}\t{hashlib.sha256(data).hexdigest()}")
            if path == "frag/fragmented file.bin":
                fragmented = inode
    with open(out + ".tree", "w", encoding="utf-8") as f:
        f.write("\n".join(lines) + "\n")
    sectors = run(["istat", "-o", sector, image, fragmented]).stdout.decode().split("Sectors:")[1].split()
    with open(out + ".fragmented", "w") as f:
        f.write(" ".join(sectors) + "\n")


def record_allocation(image, offset, out):
    stat = run(["fsstat", "-o", str(offset // 512), image]).stdout.decode()
    cluster_area = int(stat.split("** Cluster Area:")[1].split("-")[0])
    runs = [f"0 {cluster_area - 1}"]
    for row in stat.split("FAT CONTENTS (in sectors)")[1].splitlines():
        if "(" in row and "->" in row:
            first, last = row.split(" ")[0].split("-")
            runs.append(f"{first} {last}")
    with open(out + ".allocated", "w") as f:
        f.write("\n".join(runs) + "\n")


def make_volume(folder, name, size, fat_args, partitioner=None, partition_index=0):
    image = os.path.join(folder, name)
    blank(image, size)
    offset, length = 0, size
    if partitioner:
        partitioner(image)
        offset, length = sfdisk_volumes(image)[partition_index]
        run(["mkfs.fat"] + fat_args + ["--offset", str(offset // 512), image, str(length // 1024)])
    else:
        run(["mkfs.fat"] + fat_args + [image])
    fill(image, offset)
    out = image[:-4]
    record_tree(image, offset, out)
    record_allocation(image, offset, out)
    with open(out + ".volume", "w") as f:
        f.write(f"{offset} {length}\n")


def make_damaged(folder):
    image = os.path.join(folder, "damaged.img")
    blank(image, 8 * MIB)
    run(["mkfs.fat", "-F", "16", "-s", "1", "-n", "DAMAGED", image])
    with tempfile.TemporaryDirectory() as work:
        for name, data in (("first.txt", payload(5, 1500)), ("second.txt", b"second file\n"),
                           ("dot.txt", b"an entry named dot\n"), ("Colon In Long Name.txt", b"a long name\n")):
            with open(os.path.join(work, name), "wb") as f:
                f.write(data)
            run(["mcopy", "-i", image, os.path.join(work, name), "::/"])
    with open(image, "r+b") as f:
        boot = f.read(512)
        sector, reserved, fats = int.from_bytes(boot[11:13], "little"), int.from_bytes(boot[14:16], "little"), boot[16]
        entries, per_fat = int.from_bytes(boot[17:19], "little"), int.from_bytes(boot[22:24], "little")
        root = sector * (reserved + fats * per_fat)
        f.seek(root)
        region = bytearray(f.read(entries * 32))
        slots = [region[i:i + 32] for i in range(0, len(region), 32)]
        at = {bytes(e[:11]): i * 32 for i, e in enumerate(slots) if e[11] != 0x0F}
        first, second, dot = at[b"FIRST   TXT"], at[b"SECOND  TXT"], at[b"DOT     TXT"]
        region[second + 26:second + 28] = region[first + 26:first + 28]
        region[dot:dot + 11] = b".          "
        colon = "Colon".encode("utf-16-le")
        long_first = next(i * 32 for i, e in enumerate(slots)
                          if e[11] == 0x0F and e[0] & 0x1F == 1 and e[1:11] == colon)
        region[long_first + 14:long_first + 16] = ":".encode("utf-16-le")  # the sixth unit
        f.seek(root)
        f.write(region)


def fat16_chain(f, fat, first):
    """The clusters of the chain from `first` in the FAT16 table at byte `fat` of open image `f`."""
    chain = [first]
    while True:
        f.seek(fat + 2 * chain[-1])
        following = int.from_bytes(f.read(2), "little")
        if following >= 0xFFF8:
            return chain
        chain.append(following)


def make_crosslinked(folder):
    image = os.path.join(folder, "crosslinked.img")
    blank(image, 16 * MIB)
    run(["mkfs.fat", "-F", "16", "-s", "4", "-n", "CROSSED", image])
    sizes = {"A.TXT": 40000, "B.TXT": 10000, "C.TXT": 40000, "D.TXT": 10000}
    with tempfile.TemporaryDirectory() as work:
        for seed, (name, size) in enumerate(sizes.items()):
            with open(os.path.join(work, name), "wb") as f:
                f.write(payload(30 + seed, size))
            run(["mcopy", "-i", image, os.path.join(work, name), "::/"])
    with open(image, "r+b") as f:
        boot = f.read(512)
        sector, reserved, fats = int.from_bytes(boot[11:13], "little"), int.from_bytes(boot[14:16], "little"), boot[16]
        entries, per_fat = int.from_bytes(boot[17:19], "little"), int.from_bytes(boot[22:24], "little")
        f.seek(sector * (reserved + fats * per_fat))
        region = f.read(entries * 32)
        firsts = {}
        for at in range(0, len(region), 32):
            name = region[at:at + 8].decode("ascii").rstrip() + "." + region[at + 8:at + 11].decode("ascii").rstrip()
            if name in sizes:
                firsts[name] = int.from_bytes(region[at + 26:at + 28], "little")
        chains = {name: fat16_chain(f, sector * reserved, cluster) for name, cluster in firsts.items()}
        for copy in range(fats):
            fat = sector * (reserved + copy * per_fat)
            for source, target in ((chains["B.TXT"][1], chains["A.TXT"][2]), (chains["D.TXT"][1], chains["C.TXT"][0])):
                f.seek(fat + 2 * source)
                f.write(target.to_bytes(2, "little"))
    copies = os.path.join(folder, "crosslinked-mcopy")
    os.makedirs(copies)
    for name in sizes:
        run(["mcopy", "-i", image, "::/" + name, os.path.join(copies, name)])
    check = subprocess.run(["fsck.fat", "-n", image], capture_output=True, env=ENV, timeout=120,
                           stdin=subprocess.DEVNULL)  # exits 1: it finds the damage
    with open(os.path.join(folder, "crosslinked.fsck"), "wb") as f:
        f.write(check.stdout + check.stderr)


def boot_fields(f):
    """(bytes per sector, reserved sectors, FAT count, root entries, sectors per FAT, sectors per
    cluster) of the FAT12/16 volume in open image `f`."""
    f.seek(0)
    boot = f.read(512)
    return (int.from_bytes(boot[11:13], "little"), int.from_bytes(boot[14:16], "little"), boot[16],
            int.from_bytes(boot[17:19], "little"), int.from_bytes(boot[22:24], "little"), boot[13])


def short_entries(f, path):
    """{8.3 name: (byte offset of its entry, first cluster)} of the one-cluster folder `path` ("" for
    the root) of the FAT16 volume in open image `f`."""
    sector, reserved, fats, entries, per_fat, per_cluster = boot_fields(f)
    root = sector * (reserved + fats * per_fat)
    at, length = root, entries * 32
    for part in [p for p in path.split("/") if p]:
        at = short_entries_in(f, at, length)[part][1]
        at, length = root + entries * 32 + (at - 2) * sector * per_cluster, sector * per_cluster
    return short_entries_in(f, at, length)


def short_entries_in(f, at, length):
    f.seek(at)
    region = f.read(length)
    found = {}
    for i in range(0, len(region), 32):
        entry = region[i:i + 32]
        if entry[0] in (0, 0xE5) or entry[11] == 0x0F or entry[11] & 0x08:
            continue
        name = entry[:8].decode("ascii").rstrip()
        if entry[8:11].strip():
            name += "." + entry[8:11].decode("ascii").rstrip()
        found[name] = (at + i, int.from_bytes(entry[26:28], "little"))
    return found


def make_crossfolders(folder):
    image = os.path.join(folder, "crossfolders.img")
    blank(image, 8 * MIB)
    run(["mkfs.fat", "-F", "16", "-s", "2", "-n", "FOLDERS", image])
    sizes = {"A.BIN": 2048, "B.BIN": 2048, "C.BIN": 3000, "D/E.BIN": 2048, "D/X.BIN": 2048, "D/F.BIN": 3000,
             "P/Q/R.BIN": 2048, "S/T/U.BIN": 2048}
    for made in ("D", "P", "P/Q", "S", "S/T"):
        run(["mmd", "-i", image, "::/" + made])
    with tempfile.TemporaryDirectory() as work:
        for seed, (path, size) in enumerate(sizes.items()):
            source = os.path.join(work, path.replace("/", "_"))
            with open(source, "wb") as f:
                f.write(payload(50 + seed, size))
            run(["mcopy", "-i", image, source, "::/" + path])
    with open(image, "r+b") as f:
        def first(path):
            folder_path, _, name = path.rpartition("/")
            return short_entries(f, folder_path)[name][1]
        sector, reserved, fats, _, per_fat, _ = boot_fields(f)
        links = ((first("A.BIN"), first("D/E.BIN")), (first("D/X.BIN"), first("B.BIN")),
                 (first("P/Q/R.BIN"), first("S/T/U.BIN")))
        for copy in range(fats):
            fat = sector * (reserved + copy * per_fat)
            for source, target in links:
                f.seek(fat + 2 * source)
                f.write(target.to_bytes(2, "little"))
        shared, entry = first("C.BIN"), short_entries(f, "D")["F.BIN"][0]
        f.seek(entry + 26)
        f.write(shared.to_bytes(2, "little"))
    copies = os.path.join(folder, "crossfolders-mcopy")
    for path in sizes:
        os.makedirs(os.path.dirname(os.path.join(copies, path)), exist_ok=True)
        run(["mcopy", "-i", image, "::/" + path, os.path.join(copies, path)])
    check = subprocess.run(["fsck.fat", "-n", image], capture_output=True, env=ENV, timeout=120,
                           stdin=subprocess.DEVNULL)  # exits 1: it finds the damage
    with open(os.path.join(folder, "crossfolders.fsck"), "wb") as f:
        f.write(check.stdout + check.stderr)


def make_deep(folder, levels):
    image = os.path.join(folder, f"deep{levels}.img")
    blank(image, MIB)
    run(["mkfs.fat", "-F", "12", "-s", "1", "-n", "DEEP", image])
    chain = ["::"]
    for level in range(1, levels + 1):
        chain.append(f"{chain[-1]}/D{level}")
    run(["mmd", "-i", image] + chain[1:])
    with tempfile.TemporaryDirectory() as work:
        for name, seed, target in (("TOP.TXT", 60, "::/"), ("BOTTOM.TXT", 61, chain[-1] + "/")):
            source = os.path.join(work, name)
            with open(source, "wb") as f:
                f.write(payload(seed + levels, 3000))
            run(["mcopy", "-i", image, source, target])
    run(["fsck.fat", "-n", image])  # exits 1 when it finds anything amiss
    run(["mcopy", "-i", image, "::/TOP.TXT", os.path.join(folder, f"deep{levels}-TOP.TXT")])


def make_longnames(folder):
    image = os.path.join(folder, "longnames.img")
    blank(image, 34 * MIB)
    run(["mkfs.fat", "-F", "32", "-s", "1", "-n", "LONGNAMES", image])
    long_name = "\u65e5" * 255
    shortened = long_name[:76] + "~" + hashlib.sha256(long_name.encode()).hexdigest()[:16]
    with tempfile.TemporaryDirectory() as work:
        for name, data in (("x" * 255, payload(70, 2000)), (shortened, payload(71, 3000))):
            source = os.path.join(work, "source")
            with open(source, "wb") as f:
                f.write(data)
            run(["mcopy", "-i", image, source, "::/" + name])
    with open(image, "r+b") as f:
        data = bytearray(f.read())
    x, edited = "x".encode("utf-16-le"), 0
    for at in range(0, len(data), 32):
        slot = data[at:at + 32]
        if slot[11] != 0x0F:
            continue
        units = [bytes(slot[o:o + 2]) for o in (1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30)]
        if x not in units or any(u not in (x, b"\0\0", b"\xff\xff") for u in units):
            continue
        for o in (1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30):
            if data[at + o:at + o + 2] == x:
                data[at + o:at + o + 2] = "\u65e5".encode("utf-16-le")
                edited += 1
    if edited != 255:
        raise SystemExit(f"{image}: {edited} long-name units edited, not 255")
    with open(image, "r+b") as f:
        f.write(data)
    lines = []
    # fsck.fat -l names each file whole with its short name (sleuthkit cuts a name this long);
    # mtype reads it by the short name.
    for row in run(["fsck.fat", "-n", "-l", image]).stdout.decode("utf-8").splitlines():
        if not row.startswith("Checking file /") or not row.endswith(")") or " (" not in row:
            continue
        name, _, short = row[len("Checking file /"):-1].rpartition(" (")
        content = run(["mtype", "-i", image, "::/" + short]).stdout
        lines.append(f"f\t{name}\t{len(content)}\t{hashlib.sha256(content).hexdigest()}")
    if sorted(line.split("\t")[1] for line in lines) != sorted((long_name, shortened)):
        raise SystemExit(f"{image}: fsck.fat -l lists {lines}")
    with open(os.path.join(folder, "longnames.tree"), "w", encoding="utf-8") as f:
        f.write("\n".join(lines) + "\n")


def make_escapes(folder):
    image = os.path.join(folder, "escapes.img")
    blank(image, MIB)
    run(["mkfs.fat", "-F", "12", "-s", "1", image])
    files = (("\u202eevil.txt", payload(80, 140)), ("%E2%80%AEevil.txt", payload(81, 320)),
             ("\u00c9X.TXT", payload(82, 200)), ("%90X.Txt", payload(83, 260)))
    with tempfile.TemporaryDirectory() as work:
        for name, data in files:
            source = os.path.join(work, "source")
            with open(source, "wb") as f:
                f.write(data)
            run(["mcopy", "-i", image, source, "::/" + name])
    lines = []
    for row in run(["fsck.fat", "-n", "-l", image]).stdout.decode("utf-8").splitlines():
        if not row.startswith("Checking file /"):
            continue
        name = row[len("Checking file /"):]
        short = name
        if name.endswith(")") and " (" in name:
            name, _, short = name[:-1].rpartition(" (")
        content = run(["mtype", "-i", image, "::/" + short]).stdout
        lines.append(f"f\t{name}\t{len(content)}\t{hashlib.sha256(content).hexdigest()}")
    expected = sorted(f"f\t{n}\t{len(d)}\t{hashlib.sha256(d).hexdigest()}" for n, d in files)
    if sorted(lines) != expected:
        raise SystemExit(f"{image}: fsck.fat -l and mtype give {lines}")
    with open(os.path.join(folder, "escapes.tree"), "w", encoding="utf-8") as f:
        f.write("\n".join(lines) + "\n")


def gpt(image):
    run(["sgdisk", "-n", "1:2048:+1M", "-t", "1:8300", "-n", "2:0:+5M", "-t", "2:0700", image])


def mbr(image):
    script = ("label: dos\n"
              "start=2048, size=2048, type=83\n"
              "start=4096, size=12288, type=5\n"
              "start=6144, size=2048, type=83\n"
              "start=10240, size=6144, type=6\n")
    run(["sfdisk", image], input=script.encode())


def main():
    folder = sys.argv[1]
    os.makedirs(folder, exist_ok=True)
    for tool in ("mkfs.fat", "fsck.fat", "mcopy", "fls", "tsk_recover", "icat", "istat", "fsstat", "sgdisk", "sfdisk"):
        if shutil.which(tool) is None:
            sys.exit(f"{tool} is not installed")
    make_volume(folder, "fat12.img", 2 * MIB, ["-F", "12", "-s", "1", "-n", "SMALL"])
    make_volume(folder, "fat16.img", 8 * MIB, ["-F", "16", "-s", "1", "-n", "MIDDLE"])
    make_volume(folder, "fat32.img", 40 * MIB, ["-F", "32", "-s", "1", "-n", "LARGE"])
    make_volume(folder, "gpt-fat.img", 8 * MIB, ["-F", "16", "-s", "1"], gpt, 1)
    make_volume(folder, "mbr-fat.img", 8 * MIB, ["-F", "12", "-s", "4"], mbr, 2)
    make_damaged(folder)
    make_crosslinked(folder)
    make_crossfolders(folder)
    for levels in (65, 70):
        make_deep(folder, levels)
    make_longnames(folder)
    make_escapes(folder)


if __name__ == "__main__":
    main()
