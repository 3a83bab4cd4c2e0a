"""Cancel and pause of a running command: signals and the supervisor's marker files.

Runs tests/helpers/control_loop, which goes through the real control set-up and dispatcher and
loops on the cancel and pause checks the way a capture does; and the archive command itself, sent
a cancel signal while it starts, even before its handler could stand.
"""
import os
import resource
import select
import signal
import subprocess
import tempfile
import time
import unittest

from ovl_e2e import BUILD_DIR, CLI, MiB, as_unprivileged, events, helper, open_folder, status, tempdir

HELPER = helper("control_loop")
# The bounds below are the behaviour's own ("within half a second", "about 250 ms") with a wide
# margin for a loaded machine; they only catch a check that never happens.
CANCEL_BOUND = 2.0
PAUSED_CANCEL_BOUND = 1.5


class Loop:
    def __init__(self, args=(), env_extra=None, command_args=()):
        env = dict(os.environ)
        env.pop("OSTRANDVALE_CONTROL_DIR", None)
        env.update(env_extra or {})
        self.proc = subprocess.Popen([HELPER, *args, "loop", "--seconds", "30", *command_args],
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
        self.lines = []

    def expect_line(self, wanted, timeout=10.0):
        deadline = time.monotonic() + timeout
        buffer = b""
        while time.monotonic() < deadline:
            ready, _, _ = select.select([self.proc.stdout], [], [], 0.05)
            if not ready:
                continue
            byte = os.read(self.proc.stdout.fileno(), 1)
            if not byte:
                break
            if byte == b"\n":
                line = buffer.decode()
                buffer = b""
                self.lines.append(line)
                if line == wanted:
                    return
            else:
                buffer += byte
        raise AssertionError(f"no line {wanted!r}; saw {self.lines}")

    def finish(self, timeout=10.0):
        try:
            _, err = self.proc.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.communicate()
            raise AssertionError("the loop did not end")
        return self.proc.returncode, err.decode()

    def running_after(self, seconds):
        try:
            self.proc.wait(timeout=seconds)
            return False
        except subprocess.TimeoutExpired:
            return True


def touch(path):
    with open(path, "w"):
        pass


class ControlTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.root = self.dir.name

    def tearDown(self):
        self.dir.cleanup()

    def assert_cancelled(self, loop, started, bound, step="test loop"):
        code, err = loop.finish()
        elapsed = time.monotonic() - started
        self.assertEqual(code, 4, err)
        self.assertEqual(err.count("ERROR cancelled by user during " + step + "\n"), 1, err)
        self.assertLess(elapsed, bound)

    def test_each_console_signal_cancels_once(self):
        for sig, repeat in ((signal.SIGINT, 2), (signal.SIGQUIT, 1), (signal.SIGTERM, 1)):
            with self.subTest(signal=sig.name):
                loop = Loop(command_args=["--step", "imaging"],
                            env_extra={"XDG_RUNTIME_DIR": self.root})
                loop.expect_line("ready")
                started = time.monotonic()
                for _ in range(repeat):
                    loop.proc.send_signal(sig)
                # A second Ctrl+C changes nothing: the run still ends through the dispatcher.
                self.assert_cancelled(loop, started, CANCEL_BOUND, step="imaging")

    def test_cancel_marker_in_the_control_folder(self):
        option_dir = os.path.join(self.root, "option")
        env_dir = os.path.join(self.root, "env")
        os.mkdir(option_dir)
        os.mkdir(env_dir)
        cases = (
            # The folder of --control-dir loses the marker the run acted on, so that the next run
            # with it is not cancelled at once; the environment's folder, which the program's own
            # child processes watch too, keeps it.
            ("option", ["--control-dir", option_dir], {}, option_dir, False),
            ("environment", [], {"OSTRANDVALE_CONTROL_DIR": env_dir}, env_dir, True),
        )
        for name, args, env, folder, kept in cases:
            with self.subTest(name):
                loop = Loop(args, env)
                loop.expect_line("ready")
                started = time.monotonic()
                touch(os.path.join(folder, "cancel"))
                self.assert_cancelled(loop, started, CANCEL_BOUND)
                self.assertEqual(os.path.exists(os.path.join(folder, "cancel")), kept)
                if kept:
                    os.remove(os.path.join(folder, "cancel"))
                # The next run with the same folder goes on.
                again = Loop(args, env)
                again.expect_line("ready")
                self.assertTrue(again.running_after(0.3))
                again.proc.send_signal(signal.SIGTERM)
                self.assertEqual(again.finish()[0], 4)

    def test_the_option_takes_precedence_over_the_environment(self):
        option_dir = os.path.join(self.root, "option")
        env_dir = os.path.join(self.root, "env")
        os.mkdir(option_dir)
        os.mkdir(env_dir)
        loop = Loop(["--control-dir", option_dir], {"OSTRANDVALE_CONTROL_DIR": env_dir})
        loop.expect_line("ready")
        touch(os.path.join(env_dir, "cancel"))
        self.assertTrue(loop.running_after(0.5))
        started = time.monotonic()
        touch(os.path.join(option_dir, "cancel"))
        self.assert_cancelled(loop, started, CANCEL_BOUND)
        # Only the marker the run acted on goes.
        self.assertEqual(os.listdir(option_dir), [])
        self.assertEqual(os.listdir(env_dir), ["cancel"])

    def test_per_process_markers_in_the_runtime_folder(self):
        loop = Loop(env_extra={"XDG_RUNTIME_DIR": self.root})
        loop.expect_line("ready")
        pid = loop.proc.pid
        other = os.path.join(self.root, f"ostrandvale-cancel-{pid + 100000}")
        touch(other)
        self.assertTrue(loop.running_after(0.5), "another process's cancel marker stopped this one")
        touch(os.path.join(self.root, f"ostrandvale-pause-{pid}"))
        loop.expect_line("paused")
        touch(os.path.join(self.root, f"ostrandvale-resume-{pid}"))
        loop.expect_line("resumed")
        started = time.monotonic()
        touch(os.path.join(self.root, f"ostrandvale-cancel-{pid}"))
        self.assert_cancelled(loop, started, CANCEL_BOUND)
        # Its own markers go with the process; the other process's stays.
        self.assertEqual(sorted(os.listdir(self.root)), [os.path.basename(other)])

    def test_pause_then_resume_goes_on(self):
        loop = Loop(["--control-dir", self.root])
        loop.expect_line("ready")
        touch(os.path.join(self.root, "pause"))
        loop.expect_line("paused")
        self.assertTrue(loop.running_after(0.3))
        touch(os.path.join(self.root, "resume"))
        loop.expect_line("resumed")
        self.assertEqual(os.listdir(self.root), [])
        self.assertTrue(loop.running_after(0.3))
        touch(os.path.join(self.root, "cancel"))
        code, err = loop.finish()
        self.assertEqual(code, 4, err)

    def test_pause_then_cancel_ends_within_a_wait_slice(self):
        for how in ("marker", "signal"):
            with self.subTest(how):
                folder = os.path.join(self.root, how)
                os.mkdir(folder)
                loop = Loop(["--control-dir", folder], command_args=["--step", "rescue imaging"])
                loop.expect_line("ready")
                touch(os.path.join(folder, "pause"))
                loop.expect_line("paused")
                started = time.monotonic()
                if how == "marker":
                    touch(os.path.join(folder, "cancel"))
                else:
                    loop.proc.send_signal(signal.SIGINT)
                self.assert_cancelled(loop, started, PAUSED_CANCEL_BOUND, step="rescue imaging")
                # The run removes the pause it acted on and the cancel that ended it, so a later
                # run started with the same folder neither pauses nor stops at once.
                self.assertEqual(os.listdir(folder), [])

    def test_without_a_usable_runtime_folder_the_markers_are_absent(self):
        missing = os.path.join(self.root, "missing")
        loop = Loop(env_extra={"XDG_RUNTIME_DIR": missing}, command_args=["--wait-first"])
        code, err = loop.finish()
        self.assertEqual(code, 2, err)
        pid = loop.proc.pid
        for event, tail in (("cancel", "external cancellation unavailable (Ctrl+C still works)"),
                            ("pause", "external pause unavailable"),
                            ("resume", "external resume unavailable")):
            self.assertIn(f"WARN  could not create {event} event {missing}/ostrandvale-{event}-{pid}; {tail}\n",
                          err)
        self.assertIn("ERROR cannot resume test loop: resume control event is unavailable\n", err)



CANCEL_SIGNALS = (signal.SIGINT, signal.SIGQUIT, signal.SIGTERM)
# Preloaded into the program, it sends the signal that OVL_RAISE_AT_LOAD numbers while the
# program's shared libraries initialise, before its main runs (tests/preload/raise_at_load.cpp).
RAISE_AT_LOAD = os.path.join(BUILD_DIR, "tests", "libraise_at_load.so")


class CancelWhileACaptureStarts(unittest.TestCase):
    """A cancel signal that reaches `archive` at any instant of its start is a cancel: exit 4, the
    porcelain "done" event last, and nothing of the command left behind (no write probe, no
    temporary file; an archive folder only as a resumable one)."""

    def setUp(self):
        self.work = tempdir()
        os.chmod(self.work.name, 0o755)
        self.image = os.path.join(self.work.name, "disk.img")
        # Longer than one read of the capture (16 MiB): a pause holds it after its first part.
        with open(self.image, "wb") as f:
            f.write(os.urandom(MiB) + bytes(23 * MiB))
        os.chmod(self.image, 0o644)
        self.runs = 0

    def tearDown(self):
        self.work.cleanup()

    def start(self, env=None, held=False, pending=False, pause=False):
        """A porcelain capture of the image; `held`: the cancel signals are blocked from before
        the exec (with `pending`, SIGTERM is already waiting); `pause`: the capture waits at its
        first checkpoint, so it is still running whatever the moment of the signal."""
        self.runs += 1
        root = os.path.join(self.work.name, "run-%d" % self.runs)
        out = open_folder(os.path.join(root, "out"))
        control = open_folder(os.path.join(root, "control"))
        if pause:
            touch(os.path.join(control, "pause"))

        def prepare():
            resource.setrlimit(resource.RLIMIT_CORE, (0, 0))  # SIGQUIT's default action dumps core
            if held:
                signal.pthread_sigmask(signal.SIG_BLOCK, CANCEL_SIGNALS)
            if pending:
                os.kill(os.getpid(), signal.SIGTERM)

        argv = as_unprivileged([CLI, "--porcelain", "--control-dir", control, "archive", "--from-image", self.image,
                                "--out", out, "--zstd-level", "1", "--zstd-threads", "1", "--skip-par2"])
        proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL,
                                env=dict(os.environ, **(env or {})), preexec_fn=prepare)
        return proc, out

    def assert_cancelled(self, proc, out, what):
        try:
            stdout, stderr = proc.communicate(timeout=60)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.communicate()
            self.fail(what + ": the capture went on after the signal")
        self.assertEqual(proc.returncode, 4, what + ": " + stderr.decode())
        self.assertEqual(events(stdout)[-1], {"e": "done", "exit_code": 4}, what)
        left = [os.path.relpath(os.path.join(folder, name), out) for folder, _, names in os.walk(out)
                for name in names if name.startswith(".ostrandvale-write-probe-") or ".ostrandvale-tmp." in name]
        self.assertEqual(left, [], what)
        for name in os.listdir(out):
            folder = os.path.join(out, name)
            self.assertEqual(status(folder)["state"], "interrupted", what)
            self.assertTrue(os.path.isfile(os.path.join(folder, "capture-state.toml")), what)
        return stderr.decode()

    def test_a_signal_while_the_libraries_initialise_is_a_cancel(self):
        # The loader runs the shared libraries' initialisation before main; a signal then used to
        # end the program by its default action, with no "done" and sometimes the write probe left.
        for sig in CANCEL_SIGNALS:
            with self.subTest(signal=sig.name):
                proc, out = self.start(env={"LD_PRELOAD": RAISE_AT_LOAD, "OVL_RAISE_AT_LOAD": str(int(sig)),
                                            "ASAN_OPTIONS": "verify_asan_link_order=0"})
                err = self.assert_cancelled(proc, out, sig.name)
                self.assertIn("ERROR cancelled by user during ", err)

    def test_sigterm_at_any_moment_of_the_start_is_a_cancel(self):
        # The signals are held from before the exec, so that each one reaches the program itself
        # (none is spent on the instants before its first instruction, where nothing but the
        # default action could meet it): held back while it starts, then handled.
        for delay in [None] + [step / 100 for step in range(16)]:
            # Not a subtest each: a program that never lets the signal through waits out the
            # bound once, not once per moment.
            what = "SIGTERM pending at the start" if delay is None else "SIGTERM after %.2f s" % delay
            proc, out = self.start(held=True, pending=delay is None, pause=True)
            if delay is not None:
                time.sleep(delay)
                proc.send_signal(signal.SIGTERM)
            self.assert_cancelled(proc, out, what)


if __name__ == "__main__":
    unittest.main()
