"""The source consistency guard on real loop-device disks: strict mode unmounts and holds every
volume and gives them back mounted with their options; a file open on a volume makes strict
mode refuse with "source-volume-busy"; best-effort carries on; live changes nothing.

Needs root and loop devices (skipped with the reason otherwise). The partitioned disk (ext4 and
vfat) also needs a kernel that reads MBR partition tables and mounts vfat; the whole-disk ext4
case runs wherever loop devices do.
"""
import errno
import json
import os
import shutil
import subprocess
import tomllib
import unittest

from loop_disks import LoopDisk, missing_requirement, mounts_at, sh
from ovl_e2e import CLI, helper, tempdir

BUSY = "Device or resource busy (errno 16)"
MIB = 1 << 20


class Probe:
    """The consistency_probe helper, engaged and waiting for the word to release."""

    def __init__(self, test, device, mode):
        self.process = subprocess.Popen([helper("consistency_probe"), device, mode], stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        test.addCleanup(self.stop)
        self.engaged = self._read_stage()

    def _read_stage(self):
        events = []
        while True:
            line = self.process.stdout.readline()
            if not line:
                return events
            event = json.loads(line)
            events.append(event)
            if event["e"] == "refused":
                return events
            if event["e"] == "report":
                for _ in range(event["discovered"]):
                    events.append(json.loads(self.process.stdout.readline()))
                return events

    def release(self):
        self.process.stdin.write("release\n")
        self.process.stdin.flush()
        released = self._read_stage()
        self.process.wait(timeout=60)
        return released

    def stop(self):
        try:
            self.process.stdin.close()
        except OSError:
            pass
        if self.process.poll() is None:
            try:
                self.process.wait(timeout=60)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.process.stdout.close()
        self.process.stderr.close()


def report(events):
    return next(e for e in events if e["e"] == "report")


def volumes(events):
    return {e["volume"]: e for e in events if e["e"] == "volume"}


class GuardTestBase(unittest.TestCase):
    def setUp(self):
        reason = missing_requirement()
        if reason:
            self.skipTest("skipped: " + reason)
        self.folder = self.enterContext(tempdir())

    def mount_whole_disk(self, size_mib, options):
        """A loop disk holding one ext4 volume without a partition table, mounted; skips where
        ext4 cannot be mounted."""
        self.disk = LoopDisk(self, self.folder, size_mib)
        sh("mkfs.ext4", "-q", "-F", self.disk.device)
        self.point = os.path.join(self.folder, "volume")
        failure = self.disk.mount(self.disk.device, self.point, "ext4", options)
        if failure:
            self.skipTest("skipped: ext4 cannot be mounted here: " + failure)

    def assert_held(self, device):
        """The guard's exclusive open keeps anyone else from claiming the device."""
        with self.assertRaises(OSError) as caught:
            os.close(os.open(device, os.O_RDONLY | os.O_EXCL))
        self.assertEqual(caught.exception.errno, errno.EBUSY)


class WholeDiskVolume(GuardTestBase):
    """An ext4 filesystem on a loop device without a partition table: the disk is its one volume."""

    def setUp(self):
        super().setUp()
        self.mount_whole_disk(64, "nodev,noatime,errors=remount-ro")
        self.before = mounts_at(self.point)

    def test_strict_takes_the_volume_offline_and_release_mounts_it_again(self):
        probe = Probe(self, self.disk.device, "strict")
        engaged = report(probe.engaged)
        self.assertTrue(engaged["fully_consistent"], probe.engaged)
        self.assertFalse(engaged["degraded"])
        self.assertEqual((engaged["discovered"], engaged["locked"], engaged["dismounted"]), (1, 1, 1))
        volume = volumes(probe.engaged)[self.disk.device]
        self.assertEqual(volume["mount_paths"], [self.point])
        self.assertTrue(volume["dismounted"])
        self.assertEqual(mounts_at(self.point), [])
        self.assert_held(self.disk.device)
        other = os.path.join(self.folder, "other")
        os.makedirs(other)
        self.assertNotEqual(sh("mount", "-t", "ext4", self.disk.device, other, check=False).returncode, 0)

        released = probe.release()
        self.assertEqual(probe.process.returncode, 0)
        self.assertTrue(volumes(released)[self.disk.device]["released"])
        # The same mount options, filesystem options, device and type as before.
        self.assertEqual([m[1:] for m in mounts_at(self.point)], [m[1:] for m in self.before])
        self.assertIn("nodev", self.before[0][2].split(","))
        self.assertIn("errors=remount-ro", self.before[0][5].split(","))

    def test_an_open_file_makes_strict_refuse_and_best_effort_carry_on(self):
        with open(os.path.join(self.point, "open.txt"), "w") as held_open:
            held_open.write("in use")
            held_open.flush()
            probe = Probe(self, self.disk.device, "strict")
            self.assertEqual(probe.process.wait(timeout=60), 2)
            problems = [e for e in probe.engaged if e["e"] == "problem"]
            self.assertEqual(len(problems), 1, probe.engaged)
            self.assertEqual(problems[0]["code"], "source-volume-busy")
            self.assertEqual(problems[0]["title"], "The source drive is still in use")
            refused = next(e for e in probe.engaged if e["e"] == "refused")
            self.assertEqual(refused["message"], f"strict source consistency failed for {self.disk.device}: "
                                                 f"umount {self.point} failed: {BUSY}")
            self.assertEqual(mounts_at(self.point), self.before)

            probe = Probe(self, self.disk.device, "best-effort")
            engaged = report(probe.engaged)
            self.assertTrue(engaged["degraded"])
            self.assertFalse(engaged["fully_consistent"])
            self.assertEqual((engaged["locked"], engaged["dismounted"]), (0, 0))
            volume = volumes(probe.engaged)[self.disk.device]
            self.assertEqual(volume["detail"], f"umount {self.point} failed: {BUSY}")
            self.assertEqual(volume["last_error"], errno.EBUSY)
            probe.release()
            self.assertEqual(probe.process.returncode, 0)
        self.assertEqual(mounts_at(self.point), self.before)

    def test_live_leaves_the_volume_alone(self):
        probe = Probe(self, self.disk.device, "live")
        engaged = report(probe.engaged)
        self.assertEqual(engaged["discovered"], 1)
        self.assertFalse(volumes(probe.engaged)[self.disk.device]["opened"])
        self.assertEqual(mounts_at(self.point), self.before)
        probe.release()
        self.assertEqual(mounts_at(self.point), self.before)


class CapturesOfAMountedDisk(GuardTestBase):
    """Whole captures of a small loop disk whose ext4 volume is mounted: what the capture says
    about the consistency it reached."""

    def setUp(self):
        super().setUp()
        self.mount_whole_disk(16, "noatime")
        listed = [json.loads(line) for line in
                  subprocess.run([CLI, "--porcelain", "list-drives"], capture_output=True).stdout.splitlines()]
        mine = [e for e in listed if e["e"] == "drive" and e.get("bus") == "FileBackedVirtual"
                and e.get("size_bytes") == 16 * MIB and e.get("path", self.disk.device) == self.disk.device]
        if len(mine) != 1:
            self.skipTest("skipped: the loop disk is not listed as a single drive")
        self.number = mine[0]["number"]

    def capture(self, mode):
        out = os.path.join(self.folder, "out-" + mode)
        r = subprocess.run([CLI, "archive", "--drive", str(self.number), "--out", out, "--consistency", mode,
                            "--skip-drive-health", "--skip-par2", "--skip-verify", "--zstd-level", "1",
                            "--chunk-size-gib", "1"], capture_output=True, stdin=subprocess.DEVNULL, timeout=300)
        self.assertEqual(r.returncode, 0, r.stderr)
        (name,) = os.listdir(out)
        return r.stderr.decode(), os.path.join(out, name)

    def test_best_effort_names_the_volume_it_left_in_use_and_why(self):
        with open(os.path.join(self.point, "open.txt"), "w") as held_open:
            held_open.write("in use")
            held_open.flush()
            log, _ = self.capture("best-effort")
        self.assertIn(f"WARN  source consistency is degraded: {self.disk.device} (mounted at {self.point}) stayed "
                      f"in use: umount {self.point} failed: {BUSY}\n", log)

    def test_a_summary_claims_shadow_copies_only_when_one_was_taken(self):
        # This system takes no volume snapshots: every volume is read live.
        _, archive_dir = self.capture("snapshot")
        with open(os.path.join(archive_dir, "manifest.toml"), "rb") as f:
            records = tomllib.load(f)["capture_consistency"]["snapshots"]
        self.assertTrue(records)
        self.assertEqual({r["source"] for r in records}, {"raw"})
        with open(os.path.join(archive_dir, "SUMMARY.txt")) as f:
            summary = f.read()
        self.assertNotIn("shadow copy", summary)


class PartitionedDisk(GuardTestBase):
    """A loop disk with an ext4 and a vfat partition, both mounted."""

    def setUp(self):
        super().setUp()
        if shutil.which("mkfs.vfat") is None:
            self.skipTest("skipped: mkfs.vfat (dosfstools) is not installed")
        self.disk = LoopDisk(self, self.folder, 64, [(0x83, 2048, 40960), (0x0c, 43008, 86016)])
        self.ext4, self.vfat = self.disk.partition(1), self.disk.partition(2)
        if not self.ext4 or not self.vfat:
            self.skipTest("skipped: the kernel found no partitions on the loop disk (no MBR partition support)")
        sh("mkfs.ext4", "-q", "-F", self.ext4)
        sh("mkfs.vfat", self.vfat)
        self.points = {self.ext4: os.path.join(self.folder, "ext4"), self.vfat: os.path.join(self.folder, "vfat")}
        failure = self.disk.mount(self.ext4, self.points[self.ext4], "ext4", "nodev,noatime")
        if failure:
            self.skipTest("skipped: ext4 cannot be mounted here: " + failure)
        failure = self.disk.mount(self.vfat, self.points[self.vfat], "vfat", "noexec,uid=1000,umask=027")
        if failure:
            self.skipTest("skipped: vfat cannot be mounted here: " + failure)
        self.before = {device: mounts_at(point) for device, point in self.points.items()}

    def now(self):
        return {device: mounts_at(point) for device, point in self.points.items()}

    def test_strict_takes_both_volumes_offline_and_release_mounts_them_again(self):
        probe = Probe(self, self.disk.device, "strict")
        engaged = report(probe.engaged)
        self.assertTrue(engaged["fully_consistent"], probe.engaged)
        self.assertEqual((engaged["discovered"], engaged["dismounted"]), (2, 2))
        found = volumes(probe.engaged)
        self.assertEqual(list(found), [self.ext4, self.vfat])
        for device, point in self.points.items():
            self.assertEqual(found[device]["mount_paths"], [point])
            self.assertEqual(mounts_at(point), [])
            self.assert_held(device)

        released = probe.release()
        self.assertEqual(probe.process.returncode, 0)
        self.assertTrue(all(v["released"] for v in volumes(released).values()))
        self.assertEqual(self.now(), self.before)
        self.assertIn("uid=1000", self.before[self.vfat][0][5].split(","))

    def test_an_open_file_on_one_volume_makes_strict_refuse(self):
        with open(os.path.join(self.points[self.vfat], "open.txt"), "w") as held_open:
            held_open.write("in use")
            held_open.flush()
            probe = Probe(self, self.disk.device, "strict")
            self.assertEqual(probe.process.wait(timeout=60), 2)
            self.assertEqual([e["code"] for e in probe.engaged if e["e"] == "problem"], ["source-volume-busy"])
            refused = next(e for e in probe.engaged if e["e"] == "refused")
            self.assertEqual(refused["message"], f"strict source consistency failed for {self.vfat}: "
                                                 f"umount {self.points[self.vfat]} failed: {BUSY}")
        # The ext4 volume, taken first, is mounted again as it was.
        self.assertEqual(self.now(), self.before)


if __name__ == "__main__":
    unittest.main()
