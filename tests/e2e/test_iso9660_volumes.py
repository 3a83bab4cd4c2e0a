"""browse, extract-files and catalog-files on ISO 9660 images made by xorriso and genisoimage
(tools/make_iso9660_fixtures.py): browse lists each folder as xorriso and 7-Zip extract it,
extract-files writes every file with the SHA-256 of their copies, catalog-files marks every file
intact and the Rock Ridge symbolic link with its reason; a hybrid image's MBR partitions show
beside its ISO 9660 volume."""
import os
import shutil
import subprocess
import sys
import unittest

from ovl_e2e import CLI, SOURCE_DIR, capture_image, events, open_folder, run, tempdir
from test_extract_files import host_tree, report_lines
from test_image_catalog import parse_catalog

DISKS = {"xorriso-rj": "ISO 9660 (Rock Ridge)", "plain": "ISO 9660", "rr": "ISO 9660 (Rock Ridge)",
         "joliet": "ISO 9660 (Joliet)", "rr-joliet": "ISO 9660 (Rock Ridge)", "hybrid": "ISO 9660 (Rock Ridge)"}
LINK_REASON = "Rock Ridge symbolic links and special files are not extracted"


def cli(args):
    return run([CLI] + args, unprivileged=True, stdin=subprocess.DEVNULL)


class Iso9660Volumes(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        for tool in ("xorriso", "genisoimage", "isoinfo", "7zz", "mkfs.fat"):
            if shutil.which(tool) is None:
                raise unittest.SkipTest(f"skipped: {tool} is not installed")
        cls.work = tempdir()
        os.chmod(cls.work.name, 0o755)  # the archives are made and read by an unprivileged user
        cls.disks = os.path.join(cls.work.name, "disks")
        made = subprocess.run([sys.executable, os.path.join(SOURCE_DIR, "tools", "make_iso9660_fixtures.py"),
                               cls.disks], capture_output=True)
        assert made.returncode == 0, made.stderr
        cls.archives = {name: capture_image(os.path.join(cls.disks, name + ".img"),
                                            os.path.join(cls.work.name, "out-" + name)) for name in DISKS}
        cls.outputs = open_folder(os.path.join(cls.work.name, "outputs"))
        cls.count = 0

    @classmethod
    def tearDownClass(cls):
        cls.work.cleanup()

    def tree(self, name):
        """{path: None for a folder, "o" for a symbolic link, (size, sha256) for a file}."""
        entries = {}
        with open(os.path.join(self.disks, name + ".tree"), encoding="utf-8") as f:
            for line in f.read().splitlines():
                fields = line.split("\t")
                entries[fields[1]] = (int(fields[2]), fields[3]) if fields[0] == "f" else {"d": None, "o": "o"}[fields[0]]
        return entries

    def new_output(self):
        type(self).count += 1
        return os.path.join(self.outputs, f"x{self.count}")

    def test_browse_lists_each_folder_as_the_peer_tools_extract_it(self):
        for name in DISKS:
            with self.subTest(disk=name):
                truth = self.tree(name)
                for folder in [""] + [p for p, v in truth.items() if v is None]:
                    r = cli(["--porcelain", "browse", self.archives[name], "--volume", "1", "--path", folder or "/"])
                    self.assertEqual(r.returncode, 0, r.stderr)
                    listed = {e["path"]: (None if e["directory"] else e["size"])
                              for e in events(r.stdout) if e["e"] == "image-file"}
                    expected = {p: (None if v is None else 0 if v == "o" else v[0])
                                for p, v in truth.items() if os.path.dirname(p) == folder}
                    self.assertEqual(listed, expected, folder)

    def test_browse_names_the_tree_it_serves(self):
        r = cli(["browse", self.archives["rr-joliet"], "--volume", "1", "--path", "/"])
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("Serving Rock Ridge names; the Joliet tree of this disc is not shown.", r.stderr.decode())
        r = cli(["browse", self.archives["joliet"], "--volume", "1", "--path", "/"])
        self.assertIn("Serving Joliet names; the plain ISO 9660 tree of this disc is not shown.", r.stderr.decode())

    def test_the_hybrid_image_shows_its_iso_volume_and_its_mbr_partitions(self):
        r = cli(["--porcelain", "browse", self.archives["hybrid"]])
        self.assertEqual(r.returncode, 0, r.stderr)
        volumes = [e for e in events(r.stdout) if e["e"] == "image-volume"]
        self.assertEqual((volumes[0]["offset"], volumes[0]["filesystem"]), (0, "ISO 9660"))
        self.assertIn("FAT", [v["filesystem"] for v in volumes])

    def test_extract_files_writes_every_file_with_the_peer_tools_digest(self):
        for name in DISKS:
            with self.subTest(disk=name):
                truth = self.tree(name)
                extracted = {}
                tops = [p for p, v in truth.items() if "/" not in p and v != "o"]
                # A symbolic link stops a whole extraction, so the tree goes one top entry at a time.
                for top in sorted(tops) if "o" in truth.values() else ["/"]:
                    out = self.new_output()
                    r = cli(["--porcelain", "extract-files", self.archives[name], out, "--volume", "1", "--path", top])
                    self.assertEqual(r.returncode, 0, r.stderr)
                    lines = report_lines(out)
                    self.assertEqual(lines[0]["filesystem"], DISKS[name])
                    files = {l["path"]: l for l in lines[1:-1] if l.get("kind") == "file"}
                    self.assertTrue(all(l["state"] == "intact" and l["gaps"] == [] for l in files.values()), top)
                    extracted.update({p: (l["size"], l["output_sha256"]) for p, l in files.items()})
                    base = "" if top == "/" else os.path.dirname(top)
                    for p, digest in host_tree(os.path.join(out, "files")).items():
                        if digest is not None:
                            self.assertEqual(digest, truth[os.path.join(base, p) if base else p][1], p)
                self.assertEqual(extracted, {p: v for p, v in truth.items() if isinstance(v, tuple)})

    def test_a_symbolic_link_stops_the_extraction_naming_itself(self):
        out = self.new_output()
        r = cli(["extract-files", self.archives["rr"], out, "--volume", "1", "--path", "/"])
        self.assertEqual(r.returncode, 2, r.stderr)
        self.assertIn("fast link: " + LINK_REASON, r.stderr.decode())

    def test_the_catalog_marks_every_file_intact_and_the_link_with_its_reason(self):
        for name in DISKS:
            with self.subTest(disk=name):
                r = cli(["catalog-files", self.archives[name]])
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


if __name__ == "__main__":
    unittest.main()
