"""Shared helpers of the end-to-end tests: where the built programs are, and how to run them."""
import hashlib
import json
import os
import shutil
import stat
import subprocess
import sys
import tempfile
import unittest

CLI = os.environ.get("OVL_CLI", "")
BUILD_DIR = os.environ.get("OVL_BUILD_DIR", "")
SOURCE_DIR = os.environ.get("OVL_SOURCE_DIR", "")
MiB = 1 << 20


def helper(name):
    return os.path.join(BUILD_DIR, "tests", name)


def as_unprivileged(argv):
    """The command line that runs `argv` as nobody when the test runs as root."""
    if os.geteuid() == 0:
        return ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"] + list(argv)
    return list(argv)


def run(args, unprivileged=False, check=False, **kwargs):
    """Runs a program; reading commands refuse root, so `unprivileged` drops to nobody. With
    `check` the program must succeed: a failure raises, showing its output."""
    argv = as_unprivileged(args) if unprivileged else list(args)
    result = subprocess.run(argv, capture_output=True, timeout=kwargs.pop("timeout", 300), **kwargs)
    if check and result.returncode != 0:
        raise AssertionError(f"{args} failed ({result.returncode}):\n{result.stdout.decode()}{result.stderr.decode()}")
    return result


def root_login_env():
    """The environment of root reached without sudo or pkexec (a root login, su -, a service)."""
    env = dict(os.environ)
    for name in ("SUDO_UID", "SUDO_GID", "PKEXEC_UID"):
        env.pop(name, None)
    return env


def stock_par2(verb, *args):
    """The command line of Debian's par2 `verb` with `args`, on one thread: its OpenMP threads spin
    while they wait, which stalls a loaded machine for minutes and tests nothing of ours."""
    return ["par2", verb, "-t1"] + list(args)


def check(args, **kwargs):
    """Runs a program that must succeed; a failure shows its output."""
    return run(args, check=True, timeout=kwargs.pop("timeout", 600), **kwargs)


def make_certificate(store):
    """A new self-signed signing certificate and its key in the certificate store folder `store`;
    returns the certificate's SHA-256 fingerprint as sign's --cert takes it."""
    os.makedirs(store)
    cert, key = os.path.join(store, "signer.crt"), os.path.join(store, "signer.key")
    check(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "3650", "-subj", "/CN=E2E Signer",
           "-keyout", key, "-out", cert])
    out = check(["openssl", "x509", "-noout", "-fingerprint", "-sha256", "-in", cert]).stdout.decode()
    return out.strip().split("=", 1)[1].replace(":", "").lower()


def events(stdout_bytes):
    """Every line of standard output parsed as one JSON object."""
    text = stdout_bytes.decode("utf-8")  # strict: the stream must be valid UTF-8
    lines = text.split("\n")
    assert lines[-1] == "", "the stream must end with a line break"
    return [json.loads(line) for line in lines[:-1]]


def byte_size(n):
    """Binary units with two decimals, as the program writes sizes."""
    units = ["B", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB"]
    x, unit = float(n), 0
    while x >= 1024 and unit < 6:
        x, unit = x / 1024, unit + 1
    return "%.0f B" % x if unit == 0 else "%.2f %s" % (x, units[unit])


def tempdir():
    return tempfile.TemporaryDirectory(prefix="ovl-e2e-")


def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()


def write_bytes(path, data):
    with open(path, "wb") as f:
        f.write(data)


def flip(path, offset, mask=0x40):
    """Damages one byte of a file in place: its bits in `mask` turned over."""
    with open(path, "r+b") as f:
        f.seek(offset)
        byte = f.read(1)
        f.seek(offset)
        f.write(bytes([byte[0] ^ mask]))


# Archives made by the capture tests.

def tree_state(folder):
    """Every entry below the folder (not following links) with its owner, group, mode and, for a
    regular file, the SHA-256 of its bytes: what a command that must change nothing leaves alone."""
    found = {}
    for parent, folders, names in os.walk(folder):
        for name in folders + names:
            path = os.path.join(parent, name)
            info = os.lstat(path)
            digest = hashlib.sha256(read_bytes(path)).hexdigest() if stat.S_ISREG(info.st_mode) else None
            found[os.path.relpath(path, folder)] = (info.st_uid, info.st_gid, info.st_mode, digest)
    return found


def sha256_of(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(MiB), b""):
            h.update(block)
    return h.hexdigest()


def open_folder(path):
    os.makedirs(path, exist_ok=True)
    os.chmod(path, 0o777)  # the capture runs as an unprivileged user when the test runs as root
    return path


def only_archive(out):
    found = [os.path.join(out, n) for n in os.listdir(out) if n.startswith("archive-")]
    assert len(found) == 1, found
    return found[0]


def status(archive_dir):
    with open(os.path.join(archive_dir, "ARCHIVE_STATUS.txt")) as f:
        return dict(line.split("=", 1) for line in f.read().splitlines())


def journal(archive_dir):
    r = run([helper("capture_fixture"), "check-journal", archive_dir])
    assert r.returncode == 0, r.stderr
    state, detail, committed, chunks = r.stdout.decode().splitlines()
    return state, detail, int(committed), int(chunks)


def write_map(path, size, unfinished):
    """A GNU ddrescue mapfile of an image of `size` bytes whose `unfinished` (pos, length) blocks the
    rescue never read."""
    blocks, pos = [], 0
    for start, length in unfinished:
        if start > pos:
            blocks.append((pos, start - pos, "+"))
        blocks.append((start, length, "-"))
        pos = start + length
    if pos < size:
        blocks.append((pos, size - pos, "+"))
    with open(path, "w") as f:
        f.write("# Mapfile. Created by GNU ddrescue version 1.27\n# current_pos  current_status  current_pass\n")
        f.write("0x%X     +               1\n#      pos        size  status\n" % size)
        for start, length, st in blocks:
            f.write("0x%08X  0x%08X  %s\n" % (start, length, st))


def assert_catalog_made(archive_dir, log=""):
    """The capture made the catalog of the image's files. A capture goes on without it when its
    catalog worker fails (a fault in a filesystem reader, which a sanitizer build reports there),
    so a test that relies on the catalog says so here rather than passing without it. `log` is
    the capture's standard error."""
    assert "Optional image catalog unavailable" not in log, log
    names = os.listdir(archive_dir)
    assert "image-files.tsv" in names and "image-catalog-unavailable.txt" not in names, (archive_dir, names)
    with open(os.path.join(archive_dir, "MANIFEST.sha256")) as f:
        assert "  image-files.tsv\n" in f.read(), archive_dir


def capture_image(image_path, out_dir, extra_args=(), unprivileged=True, par2=False, catalog=False):
    """Turns a raw image file into an archive with the program's own capture and returns the
    archive folder. Runs as an unprivileged user when the test runs as root, so both the image and
    the output folder are opened up for it (the folders above them must let that user through,
    for example `os.chmod(tempdir().name, 0o755)`). To keep it quick the zstd level is 1 and the
    PAR2 sets (unless `par2`) and the closing verify are skipped; `extra_args` adds capture options.
    With `catalog` the capture must have made the image's catalog (assert_catalog_made)."""
    out = open_folder(out_dir)
    os.chmod(image_path, 0o644)
    args = [CLI, "archive", "--from-image", image_path, "--out", out, "--zstd-level", "1", "--skip-verify"]
    args += ([] if par2 else ["--skip-par2"]) + list(extra_args)
    r = run(args, unprivileged=unprivileged, stdin=subprocess.DEVNULL, timeout=600)
    assert r.returncode == 0, r.stderr.decode(errors="replace")
    archive = only_archive(out)
    if catalog:
        assert_catalog_made(archive, r.stderr.decode(errors="replace"))
    return archive


def fixture_disks(script, disks):
    """Copies the fixtures of tools/<script>, made once for every test (tools/fixture_cache.py),
    into the new folder `disks` and returns it: the test's own copy, which it may change and
    which the unprivileged user can reach."""
    sys.path.insert(0, os.path.join(SOURCE_DIR, "tools"))
    from fixture_cache import cached_fixture_folder
    root = os.environ.get("OVL_FIXTURE_CACHE") or os.path.join(BUILD_DIR, "tests", "fixtures")
    folder = cached_fixture_folder(script, root)
    os.makedirs(disks)
    subprocess.run(["cp", "-a", "--", os.path.join(folder, "."), disks], check=True)  # keeps sparse images sparse
    os.rmdir(os.path.join(disks, "complete"))
    return disks


# FAT volumes made by mkfs.fat and mtools.

def make_fat_disks(work_dir, shallow=()):
    """Makes tools/make_fat_fixtures.py's disks in <work_dir>/disks and returns that folder. For
    each name in `shallow` it also makes "<name>-shallow.img": a copy without the 65-level folder
    "deep" (removed with mdeltree), with its own <name>-shallow.tree."""
    disks = fixture_disks("make_fat_fixtures.py", os.path.join(work_dir, "disks"))
    import make_fat_fixtures
    mtools_env = dict(os.environ, MTOOLS_SKIP_CHECK="1", LANG="C.UTF-8", LC_ALL="C.UTF-8")
    for name in shallow:
        with open(os.path.join(disks, name + ".volume")) as f:
            offset = int(f.read().split()[0])
        copy = os.path.join(disks, name + "-shallow.img")
        shutil.copy(os.path.join(disks, name + ".img"), copy)
        subprocess.run(["mdeltree", "-i", f"{copy}@@{offset}", "::/deep"], check=True, capture_output=True,
                       env=mtools_env)
        make_fat_fixtures.record_tree(copy, offset, copy[:-4])
    return disks


class GroupShareArchive(unittest.TestCase):
    """Tests of an archive of `OWNER`'s in a setgid 2775 folder of the group `TEAM`: one small
    template archive for the class, copied into a new share for each use."""

    OWNER = 65534  # nobody: the archive's owner
    TEAM = 4712  # the share's group

    @classmethod
    def setUpClass(cls):
        cls.work = tempdir()
        os.chmod(cls.work.name, 0o755)
        cls.template = os.path.join(cls.work.name, "template")
        check([helper("test_archive_builder"), cls.template, "--raw-size", str(1 << 20)])
        cls.count = 0

    @classmethod
    def tearDownClass(cls):
        cls.work.cleanup()

    def share_archive(self, group_writes):
        """A copy of the archive, the owner's, in a new share; with `group_writes` after the
        owner's chmod -R g+w. Returns the archive and the share."""
        type(self).count += 1
        share = os.path.join(self.work.name, "share%d" % self.count)
        os.mkdir(share)
        os.chown(share, self.OWNER, self.TEAM)
        os.chmod(share, 0o2775)
        archive = os.path.join(share, "archive")
        shutil.copytree(self.template, archive)
        for parent, folders, names in os.walk(archive):
            for name in [""] + folders + names:
                path = os.path.join(parent, name)
                os.chown(path, self.OWNER, self.TEAM)
                folder = os.path.isdir(path)
                os.chmod(path, (0o2755 if folder else 0o644) | (0o020 if group_writes else 0))
        return archive, share
