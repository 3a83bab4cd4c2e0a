"""Rescue reading end to end: an image served by a FUSE file system with unreadable and slow
sectors is archived with --rescue gentle and thorough; the archive records exactly the injected
sectors (as GNU ddrescue finds them too), zero-fills them and hashes the image with them zeroed.
A capture without --rescue stops at an unreadable sector, resumable, and a resume once the image
reads again stores it whole. A source that stops answering ends the run with the stall message, a
cancel during a sector pass ends it before the next sector read, and a pause there waits and then
goes on."""
import glob
import hashlib
import json
import os
import random
import shutil
import subprocess
import time
import tomllib
import unittest

from ovl_e2e import BUILD_DIR, CLI, as_unprivileged, events, only_archive, open_folder, run, status, tempdir

MiB = 1 << 20
SECTOR = 512
FS_TOOL = os.path.join(BUILD_DIR, "tools", "faulty_image_fs")


def missing_requirement():
    if not os.path.exists(FS_TOOL):
        return "faulty_image_fs was not built (libfuse3 missing)"
    if not os.path.exists("/dev/fuse"):
        return "/dev/fuse is missing"
    if os.geteuid() != 0 and not os.access("/dev/fuse", os.R_OK | os.W_OK):
        return "/dev/fuse is not open to this user"
    if not shutil.which("fusermount3"):
        return "fusermount3 is missing"
    return None


class FaultyImage:
    """Serves `image` through the FUSE helper while the block runs; `path` is the served file.
    `mount`: an earlier one's mount folder, to serve the image at the same path again."""

    def __init__(self, root, image, bad=(), slow=(), log=None, mount=None):
        self.mount = mount or os.path.join(root, "mnt-" + str(len(os.listdir(root))))
        os.makedirs(self.mount, exist_ok=True)
        self.path = os.path.join(self.mount, os.path.basename(image))
        self.argv = [FS_TOOL]
        for offset, length in bad:
            self.argv += ["--bad", f"{offset}+{length}"]
        for offset, length, ms in slow:
            self.argv += ["--slow", f"{offset}+{length}@{ms}"]
        if log:
            self.argv += ["--log", log]
        self.argv += [image, self.mount, "-f"]

    def __enter__(self):
        self.proc = subprocess.Popen(self.argv, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        deadline = time.monotonic() + 10
        while not os.path.exists(self.path):
            if self.proc.poll() is not None or time.monotonic() > deadline:
                self.stop()
                raise RuntimeError("the FUSE helper did not serve the image: " + self.proc.stderr.read().decode())
            time.sleep(0.05)
        return self

    def stop(self):
        subprocess.run(["fusermount3", "-u", self.mount], capture_output=True)
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.proc.stderr.close()

    def __exit__(self, *exc):
        self.stop()


def make_image(root, size, seed):
    image = os.path.join(root, "disk.img")
    with open(image, "wb") as f:
        f.write(random.Random(seed).randbytes(size))
    return image


def zeroed(image, sectors):
    with open(image, "rb") as f:
        data = bytearray(f.read())
    for s in sectors:
        data[s * SECTOR:(s + 1) * SECTOR] = bytes(SECTOR)
    return bytes(data)


def sectors_of(ranges):
    return sorted({s for offset, length in ranges for s in range(offset // SECTOR, (offset + length) // SECTOR)})


def manifest_of(archive_dir):
    with open(os.path.join(archive_dir, "manifest.toml"), "rb") as f:
        return tomllib.load(f)


def parts_of(archive_dir):
    return sorted(glob.glob(os.path.join(archive_dir, "image.img.zst.part[0-9][0-9][0-9][0-9]")))


def ddrescuelog_sectors(map_path):
    listed = subprocess.run(["ddrescuelog", "-l-", "-b512", map_path], capture_output=True, check=True)
    return [int(x) for x in listed.stdout.split()]


@unittest.skipIf(missing_requirement(), missing_requirement() or "")
class RescueOfAFailingImage(unittest.TestCase):
    def setUp(self):
        self.work = tempdir()
        self.root = self.work.name
        os.chmod(self.root, 0o755)

    def tearDown(self):
        self.work.cleanup()

    @staticmethod
    def archive_argv(source, out, mode, *extra, control=None, porcelain=False):
        return [CLI] + (["--porcelain"] if porcelain else []) + (["--control-dir", control] if control else []) + [
            "archive", "--from-image", source, "--out", out, "--rescue", mode, "--zstd-level", "1"] + list(extra)

    def archive(self, source, mode, *extra, control=None):
        out = open_folder(os.path.join(self.root, "out-" + mode + str(len(os.listdir(self.root)))))
        return run(self.archive_argv(source, out, mode, *extra, control=control), unprivileged=True,
                   stdin=subprocess.DEVNULL), out

    def slow_bad_sectors(self, count, ms):
        """An image served with `count` unreadable sectors 4 KiB apart that each take `ms` to fail,
        every read logged; returns (image, bad ranges, read log, control folder, served image)."""
        image = make_image(self.root, MiB, count)
        bad = [(262144 + i * 4096, 512) for i in range(count)]
        log = os.path.join(self.root, "reads.log")
        control = open_folder(os.path.join(self.root, "control"))
        served = FaultyImage(self.root, image, bad=bad, slow=[(o, n, ms) for o, n in bad], log=log)
        return image, bad, log, control, served

    def start_archive(self, source, out, mode, control, stdout, porcelain=False):
        """The archive command running in the background (unprivileged when the test runs as root)."""
        argv = self.archive_argv(source, out, mode, "--skip-par2", control=control, porcelain=porcelain)
        argv = as_unprivileged(argv)
        return subprocess.Popen(argv, stdout=stdout, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL)

    def test_gentle_and_thorough_record_exactly_the_unreadable_sectors(self):
        # Single sectors, a pair straddling a 64 KiB trim block, a run of four, one near the end.
        # (The first and last sectors stay readable: the container probe of an image file reads
        # them before any capture starts.)
        size = 4 * MiB
        bad = [(51200, 512), (65536 - 512, 1024), (1536000, 2048), (size - 4096, 512)]
        sectors = sectors_of(bad)
        image = make_image(self.root, size, 7)
        expected = zeroed(image, sectors)
        with FaultyImage(self.root, image, bad=bad) as served:
            rescued = os.path.join(self.root, "ddrescue.img")
            ddmap = os.path.join(self.root, "ddrescue.map")
            subprocess.run(["ddrescue", "-d", "-r3", "-q", served.path, rescued, ddmap], capture_output=True,
                           check=True)
            self.assertEqual(ddrescuelog_sectors(ddmap), sectors, "GNU ddrescue sees other bad sectors")
            for mode, passes in (("gentle", 3), ("thorough", 5)):
                with self.subTest(mode):
                    r, out = self.archive(served.path, mode, "--skip-par2")
                    self.assertEqual(r.returncode, 0, r.stderr)
                    archive_dir = only_archive(out)
                    manifest = manifest_of(archive_dir)
                    rescue = manifest["rescue"]
                    self.assertEqual((rescue["mode"], rescue["passes"]), (mode, passes))
                    self.assertEqual(rescue["final_bad_bytes"], len(sectors) * SECTOR)
                    self.assertEqual(rescue["recovered_bytes"], size - len(sectors) * SECTOR)
                    regions = [(g["offset"], g["length"]) for g in manifest["read_errors"]["regions"]]
                    self.assertEqual(sectors_of(regions), sectors)
                    self.assertEqual(manifest["read_errors"]["total_bytes_zeroed"], len(sectors) * SECTOR)
                    self.assertEqual(ddrescuelog_sectors(os.path.join(archive_dir, "rescue.map")), sectors)
                    self.assertEqual(manifest["integrity"]["raw_image_sha256"], hashlib.sha256(expected).hexdigest())
                    decoded = subprocess.run(["zstd", "-dc"] + parts_of(archive_dir), capture_output=True, check=True)
                    self.assertTrue(decoded.stdout == expected, "the parts do not decode to the zeroed image")
                    self.assertFalse(os.path.exists(os.path.join(archive_dir, "capture-rescue.raw.partial")))

    def test_an_image_that_ends_mid_sector_keeps_its_tail(self):
        image = make_image(self.root, 2 * MiB + 100, 11)
        with FaultyImage(self.root, image, bad=[(MiB, 512)]) as served:
            r, out = self.archive(served.path, "thorough", "--skip-par2")
        self.assertEqual(r.returncode, 0, r.stderr)
        archive_dir = only_archive(out)
        manifest = manifest_of(archive_dir)
        expected = zeroed(image, [MiB // SECTOR])
        self.assertEqual(len(expected), 2 * MiB + 100)
        self.assertEqual(manifest["integrity"]["raw_image_sha256"], hashlib.sha256(expected).hexdigest())
        self.assertEqual(ddrescuelog_sectors(os.path.join(archive_dir, "rescue.map")), [MiB // SECTOR])

    def test_a_standard_capture_stops_at_an_unreadable_sector_and_resumes_once_it_reads(self):
        # Without --rescue nothing is given up as zeros: the capture stops at the read block that
        # failed, checkpointed, and a resume once the file reads again stores the image whole.
        size = 20 * MiB
        image = make_image(self.root, size, 12)
        out = open_folder(os.path.join(self.root, "out-standard"))
        argv = [CLI, "--porcelain", "archive", "--from-image", None, "--out", out, "--zstd-level", "1",
                "--skip-par2"]
        with FaultyImage(self.root, image, bad=[(17 * MiB, 512)]) as served:
            argv[4] = served.path
            r = run(argv, unprivileged=True, stdin=subprocess.DEVNULL)
        self.assertEqual(r.returncode, 2, r.stderr)
        message = ("the image file could not be read at offset %d: it ended early or the read failed. The capture "
                   "is checkpointed; restore the file and resume." % (16 * MiB))
        evs = events(r.stdout)
        self.assertIn({"e": "log", "level": "error", "msg": message}, evs)
        self.assertNotIn("Imaging complete", r.stderr.decode())
        archive_dir = only_archive(out)
        # The status file and the problem speak of the image file, not of a drive to reconnect;
        # the problem keeps the code callers key on.
        self.assertEqual((status(archive_dir)["state"], status(archive_dir)["detail"]),
                         ("interrupted", "the image file could not be read; restore it and resume"))
        problems = [(e["code"], e["title"], e["detail"]) for e in evs if e["e"] == "problem"]
        self.assertEqual(problems, [("source-disconnected", "The image file could not be read", message)])
        self.assertNotIn("drive", " ".join(e for ev in evs if ev["e"] == "problem" for e in ev["steps"]))
        self.assertTrue(os.path.isfile(os.path.join(archive_dir, "capture-state.toml")))
        self.assertFalse(os.path.exists(os.path.join(archive_dir, "manifest.toml")))

        with FaultyImage(self.root, image, mount=served.mount):
            r = run([CLI, "resume", archive_dir], unprivileged=True, stdin=subprocess.DEVNULL)
        self.assertEqual(r.returncode, 0, r.stderr)
        manifest = manifest_of(archive_dir)
        self.assertNotIn("read_errors", manifest)
        with open(image, "rb") as f:
            self.assertEqual(manifest["integrity"]["raw_image_sha256"], hashlib.sha256(f.read()).hexdigest())

    def test_a_source_that_returns_nothing_ends_the_run_with_the_stall_message(self):
        image = make_image(self.root, 2 * MiB, 8)
        with FaultyImage(self.root, image, bad=[(MiB, 512)]) as served:
            r, out = self.archive(served.path, "gentle", "--max-consecutive-failures", "1", "--skip-par2")
        self.assertEqual(r.returncode, 2, r.stderr)
        self.assertIn("1 read blocks in a row (2.00 MiB, starting at offset 0) returned nothing readable. That "
                      "usually means the USB bridge or the drive has stopped responding, not that this stretch of "
                      "the disk is bad. The capture is checkpointed; reconnect or power-cycle the drive and resume.\n",
                      r.stderr.decode())
        archive_dir = only_archive(out)
        self.assertEqual(parts_of(archive_dir), [])
        with open(os.path.join(archive_dir, "ARCHIVE_STATUS.txt")) as f:
            self.assertIn("state=interrupted\n", f.read())

    def test_a_cancel_during_a_sector_pass_ends_the_run_before_the_next_sector(self):
        # Eight unreadable sectors that each take 300 ms to fail, retried three times over.
        _, bad, log, control, faulty = self.slow_bad_sectors(8, 300)
        with faulty as served:
            out = open_folder(os.path.join(self.root, "out"))
            with self.start_archive(served.path, out, "thorough", control, subprocess.DEVNULL) as proc:
                bad_sector_reads = {f"{o} {SECTOR}" for o, _ in bad}

                def sector_reads():
                    with open(log) as f:
                        return sum(1 for line in f if line.strip() in bad_sector_reads)
                deadline = time.monotonic() + 60
                while sector_reads() < 2 and proc.poll() is None and time.monotonic() < deadline:
                    time.sleep(0.02)
                open(os.path.join(control, "cancel"), "w").close()
                cancelled = time.monotonic()
                err = proc.communicate(timeout=60)[1].decode()
                elapsed = time.monotonic() - cancelled
                after = sector_reads()
        self.assertEqual(proc.returncode, 4, err)
        self.assertIn("ERROR cancelled by user during rescue imaging\n", err)
        # At most the sector read in flight when the cancel came is finished; far below the
        # 10 s sector timeout.
        self.assertLess(elapsed, 5.0)
        self.assertLessEqual(after, 3)
        archive_dir = only_archive(out)
        self.assertEqual(parts_of(archive_dir), [])

    def test_a_pause_during_a_sector_pass_waits_at_the_checkpoint_and_the_passes_go_on(self):
        image, bad, log, control, faulty = self.slow_bad_sectors(4, 100)
        with faulty as served:
            out = open_folder(os.path.join(self.root, "out"))
            states = []
            with self.start_archive(served.path, out, "gentle", control, subprocess.PIPE, porcelain=True) as proc:
                sector_reads = {f"{o} {SECTOR}" for o, _ in bad}
                deadline = time.monotonic() + 60
                while time.monotonic() < deadline and proc.poll() is None:
                    with open(log) as f:
                        if any(line.strip() in sector_reads for line in f):
                            break
                    time.sleep(0.02)
                open(os.path.join(control, "pause"), "w").close()
                for line in proc.stdout:
                    event = json.loads(line)
                    if event["e"] == "capture-state":
                        states.append(event["state"])
                        if event["state"] == "paused":
                            with open(os.path.join(only_archive(out), "ARCHIVE_STATUS.txt")) as f:
                                self.assertIn("state=paused\n", f.read())
                            open(os.path.join(control, "resume"), "w").close()
                err = proc.stderr.read().decode()
                proc.wait(timeout=60)
        self.assertEqual(proc.returncode, 0, err)
        # Paused inside the window, before its one chunk was committed.
        self.assertEqual(states[:3], ["paused", "running", "checkpoint"])
        archive_dir = only_archive(out)
        manifest = manifest_of(archive_dir)
        expected = zeroed(image, sectors_of(bad))
        self.assertEqual(manifest["integrity"]["raw_image_sha256"], hashlib.sha256(expected).hexdigest())
        self.assertEqual(ddrescuelog_sectors(os.path.join(archive_dir, "rescue.map")), sectors_of(bad))


if __name__ == "__main__":
    unittest.main()
