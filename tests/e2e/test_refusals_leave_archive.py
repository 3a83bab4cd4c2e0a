"""Commands that write into an archive, refused for a bad argument or input, leave it as it was: a
FAT volume made by mkfs.vfat and mtools is captured unprivileged with `archive --from-image`, and
each refusal runs on a copy of that archive in a folder of its own. Every file of that folder,
names and bytes, must be the same afterwards, archive.log included, and verify must still pass.
A resume is refused the same way on a capture killed while paused, whose part in flight is left
behind for the resume to clear. An output of any command aimed into another archive (the folder
itself, a folder deep inside it, a link into it) is refused in the same way, and that archive is
left as it was."""
import hashlib
import json
import os
import shutil
import signal
import subprocess
import tomllib
import unittest

from ovl_e2e import CLI, as_unprivileged, capture_image, only_archive, open_folder, run, tempdir, write_bytes
import loop_disks

MiB = 1 << 20
MTOOLS_ENV = dict(os.environ, MTOOLS_SKIP_CHECK="1", LANG="C.UTF-8", LC_ALL="C.UTF-8")
ABSENT_CERT = "ab" * 20


def missing_tools():
    missing = [t for t in ("mkfs.vfat", "mcopy") if shutil.which(t) is None]
    return "skipped: needs " + ", ".join(missing) if missing else ""


def make_fat_image(path, mib):
    """A FAT volume of `mib` MiB made by mkfs.vfat holding two small files written by mcopy."""
    with open(path, "wb") as f:
        f.truncate(mib * MiB)
    subprocess.run(["mkfs.vfat", "-n", "REFUSALS", path], check=True, capture_output=True)
    folder = os.path.dirname(path)
    for name, text in (("letter.txt", b"kept as it was\n"), ("notes.txt", b"nothing changes\n" * 100)):
        source = os.path.join(folder, name)
        with open(source, "wb") as f:
            f.write(text)
        subprocess.run(["mcopy", "-i", path, source, "::/" + name], check=True, capture_output=True, env=MTOOLS_ENV)
    os.chmod(path, 0o644)


def tree_state(folder):
    """{relative path: SHA-256 of its bytes, or "folder"} of everything under `folder`."""
    state = {}
    for parent, folders, files in os.walk(folder):
        for name in folders:
            state[os.path.relpath(os.path.join(parent, name), folder)] = "folder"
        for name in files:
            path = os.path.join(parent, name)
            with open(path, "rb") as f:
                state[os.path.relpath(path, folder)] = hashlib.sha256(f.read()).hexdigest()
    return state


def empty_certificate_store(work):
    """An XDG data folder whose certificate folder holds no certificate, readable by everyone."""
    data = os.path.join(work, "data")
    open_folder(os.path.join(data, "ostrandvale", "certs"))
    os.chmod(data, 0o755)
    os.chmod(os.path.join(data, "ostrandvale"), 0o755)
    return data


def cli(args, env=None):
    return run([CLI] + args, unprivileged=True, stdin=subprocess.DEVNULL, env=env)


class RefusalCheck:
    """Copies the class's archive into a folder of its own per case, runs the command and checks
    the exit code, the message and the folder."""

    @classmethod
    def prepare(cls, image_mib):
        """The class's work folder, a FAT image of `image_mib` MiB in it to capture, and an
        environment whose certificate store is empty."""
        why = missing_tools()
        if why:
            raise unittest.SkipTest(why)
        cls.work = tempdir()
        os.chmod(cls.work.name, 0o755)
        source = open_folder(os.path.join(cls.work.name, "source"))
        cls.image = os.path.join(source, "fat.img")
        make_fat_image(cls.image, image_mib)
        cls.env = dict(os.environ, XDG_DATA_HOME=empty_certificate_store(cls.work.name))

    @classmethod
    def tearDownClass(cls):
        cls.work.cleanup()

    def copy_archive(self, name):
        case = open_folder(os.path.join(self.work.name, name))
        archive = os.path.join(case, os.path.basename(self.archive))
        # cp -a keeps the owner: the copy stays the unprivileged capture's.
        subprocess.run(["cp", "-a", "--", self.archive, archive], check=True)
        return case, archive

    def check_refused(self, case, args, message):
        before = tree_state(case)
        r = cli(args, env=self.env)
        self.assertEqual(r.returncode, 2, r.stderr.decode(errors="replace"))
        errors = [line.split("] ERROR ", 1)[1] for line in r.stderr.decode().splitlines() if "] ERROR " in line]
        self.assertEqual(errors, [message])
        self.assertEqual(tree_state(case), before)


class RefusalsLeaveACompleteArchive(RefusalCheck, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.prepare(8)
        cls.archive = capture_image(cls.image, os.path.join(cls.work.name, "captured"), par2=True)
        verified = cli(["verify", cls.archive])
        assert verified.returncode == 0, verified.stderr.decode(errors="replace")


    @staticmethod
    def link_to(case, archive):
        link = os.path.join(case, "link")
        if not os.path.islink(link):
            os.symlink(archive, link)
        return link

    def test_a_refused_writing_command_leaves_every_file_of_the_archive_and_verify_passes(self):
        work = self.work.name
        a_file = os.path.join(work, "source", "letter.txt")
        missing = os.path.join(work, "no-such-listing.md5")
        # SHA-256, whose listing the archive has: nothing is written before the provider's is read.
        bad_sha256 = os.path.join(work, "provider.sha256")
        with open(bad_sha256, "w") as f:
            f.write("# the provider's listing\n" + "x" * 64 + "  manifest.toml\n")
        certs = os.path.join(self.env["XDG_DATA_HOME"], "ostrandvale", "certs")
        # (name, arguments after the command word given the case folder and the copy, message)
        cases = [
            ("index-files, a root that does not exist",
             lambda case, a: ["index-files", a, os.path.join(case, "not-mounted")],
             lambda case, a: "mounted root is not a directory: " + os.path.join(case, "not-mounted")),
            ("index-files, a root that is a file", lambda case, a: ["index-files", a, a_file],
             lambda case, a: "mounted root is not a directory: " + a_file),
            ("index-files, a root that holds the archive", lambda case, a: ["index-files", a, case],
             lambda case, a: "archive directory must not be inside mounted root when writing files.sha256"),
            ("index-files, the archive as its own root", lambda case, a: ["index-files", a, a],
             lambda case, a: "archive directory must not be inside mounted root when writing files.sha256"),
            ("verify, a hash listing that does not exist",
             lambda case, a: ["verify", a, "--hash-list", missing],
             lambda case, a: "cannot read hash listing: " + missing),
            ("verify, a hash listing that is not one",
             lambda case, a: ["verify", a, "--hash-list", bad_sha256],
             lambda case, a: "provider.sha256 line 2: not a sha256 listing"),
            ("repair-set, a second root that does not exist",
             lambda case, a: ["repair-set", "--root", case, "--root", os.path.join(case, "gone")],
             lambda case, a: "archive root cannot be inspected: " + os.path.join(case, "gone") +
             ": errno 2: No such file or directory"),
            ("verify, a history inside the archive",
             lambda case, a: ["verify", a, "--history", os.path.join(a, "history.jsonl")],
             lambda case, a: "history file lies inside the archive directory: " + os.path.join(a, "history.jsonl")),
            ("health, a history inside the archive",
             lambda case, a: ["health", a, "--history", os.path.join(a, "history.jsonl")],
             lambda case, a: "history file lies inside the archive directory: " + os.path.join(a, "history.jsonl")),
            ("scheduled-health, a history inside an archive of its root",
             lambda case, a: ["scheduled-health", "--root", case, "--history", os.path.join(a, "history.jsonl")],
             lambda case, a: "history file lies inside the archive directory: " + os.path.join(a, "history.jsonl")),
            ("repair, a replica that does not exist",
             lambda case, a: ["repair", a, "--replica", os.path.join(case, "gone")],
             lambda case, a: "replica archive cannot be inspected: " + os.path.join(case, "gone") +
             ": errno 2: No such file or directory"),
            ("repair, the archive as its own replica", lambda case, a: ["repair", a, "--replica", a],
             lambda case, a: "replica " + a + " is the archive itself; --replica takes a copy of the archive in "
             "another folder"),
            ("index-image, a second argument", lambda case, a: ["index-image", a, case],
             lambda case, a: "catalog-files and index-image require one archive directory"),
            ("sign, a certificate that is not in the store", lambda case, a: ["sign", a, "--cert", ABSENT_CERT],
             lambda case, a: "no certificate with fingerprint " + ABSENT_CERT + " exists in the certificate folder " +
             certs),
            ("export-bag, a bag inside the archive", lambda case, a: ["export-bag", a, os.path.join(a, "bag")],
             lambda case, a: "bag directory lies inside the archive directory: " + os.path.join(a, "bag")),
            ("resume, a complete archive", lambda case, a: ["resume", a],
             lambda case, a: "the archive in " + a + " is complete: it has its manifest.toml and no capture journal, "
             "so nothing is left to resume. Use verify to check it."),
            ("archive, into a folder holding the archive, with a signer not in the store",
             lambda case, a: ["archive", "--from-image", self.image, "--out", case, "--zstd-level", "1",
                              "--signer", ABSENT_CERT],
             lambda case, a: "no certificate with fingerprint " + ABSENT_CERT + " exists in the certificate folder " +
             certs),
            ("archive, into the archive itself",
             lambda case, a: ["archive", "--from-image", self.image, "--out", a, "--zstd-level", "1"],
             lambda case, a: "--out " + a + " lies inside the archive directory " + os.path.realpath(a) +
             "; choose a folder outside it"),
            ("archive, into a folder below the archive that does not exist yet",
             lambda case, a: ["archive", "--from-image", self.image, "--out", os.path.join(a, "new", "deeper")],
             lambda case, a: "--out " + os.path.join(a, "new", "deeper") + " lies inside the archive directory " +
             os.path.realpath(a) + "; choose a folder outside it"),
            ("archive, into the archive reached through a link beside it",
             lambda case, a: ["archive", "--from-image", self.image, "--out", self.link_to(case, a)],
             lambda case, a: "--out " + os.path.join(case, "link") + " lies inside the archive directory " +
             os.path.realpath(a) + "; choose a folder outside it"),
            ("archive, into a folder holding the archive, with a map that does not exist",
             lambda case, a: ["archive", "--from-image", self.image, "--map", missing, "--out", case],
             lambda case, a: "cannot read ddrescue map: " + missing),
        ]
        for number, (name, args, message) in enumerate(cases):
            with self.subTest(name):
                case, archive = self.copy_archive("case-%02d" % number)
                self.check_refused(case, args(case, archive), message(case, archive))
                verify = ["verify", archive] + (["--full"] if number == 0 else [])
                verified = cli(verify)
                self.assertEqual(verified.returncode, 0, verified.stderr.decode(errors="replace"))


class OutputsIntoAnotherArchive(RefusalCheck, unittest.TestCase):
    """Every command that makes an output, reading the class's archive, is aimed at a copy of it in
    a case folder of its own: the copy itself, its specs folder, or that folder reached through a
    link beside the copy. Each is refused with archive --out's sentence, naming the copy as
    resolved, and the case folder (the copy with it) is byte for byte as it was."""

    @classmethod
    def setUpClass(cls):
        cls.prepare(8)
        cls.archive = capture_image(cls.image, os.path.join(cls.work.name, "captured"))
        verified = cli(["verify", cls.archive])
        assert verified.returncode == 0, verified.stderr.decode(errors="replace")

    def refused_as_root(self, case, args, message):
        """mount needs root and a loop device; an attachment a failed refusal left is detached."""
        missing = loop_disks.missing_requirement()
        if missing:
            self.skipTest("skipped: " + missing)
        self.addCleanup(self.detach_below, case)
        before = tree_state(case)
        r = run([CLI] + args, stdin=subprocess.DEVNULL)
        self.assertEqual(r.returncode, 2, r.stderr.decode(errors="replace"))
        errors = [line.split("] ERROR ", 1)[1] for line in r.stderr.decode().splitlines() if "] ERROR " in line]
        self.assertEqual(errors, [message])
        self.assertEqual(tree_state(case), before)

    @staticmethod
    def detach_below(folder):
        for line in subprocess.run(["losetup", "-a"], capture_output=True, text=True).stdout.splitlines():
            if folder + "/" in line:
                subprocess.run(["losetup", "-d", line.split(":", 1)[0]], capture_output=True)

    def test_an_output_inside_another_archive_is_refused_and_that_archive_is_left_as_it_was(self):
        a = self.archive
        # (command, its arguments given the output path, what the sentence calls the output, the
        # output's name, whether it makes the missing folders above the output, whether it runs as root)
        commands = [
            ("extract-files", lambda out: ["extract-files", a, out, "--volume", "1", "--path", "/"],
             "the extraction output", "files", False, False),
            ("extract", lambda out: ["extract", a, out], "the output image", "disk.img", False, False),
            ("export-bag", lambda out: ["export-bag", a, out], "the bag directory", "bag", True, False),
            ("report", lambda out: ["report", a, "--out", out], "the report", "summary.html", False, False),
            ("verify --history", lambda out: ["verify", a, "--history", out], "--history", "history.jsonl", True,
             False),
            ("health --history", lambda out: ["health", a, "--history", out], "--history", "history.jsonl", True,
             False),
            ("scheduled-health --history",
             lambda out: ["scheduled-health", "--root", os.path.dirname(a), "--history", out], "--history",
             "history.jsonl", True, False),
            ("mount --temp", lambda out: ["mount", a, "--temp", out], "--temp", "mounts", True, True),
        ]
        # (where, the folder the output goes in given the case folder and the copy, whether that
        # folder is yet to be made)
        targets = [
            ("the other archive", lambda case, other: other, False),
            ("a folder inside it", lambda case, other: os.path.join(other, "specs"), False),
            ("new folders deep inside it", lambda case, other: os.path.join(other, "specs", "new", "deeper"), True),
            ("a link into it", lambda case, other: self.link_into(case, os.path.join(other, "specs")), False),
        ]
        number = 0
        for command, args, what, name, makes_folders, as_root in commands:
            for where, folder, to_make in targets:
                if to_make and not makes_folders:
                    continue
                with self.subTest(command=command, target=where):
                    number += 1
                    case, other = self.copy_archive("other-%02d" % number)
                    out = os.path.join(folder(case, other), name)
                    message = (what + " " + out + " lies inside the archive directory " + os.path.realpath(other) +
                               "; choose a folder outside it")
                    if as_root:
                        self.refused_as_root(case, args(out), message)
                    else:
                        self.check_refused(case, args(out), message)
                    verified = cli(["verify", other])
                    self.assertEqual(verified.returncode, 0, verified.stderr.decode(errors="replace"))

    @staticmethod
    def link_into(case, folder):
        link = os.path.join(case, "into")
        os.symlink(folder, link)
        return link


class RefusalsLeaveAnInterruptedCapture(RefusalCheck, unittest.TestCase):
    """A capture paused after its first part and killed there: the journal names one committed
    part, and the second part's ".partial" file is left behind."""

    @classmethod
    def setUpClass(cls):
        cls.prepare(40)
        cls.archive = cls.killed_while_paused()


    @classmethod
    def killed_while_paused(cls):
        control = open_folder(os.path.join(cls.work.name, "control"))
        open(os.path.join(control, "pause"), "w").close()
        out = open_folder(os.path.join(cls.work.name, "interrupted"))
        argv = [CLI, "--porcelain", "--control-dir", control, "archive", "--from-image", cls.image, "--out", out,
                "--chunk-size-gib", "1", "--frame-span-mib", "4", "--zstd-level", "1", "--skip-par2"]
        proc = subprocess.Popen(as_unprivileged(argv), stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                stdin=subprocess.DEVNULL)
        try:
            for line in proc.stdout:
                event = json.loads(line)
                if event.get("e") == "capture-state" and event.get("state") == "paused":
                    break
            else:
                raise AssertionError("the capture ended before it paused")
        finally:
            os.kill(proc.pid, signal.SIGKILL)
            proc.wait(timeout=120)
            proc.stdout.close()
        archive = only_archive(out)
        assert os.path.exists(os.path.join(archive, "image.img.zst.part0002.partial")), os.listdir(archive)
        return archive

    def test_a_resume_refused_for_its_signer_has_saved_that_signer_and_a_usable_one_finishes_it(self):
        """resume reads and reconciles the journal and records a new --signer at once, before the
        certificate is looked up: the refusal leaves the journal naming that signer and the part in
        flight removed, and every committed part as it was; a resume naming a usable certificate
        then finishes the capture."""
        certs = os.path.join(self.env["XDG_DATA_HOME"], "ostrandvale", "certs")
        usable = self.usable_signer()
        cases = [
            ("a signer not in the store", ABSENT_CERT,
             "no certificate with fingerprint " + ABSENT_CERT + " exists in the certificate folder " + certs),
            ("a signer that is no fingerprint", "not-a-fingerprint",
             "certificate fingerprint contains a non-hexadecimal character"),
        ]
        for number, (name, signer, message) in enumerate(cases):
            with self.subTest(name):
                case, archive = self.copy_archive("resume-%02d" % number)
                before = tree_state(case)
                r = cli(["resume", archive, "--signer", signer], env=self.env)
                self.assertEqual(r.returncode, 2, r.stderr.decode(errors="replace"))
                errors = [line.split("] ERROR ", 1)[1] for line in r.stderr.decode().splitlines() if "] ERROR " in line]
                self.assertEqual(errors, [message])
                after = tree_state(case)
                journal_name = [p for p in before if p.endswith("capture-state.toml")][0]
                partial = [p for p in before if p.endswith(".partial")][0]
                with open(os.path.join(case, journal_name), "rb") as f:
                    self.assertEqual(tomllib.load(f)["options"]["signer_fingerprint"], signer)
                self.assertNotIn(partial, after)
                self.assertEqual({p: d for p, d in after.items() if p != journal_name and not p.endswith("archive.log")},
                                 {p: d for p, d in before.items()
                                  if p not in (journal_name, partial) and not p.endswith("archive.log")})
                resumed = cli(["resume", archive, "--signer", usable], env=self.signer_env)
                self.assertEqual(resumed.returncode, 0, resumed.stderr.decode(errors="replace"))
                verified = cli(["verify", archive, "--full"])
                self.assertEqual(verified.returncode, 0, verified.stderr.decode(errors="replace"))

    def test_a_resume_refuses_journal_values_the_archive_command_refuses_and_changes_nothing(self):
        """The journal's [options] values are held to the rules of the options they came from, and
        the other values the manifest takes from it to what the capture writes there, before
        anything in the folder changes: the part in flight stays, and so does every other file,
        archive.log included."""
        rules = {
            "chunk": "it must be a whole number of GiB (1073741824 bytes) from 1 to 17179869183 GiB, as "
                     "--chunk-size-gib allows",
            "span": "it must be 0 (one frame per chunk) or a whole number of MiB (1048576 bytes) up to 2147483647 MiB "
                    "and not above options.chunk_size, as --frame-span-mib allows",
            "par2": "it must be between 1 and 100, as --par2-redundancy allows",
            "time": "it must be a UTC time such as 2026-01-31T12:00:00Z, as the capture writes it",
            "no rescue": "the capture reads without rescue passes (rescue mode none); it must be 0, as the capture "
                         "counts them",
            "no map": " but the journal neither says where that map is (options.source_map_path) nor holds a region "
                      "imported from it: remove the source_map line from the journal if the capture was made without "
                      "--map, or else add the map's full path to it as options.source_map_path",
        }
        # (key of [options], the value written in its place, message)
        cases = [
            ("compression", b'"gzip"',
             'capture journal options.compression must be "zstd", the only compression this program writes'),
            ("chunk_size", b"1048576", "capture journal options.chunk_size is 1048576 bytes; " + rules["chunk"]),
            ("chunk_size", b"1610612736", "capture journal options.chunk_size is 1610612736 bytes; " + rules["chunk"]),
            ("frame_span_bytes", b"1", "capture journal options.frame_span_bytes is 1 bytes; " + rules["span"]),
            ("frame_span_bytes", b"1074790400",
             "capture journal options.frame_span_bytes is 1074790400 bytes; " + rules["span"]),
            ("par2_redundancy_percent", b"101",
             "capture journal options.par2_redundancy_percent is 101; " + rules["par2"]),
            ("par2_redundancy_percent", b"0", "capture journal options.par2_redundancy_percent is 0; " + rules["par2"]),
            ("rescue_mode", b'"wild"', "unknown rescue mode 'wild' (expected none, gentle, or thorough)"),
            ("consistency_mode", b'"Strict"', "unsupported source consistency mode: Strict"),
            ("label", b'"caf\xe9"',
             "capture journal options.label is not valid UTF-8 text; it must be, as --label must be"),
            ("provenance_why_archived", b'"\xc3"',
             "capture journal options.provenance_why_archived is not valid UTF-8 text; it must be, as "
             "--why-archived must be"),
            ("source_image_format", b'"zzz"',
             'capture journal options.source_image_format is "zzz"; it must be one of raw, vhd-fixed, vhd-dynamic, '
             'vhdx and e01, the formats of image files this program reads'),
            # Refusals the journal's own checks already made, in their words, then the key and its rule.
            ("compression", b'""',
             'capture journal has invalid stored capture options: options.compression is empty; it must be "zstd"'),
            ("compression_level", b"23",
             "capture journal has invalid stored capture options: options.compression_level is 23; it must be between "
             "1 and 22, as --zstd-level allows"),
            ("par2_redundancy_percent", b"1001",
             "capture journal PAR2 percentage is out of range: options.par2_redundancy_percent is 1001; " +
             rules["par2"]),
            ("max_consecutive_block_failures", b"2147483648",
             "capture journal value out of range: max_consecutive_block_failures"),
            # Values the manifest and SUMMARY.txt take from the journal's other tables, held to what
            # the capture writes there.
            ("created_utc", b'"/etc/shadow"', "capture journal created_utc is \"/etc/shadow\"; " + rules["time"]),
            ("created_utc", b'"2026-02-30T12:00:00Z"',
             "capture journal created_utc is \"2026-02-30T12:00:00Z\"; " + rules["time"]),
            ("machine", b'"pc\xff"', "capture journal machine is not valid UTF-8 text; it must be, as the capture writes it"),
            ("model", b'"\xc3"', "capture journal source.model is not valid UTF-8 text; it must be, as the capture writes it"),
            ("drive_number", b"3", "capture journal source.drive_number is 3 but the source is an image file; it must be -1 "
                                   "for an image file, as the capture writes it"),
            ("mode", b'"image.img.zst.part0001.partial"',
             "capture journal rescue.mode is \"image.img.zst.part0001.partial\"; it must name the rescue mode of "
             "options.rescue_mode (none) in a word --rescue takes"),
            ("completed_passes", b"1", "capture journal rescue.completed_passes is 1 but " + rules["no rescue"]),
            ("timeouts", b"2", "capture journal rescue.timeouts is 2 but " + rules["no rescue"]),
            ("source_image", b'"/etc/shadow"',
             "capture journal options.source_image is \"/etc/shadow\" but source.device_path is \"" +
             os.path.abspath(self.image) + "\"; both must name the image file --from-image gave"),
            ("source_map", b'"maps/disk.map"',
             "capture journal options.source_map is \"maps/disk.map\"; it must be the file name of the ddrescue map "
             "--map gave (options.source_map_path), or empty without a map"),
            # A journal of an earlier version names the map without its path: the name is still only
            # what --map records, a file name.
            ("source_map", b'"' + b"m" * 256 + b'"',
             "capture journal options.source_map is 256 bytes long; it must be the file name of the ddrescue map "
             "--map gave, at most 255 bytes"),
            # ... and a capture that had one holds the regions it imported from it: a name alone may be
            # a map this capture, made without --map, never had.
            ("source_map", b'"rescue.map"', 'capture journal options.source_map is "rescue.map"' + rules["no map"]),
            ("source_map", b'"AAAAAAAAAA"', 'capture journal options.source_map is "AAAAAAAAAA"' + rules["no map"]),
        ]
        for number, (key, value, message) in enumerate(cases):
            with self.subTest(key=key, value=value):
                case, archive = self.copy_archive("journal-value-%02d" % number)
                path = os.path.join(archive, "capture-state.toml")
                with open(path, "rb") as f:
                    lines = f.read().split(b"\n")
                found = [i for i, line in enumerate(lines) if line.startswith(key.encode() + b" = ")]
                self.assertEqual(len(found), 1, key)
                # A byte that is not UTF-8 stands for itself between the quotes of a journal string.
                lines[found[0]] = key.encode() + b" = " + value
                with open(path, "r+b") as f:
                    f.write(b"\n".join(lines))
                    f.truncate()
                self.check_refused(case, ["resume", archive], message)
                self.assertTrue(any(name.endswith(".partial") for name in os.listdir(archive)))

    def test_a_journal_naming_a_map_the_capture_never_had_resumes_once_its_line_is_removed(self):
        """The refusal's way out: the capture was made without --map, so the source_map line goes,
        and the resume finishes the capture."""
        case, archive = self.copy_archive("journal-map-removed")
        path = os.path.join(archive, "capture-state.toml")
        with open(path, "rb") as f:
            lines = f.read().split(b"\n")
        [at] = [i for i, line in enumerate(lines) if line.startswith(b"source_map = ")]
        lines[at] = b'source_map = "rescue.map"'
        write_bytes(path, b"\n".join(lines))
        self.check_refused(case, ["resume", archive], "capture journal options.source_map is \"rescue.map\" but the "
                           "journal neither says where that map is (options.source_map_path) nor holds a region "
                           "imported from it: remove the source_map line from the journal if the capture was made "
                           "without --map, or else add the map's full path to it as options.source_map_path")
        del lines[at]
        write_bytes(path, b"\n".join(lines))
        r = cli(["resume", archive])
        self.assertEqual(r.returncode, 0, r.stderr.decode(errors="replace"))
        self.assertEqual(cli(["verify", archive]).returncode, 0)

    def test_a_journal_naming_another_image_format_resumes_and_the_manifest_names_the_images_own(self):
        """The format the manifest records is the one the image reads as now: a journal naming
        another word the image readers give does not put that word in the archive."""
        case, archive = self.copy_archive("journal-format")
        path = os.path.join(archive, "capture-state.toml")
        with open(path, "rb") as f:
            text = f.read()
        self.assertIn(b'source_image_format = "raw"\n', text)
        with open(path, "r+b") as f:
            f.write(text.replace(b'source_image_format = "raw"\n', b'source_image_format = "vhdx"\n'))
            f.truncate()
        r = cli(["resume", archive])
        self.assertEqual(r.returncode, 0, r.stderr.decode(errors="replace"))
        self.assertIn("The capture journal names the image's format as vhdx, but the image reads as raw; the archive "
                      "records raw", r.stderr.decode())
        with open(os.path.join(archive, "manifest.toml"), "rb") as f:
            self.assertEqual(tomllib.load(f)["source_image"]["container_format"], "raw")
        verified = cli(["verify", archive, "--full"])
        self.assertEqual(verified.returncode, 0, verified.stderr.decode(errors="replace"))

    def usable_signer(self):
        """A certificate and key in a store the unprivileged capture can read; its SHA-1
        fingerprint. The environment naming that store is self.signer_env."""
        data = os.path.join(self.work.name, "signer-data")
        store = open_folder(os.path.join(data, "ostrandvale", "certs"))
        for folder in (data, os.path.join(data, "ostrandvale"), store):
            os.chmod(folder, 0o755)
        cert, key = os.path.join(store, "signer.crt"), os.path.join(store, "signer.key")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                        "-days", "30", "-subj", "/CN=Resume Signer", "-keyout", key, "-out", cert],
                       check=True, capture_output=True)
        os.chmod(key, 0o644)
        out = subprocess.run(["openssl", "x509", "-noout", "-fingerprint", "-sha1", "-in", cert], check=True,
                             capture_output=True).stdout.decode()
        self.signer_env = dict(os.environ, XDG_DATA_HOME=data)
        return out.strip().split("=", 1)[1].replace(":", "").lower()

if __name__ == "__main__":
    unittest.main()
