"""Files another account adds to an archive folder that lets others add files are never taken for
the archive's own. Root's healthy archive lies in a sticky folder open to all (1777) inside a
folder every account may pass; nobody adds evil.txt, a folder specs2 holding e2.txt, and linked.txt, a
hard link to a file of root's that nobody may write (root's file, its bytes nobody's to change). repair,
index-image, sign and index-files, run as root, leave both out of MANIFEST.sha256, name each with
what to do and exit 2, and never touch them; verify and export-bag still refuse the archive while
they are there, and once they are moved out, the archive verifies. repair mends what it can first
(a damaged chunk) and rewrites its status, saying to run it again, which marks the archive complete;
the others change nothing. A file of root's own that no list names is still listed, as it always
was.

Who owns a file says nothing of who put it there. nobody puts back the lost manifest.toml of root's
archive (the same bytes, nobody's file) and adds evil.txt: root's repair and index-image neither list
evil.txt nor end as if all were well, name the manifest and stop before they write anything: a lost
PAR2 volume waits for a repair with the archive's own manifest. nobody renames a file of root's into
root's archive folder as NOTES.html: repair leaves it unlisted and names the folder others may write;
so it does with root's file moved into a folder of a group no account is in, which a process may hold
all the same. repair-set counts a file it wrote as its own only where it wrote it: its status file of
one copy, renamed into the next copy meanwhile, stays out of that copy's list. A MANIFEST.sha256 nobody put in
place of root's lost one, naming evil.txt, names nothing: repair and index-image name it, exit 2
and never rewrite it as root's. A capture journal of root's that
nobody moved in, beside nobody's lock, is no capture at work: verify and health report the damage
and record it. A capture journal in a folder only root may write still is one, and verify and health
record that they checked nothing."""
import grp
import json
import os
import pwd
import shutil
import subprocess
import sys

from ovl_e2e import CLI, check, helper, make_certificate, read_bytes, run, tempdir, write_bytes

BUILDER = helper("test_archive_builder")
NOBODY = 65534
SENTENCE = ("not listed: evil.txt belongs to another account; not listed: linked.txt has other hard links, which "
            "another account could have made; not listed: specs2/e2.txt belongs to another account; move them out "
            "of the archive folder")
PLANTED = ("evil.txt", "linked.txt", os.path.join("specs2", "e2.txt"))


def as_nobody(argv):
    return check(["setpriv", "--reuid=%d" % NOBODY, "--regid=%d" % NOBODY, "--clear-groups"] + argv)


def list_lines(archive, without_status):
    lines = read_bytes(os.path.join(archive, "MANIFEST.sha256")).split(b"\n")
    return [line for line in lines if not (without_status and line.endswith(b"  ARCHIVE_STATUS.txt"))]


def archive_files(archive):
    """Every file of the archive but its log, with its bytes."""
    return {os.path.relpath(os.path.join(folder, name), archive): read_bytes(os.path.join(folder, name))
            for folder, _, names in os.walk(archive) for name in names if name != "archive.log"}


def planted_state(archive):
    """The planted files' bytes, owners and modification times, and their folder's."""
    state = {}
    for name in PLANTED + ("specs2",):
        path = os.path.join(archive, name)
        info = os.lstat(path)
        state[name] = (info.st_uid, info.st_mtime_ns, read_bytes(path) if os.path.isfile(path) else None)
    return state


def list_names(archive):
    return [line.split(b"  ", 1)[1].decode() for line in list_lines(archive, False) if line]


def owners_in(archive):
    """Each file's and folder's owner, by archive-relative path."""
    found = {}
    for folder, folders, names in os.walk(archive):
        for name in folders + names:
            path = os.path.join(folder, name)
            found[os.path.relpath(path, archive)] = os.lstat(path).st_uid
    return found


class Lock:
    """The archive folder's lock (a flock on the folder), taken by a process of `uid` and held for
    `seconds`, as any account that may open the folder can take it."""

    def __init__(self, folder, uid, seconds):
        code = ("import fcntl, os, sys, time\n"
                "fd = os.open(sys.argv[1], os.O_RDONLY | os.O_DIRECTORY)\n"
                "fcntl.flock(fd, fcntl.LOCK_EX)\n"
                "print('locked', flush=True)\n"
                "time.sleep(float(sys.argv[2]))\n")
        argv = [sys.executable, "-c", code, folder, str(seconds)]
        if uid != 0:
            argv = ["setpriv", "--reuid=%d" % uid, "--regid=%d" % uid, "--clear-groups"] + argv
        self.process = subprocess.Popen(argv, stdout=subprocess.PIPE)
        assert self.process.stdout.readline() == b"locked\n"

    def end(self):
        self.process.kill()
        self.process.wait()


def history_records(path):
    with open(path, encoding="utf-8") as f:
        return [json.loads(line) for line in f]


def planted_manifest(work, template):
    """(command, what it says) for root's repair and index-image of root's archive in a sticky folder
    open to all that lost its manifest.toml, which nobody put back with the same bytes beside
    evil.txt; repair, which also finds a PAR2 volume lost, writes nothing."""
    manifest = read_bytes(os.path.join(template, "manifest.toml"))
    sentence = ("manifest.toml belongs to another account (nobody); if it is this archive's own, give it to the "
                "archive folder's owner, otherwise restore it from another copy of the archive")
    for name in ("repair", "index-image"):
        archive = os.path.join(work, "manifest-" + name)
        shutil.copytree(template, archive)
        os.chmod(archive, 0o1777)
        before = list_lines(archive, False)
        os.remove(os.path.join(archive, "manifest.toml"))
        lost = run([CLI, "verify", archive], unprivileged=True)
        assert lost.returncode == 2 and b"not an archive directory" in lost.stderr, lost.stderr
        plant = 'cat > "$0/manifest.toml" && echo planted > "$0/evil.txt"'
        subprocess.run(["setpriv", "--reuid=%d" % NOBODY, "--regid=%d" % NOBODY, "--clear-groups", "sh", "-c", plant,
                        archive], input=manifest, check=True)
        assert os.stat(os.path.join(archive, "manifest.toml")).st_uid == NOBODY
        volumes = sorted(n for n in os.listdir(archive) if ".vol" in n and n.endswith(".par2"))
        volume = os.path.join(archive, volumes[0]) if name == "repair" else None
        if volume:
            os.remove(volume)

        result = run([CLI, name, archive])
        log = result.stderr.decode()
        assert result.returncode == 2, (name, result.returncode, log)
        assert sentence in log, (name, log)
        assert "evil.txt" not in list_names(archive), name
        assert list_lines(archive, False) == before, name
        if volume:
            assert not os.path.exists(volume), log
        # Only what nobody put there is theirs.
        theirs = sorted(path for path, uid in owners_in(archive).items() if uid == NOBODY)
        assert theirs == ["evil.txt", "manifest.toml"], (name, theirs)
        verified = run([CLI, "verify", archive], unprivileged=True)
        assert verified.returncode == 2, (name, verified.stderr.decode())
        print(f"{name}: nobody's manifest.toml makes nobody no owner of root's archive; the run names it and "
              "exits 2")


def planted_list(work, template):
    """nobody puts a MANIFEST.sha256 of theirs in place of the lost one of root's archive in a sticky
    folder open to all, naming evil.txt beside root's files with their true SHA-256: root's repair
    and index-image neither take evil.txt into the list nor rewrite nobody's list as root's, name
    the list and exit 2, the second run as the first."""
    sentence = ("MANIFEST.sha256 belongs to another account (nobody); if it is this archive's own, give it to the "
                "archive folder's owner, otherwise restore it from another copy of the archive")
    for name in ("repair", "index-image"):
        archive = os.path.join(work, "list-" + name)
        shutil.copytree(template, archive)
        os.chmod(archive, 0o1777)
        os.remove(os.path.join(archive, "MANIFEST.sha256"))
        theirs = os.path.join(work, "nobodys-list-" + name)
        os.makedirs(theirs)
        os.chown(theirs, NOBODY, NOBODY)
        plant = 'cd "$0" && echo planted > evil.txt && sha256sum -- * > "$1" && mv -- "$1" MANIFEST.sha256'
        as_nobody(["sh", "-c", plant, archive, os.path.join(theirs, "list")])
        planted = read_bytes(os.path.join(archive, "MANIFEST.sha256"))
        assert b"  evil.txt\n" in planted

        for attempt in (1, 2):
            result = run([CLI, name, archive])
            log = result.stderr.decode()
            assert result.returncode == 2, (name, attempt, result.returncode, log)
            assert sentence in log, (name, attempt, log)
            assert read_bytes(os.path.join(archive, "MANIFEST.sha256")) == planted, (name, attempt)
            assert os.stat(os.path.join(archive, "MANIFEST.sha256")).st_uid == NOBODY, (name, attempt)
    print("repair, index-image: nobody's MANIFEST.sha256 names nothing of root's archive and is never rewritten")


def repair_leaves_notes_unlisted(archive, before):
    """root's repair exits 2 naming NOTES.html, which lies in a folder others may write, and leaves
    the list as it was."""
    result = run([CLI, "repair", archive])
    log = result.stderr.decode()
    assert result.returncode == 2, (result.returncode, log)
    assert ("not listed: NOTES.html lies in a folder other accounts may write; move it out of the archive folder, "
            "or make the folder writable only by its owner, then run repair again") in log, log
    assert list_lines(archive, True) == before


def moved_in_file(work, template):
    """nobody renames a file of root's (written where nobody may write) into root's archive folder
    open to all: root's repair leaves it unlisted and untouched, names it and exits 2."""
    archive = os.path.join(work, "moved-in")
    shutil.copytree(template, archive)
    os.chmod(archive, 0o1777)
    theirs = os.path.join(work, "nobodys-folder")
    os.makedirs(theirs)
    os.chown(theirs, NOBODY, NOBODY)
    write_bytes(os.path.join(theirs, "report.html"), b"<p>root's report</p>\n")
    as_nobody(["mv", os.path.join(theirs, "report.html"), os.path.join(archive, "NOTES.html")])
    notes = os.path.join(archive, "NOTES.html")
    assert os.stat(notes).st_uid == 0
    before = list_lines(archive, True)

    repair_leaves_notes_unlisted(archive, before)
    assert read_bytes(notes) == b"<p>root's report</p>\n"
    verified = run([CLI, "verify", archive], unprivileged=True)
    assert b"extra file not listed in MANIFEST.sha256: NOTES.html" in verified.stderr, verified.stderr
    print("repair: root's file another account moved into root's archive folder stays unlisted and is named")


def group_without_accounts():
    """A group no account is in (none listed as a member, none whose primary group it is), or None."""
    primary = {entry.pw_gid for entry in pwd.getpwall()}
    for entry in grp.getgrall():
        if entry.gr_gid != 0 and not entry.gr_mem and entry.gr_gid not in primary:
            return entry.gr_gid
    return None


def moved_into_a_folder_of_an_empty_group(work, template):
    """Root's archive folder is 775 root:<a group no account is in>: a process may hold that group
    all the same (a service given it as a supplementary group, a session opened before its account
    left the group), so a file of root's moved in stays unlisted and is named."""
    group = group_without_accounts()
    if group is None:
        print("skipped: this system has no group that no account is in")
        return
    archive = os.path.join(work, "empty-group")
    shutil.copytree(template, archive)
    os.chown(archive, 0, group)
    os.chmod(archive, 0o775)
    roots = os.path.join(work, "roots-folder")
    os.makedirs(roots)
    write_bytes(os.path.join(roots, "report.html"), b"<p>root's report</p>\n")
    notes = os.path.join(archive, "NOTES.html")
    os.rename(os.path.join(roots, "report.html"), notes)
    before = list_lines(archive, True)

    repair_leaves_notes_unlisted(archive, before)
    print("repair: root's file moved into a folder of a group no account is in stays unlisted and is named")


def status_renamed_into_the_next_copy(work, template):
    """repair-set repairs two copies in one run, both in folders a group with another member may
    write. While it waits for the second copy's lock, that member renames the status file the run
    just wrote into the first copy into the second as NOTES.txt: the run wrote no NOTES.txt there,
    so the second copy's list leaves it out and the run names it."""
    root = os.path.join(work, "set")
    r1, r2 = os.path.join(root, "r1"), os.path.join(root, "r2")
    for copy in (r1, r2):
        shutil.copytree(template, copy)
        os.chown(copy, 0, NOBODY)
        os.chmod(copy, 0o775)
    status = os.path.join(r1, "ARCHIVE_STATUS.txt")
    written = os.stat(status).st_ino
    # A reader's lock on the second copy, which the run waits for.
    code = ("import fcntl, os, sys\n"
            "fd = os.open(sys.argv[1], os.O_RDONLY | os.O_DIRECTORY)\n"
            "fcntl.flock(fd, fcntl.LOCK_SH)\n"
            "print('locked', flush=True)\n"
            "sys.stdin.read()\n")
    reader = subprocess.Popen([sys.executable, "-c", code, r2], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    assert reader.stdout.readline() == b"locked\n"
    try:
        proc = subprocess.Popen([CLI, "repair-set", "--root", root], stdout=subprocess.DEVNULL,
                                stderr=subprocess.PIPE)
        waiting = "waiting for another command reading %s to finish" % r2
        seen = []
        for line in proc.stderr:
            seen.append(line.decode())
            if waiting in seen[-1]:
                break
        assert waiting in "".join(seen), "".join(seen)
        assert os.stat(status).st_ino != written, "the run has not written r1's status yet"
        os.rename(status, os.path.join(r2, "NOTES.txt"))
    finally:
        reader.stdin.close()
        reader.wait()
    log = "".join(seen) + proc.stderr.read().decode()
    proc.wait()
    assert proc.returncode == 2, (proc.returncode, log)
    assert "not listed: NOTES.txt lies in a folder other accounts may write" in log, log
    assert "NOTES.txt" not in list_names(r2), list_names(r2)
    verified = run([CLI, "verify", r2], unprivileged=True)
    assert b"extra file not listed in MANIFEST.sha256: NOTES.txt" in verified.stderr, verified.stderr
    print("repair-set: a file it wrote into one copy, renamed into the next, is not that copy's own")


def moved_in_journal(work, template):
    """A capture journal is a capture's only where no other account could have put it."""
    history = os.path.join(work, "history")
    os.makedirs(history, exist_ok=True)
    damaged = "SHA-256 mismatch for image.img.zst.part0002"
    # Root's journal, renamed into root's archive folder open to all by nobody, and nobody's lock,
    # which nobody lets go of within the wait: the damage is reported, and recorded.
    archive = os.path.join(work, "journal-moved-in")
    shutil.copytree(template, archive)
    os.chmod(archive, 0o1777)
    chunk = os.path.join(archive, "image.img.zst.part0002")
    good = read_bytes(chunk)
    write_bytes(chunk, good[:100] + bytes([good[100] ^ 0x40]) + good[101:])
    theirs = os.path.join(work, "nobodys-journal-folder")
    os.makedirs(theirs)
    os.chown(theirs, NOBODY, NOBODY)
    write_bytes(os.path.join(theirs, "capture-state.toml"), b"state = \"running\"\n")
    as_nobody(["mv", os.path.join(theirs, "capture-state.toml"), os.path.join(archive, "capture-state.toml")])
    for command in ("verify", "health"):
        recorded = os.path.join(history, command + "-moved-in.jsonl")
        lock = Lock(archive, NOBODY, 3)
        try:
            result = run([CLI, command, archive, "--history", recorded])
        finally:
            lock.end()
        said = (result.stdout + result.stderr).decode()
        assert result.returncode == 2, (command, said)
        assert "capture is in progress" not in said, (command, said)
        assert damaged in said, (command, said)
        records = history_records(recorded)
        assert [(r["outcome"], damaged in r["detail"]) for r in records] == [("failed", True)], (command, records)
    print("verify, health: a journal another account moved in beside its lock is no capture; the damage is "
          "reported and recorded")



def capture_at_work(work, template):
    """Root's journal in root's folder that only root may write, beside a lock: a capture at work,
    which leaves the archive unchecked, and the history says so."""
    history = os.path.join(work, "history")
    os.makedirs(history, exist_ok=True)
    archive = os.path.join(work, "journal-own")
    shutil.copytree(template, archive)
    write_bytes(os.path.join(archive, "capture-state.toml"), b"state = \"running\"\n")
    sentence = "a capture is in progress in %s; run this again when it has finished" % archive
    for command in ("verify", "health"):
        recorded = os.path.join(history, command + "-own.jsonl")
        lock = Lock(archive, 0, 60)
        try:
            result = run([CLI, command, archive, "--history", recorded])
        finally:
            lock.end()
        assert result.returncode == 2, (command, result.stderr.decode())
        assert sentence in result.stderr.decode(), (command, result.stderr.decode())
        records = history_records(recorded)
        assert [(r["outcome"], r["detail"], r["files_checked"]) for r in records] == \
            [("failed", "not checked: " + sentence, 0)], (command, records)
    print("verify, health: a capture at work is recorded as not checked")


def main():
    if os.geteuid() != 0:
        print("skipped: another account's files need root")
        return 0
    if shutil.which("openssl") is None:
        print("skipped: the openssl tool is not installed")
        return 0
    with tempdir() as work:
        os.chmod(work, 0o755)
        template = os.path.join(work, "template")
        check([BUILDER, template, "--raw-size", str(3 << 22)])
        data = os.path.join(work, "data")
        fingerprint = make_certificate(os.path.join(data, "ostrandvale", "certs"))
        env = dict(os.environ, XDG_DATA_HOME=data)
        mounted = os.path.join(work, "mounted")
        os.makedirs(mounted)
        write_bytes(os.path.join(mounted, "notes.txt"), b"a file of the volume\n")

        # (command, its arguments after the archive, whether it mends what it can first and rewrites
        # its status file; the others change nothing)
        commands = [("repair", [], True), ("index-image", [], False), ("sign", ["--cert", fingerprint], False),
                    ("index-files", [mounted], False)]
        for name, options, rewrites_status in commands:
            archive = os.path.join(work, name)
            shutil.copytree(template, archive)
            os.chmod(archive, 0o1777)
            before = list_lines(archive, rewrites_status)
            files = archive_files(archive)
            scratch = os.path.join(work, name + "-scratch")
            write_bytes(scratch, b"root's file that any account may write\n")
            os.chmod(scratch, 0o666)
            plant = ('echo planted > "$0/evil.txt" && mkdir "$0/specs2" && echo also > "$0/specs2/e2.txt" && '
                     'ln "$1" "$0/linked.txt"')
            as_nobody(["sh", "-c", plant, archive, scratch])
            planted = planted_state(archive)
            chunk = os.path.join(archive, "image.img.zst.part0002")
            good = read_bytes(chunk)
            if rewrites_status:  # and mends a chunk first
                write_bytes(chunk, good[:100] + bytes([good[100] ^ 0x40]) + good[101:])

            result = run([CLI, name, archive] + options, env=env)
            log = result.stderr.decode()
            assert result.returncode == 2, (name, result.returncode, log)
            # repair, whose status now says that it failed, says how to end with an archive marked
            # complete; the others changed nothing and are simply run again.
            sentence = SENTENCE + (", then run repair again" if rewrites_status else "")
            assert sentence in log, (name, log)
            assert list_lines(archive, rewrites_status) == before, name
            assert planted_state(archive) == planted, name
            assert read_bytes(chunk) == good, name
            if not rewrites_status:
                after = archive_files(archive)
                for added in PLANTED:
                    after.pop(added)
                assert after == files, name
            verified = run([CLI, "verify", archive], unprivileged=True)
            assert verified.returncode == 2, (name, verified.stderr.decode())
            assert "extra file not listed in MANIFEST.sha256: evil.txt" in verified.stderr.decode(), name
            bag = os.path.join(work, name + "-bag")
            exported = run([CLI, "export-bag", archive, bag])
            assert exported.returncode == 2 and not os.path.exists(bag), (name, exported.stderr.decode())
            assert "extra file not listed in MANIFEST.sha256: " + os.path.join(archive, "evil.txt") in \
                exported.stderr.decode(), (name, exported.stderr.decode())

            # What the archive's own files are, the list vouches for.
            os.remove(os.path.join(archive, "evil.txt"))
            os.remove(os.path.join(archive, "linked.txt"))
            shutil.rmtree(os.path.join(archive, "specs2"))
            verified = run([CLI, "verify", archive], unprivileged=True)
            assert verified.returncode == 0, (name, verified.stderr.decode())
            if rewrites_status:
                assert b"state=failed\n" in read_bytes(os.path.join(archive, "ARCHIVE_STATUS.txt")), name
                again = run([CLI, name, archive] + options, env=env)
                assert again.returncode == 0, (name, again.stderr.decode())
                status = read_bytes(os.path.join(archive, "ARCHIVE_STATUS.txt"))
                assert b"state=complete\n" in status, (name, status)
                health = run([CLI, "health", archive], unprivileged=True)
                assert health.returncode == 0 and b"health=ok\n" in health.stdout, (name, health.stdout)
            print(f"{name}: the planted files stay unlisted and untouched, the run names them and exits 2, and the "
                  "archive verifies once they are moved out")

        # Root's own archive: root's own unlisted file becomes the archive's, as it always did.
        archive = os.path.join(work, "own")
        shutil.copytree(template, archive)
        write_bytes(os.path.join(archive, "notes.txt"), b"added by root\n")
        result = run([CLI, "repair", archive])
        assert result.returncode == 0, result.stderr.decode()
        assert any(line.endswith(b"  notes.txt") for line in list_lines(archive, False))
        print("repair: root's own unlisted file in root's archive is listed")

        planted_manifest(work, template)
        planted_list(work, template)
        moved_in_file(work, template)
        moved_into_a_folder_of_an_empty_group(work, template)
        status_renamed_into_the_next_copy(work, template)
        moved_in_journal(work, template)
        capture_at_work(work, template)
    return 0


if __name__ == "__main__":
    sys.exit(main())
