"""browse without --volume on disks holding FAT volumes made by mkfs.fat (whole-image, inside a
GPT partition and inside a logical partition of an MBR disk): each FAT volume is listed as
"FAT" at the place sfdisk -J finds its partition. On a volume damaged after mcopy filled it, what
the reader cannot take as stored is listed and extracted with a note instead of vanishing or
passing silently."""
import hashlib
import os
import unittest

from ovl_e2e import events
from reader_volumes import ReaderVolumes, cli, image_volumes
from test_browse_volumes import sfdisk_partitions
from test_extract_files import report_lines

SHARED = "FAT chain shares clusters with {}, so the bytes may belong to it"
DOT_NOTE = "the directory entry is named \".\" where no such link belongs (a damaged directory); listed as %2E"
LONG_NOTE = ("the long name cannot be a file name here (a reserved or control character, a final dot or space, "
             "or a device name); listed under its short name")


class BrowseFatVolumes(ReaderVolumes, unittest.TestCase):
    FIXTURES = "make_fat_fixtures.py"
    TOOLS = ("mkfs.fat", "mcopy", "fls", "tsk_recover", "icat", "istat", "fsstat", "sgdisk", "sfdisk")

    def volumes(self, name):
        archive = self.archive(name)
        console = cli(["browse", archive])
        self.assertEqual(console.returncode, 0, console.stderr)
        return image_volumes(archive), console.stdout.decode()

    def fat_place(self, name):
        with open(os.path.join(self.disks, name + ".volume")) as f:
            offset, length = (int(x) for x in f.read().split())
        return offset, length

    def test_a_whole_image_fat_volume_is_the_one_volume(self):
        for name in ("fat12", "fat32"):
            with self.subTest(disk=name):
                volumes, console = self.volumes(name)
                offset, length = self.fat_place(name)
                self.assertEqual(volumes, [{"e": "image-volume", "number": 1, "offset": offset, "length": length,
                                            "filesystem": "FAT"}])
                self.assertEqual(console, "1  FAT  %.2f MiB\n" % (length / (1 << 20)))

    def test_fat_inside_gpt_and_mbr_logical_partitions(self):
        # the GPT disk's second partition; the MBR disk's second logical partition (third volume)
        for name, fat_number in (("gpt-fat", 2), ("mbr-fat", 3)):
            with self.subTest(disk=name):
                volumes, console = self.volumes(name)
                image = os.path.join(self.disks, name + ".img")
                self.assertEqual([(v["offset"], v["length"]) for v in volumes], sfdisk_partitions(image))
                self.assertEqual([v["number"] for v in volumes if v["filesystem"] == "FAT"], [fat_number])
                self.assertEqual((volumes[fat_number - 1]["offset"], volumes[fat_number - 1]["length"]),
                                 self.fat_place(name))
                self.assertIn(f"{fat_number}  FAT  ", console)

    def test_damaged_names_and_shared_chains_are_listed_and_reported(self):
        archive = self.archive("damaged")
        r = cli(["--porcelain", "browse", archive, "--volume", "1", "--path", "/"])
        self.assertEqual(r.returncode, 0, r.stderr)
        listed = {e["path"]: e["size"] for e in events(r.stdout) if e["e"] == "image-file"}
        self.assertEqual(listed, {"first.txt": 1500, "second.txt": 12, "%2E": 19, "COLONI~1.TXT": 12})
        note = " ".join(e["msg"] for e in events(r.stdout) if e["e"] == "log")
        self.assertIn(f"%2E ({DOT_NOTE})", note)
        self.assertIn(f"COLONI~1.TXT ({LONG_NOTE})", note)

        out = self.new_output()
        r = cli(["extract-files", archive, out, "--volume", "1", "--path", "/"])
        self.assertEqual(r.returncode, 2, r.stderr)  # the shared chain leaves two files incomplete
        self.assertIn("Extracted 4 files; 2 incomplete.", r.stderr.decode())
        lines = {l["path"]: l for l in report_lines(out)[1:-1]}
        self.assertEqual({p: (l["state"], l["detail"]) for p, l in lines.items()},
                         {"first.txt": ("partial", SHARED.format("second.txt")),
                          "second.txt": ("partial", SHARED.format("first.txt")),
                          "%2E": ("intact", DOT_NOTE), "COLONI~1.TXT": ("intact", LONG_NOTE)})
        with open(os.path.join(out, "files", "%2E"), "rb") as f:
            self.assertEqual(f.read(), b"an entry named dot\n")
        self.assertEqual(lines["%2E"]["output_sha256"], hashlib.sha256(b"an entry named dot\n").hexdigest())


if __name__ == "__main__":
    unittest.main()
