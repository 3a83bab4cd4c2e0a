"""index-files, list-files and search end to end: archives of a small FAT image made by mkfs.fat
and mtools, a plain folder tree indexed as the mounted view of the image, replica copies made with
cp -a, and the lists checked with sha256sum; and an ext4 volume made by mkfs.ext4 -d that holds
two names differing only in letter case."""
import json
import os
import shutil
import subprocess
import unittest

from ovl_e2e import CLI, capture_image, events, read_bytes, run, status, tempdir
from test_image_catalog import parse_catalog

MTOOLS_ENV = dict(os.environ, MTOOLS_SKIP_CHECK="1", LANG="C.UTF-8", LC_ALL="C.UTF-8")


def cli(args, unprivileged=True):
    return run([CLI] + args, unprivileged=unprivileged, stdin=subprocess.DEVNULL)


def without_status(listed):
    return [line for line in listed.split(b"\n") if not line.endswith(b"  ARCHIVE_STATUS.txt")]


class FileSearch(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        for tool in ("mkfs.fat", "mcopy", "sha256sum"):
            if shutil.which(tool) is None:
                raise unittest.SkipTest(f"skipped: {tool} is not installed")
        cls.work = tempdir()
        os.chmod(cls.work.name, 0o755)
        # the folder tree standing in for the read-only mount of the image
        cls.tree = os.path.join(cls.work.name, "mounted")
        for rel, data in {"Photos/Beach.jpg": b"sand and sea\n", "notes/todo list.txt": b"call home\n",
                          "readme.txt": b"top\n", "notes/empty.txt": b""}.items():
            path = os.path.join(cls.tree, rel)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as f:
                f.write(data)
        for folder, dirs, files in os.walk(cls.tree):
            os.chmod(folder, 0o755)
        image = os.path.join(cls.work.name, "card.img")
        with open(image, "wb") as f:
            f.truncate(1 << 20)
        subprocess.run(["mkfs.fat", "-F", "12", image], check=True, capture_output=True)
        subprocess.run(["mcopy", "-s", "-i", image, os.path.join(cls.tree, "Photos"), os.path.join(cls.tree, "notes"),
                        "::/"], check=True, capture_output=True, env=MTOOLS_ENV)
        cls.image = image
        cls.count = 0

    @classmethod
    def tearDownClass(cls):
        cls.work.cleanup()

    def fresh(self, image=None):
        FileSearch.count += 1
        root = os.path.join(self.work.name, "root-%d" % self.count)
        return capture_image(image or self.image, root, catalog=True), root

    def indexed(self):
        archive, root = self.fresh()
        r = cli(["index-files", archive, self.tree])
        self.assertEqual(r.returncode, 0, r.stderr)
        return archive, root, r

    def test_index_files_writes_a_list_sha256sum_accepts_and_list_files_prints_it(self):
        archive, _, r = self.indexed()
        self.assertRegex(r.stdout.decode(), r"^files_indexed=4 archive_files_checked=\d+\n$")
        listed = os.path.join(archive, "files.sha256")
        checked = subprocess.run(["sha256sum", "-c", "--strict", listed], cwd=self.tree, capture_output=True)
        self.assertEqual(checked.returncode, 0, checked.stdout + checked.stderr)
        self.assertEqual(status(archive)["state"], "complete")
        self.assertEqual(cli(["verify", archive], unprivileged=False).returncode, 0)

        r = cli(["list-files", archive])
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout, read_bytes(listed))
        r = cli(["--porcelain", "list-files", archive])
        got = events(r.stdout)
        files = [e for e in got if e["e"] == "file"]
        self.assertEqual([e["path"] for e in files], ["Photos/Beach.jpg", "notes/empty.txt", "notes/todo list.txt",
                                                      "readme.txt"])
        self.assertEqual({(e["state"], e["volume"], e["archive"]) for e in files}, {("", 0, archive)})
        result = [e for e in got if e["e"] == "result"][0]
        self.assertEqual((result["files"], result["partial"]), (4, False))

    def test_list_files_falls_back_to_the_image_catalog(self):
        archive, _ = self.fresh()
        r = cli(["list-files", archive])
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(sorted(r.stdout.decode().splitlines()),
                         ["  volume-1/Photos/Beach.jpg", "  volume-1/notes/empty.txt", "  volume-1/notes/todo list.txt"])
        # a partial list still prints every file and exits 1 (the marker is checked, not trusted)
        r = cli(["index-files", archive, self.tree])
        self.assertEqual(r.returncode, 0, r.stderr)
        open(os.path.join(archive, "files.skipped.txt"), "w").close()
        r = cli(["list-files", archive])
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assertEqual(len(r.stdout.decode().splitlines()), 4)
        self.assertIn(b"files.sha256 is partial; see files.skipped.txt", r.stderr)

    def test_list_files_says_why_an_image_catalog_is_partial(self):
        # Beach.jpg's first cluster set to 0: the file is known only by its directory entry.
        with open(self.image, "rb") as f:
            data = bytearray(f.read())
        entry = data.find(b"BEACH   JPG")
        self.assertGreater(entry, 0)
        data[entry + 20:entry + 22] = data[entry + 26:entry + 28] = b"\0\0"
        damaged = os.path.join(self.work.name, "damaged-card.img")
        with open(damaged, "wb") as f:
            f.write(data)
        archive, _ = self.fresh(damaged)
        r = cli(["list-files", archive])
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assertIn(b"  volume-1/Photos/Beach.jpg\n", r.stdout)
        self.assertIn(b"image-files.tsv is partial: the data of some files or volumes could not be read; "
                      b"catalog-files names them", r.stderr)

    def test_index_files_leaves_out_names_list_files_would_refuse(self):
        # Linux holds these names; one line of them would make the whole list unreadable.
        tree = os.path.join(self.work.name, "odd-names")
        names = {b"kept.txt": b"kept\n", b"bad\xff.txt": b"not UTF-8\n", b"ends with space ": b"space\n",
                 b"Kept.TXT": b"same name but for case\n"}
        for name, data in names.items():
            os.makedirs(tree, exist_ok=True)
            with open(os.path.join(os.fsencode(tree), name), "wb") as f:
                f.write(data)
        os.chmod(tree, 0o755)
        archive, root = self.fresh()
        r = cli(["index-files", archive, tree])
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertRegex(r.stdout.decode(), r"^files_indexed=1 ")
        skipped = read_bytes(os.path.join(archive, "files.skipped.txt"))
        for fault in (b"relative path component is not valid UTF-8", b"name contains a Windows-ambiguous path component",
                      b"name differs from a listed name only in letter case"):
            self.assertIn(b"not listed (" + fault, skipped)
        # The console and archive.log escape the name's stray byte as files.skipped.txt does.
        bad_line = next(line for line in skipped.splitlines() if line.endswith(b"/bad\\xff.txt"))
        with open(os.path.join(archive, "archive.log"), "rb") as f:
            archive_log = f.read()
        for log in (r.stderr, archive_log):
            self.assertIn(b"WARN  skipping filesystem entry: " + bad_line + b"\n", log)
            self.assertNotIn(b"\xff", log)

        r = cli(["list-files", archive])
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assertIn(b"files.sha256 is partial; see files.skipped.txt", r.stderr)
        self.assertEqual([line.split(b"  ", 1)[1] for line in r.stdout.splitlines()], [b"Kept.TXT"])
        r = cli(["search", "--root", root, "--query", "kept"])
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn(b"  Kept.TXT  [", r.stdout)

    def test_search_finds_a_file_in_an_archive_and_its_replicas(self):
        archive, root, _ = self.indexed()
        replica = os.path.join(root, "replica")
        subprocess.run(["cp", "-a", archive, replica], check=True)
        other, other_root = self.fresh()  # an archive of the same image: the same ID, a copy too
        digest = read_bytes(os.path.join(archive, "files.sha256")).decode().split("  Photos/Beach.jpg")[0][-64:]
        for args in (["--query", "beach"], ["--query", "PHOTOS\\beach", "--path"], ["--query", digest.upper()],
                     ["--sha256", "--query", digest], ["--sha256", "--path", "--query", "Beach.jpg"]):
            with self.subTest(args=args):
                r = cli(["--porcelain", "search", "--root", root, "--root", other_root] + args)
                self.assertEqual(r.returncode, 0, r.stderr)
                got = events(r.stdout)
                files = [e for e in got if e["e"] == "file"]
                self.assertEqual(len(files), 1, got)
                self.assertEqual((files[0]["path"], files[0]["sha256"], files[0]["partial"]),
                                 ("Photos/Beach.jpg", digest, False))
                self.assertEqual(files[0]["archive"], os.path.realpath(archive))
                self.assertEqual(sorted(files[0]["replicas"]),
                                 sorted(os.path.realpath(p) for p in (archive, replica, other)))
                self.assertIn({"e": "result", "cmd": "search", "matches": 1}, got)
        r = cli(["search", "--root", root, "--query", "todo"])
        self.assertEqual(r.returncode, 0, r.stderr)
        line = r.stdout.decode()
        self.assertTrue(line.endswith("  notes/todo list.txt  [" + os.path.realpath(archive) + "]\n"), line)
        r = cli(["--porcelain", "search", "--root", root, "--query", "absent"])
        self.assertEqual((r.returncode, [e for e in events(r.stdout) if e["e"] in ("file", "result")]),
                         (0, [{"e": "result", "cmd": "search", "matches": 0}]))

    def test_a_refusal_in_one_archive_names_it_as_the_root_was_given(self):
        # A catalog that differs from its listed digest: the search stops, naming the archive by
        # the root as typed, tidied, and the archive's folder in it.
        root = os.path.join(self.work.name, "refusing")
        archive = capture_image(self.image, root, catalog=True)
        with open(os.path.join(archive, "image-files.tsv"), "ab") as f:
            f.write(b"\n")
        # (the root as typed, the working folder, the archive as named)
        cases = [
            ("./" + os.path.basename(root) + "//", self.work.name,
             os.path.basename(root) + "/" + os.path.basename(archive)),
            (".", root, os.path.basename(archive)),
        ]
        for given, cwd, named in cases:
            with self.subTest(given):
                r = run([CLI, "search", "--root", given, "--query", "beach"], unprivileged=True, cwd=cwd,
                        stdin=subprocess.DEVNULL)
                self.assertEqual(r.returncode, 2, r.stderr)
                self.assertTrue(r.stderr.decode().endswith(
                    "] ERROR cannot search the archive %s: untrusted image catalog: stored SHA-256 mismatch for "
                    "image-files.tsv\n" % named), r.stderr)
                self.assertEqual(r.stdout, b"")

    def test_console_values_from_an_archive_show_control_characters_escaped(self):
        """The archive's owner names its folder, writes its status file and, capturing an image
        file, names the drive model: on every command's console lines their control characters
        (C0, DEL, C1) are shown as the log shows them, and no terminal sequence gets through."""
        hostile = "\x1b]2;owned\x07\r\x1b[2J\x7f\x9b"

        def escaped(text):
            return "".join("\\x%02x" % ord(c) if ord(c) < 0x20 or 0x7F <= ord(c) <= 0x9F else c for c in text)

        image = os.path.join(self.work.name, "card" + hostile + ".img")
        shutil.copyfile(self.image, image)
        made, root = self.fresh(image)
        archive = os.path.join(os.path.realpath(root), "arch-" + hostile)
        os.rename(made, archive)
        with open(os.path.join(archive, "ARCHIVE_STATUS.txt"), "w", encoding="utf-8") as f:
            f.write("state=complete" + hostile + "\nupdated_utc=2024-05-01" + hostile + "\n")
        shown, model = escaped(archive), escaped("card" + hostile + ".img")
        status = ["status=complete" + escaped(hostile), "status_updated_utc=2024-05-01" + escaped(hostile)]
        cases = [
            (["info", archive], ["archive=" + shown] + status),
            (["health", archive], ["archive=" + shown] + status),
            (["search", "--root", root, "--query", "beach"], []),
        ]
        for args, lines in cases:
            with self.subTest(args[0]):
                r = cli(args)
                text = r.stdout.decode("utf-8")
                self.assertEqual([c for c in text if (ord(c) < 0x20 and c != "\n") or 0x7F <= ord(c) <= 0x9F], [],
                                 text)
                for line in lines:
                    self.assertIn(line, text.splitlines())
                if args[0] == "search":
                    self.assertEqual(r.returncode, 0, r.stderr)
                    self.assertTrue(text.endswith("  volume-1/Photos/Beach.jpg  [" + shown + "]\n"), text)
                else:
                    self.assertIn(" model=" + model, text)

    def test_usage_faults(self):
        cases = [
            (["list-files"], "list-files requires an archive directory"),
            (["list-files", "a", "b"], "list-files requires an archive directory"),
            (["search", "--query", "x"], "search requires --root and --query"),
            (["search", "--root", "/tmp"], "search requires --root and --query"),
            (["search", "--query", "x", "--root"], "missing value for --root"),
            (["search", "--name", "x"], "unknown argument: --name"),
            (["index-files", "a"], "index-files requires <archive-dir> and <mounted-root>"),
            (["index-files", "a", "b", "c"], "unknown argument: c"),
            (["index-files", self.work.name, self.tree],
             "not an archive directory (no manifest.toml): " + self.work.name),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                r = cli(args)
                self.assertEqual(r.returncode, 2, r.stderr)
                self.assertIn(message.encode(), r.stderr)
                self.assertEqual(r.stdout, b"")

    def test_index_files_reports_its_phases_and_stops_on_a_replaced_chunk(self):
        archive, _ = self.fresh()
        r = cli(["--porcelain", "index-files", archive, self.tree])
        self.assertEqual(r.returncode, 0, r.stderr)
        got = events(r.stdout)
        self.assertEqual([(e["name"], e["index"], e["total"]) for e in got if e["e"] == "phase"],
                         [("chunk-check", 1, 4), ("index", 2, 4), ("sha256-list", 3, 4), ("verify", 4, 4)])
        result = [e for e in got if e["e"] == "result"][0]
        self.assertEqual((result["cmd"], result["files_indexed"]), ("index-files", 4))

        listed = read_bytes(os.path.join(archive, "MANIFEST.sha256"))
        chunk = os.path.join(archive, "image.img.zst.part0001")
        os.chmod(chunk, 0o666)
        with open(chunk, "r+b") as f:
            f.seek(100)
            byte = f.read(1)
            f.seek(100)
            f.write(bytes([byte[0] ^ 1]))
        r = cli(["index-files", archive, self.tree])
        self.assertEqual(r.returncode, 2)
        self.assertIn(b"chunk image.img.zst.part0001 SHA-256 mismatch", r.stderr)
        self.assertTrue(status(archive)["detail"].startswith("file index failed: chunk image.img.zst.part0001 SHA-256"))
        # only the failed status's line follows it, so an archive that verified still would
        self.assertEqual(without_status(read_bytes(os.path.join(archive, "MANIFEST.sha256"))), without_status(listed))

    def test_index_files_never_blesses_an_edited_listed_file(self):
        archive, _ = self.fresh()
        listed = read_bytes(os.path.join(archive, "MANIFEST.sha256"))
        with open(os.path.join(archive, "SUMMARY.txt"), "a") as f:
            f.write("edited\n")
        r = cli(["index-files", archive, self.tree])
        self.assertEqual(r.returncode, 2)
        self.assertIn(b"refusing to replace MANIFEST.sha256 because stored SHA-256 mismatch for SUMMARY.txt", r.stderr)
        self.assertFalse(os.path.exists(os.path.join(archive, "files.sha256")))
        # only the failed status's line follows it, so an archive that verified still would
        self.assertEqual(without_status(read_bytes(os.path.join(archive, "MANIFEST.sha256"))), without_status(listed))
        self.assertEqual(status(archive)["state"], "failed")


class CaseKeepingVolume(unittest.TestCase):
    """ext4 keeps letter case: docs/readme.txt and docs/README.TXT are two files, and search, which
    matches without regard to case, shows each under its own path, once, beside its replica."""
    FILES = {"docs/readme.txt": b"lower\n", "docs/README.TXT": b"UPPER CASE!!\n", "docs/other.txt": b"other\n"}

    @classmethod
    def setUpClass(cls):
        if shutil.which("mkfs.ext4") is None:
            raise unittest.SkipTest("skipped: mkfs.ext4 is not installed")
        cls.work = tempdir()
        os.chmod(cls.work.name, 0o755)
        tree = os.path.join(cls.work.name, "tree")
        for rel, data in cls.FILES.items():
            os.makedirs(os.path.join(tree, os.path.dirname(rel)), exist_ok=True)
            with open(os.path.join(tree, rel), "wb") as f:
                f.write(data)
        image = os.path.join(cls.work.name, "ext4.img")
        subprocess.run(["mkfs.ext4", "-q", "-F", "-b", "4096", "-d", tree, image, "8M"], check=True,
                       capture_output=True)
        cls.root = os.path.join(cls.work.name, "root")
        cls.archive = capture_image(image, cls.root, catalog=True)

    @classmethod
    def tearDownClass(cls):
        cls.work.cleanup()

    def catalog_sizes(self):
        """{listed path: size} of the catalog's file rows, as search and list-files name them."""
        r = cli(["catalog-files", self.archive])
        self.assertEqual(r.returncode, 0, r.stderr)
        _, rows, _, _ = parse_catalog(r.stdout.decode())
        return {"volume-%d/%s" % (volume, path): row["size"] for (volume, path, _), row in rows.items()
                if row["kind"] == "file"}

    def search(self, query):
        r = cli(["--porcelain", "search", "--root", self.root, "--query", query])
        self.assertEqual(r.returncode, 0, r.stderr)
        got = events(r.stdout)
        files = [e for e in got if e["e"] == "file"]
        self.assertIn({"e": "result", "cmd": "search", "matches": len(files)}, got)
        plain = cli(["search", "--root", self.root, "--query", query])
        self.assertEqual(plain.returncode, 0, plain.stderr)
        return files, plain.stdout.decode().splitlines()

    def test_each_name_is_a_hit_of_its_own_once_beside_a_replica(self):
        sizes = self.catalog_sizes()
        pair = {"volume-1/docs/readme.txt": 6, "volume-1/docs/README.TXT": 13}
        self.assertEqual({path: sizes[path] for path in pair}, pair)
        cases = [("readme.txt", pair), ("README.TXT", pair), ("readme", pair),
                 ("docs/", dict(pair, **{"volume-1/docs/other.txt": 6}))]
        replica = os.path.join(self.root, "replica")
        for copies in (1, 2):
            if copies == 2:
                subprocess.run(["cp", "-a", self.archive, replica], check=True)
                self.addCleanup(shutil.rmtree, replica)
            dirs = sorted(os.path.realpath(p) for p in [self.archive, replica][:copies])
            for query, expected in cases:
                with self.subTest(query=query, copies=copies):
                    files, lines = self.search(query)
                    paths = [e["path"] for e in files]
                    self.assertEqual(sorted(paths), sorted(expected))
                    self.assertEqual({path: sizes[path] for path in paths}, expected)
                    for e in files:
                        self.assertEqual((e["sha256"], e["state"], e["volume"], e["partial"]), ("", "intact", 1, False))
                        self.assertEqual(sorted(e["replicas"]), dirs)
                    self.assertEqual(sorted(lines),
                                     sorted("  %s  [%s]" % (path, os.path.realpath(self.archive)) for path in expected))


if __name__ == "__main__":
    unittest.main()
