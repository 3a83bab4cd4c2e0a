"""inspect on loop disks made with real tools: the partition listings agree with sfdisk, sgdisk
and mmls, the signatures of bare FAT32, NTFS, ext4 and LUKS volumes are named, --tail and
--spot-check add their sections, and garbage tables (a GPT entry count of 2^31, an EBR chain
that loops) end their listing with a warning instead of a crash or a hang.

Needs root and loop devices (skipped with the reason otherwise).
"""
import json
import os
import re
import shutil
import struct
import subprocess
import unittest

from loop_disks import LoopDisk, missing_requirement, sh
from ovl_e2e import CLI, byte_size, events, run, tempdir

SECTOR = 512


def sfdisk_mbr(image):
    # A primary partition, then an extended one holding two logical partitions.
    layout = "label: dos\n2048,4096,83\n6144,30720,5\n8192,8192,83\n18432,8192,7\n"
    subprocess.run(["sfdisk", "-q", image], input=layout, text=True, check=True, capture_output=True)


def sgdisk_gpt(image):
    sh("sgdisk", "-n", "1:2048:+1M", "-t", "1:ef00", "-c", "1:EFI", "-n", "2:0:+3M", "-t", "2:8300", "-c",
       "2:root data", "-n", "3:0:+1M", "-t", "3:0700", image)


class Inspect(unittest.TestCase):
    def setUp(self):
        reason = missing_requirement()
        if reason:
            self.skipTest("skipped: " + reason)
        self.folder = self.enterContext(tempdir())

    def need(self, *tools):
        for tool in tools:
            if shutil.which(tool) is None:
                self.skipTest(f"skipped: {tool} is not installed")

    def inspect(self, disk, *extra):
        """The report of a disk, checked to be the same on standard output and in the file."""
        out = os.path.join(self.folder, "report-%s.txt" % disk.name)
        r = run([CLI, "inspect", "--drive", str(disk.drive_number()), "--out", out] + list(extra))
        self.assertEqual(r.returncode, 0, r.stderr.decode())
        with open(out, "rb") as f:
            report = f.read().decode()
        self.assertEqual(r.stdout.decode(), report + "\nReport written to: " + out + "\n")
        return report

    def test_an_mbr_with_logical_partitions_is_listed_as_sfdisk_and_mmls_show_it(self):
        self.need("sfdisk", "mmls")
        disk = LoopDisk(self, self.folder, 19, prepare=sfdisk_mbr)
        report = self.inspect(disk)
        table = json.loads(sh("sfdisk", "-J", disk.image).stdout)["partitiontable"]["partitions"]
        listed = re.findall(r"  (MBR|Logical)\[(\d+)\]: type=0x([0-9a-f]{2})[^\n]*  startLBA=(\d+)  size=([^\n]+)\n",
                            report)
        self.assertEqual(len(listed), len(table), report)
        for (kind, index, kind_byte, start, size), part in zip(listed, table):
            number = int(part["node"].rsplit("img", 1)[1])
            self.assertEqual(int(index), number - 1 if kind == "MBR" else number)
            self.assertEqual(int(kind_byte, 16), int(part["type"], 16))
            self.assertEqual(int(start), part["start"])
            self.assertEqual(size, byte_size(part["size"] * SECTOR))
        self.assertIn("  MBR[1]: type=0x05 (Extended (CHS))  startLBA=6144  size=15.00 MiB\n", report)
        self.assertIn("  Logical[6]: type=0x07 (NTFS/exFAT/HPFS)  startLBA=18432  size=4.00 MiB\n", report)

        # mmls agrees on where every data partition starts.
        mmls = sh("mmls", "-t", "dos", disk.image).stdout
        starts = {int(m) for m in re.findall(r"^\d+:\s+\d+:\d+\s+0*(\d+)\s+\d+\s+\d+\s+(?:Linux \(0x83\)|NTFS)",
                                             mmls, re.M)}
        self.assertEqual(starts, {int(s) for k, _, t, s, _ in listed if t != "05"})

    def test_a_gpt_is_listed_as_sgdisk_shows_it(self):
        self.need("sgdisk")
        disk = LoopDisk(self, self.folder, 23, prepare=sgdisk_gpt)
        report = self.inspect(disk)
        self.assertIn("  GPT header present at LBA 1 ('EFI PART' magic)\n"
                      "  Protective MBR present at LBA 0 (expected)\n"
                      "  GPT: 128 entries, entrySize=128, entriesLBA=2\n", report)
        rows = re.findall(r"^\s+(\d+)\s+(\d+)\s+(\d+)\s+\S+ \S+\s+([0-9A-F]{4})\s+(.*)$",
                          sh("sgdisk", "-p", disk.image).stdout, re.M)
        self.assertEqual(len(rows), 3)
        names = {"EF00": "EFI System", "8300": "Linux filesystem", "0700": "Microsoft Basic Data"}
        for number, first, last, code, name in rows:
            size = byte_size((int(last) - int(first) + 1) * SECTOR)
            self.assertRegex(report, r"  GPT\[%d\]: [0-9a-f-]{36}\n          type=%s\n          firstLBA=%s  size=%s"
                             r"  name=\"%s\"\n" % (int(number) - 1, re.escape(names[code]), first, re.escape(size),
                                                   re.escape(name.strip())))

    def test_bare_volumes_are_named_by_their_signatures(self):
        cases = [
            ("mkfs.fat", ["mkfs.fat", "-F", "32"], "  FAT32        filesystem type 'FAT32   ' @offset 0x52\n", 41),
            ("mkntfs", ["mkntfs", "-F", "-Q"], "  NTFS         OEM ID 'NTFS    ' @offset 3\n", 42),
            ("mkfs.ext4", ["mkfs.ext4", "-q", "-F"], "  ext2/3/4     magic 0xEF53 @offset 0x438\n", 43),
            ("cryptsetup", ["cryptsetup", "luksFormat", "--batch-mode", "--type", "luks2", "--pbkdf", "pbkdf2",
                            "--pbkdf-force-iterations", "1000", "--key-file", "-"],
             "  LUKS         magic 'LUKS' @0, version=2\n", 44),
        ]
        for tool, command, line, size in cases:
            with self.subTest(tool):
                if shutil.which(tool) is None:
                    print(f"skipped: {tool} is not installed")
                    continue
                made = lambda image: subprocess.run(command + [image], input=b"secret", check=True,
                                                    capture_output=True)
                disk = LoopDisk(self, self.folder, size, prepare=made, name=tool + ".img")
                report = self.inspect(disk)
                self.assertIn("\n--- Filesystem signatures (whole-disk scan) ---\n" + line, report)
                self.assertNotIn("essentially zero", report)

    def test_tail_and_spot_check_add_their_sections(self):
        size = 37 * 1024 * 1024
        offsets = [i * size // 9 // SECTOR * SECTOR for i in range(1, 9)]

        def prepared(image):
            with open(image, "r+b") as f:
                f.seek(offsets[6] + 1000)  # inside the seventh sample
                f.write(b"\xff" * 16)
        disk = LoopDisk(self, self.folder, 37, prepare=prepared)
        report = self.inspect(disk, "--tail", "--spot-check", "8")
        self.assertIn("\n--- Tail inspection (last 1 MiB) ---\nRead 1048576 bytes from tail (disk offset %d onwards).\n\n"
                      "Windows LDM scan (dynamic disk private region):\n  PRIVHEAD copies found: 0\n" % (size - 1048576),
                      report)
        self.assertIn("\n--- Spot-check: 8 samples of 128 KiB across the device ---\n", report)
        samples = re.findall(r"  offset=(\d+) +\((.*?)\)  zero=([\d.]+)% (\[[A-Z -]+\])\n", report)
        self.assertEqual([int(s[0]) for s in samples], offsets)
        self.assertEqual([s[3] for s in samples], ["[ALL ZERO]"] * 6 + ["[NON-ZERO DATA]", "[ALL ZERO]"])
        self.assertIn("Spot-check summary: 7/8 samples fully zero.\n"
                      "Drive contains non-zero data beyond the head — archive it if contents matter.\n", report)
        self.assertIn("Drive head is essentially zero", report)

    def test_garbage_tables_end_their_listing_with_a_warning(self):
        self.need("sfdisk", "sgdisk")

        def huge_count(image):
            sgdisk_gpt(image)
            with open(image, "r+b") as f:
                f.seek(SECTOR + 80)
                f.write(struct.pack("<I", 1 << 31))
        disk = LoopDisk(self, self.folder, 29, prepare=huge_count, name="gpt.img")
        report = self.inspect(disk)
        self.assertIn("  GPT: 2147483648 entries, entrySize=128, entriesLBA=2\n"
                      "  (partition entry array extends beyond 128 KiB read — showing only entries that fit)\n"
                      "  GPT[0]: c12a7328-f81f-11d2-ba4b-00a0c93ec93b\n", report)

        def looping(image):
            sfdisk_mbr(image)
            # The first extended boot record (at the extended partition's start) links to itself.
            with open(image, "r+b") as f:
                f.seek(6144 * SECTOR + 446 + 16 + 8)
                f.write(struct.pack("<I", 0))
        disk = LoopDisk(self, self.folder, 31, prepare=looping, name="mbr.img")
        report = self.inspect(disk)
        self.assertIn("  Logical[5]: type=0x83 (Linux filesystem)  startLBA=8192  size=4.00 MiB\n", report)
        self.assertIn("  WARN: EBR chain loops back to LBA 6144; stopping\n", report)

    def test_porcelain_writes_only_the_result_and_the_default_report(self):
        disk = LoopDisk(self, self.folder, 33)
        temp = os.path.join(self.folder, "tmp")
        os.mkdir(temp)
        number = disk.drive_number()
        planted = os.path.join(temp, "ostrandvale-cli-inspect-%d.txt" % number)
        victim = os.path.join(self.folder, "victim")
        with open(victim, "w") as f:
            f.write("keep")
        os.symlink(victim, planted)
        r = run([CLI, "--porcelain", "inspect", "--drive", str(number)], env=dict(os.environ, TMPDIR=temp))
        self.assertEqual(r.returncode, 0, r.stderr.decode())
        result = [e for e in events(r.stdout) if e["e"] == "result"]
        self.assertEqual(result, [{"e": "result", "cmd": "inspect", "drive": number, "report": planted}])
        self.assertEqual([e["e"] for e in events(r.stdout)], ["hello", "result", "done"])
        self.assertFalse(os.path.islink(planted))
        with open(planted) as f:
            self.assertIn("=== Drive Inspection ===", f.read())
        with open(victim) as f:
            self.assertEqual(f.read(), "keep")

    def test_refusals(self):
        listed = {e["number"] for e in events(run([CLI, "--porcelain", "list-drives"]).stdout) if e["e"] == "drive"}
        absent = next(n for n in range(64) if n not in listed)
        cases = [(["--tail"], "inspect requires --drive N"), (["--drive", "-3"], "inspect requires --drive N")]
        # A well-formed number no drive has, within the disk numbers or beyond them, is not found.
        cases += [(["--drive", str(n)], "drive %d not found" % n) for n in (absent, 99, 1000064) if n not in listed]
        for args, message in cases:
            r = run([CLI, "inspect"] + args)
            self.assertEqual(r.returncode, 2)
            self.assertIn(message, r.stderr.decode())
            self.assertNotIn("invalid physical drive number", r.stderr.decode())


if __name__ == "__main__":
    unittest.main()
