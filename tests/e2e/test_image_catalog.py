"""catalog-files and index-image end to end: FAT volumes made by mkfs.fat and filled with mtools
(tools/make_fat_fixtures.py) are archived with `archive --from-image`; the catalog the program
prints and stores is compared with what sleuthkit (fls -r -p) lists in the same volumes."""
import hashlib
import os
import re
import shutil
import subprocess
import unittest

from ovl_e2e import (CLI, SOURCE_DIR, capture_image, events, make_fat_disks, only_archive, read_bytes, root_login_env,
                     run, tempdir, write_map)

MTOOLS_ENV = dict(os.environ, MTOOLS_SKIP_CHECK="1", LANG="C.UTF-8", LC_ALL="C.UTF-8")
NOBODY = 65534
HEADER = "ostrandvale-image-catalog-v1"


def cli(args, unprivileged=True, env=None):
    return run([CLI] + args, unprivileged=unprivileged, stdin=subprocess.DEVNULL, env=env)


def unescape(field):
    return re.sub(rb"%([0-9A-F]{2})", lambda m: bytes([int(m.group(1), 16)]), field.encode()).decode("utf-8")


def parse_catalog(text):
    """(image SHA-256, {(volume, path, stream): row}, issues, trailer fields) of catalog text."""
    lines = text.split("\n")
    assert lines[-1] == "", "the catalog ends with a line feed"
    header = lines[0].split("\t")
    assert header[0] == HEADER and len(header) == 2
    rows, issues = {}, []
    for line in lines[1:-2]:
        f = line.split("\t")
        if f[0] == "entry":
            key = (int(f[1]), unescape(f[3]), unescape(f[4]))
            assert key not in rows
            rows[key] = {"filesystem": unescape(f[2]), "kind": f[5], "size": int(f[6]), "state": f[7],
                         "missing": int(f[8]), "detail": unescape(f[9])}
        else:
            assert f[0] == "issue" and len(f) == 4, line
            issues.append((int(f[1]), unescape(f[2]), unescape(f[3])))
    return header[1], rows, issues, lines[-2].split("\t")


def folder_state(folder):
    """{name: SHA-256} of every file in the archive folder."""
    return {n: hashlib.sha256(read_bytes(os.path.join(folder, n))).hexdigest()
            for n in sorted(os.listdir(folder)) if os.path.isfile(os.path.join(folder, n))}


class FatCatalogs(unittest.TestCase):
    DISKS = ("fat12", "fat16", "fat32")

    @classmethod
    def setUpClass(cls):
        for tool in ("mkfs.fat", "mcopy", "mdeltree", "sgdisk", "sfdisk", "fls", "tsk_recover", "icat", "istat",
                     "fsstat"):
            if shutil.which(tool) is None:
                raise unittest.SkipTest(f"skipped: {tool} is not installed")
        cls.work = tempdir()
        os.chmod(cls.work.name, 0o755)
        cls.disks = make_fat_disks(cls.work.name, cls.DISKS)
        cls.archives = {}

    @classmethod
    def tearDownClass(cls):
        cls.work.cleanup()

    def archive(self, name, extra=()):
        key = (name,) + tuple(extra)
        if key not in self.archives:
            self.archives[key] = capture_image(os.path.join(self.disks, name + ".img"),
                                               os.path.join(self.work.name, "out-%d" % len(self.archives)), extra,
                                               catalog=True)
        return self.archives[key]

    def tree(self, name):
        """{path: None for a folder, size for a file} as fls -r -p lists the volume."""
        entries = {}
        with open(os.path.join(self.disks, name + ".tree"), encoding="utf-8") as f:
            for line in f.read().splitlines():
                fields = line.split("\t")
                entries[fields[1]] = None if fields[0] == "d" else int(fields[2])
        return entries

    def catalog(self, archive):
        r = cli(["catalog-files", archive])
        self.assertEqual(r.returncode, 0, r.stderr)
        return r.stdout.decode("ascii")

    def listed(self, rows):
        return {path: (None if row["kind"] == "directory" else row["size"])
                for (volume, path, stream), row in rows.items() if path}

    def test_every_file_and_folder_is_listed_intact(self):
        for name in self.DISKS:
            with self.subTest(disk=name):
                archive = self.archive(name + "-shallow")
                sha, rows, issues, trailer = parse_catalog(self.catalog(archive))
                with open(os.path.join(archive, "manifest.toml")) as f:
                    self.assertIn('raw_image_sha256 = "%s"' % sha, f.read())
                self.assertEqual(self.listed(rows), self.tree(name + "-shallow"))
                self.assertEqual(rows[(1, "", "")]["kind"], "directory")
                self.assertEqual({(k[0], r["filesystem"], r["state"], r["missing"], r["detail"]) for k, r in rows.items()},
                                 {(1, name.upper(), "intact", 0, "")})
                self.assertEqual((issues, trailer), ([], ["complete", str(len(rows)), "0"]))
                # the capture stored the same catalog
                self.assertEqual(read_bytes(os.path.join(archive, "image-files.tsv")).decode(),
                                 self.catalog(archive))

    def test_a_folder_64_levels_down_with_children_is_metadata_only(self):
        archive = self.archive("fat32")
        _, rows, issues, trailer = parse_catalog(self.catalog(archive))
        truth = self.tree("fat32")
        expected = {p: v for p, v in truth.items() if p.count("/") < 64}
        self.assertEqual(self.listed(rows), expected)
        cut = {k[1]: r for k, r in rows.items() if r["state"] != "intact"}
        self.assertEqual(list(cut), ["/".join(["deep"] + ["l"] * 63)])
        self.assertEqual(cut[list(cut)[0]]["detail"], "image catalog depth exceeded")
        self.assertEqual((issues, trailer), ([], ["complete", str(len(rows)), "1"]))
        # The capture's log counts the entries and says that some metadata is missing.
        with open(os.path.join(archive, "archive.log")) as f:
            self.assertIn(" INFO  Image catalog: %d entries; some metadata unavailable\n" % len(rows), f.read())

    def test_porcelain_events_carry_the_same_catalog(self):
        archive = self.archive("fat12-shallow")
        _, rows, _, _ = parse_catalog(self.catalog(archive))
        r = cli(["--porcelain", "catalog-files", archive])
        self.assertEqual(r.returncode, 0, r.stderr)
        got = events(r.stdout)
        files = [e for e in got if e["e"] == "catalog-file"]
        self.assertEqual({(e["volume"], e["path"], e["stream_name"]): e["size"] for e in files},
                         {k: r["size"] for k, r in rows.items()})
        self.assertEqual([e for e in got if e["e"] == "result"],
                         [{"e": "result", "cmd": "catalog-files", "entries": len(rows), "partial": False}])

    def test_unreadable_sectors_inside_one_file_make_it_partial(self):
        name = "fat16-shallow"
        image = os.path.join(self.disks, name + ".img")
        with open(os.path.join(self.disks, name + ".fragmented")) as f:
            sectors = [int(s) for s in f.read().split()]
        bad = sectors[3] * 512  # the file's bytes 1536 to 2047
        map_path = os.path.join(self.work.name, "fat16.map")
        write_map(map_path, os.path.getsize(image), [(bad, 1024)])
        os.chmod(map_path, 0o644)
        archive = self.archive(name, ["--map", map_path])
        _, rows, _, trailer = parse_catalog(self.catalog(archive))
        damaged = rows.pop((1, "frag/fragmented file.bin", ""))
        lost = 512 + (512 if sectors[4] * 512 == bad + 512 else 0)  # the next sector too when it follows
        self.assertEqual((damaged["state"], damaged["size"], damaged["missing"]), ("partial", 5000, lost))
        self.assertEqual({r["state"] for r in rows.values()}, {"intact"})
        self.assertEqual(trailer[2], "0")
        # The capture's log counts the catalog's entries; a damaged file leaves its metadata whole.
        with open(os.path.join(archive, "archive.log")) as f:
            self.assertIn(" INFO  Image catalog: %d entries\n" % (len(rows) + 1), f.read())

    def test_a_cancel_ends_the_walk_with_exit_4(self):
        # The cancel is seen at the first check after the marker's first look, wherever the walk
        # is then; most of its reads run inside catches that keep damaged metadata as a note in
        # the catalog. The cancel must pass them and end the command as a cancel, printing no
        # catalog.
        archive = self.archive("fat12-shallow")
        control = os.path.join(self.work.name, "control")
        os.makedirs(control, exist_ok=True)
        os.chmod(control, 0o777)
        for porcelain in (False, True):
            with self.subTest(porcelain=porcelain):
                # The run removes the marker it acted on.
                open(os.path.join(control, "cancel"), "w").close()
                r = cli((["--porcelain"] if porcelain else []) + ["--control-dir", control, "catalog-files", archive])
                self.assertEqual(r.returncode, 4, r.stderr)
                errors = [line.split("] ERROR ", 1)[1] for line in r.stderr.decode().splitlines()
                          if "] ERROR " in line]
                self.assertEqual(len(errors), 1, r.stderr)
                # The step, and the file when the cancel meets a hash of a chunk.
                self.assertRegex(errors[0], r"^cancelled by user during [a-zA-Z ]+( /\S+)?$")
                if porcelain:
                    got = events(r.stdout)
                    self.assertEqual([e for e in got if e["e"] != "hello"],
                                     [{"e": "log", "level": "error", "msg": errors[0]}, {"e": "done", "exit_code": 4}])
                else:
                    self.assertEqual(r.stdout, b"")

    def test_usage_and_refusals(self):
        archive = self.archive("fat12-shallow")
        usage = "catalog-files and index-image require one archive directory"
        for args in (["catalog-files"], ["catalog-files", archive, "x"], ["index-image"]):
            with self.subTest(args=args):
                r = cli(args)
                self.assertEqual(r.returncode, 2)
                self.assertIn(usage.encode(), r.stderr)
                self.assertEqual(r.stdout, b"")
        if os.geteuid() == 0:
            r = cli(["catalog-files", archive], unprivileged=False)
            self.assertEqual(r.returncode, 2)
            self.assertIn(b"filesystem cataloging must run unelevated", r.stderr)


class IndexImage(unittest.TestCase):
    """index-image stores the catalog in an existing archive through the checksum guard."""

    @classmethod
    def setUpClass(cls):
        for tool in ("mkfs.fat", "mcopy"):
            if shutil.which(tool) is None:
                raise unittest.SkipTest(f"skipped: {tool} is not installed")
        cls.work = tempdir()
        os.chmod(cls.work.name, 0o755)
        cls.image = os.path.join(cls.work.name, "small.img")
        with open(cls.image, "wb") as f:
            f.truncate(1 << 20)
        subprocess.run(["mkfs.fat", "-F", "12", cls.image], check=True, capture_output=True)
        notes = os.path.join(cls.work.name, "notes.txt")
        with open(notes, "w") as f:
            f.write("kept\n")
        subprocess.run(["mcopy", "-i", cls.image, notes, "::/notes.txt"], check=True, capture_output=True,
                       env=MTOOLS_ENV)
        cls.count = 0

    @classmethod
    def tearDownClass(cls):
        cls.work.cleanup()

    def fresh_archive(self):
        IndexImage.count += 1
        return capture_image(self.image, os.path.join(self.work.name, "out-%d" % self.count), catalog=True)

    def verify(self, archive):
        return cli(["verify", archive], unprivileged=False)

    def test_a_capture_stores_the_catalog_and_index_image_writes_a_missing_one(self):
        archive = self.fresh_archive()
        names = os.listdir(archive)
        self.assertIn("image-files.tsv", names)
        self.assertNotIn("image-catalog-unavailable.txt", names)
        with open(os.path.join(archive, "MANIFEST.sha256")) as f:
            self.assertIn("  image-files.tsv\n", f.read())
        self.assertEqual(self.verify(archive).returncode, 0)
        stored = read_bytes(os.path.join(archive, "image-files.tsv"))
        self.assertIn(b"\tnotes.txt\t\tfile\t5\tintact\t0\t\n", stored)
        with open(os.path.join(archive, "archive.log")) as f:
            self.assertIn(" INFO  Image catalog: 2 entries\n", f.read())

        os.remove(os.path.join(archive, "image-files.tsv"))
        variants = [(["index-image", archive], True, None)]
        if os.geteuid() == 0:  # from root, through the child that drops to the sudo user
            env = dict(os.environ, SUDO_UID=str(NOBODY), SUDO_GID=str(NOBODY))
            variants.append((["--porcelain", "index-image", archive], False, env))
        for args, unprivileged, env in variants:
            with self.subTest(args=args[:-1]):
                r = cli(args, unprivileged=unprivileged, env=env)
                self.assertEqual(r.returncode, 0, r.stderr)
                if "--porcelain" in args:
                    result = [e for e in events(r.stdout) if e["e"] == "result"]
                    self.assertEqual(result, [{"e": "result", "cmd": "index-image", "entries": 2, "partial": False}])
                else:
                    self.assertEqual(r.stdout, b"Cataloged 2 entries\n")
                self.assertEqual(read_bytes(os.path.join(archive, "image-files.tsv")), stored)
                verified = self.verify(archive)
                self.assertEqual(verified.returncode, 0, verified.stderr)

    @unittest.skipUnless(os.geteuid() == 0, "skipped: a root login needs a root test run")
    def test_a_root_capture_catalogs_an_archive_its_child_could_not_reach_by_name(self):
        # The archive lies in root's private folder (0700, as under root's home): the child that
        # drops root's rights is handed the archive folder open, with sudo's user or without.
        expected = read_bytes(os.path.join(self.fresh_archive(), "image-files.tsv"))
        sudo = dict(root_login_env(), SUDO_UID=str(NOBODY), SUDO_GID=str(NOBODY), SUDO_USER="nobody")
        for how, env in (("root login", root_login_env()), ("sudo", sudo)):
            with self.subTest(how=how), tempdir() as out:
                self.assertEqual(os.stat(out).st_mode & 0o777, 0o700)
                r = run([CLI, "archive", "--from-image", self.image, "--out", out, "--zstd-level", "1",
                         "--skip-verify", "--skip-par2"], env=env, stdin=subprocess.DEVNULL, timeout=600)
                self.assertEqual(r.returncode, 0, r.stderr)
                archive = only_archive(out)
                self.assertNotIn("image-catalog-unavailable.txt", os.listdir(archive))
                self.assertEqual(read_bytes(os.path.join(archive, "image-files.tsv")), expected)
                with open(os.path.join(archive, "archive.log")) as f:
                    self.assertIn(" INFO  Image catalog: 2 entries\n", f.read())
                stand_in = b"steps that must not run as root run as the account nobody"
                self.assertEqual(stand_in in r.stderr, how == "root login", r.stderr)

                os.remove(os.path.join(archive, "image-files.tsv"))
                r = run([CLI, "index-image", archive], env=env)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(r.stdout, b"Cataloged 2 entries\n")
                self.assertEqual(read_bytes(os.path.join(archive, "image-files.tsv")), expected)
                self.assertEqual(self.verify(archive).returncode, 0)

    @unittest.skipUnless(os.geteuid() == 0, "skipped: a root login needs a root test run")
    def test_an_archive_folder_its_child_may_not_read_is_named_with_the_account(self):
        # Under umask 077 the capture makes the archive folder 0700: the descriptor spares the
        # child only the folders above it.
        with tempdir() as out:
            r = run(["sh", "-c", 'umask 077 && exec "$@"', "sh", CLI, "archive", "--from-image", self.image, "--out",
                     out, "--zstd-level", "1", "--skip-verify", "--skip-par2"], env=root_login_env(),
                    stdin=subprocess.DEVNULL, timeout=600)
            self.assertEqual(r.returncode, 0, r.stderr)
            archive = only_archive(out)
            why = ("the account nobody, which runs the steps that must not run as root, cannot read %s: the folder "
                   "must allow it to list and enter it" % os.path.abspath(archive))
            with open(os.path.join(archive, "image-catalog-unavailable.txt")) as f:
                self.assertEqual(f.read(), "The disk image is preserved. File catalog generation did not complete: "
                                           + why + "\nRun index-image later from an ordinary user session.\n")
            r = run([CLI, "index-image", archive], env=root_login_env())
            self.assertEqual(r.returncode, 2)
            self.assertIn(why.encode(), r.stderr)
            self.assertFalse(os.path.exists(os.path.join(archive, "image-files.tsv")))

    def test_a_marker_of_a_failed_catalog_step_is_replaced(self):
        archive = self.fresh_archive()
        marker = os.path.join(archive, "image-catalog-unavailable.txt")
        os.rename(os.path.join(archive, "image-files.tsv"), marker)
        r = cli(["index-image", archive])
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertFalse(os.path.exists(marker))
        self.assertEqual(self.verify(archive).returncode, 0)

    def test_a_changed_listed_file_is_never_blessed(self):
        for edited in ("README.txt", "manifest.toml"):
            with self.subTest(edited=edited):
                archive = self.fresh_archive()
                with open(os.path.join(archive, edited), "a") as f:
                    f.write("edited\n")
                os.remove(os.path.join(archive, "image-files.tsv"))
                before = folder_state(archive)
                r = cli(["index-image", archive])
                self.assertEqual(r.returncode, 2)
                self.assertIn(b"refusing to replace MANIFEST.sha256 because", r.stderr)
                self.assertIn(edited.encode(), r.stderr)
                self.assertEqual(folder_state(archive), before)


class DemoDisk(unittest.TestCase):
    """The capture of tools/make-demo-image.sh's disk (a FAT32 and an ext4 partition) stores the
    catalog of both volumes, every entry intact and no issue line."""

    def test_the_capture_catalogs_both_partitions_and_verify_passes(self):
        path = os.environ.get("PATH", "") + ":/usr/sbin:/sbin"
        missing = [t for t in ("sfdisk", "mformat", "mcopy", "mke2fs") if shutil.which(t, path=path) is None]
        if missing:
            self.skipTest("skipped: not installed: " + " ".join(missing))
        with tempdir() as work:
            os.chmod(work, 0o755)
            image = os.path.join(work, "demo.img")
            made = subprocess.run(["bash", os.path.join(SOURCE_DIR, "tools", "make-demo-image.sh"), image],
                                  capture_output=True, env=dict(os.environ, PATH=path))
            self.assertEqual(made.returncode, 0, made.stderr)
            archive = capture_image(image, os.path.join(work, "out"), catalog=True)
            _, rows, issues, trailer = parse_catalog(read_bytes(os.path.join(archive, "image-files.tsv")).decode())
            fat = {(path.upper(), row["kind"], row["state"]) for (volume, path, _), row in rows.items() if volume == 1}
            self.assertEqual(fat, {("", "directory", "intact"), ("PHOTOS", "directory", "intact"),
                                   ("PHOTOS/LABEL.TXT", "file", "intact"), ("README.TXT", "file", "intact")})
            ext = {(path, row["kind"], row["state"]) for (volume, path, _), row in rows.items() if volume == 2}
            self.assertTrue({("notes/hello.txt", "file", "intact"), ("notes/why.txt", "file", "intact"),
                             ("data/lines.txt", "file", "intact")} <= ext, ext)
            self.assertEqual({state for _, _, state in ext}, {"intact"}, ext)
            self.assertEqual(issues, [])
            self.assertEqual(trailer[2], "0")
            verified = run([CLI, "verify", archive])
            self.assertEqual(verified.returncode, 0, verified.stderr)


if __name__ == "__main__":
    unittest.main()
