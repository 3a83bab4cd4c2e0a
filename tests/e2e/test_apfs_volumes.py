"""browse on APFS containers made by mkapfs, one of them given a second volume by the fixture
builder (tools/make_apfs_fixtures.py; every container passes apfsck): the image holds one APFS
volume, and its root lists one folder per volume of the container, named as fsapfsinfo names
them, volumes sharing a name told apart by their slot."""
import os
import unittest

from ovl_e2e import events
from reader_volumes import ReaderVolumes, cli, image_volumes, whole_image_volume

DISKS = ("apfs1", "apfs2")


class ApfsVolumes(ReaderVolumes, unittest.TestCase):
    FIXTURES = "make_apfs_fixtures.py"
    TOOLS = ("mkapfs", "apfsck", "fsapfsinfo")

    def test_the_container_is_one_apfs_volume_of_the_image(self):
        for name in DISKS:
            with self.subTest(disk=name):
                self.assertEqual(image_volumes(self.archive(name)), whole_image_volume(self.image(name), "APFS"))

    def test_the_root_lists_one_folder_per_volume_as_fsapfsinfo_names_them(self):
        for name in DISKS:
            with self.subTest(disk=name):
                with open(os.path.join(self.disks, name + ".volumes"), encoding="utf-8") as f:
                    names = f.read().splitlines()
                # Volumes sharing a name get their slot (the fixtures fill slots in order).
                expected = [n if names.count(n) == 1 else f"{n} (volume {i})" for i, n in enumerate(names)]
                r = cli(["--porcelain", "browse", self.archive(name), "--volume", "1", "--path", "/"])
                self.assertEqual(r.returncode, 0, r.stderr)
                listed = [(e["path"], e["directory"]) for e in events(r.stdout) if e["e"] == "image-file"]
                self.assertEqual(sorted(listed), sorted((n, True) for n in expected))


if __name__ == "__main__":
    unittest.main()
