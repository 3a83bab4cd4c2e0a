"""Destination checks on real filesystems: a vfat loop mount limits one file to 4 GiB, a
destination on the drive being captured is refused, and the write probe leaves nothing behind
and never follows a link planted under its name.

The loop-device cases need root and loop devices, the vfat case also a kernel that mounts vfat
(skipped with the reason otherwise).
"""
import json
import os
import shutil
import subprocess
import unittest

from loop_disks import LoopDisk, missing_requirement, sh
from ovl_e2e import helper, tempdir

GIB = 1024 ** 3


def probe(path, source="-", bytes_to_capture=0, par2=10, chunk=GIB):
    result = subprocess.run([helper("destination_probe"), path, source, str(bytes_to_capture), str(par2), str(chunk)],
                            capture_output=True, text=True, timeout=60, check=True)
    events = [json.loads(line) for line in result.stdout.splitlines()]
    return events[0], [e for e in events if e["e"] == "finding"]


def codes(findings):
    return [f["code"] for f in findings]


class LoopDestinations(unittest.TestCase):
    def setUp(self):
        reason = missing_requirement()
        if reason:
            self.skipTest("skipped: " + reason)
        self.folder = self.enterContext(tempdir())

    def test_a_vfat_destination_limits_one_file(self):
        if shutil.which("mkfs.vfat") is None:
            self.skipTest("skipped: mkfs.vfat (dosfstools) is not installed")
        disk = LoopDisk(self, self.folder, 64)
        sh("mkfs.vfat", disk.device)
        point = os.path.join(self.folder, "fat")
        failure = disk.mount(disk.device, point, "vfat", "rw")
        if failure:
            self.skipTest("skipped: vfat cannot be mounted here: " + failure)

        facts, findings = probe(point, chunk=4 * GIB)
        self.assertEqual(facts["filesystem"], "vfat")
        self.assertEqual(facts["file_size_limit"], 4294967295)
        self.assertTrue(facts["chunk_too_large"])
        self.assertTrue(facts["writable"], facts)
        self.assertEqual(codes(findings), ["destination-chunk-too-large"])
        self.assertFalse(findings[0]["advisory"])
        self.assertTrue(findings[0]["detail"].startswith("vfat limits one file to 4.00 GiB, which is smaller than "
                                                         "this capture's chunk size."))

        facts, findings = probe(point, chunk=GIB)
        self.assertEqual(codes(findings), ["destination-file-size-limit"])
        self.assertTrue(findings[0]["advisory"])
        self.assertEqual(os.listdir(point), [])

    def test_a_destination_on_the_source_disk_is_refused(self):
        disk = LoopDisk(self, self.folder, 64)
        sh("mkfs.ext4", "-q", "-F", disk.device)
        point = os.path.join(self.folder, "ext4")
        failure = disk.mount(disk.device, point, "ext4", "rw")
        if failure:
            self.skipTest("skipped: ext4 cannot be mounted here: " + failure)
        destination = os.path.join(point, "archives", "not-yet")

        facts, findings = probe(destination, source=disk.device, bytes_to_capture=64 * 1024 * 1024, par2=10)
        self.assertTrue(facts["shares_disk_with_source"], facts)
        self.assertEqual(facts["disk_numbers"], [str(facts["source_drive"])])
        self.assertEqual(findings[0]["code"], "destination-on-source")
        self.assertFalse(findings[0]["advisory"])
        self.assertEqual(facts["estimated_archive_bytes"], 64 * 1024 * 1024 + 64 * 1024 * 1024 // 10)
        self.assertEqual(sorted(os.listdir(point)), ["lost+found"])  # nothing made, the probe gone

        # Another source leaves the same destination unobjectionable.
        facts, findings = probe(destination)
        self.assertFalse(facts["shares_disk_with_source"])
        self.assertNotIn("destination-on-source", codes(findings))


class WriteProbe(unittest.TestCase):
    def test_the_probe_leaves_nothing_and_follows_no_planted_link(self):
        with tempdir() as folder, tempdir() as elsewhere:
            facts, findings = probe(folder)
            self.assertTrue(facts["writable"], facts)
            self.assertEqual(os.listdir(folder), [])

            # The helper is started through a shell that waits, so its process id (and with it the
            # probe's file name) is known before it runs.
            process = subprocess.Popen(["sh", "-c", 'read _; exec "$0" "$@"', helper("destination_probe"), folder,
                                        "-", "0", "10", str(GIB)], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                       text=True)
            target = os.path.join(elsewhere, "precious")
            with open(target, "w") as f:
                f.write("keep")
            planted = os.path.join(folder, f".ostrandvale-write-probe-{process.pid}.tmp")
            os.symlink(target, planted)
            out, _ = process.communicate("go\n", timeout=60)
            facts = json.loads(out.splitlines()[0])
            self.assertFalse(facts["writable"])
            self.assertEqual(facts["write_error"], "errno 17: File exists")
            self.assertTrue(os.path.islink(planted))
            with open(target) as f:
                self.assertEqual(f.read(), "keep")
            self.assertEqual(os.listdir(folder), [os.path.basename(planted)])


if __name__ == "__main__":
    unittest.main()
