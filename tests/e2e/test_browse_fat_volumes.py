"""browse without --volume on disks holding FAT volumes made by mkfs.fat (whole-image, inside a
GPT partition and inside a logical partition of an MBR disk): each FAT volume is listed as
"FAT" at the place sfdisk -J finds its partition."""
import os
import unittest

from reader_volumes import ReaderVolumes, cli, image_volumes
from test_browse_volumes import sfdisk_partitions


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


if __name__ == "__main__":
    unittest.main()
