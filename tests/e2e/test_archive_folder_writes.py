"""What the commands write into an archive folder that another user may write: a link or a pipe
planted as archive.log is refused before anything is written (run as root, nothing outside the
folder is created or appended to), a path's line breaks and terminal controls reach the log and the
console escaped, every file of a capture gets the mode the umask leaves of 0644 (a folder of 0755), and the
temporaries a killed writer left behind are removed by the next command that writes the folder and
never become payload of a bag, and a second writer is refused while another run holds the folder."""
import fcntl
import hashlib
import os
import pwd
import shutil
import stat
import subprocess
import unittest

from ovl_e2e import CLI, SOURCE_DIR, check, events, helper, open_folder, only_archive, read_bytes, run, tempdir, write_bytes

BUILDER = helper("test_archive_builder")
# Beyond every process id the system hands out: the writer named so is gone.
GONE = 4194305


def build(path):
    check([BUILDER, path, "--raw-size", str(1 << 20)])
    return path


def entry(path):
    if os.path.islink(path):
        return "link to " + os.readlink(path)
    if os.path.isfile(path):
        return hashlib.sha256(read_bytes(path)).hexdigest()
    return "special file"


def snapshot(folder):
    """Every entry of the folder tree: a file's digest, a link's target, or what else it is."""
    return {os.path.relpath(os.path.join(parent, name), folder): entry(os.path.join(parent, name))
            for parent, _, names in os.walk(folder) for name in names}


class ArchiveFolderWrites(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempdir()
        os.chmod(cls.work.name, 0o755)
        cls.count = 0

    @classmethod
    def tearDownClass(cls):
        cls.work.cleanup()

    def folder(self, name):
        ArchiveFolderWrites.count += 1
        path = os.path.join(self.work.name, "%d" % self.count, name)
        os.makedirs(os.path.dirname(path))
        return path

    def test_a_planted_archive_log_is_refused_before_anything_is_written(self):
        # run as root, as the nightly set repair is; the refusal must come before the first write
        commands = [
            ("repair", lambda archive, root: [CLI, "repair", archive]),
            ("repair-set", lambda archive, root: [CLI, "repair-set", "--root", root]),
            ("index-files", lambda archive, root: [CLI, "index-files", archive, mounted]),
        ]
        mounted = os.path.join(self.work.name, "mounted")
        os.makedirs(mounted, exist_ok=True)
        write_bytes(os.path.join(mounted, "notes.txt"), b"a file of the volume\n")
        plants = ["link to a new file", "link to an existing file", "pipe"]
        for command, argv in commands:
            for plant in plants:
                with self.subTest(command=command, plant=plant):
                    archive = build(self.folder("archive"))
                    root = os.path.dirname(archive)
                    target = os.path.join(os.path.dirname(root), "target-" + plant.replace(" ", "-"))
                    log = os.path.join(archive, "archive.log")
                    if os.path.exists(log):
                        os.remove(log)
                    if plant == "pipe":
                        os.mkfifo(log)
                    else:
                        if plant == "link to an existing file":
                            write_bytes(target, b"root's own file\n")
                        os.symlink(os.path.abspath(target), log)
                    before = snapshot(archive)
                    had_target = os.path.exists(target)
                    r = run(argv(archive, root), timeout=120)
                    stderr = r.stderr.decode(errors="replace")
                    self.assertNotEqual(r.returncode, 0, stderr)
                    wanted = ("is not a regular file; refusing to write to it" if plant == "pipe"
                              else "is a symbolic link; refusing to write through it")
                    self.assertIn("archive log %s %s" % (os.path.abspath(log), wanted), stderr)
                    self.assertEqual(snapshot(archive), before, "nothing in the folder may change")
                    if had_target:
                        self.assertEqual(read_bytes(target), b"root's own file\n")
                        os.remove(target)
                    else:
                        self.assertFalse(os.path.exists(target), "root created a file through the link")

    def test_control_characters_of_a_path_are_escaped_in_log_and_console(self):
        name = "x\nINJECTED shell line #\x1b[2J\x1b]0;title\x07"
        archive = build(self.folder(name))
        r = run([CLI, "repair", archive, "--skip-verify"])
        self.assertEqual(r.returncode, 0, r.stderr)
        escaped = "x\\x0aINJECTED shell line #\\x1b[2J\\x1b]0;title\\x07"
        log = read_bytes(os.path.join(archive, "archive.log")).decode()
        for where, text in (("archive.log", log), ("standard error", r.stderr.decode())):
            lines = text.splitlines()
            self.assertTrue(lines, where)
            for line in lines:
                self.assertTrue(line.startswith("["), (where, line))
                self.assertNotIn("\x1b", line, where)
                self.assertNotIn("\x07", line, where)
            self.assertIn("=== Repair pass on %s ===" % archive.replace(name, escaped), text, where)
        # the porcelain stream carries the path itself, escaped the JSON way
        r = run([CLI, "--porcelain", "repair", archive, "--skip-verify"])
        self.assertEqual(r.returncode, 0, r.stderr)
        found = events(r.stdout)
        self.assertNotIn(b"\x1b", r.stdout)
        self.assertEqual([e["archive"] for e in found if e["e"] == "result"], [archive])
        self.assertIn("=== Repair pass on %s ===" % archive, [e.get("msg") for e in found if e["e"] == "log"])

    def test_every_file_of_a_capture_takes_its_mode_from_the_umask(self):
        if shutil.which("zstd") is None:
            self.skipTest("skipped: the zstd tool is not installed")
        image = os.path.join(self.work.name, "private.img")
        with open(image, "wb") as f:
            f.write(os.urandom(1 << 20) * 3)
        os.chmod(image, 0o644)
        for mask, mode in ((0o077, 0o600), (0o022, 0o644), (0o027, 0o640)):
            with self.subTest(umask=oct(mask)):
                out = open_folder(self.folder("out"))
                args = [CLI, "archive", "--from-image", image, "--out", out, "--zstd-level", "1", "--skip-verify"]
                r = run(args, unprivileged=True, stdin=subprocess.DEVNULL, timeout=600,
                        preexec_fn=lambda: os.umask(mask))
                self.assertEqual(r.returncode, 0, r.stderr)
                archive = only_archive(out)
                modes = {}
                folders = {".": stat.S_IMODE(os.lstat(archive).st_mode)}
                for parent, subfolders, names in os.walk(archive):
                    for n in names:
                        path = os.path.join(parent, n)
                        modes[os.path.relpath(path, archive)] = stat.S_IMODE(os.lstat(path).st_mode)
                    for n in subfolders:
                        path = os.path.join(parent, n)
                        folders[os.path.relpath(path, archive)] = stat.S_IMODE(os.lstat(path).st_mode)
                self.assertIn("manifest.toml", modes)
                self.assertTrue(any(n.endswith(".par2") for n in modes), modes)
                self.assertTrue(any(".part0" in n and not n.endswith(".par2") for n in modes), modes)
                self.assertEqual({n: m for n, m in modes.items() if m != mode}, {})
                # A folder, the archive's own and specs/, takes what the umask leaves of 0755.
                self.assertIn("specs", folders)
                self.assertEqual({n: m for n, m in folders.items() if m != 0o755 & ~mask}, {})
        # The design notes give the modes the program uses.
        with open(os.path.join(SOURCE_DIR, "docs", "DESIGN.md"), encoding="utf-8") as f:
            design = " ".join(f.read().split())
        self.assertIn("Every file of an archive gets the same mode, 0644 less the umask, and every folder 0755 less "
                      "the umask", design)

    def test_stale_temporaries_are_removed_by_the_next_writer_and_never_exported(self):
        archive = build(self.folder("archive"))
        # (name, held by an open file's lock, removed by the next command that writes the folder)
        cases = [
            ("ARCHIVE_STATUS.txt.ostrandvale-tmp.%d.0" % GONE, False, True),
            ("manifest.toml.ostrandvale-tmp.%d.3" % os.getpid(), False, False),
            ("SUMMARY.txt.ostrandvale-tmp.%d.1" % GONE, True, False),
        ]
        held = []
        for name, locked, _ in cases:
            write_bytes(os.path.join(archive, name), b"state=repairing\n")
            if locked:
                f = open(os.path.join(archive, name), "rb")
                fcntl.flock(f, fcntl.LOCK_EX)
                held.append(f)
        try:
            bag = os.path.join(os.path.dirname(archive), "bag")
            r = run([CLI, "export-bag", archive, bag])
            self.assertEqual(r.returncode, 0, r.stderr)
            payload = [n for _, _, names in os.walk(os.path.join(bag, "data")) for n in names]
            self.assertEqual([n for n in payload if ".ostrandvale-tmp." in n], [])
            manifest = read_bytes(os.path.join(bag, "manifest-sha256.txt")).decode()
            self.assertNotIn(".ostrandvale-tmp.", manifest)

            r = run([CLI, "repair", archive, "--skip-verify"])
            self.assertEqual(r.returncode, 0, r.stderr)
            for name, _, removed in cases:
                self.assertEqual(os.path.exists(os.path.join(archive, name)), not removed, name)
            self.assertIn("Removed stale temporary file " + os.path.join(archive, cases[0][0]), r.stderr.decode())
        finally:
            for f in held:
                f.close()

    def test_a_second_writer_is_refused_while_another_run_holds_the_folder(self):
        """A second repair started while the first ran took the first's live .partial files for
        leftovers and removed them. Every command that writes the folder holds it for its whole
        run, so a second is refused before it touches anything; the lock is held here by the test,
        as a running command holds it."""
        archive = build(self.folder("archive"))
        root = os.path.dirname(archive)
        mounted = os.path.join(root, "mounted")
        os.makedirs(mounted)
        listing = os.path.join(root, "provider.md5")
        write_bytes(listing, b"")
        # verify checks the archive before it would add its listing: it comes before the plants
        commands = [
            ("verify adding a hash listing", [CLI, "verify", archive, "--hash-list", listing, "--algorithm", "md5"],
             True),
            ("repair", [CLI, "repair", archive], False),
            ("repair-set", [CLI, "repair-set", "--root", root], False),
            ("index-files", [CLI, "index-files", archive, mounted], False),
            ("index-image", [CLI, "index-image", archive], False),
            ("sign", [CLI, "sign", archive, "--cert", "ab" * 32], False),
        ]
        # what a repair in progress has in the folder: a chunk being rebuilt and a set being written
        live = ["image.img.zst.part0001.partial", "image.img.zst.part0001.vol00+01.par2.partial"]
        holder = os.open(archive, os.O_RDONLY | os.O_DIRECTORY)
        try:
            fcntl.flock(holder, fcntl.LOCK_EX)
            refusal = "another command is writing to %s%s; run this again when it has finished"
            # verify reads first, and waits for the writer: here not at all. As nobody, it cannot
            # look at root's opens; the kernel's lock table names this process.
            seen = " (the kernel's lock table names process %d, now running as account %s)" % (
                os.getpid(), pwd.getpwuid(os.geteuid()).pw_name)
            waited = "another command is writing to %s%s and did not finish within 0 seconds; run this again when " \
                     "it has finished" % (archive, seen)
            env = dict(os.environ, OSTRANDVALE_FOLDER_LOCK_WAIT="0")
            for name, argv, unprivileged in commands:
                with self.subTest(command=name):
                    if name == "repair":
                        for leftover in live:
                            write_bytes(os.path.join(archive, leftover), b"being written\n")
                    before = snapshot(archive)
                    r = run(argv, unprivileged=unprivileged, timeout=120, env=env)
                    self.assertEqual(r.returncode, 2, r.stderr)
                    expected = waited if name.startswith("verify") else refusal % (archive,
                                                                                      " (process %d)" % os.getpid())
                    self.assertIn(expected, r.stderr.decode())
                    self.assertEqual(snapshot(archive), before, "nothing in the folder may change")
            # A holder this run cannot see, as from another process id namespace, is not named.
            if os.geteuid() == 0 and shutil.which("unshare"):
                r = run(["unshare", "--pid", "--fork", "--mount-proc", CLI, "repair", archive])
                self.assertEqual(r.returncode, 2, r.stderr)
                self.assertIn(refusal % (archive, ""), r.stderr.decode())
                self.assertEqual(snapshot(archive), before)
            else:
                print("skipped the unseen holder: needs root and unshare for a process id namespace")
        finally:
            os.close(holder)
        # Once no live run holds the folder, what a run left behind is removed as leftovers.
        r = run([CLI, "repair", archive, "--skip-verify"])
        self.assertEqual(r.returncode, 0, r.stderr)
        for name in live:
            self.assertFalse(os.path.exists(os.path.join(archive, name)), name)


if __name__ == "__main__":
    unittest.main()
