"""The report command against the hand-written golden page, and export-bag checked by an
independent BagIt 1.0 validator (RFC 8493) and by sha256sum."""
import hashlib
import os
import re
import shutil
import subprocess
import unittest

from ovl_e2e import CLI, SOURCE_DIR, byte_size, events, helper, run, tempdir

SAMPLE_ID = "6f1c2a9e-3b4d-4e5f-8a7b-9c0d1e2f3a4b"


def fixture(*args):
    r = run([helper("archive_fixture")] + list(args))
    assert r.returncode == 0, r.stderr
    return r


def golden(name):
    with open(os.path.join(SOURCE_DIR, "tests", "archive", "golden", name), "rb") as f:
        return f.read()


def read(path):
    with open(path, "rb") as f:
        return f.read()


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def sha256(path):
    return hashlib.sha256(read(path)).hexdigest()


def regular_files(root):
    """Archive-relative paths of every regular file (links to files followed, linked folders not)."""
    found = set()
    for folder, _, names in os.walk(root):
        for name in names:
            path = os.path.join(folder, name)
            if os.path.isfile(path):
                found.add(os.path.relpath(path, root).replace(os.sep, "/"))
    return found


def decode_manifest_path(text):
    return re.sub(r"%(25|0A|0D)", lambda m: {"25": "%", "0A": "\n", "0D": "\r"}[m.group(1).upper()],
                  text, flags=re.IGNORECASE)


def read_manifest(bag, name):
    """The lines of a manifest as {path: digest}; each line 'checksum whitespace filepath'."""
    entries = {}
    text = read(os.path.join(bag, name)).decode("utf-8")
    assert text.endswith("\n"), name + " must end with a line break"
    for line in text[:-1].split("\n"):
        m = re.fullmatch(r"([0-9a-fA-F]{64})[ \t]+(.+)", line)
        assert m, "malformed line in %s: %r" % (name, line)
        path = decode_manifest_path(m.group(2))
        assert path not in entries, "%s lists %s twice" % (name, path)
        entries[path] = m.group(1).lower()
    return entries


def validate_bag(bag):
    """An independent check of a BagIt 1.0 bag, in the order RFC 8493 gives a validator."""
    # 2.1.1: the bag declaration comes first; without it the folder is not a bag.
    declaration = read(os.path.join(bag, "bagit.txt")).decode("utf-8")
    assert declaration == "BagIt-Version: 1.0\nTag-File-Character-Encoding: UTF-8\n", declaration
    # 2.1.2: the payload folder.
    assert os.path.isdir(os.path.join(bag, "data"))
    # 2.1.3 and 3: every manifest line names a payload file that exists and matches, and every
    # payload file is in the manifest.
    payload = read_manifest(bag, "manifest-sha256.txt")
    for path, digest in payload.items():
        parts = path.split("/")
        assert parts[0] == "data" and len(parts) > 1, "outside the payload: " + path
        assert not any(p in ("", ".", "..") for p in parts), "unsafe path: " + path
        full = os.path.join(bag, *parts)
        assert os.path.isfile(full) and not os.path.islink(full), "listed file missing: " + path
        assert sha256(full) == digest, "checksum mismatch: " + path
    on_disk = {"data/" + p for p in regular_files(os.path.join(bag, "data"))}
    assert on_disk == set(payload), "payload and manifest differ: %r" % (on_disk ^ set(payload))
    # 2.2.2: bag-info.txt, its labels, and the Payload-Oxum of the payload as it stands.
    info = {}
    for line in read(os.path.join(bag, "bag-info.txt")).decode("utf-8").split("\n")[:-1]:
        label, sep, value = line.partition(": ")
        assert sep and label and not label[0].isspace(), "bad bag-info line: %r" % line
        info.setdefault(label, []).append(value)
    octets = sum(os.path.getsize(os.path.join(bag, *p.split("/"))) for p in payload)
    assert info["Payload-Oxum"] == ["%d.%d" % (octets, len(payload))], info["Payload-Oxum"]
    # 2.2.1: the tag manifest covers every tag file, and each matches.
    tags = read_manifest(bag, "tagmanifest-sha256.txt")
    tag_files = {n for n in os.listdir(bag) if os.path.isfile(os.path.join(bag, n))
                 and not n.startswith("tagmanifest-")}
    assert set(tags) == tag_files, (set(tags), tag_files)
    for name, digest in tags.items():
        assert sha256(os.path.join(bag, name)) == digest, "tag checksum mismatch: " + name
    return info


def write_checksum_list(d):
    """MANIFEST.sha256 listing every regular file of the archive but archive.log."""
    listing = "".join("%s  %s\n" % (sha256(os.path.join(d, p)), p)
                      for p in sorted(regular_files(d) - {"archive.log", "MANIFEST.sha256"}))
    write(os.path.join(d, "MANIFEST.sha256"), listing.encode())


def make_archive(d):
    """A small archive: chunk files, manifest, index, a log, a checksum list, a specs folder,
    a file with a blank and a percent sign in its name, and an empty folder."""
    fixture("chunks", d)
    write(os.path.join(d, "archive.log"), b"[2024-05-01T09:30:00Z] INFO  started\n")
    write(os.path.join(d, "specs", "format.md"), b"# format\n")
    write(os.path.join(d, "provenance", "label 100% sharp.jpg"), bytes(range(256)) * 4)
    os.makedirs(os.path.join(d, "empty", "inner"))
    write_checksum_list(d)


class Report(unittest.TestCase):
    def test_page_matches_the_golden_file(self):
        with tempdir() as d:
            archive = os.path.join(d, "archive")
            os.makedirs(archive)
            fixture("manifest", "sound", archive)
            out = os.path.join(d, "reports", "summary.html")
            os.makedirs(os.path.dirname(out))
            r = run([CLI, "report", archive, "--out", os.path.join(d, "first.html"), "--out", out])
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertEqual(r.stdout.decode(), "report=" + out + "\n")
            self.assertEqual(read(out), golden("summary_full.html"))
            self.assertFalse(os.path.exists(os.path.join(d, "first.html")))
            self.assertEqual(sorted(os.listdir(os.path.dirname(out))), ["summary.html"])

    def test_default_name_in_the_current_folder(self):
        with tempdir() as d:
            archive = os.path.join(d, "archive")
            os.makedirs(archive)
            fixture("manifest", "sound", archive)
            cwd = os.path.join(d, "cwd")
            os.makedirs(cwd)
            r = run([CLI, "--porcelain", "report", archive], cwd=cwd)
            self.assertEqual(r.returncode, 0, r.stderr)
            expected = os.path.join(os.path.realpath(cwd), "ostrandvale-summary-%s.html" % SAMPLE_ID)
            evs = events(r.stdout)
            self.assertEqual([e["e"] for e in evs], ["hello", "result", "done"])
            self.assertEqual(list(evs[1].items()),
                             [("e", "result"), ("cmd", "report"), ("archive", archive), ("report", expected)])
            self.assertEqual(read(expected), golden("summary_full.html"))
            # A bare name given with --out lands in the current folder too.
            r = run([CLI, "report", archive, "--out", "mine.html"], cwd=cwd)
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertEqual(r.stdout, b"report=mine.html\n")
            self.assertEqual(read(os.path.join(cwd, "mine.html")), golden("summary_full.html"))

    def test_a_hostile_capture_id_cannot_steer_the_file_name(self):
        with tempdir() as d:
            archive = os.path.join(d, "archive")
            cwd = os.path.join(d, "a", "b", "cwd")
            os.makedirs(cwd)
            os.makedirs(archive)
            fixture("manifest", "sound", archive)
            manifest = os.path.join(archive, "manifest.toml")
            write(manifest, read(manifest).replace(('archive_id = "%s"' % SAMPLE_ID).encode(),
                                                   b'archive_id = "../../../x/y z\\n<p>"'))
            r = run([CLI, "report", archive], cwd=cwd)
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertEqual(os.listdir(cwd), ["ostrandvale-summary-.._.._.._x_y_z__p_.html"])
            self.assertEqual(sorted(os.listdir(d)), ["a", "archive"])
            page = read(os.path.join(cwd, os.listdir(cwd)[0])).decode()
            self.assertIn("<tr><td>Capture id</td><td>../../../x/y z\n&lt;p&gt;</td></tr>\n", page)

    def test_faults(self):
        with tempdir() as d:
            cases = [
                ([], "report requires an archive directory"),
                ([d, "--out"], "missing value for --out"),
                ([d, "--title", "x"], "unknown argument: --title"),
                ([d], "not a completed archive (no manifest.toml): " + d),
            ]
            for args, message in cases:
                with self.subTest(args=args):
                    r = run([CLI, "--porcelain", "report"] + args, cwd=d)
                    self.assertEqual(r.returncode, 2)
                    evs = events(r.stdout)
                    self.assertEqual(evs[1], {"e": "log", "level": "error", "msg": message})
                    self.assertEqual(evs[-1], {"e": "done", "exit_code": 2})
            self.assertEqual(os.listdir(d), [])
            # A report that cannot be written names its folder and leaves nothing behind.
            archive = os.path.join(d, "archive")
            os.makedirs(archive)
            fixture("manifest", "sound", archive)
            r = run([CLI, "report", archive, "--out", os.path.join(d, "missing", "r.html")])
            self.assertEqual(r.returncode, 2)
            self.assertIn(b"the folder for the report does not exist: " + os.path.join(d, "missing").encode(), r.stderr)
            # The archive is only read: no page lands inside it, named or by default.
            inside = os.path.join(archive, "specs", "..", "r.html")
            r = run([CLI, "report", archive, "--out", inside])
            self.assertEqual(r.returncode, 2)
            self.assertIn(("report file lies inside the archive directory: " + inside).encode(), r.stderr)
            r = run([CLI, "report", "."], cwd=archive)
            self.assertEqual(r.returncode, 2)
            self.assertIn(b"report file lies inside the archive directory: " + archive.encode(), r.stderr)
            self.assertEqual(sorted(os.listdir(archive)), ["expected.json", "manifest.toml"])


class ExportBag(unittest.TestCase):
    def test_bag_passes_an_independent_validator_and_sha256sum(self):
        with tempdir() as d:
            archive = os.path.join(d, "archive")
            os.makedirs(archive)
            make_archive(archive)
            before = {p: sha256(os.path.join(archive, p)) for p in regular_files(archive)}
            bag = os.path.join(d, "bags", "bag")
            r = run([CLI, "export-bag", archive, bag])
            self.assertEqual(r.returncode, 0, r.stderr)
            size = sum(os.path.getsize(os.path.join(archive, p)) for p in before)
            self.assertEqual(r.stdout.decode(),
                             "bag=%s payload_files=%d payload_bytes=%d\n" % (bag, len(before), size))
            self.assertIn("INFO  Wrote bag: %s (%d files, %s)\n" % (bag, len(before), byte_size(size)),
                          r.stderr.decode())

            info = validate_bag(bag)
            self.assertEqual(info["Payload-Oxum"], ["%d.%d" % (size, len(before))])
            self.assertEqual(info["Bag-Software-Agent"], ["ostrandvale-cli 2.1.1 <https://ostrandvale.invalid/>"])
            self.assertRegex(info["Bagging-Date"][0], r"^\d{4}-\d{2}-\d{2}$")
            # The archive is the payload, file for file, and is unchanged.
            self.assertEqual(regular_files(os.path.join(bag, "data")), set(before))
            for p, digest in before.items():
                self.assertEqual(sha256(os.path.join(bag, "data", p)), digest, p)
            self.assertEqual({p: sha256(os.path.join(archive, p)) for p in regular_files(archive)}, before)
            self.assertFalse(os.path.exists(os.path.join(bag, "data", "empty")))
            self.assertIn(b"  data/provenance/label 100%25 sharp.jpg\n",
                          read(os.path.join(bag, "manifest-sha256.txt")))

            # sha256sum reads the manifest as it is (no percent decoding), so check it on a bag
            # whose names need none; the tag manifest is in the same form.
            os.remove(os.path.join(archive, "provenance", "label 100% sharp.jpg"))
            listing = os.path.join(archive, "MANIFEST.sha256")
            write(listing, b"".join(line for line in read(listing).splitlines(keepends=True)
                                    if not line.endswith(b"  provenance/label 100% sharp.jpg\n")))
            plain = os.path.join(d, "plain-bag")
            self.assertEqual(run([CLI, "export-bag", archive, plain]).returncode, 0)
            validate_bag(plain)
            for listing in ("manifest-sha256.txt", "tagmanifest-sha256.txt"):
                check = subprocess.run(["sha256sum", "--strict", "-c", listing], cwd=plain, capture_output=True)
                self.assertEqual(check.returncode, 0, check.stdout + check.stderr)

    def test_the_validator_notices_damage(self):
        """The check above must fail a bag that is not whole, or it proves nothing."""
        def flip(path):
            data = bytearray(read(path))
            data[0] ^= 1
            write(path, bytes(data))

        def edit(path, old, new):
            write(path, read(path).replace(old, new, 1))

        damages = [
            ("payload byte", lambda b: flip(os.path.join(b, "data", "specs", "format.md"))),
            ("extra payload file", lambda b: write(os.path.join(b, "data", "stray"), b"")),
            ("missing payload file", lambda b: os.remove(os.path.join(b, "data", "archive.log"))),
            ("manifest line dropped", lambda b: edit(os.path.join(b, "manifest-sha256.txt"),
                                                     b"  data/archive.log\n", b"")),
            ("wrong oxum", lambda b: edit(os.path.join(b, "bag-info.txt"), b"Payload-Oxum: ", b"Payload-Oxum: 1")),
            ("tag file changed", lambda b: edit(os.path.join(b, "bag-info.txt"), b"Bagging-Date", b"Bagging-date")),
            ("no declaration", lambda b: os.remove(os.path.join(b, "bagit.txt"))),
        ]
        with tempdir() as d:
            archive = os.path.join(d, "archive")
            os.makedirs(archive)
            make_archive(archive)
            for name, damage in damages:
                with self.subTest(damage=name):
                    bag = os.path.join(d, name.replace(" ", "-"))
                    self.assertEqual(run([CLI, "export-bag", archive, bag]).returncode, 0)
                    validate_bag(bag)
                    damage(bag)
                    with self.assertRaises((AssertionError, FileNotFoundError)):
                        validate_bag(bag)

    def test_sample_metadata_and_porcelain_result(self):
        with tempdir() as d:
            archive = os.path.join(d, "archive")
            os.makedirs(archive)
            fixture("manifest", "sound", archive)
            write(os.path.join(archive, "a.bin"), b"x" * 20)
            write_checksum_list(archive)
            bag = os.path.join(d, "bag")
            r = run([CLI, "--porcelain", "export-bag", archive, bag])
            self.assertEqual(r.returncode, 0, r.stderr)
            files = sorted(os.listdir(archive))
            size = sum(os.path.getsize(os.path.join(archive, p)) for p in files)
            evs = events(r.stdout)
            self.assertEqual([e["e"] for e in evs], ["hello", "log", "result", "done"])
            self.assertEqual(evs[1]["msg"], "Wrote bag: %s (%d files, %s)" % (bag, len(files), byte_size(size)))
            self.assertEqual(list(evs[2].items()), [
                ("e", "result"), ("cmd", "export-bag"), ("archive", archive), ("bag", bag),
                ("payload_files", len(files)), ("payload_bytes", size)])
            info = validate_bag(bag)
            self.assertEqual(info["External-Identifier"], [SAMPLE_ID])
            self.assertEqual(info["Internal-Sender-Identifier"], ["Grandpa's laptop"])
            self.assertEqual(info["Source-Organization"], ["Ann Example"])
            self.assertEqual(info["Internal-Sender-Description"], ["Family photos"])
            self.assertEqual(info["External-Description"], [
                "Ostrandvale archive of a whole drive: WDC WD10EZEX-08WN4A0, 931.51 GiB, captured "
                "2025-01-31T23:59:59Z. A raw image in zstd chunks with SHA-256 and PAR2 recovery data; "
                "RECOVERY.md inside describes reassembly with ordinary tools."])

    def test_three_files_log_line(self):
        with tempdir() as d:
            archive = os.path.join(d, "archive")
            os.makedirs(archive)
            fixture("manifest", "sound", archive)
            os.remove(os.path.join(archive, "expected.json"))
            write(os.path.join(archive, "b"), b"b" * 20)
            write_checksum_list(archive)
            size = sum(os.path.getsize(os.path.join(archive, n)) for n in ("manifest.toml", "b", "MANIFEST.sha256"))
            bag = os.path.join(d, "bag")
            r = run([CLI, "export-bag", archive, bag])
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertIn("INFO  Wrote bag: %s (3 files, %s)\n" % (bag, byte_size(size)), r.stderr.decode())
            self.assertEqual(validate_bag(bag)["Payload-Oxum"], ["%d.3" % size])

    def test_refusals(self):
        with tempdir() as d:
            archive = os.path.join(d, "archive")
            os.makedirs(archive)
            fixture("manifest", "sound", archive)
            write_checksum_list(archive)
            write(os.path.join(d, "secret.txt"), b"not part of the archive")
            existing = os.path.join(d, "existing")
            os.makedirs(existing)
            os.symlink(os.path.join(d, "secret.txt"), os.path.join(archive, "leak"))
            bag = os.path.join(d, "bag")
            cases = [
                ([archive], "export-bag requires <archive-dir> and <bag-dir>"),
                ([archive, bag, "third"], "unknown argument: third"),
                ([d, bag], "not a completed archive (no manifest.toml): " + d),
                ([archive, existing], "bag directory already exists: " + existing),
                ([archive, os.path.join(archive, "bag")],
                 "bag directory lies inside the archive directory: " + os.path.join(archive, "bag")),
                ([archive, bag],
                 "archive member path passes through a symbolic link: " + os.path.join(archive, "leak")),
            ]
            for args, message in cases:
                with self.subTest(args=args):
                    r = run([CLI, "--porcelain", "export-bag"] + args)
                    self.assertEqual(r.returncode, 2)
                    evs = events(r.stdout)
                    self.assertEqual(evs[1], {"e": "log", "level": "error", "msg": message})
                    self.assertEqual(evs[-1], {"e": "done", "exit_code": 2})
            self.assertFalse(os.path.exists(bag))
            self.assertEqual(os.listdir(existing), [])
            self.assertFalse(os.path.exists(os.path.join(archive, "bag")))

    def test_a_listed_file_missing_or_reached_through_a_link_is_refused(self):
        """The walk does not enter a linked folder: without this refusal the bag silently lacked
        the files that the archive's list names."""
        def link_folder(archive):
            outside = os.path.join(os.path.dirname(archive), "specs-copy")
            shutil.copytree(os.path.join(archive, "specs"), outside)
            shutil.rmtree(os.path.join(archive, "specs"))
            os.symlink(outside, os.path.join(archive, "specs"))

        def link_file(archive):
            copy = os.path.join(archive, "raw-copy.img")
            os.rename(os.path.join(archive, "raw.img"), copy)
            os.symlink(copy, os.path.join(archive, "raw.img"))

        def folder_in_place(archive):
            os.remove(os.path.join(archive, "raw.img"))
            os.mkdir(os.path.join(archive, "raw.img"))

        cases = [
            ("specs folder planted as a link", link_folder, "is reached through a symbolic link", "specs/format.md"),
            ("listed file as a link inside", link_file, "is a symbolic link", "raw.img"),
            ("listed file missing", lambda a: os.remove(os.path.join(a, "image.index")), "is missing", "image.index"),
            ("listed file now a folder", folder_in_place, "is a folder, not a file", "raw.img"),
        ]
        for name, plant, problem, listed in cases:
            with self.subTest(case=name), tempdir() as d:
                archive = os.path.join(d, "archive")
                os.makedirs(archive)
                make_archive(archive)
                plant(archive)
                bag = os.path.join(d, "bag")
                r = run([CLI, "--porcelain", "export-bag", archive, bag])
                self.assertEqual(r.returncode, 2, r.stderr)
                self.assertEqual(events(r.stdout)[1], {"e": "log", "level": "error", "msg": "file listed in "
                                 "MANIFEST.sha256 %s: %s" % (problem, os.path.join(archive, listed))})
                self.assertFalse(os.path.exists(bag))

    def test_an_archive_without_its_list_is_refused_as_verify_refuses_it(self):
        """Without MANIFEST.sha256 nothing tells the archive's files from one another account put
        in a folder it may add to: the bag carried it as payload and validated, while verify fails."""
        with tempdir() as d:
            os.chmod(d, 0o755)
            archive = os.path.join(d, "archive")
            os.makedirs(archive)
            make_archive(archive)
            os.remove(os.path.join(archive, "MANIFEST.sha256"))
            os.chmod(archive, 0o1777)
            evil = os.path.join(archive, "evil.txt")
            write(evil, b"not the archive's\n")
            os.chown(evil, 65534, 65534)
            before = {p: sha256(os.path.join(archive, p)) for p in regular_files(archive)}

            def error_of(r):
                return [e["msg"] for e in events(r.stdout) if e["e"] == "log" and e["level"] == "error"]

            r = run([CLI, "--porcelain", "verify", archive], unprivileged=True)
            self.assertEqual(r.returncode, 2, r.stderr)
            self.assertEqual(error_of(r), ["MANIFEST.sha256 not found in " + archive])
            bag = os.path.join(d, "bag")
            r = run([CLI, "--porcelain", "export-bag", archive, bag])
            self.assertEqual(r.returncode, 2, r.stderr)
            self.assertEqual(error_of(r), [
                "MANIFEST.sha256 not found in %s: the archive cannot be checked without it, so no bag was written; "
                "take MANIFEST.sha256 from another copy of this archive whose list checks against these files "
                "(RECOVERY.md, section 3), run \"ostrandvale-cli verify %s\", then export it again" % (archive, archive)])
            self.assertEqual(events(r.stdout)[-1], {"e": "done", "exit_code": 2})
            self.assertFalse(os.path.lexists(bag))
            self.assertEqual({p: sha256(os.path.join(archive, p)) for p in regular_files(archive)}, before)

    def test_cancel_leaves_a_partial_bag_that_is_refused_later(self):
        with tempdir() as d:
            archive = os.path.join(d, "archive")
            os.makedirs(archive)
            fixture("manifest", "sound", archive)
            write_checksum_list(archive)
            control = os.path.join(d, "control")
            write(os.path.join(control, "cancel"), b"")
            bag = os.path.join(d, "bag")
            r = run([CLI, "--control-dir", control, "export-bag", archive, bag])
            self.assertEqual(r.returncode, 4)
            self.assertIn(b"cancelled by user during bag export", r.stderr)
            self.assertFalse(os.path.exists(os.path.join(bag, "bagit.txt")))
            r = run([CLI, "export-bag", archive, bag])
            self.assertEqual(r.returncode, 2)
            self.assertIn(("bag directory already exists: " + bag).encode(), r.stderr)


if __name__ == "__main__":
    unittest.main()
