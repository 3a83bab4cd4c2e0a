"""Reading commands that meet a writer holding an archive: while another process holds the
archive folder's lock (as repair does while its recovery engine runs for minutes) and has
rewritten ARCHIVE_STATUS.txt as a repair does, verify, health, export-bag, signature and
scheduled-health say that another command is writing to the archive, in the writers' own
sentence, and never call the writer's work in progress damage: no "SHA-256 mismatch", no
"health=fail", no alert, and the history records say "cancelled" with that sentence. The lock is
only looked at, so the writer keeps it. Once the writer has let go, the same changed file is
reported as the damage it is."""
import fcntl
import json
import os
import shutil
import signal
import subprocess
import time
import unittest

from ovl_e2e import CLI, MiB, capture_image, open_folder, run, tempdir


def cli(args, env=None):
    return run([CLI] + args, unprivileged=True, stdin=subprocess.DEVNULL, env=env)


def error_lines(result):
    return [line.split("] ERROR ", 1)[1] for line in result.stderr.decode().splitlines() if "] ERROR " in line]


def history_records(path):
    with open(path, encoding="utf-8") as f:
        return [json.loads(line) for line in f]


def hold_folder_lock(folder, as_nobody=False, locker_gone=False):
    """A process (of nobody's, with `as_nobody`) takes `folder`'s lock as a writer takes it (flock
    on the folder itself) and keeps it until the returned release is called, which may be called
    more than once; its process id and that release. With `locker_gone` the process that took the
    lock ends and a child keeps its descriptor, so the kernel's lock table names no live holder."""
    ready_r, ready_w = os.pipe()
    release_r, release_w = os.pipe()
    pid = os.fork()
    if pid == 0:
        code = 1
        try:
            if as_nobody:
                os.setgroups([])
                os.setgid(65534)
                os.setuid(65534)
            fd = os.open(folder, os.O_RDONLY | os.O_DIRECTORY)
            if locker_gone:
                locker = os.fork()
                if locker == 0:
                    fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
                    os._exit(0)
                os.waitpid(locker, 0)
            else:
                fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
            os.write(ready_w, b"y")
            os.read(release_r, 1)
            code = 0
        finally:
            os._exit(code)
    os.close(ready_w)
    os.close(release_r)
    assert os.read(ready_r, 1) == b"y"
    os.close(ready_r)
    released = []

    def release():
        if released:
            return
        released.append(True)
        os.write(release_w, b"x")
        os.close(release_w)
        os.waitpid(pid, 0)
    return pid, release


class ReadingWhileWriting(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempdir()
        os.chmod(cls.work.name, 0o755)
        image = os.path.join(cls.work.name, "disk.img")
        with open(image, "wb") as f:
            f.write(os.urandom(MiB) + bytes(MiB))
        template = capture_image(image, os.path.join(cls.work.name, "made"), par2=True)
        cls.root = open_folder(os.path.join(cls.work.name, "root"))
        cls.archive = os.path.join(cls.root, "archive")
        shutil.copytree(template, cls.archive)
        if os.geteuid() == 0:
            subprocess.run(["chown", "-R", "65534:65534", cls.archive], check=True)
        cls.status = os.path.join(cls.archive, "ARCHIVE_STATUS.txt")
        with open(cls.status, "rb") as f:
            cls.status_bytes = f.read()
        # A writer's status while it works: the checksum list still has the old one.
        cls.writing_bytes = cls.status_bytes.replace(b"complete", b"repairing")
        assert cls.writing_bytes != cls.status_bytes, cls.status_bytes
        cls.history_folder = open_folder(os.path.join(cls.work.name, "history"))
        cls.notifier = open_folder(os.path.join(cls.work.name, "notifier"))
        cls.calls = os.path.join(cls.notifier, "calls")
        script = os.path.join(cls.notifier, "notify-send")
        with open(script, "w") as f:
            f.write("#!/bin/sh\nprintf '%%s\\n' \"$*\" >> '%s'\n" % cls.calls)
        os.chmod(script, 0o755)
        cls.env = dict(os.environ, PATH=cls.notifier + ":" + os.environ["PATH"],
                       DBUS_SESSION_BUS_ADDRESS="unix:path=/run/user/65534/bus")

    @classmethod
    def tearDownClass(cls):
        cls.work.cleanup()

    def set_status(self, data):
        with open(self.status, "r+b") as f:
            f.truncate(0)
            f.write(data)

    def hold_lock(self):
        """Another process takes the archive folder's lock as a writer takes it (flock on the
        folder itself) and keeps it until it is told to let go; its process id."""
        pid, release = hold_folder_lock(self.archive)
        self.addCleanup(release)
        return pid, release

    def test_readers_name_the_writer_and_report_no_damage(self):
        writer, release = self.hold_lock()
        self.set_status(self.writing_bytes)
        self.addCleanup(self.set_status, self.status_bytes)
        sentence = ("another command is writing to %s (process %d); run this again when it has finished"
                    % (self.archive, writer))
        history = os.path.join(self.history_folder, "readers.jsonl")

        for args in (["verify", self.archive], ["verify", self.archive, "--full", "--history", history],
                     ["health", self.archive], ["health", self.archive, "--history", history],
                     ["export-bag", self.archive, os.path.join(self.history_folder, "bag")],
                     ["signature", self.archive]):
            with self.subTest(args=args):
                r = cli(args)
                self.assertEqual(r.returncode, 2, r.stderr)
                self.assertEqual(error_lines(r), [sentence])
                self.assertNotIn(b"mismatch", r.stderr + r.stdout)
                self.assertNotIn(b"health=fail", r.stdout)
        self.assertFalse(os.path.exists(os.path.join(self.history_folder, "bag")))
        self.assertEqual([(x["outcome"], x["detail"], x["files_checked"]) for x in history_records(history)],
                         [("cancelled", sentence, 0)] * 2)

        nightly = os.path.join(self.history_folder, "nightly.jsonl")
        r = cli(["--porcelain", "scheduled-health", "--root", self.root, "--history", nightly, "--notify"],
                env=self.env)
        self.assertEqual(r.returncode, 0, r.stderr)
        events = [json.loads(line) for line in r.stdout.decode().splitlines()]
        checked = [e for e in events if e["e"] == "scheduled-health"]
        self.assertEqual([(e["archive"], e["outcome"], e["detail"]) for e in checked],
                         [(self.archive, "cancelled", sentence)])
        result = [e for e in events if e["e"] == "result"][0]
        self.assertEqual((result["archives"], result["passed"], result["failed"]), (1, 0, 0))
        record, = history_records(nightly)
        self.assertEqual((record["archive_dir"], record["outcome"], record["detail"], record["scheduled"]),
                         (self.archive, "cancelled", sentence, True))
        self.assertFalse(os.path.exists(self.calls), "a writer at work raises no alert")
        r = cli(["scheduled-health", "--root", self.root, "--history", nightly], env=self.env)
        self.assertEqual((r.returncode, r.stdout), (0, b"archives=1 passed=0 failed=0\n"), r.stderr)

        # The lock was only looked at: the writer still holds it.
        other = os.open(self.archive, os.O_RDONLY | os.O_DIRECTORY)
        try:
            with self.assertRaises(BlockingIOError):
                fcntl.flock(other, fcntl.LOCK_EX | fcntl.LOCK_NB)
        finally:
            os.close(other)

        # Once the writer has gone, the same file is damage, and said to be.
        release()
        r = cli(["verify", self.archive])
        self.assertEqual(r.returncode, 2, r.stderr)
        self.assertIn(b"SHA-256 mismatch for ARCHIVE_STATUS.txt", r.stderr)
        r = cli(["scheduled-health", "--root", self.root, "--history", nightly, "--notify"], env=self.env)
        self.assertEqual((r.returncode, r.stdout), (2, b"archives=1 passed=0 failed=1\n"), r.stderr)
        self.assertTrue(os.path.exists(self.calls))


def nobody_holds_lock(folder, locker_gone, set_user_root=None):
    """nobody, who may open `folder` but may not write its files, locks it as a writer would and
    keeps the lock until the returned release is called. With `locker_gone` the process that took
    the lock ends and a child keeps its descriptor, so the kernel's lock table names no holder.
    With `set_user_root` (a program root owns with the set-user-ID bit) the locker runs that
    program, which runs as root for nobody, and keeps the lock while it sleeps."""
    if set_user_root:
        pid = os.fork()
        if pid == 0:
            try:
                os.setgroups([])
                os.setgid(65534)
                os.setuid(65534)
                fd = os.open(folder, os.O_RDONLY | os.O_DIRECTORY)
                fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
                os.set_inheritable(fd, True)
                os.execv(set_user_root, [set_user_root, "600"])
            finally:
                os._exit(1)
        for _ in range(500):
            with open(f"/proc/{pid}/status", encoding="utf-8") as f:
                if "\nUid:\t65534\t0\t" in f.read():
                    break
            time.sleep(0.01)
        else:
            raise AssertionError("the set-user-ID program did not start")

        def release_program():
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
        return release_program
    return hold_folder_lock(folder, as_nobody=True, locker_gone=locker_gone)[1]


@unittest.skipUnless(os.geteuid() == 0, "root's checks of root's archive need root")
class LockOfAnotherAccount(unittest.TestCase):
    """Any account that may open an archive folder may lock it. A lock held by one that may not
    write the archive (here nobody, on root's archive in a folder open to all), or whose holder
    the kernel's lock table does not name, is no writer at work: root's verify, health and
    scheduled-health still find and report the archive's damage, and no capture is said to be at
    work in an archive that has lost its checksum list."""

    def test_damage_is_reported_whoever_locks_the_folder(self):
        work = tempdir()
        self.addCleanup(work.cleanup)
        os.chmod(work.name, 0o755)
        image = os.path.join(work.name, "disk.img")
        with open(image, "wb") as f:
            f.write(os.urandom(MiB) + bytes(MiB))
        template = capture_image(image, os.path.join(work.name, "made"))
        root = open_folder(os.path.join(work.name, "root"))
        archive = os.path.join(root, "archive")
        shutil.copytree(template, archive)
        subprocess.run(["chown", "-R", "0:0", archive], check=True)
        os.chmod(archive, 0o1777)
        status = os.path.join(archive, "ARCHIVE_STATUS.txt")
        with open(status, "ab") as f:
            f.write(b"damage\n")
        history = os.path.join(work.name, "nightly.jsonl")

        # nobody's locker may also go on as a program that runs as root for nobody: it is still
        # nobody's lock.
        set_user_root = os.path.join(work.name, "sleep-as-root")
        shutil.copyfile(shutil.which("sleep"), set_user_root)
        os.chmod(set_user_root, 0o4755)
        for locker_gone, program in ((False, None), (True, None), (False, set_user_root)):
            with self.subTest(locker_gone=locker_gone, program=program):
                release = nobody_holds_lock(archive, locker_gone, program)
                try:
                    for args in (["verify", archive], ["health", archive]):
                        r = run([CLI] + args, stdin=subprocess.DEVNULL)
                        self.assertEqual(r.returncode, 2, r.stderr)
                        self.assertIn(b"SHA-256 mismatch for ARCHIVE_STATUS.txt", r.stdout + r.stderr)
                        self.assertNotIn(b"another command is writing", r.stdout + r.stderr)
                    r = run([CLI, "scheduled-health", "--root", root, "--history", history],
                            stdin=subprocess.DEVNULL)
                    self.assertEqual((r.returncode, r.stdout), (2, b"archives=1 passed=0 failed=1\n"), r.stderr)
                finally:
                    release()
        self.assertEqual([x["outcome"] for x in history_records(history)], ["failed", "failed", "failed"])

        # Nor is such a lock a capture still at work in an archive that has lost its list.
        os.remove(os.path.join(archive, "MANIFEST.sha256"))
        release = nobody_holds_lock(archive, False)
        try:
            for args in (["verify", archive], ["health", archive]):
                r = run([CLI] + args, stdin=subprocess.DEVNULL)
                self.assertEqual(r.returncode, 2, r.stderr)
                self.assertIn(b"MANIFEST.sha256 not found", r.stdout + r.stderr)
                self.assertNotIn(b"capture is in progress", r.stdout + r.stderr)
        finally:
            release()


if __name__ == "__main__":
    unittest.main()
