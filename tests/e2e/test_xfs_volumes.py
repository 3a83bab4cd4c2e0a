"""browse, extract-files and catalog-files on XFS volumes made by mkfs.xfs -p (versions 4 and 5)
and, as root, by the kernel, archived with `archive --from-image` (tools/make_xfs_fixtures.py):
what browse lists and extract-files writes is compared with the tree the volume was filled from
(or the read-only mount), whose names xfs_db agrees on. As root the fixture script mounts a volume
through losetup, so this run holds the loop-device lock."""
import os
import shutil
import subprocess
import sys
import unittest

from ovl_e2e import CLI, SOURCE_DIR, capture_image, events, open_folder, run, tempdir
from test_extract_files import host_tree, report_lines
from test_image_catalog import parse_catalog

LINK_REASON = "XFS symbolic links are not extracted"
SPECIAL_REASON = "XFS special files are not extracted"


def cli(args):
    return run([CLI] + args, unprivileged=True, stdin=subprocess.DEVNULL)


class XfsVolumes(unittest.TestCase):
    # The version 5 protofile volume is compared by the reader's unit tests; the kernel-written
    # volume is version 5 too.
    DISKS = ("v4",)

    @classmethod
    def setUpClass(cls):
        for tool in ("mkfs.xfs", "xfs_db", "xfs_io"):
            if shutil.which(tool) is None:
                raise unittest.SkipTest(f"skipped: {tool} is not installed")
        cls.work = tempdir()
        os.chmod(cls.work.name, 0o755)
        cls.disks = os.path.join(cls.work.name, "disks")
        os.mkdir(cls.disks)
        made = subprocess.run([sys.executable, os.path.join(SOURCE_DIR, "tools", "make_xfs_fixtures.py"), cls.disks],
                              capture_output=True)
        assert made.returncode == 0, made.stderr
        cls.archives = {}
        cls.outputs = open_folder(os.path.join(cls.work.name, "outputs"))
        cls.count = 0

    @classmethod
    def tearDownClass(cls):
        cls.work.cleanup()

    def disks_here(self):
        return self.DISKS + (() if os.path.exists(os.path.join(self.disks, "mounted.skip")) else ("mounted",))

    def tree(self, name):
        """{path: None for a folder, "o" for a link or special file, (size, sha256) for a file}."""
        entries = {}
        with open(os.path.join(self.disks, name + ".tree"), encoding="utf-8") as f:
            for line in f.read().splitlines():
                fields = line.split("\t")
                entries[fields[1]] = (int(fields[2]), fields[3]) if fields[0] == "f" else {"d": None, "o": "o"}[fields[0]]
        return entries

    def archive(self, name):
        if name not in self.archives:
            self.archives[name] = capture_image(os.path.join(self.disks, name + ".img"),
                                                os.path.join(self.work.name, "out-" + name))
        return self.archives[name]

    def new_output(self):
        type(self).count += 1
        return os.path.join(self.outputs, f"x{self.count}")

    def test_browse_names_the_volume_and_lists_each_folder_as_the_mount_does(self):
        for name in self.disks_here():
            with self.subTest(disk=name):
                archive = self.archive(name)
                r = cli(["browse", archive])
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertRegex(r.stdout.decode(), r"^1  XFS  ")
                truth = self.tree(name)
                for folder in [""] + [p for p, v in truth.items() if v is None]:
                    r = cli(["--porcelain", "browse", archive, "--volume", "1", "--path", folder or "/"])
                    self.assertEqual(r.returncode, 0, r.stderr)
                    listed = {e["path"]: (None if e["directory"] else e["size"])
                              for e in events(r.stdout) if e["e"] == "image-file"}
                    expected = {p for p in truth if os.path.dirname(p) == folder}
                    self.assertEqual(set(listed), expected, folder)
                    for p, size in listed.items():
                        if isinstance(truth[p], tuple):
                            self.assertEqual(size, truth[p][0], p)

    def test_extraction_writes_every_file_as_the_mount_reads_it_and_stops_at_a_link(self):
        for name in self.disks_here():
            with self.subTest(disk=name):
                archive = self.archive(name)
                truth = self.tree(name)
                out = self.new_output()
                r = cli(["extract-files", archive, out, "--volume", "1", "--path", "/"])
                self.assertEqual(r.returncode, 2, r.stderr)
                self.assertRegex(r.stderr.decode(), f"(link|long link|fifo): ({LINK_REASON}|{SPECIAL_REASON})")
                self.assertFalse(os.path.exists(out))
                extracted = {}
                for top in sorted(p for p, v in truth.items() if "/" not in p and v != "o"):
                    out = self.new_output()
                    r = cli(["--porcelain", "extract-files", archive, out, "--volume", "1", "--path", top])
                    self.assertEqual(r.returncode, 0, r.stderr)
                    lines = report_lines(out)
                    self.assertEqual(lines[0]["filesystem"], "XFS")
                    files = {l["path"]: l for l in lines[1:-1] if l.get("kind") == "file"}
                    self.assertTrue(all(l["state"] == "intact" for l in files.values()), top)
                    extracted.update({p: (l["size"], l["output_sha256"]) for p, l in files.items()})
                    written = host_tree(os.path.join(out, "files"))
                    base = os.path.dirname(top)
                    for p, digest in written.items():
                        if digest is not None:
                            self.assertEqual(digest, truth[os.path.join(base, p) if base else p][1], p)
                self.assertEqual(extracted, {p: v for p, v in truth.items() if isinstance(v, tuple)})

    def test_the_catalog_marks_every_file_intact_and_every_link_with_its_reason(self):
        for name in self.disks_here():
            with self.subTest(disk=name):
                r = cli(["catalog-files", self.archive(name)])
                self.assertEqual(r.returncode, 0, r.stderr)
                _, rows, issues, trailer = parse_catalog(r.stdout.decode())
                self.assertEqual(issues, [])
                listed = {path: row for (volume, path, stream), row in rows.items() if volume == 1 and path}
                truth = self.tree(name)
                self.assertEqual(set(listed), set(truth))
                for path, expected in truth.items():
                    row = listed[path]
                    if expected == "o":
                        self.assertEqual(row["state"], "metadata-only", path)
                        self.assertIn(row["detail"], (LINK_REASON, SPECIAL_REASON), path)
                    else:
                        self.assertEqual(row["state"], "intact", path)
                    if isinstance(expected, tuple):
                        self.assertEqual((row["kind"], row["size"]), ("file", expected[0]), path)

    def test_a_file_reaching_into_free_space_extracts_with_a_gap(self):
        archive = self.archive("free-data")
        with open(os.path.join(self.disks, "free-data.info")) as f:
            offset, length = (int(x) for x in f.read().split())
        out = self.new_output()
        r = cli(["--porcelain", "extract-files", archive, out, "--volume", "1", "--path", "big.bin"])
        self.assertEqual(r.returncode, 2, r.stderr)
        entry = [l for l in report_lines(out) if l.get("path") == "big.bin"][0]
        self.assertEqual((entry["state"], entry["gaps"]), ("partial", [{"offset": offset, "length": length}]))
        with open(os.path.join(out, "files", "big.bin"), "rb") as f:
            data = f.read()
        self.assertEqual(len(data), offset + length)
        self.assertEqual(data[offset:], bytes(length))


if __name__ == "__main__":
    unittest.main()
