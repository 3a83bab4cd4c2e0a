"""Allocation-priority capture end to end: a GPT disk (sgdisk) with a FAT32 partition (mkfs.fat,
filled with mtools) and a partition no reader knows is archived with --allocation-priority. The
archive holds the same raw image and chunk bytes as a plain capture, the saved plan's A lines
are exactly the sectors sleuthkit's blkls lists as allocated (plus the partition offset from
mmls), the unknown partition is a note, and nothing of planning or the priority cache is left.
A capture killed during the priority pass and resumed never reads the pieces it had cached."""
import glob
import hashlib
import os
import random
import re
import shutil
import signal
import subprocess
import time
import tomllib
import unittest

from ovl_e2e import (BUILD_DIR, CLI, as_unprivileged, capture_image, only_archive, open_folder, root_login_env, run,
                     tempdir)

MiB = 1 << 20
SECTOR = 512
FS_TOOL = os.path.join(BUILD_DIR, "tools", "faulty_image_fs")
MTOOLS_ENV = dict(os.environ, MTOOLS_SKIP_CHECK="1", LC_ALL="C.UTF-8")


def missing_tools():
    for tool in ("sgdisk", "mkfs.fat", "mcopy", "mmd", "blkls", "mmls"):
        if not shutil.which(tool):
            return tool + " is missing"
    return None


def fuse_problem():
    if not os.path.exists(FS_TOOL):
        return "faulty_image_fs was not built (libfuse3 missing)"
    if not os.path.exists("/dev/fuse") or not shutil.which("fusermount3"):
        return "/dev/fuse or fusermount3 is missing"
    if os.geteuid() != 0 and not os.access("/dev/fuse", os.R_OK | os.W_OK):
        return "/dev/fuse is not open to this user"
    return None


def make_disk(path):
    """96 MiB: partition 1 a FAT32 volume of 80 MiB holding about 50 MiB of files, partition 2
    4 MiB of zeros."""
    with open(path, "wb") as f:
        f.truncate(96 * MiB)
    subprocess.run(["sgdisk", "-n", "1:2048:+80M", "-t", "1:0700", "-n", "2:0:+4M", "-t", "2:8300", path],
                   check=True, capture_output=True)
    subprocess.run(["mkfs.fat", "-F", "32", "-s", "1", "--offset", "2048", path, str(80 * 1024)],
                   check=True, capture_output=True)
    target = f"{path}@@{2048 * SECTOR}"
    rng = random.Random(28)
    work = os.path.dirname(path)
    subprocess.run(["mmd", "-i", target, "::docs"], check=True, capture_output=True, env=MTOOLS_ENV)
    for i, size in enumerate([20 * MiB, 12 * MiB, 9 * MiB, 7 * MiB] + [rng.randrange(1, 40000) for _ in range(40)]):
        local = os.path.join(work, "file")
        with open(local, "wb") as f:
            f.write(rng.randbytes(size))
        folder = "::docs/" if i % 2 else "::"
        subprocess.run(["mcopy", "-i", target, local, f"{folder}f{i}.bin"], check=True, capture_output=True,
                       env=MTOOLS_ENV)
    os.remove(local)


def mmls_partitions(image):
    """(start, length) in sectors of each partition mmls lists."""
    rows = subprocess.run(["mmls", image], check=True, capture_output=True).stdout.decode().splitlines()
    found = []
    for row in rows:
        fields = row.split()
        if len(fields) >= 5 and re.fullmatch(r"\d+:", fields[0]) and re.fullmatch(r"\d+", fields[1]):
            found.append((int(fields[2]), int(fields[4])))
    return found


def blkls_runs(image, start_sector):
    """The allocated sectors blkls lists in the volume, as merged (offset, length) byte runs of the disk."""
    rows = subprocess.run(["blkls", "-a", "-l", "-o", str(start_sector), image], check=True,
                          capture_output=True).stdout.decode().splitlines()
    runs = []
    for row in rows:
        m = re.fullmatch(r"(\d+)\|a", row)
        if not m:
            continue
        offset = (start_sector + int(m.group(1))) * SECTOR
        if runs and runs[-1][0] + runs[-1][1] == offset:
            runs[-1] = (runs[-1][0], runs[-1][1] + SECTOR)
        else:
            runs.append((offset, SECTOR))
    return runs


def plan_lines(archive_dir):
    with open(os.path.join(archive_dir, "allocation-order.txt")) as f:
        return f.read().splitlines()


def manifest_of(archive_dir):
    with open(os.path.join(archive_dir, "manifest.toml"), "rb") as f:
        return tomllib.load(f)


def parts_of(archive_dir):
    digests = {}
    for path in sorted(glob.glob(os.path.join(archive_dir, "image.img.zst.part[0-9][0-9][0-9][0-9]"))):
        with open(path, "rb") as f:
            digests[os.path.basename(path)] = hashlib.sha256(f.read()).hexdigest()
    return digests


def leftovers(archive_dir):
    return [n for n in os.listdir(archive_dir) if n.startswith("allocation-broker-") or n == "capture-priority-cache"]


@unittest.skipIf(missing_tools(), missing_tools() or "")
class AllocationPriorityCapture(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempdir()
        cls.root = cls.work.name
        os.chmod(cls.root, 0o755)
        cls.image = os.path.join(cls.root, "disk.img")
        make_disk(cls.image)
        cls.plain = capture_image(cls.image, os.path.join(cls.root, "plain"))

    @classmethod
    def tearDownClass(cls):
        cls.work.cleanup()

    def assert_same_archive_bytes(self, archive_dir):
        self.assertEqual(manifest_of(archive_dir)["integrity"]["raw_image_sha256"],
                         manifest_of(self.plain)["integrity"]["raw_image_sha256"])
        self.assertEqual(parts_of(archive_dir), parts_of(self.plain))
        self.assertEqual(leftovers(archive_dir), [])

    def test_the_priority_pass_reads_what_blkls_lists_and_changes_no_archive_byte(self):
        archive_dir = self.priority_plan_source()
        self.assert_same_archive_bytes(archive_dir)

        (fat_start, _), (zero_start, _) = mmls_partitions(self.image)
        expected = blkls_runs(self.image, fat_start)
        lines = plan_lines(archive_dir)
        self.assertTrue(lines[0].startswith("ostrandvale-allocation-v1 "))
        self.assertTrue(lines[0].endswith(f" {96 * MiB} {SECTOR}"))
        ranges = [tuple(int(x) for x in line.split()[1:]) for line in lines if line.startswith("A ")]
        self.assertEqual(ranges, expected)
        total = sum(length for _, length in ranges)
        self.assertGreater(total, 48 * MiB)
        notes = [line for line in lines if line.startswith("N ")]
        self.assertEqual(len(notes), 1, notes)
        self.assertTrue(notes[0].startswith("N Volume 2 (unsupported filesystem): "), notes[0])
        self.assertEqual(lines[-1], f"D {total}")

        rescue = manifest_of(archive_dir)["rescue"]
        self.assertEqual(rescue["read_order"], "allocated-priority-then-complete-sweep")
        self.assertEqual(rescue["priority_cached_bytes"], total)
        self.assertEqual(rescue["priority_failed_bytes"], 0)
        with open(os.path.join(archive_dir, "allocation-acquisitions.txt")) as f:
            receipt = f.read().splitlines()
        self.assertEqual(receipt[0], "ostrandvale-allocation-acquisitions-v1")
        records = [r.split() for r in receipt[4:]]
        self.assertEqual(sum(int(r[1]) for r in records), total)
        self.assertTrue(all(r[2] == "good" and r[5] == "image-file" for r in records), records)

    @unittest.skipIf(fuse_problem(), fuse_problem() or "")
    def test_a_volume_whose_metadata_cannot_be_read_is_a_note_and_the_capture_completes(self):
        # One sector inside the FAT32 volume's first allocation table, past the block its boot
        # sector is read in: the worker's request for it is answered with an error, so the volume
        # (named by the driver registry's probe) is noted and everything is left to the sweep,
        # whose rescue passes record the sector (a plain capture stops at it, resumable).
        (fat_start, _), _ = mmls_partitions(self.image)
        bad = (fat_start + 32 + 600) * SECTOR
        mount = os.path.join(self.root, "mnt-bad")
        os.makedirs(mount)
        out = open_folder(os.path.join(self.root, "bad-fat"))
        fs_proc = subprocess.Popen([FS_TOOL, "--bad", f"{bad}+512", self.image, mount, "-f"],
                                   stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        try:
            served = os.path.join(mount, "disk.img")
            deadline = time.monotonic() + 10
            while not os.path.exists(served):
                self.assertLess(time.monotonic(), deadline, "the FUSE helper did not serve the image")
                time.sleep(0.05)
            r = run([CLI, "archive", "--from-image", served, "--out", out, "--zstd-level", "1", "--skip-verify",
                     "--skip-par2", "--allocation-priority", "--rescue", "gentle"], unprivileged=True,
                    stdin=subprocess.DEVNULL)
        finally:
            subprocess.run(["fusermount3", "-u", mount], capture_output=True)
            fs_proc.wait(timeout=10)
            fs_proc.stderr.close()
        self.assertEqual(r.returncode, 0, r.stderr.decode(errors="replace"))
        archive_dir = only_archive(out)
        self.assertEqual(plan_lines(archive_dir)[1:], [
            "N Volume 1 (FAT): allocation metadata could not be read",
            "N Volume 2 (unsupported filesystem): " + plan_lines(self.priority_plan_source())[-2].split(": ", 1)[1],
            "D 0"])
        self.assertIn("Allocation ordering: Volume 1 (FAT): allocation metadata could not be read; this volume "
                      "remains in the full sweep", r.stderr.decode(errors="replace"))
        manifest = manifest_of(archive_dir)
        self.assertEqual(manifest["rescue"]["read_order"], "sequential-allocation-unavailable")
        self.assertEqual([(g["offset"], g["length"]) for g in manifest["read_errors"]["regions"]], [(bad, SECTOR)])
        self.assertEqual(leftovers(archive_dir), [])

    @unittest.skipUnless(os.geteuid() == 0, "skipped: a root login needs a root test run")
    def test_a_root_login_without_sudo_plans_through_an_unprivileged_worker(self):
        # Into root's private folder (0700), which the worker's account cannot enter.
        with tempdir() as private:
            r = run([CLI, "archive", "--from-image", self.image, "--out", private, "--zstd-level", "1",
                     "--skip-verify", "--skip-par2", "--allocation-priority"], env=root_login_env(),
                    stdin=subprocess.DEVNULL, timeout=600)
            self.assertEqual(r.returncode, 0, r.stderr)
            archive_dir = only_archive(private)
            self.assert_same_archive_bytes(archive_dir)
            ours, reference = plan_lines(archive_dir), plan_lines(self.priority_plan_source())
            self.assertEqual(ours[1:], reference[1:])  # the header names each capture's own id
            self.assertEqual(manifest_of(archive_dir)["rescue"]["read_order"], "allocated-priority-then-complete-sweep")

    def priority_plan_source(self):
        """An archive of the healthy image made with the option (made once)."""
        if not hasattr(type(self), "priority"):
            type(self).priority = capture_image(self.image, os.path.join(self.root, "priority"),
                                                ["--allocation-priority"])
        return type(self).priority

    @unittest.skipIf(fuse_problem(), fuse_problem() or "")
    def test_a_capture_killed_during_the_priority_pass_resumes_without_reading_its_cached_pieces(self):
        log = os.path.join(self.root, "reads.log")
        mount = os.path.join(self.root, "mnt")
        os.makedirs(mount)
        control = open_folder(os.path.join(self.root, "control"))
        out = open_folder(os.path.join(self.root, "killed"))
        # Every piece read is slowed a little, so that the pause lands between pieces.
        fs_proc = subprocess.Popen([FS_TOOL, "--log", log, "--slow", f"0+{96 * MiB}@20", self.image, mount, "-f"],
                                   stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        served = os.path.join(mount, "disk.img")
        try:
            deadline = time.monotonic() + 10
            while not os.path.exists(served):
                self.assertLess(time.monotonic(), deadline, "the FUSE helper did not serve the image")
                time.sleep(0.05)
            argv = as_unprivileged([CLI, "--control-dir", control, "archive", "--from-image", served, "--out", out,
                                    "--zstd-level", "1", "--skip-verify", "--skip-par2", "--allocation-priority"])
            proc = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL)
            # The priority pass reads whole pieces: requests larger than the planner's 64 KiB blocks.
            deadline = time.monotonic() + 120
            while time.monotonic() < deadline and proc.poll() is None:
                with open(log) as f:
                    if any(int(line.split()[1]) > 65536 for line in f if line.strip()):
                        break
                time.sleep(0.02)
            open(os.path.join(control, "pause"), "w").close()
            archive_dir = None
            while time.monotonic() < deadline and proc.poll() is None:
                found = glob.glob(os.path.join(out, "archive-*", "ARCHIVE_STATUS.txt"))
                with open(found[0]) if found else open(os.devnull) as f:
                    paused = "state=paused\n" in f.read()
                if paused:
                    archive_dir = os.path.dirname(found[0])
                    break
                time.sleep(0.05)
            self.assertIsNotNone(archive_dir, proc.stderr.read().decode() if proc.poll() is not None else "no pause")
            os.kill(proc.pid, signal.SIGKILL)
            proc.wait(timeout=30)
            proc.stderr.close()
            os.remove(os.path.join(control, "pause"))

            with open(os.path.join(archive_dir, "capture-priority-cache", "index.txt")) as f:
                cached = [(int(r.split()[0]), int(r.split()[1])) for r in f.read().splitlines()[1:]]
            self.assertTrue(cached, "the pause came after every piece was read")
            with open(log, "w"):
                pass
            r = run([CLI, "--control-dir", control, "resume", archive_dir], unprivileged=True,
                    stdin=subprocess.DEVNULL, timeout=600)
            self.assertEqual(r.returncode, 0, r.stderr.decode(errors="replace"))
            with open(log) as f:
                reads = [tuple(int(x) for x in line.split()) for line in f if line.strip()]
        finally:
            subprocess.run(["fusermount3", "-u", mount], capture_output=True)
            fs_proc.wait(timeout=10)
            fs_proc.stderr.close()

        overlap = [(o, n) for o, n in reads for c, m in cached if o < c + m and c < o + n]
        self.assertEqual(overlap, [])
        plan_total = int(plan_lines(archive_dir)[-1].split()[1])
        cached_total = sum(m for _, m in cached)
        self.assertLess(cached_total, plan_total)
        # Nothing is read twice: the rest of the plan in the pass, everything else in the sweep;
        # beyond that only the resume's few source identity samples.
        self.assertGreaterEqual(sum(n for _, n in reads), 96 * MiB - cached_total)
        self.assertLessEqual(sum(n for _, n in reads), 96 * MiB - cached_total + 256 * 1024)
        self.assert_same_archive_bytes(archive_dir)


if __name__ == "__main__":
    unittest.main()
