"""Files renamed into an archive folder while root's command works there.

A member of the archive's group share (setgid 2775, the owner's chmod -R g+w) may rename entries
in the archive folder whenever it likes. What the command checked at its start is what it acts on:
sign patches, signs and keeps for its rollback the manifest and the list it read, never one
renamed in while it hashes the chunks (nor a 10 GiB sparse one, which it never reads); index-image
keeps no copy of a catalog of the member's to put back; the list that repair writes beside its
status vouches for the status it wrote, not for one renamed over it. strace holds each read (and,
for repair, each flush) a moment, so that each rename lands in the window it aims at."""
import hashlib
import os
import shutil
import subprocess
import tempfile
import time
import unittest

import ovl_e2e
from ovl_e2e import CLI, check, make_certificate, read_bytes, run, write_bytes

OWNER = 65534      # nobody: the archive's owner
MEMBER = 4711      # a member of the share's group, not the owner
TEAM = 4712        # the share's group
CHUNK = "image.img.zst.part0001"
STALLED_READ = ["-e", "inject=pread64:delay_enter=100000"]  # each read waits 0.1 s


def open_paths(pid):
    """What the process has open to read, as /proc names it (not the O_PATH handles a path walk
    holds for an instant)."""
    folder = "/proc/%d/fd" % pid
    paths = set()
    try:
        names = os.listdir(folder)
    except OSError:
        return paths
    for name in names:
        try:
            with open("/proc/%d/fdinfo/%s" % (pid, name)) as f:
                flags = next(int(line.split()[1], 8) for line in f if line.startswith("flags:"))
            if flags & os.O_PATH:
                continue
            paths.add(os.readlink(os.path.join(folder, name)))
        except (OSError, StopIteration):
            pass
    return paths


def opened(name):
    """The moment the traced process has the archive's file `name` open."""
    return lambda pid: any(path.endswith("/" + name) for path in open_paths(pid))


def children_of(pid):
    try:
        with open("/proc/%d/task/%d/children" % (pid, pid)) as f:
            return [int(child) for child in f.read().split()]
    except OSError:
        return []


def started_a_child(pid):
    """The moment the traced process has started a process of its own."""
    return bool(children_of(pid))


def traced_process(strace):
    children = children_of(strace.pid)
    return children[0] if children else None


def run_with_moments(argv, injections, moments, env=None, timeout=240):
    """Runs `argv` under strace with `injections`, and does each of `moments` in turn as the run
    reaches it: (condition over the traced process id, action). Returns the result and the
    number of moments that came."""
    calls = sorted({part.split("=", 1)[1].split(":", 1)[0] for part in injections if part.startswith("inject=")})
    argv = ["strace", "-f", "-qq", "-o", os.devnull, "-e", "trace=" + ",".join(calls)] + injections + argv
    pending = list(moments)
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        strace = subprocess.Popen(argv, stdout=out, stderr=err, stdin=subprocess.DEVNULL, env=env)
        deadline = time.monotonic() + timeout
        while strace.poll() is None:
            if time.monotonic() > deadline:
                strace.kill()
                strace.wait()
                raise AssertionError("%s did not end within %d s" % (argv, timeout))
            pid = traced_process(strace)
            if pending and pid is not None and pending[0][0](pid):
                pending.pop(0)[1]()
            time.sleep(0.002)
        out.seek(0)
        err.seek(0)
        result = subprocess.CompletedProcess(argv, strace.returncode, out.read(), err.read())
    return result, len(moments) - len(pending)


class RenamedInWhileRunning(ovl_e2e.GroupShareArchive):
    def setUp(self):
        if os.geteuid() != 0:
            self.skipTest("skipped: needs root to act as root and as a member of the share")
        missing = [tool for tool in ("strace", "setpriv") if shutil.which(tool) is None]
        if missing:
            self.skipTest("skipped: %s is not installed" % missing[0])

    def members_file(self, share, name, data=None, size=None):
        """A file the member made in the share, ready to be renamed into the archive."""
        path = os.path.join(share, name)
        if data is not None:
            write_bytes(path, data)
        else:
            with open(path, "wb") as f:
                f.truncate(size)
        os.chown(path, MEMBER, TEAM)
        os.chmod(path, 0o664)
        return path

    def rename_in(self, path, archive, name):
        return lambda: os.rename(path, os.path.join(archive, name))

    def verify(self, archive):
        return run([CLI, "verify", archive], unprivileged=True)

    def test_sign_acts_on_the_manifest_and_list_it_read(self):
        if shutil.which("openssl") is None:
            self.skipTest("skipped: the openssl tool is not installed")
        data = os.path.join(self.work.name, "data-sign")
        fingerprint = make_certificate(os.path.join(data, "ostrandvale", "certs"))
        env = dict(os.environ, XDG_DATA_HOME=data)
        original = read_bytes(os.path.join(self.template, "manifest.toml"))
        theirs = original.replace(b'machine = "test-host"', b'machine = "members-host"')
        self.assertNotEqual(theirs, original)
        # (case, what the member renames in, when: the files the command has open one after another, under
        #  which address-space limit, if any)
        cases = [
            ("a manifest of another label, while the chunks are hashed", "manifest.toml", theirs, None, [CHUNK],
             None),
            ("a 10 GiB sparse manifest, while the chunks are hashed", "manifest.toml", None, 10 << 30, [CHUNK],
             1 << 30),
            ("a list of its own, just before the copies for the rollback", "MANIFEST.sha256",
             b"0" * 64 + b"  manifest.toml\n", None, [CHUNK, "image.index"], None),
        ]
        for name, target, data_in, size, moments, memory in cases:
            with self.subTest(name):
                archive, share = self.share_archive(True)
                list_before = read_bytes(os.path.join(archive, "MANIFEST.sha256"))
                members = self.members_file(share, "members-" + target, data_in, size)
                argv = [CLI, "sign", archive, "--cert", fingerprint]
                if memory is not None:
                    argv = ["prlimit", "--as=%d" % memory] + argv
                steps = [(opened(n), lambda: None) for n in moments[:-1]]
                steps.append((opened(moments[-1]), self.rename_in(members, archive, target)))
                result, came = run_with_moments(argv, STALLED_READ, steps, env=env)
                log = result.stderr.decode()
                self.assertEqual(came, len(steps), log)
                self.assertNotIn("bad_alloc", log)
                manifest = read_bytes(os.path.join(archive, "manifest.toml"))
                if target == "manifest.toml":
                    # Signed is the manifest sign read, with its [signature] table.
                    self.assertEqual(result.returncode, 0, log)
                    self.assertTrue(manifest.startswith(original), manifest[:400])
                    self.assertEqual(self.verify(archive).returncode, 0)
                else:
                    # The rebuild finds the list changed; the rollback writes back the list sign read.
                    self.assertEqual(result.returncode, 2, log)
                    self.assertEqual(read_bytes(os.path.join(archive, "MANIFEST.sha256")), list_before)
                    self.assertEqual(manifest, original)

    def test_index_image_keeps_no_catalog_of_another_account_to_put_back(self):
        """A catalog renamed in after the list check, before the copy kept for the rollback, and
        out again once the catalog worker starts (whose own door would refuse it): the rollback
        (here after the list's rename fails) must not write the member's bytes back as a file of
        the archive's."""
        archive, share = self.share_archive(True)
        theirs = b"a catalog of the member's own\n"
        members = self.members_file(share, "members-image-files.tsv", theirs)
        catalog = os.path.join(archive, "image-files.tsv")
        # The list check reads the chunk and image.index, the guard then RECOVERY.md; the worker's
        # start is held a moment.
        steps = [(opened(CHUNK), lambda: None), (opened("image.index"), lambda: None),
                 (opened("RECOVERY.md"), self.rename_in(members, archive, "image-files.tsv")),
                 (started_a_child, lambda: os.rename(catalog, members))]
        result, came = run_with_moments(
            [CLI, "index-image", archive],
            STALLED_READ + ["-e", "inject=execve:delay_enter=300000", "-e",
                            "inject=renameat,renameat2:error=EIO:when=2"], steps)
        log = result.stderr.decode()
        self.assertGreaterEqual(came, 3, log)
        self.assertEqual(result.returncode, 2, log)
        if read_bytes(catalog) == theirs:
            self.assertEqual(os.stat(catalog).st_uid, MEMBER, "the member's catalog was written back as another's")

    def test_repairs_list_vouches_for_the_status_it_wrote(self):
        """A status renamed over the one repair wrote, before the list beside it is written; the
        repair is then killed (at its next rename): the list must not vouch for the member's."""
        archive, share = self.share_archive(True)
        theirs = b"state=verified\ndetail=all good\n"
        members = self.members_file(share, "members-status", theirs)
        status = os.path.join(archive, "ARCHIVE_STATUS.txt")
        before = os.stat(status).st_ino
        steps = [(lambda pid: os.stat(status).st_ino != before, self.rename_in(members, archive, "ARCHIVE_STATUS.txt"))]
        result, came = run_with_moments(
            [CLI, "repair", archive],
            ["-e", "inject=fsync:delay_enter=300000", "-e", "inject=renameat,renameat2:signal=KILL:when=3"], steps)
        log = result.stderr.decode()
        self.assertEqual(came, len(steps), log)
        self.assertEqual(read_bytes(status), theirs)
        listed = [line for line in read_bytes(os.path.join(archive, "MANIFEST.sha256")).split(b"\n")
                  if line.endswith(b"  ARCHIVE_STATUS.txt")]
        self.assertEqual(len(listed), 1)
        self.assertNotEqual(listed[0][:64].decode(), hashlib.sha256(theirs).hexdigest())
        self.assertNotEqual(self.verify(archive).returncode, 0)


if __name__ == "__main__":
    unittest.main()
