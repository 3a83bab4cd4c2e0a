"""resume end to end: captures killed with SIGKILL before their first commit, in the middle of a
part, right after a commit and during finalisation, and one stopped by the cancel marker, are
resumed; each finished archive must hold the image of an uninterrupted capture in byte-identical
parts and pass verify --full. A slow sector served through the FUSE test helper holds the capture
at an exact place while it is killed."""
import glob
import hashlib
import json
import os
import shutil
import signal
import stat
import subprocess
import threading
import time
import tomllib
import unittest

from ovl_e2e import (CLI, as_unprivileged, helper, journal, only_archive, open_folder, run, sha256_of, status, tempdir,
                     write_map)
from loop_disks import LoopDisk, missing_requirement as loop_missing
from test_rescue_reading import FaultyImage, missing_requirement as fuse_missing

MiB = 1 << 20
SIZE = 48 * MiB
# The capture reads 16 MiB at a time and a pause ends the part in flight after the first read.
COMMON = ["--chunk-size-gib", "1", "--frame-span-mib", "4", "--zstd-level", "1", "--zstd-threads", "2"]
SLOW_MS = 1500


# Material about the drive, copied by the capture before its first read.
PROVENANCE = {"label.jpg": bytes(range(256)) * 40, "scans/receipt.pdf": b"bought in 2004\n"}


def parts(archive_dir):
    """{part name: SHA-256} of the chunk parts (PAR2 files beside them are not parts)."""
    names = glob.glob(os.path.join(archive_dir, "image.img.zst.part[0-9][0-9][0-9][0-9]"))
    return {os.path.basename(p): sha256_of(p) for p in names}


class Capture:
    """One porcelain archive run whose events are collected while the test watches it."""

    def __init__(self, root, image, markers, extra, drive=None, cwd=None):
        self.control = open_folder(os.path.join(root, "control"))
        for m in markers:
            open(os.path.join(self.control, m), "w").close()
        self.out = open_folder(os.path.join(root, "out"))
        source = ["--from-image", image] if drive is None else ["--drive", str(drive), "--skip-drive-health"]
        argv = [CLI, "--porcelain", "--control-dir", self.control, "archive"] + source + ["--out", self.out] + \
            COMMON + extra
        self.proc = subprocess.Popen(argv if drive is not None else as_unprivileged(argv), stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, stdin=subprocess.DEVNULL, cwd=cwd)
        self.events = []
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.proc.stdout:
            self.events.append(json.loads(line))

    def saw(self, **fields):
        return any(all(e.get(k) == v for k, v in fields.items()) for e in list(self.events))

    def wait_for(self, condition, what, timeout=60):
        deadline = time.monotonic() + timeout
        while not condition():
            if self.proc.poll() is not None:
                raise AssertionError(f"the capture ended before {what}: " + self.proc.stderr.read().decode())
            if time.monotonic() > deadline:
                raise AssertionError("timed out waiting for " + what)
            time.sleep(0.005)

    def mark(self, name):
        open(os.path.join(self.control, name), "w").close()

    def kill(self):
        os.kill(self.proc.pid, signal.SIGKILL)
        return self.finish()

    def finish(self):
        self.proc.wait(timeout=120)
        self.reader.join(timeout=10)
        self.proc.stdout.close()
        self.proc.stderr.close()
        return self.proc.returncode


def slow_read_reached(log, offset):
    def reached():
        if not os.path.exists(log):
            return False
        with open(log) as f:
            for line in f:
                fields = line.split()
                if len(fields) == 2 and int(fields[0]) <= offset < int(fields[0]) + int(fields[1]):
                    return True
        return False
    return reached


def partial_written(out, number):
    def written():
        found = glob.glob(os.path.join(out, "*", "image.img.zst.part%04d.partial" % number))
        return bool(found) and os.path.getsize(found[0]) > 0
    return written


class ResumeAfterInterruption(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempdir()
        os.chmod(cls.work.name, 0o755)
        cls.image = os.path.join(cls.work.name, "disk.img")
        with open(cls.image, "wb") as f:
            for _ in range(SIZE // MiB):  # half random, half zeros: some work for PAR2 and zstd alike
                f.write(os.urandom(MiB // 2) + bytes(MiB // 2))
        os.chmod(cls.image, 0o644)
        cls.image_sha = sha256_of(cls.image)
        cls.reference = {"plain": cls.uninterrupted([], False), "paused": cls.uninterrupted(["pause"], True)}
        assert len(cls.reference["plain"]) == 1 and len(cls.reference["paused"]) == 2, cls.reference

    @classmethod
    def tearDownClass(cls):
        cls.work.cleanup()

    @classmethod
    def uninterrupted(cls, markers, release_pause):
        root = open_folder(os.path.join(cls.work.name, "reference-" + str(len(os.listdir(cls.work.name)))))
        c = Capture(root, cls.image, markers, ["--skip-par2", "--skip-verify"])
        if release_pause:
            c.wait_for(lambda: c.saw(e="capture-state", state="paused"), "the pause")
            c.mark("resume")
        assert c.finish() == 0
        return parts(only_archive(c.out))

    def resume_and_check(self, root, archive_dir, image, reference, control=None):
        control = control or open_folder(os.path.join(root, "resume-control"))
        r = run([CLI, "--porcelain", "--control-dir", control, "resume", archive_dir], unprivileged=True,
                stdin=subprocess.DEVNULL)
        self.assertEqual(r.returncode, 0, r.stdout.decode()[-3000:])
        evs = [json.loads(line) for line in r.stdout.decode().splitlines()]
        self.assertIn({"e": "result", "cmd": "resume", "archive_dir": archive_dir}, evs)
        with open(os.path.join(archive_dir, "manifest.toml"), "rb") as f:
            manifest = tomllib.load(f)
        self.assertEqual(manifest["integrity"]["raw_image_sha256"], self.image_sha)
        self.assertEqual(manifest["source_image"]["path"], image)
        self.assertEqual(parts(archive_dir), self.reference[reference])
        self.assertFalse(os.path.exists(os.path.join(archive_dir, "capture-state.toml")))
        self.assertEqual(status(archive_dir)["state"], "complete")
        self.assertEqual([n for n in os.listdir(archive_dir) if n.endswith(".partial")], [])
        verified = run([CLI, "verify", archive_dir, "--full"], unprivileged=True, stdin=subprocess.DEVNULL)
        self.assertEqual(verified.returncode, 0, verified.stderr)
        self.assertIn(b"raw_image_verified=1", verified.stdout)
        return evs

    def interrupted(self, name, source, markers, extra, interrupt):
        """Runs a capture of `source`, lets `interrupt` stop it; returns the archive directory."""
        root = open_folder(os.path.join(self.work.name, name))
        c = Capture(root, source, markers, extra)
        try:
            interrupt(c)
        finally:
            if c.proc.poll() is None:
                c.kill()
        return root, only_archive(c.out)

    def test_a_capture_killed_in_the_middle_of_a_part_resumes_to_the_same_archive(self):
        why = fuse_missing()
        if why:
            self.skipTest("skipped: " + why)
        cases = [
            # (name, slow offset, markers, reference, chunks committed at the kill)
            ("before the first commit", 20 * MiB, [], "plain", 0),
            ("in the middle of the second part", 40 * MiB, ["pause"], "paused", 1),
        ]
        for name, slow_at, markers, reference, committed in cases:
            with self.subTest(name):
                fuse_root = open_folder(os.path.join(self.work.name, "fuse-" + str(slow_at)))
                log = os.path.join(fuse_root, "reads.log")
                with FaultyImage(fuse_root, self.image, slow=[(slow_at, 512, SLOW_MS)], log=log) as served:
                    def interrupt(c):
                        if markers:
                            c.wait_for(lambda: c.saw(e="capture-state", state="paused"), "the pause")
                            c.mark("resume")
                        c.wait_for(slow_read_reached(log, slow_at), "the slow read")
                        # Compression runs behind the reading: the kill comes once the part in
                        # flight holds bytes, while the slow read still holds up the capture.
                        c.wait_for(partial_written(c.out, committed + 1), "bytes of the part in flight")
                        self.assertEqual(c.kill(), -signal.SIGKILL)

                    root, archive_dir = self.interrupted(name.replace(" ", "-"), served.path, markers,
                                                         ["--skip-par2"], interrupt)
                    self.assertEqual(journal(archive_dir)[0::3], ("capturing", committed))
                    in_flight = os.path.join(archive_dir, "image.img.zst.part%04d.partial" % (committed + 1))
                    self.assertGreater(os.path.getsize(in_flight), 0)
                    evs = self.resume_and_check(root, archive_dir, served.path, reference)
                    self.assertIn({"e": "log", "level": "warn",
                                   "msg": "Removed 1 incomplete capture artifact(s) before resume"}, evs)
                    self.assertEqual(any(e.get("e") == "phase" and e.get("name") == "resume-check" for e in evs),
                                     committed > 0)

    def test_captures_killed_at_a_commit_or_while_finishing_or_cancelled_resume_to_the_same_archive(self):
        def killed_when_paused(c):
            c.wait_for(lambda: c.saw(e="capture-state", state="paused"), "the pause")
            # While the paused process lives, the directory is its own.
            archive_dir = only_archive(c.out)
            early = run([CLI, "resume", archive_dir], unprivileged=True, stdin=subprocess.DEVNULL)
            self.assertEqual(early.returncode, 2, early.stderr)
            self.assertIn("another capture is running in %s (process %d); if it is paused, resume that process "
                          "instead\n" % (archive_dir, c.proc.pid), early.stderr.decode())
            self.assertTrue(os.path.exists(os.path.join(archive_dir, "image.img.zst.part0002.partial")))
            self.assertEqual(c.kill(), -signal.SIGKILL)

        def killed_during_par2(c):
            c.wait_for(lambda: c.saw(e="phase", name="par2"), "the PAR2 phase")
            self.assertEqual(c.kill(), -signal.SIGKILL)

        def cancelled_when_paused(c):
            c.wait_for(lambda: c.saw(e="capture-state", state="paused"), "the pause")
            c.mark("cancel")
            self.assertEqual(c.finish(), 4)
            # The run removed the pause and cancel markers it acted on: a resume with the same
            # control folder goes on.
            self.assertEqual(os.listdir(c.control), [])
            controls[0] = c.control

        cases = [
            # (name, markers, extra options, interrupt, reference, journal state, chunks, status)
            ("right after a commit", ["pause"], ["--skip-par2"], killed_when_paused, "paused", "paused", 1, "paused"),
            ("during finalisation", [], ["--par2-redundancy", "100"], killed_during_par2, "plain", "finalizing", 1,
             "in_progress"),
            ("cancel marker", ["pause"], ["--skip-par2"], cancelled_when_paused, "paused", "failed", 1,
             "interrupted"),
        ]
        for name, markers, extra, interrupt, reference, state, committed, status_state in cases:
            with self.subTest(name):
                controls = [None]  # the capture's control folder, when the resume is to use it too
                root, archive_dir = self.interrupted(name.replace(" ", "-"), self.image, markers, extra, interrupt)
                found, _, _, chunks = journal(archive_dir)
                # A kill during finalisation may also land after the journal was marked complete.
                self.assertIn(found, (state, "complete") if state == "finalizing" else (state,))
                self.assertEqual(chunks, committed)
                self.assertEqual(status(archive_dir)["state"], status_state)
                self.resume_and_check(root, archive_dir, self.image, reference, controls[0])
                if "--skip-par2" not in extra:
                    for part in parts(archive_dir):
                        self.assertTrue(os.path.exists(os.path.join(archive_dir, part + ".par2")), part)


    def test_a_capture_resumed_in_a_folder_others_may_write_finishes(self):
        """The archive folder lets other accounts add files (a plain 0777 folder, or an NTFS volume
        that ntfs-3g serves with its default permissions): the parts the stopped run committed and
        the provenance files it copied, checked against the journal as the resume starts, are the
        archive's own, so the resumed capture lists them and finishes."""
        def opened_when_paused(stop):
            def interrupt(c):
                c.wait_for(lambda: c.saw(e="capture-state", state="paused"), "the pause")
                os.chmod(only_archive(c.out), 0o777)
                stop(c)
            return interrupt

        def cancel(c):
            c.mark("cancel")
            self.assertEqual(c.finish(), 4)

        def kill(c):
            self.assertEqual(c.kill(), -signal.SIGKILL)

        def folder(name):
            return os.path.join(self.work.name, name)

        def ntfs_volume(name):
            if loop_missing():
                self.skipTest("skipped: " + loop_missing())
            for tool in ("mkntfs", "ntfs-3g"):
                if shutil.which(tool) is None:
                    self.skipTest(f"skipped: {tool} is not installed")
            if not os.path.exists("/dev/fuse"):
                self.skipTest("skipped: /dev/fuse does not exist")
            disk = LoopDisk(self, open_folder(folder(name + "-disk")), 160,
                            prepare=lambda image: subprocess.run(["mkntfs", "-F", "-f", "-q", image], check=True,
                                                                 capture_output=True))
            point = folder(name)
            os.makedirs(point)
            mounted = subprocess.run(["ntfs-3g", disk.device, point], capture_output=True, text=True)
            if mounted.returncode != 0:
                self.skipTest("skipped: ntfs-3g cannot mount here: " + mounted.stderr.strip())
            self.addCleanup(LoopDisk.unmount, point)
            self.assertEqual(stat.S_IMODE(os.stat(point).st_mode), 0o777)
            return os.path.join(point, "work")

        cases = [
            # (name, where the capture's folders lie, extra options, how the paused run stops)
            ("cancelled in a 0777 folder", folder, ["--par2-redundancy", "10"], cancel),
            ("killed in a 0777 folder", folder, ["--skip-par2"], kill),
            ("cancelled on an NTFS volume of ntfs-3g", ntfs_volume, ["--skip-par2"], cancel),
        ]
        for name, place, extra, stop in cases:
            with self.subTest(name):
                root = open_folder(place(name.replace(" ", "-")))
                material = open_folder(os.path.join(root, "material"))
                for rel, data in PROVENANCE.items():
                    os.makedirs(os.path.dirname(os.path.join(material, rel)), mode=0o755, exist_ok=True)
                    with open(os.path.join(material, rel), "wb") as f:
                        f.write(data)
                c = Capture(root, self.image, ["pause"], extra + ["--provenance-dir", material])
                try:
                    opened_when_paused(stop)(c)
                finally:
                    if c.proc.poll() is None:
                        c.kill()
                archive_dir = only_archive(c.out)
                self.assertEqual(journal(archive_dir)[3], 1)
                self.resume_and_check(root, archive_dir, self.image, "paused")
                with open(os.path.join(archive_dir, "MANIFEST.sha256")) as f:
                    listed = f.read()
                self.assertIn("  image.img.zst.part0001\n", listed)
                if "--skip-par2" not in extra:
                    self.assertIn("  image.img.zst.part0001.par2\n", listed)
                for rel, data in PROVENANCE.items():
                    self.assertIn(hashlib.sha256(data).hexdigest() + "  provenance/" + rel + "\n", listed)

    def test_an_image_and_map_named_from_a_folder_since_removed_resume_from_another_folder(self):
        # The image and its map typed relative to a working folder below the archive's root, with
        # ".." through it: the journal must name both absolute and tidied, or the resume, run from
        # the test's own working folder after that folder is gone, would not find them.
        root = open_folder(os.path.join(self.work.name, "typed-relative"))
        typed_in = open_folder(os.path.join(root, "typed-in"))
        write_map(os.path.join(root, "disk.map"), SIZE, [])
        c = Capture(root, os.path.join("..", "..", "disk.img"), ["pause"],
                    ["--skip-par2", "--map", os.path.join("..", ".", "disk.map")], cwd=typed_in)
        try:
            c.wait_for(lambda: c.saw(e="capture-state", state="paused"), "the pause")
            c.mark("cancel")
            self.assertEqual(c.finish(), 4)
        finally:
            if c.proc.poll() is None:
                c.kill()
        archive_dir = only_archive(c.out)
        os.rmdir(typed_in)
        self.resume_and_check(root, archive_dir, self.image, "paused")
        with open(os.path.join(archive_dir, "manifest.toml"), "rb") as f:
            self.assertEqual(tomllib.load(f)["source_image"]["map_file"], "disk.map")

    def test_root_reads_no_path_from_a_journal_its_user_could_write(self):
        if os.geteuid() != 0:
            self.skipTest("skipped: the refusal is root's")

        def cancelled_when_paused(c):
            c.wait_for(lambda: c.saw(e="capture-state", state="paused"), "the pause")
            c.mark("cancel")
            self.assertEqual(c.finish(), 4)

        root, archive_dir = self.interrupted("users-journal", self.image, ["pause"], ["--skip-par2"],
                                             cancelled_when_paused)
        self.assertEqual(os.stat(archive_dir).st_uid, 65534)
        before = folder_state(archive_dir)
        r = run([CLI, "resume", archive_dir], stdin=subprocess.DEVNULL)
        self.assertEqual(r.returncode, 2, r.stderr)
        self.assertTrue(r.stderr.decode().endswith(
            "] ERROR refusing to read %s as root on the word of the capture journal %s, which a user other than root "
            "can write (the archive folder or the journal is not root's alone); resume this archive as its owner, or "
            "give the folder and its journal to root, writable by root alone, if you trust what the journal names\n"
            % (self.image, os.path.join(archive_dir, "capture-state.toml"))), r.stderr)
        self.assertEqual(folder_state(archive_dir), before)
        # Its owner resumes it.
        self.resume_and_check(root, archive_dir, self.image, "paused")


class ResumeFromADrive(unittest.TestCase):
    def test_a_drive_capture_resumes_only_from_the_drive_it_names_among_identical_ones(self):
        why = loop_missing()
        if why:
            self.skipTest("skipped: " + why)
        with tempdir() as root:
            os.chmod(root, 0o755)  # verify reads the archive as an unprivileged user
            # An uncommon size, so that the two are told from the other loop disks of the machine.
            size_mib = 41
            content = b"".join(os.urandom(MiB // 4) + bytes(3 * MiB // 4) for _ in range(size_mib))
            for name in ("a", "b"):
                folder = os.path.join(root, name)
                os.makedirs(folder)
                disk = LoopDisk(self, folder, size_mib)
                with open(disk.image, "r+b") as f:
                    f.write(content)
            listed = json_lines(run([CLI, "--porcelain", "list-drives"]).stdout)
            twins = [e["number"] for e in listed if e["e"] == "drive" and e.get("bus") == "FileBackedVirtual"
                     and e.get("size_bytes") == size_mib * MiB]
            if len(twins) != 2:
                self.skipTest("skipped: the loop disks are not listed as two drives")
            first = twins[0]

            c = Capture(root, None, ["pause"], ["--skip-par2"], drive=first)
            c.wait_for(lambda: c.saw(e="capture-state", state="paused"), "the pause")
            self.assertEqual(c.kill(), -signal.SIGKILL)
            archive_dir = only_archive(c.out)
            self.assertEqual(journal(archive_dir)[0::3], ("paused", 1))

            searched = run([CLI, "resume", archive_dir], stdin=subprocess.DEVNULL)
            self.assertEqual(searched.returncode, 2, searched.stderr)
            self.assertIn(b"multiple drives match the capture journal; pass --drive N to select one\n",
                          searched.stderr)
            self.assertEqual(journal(archive_dir)[0::3], ("paused", 1))

            r = run([CLI, "resume", archive_dir, "--drive", str(first)], stdin=subprocess.DEVNULL)
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertIn(b"Resuming archive ", r.stderr)
            with open(os.path.join(archive_dir, "manifest.toml"), "rb") as f:
                manifest = tomllib.load(f)
            self.assertEqual(manifest["integrity"]["raw_image_sha256"], hashlib.sha256(content).hexdigest())
            self.assertEqual(len(parts(archive_dir)), 2)
            verified = run([CLI, "verify", archive_dir, "--full"], unprivileged=True, stdin=subprocess.DEVNULL)
            self.assertEqual(verified.returncode, 0, verified.stderr)


# The journal of the report: a drive named by what list-drives shows anyone (serial, model, bus,
# size), fingerprints of its content that anyone can compute (or none), its own leave to read the
# system drive and live reading.
FORGED_JOURNAL = """# Ostrandvale resumable capture journal
# Unknown fields are rejected so resume never guesses.

schema_version = 1
archive_id = "0f1e2d3c-4b5a-4978-8877-665544332211"
created_utc = "2026-01-02T03:04:05Z"
updated_utc = "2026-01-02T03:04:05Z"
machine = "elsewhere"
state = "paused"
state_detail = "capture paused"
raw_committed = 0

[source]
drive_number = {number}
device_path = "/dev/forged"
model = "{model}"
serial = "{serial}"
bus_type = "{bus}"
size_bytes = {size}
sector_size = {sector}
first_sample_sha256 = "{first}"
last_sample_sha256 = "{last}"

[options]
compression = "zstd"
compression_level = 1
chunk_size = 1073741824
image_base_name = "image.img.zst"
par2_redundancy_percent = 10
skip_par2 = true
skip_verify = true
allow_system_drive = true
skip_drive_health = true
rescue_mode = "none"
consistency_mode = "live"
label = ""
notes = ""

[rescue]
mode = "none"
completed_passes = 0
read_attempts = 0
bytes_initially_unreadable = 0
bytes_recovered = 0
bytes_unrecoverable = 0
last_pass = ""
detail = ""

[consistency]
requested_mode = "live"
effective_mode = "pending"
volumes_discovered = 0
volumes_locked = 0
volumes_dismounted = 0
fully_consistent = false
degraded = false
detail = ""

[transaction]
active = false
sequence = 0
raw_offset = 0
intended_raw_bytes = 0
partial_filename = ""
final_filename = ""
"""


class ResumeRemovesOnlyWhatTheCaptureWrites(unittest.TestCase):
    """A journal whose part in flight names another member of the archive as its partial file
    (an edited or damaged journal: the capture writes the final name followed by ".partial") is
    refused by info and resume alike, and the resume removes nothing: the chunk already captured
    may not read a second time from a failing drive."""

    def test_a_partial_name_of_another_member_is_refused_before_anything_is_removed(self):
        with tempdir() as root:
            os.chmod(root, 0o755)
            image = os.path.join(root, "disk.img")
            with open(image, "wb") as f:
                f.write(os.urandom(32 * MiB))
            os.chmod(image, 0o644)
            # A pause commits the first 16 MiB; the cancel leaves the capture for a resume.
            c = Capture(root, image, ["pause"], ["--skip-par2"])
            c.wait_for(lambda: c.saw(e="capture-state", state="paused"), "the pause")
            c.mark("cancel")
            self.assertEqual(c.finish(), 4)
            archive_dir = only_archive(c.out)
            path = os.path.join(archive_dir, "capture-state.toml")
            honest = read_file(path)
            with open(path, "rb") as f:
                committed = tomllib.load(f)["raw_committed"]
            self.assertEqual(committed, 16 * MiB)
            with open(os.path.join(archive_dir, "notes.txt"), "w") as f:
                f.write("the owner's notes\n")
            for partial in ("image.img.zst.part0001", "notes.txt"):
                with self.subTest(partial):
                    transaction = ("[transaction]\nactive = true\nsequence = 2\nraw_offset = %d\n"
                                   "intended_raw_bytes = %d\npartial_filename = \"%s\"\n"
                                   "final_filename = \"image.img.zst.part0002\"\n" % (committed, 16 * MiB, partial))
                    text = honest.decode()
                    start = text.index("[transaction]\n")
                    end = text.find("\n[", start + 1)
                    with open(path, "w") as f:
                        f.write(text[:start] + transaction + (text[end + 1:] if end >= 0 else ""))
                    before = folder_state(archive_dir)
                    info = run([CLI, "info", archive_dir], unprivileged=True, stdin=subprocess.DEVNULL)
                    self.assertEqual(info.returncode, 2, info.stdout)
                    self.assertNotIn(b"resumable=1", info.stdout)
                    self.assertIn(b"ERROR capture journal has an invalid partial transaction", info.stderr)
                    r = run([CLI, "resume", archive_dir], unprivileged=True, stdin=subprocess.DEVNULL)
                    self.assertEqual(r.returncode, 2, r.stderr)
                    self.assertIn(b"ERROR capture journal has an invalid partial transaction", r.stderr)
                    self.assertNotIn(b"incomplete capture artifact", r.stderr)
                    self.assertEqual(folder_state(archive_dir), before)


def listed_drive(number):
    """The list-drives event of drive `number`."""
    listed = json_lines(run([CLI, "--porcelain", "list-drives"]).stdout)
    return next(e for e in listed if e["e"] == "drive" and e["number"] == number)


def folder_state(folder):
    """Every file and folder below `folder` with its bytes, owner and mode."""
    found = {}
    for parent, folders, files in os.walk(folder):
        for name in folders + files:
            path = os.path.join(parent, name)
            info = os.lstat(path)
            data = read_file(path) if name in files else None
            found[os.path.relpath(path, folder)] = (data, info.st_uid, info.st_gid, info.st_mode)
    return found


def read_file(path):
    with open(path, "rb") as f:
        return f.read()


def reads_of(device):
    """Read requests the block device has completed."""
    with open(f"/sys/block/{os.path.basename(device)}/stat") as f:
        return int(f.read().split()[0])


class ResumeTakesNoLeaveFromItsJournal(unittest.TestCase):
    """A capture journal lies in a folder its owner can write. A root resume goes by it to no drive
    that the journal names only by what anyone can read, and not to the system drive without the
    resume's own --allow-system-drive; what it writes in a user's archive stays that user's."""

    def setUp(self):
        if os.geteuid() != 0:
            self.skipTest("skipped: resuming a drive capture needs root")
        self.root = tempdir()
        self.addCleanup(self.root.cleanup)
        os.chmod(self.root.name, 0o755)  # verify reads the archive as an unprivileged user

    def users_archive(self, drive, first="", last=None):
        """A folder owned by nobody holding a forged journal that names `drive` and gives `first`
        and `last` (the same when not given) as its samples' fingerprints."""
        archive = os.path.join(self.root.name, "archive-forged")
        shutil.rmtree(archive, ignore_errors=True)
        os.makedirs(archive)
        with open(os.path.join(archive, "capture-state.toml"), "w") as f:
            f.write(FORGED_JOURNAL.format(number=drive["number"], model=drive["model"], serial=drive["serial"],
                                          bus=drive["bus"], size=drive["size_bytes"], sector=drive["sector_size"],
                                          first=first, last=first if last is None else last))
        with open(os.path.join(archive, "archive.log"), "w") as f:
            f.write("[2026-01-02T03:04:05Z] INFO  Capture paused safely at 0 B\n")
        for path in (archive, os.path.join(archive, "capture-state.toml"), os.path.join(archive, "archive.log")):
            os.chown(path, 65534, 65534)
        return archive

    def refused(self, archive, extra):
        """Runs a root resume that must be refused and leave the folder as it was; returns the
        refusal. A cancel marker stands ready should the resume ever get as far as reading."""
        control = open_folder(os.path.join(self.root.name, "control"))
        open(os.path.join(control, "cancel"), "w").close()
        before = folder_state(archive)
        r = run([CLI, "--control-dir", control, "resume", archive] + extra, stdin=subprocess.DEVNULL)
        self.assertEqual(r.returncode, 2, r.stderr)
        self.assertNotIn(b"Resuming archive", r.stderr)
        self.assertEqual(folder_state(archive), before)
        return r.stderr.decode().splitlines()[-1].split("] ERROR ", 1)[-1]

    def forged_refusal(self, archive):
        return ("refusing to choose the drive to read as root on the word of the capture journal %s, which a user "
                "other than root can write (the archive folder or the journal is not root's alone); pass --drive N "
                "to name the drive to resume from (list-drives shows the numbers)"
                % os.path.join(archive, "capture-state.toml"))

    def test_a_journal_a_user_could_write_finds_no_drive_without_the_resumes_own_drive_number(self):
        why = loop_missing()
        if why:
            self.skipTest("skipped: " + why)
        # A GPT disk whose first partition starts at 1 MiB: its first 64 KiB hold only the
        # partition table, which anyone may read, and its last 64 KiB only the backup table.
        def gpt_disk(image):
            with open(image, "r+b") as f:
                f.seek(MiB)
                f.write(os.urandom(35 * MiB))
            subprocess.run(["sgdisk", "-n", "1:2048:0", image], check=True, capture_output=True)
        disk = LoopDisk(self, self.root.name, 37, prepare=gpt_disk)
        with open(disk.image, "rb") as f:
            first = hashlib.sha256(f.read(64 * 1024)).hexdigest()
            f.seek(disk.size - 64 * 1024)
            last = hashlib.sha256(f.read(64 * 1024)).hexdigest()
        drive = listed_drive(disk.drive_number())
        blank = hashlib.sha256(bytes(64 * 1024)).hexdigest()
        cases = [
            # (name, sample fingerprints in the journal)
            ("as list-drives shows it", "", ""),
            ("with the fingerprints of blank samples", blank, blank),
            ("with the fingerprints computed from the partition table", first, last),
        ]
        for name, first_sample, last_sample in cases:
            with self.subTest(name):
                archive = self.users_archive(drive, first_sample, last_sample)
                reads = reads_of(disk.device)
                self.assertEqual(self.refused(archive, []), self.forged_refusal(archive))
                self.assertEqual(reads_of(disk.device), reads)

    def test_the_system_drive_is_read_only_with_the_resumes_own_allow_system_drive(self):
        listed = json_lines(run([CLI, "--porcelain", "list-drives"]).stdout)
        system = [e for e in listed if e["e"] == "drive" and e["is_system_drive"] and e["serial"]]
        if len(system) != 1:
            self.skipTest("skipped: no single system drive with a serial number is listed")
        drive = system[0]
        archive = self.users_archive(drive)
        self.assertEqual(self.refused(archive, []), self.forged_refusal(archive))
        # Named by root, it is still the system drive: the journal's allow_system_drive is no leave.
        self.assertRegex(self.refused(archive, ["--drive", str(drive["number"])]),
                         r"^refusing to archive the system drive \(PhysicalDrive%d at /dev/[a-z0-9]+\)\. Pass "
                         r"--allow-system-drive to override\.$" % drive["number"])

    def test_an_honest_drive_capture_cancelled_and_resumed_by_root_stays_its_owners(self):
        why = loop_missing()
        if why:
            self.skipTest("skipped: " + why)
        size_mib = 45  # an uncommon size, told from the other loop disks of the machine
        disk = LoopDisk(self, self.root.name, size_mib)
        content = os.urandom(size_mib * MiB)
        with open(disk.image, "r+b") as f:
            f.write(content)
        number = disk.drive_number()

        c = Capture(self.root.name, None, ["pause"], ["--par2-redundancy", "10"], drive=number)
        c.wait_for(lambda: c.saw(e="capture-state", state="paused"), "the pause")
        c.mark("cancel")
        self.assertEqual(c.finish(), 4)
        archive_dir = only_archive(c.out)
        self.assertEqual(journal(archive_dir)[0::3], ("failed", 1))
        # The archive is handed to its user, who keeps it private.
        for parent, folders, files in os.walk(archive_dir):
            os.chown(parent, 65534, 65534)
            for name in files:
                os.chown(os.path.join(parent, name), 65534, 65534)
                os.chmod(os.path.join(parent, name), 0o640)

        # The journal is now the user's to write: root searches for no drive by it.
        self.assertEqual(self.refused(archive_dir, []), self.forged_refusal(archive_dir))
        r = run([CLI, "resume", archive_dir, "--drive", str(number)], stdin=subprocess.DEVNULL)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn(b"] INFO  Resume point: 16.00 MiB (16777216 bytes) already committed in 1 part(s); 29.00 MiB "
                      b"of 45.00 MiB left to read\n", r.stderr)
        self.assertIn(b"] INFO  Imaging complete: 45.00 MiB in ", r.stderr)
        with open(os.path.join(archive_dir, "manifest.toml"), "rb") as f:
            manifest = tomllib.load(f)
        self.assertEqual(manifest["integrity"]["raw_image_sha256"], hashlib.sha256(content).hexdigest())
        self.assertEqual(len(parts(archive_dir)), 2)
        for path, (_, owner, group, mode) in folder_state(archive_dir).items():
            self.assertEqual((owner, group), (65534, 65534), path)
            if stat.S_ISREG(mode):
                self.assertEqual(stat.S_IMODE(mode), 0o640, path)
        verified = run([CLI, "verify", archive_dir, "--full"], unprivileged=True, stdin=subprocess.DEVNULL)
        self.assertEqual(verified.returncode, 0, verified.stderr)
        self.assertIn(b"raw_image_verified=1", verified.stdout)


def json_lines(stdout):
    return [json.loads(line) for line in stdout.decode().splitlines()]


class ResumeUsage(unittest.TestCase):
    def test_without_a_folder_an_unelevated_resume_answers_with_its_usage(self):
        for porcelain in ([], ["--porcelain"]):
            with self.subTest(porcelain=porcelain):
                r = run([CLI] + porcelain + ["resume"], unprivileged=True, stdin=subprocess.DEVNULL)
                self.assertEqual(r.returncode, 2, r.stderr)
                lines = r.stderr.decode().splitlines()
                self.assertTrue(lines[-1].endswith("] ERROR resume requires an incomplete archive directory"), lines)
                self.assertNotIn("administrator privileges", r.stderr.decode())


if __name__ == "__main__":
    unittest.main()
