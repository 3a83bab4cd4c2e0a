"""Readers and writers of an archive meet at the archive folder's lock. A writer holds it
exclusive, and verify, health, export-bag, signature and scheduled-health hold it shared while they
read: a reader that meets a writer (here another process holding the lock as a repair holds it,
with ARCHIVE_STATUS.txt rewritten as a repair rewrites it) waits for it, says so once, and never
calls the writer's work in progress damage; a lock held past the wait is reported naming its
holder, and scheduled-health records the archive as not checked and notifies as for a failure,
having checked every free archive before it waits for a held one. A reader waits out a real
repair and then passes; a writer waits for readers the same way; a cancel ends any wait. Whoever holds the lock, nothing is decided from the kernel's lock table: a process
id it names may belong to another process by now, and on Btrfs a folder of another subvolume has
the same inode number."""
import ctypes
import fcntl
import json
import os
import shutil
import signal
import subprocess
import threading
import time
import unittest

from loop_disks import LoopDisk, missing_requirement, sh
from ovl_e2e import CLI, MiB, as_unprivileged, capture_image, flip, open_folder, run, sha256_of, tempdir

NOBODY = 65534
PR_SET_DUMPABLE = 4
WAIT = "2"  # seconds each command waits for a lock here, where the test says so


def cli(args, env=None, unprivileged=True, timeout=300):
    return run([CLI] + args, unprivileged=unprivileged, stdin=subprocess.DEVNULL, env=env, timeout=timeout)


def with_wait(env=None, wait=WAIT):
    return dict(env or os.environ, OSTRANDVALE_FOLDER_LOCK_WAIT=wait)


def error_lines(result):
    return [line.split("] ERROR ", 1)[1] for line in result.stderr.decode().splitlines() if "] ERROR " in line]


def waiting_lines(result):
    return [line for line in result.stderr.decode().splitlines() if "] INFO  waiting for another command" in line]


def history_records(path):
    with open(path, encoding="utf-8") as f:
        return [json.loads(line) for line in f]


def account_name(uid):
    import pwd
    return pwd.getpwuid(uid).pw_name


def holder_text(holder):
    """How a refusal names a holder (its process id and account), one only the kernel's lock table
    names (its id and account, and True: the id may have been reused since), or one its account
    cannot see (None)."""
    if holder is None:
        return " (a process of another account, which this one cannot see; root can name it)"
    if len(holder) == 3:
        return " (the kernel's lock table names process %d, now running as account %s)" % holder[:2]
    return " (process %d, account %s)" % holder


def writing_past_wait(archive, holder, within="2 seconds"):
    return ("another command is writing to %s%s and did not finish within %s; run this again when it has finished"
            % (archive, holder_text(holder), within))


def reading_past_wait(archive, holder, within="2 seconds"):
    return ("another command is reading %s%s and did not finish within %s; run this again when it has finished"
            % (archive, holder_text(holder), within))


def history_past_wait(history, holder):
    return ("another process holds the lock on scheduled health history %s%s and did not let go of it within 2 "
            "seconds; run this again when it has" % (history, holder_text(holder)))


class Holder:
    """A process (of nobody's, with `as_nobody`) that takes `folder`'s lock as a command takes it
    (flock on the folder itself, exclusive unless `shared`; a file's through a read-only open, as
    anyone who may read it can) and keeps it until release() is called,
    which may be called more than once. With `locker_gone` the process that took the lock ends at
    once and `pid`, which shares its open of the folder, holds the lock on: the kernel's lock table
    names `locker`, a process that no longer exists."""

    def __init__(self, folder, as_nobody=False, locker_gone=False, shared=False):
        ready_r, ready_w = os.pipe()
        release_r, release_w = os.pipe()
        operation = (fcntl.LOCK_SH if shared else fcntl.LOCK_EX) | fcntl.LOCK_NB
        pid = os.fork()
        if pid == 0:
            code = 1
            try:
                if as_nobody:
                    os.setgroups([])
                    os.setgid(NOBODY)
                    os.setuid(NOBODY)
                    # As a program nobody starts would be: its own account may look at its opens.
                    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_DUMPABLE, 1, 0, 0, 0)
                fd = os.open(folder, os.O_RDONLY | (os.O_DIRECTORY if os.path.isdir(folder) else 0))
                locker = os.getpid()
                if locker_gone:
                    locker = os.fork()
                    if locker == 0:
                        fcntl.flock(fd, operation)
                        os._exit(0)
                    if os.waitstatus_to_exitcode(os.waitpid(locker, 0)[1]) != 0:
                        raise OSError("the lock was not taken")
                else:
                    fcntl.flock(fd, operation)
                os.write(ready_w, b"%d\n" % locker)
                os.read(release_r, 1)
                code = 0
            finally:
                os._exit(code)
        os.close(ready_w)
        os.close(release_r)
        taken = os.read(ready_r, 64)
        os.close(ready_r)
        if not taken:
            os.waitpid(pid, 0)
            raise AssertionError("%s could not be locked" % folder)
        self.locker = int(taken)
        self.pid = pid
        self.account = account_name(NOBODY if as_nobody else os.geteuid())
        self._release = release_w

    def named(self):
        return (self.pid, self.account)

    def release(self):
        if self._release is None:
            return
        os.write(self._release, b"x")
        os.close(self._release)
        self._release = None
        os.waitpid(self.pid, 0)


def hold(test, folder, **kwargs):
    holder = Holder(folder, **kwargs)
    test.addCleanup(holder.release)
    return holder


def lock_taken_elsewhere(folder):
    """Whether another process holds the folder's lock exclusive now."""
    fd = os.open(folder, os.O_RDONLY | os.O_DIRECTORY)
    try:
        fcntl.flock(fd, fcntl.LOCK_SH | fcntl.LOCK_NB)
        return False
    except BlockingIOError:
        return True
    finally:
        os.close(fd)


def recording_notifier(folder):
    """A notify-send first on PATH that records each call, and the environment that finds it."""
    calls = os.path.join(folder, "calls")
    script = os.path.join(folder, "notify-send")
    with open(script, "w") as f:
        f.write("#!/bin/sh\nprintf '%%s\\n' \"$*\" >> '%s'\n" % calls)
    os.chmod(script, 0o755)
    env = dict(os.environ, PATH=folder + ":" + os.environ["PATH"],
               DBUS_SESSION_BUS_ADDRESS="unix:path=/run/user/65534/bus")
    return env, calls


def notifications(calls):
    if not os.path.exists(calls):
        return []
    with open(calls) as f:
        return f.read().splitlines()


class Template:
    """One small archive with PAR2 sets, captured once for the file's tests."""
    work = None
    archive = None

    @classmethod
    def get(cls):
        if cls.archive is None:
            cls.work = tempdir()
            os.chmod(cls.work.name, 0o755)
            image = os.path.join(cls.work.name, "disk.img")
            with open(image, "wb") as f:
                f.write(os.urandom(MiB) + bytes(MiB))
            cls.archive = capture_image(image, os.path.join(cls.work.name, "made"), par2=True)
        return cls.archive


def start_at_process_id(pid, argv):
    """A process of root's running `argv` with the process id `pid`, which has been let go."""
    for _ in range(20):
        with open("/proc/sys/kernel/ns_last_pid", "w") as f:
            f.write(str(pid - 1))
        proc = subprocess.Popen(argv)
        if proc.pid == pid:
            return proc
        proc.kill()
        proc.wait()
    raise AssertionError("no process could be started at process id %d" % pid)


def copy_archive(template, archive, owner):
    shutil.copytree(template, archive)
    if os.geteuid() == 0:
        subprocess.run(["chown", "-R", "%d:%d" % (owner, owner), archive], check=True)
    os.chmod(archive, 0o755)
    return archive


# The readers run as nobody when the test runs as root, and the archive and the writer are
# nobody's too, so that they may name the writer's process.
READER = NOBODY if os.geteuid() == 0 else os.geteuid()


class ReadingWhileWriting(unittest.TestCase):
    def setUp(self):
        self.work = tempdir()
        self.addCleanup(self.work.cleanup)
        os.chmod(self.work.name, 0o755)
        self.root = open_folder(os.path.join(self.work.name, "root"))
        self.archive = copy_archive(Template.get(), os.path.join(self.root, "archive"), READER)
        self.status = os.path.join(self.archive, "ARCHIVE_STATUS.txt")
        with open(self.status, "rb") as f:
            self.status_bytes = f.read()
        self.history_folder = open_folder(os.path.join(self.work.name, "history"))

    def set_status(self, data):
        with open(self.status, "r+b") as f:
            f.truncate(0)
            f.write(data)

    def test_readers_wait_for_the_writer_and_report_a_lock_held_past_the_wait(self):
        writer = hold(self, self.archive, as_nobody=os.geteuid() == 0)
        # A writer's status while it works: the checksum list still has the old one.
        self.set_status(self.status_bytes.replace(b"complete", b"repairing"))
        sentence = writing_past_wait(self.archive, writer.named())
        history = os.path.join(self.history_folder, "readers.jsonl")
        bag = os.path.join(self.history_folder, "bag")

        for args in (["verify", self.archive], ["verify", self.archive, "--full", "--history", history],
                     ["health", self.archive], ["health", self.archive, "--history", history],
                     ["export-bag", self.archive, bag], ["signature", self.archive]):
            with self.subTest(args=args):
                r = cli(args, env=with_wait())
                self.assertEqual(r.returncode, 2, r.stderr)
                self.assertEqual(error_lines(r), [sentence])
                self.assertEqual(len(waiting_lines(r)), 1, r.stderr)
                self.assertIn("waiting for another command writing to %s to finish" % self.archive,
                              waiting_lines(r)[0])
                self.assertNotIn(b"mismatch", r.stderr + r.stdout)
                self.assertNotIn(b"health=", r.stdout)
        self.assertFalse(os.path.exists(bag))
        self.assertEqual([(x["outcome"], x["detail"], x["files_checked"]) for x in history_records(history)],
                         [("failed", "not checked: " + sentence, 0)] * 2)

        # The nightly pass does not hide the archive: it is not checked, which is a failure the
        # notification tells of.
        env, calls = recording_notifier(open_folder(os.path.join(self.work.name, "notifier")))
        nightly = os.path.join(self.history_folder, "nightly.jsonl")
        r = cli(["--porcelain", "scheduled-health", "--root", self.root, "--history", nightly, "--notify"],
                env=with_wait(env))
        self.assertEqual(r.returncode, 2, r.stderr)
        detail = "not checked: " + writing_past_wait(self.archive, writer.named(),
                                                     "the 2 seconds this pass waits for held archives")
        events = [json.loads(line) for line in r.stdout.decode().splitlines()]
        self.assertEqual([(e["archive"], e["outcome"], e["detail"]) for e in events if e["e"] == "scheduled-health"],
                         [(self.archive, "failed", detail)])
        result = [e for e in events if e["e"] == "result"][0]
        self.assertEqual((result["archives"], result["passed"], result["failed"]), (1, 0, 1))
        record, = history_records(nightly)
        self.assertEqual((record["archive_dir"], record["outcome"], record["detail"], record["scheduled"]),
                         (self.archive, "failed", detail, True))
        self.assertEqual(len(notifications(calls)), 1)

        # No reader took the lock from the writer.
        self.assertTrue(lock_taken_elsewhere(self.archive))

        # Once the writer has gone, the same file is damage, and said to be.
        writer.release()
        r = cli(["verify", self.archive])
        self.assertEqual(r.returncode, 2, r.stderr)
        self.assertIn(b"SHA-256 mismatch for ARCHIVE_STATUS.txt", r.stderr)
        self.assertEqual(waiting_lines(r), [])

    def test_a_reader_waits_out_a_real_repair_and_then_passes(self):
        par2 = shutil.which("par2")
        if par2 is None:
            self.skipTest("skipped: the par2 tool is not installed (the slow recovery engine runs it)")
        flip(os.path.join(self.archive, "image.img.zst.part0001"), 5000)
        # An engine that takes its time, as one mending a large chunk does.
        engine = os.path.join(open_folder(os.path.join(self.work.name, "engine")), "slow-engine")
        with open(engine, "w") as f:
            f.write('#!/bin/sh\nif [ "$1" = repair ] || [ "$1" = r ]; then sleep 3; fi\nexec %s "$@"\n' % par2)
        os.chmod(engine, 0o755)
        # The repair's output goes to a file: a pipe nobody reads yet would hold it up when full.
        output = open(os.path.join(self.work.name, "repair.out"), "w+b")
        self.addCleanup(output.close)
        repair = subprocess.Popen(as_unprivileged([CLI, "--recovery-engine", engine, "repair", self.archive]),
                                  stdin=subprocess.DEVNULL, stdout=output, stderr=subprocess.STDOUT)
        try:
            deadline = time.monotonic() + 60
            while not lock_taken_elsewhere(self.archive):
                self.assertIsNone(repair.poll(), "the repair ended before a reader could meet it")
                self.assertLess(time.monotonic(), deadline)
                time.sleep(0.01)
            r = cli(["verify", self.archive])
        finally:
            repair.wait(timeout=300)
        output.seek(0)
        self.assertEqual(repair.returncode, 0, output.read())
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(len(waiting_lines(r)), 1, r.stderr)
        self.assertIn(b"files_checked=", r.stdout)

    def test_a_cancel_ends_a_wait_at_once(self):
        history = os.path.join(self.history_folder, "nightly.jsonl")
        for name, args, shared in (("a reader waiting for a writer", ["verify", self.archive], False),
                                   ("a writer waiting for a reader", ["repair", self.archive], True),
                                   ("the nightly pass waiting for a writer",
                                    ["scheduled-health", "--root", self.root, "--history", history], False)):
            with self.subTest(name):
                holder = hold(self, self.archive, as_nobody=os.geteuid() == 0, shared=shared)
                proc = subprocess.Popen(as_unprivileged([CLI] + args), stdin=subprocess.DEVNULL,
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                try:
                    said = []
                    while not said or b"INFO  waiting for another command" not in said[-1]:
                        said.append(proc.stderr.readline())
                        self.assertNotEqual(said[-1], b"", said)
                    proc.send_signal(signal.SIGTERM)
                    started = time.monotonic()
                    proc.wait(timeout=10)
                    self.assertLess(time.monotonic() - started, 2.0)
                finally:
                    if proc.poll() is None:
                        proc.kill()
                    proc.communicate()
                self.assertEqual(proc.returncode, 4)
                holder.release()
        # The pass records the archive it waited for as cancelled.
        self.assertEqual([(x["archive_dir"], x["outcome"]) for x in history_records(history)],
                         [(self.archive, "cancelled")])


@unittest.skipUnless(os.geteuid() == 0, "root's checks of root's archive need root")
class LockOfAnotherAccount(unittest.TestCase):
    """Any account that may open an archive folder may lock it: here nobody, on root's archive in
    a folder open to all. Its lock, whether the process that took it lives on, has ended, has had
    its process id given to a process of root's, or runs a set-user-ID program of root's, neither
    hides the archive's damage nor holds root's writers off for longer than the wait: root's
    checks wait, then report the lock naming the process that holds it and its account. nobody,
    which cannot look at root's opens, meets root's locks the same way."""

    def setUp(self):
        self.work = tempdir()
        self.addCleanup(self.work.cleanup)
        os.chmod(self.work.name, 0o755)
        self.root = open_folder(os.path.join(self.work.name, "root"))
        self.archive = copy_archive(Template.get(), os.path.join(self.root, "archive"), 0)

    def program_holder(self):
        """nobody locks the folder and runs a set-user-ID program of root's that keeps the lock."""
        program = os.path.join(self.work.name, "sleep-as-root")
        shutil.copyfile(shutil.which("sleep"), program)
        os.chmod(program, 0o4755)
        pid = os.fork()
        if pid == 0:
            try:
                os.setgroups([])
                os.setgid(NOBODY)
                os.setuid(NOBODY)
                fd = os.open(self.archive, os.O_RDONLY | os.O_DIRECTORY)
                fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
                os.set_inheritable(fd, True)
                os.execv(program, [program, "600"])
            finally:
                os._exit(1)
        for _ in range(500):
            with open(f"/proc/{pid}/status", encoding="utf-8") as f:
                if "\nUid:\t65534\t0\t" in f.read():
                    break
            time.sleep(0.01)
        else:
            raise AssertionError("the set-user-ID program did not start")

        released = []

        def release():
            if not released:
                released.append(True)
                os.kill(pid, signal.SIGKILL)
                os.waitpid(pid, 0)
        self.addCleanup(release)
        return (pid, "nobody"), None, release

    def stale_pid_holder(self):
        """nobody's lock whose locker has ended, and a process of root's started at the locker's
        process id (ns_last_pid set to the id before it), which the kernel's lock table names."""
        for _ in range(10):
            holder = Holder(self.archive, as_nobody=True, locker_gone=True)
            with open("/proc/sys/kernel/ns_last_pid", "w") as f:
                f.write(str(holder.locker - 1))
            squatter = subprocess.Popen(["sleep", "600"])
            if squatter.pid == holder.locker:
                def release(holder=holder, squatter=squatter):
                    holder.release()
                    if squatter.poll() is None:
                        squatter.kill()
                        squatter.wait()
                self.addCleanup(release)
                return holder.named(), squatter.pid, release
            squatter.kill()
            squatter.wait()
            holder.release()
        raise AssertionError("no process of root's could be started at the locker's process id")

    def plain_holder(self, locker_gone):
        holder = hold(self, self.archive, as_nobody=True, locker_gone=locker_gone)
        return holder.named(), (holder.locker if locker_gone else None), holder.release

    def test_damage_is_never_hidden_by_another_accounts_lock(self):
        status = os.path.join(self.archive, "ARCHIVE_STATUS.txt")
        with open(status, "ab") as f:
            f.write(b"damage\n")
        history = os.path.join(self.work.name, "nightly.jsonl")
        env, calls = recording_notifier(open_folder(os.path.join(self.work.name, "notifier")))
        holders = (("the locker holds it", lambda: self.plain_holder(False)),
                   ("the locker has ended", lambda: self.plain_holder(True)),
                   ("a process of root's has the locker's id", self.stale_pid_holder),
                   ("a set-user-ID program of root's holds it", self.program_holder))
        for name, make in holders:
            with self.subTest(name):
                named, stale, release = make()
                try:
                    for args in (["verify", self.archive], ["health", self.archive]):
                        r = cli(args, env=with_wait(), unprivileged=False)
                        self.assertEqual(r.returncode, 2, r.stderr)
                        self.assertEqual(error_lines(r), [writing_past_wait(self.archive, named)])
                        if stale is not None:
                            self.assertNotIn(b"process %d" % stale, r.stderr + r.stdout)
                    before = len(notifications(calls))
                    r = cli(["scheduled-health", "--root", self.root, "--history", history, "--notify"],
                            env=with_wait(env), unprivileged=False)
                    self.assertEqual((r.returncode, r.stdout), (2, b"archives=1 passed=0 failed=1\n"), r.stderr)
                    self.assertEqual(history_records(history)[-1]["detail"], "not checked: " + writing_past_wait(
                        self.archive, named, "the 2 seconds this pass waits for held archives"))
                    self.assertEqual(len(notifications(calls)), before + 1)
                finally:
                    release()
                # Once the lock is gone, the damage is found.
                r = cli(["verify", self.archive], unprivileged=False)
                self.assertEqual(r.returncode, 2, r.stderr)
                self.assertIn(b"SHA-256 mismatch for ARCHIVE_STATUS.txt", r.stdout + r.stderr)

        # Nor is such a lock a capture still at work in an archive that has lost its list.
        os.remove(os.path.join(self.archive, "MANIFEST.sha256"))
        holder = hold(self, self.archive, as_nobody=True)
        for args in (["verify", self.archive], ["health", self.archive]):
            r = cli(args, env=with_wait(wait="0"), unprivileged=False)
            self.assertEqual(r.returncode, 2, r.stderr)
            self.assertNotIn(b"capture is in progress", r.stdout + r.stderr)
        holder.release()
        for args in (["verify", self.archive], ["health", self.archive]):
            r = cli(args, unprivileged=False)
            self.assertEqual(r.returncode, 2, r.stderr)
            self.assertIn(b"MANIFEST.sha256 not found", r.stdout + r.stderr)

    def test_the_nightly_pass_checks_every_free_archive_before_it_waits_for_a_held_one(self):
        """Another account's lock on the first of three archives: the other two are checked and
        recorded at once, not after the pass's wait; the held one is checked as soon as it is let
        go, or recorded as not checked once the wait has run out."""
        wait = 10
        root = open_folder(os.path.join(self.work.name, "three"))
        held, *free = [copy_archive(Template.get(), os.path.join(root, name), 0) for name in ("a", "b", "c")]
        env, calls = recording_notifier(open_folder(os.path.join(self.work.name, "notifier")))
        for released in (False, True):
            with self.subTest(released=released):
                history = os.path.join(self.work.name, "nightly-%s.jsonl" % released)
                holder = hold(self, held, as_nobody=True)
                before = len(notifications(calls))
                output = open(os.path.join(self.work.name, "pass-%s.out" % released), "w+b")
                self.addCleanup(output.close)
                started = time.monotonic()
                proc = subprocess.Popen([CLI, "scheduled-health", "--root", root, "--history", history, "--notify"],
                                        env=with_wait(env, str(wait)), stdin=subprocess.DEVNULL, stdout=output,
                                        stderr=subprocess.STDOUT)
                try:
                    while not (os.path.exists(history) and len(history_records(history)) >= 2):
                        self.assertLess(time.monotonic() - started, wait + 30)
                        time.sleep(0.05)
                    recorded = time.monotonic() - started
                    running = proc.poll() is None
                    first = [(x["archive_dir"], x["outcome"]) for x in history_records(history)]
                    if released:
                        holder.release()
                    proc.wait(timeout=wait + 60)
                finally:
                    if proc.poll() is None:
                        proc.kill()
                        proc.wait()
                    holder.release()
                ended = time.monotonic() - started
                output.seek(0)
                said = output.read().decode()
                self.assertEqual(first[:2], [(archive, "passed") for archive in free], said)
                self.assertTrue(running, said)
                self.assertLess(recorded, wait - 2, said)
                records = history_records(history)
                self.assertEqual([x["archive_dir"] for x in records], free + [held])
                self.assertTrue(all(x["scheduled"] for x in records))
                if released:
                    self.assertEqual(proc.returncode, 0, said)
                    self.assertIn("archives=3 passed=3 failed=0\n", said)
                    self.assertEqual((records[-1]["outcome"], records[-1]["detail"]), ("passed", "archive verified"))
                    self.assertLess(ended, wait, said)
                    self.assertEqual(len(notifications(calls)), before)
                else:
                    self.assertEqual(proc.returncode, 2, said)
                    self.assertIn("archives=3 passed=2 failed=1\n", said)
                    self.assertEqual((records[-1]["outcome"], records[-1]["detail"]), ("failed", "not checked: " + (
                        writing_past_wait(held, holder.named(), "the %d seconds this pass waits for held archives"
                                          % wait))))
                    self.assertGreaterEqual(ended, wait)
                    self.assertEqual(len(notifications(calls)), before + 1)
                    self.assertIn("looked at 3 archives and 1 archive needs attention", notifications(calls)[-1])

    def test_another_accounts_lock_on_a_history_fails_the_command_after_the_wait(self):
        """Another account locks a history through a read-only open (nobody root's 0644 history,
        root nobody's 0644 one): each command that records to it waits, then fails naming the
        history and the holder; none hangs, and none records or reports success. nobody cannot
        look at root's opens: its refusal names the process the kernel's lock table gives, or,
        when that one cannot hold the lock (it has ended, or started after the wait began at its
        id), says the holder is hidden from it."""
        histories = {}
        for runner in (0, NOBODY):
            histories[runner] = os.path.join(self.work.name, "history-%d.jsonl" % runner)
            with open(histories[runner], "w") as f:
                f.write('{"earlier":"record"}\n')
            os.chown(histories[runner], runner, runner)
            os.chmod(histories[runner], 0o644)
        verify_as_nobody = ["verify", self.archive, "--history", histories[NOBODY]]
        # (name, arguments, who runs them, how the other account holds the lock)
        cases = (("repair-set", ["repair-set", "--root", self.root, "--history", histories[0]], 0, "reading"),
                 ("scheduled-health", ["scheduled-health", "--root", self.root, "--history", histories[0]], 0,
                  "writing"),
                 ("verify", ["verify", self.archive, "--history", histories[0]], 0, "reading"),
                 ("health", ["health", self.archive, "--history", histories[0]], 0, "writing"),
                 ("nobody's verify", verify_as_nobody, NOBODY, "writing"),
                 ("nobody's verify, the holder reading", verify_as_nobody, NOBODY, "reading"),
                 ("nobody's verify, the locker gone", verify_as_nobody, NOBODY, "locker gone"),
                 ("nobody's verify, the locker's id taken since", verify_as_nobody, NOBODY, "id taken"))
        for name, args, runner, lock in cases:
            with self.subTest(name):
                history = histories[runner]
                r, named = self.refused_by_another_accounts_lock(history, args, runner, lock)
                self.assertEqual(r.returncode, 2, r.stderr)
                self.assertEqual(error_lines(r)[-1], history_past_wait(history, named))
                self.assertIn("waiting for another process to let go of the lock on scheduled health history " +
                              history, r.stderr.decode())
                self.assertNotIn(b"passed", r.stdout)
                self.assertNotIn(b"health=ok", r.stdout)
                with open(history) as f:
                    self.assertEqual(f.read(), '{"earlier":"record"}\n')
        # Once let go, the history takes the record.
        r = cli(["verify", self.archive, "--history", histories[0]], unprivileged=False)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(history_records(histories[0])[-1]["outcome"], "passed")

    def test_an_account_that_cannot_see_the_holder_names_only_a_process_that_can_hold_it(self):
        """nobody meets root's lock on a folder: verify of root's archive waits for a writer, a
        repair of nobody's own archive for a reader. nobody cannot look at root's opens; the refusal
        names the process the kernel's lock table gives when it can hold the lock, else says the
        holder is hidden from it."""
        own = copy_archive(Template.get(), os.path.join(self.root, "own"), NOBODY)
        # (name, arguments, the folder, how root holds it)
        cases = (("verify", ["verify", self.archive], self.archive, "writing"),
                 ("repair", ["repair", own], own, "reading"),
                 ("verify, the locker gone", ["verify", self.archive], self.archive, "locker gone"),
                 ("verify, the locker's id taken since", ["verify", self.archive], self.archive, "id taken"))
        for name, args, folder, lock in cases:
            with self.subTest(name):
                r, named = self.refused_by_another_accounts_lock(folder, args, NOBODY, lock)
                self.assertEqual(r.returncode, 2, r.stderr)
                refusal = reading_past_wait if lock == "reading" else writing_past_wait
                self.assertEqual(error_lines(r), [refusal(folder, named)])

    def refused_by_another_accounts_lock(self, path, args, runner, lock):
        """Runs `args` as `runner` while the other account (of root and nobody) holds `path`'s lock:
        "writing" or "reading" as a command holds it; "locker gone" exclusive, by a process that
        shares the open of one that took the lock and ended; "id taken" as that, with a process of
        root's started at the ended one's id once the command waits. The command's result and the
        holder its refusal should name (None: one it cannot see)."""
        holder = hold(self, path, as_nobody=runner == 0, shared=lock == "reading",
                      locker_gone=lock in ("locker gone", "id taken"))
        argv = [CLI] + args
        proc = subprocess.Popen(as_unprivileged(argv) if runner else argv, env=with_wait(),
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        squatter = None
        try:
            said = b""
            while b"INFO  waiting for another" not in said:
                line = proc.stderr.readline()
                self.assertNotEqual(line, b"", said)
                said += line
            if lock == "id taken":
                # A tick of the processes' start clock past the wait's start.
                time.sleep(0.05)
                squatter = start_at_process_id(holder.locker, ["sleep", "600"])
            stdout, stderr = proc.communicate(timeout=60)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.communicate()
            if squatter is not None:
                squatter.kill()
                squatter.wait()
            holder.release()
        named = None if lock in ("locker gone", "id taken") else holder.named()
        # nobody cannot look at root's opens: only the lock table names root's process to it.
        if named is not None and runner == NOBODY:
            named += (True,)
        return subprocess.CompletedProcess(argv, proc.returncode, stdout, said + stderr), named

    def test_another_accounts_reading_lock_holds_roots_repair_off_only_for_the_wait(self):
        chunk = os.path.join(self.archive, "image.img.zst.part0001")
        good = sha256_of(chunk)
        flip(chunk, 5000)
        damaged = sha256_of(chunk)

        reader = hold(self, self.archive, as_nobody=True, shared=True)
        r = cli(["repair", self.archive], env=with_wait(), unprivileged=False)
        self.assertEqual(r.returncode, 2, r.stderr)
        self.assertEqual(error_lines(r), [reading_past_wait(self.archive, reader.named())])
        r = cli(["--porcelain", "repair-set", "--root", self.root], env=with_wait(), unprivileged=False)
        self.assertEqual(r.returncode, 2, r.stderr)
        result = [json.loads(line) for line in r.stdout.decode().splitlines() if '"e":"result"' in line][0]
        self.assertEqual(result["failures"], [self.archive + ": " + reading_past_wait(self.archive, reader.named())])
        self.assertEqual(sha256_of(chunk), damaged)

        # A lock let go within the wait only delays the repair.
        timer = threading.Timer(5, reader.release)
        timer.start()
        self.addCleanup(timer.cancel)
        started = time.monotonic()
        r = cli(["repair", self.archive], unprivileged=False)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertGreater(time.monotonic() - started, 4)
        self.assertEqual([line.split("] INFO  ", 1)[1] for line in waiting_lines(r)],
                         ["waiting for another command reading %s to finish" % self.archive])
        self.assertEqual(sha256_of(chunk), good)


@unittest.skipIf(missing_requirement() or shutil.which("mkfs.btrfs") is None or shutil.which("btrfs") is None,
                 "needs root, a loop device and btrfs-progs")
class BtrfsSubvolumes(unittest.TestCase):
    """Btrfs gives the first folder made in each subvolume the same inode number: a writer at work
    in an archive of one subvolume is nothing to a reader of an archive in another."""

    def test_a_writer_in_another_subvolume_is_no_writer_here(self):
        work = tempdir()
        self.addCleanup(work.cleanup)
        os.chmod(work.name, 0o755)
        template = Template.get()
        disk = LoopDisk(self, work.name, 256, prepare=lambda image: sh("mkfs.btrfs", "-q", image))
        point = os.path.join(work.name, "mnt")
        failure = disk.mount(disk.device, point, "btrfs", "rw")
        if failure:
            self.skipTest("skipped: the Btrfs volume could not be mounted: " + failure)
        archives = []
        for name in ("x", "y"):
            sh("btrfs", "subvolume", "create", os.path.join(point, name))
            archives.append(copy_archive(template, os.path.join(point, name, "archive"), 0))
        x, y = archives
        self.assertEqual(os.stat(x).st_ino, os.stat(y).st_ino)
        with open(os.path.join(x, "ARCHIVE_STATUS.txt"), "ab") as f:
            f.write(b"damage\n")

        writer = hold(self, y)
        for args in (["verify", x], ["scheduled-health", "--root", os.path.dirname(x), "--history",
                                     os.path.join(work.name, "nightly.jsonl")]):
            r = cli(args, env=with_wait(wait="60"), unprivileged=False, timeout=50)
            self.assertEqual(r.returncode, 2, r.stderr)
            self.assertEqual(waiting_lines(r), [])
            self.assertIn(b"SHA-256 mismatch for ARCHIVE_STATUS.txt", r.stdout + r.stderr)
        # The writer's own archive is waited for.
        r = cli(["verify", y], env=with_wait(), unprivileged=False)
        self.assertEqual(error_lines(r), [writing_past_wait(y, writer.named())])


if __name__ == "__main__":
    unittest.main()
