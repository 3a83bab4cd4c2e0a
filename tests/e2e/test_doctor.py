"""doctor on real destinations: a tmpfs, an ext4 loop mount (also as the drive to be captured)
and a FAT volume (through fusefat, as this kernel has no vfat driver), checked for the facts and
findings of the destination and the verdict; and a drive that is not there.

The mounts need root (loop devices, tmpfs, /dev/fuse); each case says why it is skipped.
"""
import os
import shutil
import subprocess
import unittest

from loop_disks import LoopDisk, missing_requirement, mounts_at, sh
from ovl_e2e import CLI, events, run, tempdir


def doctor(*args):
    r = run([CLI, "doctor"] + list(args))
    return r.returncode, r.stdout.decode(), r.stderr.decode()


def doctor_events(*args):
    r = run([CLI, "--porcelain", "doctor"] + list(args))
    return r.returncode, [e for e in events(r.stdout) if e["e"] in ("check", "result")]


def checks(evs):
    return {e["name"]: e for e in evs if e["e"] == "check"}


class Doctor(unittest.TestCase):
    def test_a_drive_that_is_not_listed_makes_the_machine_not_ready(self):
        listed = {e["number"] for e in events(run([CLI, "--porcelain", "list-drives"]).stdout) if e["e"] == "drive"}
        number = 7 if 7 not in listed else next(n for n in range(64) if n not in listed)
        # Numbers past every drive range are well formed too: missing, not a usage error.
        for absent in (number, 64, 99, 1000064):
            code, out, _ = doctor("--drive", str(absent))
            self.assertEqual(code, 2)
            self.assertIn("\ndrive=%d status=missing\n" % absent, out)
            self.assertTrue(out.startswith("doctor\nadmin="), out)
            self.assertTrue(out.endswith("doctor_ok=0\n"), out)

        code, evs = doctor_events("--drive", str(number))
        self.assertEqual(code, 2)
        self.assertEqual(checks(evs)["drive"], {"e": "check", "name": "drive", "ok": False, "number": number,
                                                "detail": "drive not found"})
        self.assertEqual(evs[-1], {"e": "result", "cmd": "doctor", "ok": False})
        self.assertEqual([e["name"] for e in evs[:-1]], ["admin", "par2", "temp_space", "drives", "drive"])

    def test_refusals_come_before_any_line(self):
        for args, message in [(["--chunk-size-gib", "0"], "--chunk-size-gib is out of range"),
                              (["--drive", "-1"], "invalid physical drive number"),
                              (["--bogus"], "unknown argument: --bogus")]:
            code, out, err = doctor(*args)
            self.assertEqual((code, out), (2, ""))
            self.assertIn(message, err)

    def test_an_unprivileged_user_is_warned_but_ready(self):
        with tempdir() as folder:
            os.chmod(folder, 0o777)
            r = run([CLI, "doctor", "--out", folder], unprivileged=True)
            out = r.stdout.decode()
            self.assertIn("\nadmin=0\n", out)
            self.assertIn("WARN inspect, archive (except --from-image), resume (except of an image file), mount, "
                          "drive-health, and unmount require administrator privileges\n", out)
            self.assertIn("par2=ok attested=1 path= sha256= authenticode=built-in\n", out)
            self.assertEqual(os.listdir(folder), [])


class DoctorDestinations(unittest.TestCase):
    def setUp(self):
        if os.geteuid() != 0:
            self.skipTest("skipped: mounting needs root")
        self.folder = self.enterContext(tempdir())

    def mounted(self, point, *command):
        os.makedirs(point, exist_ok=True)
        result = subprocess.run(list(command) + [point], capture_output=True, text=True)
        if result.returncode != 0:
            self.skipTest("skipped: %s cannot be mounted here: %s" % (command[0], result.stderr.strip()))
        self.addCleanup(LoopDisk.unmount, point)
        return point

    def test_a_tmpfs_destination(self):
        point = self.mounted(os.path.join(self.folder, "tmpfs"), "mount", "-t", "tmpfs", "-o", "size=32m", "tmpfs")
        code, out, _ = doctor("--out", point)
        self.assertIn("\noutput_space_available=32.00 MiB path=%s\nWARN output free space is low\n" % point, out)
        self.assertIn("\ndestination=%s writable=1 fs=tmpfs disk=unknown free=32.00 MiB\n" % point, out)
        self.assertEqual(code, 0, out)

        # A folder the capture would create answers for the volume it would be made on.
        planned = os.path.join(point, "not", "yet")
        code, out, _ = doctor("--out", planned)
        self.assertIn("\noutput_space_available=32.00 MiB path=%s\n" % planned, out)
        self.assertTrue(out.endswith("\ndoctor_ok=1\n"), out)
        self.assertEqual(code, 0, out)
        self.assertEqual(os.listdir(point), [])

        code, evs = doctor_events("--out", point)
        found = checks(evs)
        self.assertEqual(found["destination"]["filesystem"], "tmpfs")
        self.assertTrue(found["destination"]["writable"])
        self.assertFalse(found["destination"]["disk_known"])
        self.assertNotIn("disk_number", found["destination"])
        self.assertEqual(found["destination"]["free_bytes"], 32 * 1024 * 1024)
        self.assertEqual(found["output_space"]["available_bytes"], 32 * 1024 * 1024)
        self.assertTrue(found["output_space"]["low"])
        self.assertTrue(found["destination:destination-disk-unknown"]["advisory"])
        self.assertTrue(found["destination:destination-disk-unknown"]["ok"])
        self.assertEqual(evs[-1], {"e": "result", "cmd": "doctor", "ok": True})
        self.assertEqual(os.listdir(point), [])  # the write probe is gone

    def test_an_ext4_destination_on_the_drive_to_capture(self):
        reason = missing_requirement()
        if reason:
            self.skipTest("skipped: " + reason)
        disk = LoopDisk(self, self.folder, 47, prepare=lambda image: sh("mkfs.ext4", "-q", "-F", image))
        point = self.mounted(os.path.join(self.folder, "ext4"), "mount", "-t", "ext4", disk.device)
        number = disk.drive_number()

        code, out, _ = doctor("--out", point)
        self.assertIn("\ndestination=%s writable=1 fs=ext4 disk=%d free=" % (point, number), out)
        self.assertEqual(code, 0, out)

        code, out, _ = doctor("--out", point, "--drive", str(number), "--par2-redundancy", "10")
        self.assertEqual(code, 2)
        self.assertIn("\ndrive=%d size=47.00 MiB sector_size=512 bus=FileBackedVirtual model=" % number, out)
        lines = out.splitlines()
        at = next(i for i, l in enumerate(lines) if l.startswith("destination="))
        self.assertIn(" estimate=51.70 MiB", lines[at])
        self.assertTrue(lines[at + 1].startswith("FAIL "), lines[at + 1])

        code, evs = doctor_events("--out", point, "--drive", str(number))
        found = checks(evs)
        self.assertEqual(found["destination"]["disk_number"], number)
        self.assertTrue(found["destination"]["shares_disk_with_source"])
        self.assertFalse(found["destination:destination-on-source"]["ok"])
        self.assertFalse(found["destination:destination-on-source"]["advisory"])
        self.assertEqual(found["drive"]["size_bytes"], 47 * 1024 * 1024)
        self.assertEqual(evs[-1]["ok"], False)
        self.assertEqual(sorted(os.listdir(point)), ["lost+found"])

    def test_a_fat_destination_limits_the_chunk_size(self):
        for tool in ("mkfs.vfat", "fusefat"):
            if shutil.which(tool) is None:
                self.skipTest(f"skipped: {tool} is not installed")
        if not os.path.exists("/dev/fuse"):
            self.skipTest("skipped: /dev/fuse does not exist")
        image = os.path.join(self.folder, "fat.img")
        with open(image, "wb") as f:
            f.truncate(64 * 1024 * 1024)
        sh("mkfs.vfat", image)
        point = self.mounted(os.path.join(self.folder, "fat"), "fusefat", "-o", "rw+", image)

        code, out, _ = doctor("--out", point)
        self.assertEqual(code, 2, out)
        self.assertIn("\ndestination=%s writable=1 fs=fuse.fusefat disk=unknown" % point, out)
        self.assertIn("\nFAIL fuse.fusefat limits one file to 4.00 GiB, which is smaller than this capture's chunk size.",
                      out)

        code, evs = doctor_events("--out", point, "--chunk-size-gib", "1")
        found = checks(evs)
        self.assertEqual(code, 0)
        self.assertTrue(found["destination:destination-file-size-limit"]["advisory"])
        self.assertNotIn("destination:destination-chunk-too-large", found)
        self.assertEqual(os.listdir(point), [])


if __name__ == "__main__":
    unittest.main()
