"""The health and scheduled-health commands on archives captured from image files: a complete
archive is ok, one imported with a ddrescue map warns that read errors were zero-filled, a
flipped byte in a chunk fails; the nightly pass over a root of three archives writes one history
line per archive that python reads, counts one failure and runs a recording notify-send once with
the notification's text, while a good night runs it never; nested, missing, unreadable and fake
archive folders each give their own outcome without stopping the pass."""
import json
import os
import shutil
import subprocess
import unittest

from ovl_e2e import CLI, MiB, capture_image, flip, open_folder, run, tempdir, write_map

SIZE = 3 * MiB
UNFINISHED = [(MiB + 4096, 8192)]
TOAST = ("The scheduled check looked at 3 archives and 1 archive needs attention. Nothing was changed. "
         "Open Ostrandvale to see what, and to repair from another copy.")


def cli(args, env=None):
    return run([CLI] + args, unprivileged=True, stdin=subprocess.DEVNULL, env=env)


def lines(result):
    return result.stdout.decode().splitlines()


def history_records(path):
    with open(path, encoding="utf-8") as f:
        return [json.loads(line) for line in f]


class Health(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempdir()
        os.chmod(cls.work.name, 0o755)
        root = cls.work.name
        image = os.path.join(root, "disk.img")
        with open(image, "wb") as f:
            f.write(os.urandom(SIZE))
        cls.template_ok = capture_image(image, os.path.join(root, "made-ok"), par2=True)
        rescued = os.path.join(root, "rescued.img")
        shutil.copyfile(image, rescued)
        cls.map = os.path.join(root, "rescued.map")
        write_map(cls.map, SIZE, UNFINISHED)
        os.chmod(cls.map, 0o644)
        cls.template_errors = capture_image(rescued, os.path.join(root, "made-errors"), ["--map", cls.map], par2=True)

    @classmethod
    def tearDownClass(cls):
        cls.work.cleanup()

    def copy(self, template, name):
        """A copy of a captured archive that the unprivileged runs may read and write."""
        target = os.path.join(self.work.name, name)
        shutil.copytree(template, target)
        if os.geteuid() == 0:
            subprocess.run(["chown", "-R", "65534:65534", target], check=True)
        return target

    def test_health_of_a_sound_archive_of_one_with_read_errors_and_of_a_damaged_one(self):
        ok = self.copy(self.template_ok, "h-ok")
        r = cli(["health", ok])
        self.assertEqual(r.returncode, 0, r.stderr)
        out = lines(r)
        self.assertEqual(out[:2], ["archive=" + ok, "status=complete"])
        self.assertIn("source_kind=image-file source_image=" + os.path.join(self.work.name, "disk.img"), out)
        self.assertIn("raw_image_size=%d chunks=1" % SIZE, out)
        self.assertIn("read_errors=0 read_error_bytes=0 affected_files=0", out)
        self.assertTrue(out[-3].endswith(" par2_sets=1 par2_healthy=1 raw_image_verified=0"), out)
        self.assertEqual(out[-1], "health=ok")
        self.assertFalse([line for line in out if line.startswith("WARN ")])

        full = cli(["health", ok, "--full"])
        self.assertEqual(full.returncode, 0, full.stderr)
        self.assertTrue(lines(full)[-3].endswith(" raw_image_verified=1"), lines(full))

        errors = self.copy(self.template_errors, "h-errors")
        history = os.path.join(self.work.name, "h-history", "health.jsonl")
        open_folder(os.path.dirname(history))
        r = cli(["health", errors, "--history", history])
        self.assertEqual(r.returncode, 1, r.stderr)
        out = lines(r)
        self.assertIn("read_errors=1 read_error_bytes=8192 affected_files=0", out)
        self.assertEqual(out[-2:], ["WARN source read errors were zero-filled", "health=warn"])
        record, = history_records(history)
        self.assertEqual((record["outcome"], record["scheduled"], record["detail"]),
                         ("passed", False, "archive verified (source read errors were zero-filled)"))

        damaged = self.copy(self.template_ok, "h-damaged")
        flip(os.path.join(damaged, "image.img.zst.part0001"), 1000)
        r = cli(["--porcelain", "health", damaged, "--history", history])
        self.assertEqual(r.returncode, 2, r.stderr)
        result = [json.loads(line) for line in lines(r) if json.loads(line)["e"] == "result"][0]
        self.assertEqual(result["health"], "fail")
        self.assertIn("image.img.zst.part0001", result["failure"])
        self.assertEqual((result["cmd"], result["archive"], result["source_kind"]), ("health", damaged, "image-file"))
        failed = history_records(history)[-1]
        self.assertEqual((failed["outcome"], failed["files_checked"], failed["detail"]),
                         ("failed", 0, result["failure"]))

    def recording_notifier(self, name):
        """A notify-send first on PATH that appends its arguments (NUL-separated) to a record, and
        the folder it started in to "<record>.cwd"."""
        folder = open_folder(os.path.join(self.work.name, name))
        record = os.path.join(folder, "calls")
        script = os.path.join(folder, "notify-send")
        with open(script, "w") as f:
            f.write("#!/bin/sh\nprintf '%%s\\0' \"$@\" >> '%s'\nprintf '\\n' >> '%s'\npwd -P >> '%s.cwd'\n" %
                    (record, record, record))
        os.chmod(script, 0o755)
        env = dict(os.environ, PATH=folder + ":" + os.environ["PATH"],
                   DBUS_SESSION_BUS_ADDRESS="unix:path=/run/user/65534/bus")
        return env, record

    def calls(self, record):
        if not os.path.exists(record):
            return []
        with open(record, "rb") as f:
            return [call.split(b"\0") for call in f.read().split(b"\0\n")[:-1]]

    def test_a_nightly_pass_over_three_archives_notifies_once_when_one_failed(self):
        root = open_folder(os.path.join(self.work.name, "n-root"))
        archives = [self.copy(self.template_ok, "n-root/a"), self.copy(self.template_errors, "n-root/b"),
                    self.copy(self.template_ok, "n-root/c")]
        history = os.path.join(open_folder(os.path.join(self.work.name, "n-history")), "nightly.jsonl")
        env, record = self.recording_notifier("n-notifier")
        args = ["scheduled-health", "--root", root, "--history", history, "--notify"]

        r = cli(args, env=env)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(lines(r), ["archives=3 passed=3 failed=0"])
        self.assertEqual(self.calls(record), [], "a good night stays silent")

        flip(os.path.join(archives[2], "image.img.zst.part0001"), 2000)
        os.remove(history)
        r = cli(args, env=env)
        self.assertEqual(r.returncode, 2, r.stderr)
        self.assertEqual(lines(r), ["archives=3 passed=2 failed=1"])
        self.assertEqual(self.calls(record), [[b"--app-name=Ostrandvale", b"--", b"Ostrandvale", TOAST.encode()]])
        # It starts in the root folder, not in the caller's.
        with open(record + ".cwd") as f:
            self.assertEqual(f.read(), "/\n")
        records = history_records(history)
        self.assertEqual([(x["archive_dir"], x["outcome"], x["scheduled"]) for x in records],
                         [(archives[0], "passed", True), (archives[1], "passed", True), (archives[2], "failed", True)])
        self.assertEqual(records[0]["archive_id"], records[2]["archive_id"], "copies share one identity")
        self.assertIn("image.img.zst.part0001", records[2]["detail"])

        # Without a session bus the check still ends as it did, and says why nothing was shown.
        del env["DBUS_SESSION_BUS_ADDRESS"]
        r = cli(args, env=env)
        self.assertEqual(r.returncode, 2, r.stderr)
        self.assertIn(b"Desktop notification not shown: no desktop session bus (DBUS_SESSION_BUS_ADDRESS is not set)",
                      r.stderr)
        self.assertEqual(len(self.calls(record)), 1)

    def test_folders_that_cannot_be_checked_never_stop_the_pass(self):
        root = open_folder(os.path.join(self.work.name, "f-root"))
        good = self.copy(self.template_ok, "f-root/good")
        open_folder(os.path.join(root, "deeper"))
        self.copy(self.template_ok, "f-root/deeper/nested")  # two levels down: not searched
        fake = open_folder(os.path.join(root, "fake"))
        with open(os.path.join(fake, "manifest.toml"), "w") as f:
            f.write("[tool]\nname = \"not an archive\"\n")
        locked = self.copy(self.template_ok, "f-root/locked")
        os.chmod(locked, 0)
        missing = os.path.join(self.work.name, "f-missing-share")
        history = os.path.join(open_folder(os.path.join(self.work.name, "f-history")), "nightly.jsonl")

        r = cli(["--porcelain", "scheduled-health", "--root", missing, "--root", root, "--history", history])
        os.chmod(locked, 0o755)
        self.assertEqual(r.returncode, 2, r.stderr)
        events = [json.loads(line) for line in lines(r)]
        result = [e for e in events if e["e"] == "result"][0]
        self.assertEqual((result["archives"], result["passed"], result["failed"], result["history"]),
                         (4, 1, 3, history))
        checked = {e["archive"]: (e["outcome"], e["detail"]) for e in events if e["e"] == "scheduled-health"}
        self.assertEqual(checked[good], ("passed", "archive verified"))
        self.assertEqual(checked[missing],
                         ("failed", "archive root cannot be inspected: " + missing + ": errno 2: No such file or directory"))
        self.assertEqual(checked[fake][0], "failed")
        self.assertEqual(checked[locked], ("failed", "cannot inspect archive candidate " + locked + ": errno 13: Permission denied"))
        self.assertEqual(sorted(x["archive_dir"] for x in history_records(history)), sorted(checked))


if __name__ == "__main__":
    unittest.main()
