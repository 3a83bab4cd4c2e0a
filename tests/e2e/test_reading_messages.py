"""What the reading commands say when the folder they are given is no finished archive (missing, a
file, no manifest, unreadable, a capture running in it or left unfinished), when an output cannot
be made where the user asked, and when a search has nothing to look at: each mistake is named with
its path and ends with exit code 2, never as an unexpected error."""
import json
import os
import shutil
import stat
import subprocess
import unittest

from ovl_e2e import CLI, as_unprivileged, capture_image, fixture_disks, only_archive, open_folder, run, tempdir

MiB = 1 << 20
ROOT = os.geteuid() == 0


def cli(args, **kwargs):
    return run([CLI] + args, unprivileged=True, stdin=subprocess.DEVNULL, **kwargs)


def error_lines(result):
    return [line.split("] ERROR ", 1)[1] for line in result.stderr.decode().splitlines() if "] ERROR " in line]


def lock_out(path):
    """Makes `path` unreadable for the user the commands run as: nobody, when the test runs as root
    (the folder stays root's), else the test's own user."""
    os.chmod(path, 0o700 if ROOT else 0)


def read_only(path):
    os.chmod(path, 0o555)


class FatArchive(unittest.TestCase):
    """An archive of a whole-image FAT volume made by mkfs.fat (its capture stores the image
    catalog "image-files.tsv", and no "files.sha256")."""

    @classmethod
    def setUpClass(cls):
        cls.work = tempdir()
        os.chmod(cls.work.name, 0o755)
        disks = fixture_disks("make_partition_fixtures.py", os.path.join(cls.work.name, "disks"))
        cls.archive = capture_image(os.path.join(disks, "fat.img"), os.path.join(cls.work.name, "captured"),
                                    catalog=True)

    @classmethod
    def tearDownClass(cls):
        for folder, _, _ in os.walk(cls.work.name):
            os.chmod(folder, 0o755)
        cls.work.cleanup()


class ReadingRoad(FatArchive):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.folders = open_folder(os.path.join(cls.work.name, "places"))

    def place(self, name):
        return os.path.join(self.folders, name)

    def reading_commands(self, folder):
        """Every command that opens an archive to read it, aimed at `folder`."""
        out = self.place("never-made")
        return [["browse", folder], ["browse", folder, "--volume", "1"], ["catalog-files", folder],
                ["index-image", folder], ["list-files", folder], ["index-files", folder, self.folders],
                ["extract-files", folder, out, "--volume", "1", "--path", "/"], ["extract", folder, out],
                ["verify", folder], ["health", folder]]

    def check_refusals(self, folder, message, info=True):
        """Every reading command refuses the folder with the message; so does info, unless the
        folder holds a capture, which info describes."""
        commands = self.reading_commands(folder) + ([["info", folder]] if info else [])
        for args in commands:
            with self.subTest(args=args):
                r = cli(args)
                self.assertEqual(r.returncode, 2, r.stderr)
                self.assertEqual(error_lines(r), [message])
                self.assertEqual(r.stdout, b"")
        self.assertFalse(os.path.exists(self.place("never-made")))

    def test_a_folder_that_is_no_archive_is_named_with_what_is_wrong(self):
        plain = self.place("plain-file")
        with open(plain, "w") as f:
            f.write("not an archive\n")
        empty = open_folder(self.place("empty"))
        unreadable = self.place("unreadable")
        shutil.copytree(self.archive, unreadable)
        for folder, _, _ in os.walk(unreadable):
            os.chmod(folder, 0o755)
        lock_out(unreadable)
        cases = [
            (self.place("nothing-here"), "archive directory not found: %s"),
            (os.path.join(plain, "below"), "archive directory not found: %s"),
            (plain, "not an archive directory (not a folder): %s"),
            (empty, "not an archive directory (no manifest.toml): %s"),
            (unreadable, "cannot read archive directory %s: Permission denied"),
        ]
        for folder, message in cases:
            self.check_refusals(folder, message % folder)

    def test_a_capture_running_or_left_unfinished_is_named_as_such(self):
        image = os.path.join(self.work.name, "zeros.img")
        with open(image, "wb") as f:
            f.truncate(40 * MiB)
        os.chmod(image, 0o644)
        out = open_folder(self.place("capturing"))
        control = open_folder(self.place("control"))
        open(os.path.join(control, "pause"), "w").close()
        argv = as_unprivileged([CLI, "--porcelain", "--control-dir", control, "archive", "--from-image", image,
                                "--out", out, "--chunk-size-gib", "1", "--zstd-level", "1", "--skip-par2",
                                "--skip-verify"])
        with subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              stdin=subprocess.DEVNULL) as proc:
            try:
                for line in proc.stdout:
                    event = json.loads(line)
                    if event["e"] == "capture-state" and event["state"] == "paused":
                        break
                folder = only_archive(out)
                self.check_refusals(folder, "a capture is in progress in %s; run this again when it has finished"
                                    % folder, info=False)
                # info shows it with the status file's word, paused, and as not resumable: resume
                # would refuse a capture another process holds.
                self.check_info(folder, "paused", False)
            finally:
                open(os.path.join(control, "cancel"), "w").close()
                proc.communicate(timeout=120)
        self.assertEqual(proc.returncode, 4)
        self.check_refusals(folder,
                            "the capture in %s is not finished: it still has its capture journal "
                            "(capture-state.toml), and its manifest.toml or MANIFEST.sha256 is not written yet. "
                            "Run \"ostrandvale-cli resume %s\" to finish the capture." % (folder, folder), info=False)
        self.check_info(folder, "interrupted", True)

    def check_info(self, folder, status, resumable):
        r = cli(["info", folder])
        self.assertEqual(r.returncode, 0, r.stderr)
        lines = r.stdout.decode().splitlines()
        self.assertEqual((lines[0], lines[1], lines[-1]),
                         ("archive=" + folder, "status=" + status, "resumable=%d" % resumable))
        r = cli(["--porcelain", "info", folder])
        self.assertEqual(r.returncode, 0, r.stderr)
        result = [json.loads(line) for line in r.stdout.splitlines() if b'"e":"result"' in line]
        self.assertEqual([(e["status"], e["resumable"]) for e in result], [(status, resumable)])

    def test_an_output_that_cannot_be_made_is_named_with_its_path(self):
        work = os.path.realpath(self.folders)
        existing = os.path.join(work, "existing-file")
        with open(existing, "w") as f:
            f.write("kept\n")
        locked = open_folder(os.path.join(work, "read-only"))
        read_only(locked)
        private = open_folder(os.path.join(work, "private"))
        lock_out(private)
        fifo = os.path.join(work, "a-fifo")
        os.mkfifo(fifo)
        extract = ["extract-files", self.archive, None, "--volume", "1", "--path", "/"]
        cases = [
            (extract, os.path.join(work, "nope", "out"),
             "the folder for the extraction output does not exist: " + os.path.join(work, "nope")),
            (extract, existing, "extraction requires a new directory: %s exists and is not a folder" % existing),
            (extract, os.path.join(locked, "out"),
             "cannot create extraction folder %s: Permission denied" % os.path.join(locked, "out")),
            (extract, os.path.join(private, "out"),
             "cannot reach %s for the extraction output: Permission denied" % os.path.join(private, "out")),
            (["report", self.archive, "--out", None], os.path.join(work, "nope", "r.html"),
             "the folder for the report does not exist: " + os.path.join(work, "nope")),
            (["report", self.archive, "--out", None], os.path.join(locked, "r.html"),
             "creating temporary file for archive report %s in %s: permission is denied (errno 13: Permission denied)"
             % (os.path.join(locked, "r.html"), locked)),
            (["report", self.archive, "--out", None], os.path.join(private, "r.html"),
             "cannot reach %s for the report: Permission denied" % os.path.join(private, "r.html")),
            # A folder that cannot be searched is no archive's: the output is refused as one that
            # cannot be made there, not as an unexpected fault.
            (["extract", self.archive, None], os.path.join(private, "o.img"),
             "failed to open output file: %s (errno 13: Permission denied)" % os.path.join(private, "o.img")),
            (["export-bag", self.archive, None], os.path.join(private, "bag"),
             "failed to create directory %s: Permission denied" % os.path.join(private, "bag")),
            # What stands under the name is replaced only when it is a file.
            (["report", self.archive, "--out", None], locked, "cannot write the report %s: it is a folder" % locked),
            (["report", self.archive, "--out", None], fifo,
             "cannot write the report %s: it is not a regular file" % fifo),
        ]
        for command, output, message in cases:
            args = [output if a is None else a for a in command]
            with self.subTest(args=args):
                r = cli(args)
                self.assertEqual(r.returncode, 2, r.stderr)
                self.assertEqual(error_lines(r), [message])
        self.assertFalse(os.path.exists(os.path.join(work, "nope")))
        with open(existing) as f:
            self.assertEqual(f.read(), "kept\n")
        self.assertEqual(os.listdir(locked), [])
        self.assertTrue(stat.S_ISFIFO(os.lstat(fifo).st_mode))


class EmptySearches(FatArchive):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        # One root with the archive, one with a copy that lost its image catalog, one with none.
        cls.catalogued = os.path.dirname(cls.archive)
        cls.bare = open_folder(os.path.join(cls.work.name, "bare"))
        copy = os.path.join(cls.bare, "copy")
        shutil.copytree(cls.archive, copy)
        os.remove(os.path.join(copy, "image-files.tsv"))
        cls.nothing = open_folder(os.path.join(cls.work.name, "nothing"))

    def test_a_search_that_could_look_at_nothing_says_so_and_which_command_makes_the_list(self):
        digest = "ab" * 32
        index_files = "\"ostrandvale-cli index-files <archive-dir> <mounted-root>\""
        cases = [
            ([self.nothing], ["--query", "x"], "no archive directory found at or directly under the search roots"),
            ([self.catalogued], ["--query", digest],
             "no archive under the search roots has files.sha256, the list a SHA-256 search needs "
             "(1 archive directory found); make it with " + index_files),
            ([self.catalogued, self.bare], ["--query", digest.upper(), "--sha256"],
             "no archive under the search roots has files.sha256, the list a SHA-256 search needs "
             "(2 archive directories found); make it with " + index_files),
            ([self.bare], ["--query", "readme", "--path"],
             "no archive under the search roots has a file list, files.sha256 or image-files.tsv "
             "(1 archive directory found); make one with \"ostrandvale-cli index-image <archive-dir>\""),
        ]
        for roots, query, message in cases:
            args = ["search"] + [a for root in roots for a in ("--root", root)] + query
            with self.subTest(args=args):
                r = cli(args)
                self.assertEqual(r.returncode, 2, r.stderr)
                self.assertEqual(error_lines(r), [message])
                self.assertEqual(r.stdout, b"")

    def test_a_search_without_hits_says_where_it_looked(self):
        cases = [
            ([self.catalogued], "no file matched \"no-such-file\" in 1 archive directory"),
            ([self.catalogued, self.bare], "no file matched \"no-such-file\" in 1 archive directory; "
                                           "1 archive directory without a file list could not be searched"),
        ]
        for roots, message in cases:
            args = ["search"] + [a for root in roots for a in ("--root", root)] + ["--query", "no-such-file"]
            with self.subTest(args=args):
                r = cli(args)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(r.stdout, b"")
                self.assertTrue(r.stderr.decode().rstrip("\n").endswith("] INFO  " + message), r.stderr)
                r = cli(["--porcelain"] + args)
                logs = [json.loads(line) for line in r.stdout.decode().splitlines()]
                self.assertIn({"e": "log", "level": "info", "msg": message}, logs)
                self.assertEqual(logs[-2], {"e": "result", "cmd": "search", "matches": 0})


if __name__ == "__main__":
    unittest.main()
