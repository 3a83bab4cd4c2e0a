"""browse, extract-files and catalog-files on UDF volumes: a genisoimage -udf -R -J bridge disc
(long and non-ASCII names, a 300-entry folder, deep folders, empty files) compared with what 7zz
lists and extracts from it, and mkudffs volumes with 512, 2048 and 4096-byte blocks, a sparable
volume and a write-once volume with a virtual allocation table, which is refused
(tools/make_udf_fixtures.py)."""
import os
import shutil
import subprocess
import sys
import unittest

from ovl_e2e import CLI, SOURCE_DIR, capture_image, events, open_folder, run, tempdir
from test_extract_files import host_tree, read_tree, report_lines
from test_image_catalog import parse_catalog

TOOLS = ("genisoimage", "mkudffs", "udfinfo", "7zz")
EMPTY_VOLUMES = ("hd512.img", "hd2048.img", "hd4096.img", "cdrw.img")


def cli(args):
    return run([CLI] + args, unprivileged=True, stdin=subprocess.DEVNULL)


def volumes(archive):
    r = cli(["--porcelain", "browse", archive])
    assert r.returncode == 0, r.stderr
    return [e for e in events(r.stdout) if e["e"] == "image-volume"]


class UdfVolumes(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        missing = [t for t in TOOLS if shutil.which(t) is None]
        if missing:
            raise unittest.SkipTest(f"skipped: {', '.join(missing)} not installed")
        cls.work = tempdir()
        os.chmod(cls.work.name, 0o755)  # the archives are made and read by an unprivileged user
        cls.disks = os.path.join(cls.work.name, "disks")
        made = subprocess.run([sys.executable, os.path.join(SOURCE_DIR, "tools", "make_udf_fixtures.py"), cls.disks],
                              capture_output=True)
        assert made.returncode == 0, made.stderr
        cls.archives = {name: capture_image(os.path.join(cls.disks, name), os.path.join(cls.work.name, "out-" + name))
                        for name in ("bridge.iso", "bdr.img") + EMPTY_VOLUMES}
        cls.truth = read_tree(os.path.join(cls.disks, "bridge.tree"))
        cls.outputs = open_folder(os.path.join(cls.work.name, "outputs"))

    @classmethod
    def tearDownClass(cls):
        cls.work.cleanup()

    def test_udf_volumes_open_and_write_once_volumes_are_refused(self):
        for name in ("bridge.iso",) + EMPTY_VOLUMES:
            with self.subTest(volume=name):
                size = os.path.getsize(os.path.join(self.disks, name))
                self.assertEqual(volumes(self.archives[name]),
                                 [{"e": "image-volume", "number": 1, "offset": 0, "length": size, "filesystem": "UDF"}])
        for name in EMPTY_VOLUMES:
            with self.subTest(volume=name):
                r = cli(["--porcelain", "browse", self.archives[name], "--volume", "1", "--path", "/"])
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual([e for e in events(r.stdout) if e["e"] == "image-file"], [])
        r = cli(["browse", self.archives["bdr.img"], "--volume", "1", "--path", "/"])
        self.assertNotEqual(r.returncode, 0)
        self.assertIn("UDF virtual partitions (write-once media) are not supported", r.stderr.decode())

    def test_browse_lists_each_folder_as_7zz_does(self):
        listed_all = {}
        for folder in [""] + [p for p, v in self.truth.items() if v is None]:
            r = cli(["--porcelain", "browse", self.archives["bridge.iso"], "--volume", "1", "--path", folder or "/"])
            self.assertEqual(r.returncode, 0, r.stderr)
            listed = {e["path"]: (None if e["directory"] else e["size"])
                      for e in events(r.stdout) if e["e"] == "image-file"}
            self.assertEqual(listed, {p: (None if v is None else v[0]) for p, v in self.truth.items()
                                      if os.path.dirname(p) == folder}, folder)
            listed_all.update(listed)
        self.assertEqual(set(listed_all), set(self.truth))
        self.assertEqual(len([p for p in listed_all if p.startswith("many/")]), 300)

    def test_extract_files_writes_every_file_as_7zz_extracts_it(self):
        out = os.path.join(self.outputs, "bridge")
        r = cli(["--porcelain", "extract-files", self.archives["bridge.iso"], out, "--volume", "1", "--path", "/"])
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(host_tree(os.path.join(out, "files")),
                         {p: (None if v is None else v[1]) for p, v in self.truth.items()})
        lines = report_lines(out)
        self.assertEqual(lines[0]["filesystem"], "UDF 1.02")
        files = {l["path"]: l for l in lines[1:-1] if l["kind"] == "file"}
        self.assertEqual({p: (l["size"], l["output_sha256"]) for p, l in files.items()},
                         {p: v for p, v in self.truth.items() if v is not None})
        self.assertTrue(all(l["state"] == "intact" and l["gaps"] == [] for l in files.values()))
        self.assertEqual(lines[-1]["complete"], True)

    def test_the_catalog_lists_every_entry_intact_with_its_size(self):
        r = cli(["catalog-files", self.archives["bridge.iso"]])
        self.assertEqual(r.returncode, 0, r.stderr)
        _, rows, issues, trailer = parse_catalog(r.stdout.decode())
        self.assertEqual(issues, [])
        listed = {path: row for (volume, path, stream), row in rows.items() if volume == 1 and path}
        self.assertEqual({p: (row["kind"], row["state"], row["size"] if row["kind"] == "file" else None)
                          for p, row in listed.items()},
                         {p: ("directory", "intact", None) if v is None else ("file", "intact", v[0])
                          for p, v in self.truth.items()})
        self.assertEqual(trailer, ["complete", str(len(rows)), "0"])


if __name__ == "__main__":
    unittest.main()
