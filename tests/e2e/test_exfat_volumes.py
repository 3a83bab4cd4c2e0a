"""browse and extract-files on exFAT volumes made by mkfs.exfat (4 KiB and 128 KiB clusters) and
filled through exfat-fuse on a loop device (tools/make_exfat_fixtures.py; needs root and
/dev/fuse): browse lists what the mounted volume and fls -r -p show, extract-files writes every
file with the SHA-256 of its mounted copy."""
import os
import shutil
import subprocess
import sys
import unittest

from ovl_e2e import CLI, SOURCE_DIR, capture_image, events, open_folder, run, tempdir
from test_extract_files import host_tree, read_tree, report_lines
from test_image_catalog import parse_catalog

TOOLS = ("mkfs.exfat", "fsck.exfat", "mount.exfat-fuse", "losetup", "fls", "istat")
DISKS = ("exfat4k", "exfat128k")


def cli(args):
    return run([CLI] + args, unprivileged=True, stdin=subprocess.DEVNULL)


class ExfatVolumes(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        missing = [t for t in TOOLS if shutil.which(t) is None]
        if missing:
            raise unittest.SkipTest(f"skipped: {', '.join(missing)} not installed")
        if os.geteuid() != 0 or not os.path.exists("/dev/fuse"):
            raise unittest.SkipTest("skipped: filling exFAT volumes through exfat-fuse needs root and /dev/fuse")
        cls.work = tempdir()
        os.chmod(cls.work.name, 0o755)  # the archives are made and read by an unprivileged user
        cls.disks = os.path.join(cls.work.name, "disks")
        made = subprocess.run([sys.executable, os.path.join(SOURCE_DIR, "tools", "make_exfat_fixtures.py"), cls.disks],
                              capture_output=True)
        assert made.returncode == 0, made.stderr
        cls.archives = {name: capture_image(os.path.join(cls.disks, name + ".img"),
                                            os.path.join(cls.work.name, "out-" + name)) for name in DISKS}
        cls.outputs = open_folder(os.path.join(cls.work.name, "outputs"))

    @classmethod
    def tearDownClass(cls):
        cls.work.cleanup()

    def truth(self, name):
        """{path: None for a folder, (size, sha256) for a file} as the mounted volume shows it."""
        return read_tree(os.path.join(self.disks, name + ".tree"))

    def test_the_volume_is_named_exfat(self):
        for name in DISKS:
            with self.subTest(disk=name):
                r = cli(["--porcelain", "browse", self.archives[name]])
                self.assertEqual(r.returncode, 0, r.stderr)
                size = os.path.getsize(os.path.join(self.disks, name + ".img"))
                self.assertEqual([e for e in events(r.stdout) if e["e"] == "image-volume"],
                                 [{"e": "image-volume", "number": 1, "offset": 0, "length": size,
                                   "filesystem": "exFAT"}])

    def test_browse_lists_each_folder_as_the_mount_and_fls_show_it(self):
        for name in DISKS:
            with self.subTest(disk=name):
                truth = self.truth(name)
                with open(os.path.join(self.disks, name + ".fls"), encoding="utf-8") as f:
                    self.assertEqual(sorted(truth), sorted(f.read().splitlines()))
                listed_all = {}
                for folder in [""] + [p for p, v in truth.items() if v is None]:
                    r = cli(["--porcelain", "browse", self.archives[name], "--volume", "1", "--path", folder or "/"])
                    self.assertEqual(r.returncode, 0, r.stderr)
                    listed = {e["path"]: (None if e["directory"] else e["size"])
                              for e in events(r.stdout) if e["e"] == "image-file"}
                    self.assertEqual(listed, {p: (None if v is None else v[0]) for p, v in truth.items()
                                              if os.path.dirname(p) == folder}, folder)
                    listed_all.update(listed)
                self.assertEqual(set(listed_all), set(truth))

    def test_extract_files_writes_every_file_as_the_mount_reads_it(self):
        for name in DISKS:
            with self.subTest(disk=name):
                out = os.path.join(self.outputs, name)
                r = cli(["--porcelain", "extract-files", self.archives[name], out, "--volume", "1", "--path", "/"])
                self.assertEqual(r.returncode, 0, r.stderr)
                truth = self.truth(name)
                self.assertEqual(host_tree(os.path.join(out, "files")),
                                 {p: (None if v is None else v[1]) for p, v in truth.items()})
                lines = report_lines(out)
                self.assertEqual(lines[0]["filesystem"], "exFAT")
                files = {l["path"]: l for l in lines[1:-1] if l["kind"] == "file"}
                self.assertEqual({p: (l["size"], l["output_sha256"]) for p, l in files.items()},
                                 {p: v for p, v in truth.items() if v is not None})
                self.assertTrue(all(l["state"] == "intact" and l["gaps"] == [] for l in files.values()))
                self.assertEqual(lines[-1]["complete"], True)

    def test_the_catalog_lists_every_entry_intact_with_its_size(self):
        for name in DISKS:
            with self.subTest(disk=name):
                r = cli(["catalog-files", self.archives[name]])
                self.assertEqual(r.returncode, 0, r.stderr)
                _, rows, issues, trailer = parse_catalog(r.stdout.decode())
                self.assertEqual(issues, [])
                listed = {path: row for (volume, path, stream), row in rows.items() if volume == 1 and path}
                self.assertEqual({p: (row["kind"], row["state"], row["size"] if row["kind"] == "file" else None)
                                  for p, row in listed.items()},
                                 {p: ("directory", "intact", None) if v is None else ("file", "intact", v[0])
                                  for p, v in self.truth(name).items()})
                self.assertEqual(trailer, ["complete", str(len(rows)), "0"])


if __name__ == "__main__":
    unittest.main()
