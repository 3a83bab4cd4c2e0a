"""browse without --volume end to end: disks made by sgdisk, sfdisk, parted, mkfs.fat, mke2fs and
cryptsetup are archived with `archive --from-image`, and the volumes browse lists are the
partitions that sfdisk -J, sgdisk -p and partx find in the same disks."""
import hashlib
import json
import os
import re
import shutil
import subprocess
import unittest

from ovl_e2e import CLI, capture_image, events, fixture_disks, run, tempdir
from test_survival_documents import utf16_order

MiB = 1 << 20


def browse(args, unprivileged=True):
    return run([CLI] + args, unprivileged=unprivileged, stdin=subprocess.DEVNULL)


def sfdisk_partitions(image):
    """(offset, length) in bytes of each data partition sfdisk lists, extended containers left out."""
    table = json.loads(subprocess.run(["sfdisk", "-J", image], check=True, capture_output=True).stdout)
    table = table["partitiontable"]
    return [(p["start"] * table["sectorsize"], p["size"] * table["sectorsize"]) for p in table["partitions"]
            if p["type"].lower() not in ("5", "f", "85")]


def sgdisk_partitions(image):
    printed = subprocess.run(["sgdisk", "-p", image], check=True, capture_output=True).stdout.decode()
    sector = int(re.search(r"Sector size \(logical\): (\d+) bytes", printed).group(1))
    rows = re.findall(r"^\s+\d+\s+(\d+)\s+(\d+)\s", printed, re.MULTILINE)
    return [(int(start) * sector, (int(end) - int(start) + 1) * sector) for start, end in rows]


def partx_data_partitions(image):
    rows = subprocess.run(["partx", "-g", "-b", "-o", "START,SECTORS,TYPE", image], check=True,
                          capture_output=True).stdout.decode().split("\n")
    fields = [row.split() for row in rows if row.strip()]
    return [(int(start) * 512, int(sectors) * 512) for start, sectors, kind in fields
            if kind not in ("Apple_partition_map", "Apple_Free")]


def size_text(length):
    """The console's size: binary units with two decimals."""
    units = ["B", "KiB", "MiB", "GiB"]
    value, unit = float(length), 0
    while value >= 1024 and unit + 1 < len(units):
        value /= 1024
        unit += 1
    return f"{length} B" if unit == 0 else f"{value:.2f} {units[unit]}"


def move_chunk_into_folder(archive, folder, separator):
    """The archive's one chunk moved into `folder` of the archive and named there in manifest.toml
    with `separator`, as another build may record it; the optional frame index, which names the
    chunk as this build does, is left out; MANIFEST.sha256 lists the result in its order. The
    archive is handed to the account the reading commands run as. Returns the chunk's name."""
    manifest_path = os.path.join(archive, "manifest.toml")
    with open(manifest_path, encoding="utf-8") as f:
        manifest = f.read()
    (part,) = re.findall(r'^filename = "([^"]+)"$', manifest, re.MULTILINE)
    os.mkdir(os.path.join(archive, folder))
    os.rename(os.path.join(archive, part), os.path.join(archive, folder, part))
    toml_name = folder + ("\\\\" if separator == "\\" else "/") + part
    with open(manifest_path, "w", encoding="utf-8") as f:
        f.write(manifest.replace(f'filename = "{part}"', f'filename = "{toml_name}"'))
    os.remove(os.path.join(archive, "image.index"))
    lines = []
    with open(os.path.join(archive, "MANIFEST.sha256"), encoding="utf-8") as f:
        listed = f.read().splitlines()
    for line in listed:
        path = line[66:]
        if path == "image.index":
            continue
        if path in ("manifest.toml", part):
            path = path if path == "manifest.toml" else folder + "/" + part
            with open(os.path.join(archive, path), "rb") as f:
                line = hashlib.sha256(f.read()).hexdigest() + "  " + path
        lines.append(line)
    lines.sort(key=lambda line: utf16_order(line[66:]))
    with open(os.path.join(archive, "MANIFEST.sha256"), "w", encoding="utf-8") as f:
        f.write("\n".join(lines) + "\n")
    if os.geteuid() == 0:
        subprocess.run(["chown", "-R", "65534:65534", os.path.dirname(archive)], check=True)
    return part


class BrowseVolumes(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempdir()
        os.chmod(cls.work.name, 0o755)  # the archives are made and read by an unprivileged user
        cls.disks = fixture_disks("make_partition_fixtures.py", os.path.join(cls.work.name, "disks"))
        cls.archives = {}

    @classmethod
    def tearDownClass(cls):
        cls.work.cleanup()

    def archive_of(self, name):
        """The archive of disk `name` (made once); skips when the tool that makes the disk is missing."""
        if name in self.archives:
            return self.archives[name]
        image = os.path.join(self.disks, name)
        if not os.path.exists(image):
            self.skipTest(f"skipped: the tool that makes {name} is not installed")
        self.archives[name] = capture_image(image, os.path.join(self.work.name, "out-" + name))
        return self.archives[name]

    def volume_events(self, name):
        r = browse(["--porcelain", "browse", self.archive_of(name)])
        self.assertEqual(r.returncode, 0, r.stderr)
        return [e for e in events(r.stdout) if e["e"] == "image-volume"]

    def test_partitioned_disks_list_the_partitions_the_standard_tools_find(self):
        tools = {"gpt.img": [sfdisk_partitions, sgdisk_partitions], "mbr.img": [sfdisk_partitions],
                 "mac.img": [partx_data_partitions]}
        for name, listers in tools.items():
            with self.subTest(disk=name):
                image = os.path.join(self.disks, name)
                volumes = self.volume_events(name)
                self.assertEqual([v["number"] for v in volumes], list(range(1, len(volumes) + 1)))
                self.assertEqual({v["filesystem"] for v in volumes}, {"unsupported filesystem"})
                for lister in listers:
                    if shutil.which(lister.__name__.split("_")[0]) is None:
                        continue
                    self.assertEqual([(v["offset"], v["length"]) for v in volumes], lister(image), lister.__name__)
        # the partitions of the MBR disk: one primary, then the two logical ones of the extended one
        self.assertEqual(len(self.volume_events("mbr.img")), 3)
        self.assertEqual(len(self.volume_events("gpt.img")), 3)

    def test_console_lines_name_each_volume_with_its_size(self):
        r = browse(["browse", self.archive_of("mbr.img")])
        self.assertEqual(r.returncode, 0, r.stderr)
        expected = "".join(f"{i}  unsupported filesystem  {size_text(length)}\n"
                           for i, (_, length) in enumerate(sfdisk_partitions(os.path.join(self.disks, "mbr.img")), 1))
        self.assertEqual(r.stdout.decode(), expected)
        self.assertEqual(expected.split("\n")[0], "1  unsupported filesystem  512.00 KiB")

    def test_disks_without_a_partition_table_are_one_volume(self):
        cases = [("blank.img", 4 * MiB, "unsupported filesystem"), ("ext4.img", 4 * MiB, "ext2/3/4"),
                 ("luks.img", 20 * MiB, "LUKS (encrypted; not opened)")]
        for name, length, filesystem in cases:
            with self.subTest(disk=name):
                self.assertEqual(self.volume_events(name),
                                 [{"e": "image-volume", "number": 1, "offset": 0, "length": length,
                                   "filesystem": filesystem}])

    def test_whole_image_fat_is_one_fat_volume(self):
        # mkfs.fat ends its boot sector in 0x55 0xAA like an empty MBR; the FAT probe names it first.
        r = browse(["browse", self.archive_of("fat.img")])
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout.decode(), "1  FAT  4.00 MiB\n")

    def test_an_encrypted_volume_is_listed_but_not_opened(self):
        r = browse(["browse", self.archive_of("luks.img"), "--volume", "1"])
        self.assertEqual(r.returncode, 2)
        self.assertIn(b"LUKS (encrypted; not opened); use whole-image extract or mounting for this volume", r.stderr)
        r = browse(["browse", self.archive_of("luks.img"), "--volume", "2"])
        self.assertEqual(r.returncode, 2)
        self.assertIn(b"volume number not found; run browse without --volume to list volumes", r.stderr)

    def test_chunks_in_a_folder_of_the_archive_are_read_by_every_command(self):
        """Manifests of other builds name a chunk in a folder of the archive, with '\\' or '/':
        verify, extract and browse read the archive alike, and repair makes the missing PAR2 set
        beside the chunk, where verify finds it healthy."""
        template = self.archive_of("fat.img")
        with open(os.path.join(self.disks, "fat.img"), "rb") as f:
            raw = f.read()
        for separator in ("\\", "/"):
            with self.subTest(separator=separator):
                archive = os.path.join(self.work.name, "nested-" + ("backslash" if separator == "\\" else "slash"),
                                       os.path.basename(template))
                shutil.copytree(template, archive)
                part = move_chunk_into_folder(archive, "older", separator)
                r = run([CLI, "verify", archive], unprivileged=True)
                self.assertEqual(r.returncode, 0, r.stderr)
                output = os.path.join(os.path.dirname(archive), "disk.img")
                r = run([CLI, "extract", archive, output], unprivileged=True)
                self.assertEqual(r.returncode, 0, r.stderr)
                with open(output, "rb") as f:
                    self.assertEqual(f.read(), raw)
                r = browse(["browse", archive])
                self.assertEqual((r.returncode, r.stdout.decode()), (0, "1  FAT  4.00 MiB\n"), r.stderr)

                r = run([CLI, "repair", archive])
                self.assertEqual(r.returncode, 0, r.stderr)
                sets = [n for n in os.listdir(os.path.join(archive, "older")) if n.endswith(".par2")]
                self.assertIn(part + ".par2", sets)
                self.assertEqual([n for n in os.listdir(archive) if n.endswith(".par2")], [])
                r = run([CLI, "verify", archive], unprivileged=True)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertIn(b" par2_sets=1 par2_healthy=1 ", r.stdout)
                r = browse(["browse", archive])
                self.assertEqual((r.returncode, r.stdout.decode()), (0, "1  FAT  4.00 MiB\n"), r.stderr)

    def test_command_line_faults(self):
        archive = self.archive_of("blank.img")
        cases = [
            (["browse"], "browse requires <archive-dir>"),
            (["browse", archive, "--path", "docs"], "select --volume N and --path (use / for the root)"),
            (["browse", archive, "--volume", "0"], "volume number must be between 1 and 256"),
            (["browse", archive, "--volume", "257"], "volume number must be between 1 and 256"),
            (["browse", archive, "--volume", "x"], "invalid integer for --volume: x"),
            (["browse", archive, "--volume"], "missing value for --volume"),
            (["browse", archive, "--volume", "1", "--path", "/docs"],
             "use a relative image path, or / for the root: /docs\n"),
            (["browse", archive, "--volume", "1", "--path", "docs/"],
             "use a relative image path, or / for the root: docs/\n"),
            (["browse", archive, "--color"], "unknown argument: --color"),
            (["browse", os.path.join(self.work.name, "nothing-here")],
             "archive directory not found: " + os.path.join(self.work.name, "nothing-here")),
        ]
        for args, message in cases:
            with self.subTest(args=args[1:]):
                r = browse(args)
                self.assertEqual(r.returncode, 2, r.stderr)
                self.assertIn(message.encode(), r.stderr)

    @unittest.skipUnless(os.geteuid() == 0, "skipped: the refusal of root needs a root test run")
    def test_root_is_refused_before_the_archive_is_read(self):
        r = browse(["browse", "/nonexistent", "--color"], unprivileged=False)
        self.assertEqual(r.returncode, 2)
        self.assertIn(b"browse and extract-files must run from a terminal without administrator or root privileges",
                      r.stderr)


if __name__ == "__main__":
    unittest.main()
