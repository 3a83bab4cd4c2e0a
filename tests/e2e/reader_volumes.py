"""Shared pieces of the filesystem readers' end-to-end tests: the fixture script's volumes archived
with `archive --from-image`, and the checks every reader passes against the truth its fixture
script recorded with the peer tools ("<name>.tree": {path: None for a folder, (size, sha256) for a
file, or a letter for an entry that is not extracted, such as a link})."""
import os
import shutil
import subprocess
import unittest

from ovl_e2e import CLI, capture_image, events, fixture_disks, open_folder, run, tempdir
from test_extract_files import host_tree, read_tree, report_lines
from test_image_catalog import parse_catalog


def cli(args):
    """Runs the program as a reading command: as nobody when the test runs as root."""
    return run([CLI] + args, unprivileged=True, stdin=subprocess.DEVNULL)


def image_volumes(archive):
    """The image-volume events of `browse <archive>`."""
    r = cli(["--porcelain", "browse", archive])
    assert r.returncode == 0, r.stderr
    return [e for e in events(r.stdout) if e["e"] == "image-volume"]


def whole_image_volume(image, filesystem):
    """The one volume an image holds when the filesystem fills it."""
    return [{"e": "image-volume", "number": 1, "offset": 0, "length": os.path.getsize(image),
             "filesystem": filesystem}]


class ReaderVolumes:
    """Mixed into a unittest.TestCase: setUpClass runs FIXTURES (a script in tools/) into
    <work>/disks after checking TOOLS (and, with NEEDS_ROOT set to the reason, root and /dev/fuse),
    skipping with the reason when they are missing. The work folder is opened for the unprivileged
    user that makes and reads the archives."""
    FIXTURES = ""
    TOOLS = ()
    NEEDS_ROOT = ""
    OTHER = "o"  # the tree's letter for an entry that is not extracted

    @classmethod
    def setUpClass(cls):
        missing = [t for t in cls.TOOLS if shutil.which(t) is None]
        if missing:
            raise unittest.SkipTest(f"skipped: {', '.join(missing)} not installed")
        if cls.NEEDS_ROOT and (os.geteuid() != 0 or not os.path.exists("/dev/fuse")):
            raise unittest.SkipTest(f"skipped: {cls.NEEDS_ROOT} needs root and /dev/fuse")
        cls.work = tempdir()
        os.chmod(cls.work.name, 0o755)  # the archives are made and read by an unprivileged user
        cls.disks = fixture_disks(cls.FIXTURES, os.path.join(cls.work.name, "disks"))
        cls.archives = {}
        cls.outputs = open_folder(os.path.join(cls.work.name, "outputs"))
        cls.count = 0

    @classmethod
    def tearDownClass(cls):
        cls.work.cleanup()

    def disks_here(self):
        """DISKS, and "mounted" where the fixture script could write a volume through the kernel."""
        return self.DISKS + (() if os.path.exists(os.path.join(self.disks, "mounted.skip")) else ("mounted",))

    def image(self, name):
        return os.path.join(self.disks, name + ".img")

    def archive(self, name):
        """The archive of the fixture's image `name`, made on first use."""
        if name not in self.archives:
            self.archives[name] = capture_image(self.image(name), os.path.join(self.work.name, "out-" + name),
                                                catalog=True)
        return self.archives[name]

    def tree(self, name):
        return read_tree(os.path.join(self.disks, name + ".tree"), self.OTHER)

    def new_output(self):
        type(self).count += 1
        return os.path.join(self.outputs, f"x{self.count}")

    def check_listing(self, archive, truth, volume=1, other_size=None):
        """browse lists each folder of the truth as it is: the same entries, folders as folders and
        files with their sizes (entries that are not extracted with `other_size` when it is given).
        Returns every entry listed."""
        listed_all = {}
        for folder in [""] + [p for p, v in truth.items() if v is None]:
            r = cli(["--porcelain", "browse", archive, "--volume", str(volume), "--path", folder or "/"])
            self.assertEqual(r.returncode, 0, r.stderr)
            listed = {e["path"]: (None if e["directory"] else e["size"])
                      for e in events(r.stdout) if e["e"] == "image-file"}
            self.assertEqual(set(listed), {p for p in truth if os.path.dirname(p) == folder}, folder)
            for p, size in listed.items():
                if truth[p] is None:
                    self.assertIsNone(size, p)
                elif isinstance(truth[p], tuple):
                    self.assertEqual(size, truth[p][0], p)
                elif other_size is not None:
                    self.assertEqual(size, other_size, p)
            listed_all.update(listed)
        return listed_all

    def check_named_and_listed(self, name, label):
        """browse names the image's first volume `label` and lists each folder of its tree."""
        archive = self.archive(name)
        r = cli(["browse", archive])
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertRegex(r.stdout.decode(), f"^1  {label}  ")
        self.check_listing(archive, self.tree(name))

    def check_extraction_around_links(self, name, refusal, filesystem):
        """A link or special file stops the extraction of the whole volume, writing nothing, with a
        message matching `refusal`; every file is extracted one top-level entry at a time."""
        archive, truth = self.archive(name), self.tree(name)
        out = self.new_output()
        r = cli(["extract-files", archive, out, "--volume", "1", "--path", "/"])
        self.assertEqual(r.returncode, 2, r.stderr)
        self.assertRegex(r.stderr.decode(), refusal)
        self.assertFalse(os.path.exists(out))
        self.check_extraction(archive, sorted(p for p, v in truth.items() if "/" not in p and v != self.OTHER),
                              truth, filesystem)

    def check_extraction(self, archive, roots, truth, filesystem):
        """extract-files of each root ("/" or a path) writes its files intact, without gaps, under
        their whole path in the volume, with the SHA-256 of the truth; together the roots give
        every file of the truth. Returns the output folders."""
        extracted, outs = {}, []
        for root in roots:
            out = self.new_output()
            r = cli(["--porcelain", "extract-files", archive, out, "--volume", "1", "--path", root])
            self.assertEqual(r.returncode, 0, r.stderr)
            lines = report_lines(out)
            self.assertEqual(lines[0]["filesystem"], filesystem)
            files = {l["path"]: l for l in lines[1:-1] if l.get("kind") == "file"}
            self.assertTrue(all(l["state"] == "intact" and l["gaps"] == [] for l in files.values()), root)
            self.assertEqual(lines[-1]["complete"], True, root)
            extracted.update({p: (l["size"], l["output_sha256"]) for p, l in files.items()})
            for p, digest in host_tree(os.path.join(out, "files")).items():
                if digest is not None:
                    self.assertEqual(digest, truth[p][1], p)
            outs.append(out)
        self.assertEqual(extracted, {p: v for p, v in truth.items() if isinstance(v, tuple)})
        return outs

    def check_catalog(self, archive, truth, reason=None):
        """catalog-files lists every entry of volume 1 and nothing else: folders and files intact
        (files with their sizes), each entry that is not extracted as metadata-only with its reason
        (`reason`: one text, {path: text}, or a tuple of the texts it may be). Those entries are
        links and special files, which have no data to lose: the trailer calls the catalog
        complete, and list-files exits 0."""
        r = cli(["catalog-files", archive])
        self.assertEqual(r.returncode, 0, r.stderr)
        _, rows, issues, trailer = parse_catalog(r.stdout.decode())
        self.assertEqual(issues, [])
        listed = {path: row for (volume, path, stream), row in rows.items() if volume == 1 and path and not stream}
        self.assertEqual(set(listed), set(truth))
        for path, expected in truth.items():
            row = listed[path]
            if expected is None:
                self.assertEqual((row["kind"], row["state"]), ("directory", "intact"), path)
            elif isinstance(expected, tuple):
                self.assertEqual((row["kind"], row["state"], row["size"]), ("file", "intact", expected[0]), path)
            else:
                allowed = reason if isinstance(reason, tuple) else (reason[path] if isinstance(reason, dict) else reason,)
                self.assertEqual(row["state"], "metadata-only", path)
                self.assertIn(row["detail"], allowed, path)
        self.assertEqual(trailer, ["complete", str(len(rows)), "0"])
        r = cli(["list-files", archive])
        self.assertEqual((r.returncode, r.stderr), (0, b""))
