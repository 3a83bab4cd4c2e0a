"""list-drives on this machine, checked against lsblk.

The drive numbers are rebuilt from lsblk's names with the program's own rule (whole disks in
natural name order by family, loop devices last; srN is 1000000 + N, fdN 2000000 + N). Loop
devices come and go while other tests run, so they are left out of the comparison; being
numbered after every real disk, they never shift the others.
"""
import json
import os
import re
import shutil
import subprocess
import unittest

from ovl_e2e import CLI, byte_size, events, run

FAMILIES = [("hd", "letters"), ("mmcblk", "number"), ("nvme", "nvme"), ("sd", "letters"), ("vd", "letters"),
            ("xvd", "letters")]

# lsblk's transport names and the bus names the program reports for them.
TRANSPORTS = {"sata": {"SATA"}, "ata": {"ATA"}, "usb": {"USB"}, "nvme": {"NVMe"}, "sas": {"SAS"},
              "fc": {"Fibre"}, "iscsi": {"iSCSI"}, "mmc": {"SD", "MMC"}, "virtio": {"Virtual"},
              "spi": {"SCSI"}}


def disk_key(name):
    for rank, (prefix, kind) in enumerate(FAMILIES):
        rest = name[len(prefix):]
        if not name.startswith(prefix) or not rest:
            continue
        if kind == "letters" and re.fullmatch(r"[a-z]+", rest):
            value = 0
            for c in rest:
                value = value * 26 + ord(c) - ord("a") + 1
            return (rank, value, 0)
        if kind == "number" and rest.isdigit():
            return (rank, int(rest), 0)
        if kind == "nvme":
            m = re.fullmatch(r"(\d+)n(\d+)", rest)
            if m:
                return (rank, int(m.group(1)), int(m.group(2)))
    return None


def lsblk_devices():
    out = subprocess.run(["lsblk", "-b", "-J", "-o", "NAME,SIZE,LOG-SEC,ROTA,RM,TRAN,MODEL,SERIAL"],
                         check=True, capture_output=True, text=True).stdout
    devices = json.loads(out)["blockdevices"]
    numbered = {}
    disks = sorted((d for d in devices if disk_key(d["name"])), key=lambda d: disk_key(d["name"]))
    for i, d in enumerate(disks[:64]):
        numbered[i] = d
    for d in devices:
        m = re.fullmatch(r"sr(\d+)", d["name"])
        if m and int(m.group(1)) < 64:
            numbered[1000000 + int(m.group(1))] = d
        m = re.fullmatch(r"fd(\d+)", d["name"])
        if m and int(m.group(1)) < 4:
            numbered[2000000 + int(m.group(1))] = d
    return numbered


def root_disks():
    """Names of the disks under "/", or None when lsblk cannot trace it."""
    found = subprocess.run(["findmnt", "-n", "-o", "SOURCE", "/"], capture_output=True, text=True)
    source = found.stdout.strip()
    if found.returncode != 0 or not source.startswith("/dev/"):
        return None
    tree = subprocess.run(["lsblk", "-J", "-s", "-o", "NAME,TYPE", source], capture_output=True, text=True)
    if tree.returncode != 0:
        return None
    names = set()

    def walk(node):
        children = node.get("children") or []
        if node["type"] in ("disk", "loop") and not children:
            names.add(node["name"])
        for child in children:
            walk(child)

    for node in json.loads(tree.stdout)["blockdevices"]:
        walk(node)
    return names


def run_cli(*args, as_nobody=False):
    return run([CLI, *args], unprivileged=as_nobody, timeout=60)


def drive_events(stdout):
    stream = events(stdout)
    assert stream[0]["e"] == "hello" and stream[-1] == {"e": "done", "exit_code": 0}, stream
    return [e for e in stream if e["e"] == "drive"]


class ListDrives(unittest.TestCase):
    def setUp(self):
        if shutil.which("lsblk") is None:
            self.skipTest("skipped: lsblk is not installed")
        self.expected = lsblk_devices()

    def test_porcelain_events_agree_with_lsblk(self):
        result = run_cli("--porcelain", "list-drives")
        self.assertEqual(result.returncode, 0, result.stderr)
        drives = drive_events(result.stdout)
        keys = ["e", "number", "model", "serial", "bus", "size_bytes", "sector_size", "removable",
                "is_system_drive", "unresponsive", "media", "retention_advice", "notes"]
        for event in drives:
            self.assertEqual(list(event.keys()), keys)
        numbers = [e["number"] for e in drives]
        self.assertEqual(numbers, sorted(numbers))
        listed = {e["number"]: e for e in drives if e["bus"] != "FileBackedVirtual"}
        self.assertEqual(sorted(listed), sorted(self.expected))

        system = root_disks()
        for number, device in self.expected.items():
            event = listed[number]
            with self.subTest(device=device["name"]):
                self.assertFalse(event["unresponsive"])
                self.assertEqual(event["size_bytes"], device["size"])
                self.assertEqual(event["sector_size"], device["log-sec"])
                self.assertEqual(event["removable"], device["rm"])
                if device["name"].startswith("sr"):
                    self.assertEqual(event["media"], "optical")
                else:
                    self.assertEqual(event["media"], "rotational" if device["rota"] else "solid-state")
                tran = device["tran"]
                if tran in TRANSPORTS:
                    self.assertIn(event["bus"], TRANSPORTS[tran])
                elif re.match(r"x?vd", device["name"]):
                    self.assertEqual(event["bus"], "Virtual")
                else:
                    self.assertIn(event["bus"], {"SCSI", "ATA", "Unknown", ""})
                model = (device["model"] or "").strip()
                if model:
                    self.assertTrue(event["model"] == model or event["model"].endswith(" " + model), event["model"])
                else:
                    self.assertIn(event["model"], {"", "Optical drive", "Floppy drive"})
                if device["serial"]:
                    self.assertEqual(event["serial"], device["serial"].strip())
                if system is None:
                    self.assertTrue(event["is_system_drive"])
                else:
                    self.assertEqual(event["is_system_drive"], device["name"] in system)
                self.assertEqual(event["notes"][-1],
                                 "BitLocker, dynamic disks, and unsupported filesystems are preserved as raw "
                                 "bytes; mounting/indexing may require unlocking/importing them first (for "
                                 "example cryptsetup for BitLocker, ldmtool for dynamic disks) or another OS/tool")

    def test_console_table_lists_the_same_drives(self):
        result = run_cli("list-drives")
        self.assertEqual(result.returncode, 0, result.stderr)
        lines = result.stdout.decode().splitlines()
        if not self.expected:
            self.assertEqual(lines, ["(no drives found)"])
            return
        # Columns of 5, 8, 10, 20 and 28 characters: a value is padded to its width and never cut,
        # a longer one pushing the rest of its own line to the right.
        self.assertEqual(lines[0], "%-5s %-8s %-10s %-20s %-28s %s" % ("NUM", "SIZE", "BUS", "SERIAL", "MODEL", "FLAGS"))
        rows = {int(line.split()[0]): line for line in lines[1:]}
        for number, device in self.expected.items():
            self.assertIn(number, rows)
            self.assertTrue(rows[number].startswith("%-5d %-8s " % (number, byte_size(device["size"]))), rows[number])
        listed = {e["number"]: e for e in drive_events(run_cli("--porcelain", "list-drives").stdout)}
        for number, row in rows.items():
            drive = listed.get(number)
            if drive is None or not all(0x20 <= ord(c) < 0x7f for c in drive["bus"] + drive["serial"] + drive["model"]):
                continue  # a loop device gone since, or a value shown escaped or measured in bytes
            flags = "".join(word for word, on in (("SYSTEM ", drive["is_system_drive"]),
                                                  ("REMOVABLE ", drive["removable"]),
                                                  ("NO-RESPONSE ", drive["unresponsive"])) if on)
            self.assertEqual(row, "%-5d %-8s %-10s %-20s %-28s %s" % (
                number, byte_size(drive["size_bytes"]), drive["bus"], drive["serial"], drive["model"], flags))

    def test_an_unprivileged_user_sees_the_same_list(self):
        if os.geteuid() != 0:
            self.skipTest("skipped: the comparison with an unprivileged run needs root")
        if shutil.which("setpriv") is None:
            self.skipTest("skipped: setpriv is not installed")
        as_root = drive_events(run_cli("--porcelain", "list-drives").stdout)
        as_nobody = drive_events(run_cli("--porcelain", "list-drives", as_nobody=True).stdout)
        real = lambda events: [e for e in events if e["bus"] != "FileBackedVirtual"]
        self.assertEqual(real(as_nobody), real(as_root))


if __name__ == "__main__":
    unittest.main()
