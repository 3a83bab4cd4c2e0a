"""drive-health on this machine, and drive-health.toml read by python's own TOML reader.

The command needs root. Run as root, it is checked on drive 0 (whatever the machine's disk
supports, or why it cannot be opened), on a loop device (a virtual disk that answers neither
query), on an optical drive number and on a number no disk has (refused: no such drive). An unprivileged porcelain run
is refused with exit code 2.
"""
import errno
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import tomllib
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import ovl_e2e  # noqa: E402
import test_list_drives  # noqa: E402  (lsblk's view of the drive numbers)

CLI = ovl_e2e.CLI
ATA_OP = "IOCTL_STORAGE_PREDICT_FAILURE"
NVME_OP = "IOCTL_STORAGE_QUERY_PROPERTY(NVMe health log)"
STATUS_WORDS = {"available", "unsupported", "access-denied", "timed-out", "io-error"}
RESULT_KEYS = ["e", "cmd", "drive", "ata_status", "nvme_status", "predict_failure_known", "predict_failure",
               "smart_attributes", "assessment", "output"]


def result_event(stdout):
    events = ovl_e2e.events(stdout)
    assert events[0]["e"] == "hello" and events[-1] == {"e": "done", "exit_code": 0}, events
    results = [e for e in events if e["e"] == "result"]
    assert len(results) == 1, events
    assert list(results[0].keys()) == RESULT_KEYS, results[0]
    return results[0]


def drives():
    done = ovl_e2e.run([CLI, "--porcelain", "list-drives"])
    return [e for e in ovl_e2e.events(done.stdout) if e["e"] == "drive"]


def load(folder):
    with open(os.path.join(folder, "drive-health.toml"), "rb") as f:
        return tomllib.load(f)


class DriveHealthFileWithTomllib(unittest.TestCase):
    def test_a_written_file_parses_and_agrees_with_its_own_hex_data(self):
        with ovl_e2e.tempdir() as root:
            first, second = os.path.join(root, "first"), os.path.join(root, "second")
            done = ovl_e2e.run([ovl_e2e.helper("drive_health_fixture"), "write", first])
            self.assertEqual(done.returncode, 0, done.stderr)
            doc = load(first)
            self.assertEqual(doc["schema_version"], 1)
            self.assertEqual(doc["media"], {"kind": "solid-state", "bus": "NVMe"})
            self.assertEqual(doc["assessment"]["code"], "changed-uninterpreted")
            self.assertTrue(doc["assessment"]["detail"].startswith("Raw health observations changed"))
            self.assertIn("Flash memory keeps its contents", doc["assessment"]["detail"])

            before, after = doc["before"], doc["after"]
            self.assertEqual(after["ata_status_detail"],
                             "say \"hi\" to C:\\path\twith\ttabs\nand lines\r\n, a bell \x07 and café \u2014 end")
            self.assertEqual(before["drive_number"], 2)
            log = bytes.fromhex(before["nvme_health_log_hex"])
            self.assertEqual(len(log), 512)
            self.assertEqual(before["nvme_critical_warning"], log[0])
            self.assertEqual(before["nvme_composite_temperature_kelvin"], int.from_bytes(log[1:3], "little"))
            self.assertEqual(before["nvme_available_spare_percent"], log[3])
            self.assertEqual(before["nvme_available_spare_threshold_percent"], log[4])
            self.assertEqual(before["nvme_percentage_used"], log[5])
            for key, offset in [("data_units_read", 32), ("data_units_written", 48), ("power_cycles", 112),
                                ("power_on_hours", 128), ("unsafe_shutdowns", 144), ("media_data_errors", 160),
                                ("error_log_entries", 176)]:
                self.assertEqual(bytes.fromhex(before[f"nvme_{key}_le_hex"]), log[offset:offset + 16], key)
            self.assertNotIn("smart_attributes", before)
            self.assertNotIn("ata_smart_data_hex", before)

            page = bytes.fromhex(after["ata_smart_data_hex"])
            self.assertEqual(after["ata_smart_revision"], int.from_bytes(page[0:2], "little"))
            attributes = after["smart_attributes"]
            self.assertEqual([a["id"] for a in attributes], [5, 9, 194])
            for slot, a in enumerate(attributes):
                entry = page[2 + 12 * slot:14 + 12 * slot]
                self.assertEqual(a["flags"], int.from_bytes(entry[1:3], "little"))
                self.assertEqual((a["current"], a["worst"]), (entry[3], entry[4]))
                self.assertEqual(bytes.fromhex(a["raw_bytes_hex"]), entry[5:11])
                self.assertEqual(a["raw_value"], int.from_bytes(entry[5:11], "little"))
            self.assertNotIn("nvme_health_log_hex", after)

            # Read back and written again, the file comes out byte for byte the same.
            done = ovl_e2e.run([ovl_e2e.helper("drive_health_fixture"), "copy", first, second])
            self.assertEqual(done.returncode, 0, done.stderr)
            with open(os.path.join(first, "drive-health.toml"), "rb") as a, \
                    open(os.path.join(second, "drive-health.toml"), "rb") as b:
                self.assertEqual(a.read(), b.read())


class DriveHealthCommandAsRoot(unittest.TestCase):
    def setUp(self):
        if os.geteuid() != 0:
            self.skipTest("skipped: drive-health needs root")

    def check_file(self, folder, drive, ata, nvme):
        doc = load(folder)
        self.assertEqual(doc["before"]["drive_number"], drive)
        self.assertEqual(doc["before"]["ata_query_status"], ata)
        self.assertEqual(doc["before"]["nvme_query_status"], nvme)
        self.assertNotIn("after", doc)
        return doc

    def test_drive_zero_reports_what_the_disk_supports(self):
        listed = {d["number"]: d for d in drives()}
        if 0 not in listed:
            self.skipTest("skipped: this machine lists no drive 0")
        disk = listed[0]
        with ovl_e2e.tempdir() as root:
            done = ovl_e2e.run([CLI, "--porcelain", "drive-health", "--drive", "0", "--out", root])
            self.assertEqual(done.returncode, 0, done.stderr)
            event = result_event(done.stdout)
            self.assertEqual(event["drive"], 0)
            self.assertEqual(event["output"], os.path.join(root, "drive-health.toml"))
            doc = load(root)
            self.assertEqual(doc["media"]["bus"], disk["bus"])
            self.assertEqual(doc["media"]["kind"], disk["media"])
            before = doc["before"]
            self.assertEqual((before["ata_query_status"], before["nvme_query_status"]),
                             (event["ata_status"], event["nvme_status"]))
            self.assertEqual(event["assessment"], doc["assessment"]["code"])

            device = self.device_of(0)
            try:
                os.close(os.open(device, os.O_RDONLY | os.O_NONBLOCK))
                opened = None
            except OSError as e:
                opened = e
            if opened is not None and opened.errno in (errno.EACCES, errno.EPERM):
                # This machine refuses even root access to the disk: both sides say why.
                detail = f"opening {device} failed (errno {opened.errno}): {os.strerror(opened.errno)}"
                self.assertEqual(event["ata_status"], "access-denied")
                self.assertEqual(event["nvme_status"], "access-denied")
                self.assertEqual(before["ata_status_detail"], detail)
                self.assertEqual(before["nvme_status_detail"], detail)
                self.assertEqual(event["assessment"], "unavailable")
            elif disk["bus"] in ("Virtual", "FileBackedVirtual"):
                self.assert_unsupported_both(event, before)
            else:
                self.assertIn(event["ata_status"], STATUS_WORDS)
                self.assertIn(event["nvme_status"], STATUS_WORDS)

            console = ovl_e2e.run([CLI, "drive-health", "--drive", "0"])
            self.assertEqual(console.returncode, 0, console.stderr)
            self.assertEqual(console.stdout.decode(),
                             f"drive=0 ata_status={event['ata_status']} nvme_status={event['nvme_status']} "
                             f"assessment={event['assessment']}\n")

    def device_of(self, number):
        """The /dev node of disk `number`, rebuilt from lsblk with the program's numbering."""
        names = {n: d["name"] for n, d in test_list_drives.lsblk_devices().items()}
        if number not in names:
            self.skipTest("skipped: lsblk does not list the disk")
        return "/dev/" + names[number]

    def assert_unsupported_both(self, event, before):
        self.assertEqual(event["ata_status"], "unsupported", before["ata_status_detail"])
        self.assertEqual(event["nvme_status"], "unsupported", before["nvme_status_detail"])
        self.assertRegex(before["ata_status_detail"], "^" + re.escape(ATA_OP) + r" failed \(errno \d+\): .+$")
        self.assertRegex(before["nvme_status_detail"], "^" + re.escape(NVME_OP) + r" failed \(errno \d+\): .+$")
        self.assertFalse(event["predict_failure_known"])
        self.assertEqual(event["smart_attributes"], 0)
        self.assertEqual(event["assessment"], "unavailable")

    def test_a_loop_device_answers_neither_query(self):
        if shutil.which("losetup") is None or not os.path.exists("/dev/loop-control"):
            self.skipTest("skipped: loop devices are not available")
        # A file on this machine's disk and one in memory: the loop device's kind follows the
        # medium behind it, and the file names the kind that list-drives shows.
        for folder in (None, "/dev/shm"):
            if folder is not None and not os.path.isdir(folder):
                continue
            with self.subTest(folder=folder), ovl_e2e.tempdir() as root, \
                    tempfile.TemporaryDirectory(dir=folder or root) as backing:
                image = os.path.join(backing, "disk.img")
                size = 3 * 1024 * 1024 + 7 * 4096  # a size no other disk here is likely to have
                with open(image, "wb") as f:
                    f.truncate(size)
                attach = subprocess.run(["losetup", "--find", "--show", image], capture_output=True, text=True)
                if attach.returncode != 0:
                    self.skipTest("skipped: no free loop device could be attached")
                device = attach.stdout.strip()
                try:
                    mine = [d for d in drives() if d["bus"] == "FileBackedVirtual" and d["size_bytes"] == size]
                    self.assertEqual(len(mine), 1, mine)
                    number = mine[0]["number"]
                    out = os.path.join(root, "out")
                    done = ovl_e2e.run([CLI, "--porcelain", "drive-health", "--drive", str(number), "--out", out])
                    self.assertEqual(done.returncode, 0, done.stderr)
                    event = result_event(done.stdout)
                    doc = self.check_file(out, number, "unsupported", "unsupported")
                    self.assert_unsupported_both(event, doc["before"])
                    self.assertEqual(doc["media"]["bus"], "FileBackedVirtual")
                    self.assertEqual(doc["media"]["kind"], mine[0]["media"])
                    # (followed by the flash retention note when the medium behind it is solid-state)
                    self.assertTrue(doc["assessment"]["detail"].startswith(
                        "The only recorded snapshot contains no supported health observation."), doc["assessment"])
                finally:
                    subprocess.run(["losetup", "-d", device], capture_output=True)

    def test_an_optical_drive_number_is_answered_without_a_device(self):
        with ovl_e2e.tempdir() as root:
            out = os.path.join(root, "a", "b")
            done = ovl_e2e.run([CLI, "--porcelain", "drive-health", "--drive", "1000000", "--out", out])
            self.assertEqual(done.returncode, 0, done.stderr)
            event = result_event(done.stdout)
            self.assertEqual(event, {"e": "result", "cmd": "drive-health", "drive": 1000000,
                                     "ata_status": "unsupported", "nvme_status": "unsupported",
                                     "predict_failure_known": False, "predict_failure": False,
                                     "smart_attributes": 0, "assessment": "unavailable",
                                     "output": os.path.join(out, "drive-health.toml")})
            before = self.check_file(out, 1000000, "unsupported", "unsupported")["before"]
            self.assertEqual(before["ata_status_detail"], "SMART health is not available for optical or floppy media")
            self.assertEqual(before["nvme_status_detail"], "SMART health is not available for optical or floppy media")

    def test_a_number_no_disk_has_is_not_found_and_nothing_is_written(self):
        taken = {d["number"] for d in drives()}
        number = next(n for n in range(5, 64) if n not in taken)
        for absent in (number, 99, 1000064, 2000064):
            with ovl_e2e.tempdir() as root:
                out = os.path.join(root, "out")
                done = ovl_e2e.run([CLI, "drive-health", "--drive", str(absent), "--out", out])
                self.assertEqual(done.returncode, 2, absent)
                self.assertEqual(done.stdout, b"")
                self.assertTrue(done.stderr.decode().rstrip("\n").endswith(f" ERROR drive {absent} not found"),
                                done.stderr)
                self.assertFalse(os.path.exists(out))

    def test_an_out_folder_that_holds_an_archive_is_refused_and_left_as_it_was(self):
        with ovl_e2e.tempdir() as root:
            os.chmod(root, 0o755)
            image = os.path.join(root, "zeros.img")
            with open(image, "wb") as f:
                f.truncate(1 << 20)
            archive = ovl_e2e.capture_image(image, os.path.join(root, "captured"))
            capturing = os.path.join(root, "capturing")
            os.makedirs(capturing)
            with open(os.path.join(capturing, "capture-state.toml"), "w") as f:
                f.write("a capture's journal\n")
            for folder in (archive, capturing):
                with self.subTest(folder=folder):
                    before = sorted(os.listdir(folder))
                    done = ovl_e2e.run([CLI, "drive-health", "--drive", "1000000", "--out", folder])
                    self.assertEqual(done.returncode, 2, done.stderr)
                    self.assertEqual(done.stdout, b"")
                    self.assertTrue(done.stderr.decode().rstrip("\n").endswith(
                        " ERROR --out " + folder + " holds an archive, whose files drive-health.toml would change; "
                        "choose another folder"), done.stderr)
                    self.assertEqual(sorted(os.listdir(folder)), before)
            verified = ovl_e2e.run([CLI, "verify", archive], unprivileged=True)
            self.assertEqual(verified.returncode, 0, verified.stderr)

    def test_option_errors_exit_two(self):
        for args, message in [([], "drive-health requires --drive N"),
                              (["--drive", "-1"], "drive-health requires --drive N"),
                              (["--drive", "0", "--out"], "missing value for --out"),
                              (["--drive", "0", "--bogus"], "unknown argument: --bogus")]:
            done = ovl_e2e.run([CLI, "drive-health", *args])
            self.assertEqual(done.returncode, 2, args)
            self.assertEqual(done.stdout, b"")
            self.assertTrue(done.stderr.decode().rstrip("\n").endswith(" ERROR " + message), done.stderr)


class DriveHealthUnprivileged(unittest.TestCase):
    def test_a_porcelain_run_is_refused_with_exit_two(self):
        if os.geteuid() == 0 and shutil.which("setpriv") is None:
            self.skipTest("skipped: setpriv is not installed")
        done = ovl_e2e.run([CLI, "--porcelain", "drive-health", "--drive", "0"], unprivileged=True)
        self.assertEqual(done.returncode, 2, done.stderr)
        events = ovl_e2e.events(done.stdout)
        self.assertEqual([e["e"] for e in events], ["hello", "log", "done"])
        self.assertEqual(events[1]["level"], "error")
        self.assertEqual(events[1]["msg"], "administrator privileges required; --porcelain never runs sudo, "
                                           "run the calling process as root")
        self.assertEqual(events[2], {"e": "done", "exit_code": 2})

    def test_a_console_run_that_cannot_ask_for_root_is_refused_without_claiming_to_ask(self):
        if os.geteuid() == 0 and shutil.which("setpriv") is None:
            self.skipTest("skipped: setpriv is not installed")
        # Standard input is no terminal: sudo could not ask, so nothing is requested.
        done = ovl_e2e.run([CLI, "drive-health", "--drive", "0"], unprivileged=True, stdin=subprocess.DEVNULL)
        self.assertEqual(done.returncode, 2, done.stderr)
        self.assertEqual(done.stdout, b"")
        lines = done.stderr.decode().splitlines()
        self.assertEqual(len(lines), 1, lines)
        self.assertTrue(lines[0].endswith(
            "] ERROR administrator privileges required; run it as root (for example with sudo)"), lines)


if __name__ == "__main__":
    unittest.main()
