"""Archives at the top of an ext4 drive made by mkfs.ext4 on a loop device and mounted: the drive's
own lost+found, which only root may read, is no archive folder for search, scheduled-health or
repair-set, so a user's search finds its hits and the nightly check counts two sound archives;
a folder of that name that cannot be read anywhere else still ends a search."""
import json
import os
import shutil
import subprocess
import unittest

from loop_disks import LoopDisk, missing_requirement, sh
from ovl_e2e import CLI, check, events, helper, open_folder, run, tempdir


def cli(args, unprivileged=True):
    return run([CLI] + args, unprivileged=unprivileged, stdin=subprocess.DEVNULL)


def log_lines(result):
    return [e["msg"] for e in events(result.stdout) if e["e"] == "log"]


class ArchiveDrive(unittest.TestCase):
    def setUp(self):
        why = missing_requirement()
        if why:
            self.skipTest("skipped: " + why)
        if shutil.which("setpriv") is None:
            self.skipTest("skipped: setpriv is not installed")
        work = tempdir()
        self.addCleanup(work.cleanup)
        os.chmod(work.name, 0o755)
        self.work = work.name
        disk = LoopDisk(self, self.work, 32, prepare=lambda image: sh("mkfs.ext4", "-q", "-F", image))
        self.drive = os.path.join(os.path.realpath(self.work), "drive")
        failed = disk.mount(disk.device, self.drive, "ext4", "rw")
        if failed:
            self.skipTest("skipped: the ext4 volume cannot be mounted: " + failed)
        found = os.stat(os.path.join(self.drive, "lost+found"))
        self.assertEqual((found.st_uid, found.st_mode & 0o777), (0, 0o700))
        # Two archives, each with a list of its files, made and indexed by their owner, then
        # copied to the top of the drive.
        self.archives = []
        for name, raw_size, files in (("archive-a", 1 << 20, {"readme.txt": b"first\n", "a.txt": b"a\n"}),
                                      ("archive-b", 3 << 20, {"readme.txt": b"second\n", "b.txt": b"b\n"})):
            made = os.path.join(self.work, name)
            check([helper("test_archive_builder"), made, "--raw-size", str(raw_size)])
            subprocess.run(["chown", "-R", "65534:65534", made], check=True)
            tree = os.path.join(self.work, name + "-files")
            os.makedirs(tree)
            for file, data in files.items():
                with open(os.path.join(tree, file), "wb") as f:
                    f.write(data)
            os.chmod(tree, 0o755)
            r = cli(["index-files", made, tree])
            self.assertEqual(r.returncode, 0, r.stderr)
            subprocess.run(["cp", "-a", made, self.drive], check=True)
            self.archives.append(os.path.join(self.drive, name))

    def test_the_drives_lost_and_found_is_no_archive_folder(self):
        r = cli(["--porcelain", "search", "--root", self.drive, "--query", "readme"])
        self.assertEqual(r.returncode, 0, r.stderr)
        hits = [(e["path"], e["archive"]) for e in events(r.stdout) if e["e"] == "file"]
        self.assertEqual(sorted(hits), [("readme.txt", archive) for archive in self.archives])

        history = os.path.join(open_folder(os.path.join(self.work, "history")), "nightly.jsonl")
        r = cli(["scheduled-health", "--root", self.drive, "--history", history])
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout.decode(), "archives=2 passed=2 failed=0\n")
        with open(history, encoding="utf-8") as f:
            records = [json.loads(line) for line in f]
        self.assertEqual([(x["archive_dir"], x["outcome"]) for x in records],
                         [(archive, "passed") for archive in self.archives])

        # The archives' owner repairs them as well as root does.
        for unprivileged in (True, False):
            with self.subTest(unprivileged=unprivileged):
                r = cli(["--porcelain", "repair-set", "--root", self.drive, "--skip-verify"], unprivileged)
                self.assertEqual(r.returncode, 0, r.stderr)
                result = [e for e in events(r.stdout) if e["e"] == "result"][0]
                self.assertEqual((result["archives"], result["copies_repaired"], result["copies_failed"],
                                  result["unreadable"], result["failures"]), (2, 2, 0, [], []))
                self.assertEqual(log_lines(r)[-1],
                                 "Set repair finished: 2 archive(s), 2 cop(y/ies) checked and repaired, 0 failed")

    def test_a_lost_and_found_below_the_top_still_ends_a_search(self):
        shelf = os.path.join(self.drive, "shelf")
        os.makedirs(os.path.join(shelf, "lost+found"), mode=0o700)
        os.chmod(shelf, 0o755)
        subprocess.run(["cp", "-a", self.archives[0], shelf], check=True)
        r = cli(["search", "--root", shelf, "--query", "readme"])
        self.assertEqual(r.returncode, 2, r.stderr)
        self.assertIn(("cannot inspect archive candidate " + os.path.join(shelf, "lost+found") +
                       ": errno 13: Permission denied").encode(), r.stderr)
        self.assertEqual(r.stdout, b"")


if __name__ == "__main__":
    unittest.main()
