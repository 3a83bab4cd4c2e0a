"""browse on APFS containers made by mkapfs, one of them given a second volume by the fixture
builder (tools/make_apfs_fixtures.py; every container passes apfsck): the image holds one APFS
volume, and its root lists one folder per volume of the container, named as fsapfsinfo names
them, volumes sharing a name told apart by their slot."""
import os
import shutil
import subprocess
import sys
import unittest

from ovl_e2e import CLI, SOURCE_DIR, capture_image, events, run, tempdir

TOOLS = ("mkapfs", "apfsck", "fsapfsinfo")
DISKS = ("apfs1", "apfs2")


def cli(args):
    return run([CLI] + args, unprivileged=True, stdin=subprocess.DEVNULL)


class ApfsVolumes(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        missing = [t for t in TOOLS if shutil.which(t) is None]
        if missing:
            raise unittest.SkipTest(f"skipped: {', '.join(missing)} not installed")
        cls.work = tempdir()
        os.chmod(cls.work.name, 0o755)  # the archives are made and read by an unprivileged user
        cls.disks = os.path.join(cls.work.name, "disks")
        made = subprocess.run([sys.executable, os.path.join(SOURCE_DIR, "tools", "make_apfs_fixtures.py"), cls.disks],
                              capture_output=True)
        assert made.returncode == 0, made.stderr
        cls.archives = {name: capture_image(os.path.join(cls.disks, name + ".img"),
                                            os.path.join(cls.work.name, "out-" + name)) for name in DISKS}

    @classmethod
    def tearDownClass(cls):
        cls.work.cleanup()

    def test_the_container_is_one_apfs_volume_of_the_image(self):
        for name in DISKS:
            with self.subTest(disk=name):
                r = cli(["--porcelain", "browse", self.archives[name]])
                self.assertEqual(r.returncode, 0, r.stderr)
                size = os.path.getsize(os.path.join(self.disks, name + ".img"))
                self.assertEqual([e for e in events(r.stdout) if e["e"] == "image-volume"],
                                 [{"e": "image-volume", "number": 1, "offset": 0, "length": size,
                                   "filesystem": "APFS"}])

    def test_the_root_lists_one_folder_per_volume_as_fsapfsinfo_names_them(self):
        for name in DISKS:
            with self.subTest(disk=name):
                with open(os.path.join(self.disks, name + ".volumes"), encoding="utf-8") as f:
                    names = f.read().splitlines()
                # Volumes sharing a name get their slot (the fixtures fill slots in order).
                expected = [n if names.count(n) == 1 else f"{n} (volume {i})" for i, n in enumerate(names)]
                r = cli(["--porcelain", "browse", self.archives[name], "--volume", "1", "--path", "/"])
                self.assertEqual(r.returncode, 0, r.stderr)
                listed = [(e["path"], e["directory"]) for e in events(r.stdout) if e["e"] == "image-file"]
                self.assertEqual(sorted(listed), sorted((n, True) for n in expected))


if __name__ == "__main__":
    unittest.main()
