"""browse, extract-files and catalog-files on HFS volumes made by real tools, archived with
`archive --from-image` (tools/make_hfs_fixtures.py): a plain HFS volume from hfsutils compared
with hls/hcopy, and the HFS+ volume of an xorriso hybrid, both inside the hybrid's Apple partition
map and carved out with dd, compared with 7zz. Symbolic links are listed and refused with their
reason."""
import os
import shutil
import subprocess
import sys
import unittest

from ovl_e2e import CLI, SOURCE_DIR, capture_image, events, open_folder, run, tempdir
from test_extract_files import host_tree, report_lines
from test_image_catalog import parse_catalog

TOOLS = ("hformat", "hmkdir", "hcopy", "hls", "hdel", "humount", "xorriso", "7zz")
LINK_REASON = "HFS links and special files are not extracted"
DISKS = {"hfs": "HFS", "hfsplus": "HFS+"}


def cli(args):
    return run([CLI] + args, unprivileged=True, stdin=subprocess.DEVNULL)


class HfsVolumes(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        missing = [t for t in TOOLS if shutil.which(t) is None]
        if missing:
            raise unittest.SkipTest(f"skipped: {', '.join(missing)} not installed")
        cls.work = tempdir()
        os.chmod(cls.work.name, 0o755)  # the archives are made and read by an unprivileged user
        cls.disks = os.path.join(cls.work.name, "disks")
        made = subprocess.run([sys.executable, os.path.join(SOURCE_DIR, "tools", "make_hfs_fixtures.py"), cls.disks],
                              capture_output=True)
        assert made.returncode == 0, made.stderr
        cls.archives = {name: capture_image(os.path.join(cls.disks, name + ".img"),
                                            os.path.join(cls.work.name, "out-" + name)) for name in DISKS}
        cls.outputs = open_folder(os.path.join(cls.work.name, "outputs"))
        cls.count = 0

    @classmethod
    def tearDownClass(cls):
        cls.work.cleanup()

    def tree(self, name):
        """{path: None for a folder, "l" for a link, (size, sha256) for a file}."""
        entries = {}
        with open(os.path.join(self.disks, name + ".tree"), encoding="utf-8") as f:
            for line in f.read().splitlines():
                fields = line.split("\t")
                entries[fields[1]] = (int(fields[2]), fields[3]) if fields[0] == "f" else {"d": None, "l": "l"}[fields[0]]
        return entries

    def new_output(self):
        type(self).count += 1
        return os.path.join(self.outputs, f"x{self.count}")

    def check_listing(self, archive, volume, truth):
        for folder in [""] + [p for p, v in truth.items() if v is None]:
            r = cli(["--porcelain", "browse", archive, "--volume", str(volume), "--path", folder or "/"])
            self.assertEqual(r.returncode, 0, r.stderr)
            listed = {e["path"]: (None if e["directory"] else e["size"])
                      for e in events(r.stdout) if e["e"] == "image-file"}
            self.assertEqual(set(listed), {p for p in truth if os.path.dirname(p) == folder}, folder)
            for p, size in listed.items():
                if isinstance(truth[p], tuple):
                    self.assertEqual(size, truth[p][0], p)

    def test_browse_names_each_volume_and_lists_each_folder_as_the_tools_do(self):
        for name, filesystem in DISKS.items():
            with self.subTest(disk=name):
                r = cli(["--porcelain", "browse", self.archives[name]])
                self.assertEqual(r.returncode, 0, r.stderr)
                size = os.path.getsize(os.path.join(self.disks, name + ".img"))
                self.assertEqual([e for e in events(r.stdout) if e["e"] == "image-volume"],
                                 [{"e": "image-volume", "number": 1, "offset": 0, "length": size,
                                   "filesystem": filesystem}])
                self.check_listing(self.archives[name], 1, self.tree(name))

    def test_the_hfs_plus_volume_is_found_inside_the_hybrids_partition_map(self):
        with open(os.path.join(self.disks, "hybrid.apm")) as f:
            offset, length = (int(x) for x in f.read().split())
        archive = capture_image(os.path.join(self.disks, "hybrid.iso"), os.path.join(self.work.name, "out-hybrid"))
        r = cli(["--porcelain", "browse", archive])
        self.assertEqual(r.returncode, 0, r.stderr)
        found = [e for e in events(r.stdout) if e["e"] == "image-volume" and e["filesystem"] == "HFS+"]
        self.assertEqual([(e["offset"], e["length"]) for e in found], [(offset, length)])
        self.check_listing(archive, found[0]["number"], self.tree("hfsplus"))

    def extraction_roots(self, truth, folder=""):
        """The largest subtrees without a link, which extract-files writes in one run."""
        below = [p for p in truth if p.startswith(folder + "/" if folder else "")]
        if folder and not any(truth[p] == "l" for p in below):
            return [folder]
        roots = []
        for p, v in truth.items():
            if os.path.dirname(p) == folder and v != "l":
                roots += self.extraction_roots(truth, p) if v is None else [p]
        return roots

    def test_extract_files_writes_every_file_as_the_tools_read_it_and_refuses_links(self):
        for name, filesystem in DISKS.items():
            with self.subTest(disk=name):
                archive, truth = self.archives[name], self.tree(name)
                for link in (p for p, v in truth.items() if v == "l"):
                    out = self.new_output()
                    r = cli(["extract-files", archive, out, "--volume", "1", "--path", link])
                    self.assertEqual(r.returncode, 2, r.stderr)
                    self.assertIn(LINK_REASON, r.stderr.decode())
                extracted = {}
                for root in self.extraction_roots(truth):
                    out = self.new_output()
                    r = cli(["--porcelain", "extract-files", archive, out, "--volume", "1", "--path", root])
                    self.assertEqual(r.returncode, 0, r.stderr)
                    lines = report_lines(out)
                    self.assertEqual(lines[0]["filesystem"], filesystem)
                    files = {l["path"]: l for l in lines[1:-1] if l.get("kind") == "file"}
                    self.assertTrue(all(l["state"] == "intact" and l["gaps"] == [] for l in files.values()), root)
                    extracted.update({p: (l["size"], l["output_sha256"]) for p, l in files.items()})
                    # Files are written under their whole path in the volume.
                    for p, digest in host_tree(os.path.join(out, "files")).items():
                        if digest is not None:
                            self.assertEqual(digest, truth[p][1], p)
                self.assertEqual(extracted, {p: v for p, v in truth.items() if isinstance(v, tuple)})

    def test_the_catalog_marks_every_file_intact_and_every_link_with_its_reason(self):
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
                    if expected == "l":
                        self.assertEqual((row["state"], row["detail"]), ("metadata-only", LINK_REASON), path)
                    else:
                        self.assertEqual(row["state"], "intact", path)
                    if isinstance(expected, tuple):
                        self.assertEqual((row["kind"], row["size"]), ("file", expected[0]), path)
                links = sum(1 for v in truth.values() if v == "l")
                self.assertEqual(trailer, ["complete", str(len(rows)), "1" if links else "0"])


if __name__ == "__main__":
    unittest.main()
