"""The archive command's option checks, run as an unprivileged user: faults come before rights."""
import os
import stat
import subprocess
import unittest

from ovl_e2e import CLI, MiB, events, open_folder, run, tempdir, write_bytes

FRAME_SPAN = "--frame-span-mib must not exceed the chunk size; use 0 for one frame per chunk"
SPAN_RULE = (" is out of range: it must be 0 (one frame per chunk) or a number of MiB from 1 to 2147483647, and not "
             "above the chunk size")


class ArchiveOptionsWithoutRoot(unittest.TestCase):
    def check(self, args, code, message):
        r = run([CLI, "--porcelain", "archive"] + args, unprivileged=True, stdin=subprocess.DEVNULL)
        self.assertEqual(r.returncode, code, r.stderr)
        evs = events(r.stdout)
        self.assertEqual(evs[0]["e"], "hello")
        self.assertIn({"e": "log", "level": "error", "msg": message}, evs)
        self.assertEqual(evs[-1], {"e": "done", "exit_code": code})
        self.assertTrue(r.stderr.decode().rstrip("\n").endswith("] ERROR " + message), r.stderr)

    def test_frame_span_beyond_the_chunk_size(self):
        r = run([CLI, "archive", "--drive", "0", "--out", "X", "--frame-span-mib", "5000"], unprivileged=True)
        self.assertEqual(r.returncode, 2)
        self.assertEqual(r.stdout, b"")
        self.assertRegex(r.stderr.decode(), r"^\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ\] ERROR %s\n$" % FRAME_SPAN)

    def test_option_faults(self):
        cases = [
            (["--drive", "0", "--out", "X", "--frame-span-mib", "5000"], FRAME_SPAN),
            # Out of the option's own range: the whole rule, not the chunk size's part of it.
            (["--drive", "0", "--out", "X", "--frame-span-mib", "-1"], "--frame-span-mib -1" + SPAN_RULE),
            (["--drive", "0", "--out", "X", "--frame-span-mib", "2147483648"],
             "--frame-span-mib 2147483648" + SPAN_RULE),
            (["--drive", "0", "--Out", "X"], "unknown argument: --Out"),
            (["--drive"], "missing value for --drive"),
            (["--drive", "zero"], "invalid integer for --drive: zero"),
            (["--drive", "0", "--chunk-size-gib", "0"], "--chunk-size-gib is out of range"),
            (["--drive", "0", "--zstd-threads", "65"], "--zstd-threads must be at most 64"),
            (["--drive", "0", "--rescue", "max"], "unknown rescue mode 'max' (expected none, gentle, or thorough)"),
            (["--drive", "0", "--par2-redundancy", "0"], "--par2-redundancy must be between 1 and 100"),
            # Either source option without a destination gets the one text.
            (["--drive", "3"], "--out is required when using --drive"),
            (["--from-image", "disk.img"], "--out is required when using --drive"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                self.check(args, 2, message)

    def test_valid_drive_capture_needs_root_and_never_prompts_in_porcelain(self):
        self.check(["--drive", "0", "--out", "X"], 2,
                   "administrator privileges required; --porcelain never runs sudo, "
                   "run the calling process as root")

    def test_image_import_runs_unelevated(self):
        self.check(["--from-image", "/nonexistent.img", "--out", "X"], 2, "image file not found: /nonexistent.img")

    def test_what_is_not_an_image_file_is_named_for_what_it_is(self):
        # A folder is no image file: not found, and the folder is named for what it is.
        cases = [("/tmp", "image file not found: /tmp (it is a directory)"),
                 ("/dev/null", "image file is not a regular file: /dev/null")]
        if os.path.exists("/dev/loop0") and stat.S_ISBLK(os.stat("/dev/loop0").st_mode):
            cases.append(("/dev/loop0", "image file is a block device, not a regular file: /dev/loop0; capture a "
                                        "drive with --drive (list-drives shows its number)"))
        for path, message in cases:
            with self.subTest(path=path):
                self.check(["--from-image", path, "--out", "X"], 2, message)

    def test_a_par2_memory_budget_too_small_for_the_chunks_is_refused_before_imaging(self):
        with tempdir() as work:
            open_folder(work)
            image = os.path.join(open_folder(os.path.join(work, "source")), "disk.img")
            write_bytes(image, os.urandom(MiB))
            os.chmod(image, 0o644)
            out = open_folder(os.path.join(work, "out"))
            environment = dict(os.environ, OSTRANDVALE_PAR2_MEMORY_BUDGET="65536")
            r = run([CLI, "archive", "--from-image", image, "--out", out], unprivileged=True,
                    stdin=subprocess.DEVNULL, env=environment)
            self.assertEqual(r.returncode, 2, r.stderr)
            self.assertRegex(r.stderr.decode(),
                             r"ERROR memory check failed: PAR2 creation for chunk files of up to 2\.01 MiB needs at "
                             r"least \S+ \S+ of working memory, more than the PAR2 memory budget of 64\.00 KiB\. "
                             r"Use --skip-par2 to capture without PAR2 recovery sets, or capture on a machine with "
                             r"more memory\n")
            self.assertEqual(os.listdir(out), [])


if __name__ == "__main__":
    unittest.main()
