"""One folder however it is typed: every command that takes an archive folder, a root folder or an
output folder runs with the folder as "dir", "dir/", "dir//", "./dir/.", a path relative to another
working folder and the absolute path, and must do and record the same for each, and print the same
but for the folder's own name, which is printed tidied as it was typed ("dir", "../dir"); records
name it absolute. A folder named below a working folder whose ancestors the account may not search
is reached as on any other. One healthy
archive of a small FAT image made by mkfs.fat and mtools (with its PAR2 sets, catalog and file
list) and one capture paused after its first chunk serve every row; a command that changes an
archive works on a copy made by cp -a, and one that makes a folder on a new name, at the same place
for each form."""
import json
import os
import re
import shutil
import subprocess
import threading
import time
import unittest

from ovl_e2e import CLI, MiB, as_unprivileged, capture_image, open_folder, run, tempdir, tree_state
import loop_disks

ROOT = os.geteuid() == 0
MTOOLS_ENV = dict(os.environ, MTOOLS_SKIP_CHECK="1", LANG="C.UTF-8", LC_ALL="C.UTF-8")

# (form, the folder `name` in `place` as typed, the working folder below `place` it is typed in)
FORMS = [
    ("absolute", lambda place, name: os.path.join(place, name), "elsewhere"),
    ("plain", lambda place, name: name, ""),
    ("trailing slash", lambda place, name: name + "/", ""),
    ("two slashes", lambda place, name: name + "//", ""),
    ("dots", lambda place, name: "./" + name + "/.", ""),
    ("relative from another folder", lambda place, name: "../" + name, "elsewhere"),
]
FOLDERS = ("archive", "copy", "replica", "mounted", "shelf", "set", "bag", "files", "out", "temp")
# What the place always holds, as the runs found it.
FIXED = ("archive", "replica", "mounted", "shelf", "elsewhere")
# What a run may leave in the place; taken away before the next one.
SCRATCH = ("copy", "set", "bag", "files", "out", "temp", "report.html", "image.img", "history.jsonl")

# What differs from run to run whatever the form: times, durations, free space, the ID a new
# capture draws, the loop device and temporary file a mount is given.
VARYING = [
    (re.compile(rb"\d{4}-\d\d-\d\d(T\d\d:\d\d:\d\d(\.\d+)?Z)?"), b"<time>"),
    (re.compile(rb"[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}"), b"<id>"),
    (re.compile(rb"\d+(\.\d+)? ?(ms|s|MiB/s|KiB/s|GiB/s|B/s)\b"), b"<duration>"),
    (re.compile(rb"\d+\.\d\d [KMGTP]iB"), b"<size>"),
    (re.compile(rb'"(available_bytes|free_bytes)":\d+'), rb'"\1":0'),
    (re.compile(rb"/dev/loop\d+"), b"<loop>"),
    (re.compile(rb"ovl-mount-[0-9a-f]+"), b"ovl-mount-<name>"),
]


def masked(data):
    for pattern, mask in VARYING:
        data = pattern.sub(mask, data)
    return data


def events(stdout):
    """The run's events, its progress left out (how often it is told depends on the machine)."""
    found = [json.loads(masked(line)) for line in stdout.splitlines()]
    return [e for e in found if e["e"] != "progress"]


def history(path):
    """The history's records without their times; None where the run wrote none."""
    if not os.path.exists(path):
        return None
    with open(path, encoding="utf-8") as f:
        records = [json.loads(line) for line in f]
    for record in records:
        record.pop("checked_utc")
        record.pop("duration_ms")
    return records


# Printed paths that end where a folder's own name ends ("in archive...", "archive:").
END = rb"""(?=[\s"':,;.)\]]|$)"""
# What names a place absolute whatever the form: the log file a run opens in an archive, and
# doctor's free space of the output folder.
ABSOLUTE = (b"Log file opened: ",)
ABSOLUTE_CHECKS = ("output_space",)


def respelled(value, spellings, below):
    """`value` (bytes, text or parsed JSON) with each folder's absolute path spelled as the form
    prints it. With `below` a path inside the folder is respelled too; without, only the folder
    itself (a search finds the archives inside a root under their canonical paths)."""
    if isinstance(value, dict):
        if value.get("e") == "check" and value.get("name") in ABSOLUTE_CHECKS:
            return value
        return {key: respelled(item, spellings, below) for key, item in value.items()}
    if isinstance(value, list):
        return [respelled(item, spellings, below) for item in value]
    if isinstance(value, str):
        return os.fsdecode(respelled(os.fsencode(value), spellings, below))
    if isinstance(value, bytes) and b"\n" in value:
        return b"\n".join(respelled(line, spellings, below) for line in value.split(b"\n"))
    if isinstance(value, bytes) and not any(marker in value for marker in ABSOLUTE):
        for absolute, shown in sorted(spellings.items(), key=lambda pair: -len(pair[0])):
            end = rb"(?=/)|" + END if below else END
            value = re.sub(re.escape(os.fsencode(absolute)) + rb"(?:" + end + rb")",
                           lambda _, text=os.fsencode(shown): text, value)
    return value


def give_to_nobody(path):
    if ROOT:
        subprocess.run(["chown", "-R", "65534:65534", path], check=True)


class FolderForms(unittest.TestCase):
    maxDiff = None

    @classmethod
    def setUpClass(cls):
        for tool in ("mkfs.fat", "mcopy", "openssl"):
            if shutil.which(tool) is None:
                raise unittest.SkipTest(f"skipped: {tool} is not installed")
        cls.work = tempdir()
        work = os.path.realpath(cls.work.name)
        os.chmod(work, 0o755)
        # The place every form names its folders in, the unprivileged runs' own.
        cls.place = place = os.path.join(work, "place")
        os.makedirs(os.path.join(place, "elsewhere"))
        os.makedirs(os.path.join(place, "shelf"))
        mounted = os.path.join(place, "mounted")
        os.makedirs(os.path.join(mounted, "docs"))
        for name, data in (("readme.txt", b"top\n"), ("docs/a.txt", b"hello\n")):
            with open(os.path.join(mounted, name), "wb") as f:
                f.write(data)
        # 24 MiB: the paused capture commits its first 16 MiB and stops before the rest.
        cls.image = os.path.join(work, "card.img")
        with open(cls.image, "wb") as f:
            f.truncate(24 * MiB)
        subprocess.run(["mkfs.fat", cls.image], check=True, capture_output=True)
        subprocess.run(["mcopy", "-s", "-i", cls.image, os.path.join(mounted, "docs"),
                        os.path.join(mounted, "readme.txt"), "::/"], check=True, capture_output=True, env=MTOOLS_ENV)
        made = capture_image(cls.image, os.path.join(work, "made"), par2=True, catalog=True)
        cls.healthy = os.path.join(work, "healthy")
        os.rename(made, cls.healthy)
        give_to_nobody(place)
        check = run([CLI, "index-files", cls.healthy, mounted], unprivileged=True, stdin=subprocess.DEVNULL)
        assert check.returncode == 0, check.stderr
        for name in ("archive", "replica", os.path.join("shelf", "archive")):
            subprocess.run(["cp", "-a", cls.healthy, os.path.join(place, name)], check=True)
        cls.paused = cls.paused_capture(os.path.join(work, "pausing"))
        cls.certificate(os.path.join(work, "data"))
        give_to_nobody(place)

    @classmethod
    def tearDownClass(cls):
        cls.work.cleanup()

    @classmethod
    def paused_capture(cls, root):
        """A capture that paused after its first chunk and was cancelled there: a resume finishes it."""
        control = open_folder(os.path.join(root, "control"))
        out = open_folder(os.path.join(root, "out"))
        open(os.path.join(control, "pause"), "w").close()
        argv = as_unprivileged([CLI, "--porcelain", "--control-dir", control, "archive", "--from-image", cls.image,
                                "--out", out, "--zstd-level", "1", "--chunk-size-gib", "1", "--frame-span-mib", "4"])
        capture = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
        lines = []
        reader = threading.Thread(target=lambda: lines.extend(capture.stdout), daemon=True)
        reader.start()
        deadline = time.monotonic() + 120
        while not any(b'"state":"paused"' in line for line in list(lines)):
            assert capture.poll() is None and time.monotonic() < deadline, b"".join(lines)
            time.sleep(0.01)
        open(os.path.join(control, "cancel"), "w").close()
        assert capture.wait(timeout=120) == 4
        reader.join(timeout=10)
        capture.stdout.close()
        found = [os.path.join(out, n) for n in os.listdir(out)]
        assert len(found) == 1 and os.path.exists(os.path.join(found[0], "capture-state.toml")), found
        return found[0]

    @classmethod
    def certificate(cls, data):
        store = os.path.join(data, "ostrandvale", "certs")
        os.makedirs(store)
        cert = os.path.join(store, "signer.crt")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                        "-days", "3650", "-subj", "/CN=Folder Forms", "-keyout", os.path.join(store, "signer.key"),
                        "-out", cert], check=True, capture_output=True)
        printed = subprocess.run(["openssl", "x509", "-noout", "-fingerprint", "-sha256", "-in", cert], check=True,
                                 capture_output=True, text=True).stdout
        cls.fingerprint = printed.strip().split("=", 1)[1].replace(":", "").lower()
        cls.data = data
        give_to_nobody(data)

    def fresh(self, copy):
        """Clears what the last run left and lays out what the next one starts from."""
        for name in SCRATCH:
            path = os.path.join(self.place, name)
            if os.path.isdir(path):
                shutil.rmtree(path)
            elif os.path.lexists(path):
                os.remove(path)
        made = [os.path.join(self.place, "out"), os.path.join(self.place, "temp")]
        for folder in made:
            os.mkdir(folder)
        if copy == "set":
            os.mkdir(os.path.join(self.place, "set"))
            made.append(os.path.join(self.place, "set"))
        if copy is not None:
            # cp -a keeps the archive's owner, the unprivileged user when the test runs as root.
            source = self.paused if copy == "paused" else self.healthy
            target = os.path.join(self.place, "set" if copy == "set" else "", "copy")
            subprocess.run(["cp", "-a", source, target], check=True)
        for folder in made:
            give_to_nobody(folder)

    def left(self):
        """Where the run's outputs landed: every name in the place but the fixed ones."""
        found = []
        for parent, folders, names in os.walk(self.place):
            found += [os.path.relpath(os.path.join(parent, n), self.place) for n in folders + names]
        return sorted(masked(os.fsencode(p)) for p in found if p.split(os.sep)[0] not in FIXED)

    def unmount(self, stdout, cwd):
        for line in stdout.splitlines():
            if line.startswith(b"{") and json.loads(line).get("e") == "mounted":
                run([CLI, "unmount", json.loads(line)["vhd_path"]], check=True, cwd=cwd, stdin=subprocess.DEVNULL)

    def test_every_form_of_a_folder_is_the_same_folder(self):
        place = self.place
        no_root = None if ROOT else "needs root"
        no_loop = loop_disks.missing_requirement()
        rows = [
            # (command line, what the place holds first, who runs it, why it cannot run here)
            ("info {archive}", None, "user", None),
            ("verify {archive} --history {place}/history.jsonl", None, "user", None),
            ("health {archive} --history {place}/history.jsonl", None, "user", None),
            ("signature {archive}", None, "user", None),
            ("report {archive} --out {place}/report.html", None, "user", None),
            ("export-bag {archive} {bag}", None, "user", None),
            ("extract {archive} {place}/image.img", None, "user", None),
            ("browse {archive} --volume 1 --path docs", None, "user", None),
            ("catalog-files {archive}", None, "user", None),
            ("list-files {archive}", None, "user", None),
            ("extract-files {archive} {files} --volume 1 --path docs", None, "user", None),
            ("search --root {shelf} --query readme", None, "user", None),
            ("scheduled-health --root {shelf} --history {place}/history.jsonl", None, "user", None),
            ("doctor --out {out}", None, "user", None),
            ("archive --from-image " + self.image + " --out {out} --zstd-level 1", None, "user", None),
            ("repair {copy} --replica {replica}", "healthy", "user", None),
            ("repair-set --root {set} --history {place}/history.jsonl", "set", "user", None),
            ("index-image {copy}", "healthy", "user", None),
            ("index-files {copy} {mounted}", "healthy", "user", None),
            ("sign {copy} --cert " + self.fingerprint, "healthy", "user", None),
            ("resume {copy}", "paused", "user", None),
            ("drive-health --drive 1000000 --out {out}", None, "root", no_root),
            ("mount {archive} --temp {temp}", None, "root", no_loop),
        ]
        env = dict(os.environ, XDG_DATA_HOME=self.data)
        before = {name: tree_state(os.path.join(place, name)) for name in FIXED}
        for line, copy, who, missing in rows:
            with self.subTest(line):
                if missing:
                    self.skipTest("skipped: " + missing)
                seen = {}
                for form, typed, cwd in FORMS:
                    self.fresh(copy)
                    names = {name: typed(place, name) for name in FOLDERS}
                    argv = [CLI, "--porcelain"] + [word.format(place=place, **names) for word in line.split()]
                    r = run(argv, unprivileged=who == "user", cwd=os.path.join(place, cwd), env=env,
                            stdin=subprocess.DEVNULL)
                    if line.startswith("mount "):
                        self.unmount(r.stdout, os.path.join(place, cwd))
                    done = {"exit": r.returncode, "events": events(r.stdout), "stderr": masked(r.stderr),
                            "history": history(os.path.join(place, "history.jsonl")), "left": self.left()}
                    if copy is not None:
                        # What the command changed still checks out, whichever form named it.
                        target = os.path.join(place, "set", "copy") if copy == "set" else os.path.join(place, "copy")
                        done["verify after"] = run([CLI, "verify", target], unprivileged=True,
                                                   stdin=subprocess.DEVNULL).returncode
                    seen[form] = done
                for name, state in before.items():
                    self.assertEqual(tree_state(os.path.join(place, name)), state, name)
                reference = seen["absolute"]
                self.assertEqual(reference["exit"], 0, reference["stderr"].decode(errors="replace"))
                if copy is not None:
                    self.assertEqual(reference["verify after"], 0)
                for form, typed, _ in FORMS:
                    spellings = {os.path.join(place, name): os.path.normpath(typed(place, name)) for name in FOLDERS}
                    below = "--root" not in line
                    expected = dict(reference, events=respelled(reference["events"], spellings, below),
                                    stderr=respelled(reference["stderr"], spellings, below))
                    self.assertEqual(seen[form], expected, form)


class FolderBelowHiddenAncestors(unittest.TestCase):
    """A relative folder is reached from the working folder, as the kernel resolves it: an account
    that may not search the working folder's ancestors still reads and writes there."""

    def test_commands_run_below_a_parent_the_account_may_not_search(self):
        if not ROOT:
            self.skipTest("skipped: needs root to hide the parent from the unprivileged account")
        work = tempdir()
        self.addCleanup(work.cleanup)
        os.chmod(work.name, 0o755)
        image = os.path.join(work.name, "small.img")
        with open(image, "wb") as f:
            f.write(os.urandom(MiB))
        archive = capture_image(image, os.path.join(work.name, "made"))
        parent = os.path.join(work.name, "parent")
        here = os.path.join(parent, "here")
        os.makedirs(here)
        subprocess.run(["cp", "-a", archive, os.path.join(here, "archive")], check=True)
        give_to_nobody(here)
        os.chmod(parent, 0o700)  # root's: nobody may not pass through it
        for line in ("verify archive", "info archive/", "export-bag ./archive bag"):
            with self.subTest(line):
                r = run([CLI] + line.split(), unprivileged=True, cwd=here, stdin=subprocess.DEVNULL)
                self.assertEqual(r.returncode, 0, r.stderr)
        self.assertTrue(os.path.isfile(os.path.join(here, "bag", "bagit.txt")))


class EmptyFolderArgument(unittest.TestCase):
    """An empty folder argument names no folder, nor an empty file argument or path option a file:
    it is refused in one sentence before anything is read or made, never taken for the working
    folder or for the built-in recovery engine."""

    def test_every_folder_taking_command_refuses_an_empty_folder(self):
        positional = 'a folder argument is empty; it must name a folder ("." is the working folder)'

        def option(word, what="a folder"):
            suffix = ' ("." is the working folder)' if what == "a folder" else ""
            return "the value of %s is empty; it must name %s%s" % (word, what, suffix)

        rows = [
            # (command line, the refusal, who runs it)
            (["verify", ""], positional, "user"),
            (["info", ""], positional, "user"),
            (["health", ""], positional, "user"),
            (["signature", ""], positional, "user"),
            (["report", ""], positional, "user"),
            (["extract", "", "image.img"], positional, "user"),
            (["browse", ""], positional, "user"),
            (["catalog-files", ""], positional, "user"),
            (["list-files", ""], positional, "user"),
            (["index-image", ""], positional, "user"),
            (["export-bag", "", "bag"], positional, "user"),
            (["export-bag", "archive", ""], positional, "user"),
            (["extract-files", "archive", "", "--volume", "1", "--path", "/"], positional, "user"),
            (["index-files", "archive", ""], positional, "user"),
            (["repair", ""], positional, "user"),
            (["sign", "", "--cert", "ab"], positional, "user"),
            (["resume", ""], positional, "user"),
            (["mount", ""], positional, "user"),
            (["repair", "archive", "--replica", ""], option("--replica"), "user"),
            (["search", "--root", "", "--query", "x"], option("--root"), "user"),
            (["scheduled-health", "--root", "", "--history", "history.jsonl"], option("--root"), "user"),
            (["repair-set", "--root", ""], option("--root"), "user"),
            (["doctor", "--out", ""], option("--out"), "user"),
            (["archive", "--from-image", "image.img", "--out", ""], option("--out"), "user"),
            (["mount", "archive", "--temp", ""], option("--temp"), "user"),
            (["drive-health", "--drive", "1", "--out", ""], option("--out"), "root"),
            (["verify", "archive", "--history", ""], option("--history", "a path"), "user"),
            (["health", "archive", "--history", ""], option("--history", "a path"), "user"),
            (["scheduled-health", "--root", ".", "--history", ""], option("--history", "a path"), "user"),
            (["repair-set", "--root", ".", "--history", ""], option("--history", "a path"), "user"),
            (["extract", "archive", ""], "a file argument is empty; it must name a file", "user"),
            (["--control-dir", "", "verify", "archive"], option("--control-dir"), "user"),
            (["--recovery-engine", "", "verify", "archive"], option("--recovery-engine", "a path"), "user"),
        ]
        work = tempdir()
        self.addCleanup(work.cleanup)
        os.chmod(work.name, 0o777)
        for argv, message, who in rows:
            with self.subTest(argv):
                if who == "root" and not ROOT:
                    self.skipTest("skipped: needs root")
                r = run([CLI] + argv, unprivileged=who == "user", cwd=work.name, stdin=subprocess.DEVNULL)
                # A fault in a global option ends the run with 1, before any command starts.
                self.assertEqual(r.returncode, 1 if argv[0].startswith("--") else 2, r.stderr)
                self.assertEqual(r.stdout, b"")
                errors = [line.split(b"ERROR ", 1)[1].decode() for line in r.stderr.splitlines() if b"ERROR " in line]
                self.assertEqual(errors, [message])
                self.assertEqual(os.listdir(work.name), [])


if __name__ == "__main__":
    unittest.main()
