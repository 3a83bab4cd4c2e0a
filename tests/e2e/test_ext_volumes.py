"""browse and extract-files on ext volumes made by mke2fs -d (and, as root, by the kernel), archived
with `archive --from-image` (tools/make_ext_fixtures.py): what browse lists and extract-files
writes is compared with what debugfs and sleuthkit read in the same volumes; the demo disk's two
partitions are both read. As root the fixture script mounts a volume through losetup, so this run
holds the loop-device lock."""
import os
import shutil
import subprocess
import sys
import unittest

from ovl_e2e import CLI, SOURCE_DIR, capture_image, events, open_folder, run, tempdir
from test_extract_files import host_tree, report_lines
from test_image_catalog import parse_catalog

LINK_REASON = "ext symbolic links and special files are not extracted"


def cli(args):
    return run([CLI] + args, unprivileged=True, stdin=subprocess.DEVNULL)


class ExtVolumes(unittest.TestCase):
    # The other block sizes and variants are compared with debugfs by the reader's unit tests; one
    # mke2fs volume and the kernel-written one keep this end-to-end run short.
    DISKS = ("ext4-4k",)

    @classmethod
    def setUpClass(cls):
        for tool in ("mke2fs", "e2fsck", "debugfs", "dumpe2fs", "fls", "icat", "sfdisk", "mcopy"):
            if shutil.which(tool) is None:
                raise unittest.SkipTest(f"skipped: {tool} is not installed")
        cls.work = tempdir()
        os.chmod(cls.work.name, 0o755)
        cls.disks = os.path.join(cls.work.name, "disks")
        os.mkdir(cls.disks)
        made = subprocess.run([sys.executable, os.path.join(SOURCE_DIR, "tools", "make_ext_fixtures.py"), cls.disks],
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

    def test_browse_names_the_volume_and_lists_each_folder_as_debugfs_does(self):
        for name in self.disks_here():
            with self.subTest(disk=name):
                archive = self.archive(name)
                r = cli(["browse", archive])
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertRegex(r.stdout.decode(), r"^1  ext2/3/4  ")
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

    def new_output(self):
        type(self).count += 1
        return os.path.join(self.outputs, f"x{self.count}")

    def test_extraction_writes_every_file_as_debugfs_dumps_it_and_stops_at_a_link(self):
        for name in self.disks_here():
            with self.subTest(disk=name):
                archive = self.archive(name)
                truth = self.tree(name)
                # A link or special file stops the whole extraction, naming itself and why.
                out = self.new_output()
                r = cli(["extract-files", archive, out, "--volume", "1", "--path", "/"])
                self.assertEqual(r.returncode, 2, r.stderr)
                self.assertRegex(r.stderr.decode(), "(fast link|fifo|slow link): " + LINK_REASON)
                self.assertFalse(os.path.exists(out))
                # Everything else, one top-level entry at a time (none holds a link).
                extracted = {}
                for top in sorted(p for p, v in truth.items() if "/" not in p and v != "o"):
                    out = self.new_output()
                    r = cli(["--porcelain", "extract-files", archive, out, "--volume", "1", "--path", top])
                    self.assertEqual(r.returncode, 0, r.stderr)
                    lines = report_lines(out)
                    self.assertEqual(lines[0]["filesystem"], "ext4")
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
                        self.assertEqual((row["state"], row["detail"]), ("metadata-only", LINK_REASON), path)
                    else:
                        self.assertEqual(row["state"], "intact", path)
                    if isinstance(expected, tuple):
                        self.assertEqual((row["kind"], row["size"]), ("file", expected[0]), path)
                links = sum(1 for v in truth.values() if v == "o")
                self.assertEqual(trailer, ["complete", str(len(rows)), "1" if links else "0"])

    def test_the_demo_disk_reads_both_partitions(self):
        image = os.path.join(self.work.name, "demo.img")
        made = subprocess.run(["bash", os.path.join(SOURCE_DIR, "tools", "make-demo-image.sh"), image],
                              capture_output=True)
        self.assertEqual(made.returncode, 0, made.stderr)
        archive = capture_image(image, os.path.join(self.work.name, "out-demo"))
        r = cli(["browse", archive])
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual([line.split("  ")[1] for line in r.stdout.decode().splitlines()], ["FAT", "ext2/3/4"])
        r = cli(["browse", archive, "--volume", "2", "--path", "notes"])
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("notes/hello.txt", r.stdout.decode())
        type(self).count += 1
        out = os.path.join(self.outputs, f"x{self.count}")
        r = cli(["extract-files", archive, out, "--volume", "2", "--path", "/"])
        self.assertEqual(r.returncode, 0, r.stderr)
        with open(os.path.join(out, "files", "notes", "hello.txt"), "rb") as f:
            self.assertEqual(f.read(), b"Hello from the ext4 partition of the demo disk.\n")


if __name__ == "__main__":
    unittest.main()
