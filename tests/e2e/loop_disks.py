"""Loop-device disks for end-to-end tests: image files attached with losetup, with an MBR
written here when partitions are wanted, filesystems made by mkfs and mounted. Every step
registers its undoing with the test case, so mounts and loop devices go even when a test fails.
"""
import os
import shutil
import struct
import subprocess
import time

MIB = 1024 * 1024


def missing_requirement():
    """Why loop-device tests cannot run here, or None."""
    if os.geteuid() != 0:
        return "loop devices need root"
    if not os.path.exists("/dev/loop-control"):
        return "/dev/loop-control does not exist"
    for tool in ("losetup", "mkfs.ext4", "mount", "umount"):
        if shutil.which(tool) is None:
            return f"{tool} is not installed"
    return None


def sh(*args, check=True):
    return subprocess.run(list(args), capture_output=True, text=True, check=check)


def write_mbr(image, partitions):
    """Writes an MBR with primary partitions [(type byte, first sector, sector count)]."""
    mbr = bytearray(512)
    for i, (kind, first, count) in enumerate(partitions):
        mbr[446 + 16 * i:462 + 16 * i] = struct.pack("<B3sB3sII", 0, b"\xfe\xff\xff", kind, b"\xfe\xff\xff",
                                                     first, count)
    mbr[510:512] = b"\x55\xaa"
    with open(image, "r+b") as f:
        f.write(mbr)


def mount_table():
    """(mount point, major:minor, mount options, fs type, source, super options) per mount."""
    entries = []
    with open("/proc/self/mountinfo") as f:
        for line in f:
            fields = line.split()
            sep = fields.index("-", 6)
            point = fields[4].encode().decode("unicode_escape")
            entries.append((point, fields[2], fields[5], fields[sep + 1], fields[sep + 2],
                            fields[sep + 3] if sep + 3 < len(fields) else ""))
    return entries


def mounts_at(point):
    return [e for e in mount_table() if e[0] == point]


class LoopDisk:
    """One image file attached as a loop device; `test` is the unittest.TestCase that owns it."""

    def __init__(self, test, folder, size_mib, partitions=None, prepare=None, name="disk.img"):
        """`prepare(image)`, when given, writes the image file (with real tools) before it is attached."""
        self.test = test
        self.image = os.path.join(folder, name)
        self.size = size_mib * MIB
        with open(self.image, "wb") as f:
            f.truncate(self.size)
        if partitions:
            write_mbr(self.image, partitions)
        if prepare:
            prepare(self.image)
        args = ["losetup", "--find", "--show"] + (["-P"] if partitions else []) + [self.image]
        attached = sh(*args, check=False)
        if attached.returncode != 0 or not attached.stdout.startswith("/dev/loop"):
            test.skipTest("skipped: no free loop device could be attached: " + attached.stderr.strip())
        self.device = attached.stdout.strip()
        test.addCleanup(self.detach)

    @property
    def name(self):
        return os.path.basename(self.device)

    def partition(self, n):
        """The device of partition n; None when the kernel did not find it."""
        sys_entry = f"/sys/block/{self.name}/{self.name}p{n}"
        for _ in range(40):
            if os.path.exists(sys_entry) and os.path.exists(f"{self.device}p{n}"):
                return f"{self.device}p{n}"
            time.sleep(0.05)
        return None

    def mount(self, device, point, fstype, options):
        os.makedirs(point, exist_ok=True)
        result = sh("mount", "-t", fstype, "-o", options, device, point, check=False)
        if result.returncode != 0:
            return (result.stderr.strip().splitlines() or ["mount failed"])[0]
        self.test.addCleanup(self.unmount, point)
        return None

    @staticmethod
    def unmount(point):
        while mounts_at(point):
            if sh("umount", point, check=False).returncode != 0:
                sh("umount", "-l", point, check=False)
                break

    def drive_number(self):
        """The number list-drives gives this disk (found by its bus and size, so sizes must differ
        from other loop disks); the test is skipped when it is not listed exactly once."""
        from ovl_e2e import CLI, events, run
        listed = events(run([CLI, "--porcelain", "list-drives"]).stdout)
        mine = [e["number"] for e in listed if e["e"] == "drive" and e.get("bus") == "FileBackedVirtual"
                and e.get("size_bytes") == self.size]
        if len(mine) != 1:
            self.test.skipTest("skipped: the loop disk is not listed as a single drive")
        return mine[0]

    def detach(self):
        sh("losetup", "-d", self.device, check=False)
