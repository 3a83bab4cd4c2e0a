"""Messages that could mislead, as the built program says them: a path on a result line shows its
stray bytes as every log line does (\\xNN), a missing chunk is named as missing with the repair that
brings it back (verify and health alike), a chunk that does not decode is named with its frame and
the ways on (after the decoder's own words), a list that names a path twice fails every check of the
archive, a bag is not made of a damaged archive nor of one holding a file its list does not know,
a folder handed to a child process is named as the user gave it, and a refusal says what stands in
the way: repair names sign as a way out only in an archive that holds a signature, repair-set that
can read no archive names each it skipped and why, and root's verify calls a folder a folder. A
folder or a link where a file must be is called what it is, a replica that is the archive itself
says so however it is named, and a file too large to keep for a rollback names the way out."""
import json
import os
import shutil
import subprocess
import unittest

from ovl_e2e import (CLI, MiB, capture_image, events, make_certificate, open_folder, read_bytes, root_login_env, run,
                     tempdir, write_bytes)

ROOT = os.geteuid() == 0
NOBODY = 65534
PART1 = "image.img.zst.part0001"


def cli(args, **kwargs):
    return run([CLI] + args, unprivileged=True, stdin=subprocess.DEVNULL, **kwargs)


def error_lines(result):
    return [line.split("] ERROR ", 1)[1] for line in result.stderr.decode().splitlines() if "] ERROR " in line]


def open_up(folder):
    """Lets the user the commands run as read and write the copy (the test may run as root)."""
    for place, folders, files in os.walk(folder):
        os.chmod(place, 0o777)
        for name in files:
            os.chmod(os.path.join(place, name), 0o666)


def give_to_commands_user(folder):
    """Only an archive's owner or root may change it: a root test gives the copy to the user the
    commands run as."""
    if ROOT:
        for place, _, files in os.walk(folder):
            for name in [""] + files:
                os.chown(os.path.join(place, name), 65534, 65534)


class Messages(unittest.TestCase):
    """One capture of a random image in 1 MiB frames, with PAR2 sets; each test works on a copy."""

    @classmethod
    def setUpClass(cls):
        cls.work = tempdir()
        os.chmod(cls.work.name, 0o755)
        image = os.path.join(cls.work.name, "disk.img")
        write_bytes(image, os.urandom(4 * MiB))
        cls.archive = capture_image(image, os.path.join(cls.work.name, "captured"), ["--frame-span-mib", "1"],
                                    par2=True)

    @classmethod
    def tearDownClass(cls):
        cls.work.cleanup()

    def copy(self, name):
        """A copy of the archive named `name` (bytes, which need not be UTF-8) in the work folder,
        open to the commands' user."""
        folder = os.path.join(self.work.name, os.fsdecode(name))
        shutil.copytree(self.archive, folder)
        open_up(folder)
        return folder

    def test_result_lines_show_stray_bytes_in_paths_as_the_log_does(self):
        folder = self.copy(b"arch-\xfd")
        shown = folder.replace("\udcfd", "\\xfd")
        out = open_folder(os.path.join(self.work.name, "out-result-lines"))
        stray = os.fsdecode(b"\xfd")
        cases = [
            (["report", folder, "--out", os.path.join(out, "page-" + stray + ".html")],
             "report=" + out + "/page-\\xfd.html"),
            (["export-bag", folder, os.path.join(out, "bag-" + stray)], "bag=" + out + "/bag-\\xfd "),
            (["info", folder], "archive=" + shown),
            (["health", folder], "archive=" + shown),
            (["doctor", "--out", os.path.join(out, "dest-" + stray)], "destination=" + out + "/dest-\\xfd "),
        ]
        for args, line in cases:
            with self.subTest(args=args):
                r = cli(args)
                # doctor's verdict depends on the machine; its lines do not.
                self.assertIn(r.returncode, (0, 2) if args[0] == "doctor" else (0,), r.stderr)
                text = r.stdout.decode("utf-8")  # strict: every line is text
                key = line.split("=", 1)[0] + "="
                found = [shown_line for shown_line in text.splitlines() if shown_line.startswith(key)]
                self.assertTrue(found and found[0].startswith(line), text)

    def test_a_missing_chunk_is_named_with_the_repair_that_rebuilds_it_in_verify_and_health(self):
        folder = self.copy(b"missing-chunk")
        os.remove(os.path.join(folder, PART1))
        expected = ("missing chunk file: %s/%s; run \"ostrandvale-cli repair %s\" to rebuild it from its PAR2 set, "
                    "or add --replica <copy of this archive> to take it from a replica" % (folder, PART1, folder))
        r = cli(["verify", folder])
        self.assertEqual(r.returncode, 2, r.stderr)
        self.assertEqual(error_lines(r), [expected])
        r = cli(["health", folder])
        self.assertEqual(r.returncode, 2, r.stderr)
        self.assertTrue(r.stdout.decode().endswith("health=fail\nfailure=" + expected + "\n"), r.stdout)
        r = cli(["--porcelain", "health", folder])
        self.assertEqual([e["failure"] for e in events(r.stdout) if e["e"] == "result"], [expected])
        # The command it names does what it says.
        give_to_commands_user(folder)
        r = cli(["repair", folder])
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(cli(["verify", folder]).returncode, 0)

    def test_extract_over_a_damaged_chunk_names_the_chunk_and_the_frame(self):
        folder = self.copy(b"damaged-chunk")
        with open(os.path.join(folder, "image.index")) as f:
            frames = [line.split() for line in f if not line.startswith("#") and line.strip()]
        chunk, _, _, offset, length = frames[2]
        self.assertEqual(chunk, PART1)  # the third frame of the first chunk
        path = os.path.join(folder, chunk)
        data = bytearray(open(path, "rb").read())
        data[int(offset) + int(length) // 2] ^= 0x40
        write_bytes(path, bytes(data))
        out = open_folder(os.path.join(self.work.name, "out-damaged"))
        r = cli(["extract", folder, os.path.join(out, "disk.img")])
        self.assertEqual(r.returncode, 2, r.stderr)
        end = (" in chunk file %s/%s at frame 2 (at byte %s of the file): run \"ostrandvale-cli repair %s\" to "
               "rebuild it, or \"ostrandvale-cli extract %s <output.img> --salvage\" to take what still decodes"
               % (folder, PART1, offset, folder, folder))
        [line] = error_lines(r)
        # The decoder's call and its name for the fault come first, as the library says them.
        self.assertTrue(line.startswith("ZSTD_decompressStream: ") and line.endswith(end), line)
        self.assertGreater(len(line), len("ZSTD_decompressStream: ") + len(end), line)
        self.assertEqual(os.listdir(out), [])

    def test_a_path_listed_twice_fails_every_check_of_the_archive_naming_it(self):
        folder = self.copy(b"listed-twice")
        listing = os.path.join(folder, "MANIFEST.sha256")
        with open(listing, "rb") as f:
            lines = f.read().splitlines(keepends=True)
        repeated = lines[1].decode().split("  ", 1)[1].rstrip("\n")
        write_bytes(listing, b"".join(lines) + lines[1])
        expected = "MANIFEST.sha256 contains duplicate entry: " + repeated
        history = os.path.join(open_folder(os.path.join(self.work.name, "listed-twice-history")), "h.jsonl")
        cases = [
            ("verify", ["verify", folder]),
            ("health", ["health", folder]),
            ("scheduled-health", ["scheduled-health", "--root", folder, "--history", history]),
            ("export-bag", ["export-bag", folder, os.path.join(self.work.name, "listed-twice-bag")]),
        ]
        for name, args in cases:
            with self.subTest(name):
                r = cli(args)
                self.assertEqual(r.returncode, 2, r.stderr)
                if name == "health":
                    self.assertTrue(r.stdout.decode().endswith("health=fail\nfailure=" + expected + "\n"), r.stdout)
                elif name == "scheduled-health":
                    with open(history) as f:
                        [record] = [json.loads(line) for line in f]
                    self.assertEqual((record["outcome"], record["detail"]), ("failed", expected))
                else:
                    self.assertEqual(error_lines(r), [expected])

    def test_export_bag_of_an_archive_with_a_damaged_chunk_leaves_no_bag(self):
        folder = self.copy(b"bag-of-damage")
        path = os.path.join(folder, PART1)
        data = bytearray(open(path, "rb").read())
        data[len(data) // 2] ^= 0x40
        write_bytes(path, bytes(data))
        out = open_folder(os.path.join(self.work.name, "out-bag-of-damage"))
        r = cli(["export-bag", folder, os.path.join(out, "bag")])
        self.assertEqual(r.returncode, 2, r.stderr)
        [line] = error_lines(r)
        self.assertTrue(line.startswith("SHA-256 mismatch for %s (expected " % path), line)
        self.assertTrue(line.endswith("): the archive does not match MANIFEST.sha256, so no bag was written; run "
                                      "\"ostrandvale-cli repair %s\" and export it again" % folder), line)
        self.assertEqual(os.listdir(out), [])
        self.assertNotIn(b"Wrote bag", r.stderr)

    def test_export_bag_refuses_a_file_the_list_does_not_know_as_verify_does(self):
        """A file MANIFEST.sha256 does not list fails verify, yet its bag would record it and
        validate: export-bag refuses the archive naming the file, and makes no bag; it says to move
        a file that does not belong out of the archive folder (repair would list it) before the
        verify and repair hint. A file repair never lists (no regular file, another name of a file,
        another account's) is only to be moved out. What verify passes over (the log) still
        exports."""
        def add(relative, data=b"x"):
            def plant(folder):
                path = os.path.join(folder, relative)
                os.makedirs(os.path.dirname(path), exist_ok=True)
                write_bytes(path, data(folder) if callable(data) else data)
            return plant

        def append_to_log(folder):
            with open(os.path.join(folder, "archive.log"), "ab") as f:
                f.write(b"[2024-05-01T09:30:00Z] INFO  a line added after the capture\n")

        def link_in(folder):
            outside = os.path.join(self.work.name, os.path.basename(folder) + "-outside.txt")
            write_bytes(outside, b"x")
            os.link(outside, os.path.join(folder, "linked.txt"))

        def of_another_account(folder):
            add("theirs.txt")(folder)
            os.chown(os.path.join(folder, "theirs.txt"), 4000, 4000)

        cases = [
            # name, what is planted, its archive-relative path, verify's suffix (None: verify
            # passes) and whether repair would list it
            ("unlisted file", add("notes.txt"), "notes.txt", "", True),
            ("backup a manual par2 repair left", add(PART1 + ".1", lambda f: read_bytes(os.path.join(f, PART1))),
             PART1 + ".1", "", True),
            ("file in a subfolder", add("extra/deeper/notes.txt"), "extra/deeper/notes.txt", "", True),
            ("FIFO", lambda f: os.mkfifo(os.path.join(f, "pipe")), "pipe", " (not a regular file)", False),
            ("file with another hard link", link_in, "linked.txt", "", False),
            ("a line added to the log", append_to_log, None, None, None),
        ]
        if ROOT:
            cases.append(("file of another account", of_another_account, "theirs.txt", "", False))
        for n, (name, plant, relative, suffix, listable) in enumerate(cases):
            with self.subTest(name):
                folder = self.copy(b"unlisted-%d" % n)
                plant(folder)
                open_up(folder)
                # Both commands only read: the folders go back to their owner alone, since in a
                # folder any account may write, repair would list no file it did not write.
                for place, _, _ in os.walk(folder):
                    os.chmod(place, 0o755)
                out = open_folder(os.path.join(self.work.name, "out-unlisted-%d" % n))
                bag = os.path.join(out, "bag")
                verified = cli(["verify", folder])
                exported = cli(["export-bag", folder, bag])
                if relative is None:
                    self.assertEqual(verified.returncode, 0, verified.stderr)
                    self.assertEqual(exported.returncode, 0, exported.stderr)
                    self.assertEqual(read_bytes(os.path.join(bag, "data", "archive.log")),
                                     read_bytes(os.path.join(folder, "archive.log")))
                    continue
                self.assertEqual(verified.returncode, 2, verified.stderr)
                self.assertEqual(error_lines(verified), ["extra file not listed in MANIFEST.sha256: " + relative + suffix])
                self.assertEqual(exported.returncode, 2, exported.stderr)
                advice = ("move the file out of the archive folder if it does not belong to the archive (repair "
                          "would list it as the archive's own); run \"ostrandvale-cli verify %s\" and "
                          "\"ostrandvale-cli repair %s\", then export it again" % (folder, folder) if listable else
                          "move the file out of the archive folder (repair never lists it as the archive's own), "
                          "then export it again")
                self.assertEqual(error_lines(exported), [
                    "extra file not listed in MANIFEST.sha256: %s/%s%s: the archive does not match MANIFEST.sha256, "
                    "so no bag was written; %s" % (folder, relative, suffix, advice)])
                self.assertEqual(os.listdir(out), [])
                self.assertNotIn(b"Wrote bag", exported.stderr)

    def test_refusals_say_what_stands_in_the_way(self):
        def edited_manifest(folder):
            # Never signed: no sign was ever at work in it.
            give_to_commands_user(folder)
            with open(os.path.join(folder, "manifest.toml"), "ab") as f:
                f.write(b"# edited by hand\n")
            return cli(["repair", folder]), ("refusing to replace MANIFEST.sha256 because stored SHA-256 mismatch for "
                                             "manifest.toml; take it from another copy of this archive, then run "
                                             "repair again")

        def manifest_of_another_account(folder):
            os.chown(os.path.join(folder, "manifest.toml"), NOBODY, NOBODY)
            return as_root(["repair-set", "--root", os.path.dirname(folder)]), (
                "no readable archives found under the given roots; skipped %s: manifest.toml belongs to another "
                "account (nobody); if it is this archive's own, give it to the archive folder's owner, otherwise "
                "restore it from another copy of the archive" % os.path.realpath(folder))

        def list_as_a_folder_of_another_account(folder):
            listing = os.path.join(folder, "MANIFEST.sha256")
            os.remove(listing)
            os.mkdir(listing)
            os.chown(listing, NOBODY, NOBODY)
            return as_root(["verify", folder]), ("archive member is a folder and is not owned by the archive folder's "
                                                 "owner: " + listing)

        def as_root(args):
            return run([CLI] + args, stdin=subprocess.DEVNULL)

        # name, the archive copy's place, whether root must run it, what is done to the copy and run
        cases = [
            ("hand-edited manifest", b"edited-manifest", False, edited_manifest),
            ("another account's manifest under a set root", b"set-of-one/archive", True, manifest_of_another_account),
            ("a folder at the list's name", b"list-as-folder", True, list_as_a_folder_of_another_account),
        ]
        for name, place, needs_root, refuse in cases:
            if needs_root and not ROOT:
                continue
            with self.subTest(name):
                r, expected = refuse(self.copy(place))
                self.assertEqual(r.returncode, 2, r.stderr)
                self.assertEqual(error_lines(r), [expected])

    def test_a_folder_where_a_file_must_be_is_called_a_folder(self):
        folder = self.copy(b"list-a-folder")
        give_to_commands_user(folder)
        listing = os.path.join(folder, "MANIFEST.sha256")
        os.remove(listing)
        os.mkdir(listing)
        give_to_commands_user(folder)
        out = open_folder(os.path.join(self.work.name, "out-list-a-folder"))
        cases = [
            ("verify", ["verify", folder], "archive member is a folder, not a file: " + listing),
            ("export-bag", ["export-bag", folder, os.path.join(out, "bag")],
             "checksum list is a folder, not a file: " + listing),
            ("repair", ["repair", folder], "archive member is a folder, not a file: " + listing),
        ]
        for name, args, expected in cases:
            with self.subTest(name):
                r = cli(args)
                self.assertEqual(r.returncode, 2, r.stderr)
                self.assertEqual(error_lines(r), [expected])
        self.assertEqual(os.listdir(out), [])
        self.assertTrue(os.path.isdir(listing))
        # A history named by a folder, with or without the slash that says it is one.
        history = open_folder(os.path.join(self.work.name, "history-folder"))
        for given in (history, history + "/"):
            with self.subTest(history=given):
                r = cli(["verify", self.archive, "--history", given])
                self.assertEqual(r.returncode, 2, r.stderr)
                self.assertEqual(error_lines(r), ["cannot write the health history %s: it is a folder" % given])
        self.assertEqual(os.listdir(history), [])

    def test_a_replica_that_is_the_archive_itself_is_refused_however_it_is_named(self):
        folder = self.copy(b"own-replica")
        give_to_commands_user(folder)
        os.remove(os.path.join(folder, PART1))
        os.symlink("own-replica", os.path.join(self.work.name, "own-replica-link"))
        before = sorted(os.listdir(folder))
        # The forms a user may give the same folder in, from the folder that holds it.
        forms = ["own-replica", "own-replica/", "./own-replica/.", "own-replica/../own-replica", folder,
                 "own-replica-link"]
        for form in forms:
            with self.subTest(form):
                r = cli(["repair", "own-replica/", "--replica", form], cwd=self.work.name)
                self.assertEqual(r.returncode, 2, r.stderr)
                [line] = error_lines(r)
                self.assertTrue(line.startswith("replica "), line)
                self.assertTrue(line.endswith(" is the archive itself; --replica takes a copy of the archive in "
                                              "another folder"), line)
                self.assertEqual(sorted(os.listdir(folder)), before)

    def test_an_archive_member_that_is_a_symbolic_link_is_called_one(self):
        outside = os.path.join(self.work.name, "member-outside")
        write_bytes(outside, b"x")
        os.chmod(outside, 0o644)
        out = open_folder(os.path.join(self.work.name, "out-member-links"))
        for n, member in enumerate(["README.txt", PART1]):
            folder = self.copy(b"member-link-%d" % n)
            path = os.path.join(folder, member)
            os.remove(path)
            os.symlink(outside, path)
            cases = [
                ("verify", ["verify", folder], "archive member is a symbolic link, not a file: " + path),
                ("export-bag", ["export-bag", folder, os.path.join(out, "bag-%d" % n)],
                 "file listed in MANIFEST.sha256 is a symbolic link: " + path),
            ]
            for name, args, expected in cases:
                with self.subTest(name, member=member):
                    r = cli(args)
                    self.assertEqual(r.returncode, 2, r.stderr)
                    self.assertEqual(error_lines(r), [expected])
        self.assertEqual(os.listdir(out), [])

    def test_a_file_too_large_to_keep_for_a_rollback_is_moved_out_and_the_command_run_again(self):
        """A command that rewrites the catalog or the signature keeps the file's bytes for a
        rollback; one far larger than any it writes is refused with the way out, and once it is
        moved out the command writes a new one."""
        data = os.path.join(self.work.name, "rollback-data")
        fingerprint = make_certificate(os.path.join(data, "ostrandvale", "certs"))
        signer = dict(os.environ, XDG_DATA_HOME=data)

        def sign(folder):
            # Root signs with its own store; the archive stays the commands' user's.
            return run([CLI, "sign", folder, "--cert", fingerprint], env=signer, stdin=subprocess.DEVNULL)

        # name, the file, its limit, the command that rewrites it (and first wrote it)
        cases = [
            ("index-image", "image-files.tsv", 32, lambda folder: cli(["index-image", folder])),
            ("sign", "manifest.toml.p7s", 16, sign),
        ]
        for name, member, limit, command in cases:
            with self.subTest(name):
                folder = self.copy(b"too-large-" + name.encode())
                give_to_commands_user(folder)
                # The folder its owner's alone, as a signed archive's is: a file another account
                # could have put there is no signature of the archive's.
                os.chmod(folder, 0o755)
                self.assertEqual(command(folder).returncode, 0)
                path = os.path.join(folder, member)
                with open(path, "ab") as f:
                    f.truncate((limit + 1) * MiB)  # sparse: refused by its size, never read
                r = command(folder)
                self.assertEqual(r.returncode, 2, r.stderr)
                self.assertEqual(error_lines(r), [
                    "%s is larger than %d.00 MiB and cannot be kept for a rollback, so it is damaged or not the "
                    "archive's: move it out of the archive folder and run the command again, which writes a new one"
                    % (path, limit)])
                self.assertEqual(os.path.getsize(path), (limit + 1) * MiB)
                os.rename(path, os.path.join(self.work.name, "moved-" + member))
                r = command(folder)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertLess(os.path.getsize(path), MiB)
                self.assertEqual(cli(["verify", folder]).returncode, 0)

    def test_index_image_of_a_finished_archive_with_a_leftover_journal_makes_its_catalog(self):
        # name, whether its folders are root's alone, the run
        runs = [(b"leftover-journal", False, lambda name: cli(["index-image", name], cwd=self.work.name))]
        if ROOT:
            # Root hands its unprivileged catalog child the folder open. Its copy's folders are
            # root's alone: in a folder the commands' user may write, that user's list would not
            # be root's to keep.
            runs.append((b"leftover-journal-root", True, lambda name: run(
                [CLI, "index-image", name], cwd=self.work.name, env=root_login_env(), stdin=subprocess.DEVNULL)))
        for name, private, index_image in runs:
            folder = self.copy(name)
            if private:
                for place, _, _ in os.walk(folder):
                    os.chmod(place, 0o755)
            if not private:
                give_to_commands_user(folder)
            write_bytes(os.path.join(folder, "capture-state.toml"), b"x\n")
            os.chmod(os.path.join(folder, "capture-state.toml"), 0o666)
            r = index_image(os.fsdecode(name))
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertTrue(r.stdout.decode().startswith("Cataloged "), r.stdout)
            with open(os.path.join(folder, "MANIFEST.sha256")) as f:
                self.assertNotIn("capture-state.toml", f.read())

    def test_a_root_runs_catalog_child_names_the_folder_as_the_user_gave_it(self):
        if not ROOT:
            self.skipTest("skipped: needs root, whose catalog child is handed the folder open")
        folder = self.copy(b"kept-from-nobody")
        # The child runs as nobody, which may not read this chunk.
        os.chmod(os.path.join(folder, PART1), 0o600)
        r = run([CLI, "index-image", "kept-from-nobody"], cwd=self.work.name, env=root_login_env(),
                stdin=subprocess.DEVNULL)
        self.assertEqual(r.returncode, 2, r.stderr)
        # The folder as typed, tidied: never the descriptor the child holds.
        self.assertEqual(error_lines(r), ["failed to open for hashing: kept-from-nobody/" + PART1,
                                          "unelevated image catalog worker failed (exit 2)"])
        self.assertNotIn(b"/proc/self/fd", r.stderr)


if __name__ == "__main__":
    unittest.main()
