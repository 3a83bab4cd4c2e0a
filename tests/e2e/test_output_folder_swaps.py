"""Outputs that root makes in a folder another account owns, and outputs inside an archive.

Root runs each command with its output in a folder that nobody owns. Nobody watches that folder
with inotify and, as soon as root makes its new folder there, moves it aside and puts a link to a
root-only folder in its place; or nobody plants a link at the name of root's report beforehand.
Whatever the outcome of the command, the root-only folder must be as it was. Each race is run a
bounded number of times, enough for a program that opens its new folder again by name to lose.

Outputs inside an archive folder (at any depth, through a link) are refused as archive refuses its
--out, and doctor reports that refusal with doctor_ok=0.
"""
import os
import shutil
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from loop_disks import LoopDisk, missing_requirement, sh  # noqa: E402
from ovl_e2e import CLI, MiB, as_unprivileged, capture_image, run, tempdir  # noqa: E402

ATTEMPTS = 10

# Run as the folder's owner: swaps the first folder made in the watched folder for a link to the
# victim, then says what it did. Gives up after a minute without a new folder.
SWAPPER = r"""
import ctypes, os, select, struct, sys
folder, victim = sys.argv[1], sys.argv[2]
libc = ctypes.CDLL(None, use_errno=True)
fd = libc.inotify_init()
IN_CREATE, IN_ISDIR = 0x100, 0x40000000
if fd < 0 or libc.inotify_add_watch(fd, folder.encode(), IN_CREATE) < 0:
    print("no-inotify", flush=True)
    sys.exit(1)
print("ready", flush=True)
while True:
    if not select.select([fd], [], [], 60)[0]:
        print("idle", flush=True)
        sys.exit(0)
    data = os.read(fd, 65536)
    at = 0
    while at < len(data):
        _, mask, _, size = struct.unpack_from("iIII", data, at)
        name = data[at + 16:at + 16 + size].rstrip(b"\0").decode()
        at += 16 + size
        if mask & IN_ISDIR and not name.endswith(".aside"):
            made = os.path.join(folder, name)
            try:
                os.rename(made, made + ".aside")
                os.symlink(victim, made)
            except OSError as error:
                print("lost " + str(error), flush=True)
                sys.exit(0)
            print("swapped " + name, flush=True)
            sys.exit(0)
"""


def victim_state(victim):
    state = {}
    for folder, folders, names in os.walk(victim):
        for name in folders + names:
            path = os.path.join(folder, name)
            with open(path, "rb") if os.path.isfile(path) else open(os.devnull, "rb") as f:
                state[os.path.relpath(path, victim)] = f.read()
    return state


class OwnedFolder:
    """A folder of nobody's inside the test's work folder, and a root-only folder beside it."""

    def __init__(self, work, name):
        self.folder = os.path.join(work, name)
        os.makedirs(self.folder)
        os.chown(self.folder, 65534, 65534)
        self.victim = os.path.join(work, name + "-root-only")
        os.makedirs(self.victim, mode=0o700)
        own = os.path.join(self.victim, "own.txt")
        with open(own, "w") as f:
            f.write("root's own\n")
        os.chmod(own, 0o600)
        self.before = victim_state(self.victim)

    def clear(self):
        for name in os.listdir(self.folder):
            path = os.path.join(self.folder, name)
            if os.path.islink(path) or not os.path.isdir(path):
                os.remove(path)
            else:
                shutil.rmtree(path)

    def swap_race(self, test, command, after=None):
        """Runs `command` (as root) ATTEMPTS times while nobody swaps its new folder; the
        root-only folder must stay as it was."""
        swapped = 0
        for attempt in range(ATTEMPTS):
            self.clear()
            swapper = subprocess.Popen(as_unprivileged([sys.executable, "-c", SWAPPER, self.folder, self.victim]),
                                       stdout=subprocess.PIPE, text=True)
            try:
                test.assertEqual(swapper.stdout.readline(), "ready\n")
                result = run(command, stdin=subprocess.DEVNULL, timeout=600)
                if after:
                    after(result)
                outcome = swapper.stdout.readline()
            finally:
                swapper.kill()
                swapper.wait()
                swapper.stdout.close()
            swapped += outcome.startswith("swapped")
            test.assertEqual(victim_state(self.victim), self.before,
                             f"attempt {attempt}: {outcome.strip()}; {result.stderr.decode(errors='replace')}")
        # The swap must have been tried: otherwise nothing was tested.
        test.assertGreater(swapped, 0)


def needs_root_and_setpriv(test):
    if os.geteuid() != 0:
        test.skipTest("skipped: the runs are root's and the swapper is another account; this needs root")
    if shutil.which("setpriv") is None:
        test.skipTest("skipped: setpriv is not installed")


class ArchiveOutputs(unittest.TestCase):
    """Commands that read an archive and make an output folder next to it."""

    @classmethod
    def setUpClass(cls):
        cls.work = tempdir()
        os.chmod(cls.work.name, 0o755)
        cls.image = os.path.join(cls.work.name, "disk.img")
        with open(cls.image, "wb") as f:
            f.write(os.urandom(2 * MiB))
        cls.archive = capture_image(cls.image, os.path.join(cls.work.name, "made"), par2=True)
        # Two archives, so that a scheduled pass writes its history twice: the second record must
        # not go through the name either.
        cls.root = os.path.dirname(cls.archive)
        shutil.copytree(cls.archive, os.path.join(cls.root, "archive-copy"), symlinks=True)

    @classmethod
    def tearDownClass(cls):
        cls.work.cleanup()

    def setUp(self):
        needs_root_and_setpriv(self)

    def test_a_swapped_new_folder_is_never_written_through(self):
        cases = [
            ("archive", lambda owned: [CLI, "archive", "--from-image", self.image, "--out", owned, "--zstd-level", "1",
                                       "--skip-par2", "--skip-verify"]),
            ("export-bag", lambda owned: [CLI, "export-bag", self.archive, os.path.join(owned, "bag")]),
            ("verify", lambda owned: [CLI, "verify", self.archive, "--history", os.path.join(owned, "new", "h.jsonl")]),
            ("health", lambda owned: [CLI, "health", self.archive, "--history", os.path.join(owned, "new", "h.jsonl")]),
            ("scheduled-health", lambda owned: [CLI, "scheduled-health", "--root", self.root, "--history",
                                                os.path.join(owned, "new", "h.jsonl")]),
        ]
        for name, command in cases:
            with self.subTest(command=name):
                owned = OwnedFolder(self.work.name, name)
                owned.swap_race(self, command(owned.folder))

    def test_the_commands_still_make_their_folders(self):
        folder = os.path.join(self.work.name, "plain")
        os.makedirs(folder)
        r = run([CLI, "export-bag", self.archive, os.path.join(folder, "a", "bag")])
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertTrue(os.path.isfile(os.path.join(folder, "a", "bag", "data", "MANIFEST.sha256")))
        history = os.path.join(folder, "b", "c", "h.jsonl")
        r = run([CLI, "verify", self.archive, "--history", history])
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertTrue(os.path.isfile(history))

    def test_mount_makes_its_temporary_folder_without_being_swapped(self):
        why = missing_requirement()
        if why:
            self.skipTest("skipped: " + why)
        owned = OwnedFolder(self.work.name, "mount")

        def unmount(result):
            # The image may have been moved aside with its folder: its loop device is found by file.
            for line in sh("losetup", "-a", check=False).stdout.splitlines():
                if owned.folder in line or owned.victim in line:
                    sh("losetup", "-d", line.split(":", 1)[0], check=False)

        owned.swap_race(self, [CLI, "mount", self.archive, "--temp", os.path.join(owned.folder, "new")], unmount)


class DriveOutputs(unittest.TestCase):
    """Commands that read a drive: a loop device stands in for it."""

    def setUp(self):
        needs_root_and_setpriv(self)
        why = missing_requirement()
        if why:
            self.skipTest("skipped: " + why)
        work = tempdir()
        self.addCleanup(work.cleanup)
        os.chmod(work.name, 0o755)
        self.work = work.name
        disk = LoopDisk(self, self.work, 21, prepare=lambda image: sh("mkfs.ext4", "-q", "-F", image))
        self.drive = str(disk.drive_number())

    def test_a_swapped_new_folder_is_never_written_through(self):
        cases = [
            ("archive", lambda owned: [CLI, "archive", "--drive", self.drive, "--out", owned, "--zstd-level", "1",
                                       "--skip-par2", "--skip-verify", "--allow-low-space"]),
            ("drive-health", lambda owned: [CLI, "drive-health", "--drive", self.drive, "--out",
                                            os.path.join(owned, "new")]),
        ]
        for name, command in cases:
            with self.subTest(command=name):
                owned = OwnedFolder(self.work, name)
                owned.swap_race(self, command(owned.folder))

    def test_a_link_planted_at_an_output_name_is_never_followed(self):
        owned = OwnedFolder(self.work, "planted")
        cases = [
            # (command, output, where its planted link leads, the refusal)
            ("inspect", "report.txt", os.path.join(owned.victim, "own.txt"),
             "failed to open inspect output file: {}: a symbolic link stands at that name, and it is never followed"),
            ("inspect", "new.txt", os.path.join(owned.victim, "made.txt"),
             "failed to open inspect output file: {}: a symbolic link stands at that name, and it is never followed"),
            ("drive-health", "specs", owned.victim,
             "the output folder {} is a symbolic link, which is never followed; name the folder itself"),
        ]
        for command, name, target, refusal in cases:
            with self.subTest(command=command, output=name):
                output = os.path.join(owned.folder, name)
                os.symlink(target, output)
                r = run([CLI, command, "--drive", self.drive, "--out", output])
                self.assertNotEqual(r.returncode, 0)
                self.assertIn(refusal.format(output), r.stderr.decode())
                self.assertTrue(os.path.islink(output))
                self.assertEqual(victim_state(owned.victim), owned.before)
                # Without the link the output is written.
                os.remove(output)
                r = run([CLI, command, "--drive", self.drive, "--out", output])
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertTrue(os.path.exists(output) and not os.path.islink(output))


class OutputsInsideAnArchive(unittest.TestCase):
    """Every output inside an archive folder is refused as archive refuses its --out."""

    def setUp(self):
        work = tempdir()
        self.addCleanup(work.cleanup)
        os.chmod(work.name, 0o755)
        self.work = os.path.realpath(work.name)
        image = os.path.join(self.work, "disk.img")
        with open(image, "wb") as f:
            f.write(os.urandom(MiB))
        self.archive = capture_image(image, os.path.join(self.work, "made"))
        # A folder of the archive's own, to reach it at a depth.
        self.inner = sorted(name for name in os.listdir(self.archive)
                            if os.path.isdir(os.path.join(self.archive, name)))[0]
        self.link = os.path.join(self.work, "link-to-archive")
        os.symlink(self.archive, self.link)

    def refusal(self, given):
        return f"--out {given} lies inside the archive directory {self.archive}; choose a folder outside it"

    def test_doctor_reports_what_archive_refuses(self):
        for given in (os.path.join(self.archive, self.inner), os.path.join(self.link, "new")):
            with self.subTest(out=given):
                doctor = run([CLI, "doctor", "--out", given], unprivileged=True)
                out = doctor.stdout.decode()
                self.assertIn("FAIL " + self.refusal(given) + "\n", out)
                self.assertIn("doctor_ok=0\n", out)
                self.assertEqual(doctor.returncode, 2)
                archive = run([CLI, "archive", "--from-image", os.path.join(self.work, "disk.img"), "--out", given],
                              unprivileged=True, stdin=subprocess.DEVNULL)
                self.assertIn(self.refusal(given), archive.stderr.decode())
        outside = run([CLI, "doctor", "--out", os.path.join(self.work, "elsewhere")], unprivileged=True)
        self.assertNotIn("inside the archive directory", outside.stdout.decode())

    def test_a_marker_another_account_plants_in_a_shared_folder_marks_no_archive(self):
        """In a sticky folder open to all (as /tmp), another account may add a file named as an
        archive's manifest or journal: that makes no archive of the folder, and outputs below it
        stay allowed. The caller's own marker there still marks one."""
        needs_root_and_setpriv(self)
        for marker in ("manifest.toml", "capture-state.toml"):
            for planter, marks in ((["--reuid=1234", "--regid=1234"], False), (["--reuid=65534", "--regid=65534"], True)):
                with self.subTest(marker=marker, planter=planter[0], marks=marks):
                    shared = os.path.join(self.work, f"shared-{marker}-{planter[0][8:]}")
                    os.mkdir(shared)
                    os.chmod(shared, 0o1777)
                    subprocess.run(["setpriv"] + planter + ["--clear-groups", "touch", os.path.join(shared, marker)],
                                   check=True)
                    given = os.path.join(shared, "new")
                    doctor = run([CLI, "doctor", "--out", given], unprivileged=True)
                    refusal = f"--out {given} lies inside the archive directory {shared}; choose a folder outside it"
                    self.assertEqual(refusal in doctor.stdout.decode(), marks, doctor.stdout.decode())
                    history = os.path.join(shared, "history.jsonl")
                    verify = run([CLI, "verify", self.archive, "--history", history], unprivileged=True)
                    self.assertEqual(verify.returncode, 2 if marks else 0, verify.stderr.decode())
                    self.assertEqual(os.path.exists(history), not marks)

    def test_drive_commands_refuse_an_output_inside_an_archive(self):
        needs_root_and_setpriv(self)
        why = missing_requirement()
        if why:
            self.skipTest("skipped: " + why)
        disk = LoopDisk(self, self.work, 22, prepare=lambda image: sh("mkfs.ext4", "-q", "-F", image))
        drive = str(disk.drive_number())
        listed = sorted(os.listdir(self.archive)), sorted(os.listdir(os.path.join(self.archive, self.inner)))
        cases = [
            ("drive-health", os.path.join(self.archive, "specs")),
            ("drive-health", os.path.join(self.link, self.inner, "specs")),
            ("inspect", os.path.join(self.archive, "x.txt")),
            ("inspect", os.path.join(self.link, self.inner, "x.txt")),
        ]
        for command, given in cases:
            with self.subTest(command=command, out=given):
                r = run([CLI, command, "--drive", drive, "--out", given])
                self.assertNotEqual(r.returncode, 0)
                self.assertIn(self.refusal(given), r.stderr.decode())
        self.assertEqual((sorted(os.listdir(self.archive)), sorted(os.listdir(os.path.join(self.archive, self.inner)))),
                         listed)
        r = run([CLI, "verify", self.archive], unprivileged=True)
        self.assertEqual(r.returncode, 0, r.stderr)


if __name__ == "__main__":
    unittest.main()
