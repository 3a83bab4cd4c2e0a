"""browse --volume/--path, extract-files and the reader-worker relay end to end: FAT volumes made by
mkfs.fat and filled with mtools (tools/make_fat_fixtures.py), whole or inside GPT and MBR disks,
are archived with `archive --from-image`; what browse lists and extract-files writes is compared
with what sleuthkit (fls, tsk_recover, icat) reads in the same volumes."""
import hashlib
import json
import os
import shutil
import subprocess
import unittest

from ovl_e2e import CLI, capture_image, events, make_fat_disks, open_folder, read_bytes, run, tempdir

MiB = 1 << 20
NOBODY = 65534


def cli(args, unprivileged=True, env=None, cwd=None):
    return run([CLI] + args, unprivileged=unprivileged, stdin=subprocess.DEVNULL, env=env, cwd=cwd)


def sha256(data):
    return hashlib.sha256(data).hexdigest()


def host_tree(root):
    """{relative path: SHA-256 of the file, or None for a folder} of a folder on the host."""
    tree = {}
    for folder, dirs, files in os.walk(root):
        rel = os.path.relpath(folder, root)
        for d in dirs:
            tree[os.path.normpath(os.path.join(rel, d))] = None
        for f in files:
            tree[os.path.normpath(os.path.join(rel, f))] = sha256(read_bytes(os.path.join(folder, f)))
    return tree


def read_tree(path, other="o"):
    """{path: None for a folder, (size, sha256) for a file, `other` for an entry that is not
    extracted} from a fixture's "<name>.tree" lines ("d<TAB>path", "f<TAB>path<TAB>size<TAB>sha256"
    or "<other><TAB>path")."""
    entries = {}
    with open(path, encoding="utf-8") as f:
        for line in f.read().splitlines():
            fields = line.split("\t")
            entries[fields[1]] = (int(fields[2]), fields[3]) if fields[0] == "f" else {"d": None, other: other}[fields[0]]
    return entries


def report_lines(out):
    """The extraction report, each line parsed on its own (strict UTF-8)."""
    text = read_bytes(os.path.join(out, "extraction-report.ndjson")).decode("utf-8")
    assert text.endswith("\n")
    return [json.loads(line) for line in text[:-1].split("\n")]


class BlankArchive(unittest.TestCase):
    """An archive of a blank 1 MiB image: its one volume has no filesystem."""

    @classmethod
    def setUpClass(cls):
        cls.work = tempdir()
        os.chmod(cls.work.name, 0o755)
        image = os.path.join(cls.work.name, "blank.img")
        with open(image, "wb") as f:
            f.truncate(MiB)
        cls.archive = capture_image(image, os.path.join(cls.work.name, "captured"))
        cls.outputs = open_folder(os.path.join(cls.work.name, "outputs"))

    @classmethod
    def tearDownClass(cls):
        cls.work.cleanup()


class ExtractFilesCommandLine(BlankArchive):
    """The refusals that come before any filesystem is read."""


    def test_usage_faults(self):
        a, out = self.archive, os.path.join(self.outputs, "o")
        usage = "extract-files requires <archive-dir> <new-output-dir> --volume N --path <file-or-folder>"
        select = "select --volume N and --path (use / for the root)"
        cases = [
            (["extract-files"], usage),
            (["extract-files", a], usage),
            (["extract-files", a, out], select),
            (["extract-files", a, out, "--volume", "1"], select),
            (["extract-files", a, out, "--path", "/"], select),
            (["extract-files", a, out, "--volume", "257", "--path", "/"], "volume number must be between 1 and 256"),
            (["extract-files", a, out, "--volume", "1", "--path", "a//b"], "unsafe image path: a//b\n"),
            (["extract-files", a, out, "--volume", "1", "--path", "/", "--force"], "unknown argument: --force"),
            # the checks passed: the blank image's one volume has no reader
            (["extract-files", a, out, "--volume", "1", "--path", "/"],
             "unsupported filesystem; use whole-image extract or mounting for this volume"),
            (["extract-files", a, out, "--volume", "2", "--path", "/"],
             "volume number not found; run browse without --volume to list volumes"),
        ]
        for args, message in cases:
            with self.subTest(args=args[3:]):
                r = cli(args)
                self.assertEqual(r.returncode, 2, r.stderr)
                self.assertIn(message.encode(), r.stderr)
                self.assertFalse(os.path.exists(out))

    def test_an_output_inside_the_archive_is_refused_in_every_spelling(self):
        a = self.archive
        link = os.path.join(self.outputs, "to-archive")
        if not os.path.islink(link):
            os.symlink(a, link)
        parent, name = os.path.split(a)
        for output in [a, os.path.join(a, "out"), os.path.join(a, "new", "deeper"), os.path.join(link, "out"),
                       os.path.join(parent, ".", name, "..", name, "out")]:
            with self.subTest(output=output):
                r = cli(["extract-files", a, output, "--volume", "1", "--path", "/"])
                self.assertEqual(r.returncode, 2, r.stderr)
                self.assertIn(b"extraction output must be outside the archive", r.stderr)
        self.assertEqual(sorted(os.listdir(a)), sorted(n for n in os.listdir(a) if n != "out"))
        self.assertFalse(os.path.exists(os.path.join(a, "out")))

    @unittest.skipUnless(os.geteuid() == 0, "skipped: the refusal of root needs a root test run")
    def test_root_is_refused_before_the_arguments_are_read(self):
        r = cli(["extract-files", "/nonexistent", "/nonexistent/out", "--color"], unprivileged=False)
        self.assertEqual(r.returncode, 2)
        self.assertIn(b"browse and extract-files must run from a terminal without administrator or root privileges",
                      r.stderr)


class ReaderWorker(BlankArchive):
    """The relay runs the reading command in a child without root's rights."""


    def worker(self, args, sudo_user=True, cwd=None):
        env = dict(os.environ)
        env.pop("SUDO_UID", None)
        env.pop("SUDO_GID", None)
        env.pop("PKEXEC_UID", None)
        if sudo_user:
            env.update(SUDO_UID=str(NOBODY), SUDO_GID=str(NOBODY))
        return cli(args, unprivileged=os.geteuid() != 0, env=env, cwd=cwd)

    def test_only_reading_commands_are_accepted(self):
        cases = [(["reader-worker"], "reader-worker requires browse, extract-files or catalog-files"),
                 (["reader-worker", "verify", self.archive], "reader-worker only accepts filesystem reading commands"),
                 (["reader-worker", "Browse", self.archive], "reader-worker only accepts filesystem reading commands")]
        for args, message in cases:
            with self.subTest(args=args):
                r = self.worker(args)
                self.assertEqual(r.returncode, 2, r.stderr)
                self.assertIn(message.encode(), r.stderr)
                self.assertEqual(r.stdout, b"")
                porcelain = self.worker(["--porcelain"] + args)
                self.assertEqual(porcelain.returncode, 2)
                # the worker opens the event stream itself when the child never started one
                self.assertEqual([e["e"] for e in events(porcelain.stdout)], ["hello", "log", "done"])

    def test_the_childs_output_and_exit_code_are_relayed(self):
        direct = cli(["--porcelain", "browse", self.archive])
        relayed = self.worker(["--porcelain", "reader-worker", "browse", self.archive])
        self.assertEqual(relayed.returncode, 0, relayed.stderr)
        # the child's own stream, hello to done, is the whole output: the worker adds nothing
        self.assertEqual([e for e in events(relayed.stdout) if e["e"] != "log"],
                         [e for e in events(direct.stdout) if e["e"] != "log"])
        # in console mode the child gets no --porcelain
        console = self.worker(["reader-worker", "browse", self.archive])
        self.assertEqual(console.returncode, 0, console.stderr)
        self.assertEqual(console.stdout, cli(["browse", self.archive]).stdout)
        # a child that fails without writing: its code, its message on its own standard error
        failed = self.worker(["reader-worker", "browse", self.archive, "--volume", "9"])
        self.assertEqual(failed.returncode, 2)
        self.assertEqual(failed.stdout, b"")
        self.assertIn(b"volume number not found", failed.stderr)

    def test_the_child_starts_in_the_root_folder_and_reaches_a_relatively_named_archive(self):
        """An archive named from the caller's folder is named so to the child too, which starts in
        the root folder. Run by root, the child reaches only what its account may reach by the
        archive's whole path: a copy that root's private folder holds is out of its reach, though
        it is open to all and root's working folder is inside it."""
        absolute = self.worker(["reader-worker", "browse", self.archive])
        self.assertEqual(absolute.returncode, 0, absolute.stderr)
        relative = self.worker(["reader-worker", "browse", os.path.basename(self.archive)],
                               cwd=os.path.dirname(self.archive))
        self.assertEqual((relative.returncode, relative.stdout), (0, absolute.stdout), relative.stderr)
        if os.geteuid() != 0:
            return
        private = os.path.join(self.work.name, "root-private")
        os.mkdir(private, 0o700)
        opened = open_folder(os.path.join(private, "open"))
        shutil.copytree(self.archive, os.path.join(opened, "copy"))
        subprocess.run(["chmod", "-R", "a+rX", opened], check=True)
        r = self.worker(["reader-worker", "browse", "copy"], cwd=opened)
        self.assertNotEqual(r.returncode, 0, r.stdout)
        self.assertEqual(r.stdout, b"")
        self.assertIn(os.path.join(opened, "copy").encode(), r.stderr)

    @unittest.skipUnless(os.geteuid() == 0, "skipped: dropping to the invoking user needs a root test run")
    def test_as_root_the_child_runs_as_the_invoking_user_and_never_as_root(self):
        r = self.worker(["reader-worker", "browse", self.archive])
        self.assertEqual(r.returncode, 0, r.stderr)  # browse refuses root: the child was not root
        # Root reached without sudo (a root login, su -, a service): the child runs as nobody,
        # or as the account the settings name; one that does not exist is refused.
        with tempdir() as config:
            env = dict(os.environ, XDG_CONFIG_HOME=config)
            for name in ("SUDO_UID", "SUDO_GID", "PKEXEC_UID"):
                env.pop(name, None)
            r = cli(["reader-worker", "browse", self.archive], unprivileged=False, env=env)
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertIn(b"steps that must not run as root run as the account nobody", r.stderr)
            os.makedirs(os.path.join(config, "Ostrandvale"))
            with open(os.path.join(config, "Ostrandvale", "settings.txt"), "w") as f:
                f.write("unprivileged-account = ovl-no-such-account\n")
            r = cli(["reader-worker", "browse", self.archive], unprivileged=False, env=env)
            self.assertEqual(r.returncode, 2)
            self.assertIn(b"the account ovl-no-such-account, which runs the steps that must not run as root, does "
                          b"not exist: name an existing account with \"unprivileged-account = <name>\" in the "
                          b"settings file " + os.path.join(config, "Ostrandvale", "settings.txt").encode(), r.stderr)
            self.assertEqual(r.stdout, b"")


class FatVolumes(unittest.TestCase):
    """Real FAT12, FAT16 and FAT32 volumes, whole and inside GPT and MBR-logical partitions, made by
    tools/make_fat_fixtures.py. The fixtures hold a 65-level path, one level more than an
    extraction takes, so whole-volume extractions run on copies without that folder (removed
    with mdeltree and listed again with sleuthkit)."""

    DISKS = ("fat12", "fat16", "fat32", "gpt-fat", "mbr-fat")

    @classmethod
    def setUpClass(cls):
        for tool in ("mkfs.fat", "mcopy", "mdeltree", "sgdisk", "sfdisk", "fls", "tsk_recover", "icat", "istat",
                     "fsstat"):
            if shutil.which(tool) is None:
                raise unittest.SkipTest(f"skipped: {tool} is not installed")
        cls.work = tempdir()
        os.chmod(cls.work.name, 0o755)
        cls.disks = make_fat_disks(cls.work.name, cls.DISKS)
        cls.archives = {}
        cls.outputs = open_folder(os.path.join(cls.work.name, "outputs"))
        cls.count = 0

    @classmethod
    def tearDownClass(cls):
        cls.work.cleanup()

    @classmethod
    def place(cls, name):
        with open(os.path.join(cls.disks, name + ".volume")) as f:
            return tuple(int(x) for x in f.read().split())

    def tree(self, name):
        """{path: None for a folder, (size, sha256) for a file} as sleuthkit reads the volume."""
        return read_tree(os.path.join(self.disks, name + ".tree"))

    def archive(self, name):
        """The archive of disk `name` and the number browse gives its FAT volume; skips until the
        FAT reader names the volume."""
        if name not in self.archives:
            self.archives[name] = capture_image(os.path.join(self.disks, name + ".img"),
                                                os.path.join(self.work.name, "out-" + name))
        archive = self.archives[name]
        r = cli(["--porcelain", "browse", archive])
        self.assertEqual(r.returncode, 0, r.stderr)
        offset, length = self.place(name.replace("-shallow", ""))
        for e in events(r.stdout):
            if e["e"] == "image-volume" and (e["offset"], e["length"]) == (offset, length) and e["filesystem"] == "FAT":
                return archive, e["number"]
        self.skipTest("skipped: the FAT reader does not name this volume yet")

    def new_output(self):
        type(self).count += 1
        return os.path.join(self.outputs, f"x{self.count}")

    def test_browse_lists_each_folder_as_fls_does(self):
        for name in self.DISKS:
            with self.subTest(disk=name):
                archive, number = self.archive(name)
                truth = self.tree(name)
                folders = [""] + [p for p, v in truth.items() if v is None and (p.count("/") < 3 or "leaf" in p or
                                                                             p.count("/") == 63)]
                for folder in folders:
                    r = cli(["--porcelain", "browse", archive, "--volume", str(number), "--path", folder or "/"])
                    self.assertEqual(r.returncode, 0, r.stderr)
                    listed = {e["path"]: (None if e["directory"] else e["size"])
                              for e in events(r.stdout) if e["e"] == "image-file"}
                    expected = {p: (None if v is None else v[0]) for p, v in truth.items()
                                if os.path.dirname(p) == folder}
                    self.assertEqual(listed, expected, folder)
                console = cli(["browse", archive, "--volume", str(number), "--path", "many"]).stdout.decode()
                self.assertIn("FILE  many/entry number 007.txt  8\n", console)

    def test_browsing_a_file_names_its_path(self):
        archive, number = self.archive("gpt-fat")
        deep = "d1/d2/d3/d4/d5/d6/d7/d8/deep.txt"
        r = cli(["browse", archive, "--volume", str(number), "--path", deep])
        self.assertEqual(r.returncode, 2, r.stderr)
        errors = [line.split("] ERROR ", 1)[1] for line in r.stderr.decode().splitlines() if "] ERROR " in line]
        self.assertEqual(errors, ["path is not a directory: " + deep])
        self.assertEqual(r.stdout, b"")

    def test_extracting_the_whole_volume_writes_every_file_as_sleuthkit_reads_it(self):
        for name in self.DISKS:
            with self.subTest(disk=name):
                archive, number = self.archive(name + "-shallow")
                out = self.new_output()
                r = cli(["--porcelain", "extract-files", archive, out, "--volume", str(number), "--path", "/"])
                self.assertEqual(r.returncode, 0, r.stderr)
                truth = self.tree(name + "-shallow")
                written = host_tree(os.path.join(out, "files"))
                self.assertEqual(written, {p: (None if v is None else v[1]) for p, v in truth.items()})
                self.assertEqual(sorted(os.listdir(out)), ["extraction-report.ndjson", "files"])
                lines = report_lines(out)
                self.assertEqual({k: lines[0][k] for k in ("schema", "volume", "selected_path", "gap_fill")},
                                 {"schema": "ostrandvale-file-extraction-v1", "volume": number, "selected_path": "",
                                  "gap_fill": "zero"})
                self.assertRegex(lines[0]["filesystem"], "^FAT(12|16|32)$")
                files = {l["path"]: l for l in lines[1:-1] if l["kind"] == "file"}
                self.assertEqual({p: (l["size"], l["output_sha256"]) for p, l in files.items()},
                                 {p: v for p, v in truth.items() if v is not None})
                self.assertEqual({l["path"] for l in lines[1:-1] if l["kind"] == "directory"},
                                 {p for p, v in truth.items() if v is None})
                self.assertTrue(all(l["state"] == "intact" and l["gaps"] == [] for l in files.values()))
                self.assertEqual(lines[-1], {"complete": True, "files": len(files), "incomplete_files": 0,
                                             "streams": 0, "incomplete_streams": 0})
                result = [e for e in events(r.stdout) if e["e"] == "result"][0]
                self.assertEqual((result["cmd"], result["output"], result["files"], result["incomplete_files"]),
                                 ("extract-files", out, len(files), 0))
                self.assertEqual(len([e for e in events(r.stdout) if e["e"] == "extracted-file"]), len(files))

    def test_a_tree_deeper_than_64_levels_is_refused_before_anything_is_written(self):
        archive, number = self.archive("fat12")
        out = self.new_output()
        r = cli(["extract-files", archive, out, "--volume", str(number), "--path", "/"])
        self.assertEqual(r.returncode, 2)
        self.assertIn(b"extraction exceeds its depth or entry limit", r.stderr)
        self.assertFalse(os.path.exists(out))
        # selected one level down, the same tree fits
        r = cli(["extract-files", archive, out, "--volume", str(number), "--path", "deep"])
        self.assertEqual(r.returncode, 0, r.stderr)
        leaf = "/".join(["deep"] + ["l"] * 63 + ["leaf.txt"])
        self.assertEqual(sha256(read_bytes(os.path.join(out, "files", leaf))), self.tree("fat12")[leaf][1])

    def test_a_single_file_and_a_folder(self):
        archive, number = self.archive("gpt-fat")
        truth = self.tree("gpt-fat")
        out = self.new_output()
        deep = "d1/d2/d3/d4/d5/d6/d7/d8/deep.txt"
        r = cli(["extract-files", archive, out, "--volume", str(number), "--path", deep])
        self.assertEqual(r.returncode, 0, r.stderr)
        folders = {"/".join(deep.split("/")[:i]): None for i in range(1, 9)}
        self.assertEqual(host_tree(os.path.join(out, "files")), {**folders, deep: truth[deep][1]})
        self.assertEqual([l.get("kind") for l in report_lines(out)], [None, "file", None])
        self.assertIn(b"Extracted 1 files; 0 incomplete. Extracted 0 named streams; 0 incomplete. See "
                      b"extraction-report.ndjson in the output folder.", r.stderr)
        out = self.new_output()
        r = cli(["extract-files", archive, out, "--volume", str(number), "--path", "many"])
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(host_tree(os.path.join(out, "files")),
                         {p: (None if v is None else v[1]) for p, v in truth.items() if p.split("/")[0] == "many"})
        # the output folder must be new
        r = cli(["extract-files", archive, out, "--volume", str(number), "--path", "many"])
        self.assertEqual(r.returncode, 2)
        self.assertIn(b"extraction requires a new directory: " + out.encode(), r.stderr)

    def test_unreadable_sectors_inside_one_file_make_it_partial(self):
        name = "fat16-shallow"
        image = os.path.join(self.disks, name + ".img")
        with open(os.path.join(self.disks, name + ".fragmented")) as f:
            sectors = [int(s) for s in f.read().split()]
        bad = sectors[3] * 512  # the file's bytes 1536 to 2047
        size = os.path.getsize(image)
        map_path = os.path.join(self.work.name, "fat16.map")
        with open(map_path, "w") as f:
            f.write("# Mapfile. Created by GNU ddrescue\n0x0     +               1\n")
            f.write("0x%08X  0x%08X  +\n0x%08X  0x%08X  -\n0x%08X  0x%08X  +\n"
                    % (0, bad, bad, 512, bad + 512, size - bad - 512))
        os.chmod(map_path, 0o644)
        self.archives["mapped"] = capture_image(image, os.path.join(self.work.name, "out-mapped"), ["--map", map_path])
        archive = self.archives["mapped"]
        number = 1
        out = self.new_output()
        r = cli(["--porcelain", "extract-files", archive, out, "--volume", str(number), "--path", "/"])
        if r.returncode != 0 and b"use whole-image extract or mounting" in r.stderr:
            self.skipTest("skipped: the FAT reader does not name this volume yet")
        self.assertEqual(r.returncode, 2, r.stderr)
        truth = self.tree(name)
        written = host_tree(os.path.join(out, "files"))
        damaged = "frag/fragmented file.bin"
        self.assertEqual({p: h for p, h in written.items() if p != damaged},
                         {p: (None if v is None else v[1]) for p, v in truth.items() if p != damaged})
        offset = self.place("fat16")[0]
        original = subprocess.run(["icat", "-o", str(offset // 512), image,
                                   [l.split()[1].rstrip(":") for l in subprocess.run(
                                       ["fls", "-r", "-p", image], check=True, capture_output=True
                                   ).stdout.decode().splitlines() if l.endswith(damaged)][0]],
                                  check=True, capture_output=True).stdout
        expected = original[:1536] + bytes(512) + original[2048:]
        self.assertEqual(read_bytes(os.path.join(out, "files", damaged)), expected)
        lines = report_lines(out)
        entry = [l for l in lines if l.get("path") == damaged][0]
        self.assertEqual((entry["state"], entry["gaps"]), ("partial", [{"offset": 1536, "length": 512}]))
        self.assertEqual(entry["output_sha256"], sha256(expected))
        self.assertEqual([l["path"] for l in lines[1:-1] if l.get("state") not in (None, "intact")], [damaged])
        self.assertEqual((lines[-1]["complete"], lines[-1]["incomplete_files"]), (True, 1))
        self.assertFalse(os.path.exists(os.path.join(out, "INCOMPLETE.txt")))
        result = [e for e in events(r.stdout) if e["e"] == "result"][0]
        self.assertEqual((result["cmd"], result["incomplete_files"]), ("extract-files", 1))

    @unittest.skipUnless(os.geteuid() == 0, "skipped: dropping to the invoking user needs a root test run")
    def test_the_reader_worker_extracts_as_the_invoking_user(self):
        archive, number = self.archive("fat12-shallow")
        direct = self.new_output()
        r = cli(["extract-files", archive, direct, "--volume", str(number), "--path", "/"])
        self.assertEqual(r.returncode, 0, r.stderr)
        relayed = self.new_output()
        env = dict(os.environ, SUDO_UID=str(NOBODY), SUDO_GID=str(NOBODY))
        r = cli(["--porcelain", "reader-worker", "extract-files", archive, relayed, "--volume", str(number),
                 "--path", "/"], unprivileged=False, env=env)
        self.assertEqual(r.returncode, 0, r.stderr)
        kinds = [e["e"] for e in events(r.stdout)]
        self.assertEqual((kinds[0], kinds[-1], kinds.count("hello")), ("hello", "done", 1))
        self.assertEqual(host_tree(os.path.join(relayed, "files")), host_tree(os.path.join(direct, "files")))
        self.assertEqual(read_bytes(os.path.join(relayed, "extraction-report.ndjson")),
                         read_bytes(os.path.join(direct, "extraction-report.ndjson")))
        for folder, dirs, files in os.walk(relayed):
            for entry in [folder] + [os.path.join(folder, n) for n in files]:
                self.assertEqual((os.stat(entry).st_uid, os.stat(entry).st_gid), (NOBODY, NOBODY), entry)



if __name__ == "__main__":
    unittest.main()
