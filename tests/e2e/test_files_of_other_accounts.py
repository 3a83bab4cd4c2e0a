"""Files another account adds to an archive folder that lets others add files are never taken for
the archive's own. Root's healthy archive lies in a sticky folder open to all (1777) inside a
folder every account may pass; nobody adds evil.txt, a folder specs2 holding e2.txt, and linked.txt, a
hard link to a file of root's that nobody may write (root's file, its bytes nobody's to change). repair,
index-image, sign and index-files, run as root, leave both out of MANIFEST.sha256, name each with
what to do and exit 2, and never touch them; verify and export-bag still refuse the archive while
they are there, and once they are moved out, the archive verifies. repair mends what it can first
(a damaged chunk) and rewrites its status, saying to run it again, which marks the archive complete;
the others change nothing. A file of root's own that no list names is still listed, as it always
was."""
import os
import shutil
import subprocess
import sys

from ovl_e2e import CLI, check, helper, read_bytes, run, tempdir, write_bytes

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


def make_certificate(store):
    os.makedirs(store)
    cert, key = os.path.join(store, "signer.crt"), os.path.join(store, "signer.key")
    check(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "3650", "-subj", "/CN=E2E Signer",
           "-keyout", key, "-out", cert])
    out = check(["openssl", "x509", "-noout", "-fingerprint", "-sha256", "-in", cert]).stdout.decode()
    return out.strip().split("=", 1)[1]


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
        check([BUILDER, template, "--raw-size", str(3 << 20)])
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
    return 0


if __name__ == "__main__":
    sys.exit(main())
