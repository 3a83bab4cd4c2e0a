"""The demo disk script: a GPT image with a FAT32 and an ext4 partition holding the demo files,
checked with sfdisk, mtools and debugfs, the same on every run."""
import hashlib
import json
import os
import shutil
import subprocess
import unittest

from ovl_e2e import SOURCE_DIR, tempdir

SCRIPT = os.path.join(SOURCE_DIR, "tools", "make-demo-image.sh")
TOOLS = ("sfdisk", "mformat", "mcopy", "mdir", "mtype", "mke2fs", "debugfs")
SECTOR = 512


def tool_path():
    return os.environ.get("PATH", "") + ":/usr/sbin:/sbin"


def missing_tools():
    return [t for t in TOOLS if shutil.which(t, path=tool_path()) is None]


def run(argv):
    return subprocess.run(argv, capture_output=True, timeout=120, env=dict(os.environ, PATH=tool_path()))


def sha256_of(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


@unittest.skipIf(missing_tools(), "skipped: not installed: %s" % " ".join(missing_tools()))
class DemoImage(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempdir()
        cls.image = os.path.join(cls.dir.name, "demo.img")
        r = run(["bash", SCRIPT, cls.image])
        assert r.returncode == 0, r.stderr.decode()
        table = json.loads(run(["sfdisk", "--json", cls.image]).stdout)["partitiontable"]
        cls.table = table

    @classmethod
    def tearDownClass(cls):
        cls.dir.cleanup()

    def test_gpt_holds_a_fat32_and_an_ext4_partition(self):
        self.assertEqual(os.path.getsize(self.image), 64 << 20)
        self.assertEqual(self.table["label"], "gpt")
        parts = self.table["partitions"]
        self.assertEqual([p["type"] for p in parts],
                         ["EBD0A0A2-B9E5-4433-87C0-68B6B72699C7", "0FC63DAF-8483-4772-8E79-3D69D8477DE4"])
        self.assertEqual([(p["start"], p["size"]) for p in parts], [(2048, 73728), (75776, 53248)])
        self.assertLessEqual(parts[1]["start"] + parts[1]["size"] - 1, self.table["lastlba"])

    def test_fat32_partition_holds_the_files(self):
        fat = "%s@@%d" % (self.image, self.table["partitions"][0]["start"] * SECTOR)
        info = run(["minfo", "-i", fat, "::"]).stdout.decode()
        self.assertIn("sectors per fat: 0", info)  # FAT32 keeps its size in the extended field
        listing = run(["mdir", "-i", fat, "-/", "-b", "::"])
        self.assertEqual(listing.returncode, 0, listing.stderr.decode())
        self.assertEqual(sorted(listing.stdout.decode().split()), ["::/PHOTOS/", "::/PHOTOS/LABEL.TXT", "::/README.TXT"])
        readme = run(["mtype", "-i", fat, "::/README.TXT"]).stdout
        self.assertTrue(readme.startswith(b"Demo disk for Ostrandvale."), readme)

    def test_ext4_partition_holds_the_files(self):
        ext = "%s?offset=%d" % (self.image, self.table["partitions"][1]["start"] * SECTOR)
        names = {}
        for folder in ("/", "/notes", "/data"):
            r = run(["debugfs", "-R", "ls -p " + folder, ext])
            self.assertEqual(r.returncode, 0, r.stderr.decode())
            # ls -p: /inode/mode/uid/gid/name/size/
            names[folder] = sorted(line.split("/")[5] for line in r.stdout.decode().splitlines()
                                   if line.startswith("/") and line.split("/")[5] not in (".", ".."))
        self.assertEqual(names, {"/": ["data", "lost+found", "notes"], "/notes": ["hello.txt", "why.txt"],
                                 "/data": ["lines.txt"]})
        hello = run(["debugfs", "-R", "cat /notes/hello.txt", ext]).stdout
        self.assertEqual(hello, b"Hello from the ext4 partition of the demo disk.\n")
        sb = run(["debugfs", "-R", "stats", ext]).stdout.decode()
        self.assertIn("Filesystem volume name:   demo-ext4", sb)
        self.assertIn("Block count:              6656", sb)

    def test_a_second_run_gives_the_same_bytes_and_an_existing_file_is_kept(self):
        again = os.path.join(self.dir.name, "again.img")
        r = run(["bash", SCRIPT, again])
        self.assertEqual(r.returncode, 0, r.stderr.decode())
        self.assertEqual(sha256_of(again), sha256_of(self.image))
        r = run(["bash", SCRIPT, again])
        self.assertNotEqual(r.returncode, 0)
        self.assertIn(b"already exists", r.stderr)


if __name__ == "__main__":
    unittest.main()
