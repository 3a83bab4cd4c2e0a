"""extract, mount and unmount end to end. A disk made by sfdisk, mkfs.fat and mtools is archived
with `archive --from-image`; extract must give back what `zstd -dc` of the chunks gives, and with
one byte flipped in a frame, salvage must keep every other byte whether image.index is intact,
deleted or lying. As root with loop devices, mount attaches the image read-only where blkid
finds its partition, and unmount detaches it."""
import glob
import json
import os
import random
import shutil
import subprocess
import time
import unittest

from ovl_e2e import CLI, MiB, capture_image, check, events, read_bytes, run, tempdir, write_bytes
import loop_disks

FRAME = MiB


def make_disk(path):
    """32 MiB: an MBR with one FAT16 partition at 1 MiB holding 8 MiB of random bytes (frames of
    raw blocks, so a flipped byte is always found by the frame checksum)."""
    with open(path, "wb") as f:
        f.truncate(32 * MiB)
    subprocess.run(["sfdisk", "--quiet", path], input=b"start=2048, type=6\n", check=True, capture_output=True)
    check(["mkfs.fat", "-F", "16", "--offset", "2048", path, str(31 * 1024)])
    data = os.path.join(os.path.dirname(path), "data.bin")
    write_bytes(data, random.Random(31).randbytes(8 * MiB))
    check(["mcopy", "-i", path + "@@1M", data, "::/data.bin"])
    os.remove(data)


def chunk_files(archive):
    return sorted(glob.glob(os.path.join(archive, "image.img.zst.part[0-9][0-9][0-9][0-9]")))


def zstd_image(archive):
    """`cat image.img.zst.part[0-9][0-9][0-9][0-9] | zstd -dc`."""
    cat = b"".join(read_bytes(p) for p in chunk_files(archive))
    return subprocess.run(["zstd", "-dc"], input=cat, capture_output=True, check=True).stdout


def index_entries(archive):
    """(chunk, raw_offset, raw_length, compressed_offset, compressed_length) of image.index."""
    rows = []
    for line in read_bytes(os.path.join(archive, "image.index")).decode().splitlines():
        if line and not line.startswith("#"):
            name, *numbers = line.split()
            rows.append((name, *map(int, numbers)))
    return rows


def write_index(archive, rows, header):
    body = "".join(" ".join(map(str, row)) + "\n" for row in rows)
    write_bytes(os.path.join(archive, "image.index"), (header + body).encode())


def extract(archive, output, *options, porcelain=False):
    args = [CLI] + (["--porcelain"] if porcelain else []) + ["extract", archive, output] + list(options)
    return run(args, stdin=subprocess.DEVNULL)


class ExtractAndMount(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempdir()
        os.chmod(cls.work.name, 0o755)  # the capture runs as an unprivileged user
        cls.disk = os.path.join(cls.work.name, "disk.img")
        make_disk(cls.disk)
        cls.raw = read_bytes(cls.disk)
        cls.archive = capture_image(cls.disk, os.path.join(cls.work.name, "out"), ["--frame-span-mib", "1"])

    @classmethod
    def tearDownClass(cls):
        cls.work.cleanup()

    def copy_archive(self, name):
        target = os.path.join(self.work.name, name)
        shutil.rmtree(target, ignore_errors=True)
        shutil.copytree(self.archive, target)
        self.addCleanup(shutil.rmtree, target, True)
        return target

    def test_extract_gives_the_bytes_zstd_gives(self):
        output = os.path.join(self.work.name, "whole.img")
        write_bytes(output, b"an older file that is replaced")
        r = extract(self.archive, output, porcelain=True)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(read_bytes(output), zstd_image(self.archive))
        self.assertEqual(read_bytes(output), self.raw)
        result = [e for e in events(r.stdout) if e["e"] == "result"]
        self.assertEqual(result[0]["cmd"], "extract")
        self.assertEqual(result[0]["size_bytes"], len(self.raw))
        self.assertEqual(result[0]["salvage"], False)
        self.assertEqual(result[0]["image_hash_matches"], True)
        self.assertEqual(result[0]["gaps_file"], "")
        self.assertEqual(sorted(os.listdir(self.work.name)), sorted(["disk.img", "out", "whole.img"]))

    def test_extract_removes_the_temporaries_that_killed_runs_left(self):
        # A killed extract leaves its full-size temporary; the next extract to that output removes
        # it, and leaves a running extraction's temporary and other outputs' alone.
        folder = os.path.join(self.work.name, "stale")
        os.makedirs(folder)
        self.addCleanup(shutil.rmtree, folder, True)
        output = os.path.join(folder, "whole.img")
        gone = subprocess.Popen(["true"])
        gone.wait()
        stale = f"whole.img.ostrandvale-tmp.{gone.pid}.0"
        running = f"whole.img.ostrandvale-tmp.{os.getpid()}.3"
        other = f"other.img.ostrandvale-tmp.{gone.pid}.0"
        for name in (stale, running, other):
            write_bytes(os.path.join(folder, name), bytes(len(self.raw)))
        r = extract(self.archive, output)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(read_bytes(output), self.raw)
        self.assertEqual(sorted(os.listdir(folder)), sorted(["whole.img", running, other]))
        self.assertIn("Removed the temporary image of an earlier extraction that did not finish: " +
                      os.path.join(folder, stale), r.stderr.decode())

    def test_salvage_keeps_every_frame_but_the_damaged_one(self):
        header = "".join(line + "\n" for line in read_bytes(os.path.join(self.archive, "image.index")).decode()
                         .splitlines() if line.startswith("#"))
        rows = index_entries(self.archive)
        # the frame of random bytes with the most compressed bytes
        k = max(range(len(rows)), key=lambda i: rows[i][4])
        chunk, raw_offset, raw_length, compressed_offset, compressed_length = rows[k]
        frame_in_chunk = [r for r in rows if r[0] == chunk].index(rows[k])

        def lying(archive):
            # frame 0 claims 512 more bytes: trusting it would shift every later byte
            changed = [list(r) for r in rows]
            changed[0][2] += 512
            write_index(archive, changed, header)

        cases = [("index intact", lambda a: None),
                 ("index deleted", lambda a: os.remove(os.path.join(a, "image.index"))),
                 ("index lies", lying)]
        expected = bytearray(self.raw)
        expected[raw_offset:raw_offset + raw_length] = bytes(raw_length)
        for name, arrange in cases:
            with self.subTest(name):
                archive = self.copy_archive("damaged")
                path = os.path.join(archive, chunk)
                data = bytearray(read_bytes(path))
                data[compressed_offset + compressed_length // 2] ^= 0x40
                write_bytes(path, bytes(data))
                arrange(archive)
                output = os.path.join(self.work.name, "salvaged.img")
                for p in glob.glob(output + "*"):
                    os.remove(p)

                plain = extract(archive, output)
                self.assertEqual(plain.returncode, 2, plain.stderr)
                self.assertIn(chunk.encode(), plain.stderr)
                self.assertFalse(os.path.exists(output))
                self.assertEqual(glob.glob(output + "*"), [])

                r = extract(archive, output, "--salvage", porcelain=True)
                self.assertEqual(r.returncode, 2, r.stderr)
                self.assertEqual(read_bytes(output), bytes(expected))
                gaps = read_bytes(output + ".salvage-gaps.txt").decode().splitlines()
                self.assertEqual(len(gaps), 3, gaps)
                fields = gaps[2].split(" ", 4)
                self.assertEqual(fields[:4], [str(raw_offset), str(raw_length), chunk, str(frame_in_chunk)])
                self.assertTrue(fields[4].startswith("frame does not decode: "), fields[4])
                result = [e for e in events(r.stdout) if e["e"] == "result"][0]
                self.assertEqual((result["salvage"], result["chunks_damaged"], result["frames_lost"],
                                  result["bytes_lost"], result["image_hash_matches"]),
                                 (True, 1, 1, raw_length, False))
                self.assertEqual(result["gaps_file"], output + ".salvage-gaps.txt")
                self.assertIn(b"Salvage: 1 frame(s), 1.00 MiB, are zeros in the image; listed in ", r.stderr)

    def test_usage_errors(self):
        output = os.path.join(self.work.name, "usage.img")
        cases = [(["extract", self.archive], "extract requires <archive-dir> and <output.img>"),
                 (["extract", self.archive, output, "--SALVAGE"], "unknown argument: --SALVAGE")]
        if os.geteuid() == 0:  # mount and unmount need root before they read their arguments
            cases += [(["mount"], "mount requires an archive directory"),
                      (["mount", self.archive, "--temp"], "missing value for --temp"),
                      (["mount", self.archive, "--read-write"], "unknown argument: --read-write"),
                      (["mount", os.path.join(self.work.name, "no-archive")], "failed to open manifest.toml for reading"),
                      (["unmount"], "unmount requires a vhd path")]
        for args, message in cases:
            with self.subTest(args=args):
                r = run([CLI] + args, stdin=subprocess.DEVNULL)
                self.assertEqual(r.returncode, 2, r.stderr)
                self.assertIn(message.encode(), r.stderr)
        self.assertFalse(os.path.exists(output))
        r = extract(self.archive, output, "--salvage", "--salvage")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn(b"Salvage: every frame decoded; the image matches the manifest", r.stderr)
        self.assertEqual(read_bytes(output + ".salvage-gaps.txt").decode().splitlines()[2],
                         "# no gaps: every frame decoded")

    def loop_attached(self, device):
        return os.path.exists(f"/sys/block/{os.path.basename(device)}/loop/backing_file")

    @staticmethod
    def detach_all(folder):
        """Whatever a failed test left attached from the mount folder."""
        for line in subprocess.run(["losetup", "-a"], capture_output=True, text=True).stdout.splitlines():
            if folder + "/" in line:
                subprocess.run(["losetup", "-d", line.split(":", 1)[0]], capture_output=True)

    def wait_detached(self, device):
        for _ in range(40):
            if not self.loop_attached(device):
                return True
            time.sleep(0.25)
        return False

    def test_mount_attaches_a_read_only_disk_and_unmount_detaches_it(self):
        missing = loop_disks.missing_requirement()
        if missing:
            self.skipTest("skipped: " + missing)
        tmp = os.path.join(self.work.name, "tmp")
        os.makedirs(tmp, exist_ok=True)
        env = dict(os.environ, TMPDIR=tmp)
        self.addCleanup(self.detach_all, os.path.join(tmp, "ostr-drive-vale"))
        r = run([CLI, "--porcelain", "mount", self.archive], stdin=subprocess.DEVNULL, env=env)
        if r.returncode != 0 and b"LOOP_" in r.stderr:
            self.skipTest("skipped: no loop device could be attached: " + r.stderr.decode(errors="replace"))
        self.assertEqual(r.returncode, 0, r.stderr)
        mounted = [e for e in events(r.stdout) if e["e"] == "mounted"][0]
        device, vhd = mounted["device"], mounted["vhd_path"]
        self.assertEqual(os.path.dirname(vhd), os.path.join(tmp, "ostr-drive-vale"))
        self.assertEqual(os.stat(os.path.dirname(vhd)).st_mode & 0o777, 0o700)
        self.assertEqual(mounted["archive"], self.archive)
        name = os.path.basename(device)
        # Kernels built without MBR support attach the disk but make no partition devices.
        kernel_partitions = os.path.exists(f"/sys/block/{name}/{name}p1")
        self.assertEqual(mounted["mount_points"], [device + "p1"] if kernel_partitions else [])
        self.assertIn(("To detach later: ostrandvale-cli unmount " + vhd).encode(), r.stderr)

        self.assertEqual(read_bytes(device), self.raw)  # the footer lies beyond the device's end
        self.assertEqual(read_bytes(vhd)[:len(self.raw)], self.raw)
        self.assertEqual(len(read_bytes(vhd)), len(self.raw) + 512)
        table = subprocess.run(["blkid", "-p", "-o", "export", device], capture_output=True, text=True)
        self.assertIn("PTTYPE=dos", table.stdout.split("\n"), table)
        partition = [device + "p1"] if kernel_partitions else ["--offset", str(MiB), device]
        probe = subprocess.run(["blkid", "-p", "-o", "export"] + partition, capture_output=True, text=True)
        self.assertIn("TYPE=vfat", probe.stdout.split("\n"), probe)
        self.assertEqual(subprocess.run(["blockdev", "--getro", device], capture_output=True, text=True).stdout.strip(),
                         "1")
        for target in [device] + mounted["mount_points"]:
            with self.assertRaises(OSError):
                fd = os.open(target, os.O_WRONLY)
                try:
                    os.write(fd, b"x" * 512)
                    os.fsync(fd)
                finally:
                    os.close(fd)

        r = run([CLI, "unmount", vhd], stdin=subprocess.DEVNULL)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn(("Removed temp VHD file " + vhd).encode(), r.stderr)
        self.assertFalse(os.path.exists(vhd))
        self.assertTrue(self.wait_detached(device), device)

        again = run([CLI, "unmount", vhd], stdin=subprocess.DEVNULL)
        self.assertEqual(again.returncode, 2)

    def test_unmount_of_another_file_detaches_it_and_keeps_it(self):
        missing = loop_disks.missing_requirement()
        if missing:
            self.skipTest("skipped: " + missing)
        own = os.path.join(self.work.name, "own.vhd")
        shutil.copyfile(self.disk, own)
        self.addCleanup(os.remove, own)
        attached = subprocess.run(["losetup", "--find", "--show", "--read-only", own], capture_output=True, text=True)
        if attached.returncode != 0:
            self.skipTest("skipped: no free loop device could be attached: " + attached.stderr.strip())
        device = attached.stdout.strip()
        self.addCleanup(lambda: self.loop_attached(device) and subprocess.run(["losetup", "-d", device]))
        r = run([CLI, "unmount", own], stdin=subprocess.DEVNULL)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn(("Detached " + own).encode(), r.stderr)
        self.assertTrue(self.wait_detached(device), device)
        self.assertEqual(read_bytes(own), self.raw)


if __name__ == "__main__":
    unittest.main()
