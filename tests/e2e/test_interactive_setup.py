"""The archive command with no source: the interactive set-up driven through a pseudo-terminal
(a whole capture of an image-backed loop drive) and through a pipe (a refused system drive, input
that ends half-way, porcelain mode).

The captures need root and loop devices (skipped with the reason otherwise).
"""
import os
import pty
import select
import subprocess
import time
import unittest

from loop_disks import LoopDisk, missing_requirement
from ovl_e2e import CLI, events, only_archive, open_folder, run, status, tempdir

QUICK = ["--zstd-level", "1", "--skip-par2", "--skip-verify", "--skip-drive-health"]


class Terminal:
    """A program on a pseudo-terminal, answered prompt by prompt."""

    def __init__(self, args):
        self.master, slave = pty.openpty()
        self.process = subprocess.Popen(args, stdin=slave, stdout=slave, stderr=slave, close_fds=True)
        os.close(slave)
        self.seen = b""

    def expect(self, text, timeout=60):
        deadline = time.monotonic() + timeout
        while text.encode() not in self.seen:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([self.master], [], [], left)[0]:
                raise AssertionError("no %r in:\n%s" % (text, self.seen.decode(errors="replace")))
            try:
                chunk = os.read(self.master, 4096)
            except OSError:
                chunk = b""
            if not chunk:
                raise AssertionError("ended without %r:\n%s" % (text, self.seen.decode(errors="replace")))
            self.seen += chunk
        self.seen = self.seen[self.seen.index(text.encode()) + len(text):]

    def answer(self, prompt, line):
        self.expect(prompt)
        os.write(self.master, line.encode() + b"\n")

    def finish(self, timeout=300):
        code = self.process.wait(timeout=timeout)
        while select.select([self.master], [], [], 0.2)[0]:
            try:
                chunk = os.read(self.master, 4096)
            except OSError:
                break
            if not chunk:
                break
            self.seen += chunk
        os.close(self.master)
        return code


class InteractiveSetup(unittest.TestCase):
    def setUp(self):
        reason = missing_requirement()
        if reason:
            self.skipTest("skipped: " + reason)
        self.folder = self.enterContext(tempdir())

    def loop_drive(self, size_mib):
        def prepared(image):
            with open(image, "r+b") as f:
                f.write(os.urandom(64 * 1024))
        disk = LoopDisk(self, self.folder, size_mib, prepare=prepared)
        return disk, disk.drive_number()

    def test_a_loop_drive_is_chosen_and_captured_at_a_terminal(self):
        disk, number = self.loop_drive(21)
        out = open_folder(os.path.join(self.folder, "out"))
        term = Terminal([CLI, "archive", "--par2-redundancy", "7"] + QUICK)
        term.expect("=== Ostrandvale \u2014 Interactive Mode ===")
        term.expect("  NUM   SIZE       BUS        SERIAL               MODEL\n".replace("\n", "\r\n"))
        term.expect("  %-5d %-10s %-10s " % (number, "21.00 MiB", "FileBackedVirtual"))
        term.answer("Select drive number: ", "+%d" % number)
        term.answer("  Enter a number between ", str(number))
        term.expect("  Selected: PhysicalDrive%d at %s -- " % (number, disk.device))
        term.answer("Output directory [default: current directory]: ", out)
        term.answer("Label (short name for this drive): ", "pty label")
        term.answer("Notes (optional, press Enter to skip): ", "")
        term.expect("  Label:  pty label")
        term.expect("  PAR2 redundancy: 7%")
        term.answer("Start archive? [Y/n]: ", "yes")
        code = term.finish()
        self.assertEqual(code, 0, term.seen.decode(errors="replace"))
        archive = only_archive(out)
        self.assertEqual(status(archive)["state"], "complete")
        self.assertIn("pty-label", os.path.basename(archive))

    def test_a_pipe_that_ends_half_way_leaves_nothing_behind(self):
        disk, number = self.loop_drive(22)
        out = open_folder(os.path.join(self.folder, "out"))
        r = run([CLI, "archive"] + QUICK, input=("%d\n%s\n" % (number, out)).encode(), timeout=120)
        self.assertEqual(r.returncode, 2, r.stdout.decode() + r.stderr.decode())
        self.assertIn("input ended before an answer was given at the prompt: Label (short name for this drive):",
                      r.stderr.decode())
        self.assertEqual(os.listdir(out), [])

        # Nothing typed at all ends at the first prompt, without looping.
        r = run([CLI, "archive"], stdin=subprocess.DEVNULL, timeout=120)
        self.assertEqual(r.returncode, 2)
        self.assertIn("at the prompt: Select drive number:", r.stderr.decode())

    def test_the_system_drive_needs_a_confirmation(self):
        listed = [e for e in events(run([CLI, "--porcelain", "list-drives"]).stdout) if e["e"] == "drive"]
        system = [e["number"] for e in listed if e["is_system_drive"]]
        if not system:
            self.skipTest("skipped: no drive here is marked as the system drive")
        out = open_folder(os.path.join(self.folder, "out"))
        r = run([CLI, "archive", "--out", out], input=("%d\nn\n" % system[0]).encode(), timeout=120)
        self.assertEqual(r.returncode, 0, r.stderr.decode())
        self.assertIn("\n  WARNING: Drive %d is the SYSTEM drive.\n" % system[0], r.stdout.decode())
        self.assertTrue(r.stdout.decode().endswith("  Proceed anyway? [y/N]: Cancelled.\n"))
        self.assertEqual(os.listdir(out), [])

    def test_porcelain_never_prompts(self):
        r = run([CLI, "--porcelain", "archive"], input=b"0\n", timeout=60)
        self.assertEqual(r.returncode, 2)
        self.assertNotIn(b"Select drive number", r.stdout)
        self.assertIn("interactive mode is not available with --porcelain; pass --drive and --out", r.stderr.decode())


if __name__ == "__main__":
    unittest.main()
