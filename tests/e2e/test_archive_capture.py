"""The archive command end to end: image files of every container kind become complete archives
that ordinary tools (zstd, sha256sum, par2, ddrescuelog, tomllib) accept, a porcelain run speaks
only JSON, a cancel leaves a resumable journal, and a loop disk is captured byte for byte."""
import glob
import hashlib
import json
import os
import re
import shutil
import subprocess
import tomllib
import unittest

from ovl_e2e import CLI, as_unprivileged, assert_catalog_made, events, fixture_disks, helper, journal, only_archive, open_folder, run, sha256_of, status, stock_par2, tempdir, write_map
from loop_disks import LoopDisk, missing_requirement

MiB = 1 << 20
GiB = 1 << 30


def part_files(archive):
    """The chunk parts in order (the PAR2 files beside them share their prefix)."""
    return sorted(glob.glob(os.path.join(archive, "image.img.zst.part[0-9][0-9][0-9][0-9]")))


def archive(args, unprivileged=True, **kwargs):
    return run([CLI] + args, unprivileged=unprivileged, stdin=subprocess.DEVNULL, **kwargs)


def bad_blocks(map_path):
    """The block lines of a mapfile whose status is not finished: [(pos, size)]."""
    with open(map_path) as f:
        lines = [line.split() for line in f if line.strip() and not line.startswith("#")]
    return [(int(p, 16), int(n, 16)) for p, n, st in lines[1:] if st != "+"]


class CompleteArchives(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempdir()
        cls.fixtures = fixture_disks("make_container_fixtures.py", os.path.join(cls.work.name, "fixtures"))
        os.chmod(cls.work.name, 0o755)

    @classmethod
    def tearDownClass(cls):
        cls.work.cleanup()

    def check_complete(self, archive_dir, raw_path):
        parts = part_files(archive_dir)
        self.assertTrue(parts)
        decoded = subprocess.run(["sh", "-c", 'cat "$@" | zstd -dc', "sh"] + parts, capture_output=True)
        self.assertEqual(decoded.returncode, 0, decoded.stderr)
        with open(raw_path, "rb") as f:
            self.assertTrue(decoded.stdout == f.read(), "the parts do not decode to the raw disk")
        with open(os.path.join(archive_dir, "manifest.toml"), "rb") as f:
            manifest = tomllib.load(f)
        self.assertEqual(manifest["integrity"]["raw_image_sha256"], sha256_of(raw_path))
        self.assertEqual(manifest["integrity"]["raw_image_size"], os.path.getsize(raw_path))
        self.assertEqual([c["filename"] for c in manifest["chunks"]], [os.path.basename(p) for p in parts])
        listed = subprocess.run(["sha256sum", "-c", "--quiet", "MANIFEST.sha256"], cwd=archive_dir,
                                capture_output=True)
        self.assertEqual(listed.returncode, 0, listed.stdout + listed.stderr)
        if shutil.which("par2"):
            for part in parts:
                checked = subprocess.run(stock_par2("verify", "-q", part + ".par2"), cwd=archive_dir,
                                         capture_output=True)
                self.assertEqual(checked.returncode, 0, checked.stdout)
        if shutil.which("ddrescuelog"):
            tested = subprocess.run(["ddrescuelog", "-t", "rescue.map"], cwd=archive_dir, capture_output=True)
            self.assertEqual(tested.returncode, 0, tested.stderr)
        self.assertEqual(status(archive_dir)["state"], "complete")
        self.assertFalse(os.path.exists(os.path.join(archive_dir, "capture-state.toml")))
        self.assertEqual([n for n in os.listdir(archive_dir) if n.endswith(".partial") or ".ostrandvale-tmp." in n],
                         [])
        verified = archive(["verify", archive_dir, "--full"])
        self.assertEqual(verified.returncode, 0, verified.stderr)
        self.assertIn(b"raw_image_verified=1", verified.stdout)
        return manifest

    def test_every_container_kind_of_one_disk_makes_a_complete_archive(self):
        raw = os.path.join(self.fixtures, "raw.img")
        sources = [("raw", "raw.img"), ("vhd-dynamic", "vhd-dynamic.vhd"), ("vhdx", "vhdx-dynamic-1m.vhdx"),
                   ("e01", "e01-fast-multi/image.E01"), ("e01-ewfx", "e01-ewfx/image.e01")]
        for name, image in sources:
            with self.subTest(container=name):
                image_path = os.path.join(self.fixtures, image)
                if not os.path.exists(image_path):
                    self.skipTest(f"skipped: the {name} fixture could not be made here")
                out = open_folder(os.path.join(self.work.name, "out-" + name))
                r = archive(["archive", "--from-image", image_path, "--out", out, "--chunk-size-gib", "1",
                             "--frame-span-mib", "64"])
                self.assertEqual(r.returncode, 0, r.stderr)
                archive_dir = only_archive(out)
                manifest = self.check_complete(archive_dir, raw)
                self.assertEqual(manifest["source_drive"]["source_kind"], "image-file")
                self.assertEqual(manifest["source_image"]["path"], image_path)
                log = r.stderr.decode()
                self.assertIn("Starting archive " + manifest["capture"]["archive_id"] + " from image file " +
                              image_path + "\n", log)
                assert_catalog_made(archive_dir, log)

    def test_a_sparse_image_with_a_ddrescue_map_and_provenance(self):
        root = open_folder(os.path.join(self.work.name, "sparse"))
        image = os.path.join(root, "rescued.img")
        size = 5 * GiB // 2
        with open(image, "wb") as f:
            f.truncate(size)
            for at in (0, GiB + 12345 * 512, size - MiB):
                f.seek(at)
                f.write(os.urandom(MiB // 4))
        # Two areas the rescue never read (zeros in the image), one of them across a part boundary.
        bad = [(3 * MiB, 64 * 1024), (GiB - 4096, 8192)]
        blocks, pos = [], 0
        for start, length in bad:
            blocks.append((pos, start - pos, "+"))
            blocks.append((start, length, "-" if start == bad[0][0] else "/"))
            pos = start + length
        blocks.append((pos, size - pos, "+"))
        map_path = os.path.join(root, "rescued.map")
        with open(map_path, "w") as f:
            f.write("# Mapfile. Created by GNU ddrescue version 1.27\n# current_pos  current_status  current_pass\n")
            f.write("0x%X     +               1\n#      pos        size  status\n" % size)
            for start, length, st in blocks:
                f.write("0x%08X  0x%08X  %s\n" % (start, length, st))
        provenance = os.path.join(root, "provenance")
        os.makedirs(os.path.join(provenance, "photos"))
        with open(os.path.join(provenance, "letter.txt"), "w") as f:
            f.write("found in the attic\n")
        with open(os.path.join(provenance, "photos", "label.jpg"), "wb") as f:
            f.write(b"\xff\xd8 not really a photo")
        out = open_folder(os.path.join(root, "out"))
        r = archive(["archive", "--from-image", image, "--map", map_path, "--provenance-dir", provenance,
                     "--out", out, "--chunk-size-gib", "1", "--frame-span-mib", "64", "--par2-redundancy", "5",
                     "--zstd-level", "1", "--zstd-long", "off", "--skip-verify"], timeout=600)
        self.assertEqual(r.returncode, 0, r.stderr)
        archive_dir = only_archive(out)
        with open(os.path.join(archive_dir, "manifest.toml"), "rb") as f:
            manifest = tomllib.load(f)
        self.assertEqual([c["raw_covered"] for c in manifest["chunks"]], [GiB, GiB, GiB // 2])
        self.assertEqual(len(part_files(archive_dir)), 3)
        self.assertEqual(manifest["integrity"]["raw_image_sha256"], sha256_of(image))
        self.assertEqual([(e["offset"], e["length"]) for e in manifest["read_errors"]["regions"]], bad)
        self.assertEqual(manifest["source_image"]["map_file"], "rescued.map")
        self.assertIn("Imported 2 unreadable region(s) from " + map_path + "\n", r.stderr.decode())
        self.assertEqual(bad_blocks(os.path.join(archive_dir, "rescue.map")), bad)
        for name in ("provenance/letter.txt", "provenance/photos/label.jpg"):
            self.assertTrue(os.path.isfile(os.path.join(archive_dir, name)), name)
        with open(os.path.join(archive_dir, "MANIFEST.sha256")) as f:
            listing = f.read()
        self.assertIn("  provenance/letter.txt\n", listing)
        self.assertIn("  provenance/photos/label.jpg\n", listing)
        listed = subprocess.run(["sha256sum", "-c", "--quiet", "MANIFEST.sha256"], cwd=archive_dir,
                                capture_output=True)
        self.assertEqual(listed.returncode, 0, listed.stdout)
        self.assertEqual(status(archive_dir), {"state": "complete", "updated_utc": status(archive_dir)["updated_utc"],
                                               "detail": "created with --skip-verify"})

    def test_a_map_for_another_image_is_refused_before_the_archive_folder_exists(self):
        raw = os.path.join(self.fixtures, "raw.img")
        root = open_folder(os.path.join(self.work.name, "wrong-map"))
        map_path = os.path.join(root, "other.map")
        with open(map_path, "w") as f:
            f.write("0x0     +               1\n0x00000000  0x00100000  +\n")
        out = open_folder(os.path.join(root, "out"))
        r = archive(["archive", "--from-image", raw, "--map", map_path, "--out", out, "--chunk-size-gib", "1"])
        message = ("the ddrescue map covers 1048576 bytes but the image is %d bytes; it is not the map for this "
                   "image" % os.path.getsize(raw))
        self.assertEqual(r.returncode, 2, r.stderr)
        self.assertIn("ERROR " + message + "\n", r.stderr.decode())
        self.assertEqual(os.listdir(out), [])

    def test_a_porcelain_run_writes_only_json_events(self):
        raw = os.path.join(self.fixtures, "raw.img")
        out = open_folder(os.path.join(self.work.name, "porcelain"))
        r = archive(["--porcelain", "archive", "--from-image", raw, "--out", out, "--chunk-size-gib", "1",
                     "--frame-span-mib", "64"])
        self.assertEqual(r.returncode, 0, r.stderr)
        evs = events(r.stdout)
        kinds = [e["e"] for e in evs]
        self.assertEqual(kinds[0], "hello")
        self.assertEqual(evs[-1], {"e": "done", "exit_code": 0})
        phases = [e["name"] for e in evs if e["e"] == "phase"]
        self.assertEqual(phases, ["imaging", "health", "manifest", "par2", "sha256-list", "verify"])
        self.assertIn("progress", kinds)
        self.assertTrue(any(e["e"] == "progress" and e["phase"] == "imaging" for e in evs))
        self.assertTrue(any(e["e"] == "progress" and e["phase"] == "par2" for e in evs))
        states = [e for e in evs if e["e"] == "capture-state"]
        self.assertTrue(states and states[-1]["state"] == "checkpoint", states)
        result = [e for e in evs if e["e"] == "result"]
        archive_dir = only_archive(out)
        self.assertEqual(result, [{"e": "result", "cmd": "archive", "archive_dir": archive_dir}])
        self.assertLess(kinds.index("result"), kinds.index("done"))


    def test_skipped_steps_are_still_announced_and_a_second_archive_of_the_day_is_refused(self):
        raw = os.path.join(self.fixtures, "raw.img")
        out = open_folder(os.path.join(self.work.name, "skips"))
        args = ["archive", "--from-image", raw, "--out", out, "--chunk-size-gib", "1", "--label", "Tax records 2019!"]
        r = archive(["--porcelain"] + args + ["--skip-par2", "--skip-verify"])
        self.assertEqual(r.returncode, 0, r.stderr)
        evs = events(r.stdout)
        self.assertEqual([e["name"] for e in evs if e["e"] == "phase"],
                         ["imaging", "health", "manifest", "par2", "sha256-list", "verify"])
        self.assertIn({"e": "log", "level": "warn", "msg": "Skipping PAR2 generation (--skip-par2)"}, evs)
        archive_dir = only_archive(out)
        self.assertTrue(os.path.basename(archive_dir).endswith("-Tax-records-2019-unknown"), archive_dir)
        self.assertEqual([n for n in os.listdir(archive_dir) if n.endswith(".par2")], [])
        with open(os.path.join(archive_dir, "manifest.toml"), "rb") as f:
            self.assertFalse(tomllib.load(f)["par2"]["generated"])
        self.assertEqual(status(archive_dir)["detail"], "created with --skip-verify")
        before = {n: os.path.getmtime(os.path.join(archive_dir, n)) for n in os.listdir(archive_dir)}

        again = archive(["--porcelain"] + args)
        self.assertEqual(again.returncode, 2)
        evs = events(again.stdout)
        problems = [e for e in evs if e["e"] == "problem"]
        self.assertEqual([p["code"] for p in problems], ["archive-directory-already-exists"])
        self.assertIn({"e": "log", "level": "error", "msg": "archive directory already exists: " + archive_dir
                       + "; choose another --label (or another --out folder)"}, evs)
        self.assertEqual({n: os.path.getmtime(os.path.join(archive_dir, n)) for n in os.listdir(archive_dir)},
                         before)


class InterruptedCaptures(unittest.TestCase):
    def run_with_markers(self, root, size, markers, watch=None):
        image = os.path.join(root, "disk.img")
        with open(image, "wb") as f:
            f.truncate(size)
            f.seek(size // 2)
            f.write(b"data in the middle" * 1000)
        control = open_folder(os.path.join(root, "control"))
        for m in markers:
            open(os.path.join(control, m), "w").close()
        out = open_folder(os.path.join(root, "out"))
        argv = [CLI, "--porcelain", "--control-dir", control, "archive", "--from-image", image, "--out", out,
                "--chunk-size-gib", "1", "--zstd-level", "1"]
        argv = as_unprivileged(argv)
        lines = []
        with subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL) as proc:
            for line in proc.stdout:
                lines.append(json.loads(line))
                if watch and watch(lines[-1]):
                    open(os.path.join(control, "cancel"), "w").close()
            err = proc.stderr.read().decode()
            proc.wait(timeout=120)
        return proc.returncode, lines, err, only_archive(out)

    def test_a_cancel_marker_ends_the_run_resumably(self):
        cases = [
            # (name, markers at the start, event that triggers the cancel, step, parts committed)
            ("before the first read", ["cancel"], None, "imaging", 0),
            ("while paused after the first part", ["pause"],
             lambda e: e["e"] == "capture-state" and e["state"] == "paused", "paused capture", 1),
        ]
        for name, markers, watch, step, parts in cases:
            with self.subTest(name), tempdir() as root:
                os.chmod(root, 0o755)
                code, evs, err, archive_dir = self.run_with_markers(root, 20 * MiB, markers, watch)
                message = "cancelled by user during " + step
                self.assertEqual(code, 4, err)
                self.assertEqual(evs[-1], {"e": "done", "exit_code": 4})
                self.assertIn("ERROR " + message + "\n", err)
                # The archive's own log ends the run in the same words, as a cancel, not as an
                # unexpected error.
                with open(os.path.join(archive_dir, "archive.log"), encoding="utf-8") as f:
                    log = f.read()
                self.assertTrue(log.endswith(" ERROR " + message + "\n"), log[-300:])
                self.assertEqual(status(archive_dir)["state"], "interrupted")
                self.assertEqual(status(archive_dir)["detail"], "capture is resumable from its last committed chunk")
                state, detail, committed, chunks = journal(archive_dir)
                self.assertEqual((state, detail, chunks), ("failed", message, parts))
                self.assertEqual(committed, parts * 16 * MiB)
                self.assertEqual(len(part_files(archive_dir)), parts)
                self.assertEqual([n for n in os.listdir(archive_dir) if n.endswith(".partial")], [])


class LoopDiskCapture(unittest.TestCase):
    def test_a_loop_disk_is_recorded_exactly(self):
        why = missing_requirement()
        if why:
            self.skipTest("skipped: " + why)
        with tempdir() as root:
            disk = LoopDisk(self, root, 20)
            with open(disk.image, "r+b") as f:
                for at in (0, 7 * MiB + 512, 20 * MiB - 4096):
                    f.seek(at)
                    f.write(os.urandom(4096))
            listed = events(run([CLI, "--porcelain", "list-drives"]).stdout)
            mine = [e for e in listed if e["e"] == "drive" and e.get("bus") == "FileBackedVirtual"
                    and e.get("size_bytes") == 20 * MiB and e.get("path", "/dev/" + disk.name) == disk.device]
            if len(mine) != 1:
                self.skipTest("skipped: the loop disk is not listed as a single drive")
            out = open_folder(os.path.join(root, "out"))
            # A ddrescue map describes an imported image: beside a drive it is ignored, so none of
            # the drive's sectors, all of which read, is recorded as lost.
            lost = os.path.join(root, "lost.map")
            write_map(lost, 20 * MiB, [(0, 20 * MiB)])
            r = run([CLI, "archive", "--drive", str(mine[0]["number"]), "--out", out, "--chunk-size-gib", "1",
                     "--skip-drive-health", "--par2-redundancy", "10", "--map", lost], stdin=subprocess.DEVNULL)
            self.assertEqual(r.returncode, 0, r.stderr)
            archive_dir = only_archive(out)
            parts = part_files(archive_dir)
            decoded = subprocess.run(["sh", "-c", 'cat "$@" | zstd -dc', "sh"] + parts, capture_output=True)
            with open(disk.image, "rb") as f:
                self.assertTrue(decoded.stdout == f.read())
            with open(os.path.join(archive_dir, "manifest.toml"), "rb") as f:
                manifest = tomllib.load(f)
            self.assertEqual(manifest["integrity"]["raw_image_sha256"], sha256_of(disk.image))
            self.assertEqual(manifest["source_drive"]["physical_drive_number"], mine[0]["number"])
            self.assertNotIn("read_errors", manifest)
            self.assertNotIn("source_image", manifest)
            self.assertNotIn("Imported ", r.stderr.decode())
            self.assertIn("Starting archive " + manifest["capture"]["archive_id"] + " from PhysicalDrive%d at %s\n"
                          % (mine[0]["number"], disk.device), r.stderr.decode())
            self.assertEqual(status(archive_dir)["state"], "complete")


if __name__ == "__main__":
    unittest.main()
