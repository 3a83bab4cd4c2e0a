"""What a capture and a resume say, and what they leave behind, when something is wrong: a ddrescue
map that is not the image's leaves no folder; the blocks a map marks unfinished are stored as zeros,
also by a resume, which reads the map again; a full destination is named with the system's reason
on the console and in archive.log, and a resume checks the space again; a long label; an image path
the journal could not keep and text options that are not UTF-8; the resume of a finished archive
and the verify of an unfinished one."""
import glob
import hashlib
import json
import os
import subprocess
import tomllib
import unittest

from ovl_e2e import CLI, as_unprivileged, journal, only_archive, open_folder, run, status, tempdir, write_map

MiB = 1 << 20
FAST = ["--chunk-size-gib", "1", "--zstd-level", "1", "--zstd-threads", "1"]


def cli(args, **kwargs):
    return run([CLI] + args, unprivileged=True, stdin=subprocess.DEVNULL, **kwargs)


def error_lines(result):
    return [line.split("] ERROR ", 1)[1] for line in result.stderr.decode().splitlines() if "] ERROR " in line]


def decoded(archive_dir):
    parts = sorted(glob.glob(os.path.join(archive_dir, "image.img.zst.part[0-9][0-9][0-9][0-9]")))
    return subprocess.run(["sh", "-c", 'cat "$@" | zstd -dc', "sh"] + parts, capture_output=True, check=True).stdout


def random_image(root, size=MiB):
    """A new image file of random bytes in `root` that the unprivileged capture can read."""
    image = os.path.join(root, "disk.img")
    with open(image, "wb") as f:
        f.write(os.urandom(size))
    os.chmod(image, 0o644)
    return image


def paused_then_cancelled(root, args):
    """A porcelain capture told to pause, cancelled once it has paused after its first part."""
    control = open_folder(os.path.join(root, "control"))
    open(os.path.join(control, "pause"), "w").close()
    argv = [CLI, "--porcelain", "--control-dir", control] + args
    argv = as_unprivileged(argv)
    with subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL) as proc:
        for line in proc.stdout:
            event = json.loads(line)
            if event["e"] == "capture-state" and event["state"] == "paused":
                open(os.path.join(control, "cancel"), "w").close()
        proc.stderr.read()
        proc.wait(timeout=120)
    return proc.returncode


class RescueMaps(unittest.TestCase):
    SIZE = 40 * MiB
    # One region inside the first part, one across the 16 MiB boundary where the first part ends
    # when the capture pauses, one in what a resume reads.
    UNFINISHED = [(3 * MiB, 65536), (16 * MiB - 4096, 8192), (30 * MiB + 512, 4096)]

    @classmethod
    def setUpClass(cls):
        cls.work = tempdir()
        os.chmod(cls.work.name, 0o755)
        cls.image = os.path.join(cls.work.name, "rescued.img")
        data = bytearray(os.urandom(cls.SIZE))
        with open(cls.image, "wb") as f:
            f.write(data)
        # What the archive must hold: the rescue tool's leftovers in the unfinished blocks are zeros.
        for start, length in cls.UNFINISHED:
            data[start:start + length] = bytes(length)
        cls.expected = bytes(data)
        cls.map = os.path.join(cls.work.name, "rescued.map")
        write_map(cls.map, cls.SIZE, cls.UNFINISHED)

    @classmethod
    def tearDownClass(cls):
        cls.work.cleanup()

    def check_archive(self, archive_dir):
        self.assertTrue(decoded(archive_dir) == self.expected, "the unfinished blocks are not stored as zeros")
        with open(os.path.join(archive_dir, "manifest.toml"), "rb") as f:
            manifest = tomllib.load(f)
        self.assertEqual(manifest["integrity"]["raw_image_sha256"], hashlib.sha256(self.expected).hexdigest())
        self.assertEqual([(e["offset"], e["length"]) for e in manifest["read_errors"]["regions"]], self.UNFINISHED)
        self.assertEqual(manifest["read_errors"]["total_bytes_zeroed"], sum(n for _, n in self.UNFINISHED))
        self.assertEqual(status(archive_dir)["state"], "complete")
        verified = cli(["verify", archive_dir, "--full"])
        self.assertEqual(verified.returncode, 0, verified.stderr)
        self.assertIn(b"raw_image_verified=1", verified.stdout)

    def test_the_unfinished_blocks_are_stored_as_zeros(self):
        out = open_folder(os.path.join(self.work.name, "whole"))
        r = cli(["archive", "--from-image", self.image, "--map", self.map, "--out", out] + FAST, timeout=600)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.check_archive(only_archive(out))

    def test_a_resume_reads_the_map_again_and_refuses_to_go_on_without_it(self):
        root = open_folder(os.path.join(self.work.name, "resumed"))
        out = open_folder(os.path.join(root, "out"))
        code = paused_then_cancelled(root, ["archive", "--from-image", self.image, "--map", self.map, "--out", out]
                                     + FAST)
        self.assertEqual(code, 4)
        archive_dir = only_archive(out)
        self.assertEqual(journal(archive_dir)[3], 1)

        # Unfinished, it is not verified; it says how to finish it.
        r = cli(["verify", archive_dir])
        self.assertEqual(r.returncode, 2)
        self.assertEqual(error_lines(r), [
            "the capture in " + archive_dir + " is not finished: it still has its capture journal "
            "(capture-state.toml), and its manifest.toml or MANIFEST.sha256 is not written yet. Run \"ostrandvale-cli "
            "resume " + archive_dir + "\" to finish the capture."])

        moved = self.map + ".away"
        os.rename(self.map, moved)
        try:
            r = cli(["resume", archive_dir])
        finally:
            os.rename(moved, self.map)
        self.assertEqual(r.returncode, 2, r.stderr)
        self.assertEqual(error_lines(r), [
            "cannot resume without the ddrescue map this capture started with (cannot read ddrescue map: " + self.map +
            "). Put the map back at " + self.map + " and resume again."])
        with open(os.path.join(archive_dir, "archive.log")) as f:
            self.assertTrue(f.read().splitlines()[-1].endswith("] ERROR " + error_lines(r)[0]))
        self.assertEqual(journal(archive_dir)[3], 1)

        r = cli(["resume", archive_dir], timeout=600)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.check_archive(archive_dir)

        r = cli(["resume", archive_dir])
        self.assertEqual(r.returncode, 2)
        self.assertEqual(error_lines(r), [
            "the archive in " + archive_dir + " is complete: it has its manifest.toml and no capture journal, so "
            "nothing is left to resume. Use verify to check it."])

    def test_a_map_that_cannot_be_read_leaves_nothing_behind(self):
        root = open_folder(os.path.join(self.work.name, "refused"))
        garbage = os.path.join(root, "garbage.map")
        with open(garbage, "w") as f:
            f.write("this is no map\n")
        missing = os.path.join(root, "missing.map")
        cases = [(garbage, "ddrescue map line 1: expected the status line"),
                 (missing, "cannot read ddrescue map: " + missing)]
        for path, message in cases:
            with self.subTest(map=os.path.basename(path)):
                out = open_folder(os.path.join(root, "out-" + os.path.basename(path)))
                r = cli(["archive", "--from-image", self.image, "--map", path, "--out", out] + FAST)
                self.assertEqual(r.returncode, 2, r.stderr)
                self.assertEqual(error_lines(r), [message])
                self.assertEqual(os.listdir(out), [])


class Destinations(unittest.TestCase):
    def test_a_full_destination_names_the_reason_and_a_resume_checks_the_space_again(self):
        if os.geteuid() != 0:
            self.skipTest("skipped: mounting a small tmpfs needs root")
        with tempdir() as root:
            os.chmod(root, 0o755)
            image = os.path.join(root, "disk.img")
            with open(image, "wb") as f:
                f.write(os.urandom(24 * MiB))  # does not compress: more than the destination holds
            os.chmod(image, 0o644)
            dest = os.path.join(root, "small")
            os.makedirs(dest)
            mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=8m,mode=1777", "tmpfs", dest],
                                     capture_output=True)
            if mounted.returncode != 0:
                self.skipTest("skipped: tmpfs cannot be mounted here: " + mounted.stderr.decode().strip())
            try:
                r = cli(["archive", "--from-image", image, "--out", dest, "--allow-low-space"] + FAST)
                self.assertEqual(r.returncode, 2, r.stderr)
                errors = error_lines(r)
                self.assertEqual(len(errors), 1, r.stderr)
                self.assertRegex(errors[0], r"^(write failed on|failed to flush) " + dest +
                                 r"/archive-.*/image\.img\.zst\.part0001(\.partial)? \(errno 28: No space left on "
                                 r"device\)$")
                archive_dir = only_archive(dest)
                with open(os.path.join(archive_dir, "archive.log")) as f:
                    self.assertIn("] ERROR " + errors[0] + "\n", f.read())
                self.assertEqual(status(archive_dir), dict(status(archive_dir), state="failed", detail=errors[0]))

                r = cli(["resume", archive_dir])
                self.assertEqual(r.returncode, 2, r.stderr)
                self.assertRegex(error_lines(r)[0], r"^destination check failed: free space .* is below the "
                                 r"conservative estimate .*\. Use --allow-low-space to proceed anyway$")
                r = cli(["resume", archive_dir, "--allow-low-space"])
                self.assertEqual(r.returncode, 2, r.stderr)
                self.assertIn("WARN  Destination (overridden): free space ", r.stderr.decode())
                self.assertRegex(error_lines(r)[0], r"\(errno 28: No space left on device\)$")
            finally:
                subprocess.run(["umount", dest], capture_output=True)

    def test_a_long_label_is_cut_to_a_name_the_filesystem_accepts(self):
        with tempdir() as root:
            os.chmod(root, 0o755)
            image = random_image(root)
            out = open_folder(os.path.join(root, "out"))
            names = []
            for last in ("A", "B"):  # differ only past the cut
                label = "L" * 150 + " " + "M" * 149 + last
                r = cli(["archive", "--from-image", image, "--out", out, "--label", label, "--skip-par2",
                         "--skip-verify"] + FAST)
                self.assertEqual(r.returncode, 0, r.stderr)
                new = [n for n in os.listdir(out) if n not in names]
                self.assertEqual(len(new), 1, new)
                names += new
                with open(os.path.join(out, new[0], "manifest.toml"), "rb") as f:
                    self.assertEqual(tomllib.load(f)["capture"]["label"], label)
            for name in names:
                self.assertLessEqual(len(name), 200, name)
                self.assertRegex(name, r"^archive-\d{4}-\d\d-\d\d-.*-L{100,}-?M*-[0-9a-f]{8}-unknown$")
            self.assertNotEqual(names[0], names[1])


class FailedClosingVerify(unittest.TestCase):
    def test_the_failed_status_is_listed_so_the_next_verify_names_the_real_state(self):
        """A capture whose closing verify fails after the list was built (here a recovery engine
        that calls every set damaged) records "failed" with the status's line in MANIFEST.sha256
        following it: a verify without that engine then checks the archive itself, not a status
        the list no longer vouches for."""
        with tempdir() as root:
            os.chmod(root, 0o755)
            image = random_image(root)
            engine = os.path.join(root, "failing-engine")
            with open(engine, "w") as f:
                f.write("#!/bin/sh\necho 'Repair is required.'\nexit 1\n")
            os.chmod(engine, 0o755)
            out = os.path.join(root, "out")
            os.makedirs(out)
            os.chmod(out, 0o777)
            r = run([CLI, "--recovery-engine", engine, "archive", "--from-image", image, "--out", out] + FAST,
                    unprivileged=True, stdin=subprocess.DEVNULL)
            self.assertEqual(r.returncode, 2, r.stderr)
            self.assertEqual(error_lines(r), ["PAR2 verification failed: 0/1 sets healthy"], r.stderr)
            archive_dir = only_archive(out)
            self.assertEqual(status(archive_dir)["state"], "failed")
            r = cli(["verify", archive_dir])
            self.assertEqual(r.returncode, 0, r.stderr)
            with open(image, "rb") as f:
                self.assertEqual(decoded(archive_dir), f.read())


class ImagePaths(unittest.TestCase):
    def test_an_image_path_that_is_not_utf8_is_refused_before_anything_is_written(self):
        with tempdir() as root:
            os.chmod(root, 0o755)
            image = os.path.join(root.encode(), b"disk-\xff.img")
            with open(image, "wb") as f:
                f.write(os.urandom(MiB))
            os.chmod(image, 0o644)
            out = open_folder(os.path.join(root, "out"))
            r = cli([b"archive", b"--from-image", image, b"--out", out.encode()])
            self.assertEqual(r.returncode, 2, r.stderr)
            # The stray byte is shown as every message shows one: \xNN.
            self.assertEqual(error_lines(r), [
                "the path of the image file is not valid UTF-8, so the capture journal could not record it for a "
                "resume: " + root + "/disk-\\xff.img. Rename it, or link to it from a path that is valid UTF-8, and "
                "capture it from there."])
            self.assertEqual(os.listdir(out), [])

    def test_text_options_that_are_not_utf8_are_refused_naming_the_option_before_anything_is_written(self):
        with tempdir() as root:
            os.chmod(root, 0o755)
            image = random_image(root)
            out = open_folder(os.path.join(root, "out"))
            for word in ("--label", "--notes", "--owner", "--computer", "--in-use-from", "--in-use-to",
                         "--why-archived", "--contents-summary", "--signer"):
                with self.subTest(word=word):
                    value = os.fsdecode(b"Ann \xff")
                    r = cli(["--porcelain", "archive", "--from-image", image, "--out", out, word, value] + FAST)
                    self.assertEqual(r.returncode, 2, r.stderr)
                    self.assertEqual(error_lines(r), [word + " is not valid UTF-8 text"])
                    self.assertIn({"e": "log", "level": "error", "msg": word + " is not valid UTF-8 text"},
                                  [json.loads(line) for line in r.stdout.splitlines()])
                    self.assertEqual(os.listdir(out), [])


class RefusalsBeforeTheFolder(unittest.TestCase):
    """Every refusal of the capture's own inputs comes before the archive folder exists, so a
    corrected run the same day is not blocked by a failed folder."""

    def test_each_input_the_capture_cannot_use_is_refused_before_anything_is_written(self):
        with tempdir() as root:
            os.chmod(root, 0o755)
            image = random_image(root)
            photo = os.path.join(root, "photo.jpg")
            with open(photo, "wb") as f:
                f.write(b"label")
            os.chmod(photo, 0o644)
            empty = open_folder(os.path.join(root, "empty", "sub"))
            linked = open_folder(os.path.join(root, "linked"))
            os.symlink(photo, os.path.join(linked, "label.jpg"))
            # An empty certificate store of the user's own.
            data_home = os.path.join(root, "data")
            open_folder(os.path.join(data_home, "ostrandvale", "certs"))
            os.chmod(data_home, 0o755)
            os.chmod(os.path.join(data_home, "ostrandvale"), 0o755)
            absent = "ab" * 20
            cases = [
                (["--provenance-dir", os.path.dirname(empty)],
                 "--provenance-dir has no files to copy: " + os.path.dirname(empty)),
                (["--provenance-dir", photo], "--provenance-dir is not a folder: " + photo),
                (["--provenance-dir", linked], "--provenance-dir contains a link, which an archive cannot carry: " +
                 os.path.join(linked, "label.jpg")),
                (["--signer", "not-a-fingerprint"], "certificate fingerprint contains a non-hexadecimal character"),
                (["--signer", "abc"], "certificate fingerprint must contain 40 SHA-1 or 64 SHA-256 hexadecimal digits"),
                (["--signer", absent], "no certificate with fingerprint " + absent + " exists in the certificate folder " +
                 os.path.join(data_home, "ostrandvale", "certs")),
                (["--consistency", "snapshot"], "snapshot consistency does not apply to an image file"),
            ]
            env = dict(os.environ, XDG_DATA_HOME=data_home)
            for extra, message in cases:
                with self.subTest(extra=extra):
                    out = open_folder(os.path.join(root, "out"))
                    r = cli(["archive", "--from-image", image, "--out", out] + FAST + extra, env=env)
                    self.assertEqual(r.returncode, 2, r.stderr)
                    self.assertEqual(error_lines(r), [message])
                    self.assertEqual(os.listdir(out), [])

    def test_allocation_priority_is_refused_before_anything_is_written_when_its_planning_child_cannot_start(self):
        if os.geteuid() != 0:
            self.skipTest("skipped: needs root, whose planning child must drop its rights")
        with tempdir() as root:
            image = random_image(root)
            out = os.path.join(root, "out")
            os.makedirs(out)
            # A root login whose settings name an account that does not exist: there is no
            # unprivileged user to run the child as.
            config = os.path.join(root, "config")
            os.makedirs(os.path.join(config, "Ostrandvale"))
            with open(os.path.join(config, "Ostrandvale", "settings.txt"), "w") as f:
                f.write("unprivileged-account = ovl-no-such-account\n")
            env = dict(os.environ, XDG_CONFIG_HOME=config)
            for name in ("SUDO_UID", "SUDO_GID", "PKEXEC_UID"):
                env.pop(name, None)
            r = run([CLI, "archive", "--from-image", image, "--out", out, "--allocation-priority"] + FAST,
                    stdin=subprocess.DEVNULL, env=env)
            self.assertEqual(r.returncode, 2, r.stderr)
            # Both what was tried and where to change it are named.
            self.assertEqual(error_lines(r), [
                "the account ovl-no-such-account, which runs the steps that must not run as root, does not exist: "
                "name an existing account with \"unprivileged-account = <name>\" in the settings file " +
                os.path.join(config, "Ostrandvale", "settings.txt") + ", or run this from a normal user session"])
            self.assertEqual(os.listdir(out), [])


class ProvenanceRefusals(unittest.TestCase):
    """A provenance folder with something the capture cannot read is refused before the archive
    directory exists, so the same capture run again the same day meets no folder of its own."""

    def test_an_unreadable_file_or_folder_is_named_before_anything_is_written(self):
        cases = [
            # (what is made unreadable, below the provenance folder)
            "b-photo.jpg",
            "scans",
        ]
        for unreadable in cases:
            with self.subTest(unreadable), tempdir() as root:
                os.chmod(root, 0o755)
                image = random_image(root)
                folder = provenance_folder(root)
                target = os.path.join(folder, unreadable)
                os.chmod(target, 0)
                out = open_folder(os.path.join(root, "out"))
                args = ["archive", "--from-image", image, "--out", out, "--provenance-dir", folder, "--skip-par2"]
                r = cli(args + FAST)
                self.assertEqual(r.returncode, 2, r.stderr)
                self.assertEqual(error_lines(r), ["cannot read " + target + " in --provenance-dir: Permission denied"])
                self.assertEqual(os.listdir(out), [])
                os.chmod(target, 0o755 if os.path.isdir(target) else 0o644)
                r = cli(args + FAST)
                self.assertEqual(r.returncode, 0, r.stderr)


    def test_a_file_with_a_second_name_is_refused_by_its_name_before_anything_is_written(self):
        if os.geteuid() != 0:
            self.skipTest("skipped: needs root, who makes a second name of a file only root may read")
        cases = [
            # (name, whose file gets a second name in the user's folder, the capture run by root)
            ("root's own file, captured by root", 0, True),
            ("the user's own file, captured by the user", 65534, False),
        ]
        for name, owner, by_root in cases:
            with self.subTest(name), tempdir() as root:
                os.chmod(root, 0o755)
                image = random_image(root)
                folder = provenance_folder(root)
                for parent, folders, files in os.walk(folder):
                    for entry in [parent] + [os.path.join(parent, n) for n in folders + files]:
                        os.chown(entry, 65534, 65534)
                secret = os.path.join(root, "secret.txt")
                with open(secret, "wb") as f:
                    f.write(b"not for the archive\n")
                os.chmod(secret, 0o600)
                os.chown(secret, owner, owner)
                linked = os.path.join(folder, "scans", "d-secret.txt")
                os.link(secret, linked)
                out = open_folder(os.path.join(root, "out"))
                args = ["archive", "--from-image", image, "--out", out, "--provenance-dir", folder, "--skip-par2"]
                r = run([CLI] + args + FAST, stdin=subprocess.DEVNULL) if by_root else cli(args + FAST)
                self.assertEqual(r.returncode, 2, r.stderr)
                self.assertEqual(error_lines(r), ["provenance file has more than one link: " + linked])
                self.assertEqual(os.listdir(out), [])


def provenance_folder(root):
    """A folder of material about the drive, readable by the unprivileged capture."""
    folder = open_folder(os.path.join(root, "material"))
    for rel, data in PROVENANCE_FILES.items():
        path = os.path.join(folder, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        os.chmod(os.path.dirname(path), 0o755)
        with open(path, "wb") as f:
            f.write(data)
        os.chmod(path, 0o644)
    return folder


PROVENANCE_FILES = {"a-letter.txt": b"bought in 2004\n", "b-photo.jpg": bytes(range(256)) * 20,
                    "scans/c-receipt.pdf": b"receipt\n"}


class ProvenanceOnResume(unittest.TestCase):
    """A capture stopped while it copied the provenance folder is resumed: the resume copies the
    journalled folder again, whole, or refuses and names the folder; it never finishes with a
    partial provenance/."""

    def test_the_resume_copies_the_folder_again_or_refuses_naming_it(self):
        cases = [
            # (name, what happens to the folder before the resume, resume succeeds)
            ("folder as it was", "none", True),
            ("still unreadable", "keep", False),
            ("moved away", "move", False),
        ]
        for name, change, succeeds in cases:
            with self.subTest(name), tempdir() as root:
                os.chmod(root, 0o755)
                image = random_image(root, 40 * MiB)
                folder = provenance_folder(root)
                out = open_folder(os.path.join(root, "out"))
                code = paused_then_cancelled(root, ["archive", "--from-image", image, "--out", out,
                                                    "--provenance-dir", folder, "--skip-par2"] + FAST)
                self.assertEqual(code, 4)
                archive_dir = only_archive(out)
                # The state of a run stopped in the middle of the copy: the journal still names the
                # folder, and provenance/ holds only some of its files.
                state = os.path.join(archive_dir, "capture-state.toml")
                with open(state) as f:
                    text = f.read()
                self.assertNotIn("provenance_copy_pending", text)
                with open(state, "w") as f:
                    f.write(text.replace("\n[options]\n", "\n[options]\nprovenance_copy_pending = " +
                                         json.dumps(folder) + "\n", 1))
                os.remove(os.path.join(archive_dir, "provenance", "scans", "c-receipt.pdf"))

                if change == "keep":
                    os.chmod(os.path.join(folder, "b-photo.jpg"), 0)
                elif change == "move":
                    os.rename(folder, folder + "-elsewhere")
                resumed = cli(["resume", archive_dir])
                if succeeds:
                    self.assertEqual(resumed.returncode, 0, resumed.stderr)
                    self.assertEqual(status(archive_dir)["state"], "complete")
                    for rel, data in PROVENANCE_FILES.items():
                        with open(os.path.join(archive_dir, "provenance", rel), "rb") as f:
                            self.assertEqual(f.read(), data, rel)
                    with open(os.path.join(archive_dir, "MANIFEST.sha256")) as f:
                        listed = f.read()
                    for rel in PROVENANCE_FILES:
                        self.assertIn("  provenance/" + rel + "\n", listed)
                    verified = cli(["verify", archive_dir])
                    self.assertEqual(verified.returncode, 0, verified.stderr)
                else:
                    self.assertEqual(resumed.returncode, 2, resumed.stderr)
                    message = error_lines(resumed)[-1]
                    self.assertTrue(message.startswith("cannot resume: the copy of the provenance folder " + folder +
                                                       " into provenance/ did not finish, and copying it again "
                                                       "failed ("), message)
                    self.assertTrue(message.endswith("). Make the folder whole and readable at that path, then "
                                                     "resume again."), message)
                    self.assertFalse(os.path.exists(os.path.join(archive_dir, "manifest.toml")))
                    self.assertNotEqual(status(archive_dir)["state"], "complete")


if __name__ == "__main__":
    unittest.main()
