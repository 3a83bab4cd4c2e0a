"""browse, extract-files and catalog-files on ISO 9660 images made by xorriso and genisoimage
(tools/make_iso9660_fixtures.py): browse lists each folder as xorriso and 7-Zip extract it,
extract-files writes every file with the SHA-256 of their copies, catalog-files marks every file
intact and the Rock Ridge symbolic link with its reason; a hybrid image's MBR partitions show
beside its ISO 9660 volume."""
import unittest

from reader_volumes import ReaderVolumes, cli, image_volumes

DISKS = {"xorriso-rj": "ISO 9660 (Rock Ridge)", "plain": "ISO 9660", "rr": "ISO 9660 (Rock Ridge)",
         "joliet": "ISO 9660 (Joliet)", "rr-joliet": "ISO 9660 (Rock Ridge)", "hybrid": "ISO 9660 (Rock Ridge)"}
LINK_REASON = "Rock Ridge symbolic links and special files are not extracted"


class Iso9660Volumes(ReaderVolumes, unittest.TestCase):
    FIXTURES = "make_iso9660_fixtures.py"
    TOOLS = ("xorriso", "genisoimage", "isoinfo", "7zz", "mkfs.fat")

    def test_browse_lists_each_folder_as_the_peer_tools_extract_it(self):
        for name in DISKS:
            with self.subTest(disk=name):
                # A symbolic link is listed with no size.
                self.check_listing(self.archive(name), self.tree(name), other_size=0)

    def test_browse_names_the_tree_it_serves(self):
        r = cli(["browse", self.archive("rr-joliet"), "--volume", "1", "--path", "/"])
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("Serving Rock Ridge names; the Joliet tree of this disc is not shown.", r.stderr.decode())
        r = cli(["browse", self.archive("joliet"), "--volume", "1", "--path", "/"])
        self.assertIn("Serving Joliet names; the plain ISO 9660 tree of this disc is not shown.", r.stderr.decode())

    def test_the_hybrid_image_shows_its_iso_volume_and_its_mbr_partitions(self):
        volumes = image_volumes(self.archive("hybrid"))
        self.assertEqual((volumes[0]["offset"], volumes[0]["filesystem"]), (0, "ISO 9660"))
        self.assertIn("FAT", [v["filesystem"] for v in volumes])

    def test_extract_files_writes_every_file_with_the_peer_tools_digest(self):
        for name in DISKS:
            with self.subTest(disk=name):
                truth = self.tree(name)
                tops = [p for p, v in truth.items() if "/" not in p and v != "o"]
                # A symbolic link stops a whole extraction, so the tree goes one top entry at a time.
                roots = sorted(tops) if "o" in truth.values() else ["/"]
                self.check_extraction(self.archive(name), roots, truth, DISKS[name])

    def test_a_symbolic_link_stops_the_extraction_naming_itself(self):
        out = self.new_output()
        r = cli(["extract-files", self.archive("rr"), out, "--volume", "1", "--path", "/"])
        self.assertEqual(r.returncode, 2, r.stderr)
        self.assertIn("fast link: " + LINK_REASON, r.stderr.decode())

    def test_the_catalog_marks_every_file_intact_and_the_link_with_its_reason(self):
        for name in DISKS:
            with self.subTest(disk=name):
                self.check_catalog(self.archive(name), self.tree(name), LINK_REASON)


if __name__ == "__main__":
    unittest.main()
