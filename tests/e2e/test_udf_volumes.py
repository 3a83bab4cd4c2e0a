"""browse, extract-files and catalog-files on UDF volumes: a genisoimage -udf -R -J bridge disc
(long and non-ASCII names, a 300-entry folder, deep folders, empty files) compared with what 7zz
lists and extracts from it, and mkudffs volumes with 512, 2048 and 4096-byte blocks, a sparable
volume and a write-once volume with a virtual allocation table, which is refused
(tools/make_udf_fixtures.py)."""
import os
import unittest

from ovl_e2e import events
from reader_volumes import ReaderVolumes, cli, image_volumes, whole_image_volume
from test_extract_files import host_tree, read_tree

EMPTY_VOLUMES = ("hd512.img", "hd2048.img", "hd4096.img", "cdrw.img")


class UdfVolumes(ReaderVolumes, unittest.TestCase):
    FIXTURES = "make_udf_fixtures.py"
    TOOLS = ("genisoimage", "mkudffs", "udfinfo", "7zz")

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.truth = read_tree(os.path.join(cls.disks, "bridge.tree"))

    def image(self, name):
        return os.path.join(self.disks, name)  # the names carry their endings

    def test_udf_volumes_open_and_write_once_volumes_are_refused(self):
        for name in ("bridge.iso",) + EMPTY_VOLUMES:
            with self.subTest(volume=name):
                self.assertEqual(image_volumes(self.archive(name)), whole_image_volume(self.image(name), "UDF"))
        for name in EMPTY_VOLUMES:
            with self.subTest(volume=name):
                r = cli(["--porcelain", "browse", self.archive(name), "--volume", "1", "--path", "/"])
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual([e for e in events(r.stdout) if e["e"] == "image-file"], [])
        r = cli(["browse", self.archive("bdr.img"), "--volume", "1", "--path", "/"])
        self.assertNotEqual(r.returncode, 0)
        self.assertIn("UDF virtual partitions (write-once media) are not supported", r.stderr.decode())

    def test_browse_lists_each_folder_as_7zz_does(self):
        listed_all = self.check_listing(self.archive("bridge.iso"), self.truth)
        self.assertEqual(set(listed_all), set(self.truth))
        self.assertEqual(len([p for p in listed_all if p.startswith("many/")]), 300)

    def test_extract_files_writes_every_file_as_7zz_extracts_it(self):
        out, = self.check_extraction(self.archive("bridge.iso"), ["/"], self.truth, "UDF 1.02")
        self.assertEqual(host_tree(os.path.join(out, "files")),
                         {p: (None if v is None else v[1]) for p, v in self.truth.items()})

    def test_the_catalog_lists_every_entry_intact_with_its_size(self):
        self.check_catalog(self.archive("bridge.iso"), self.truth)


if __name__ == "__main__":
    unittest.main()
