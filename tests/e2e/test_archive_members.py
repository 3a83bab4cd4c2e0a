"""What the owner of an archive folder (or anyone who may write in it) can leave under a member's
name, met by root's commands:
  - a FIFO: every command that opens the member refuses it by name within seconds instead of
    waiting for a writer that never comes; repair-set --root goes on to the next archive and
    repairs it, and names the archive whose manifest.toml is a FIFO unreadable, as one whose
    manifest it cannot read;
  - a FIFO or a socket under an optional member's name that the list does not know: verify, health
    and scheduled-health fail as they would on a regular file of that name;
  - a history file whose lock another process holds: SIGTERM or the cancel marker ends the wait
    with exit code 4;
  - with fs.protected_hardlinks at 0 (set for these cases only and restored), a second name of a
    file of root's: root appends no log line to it, and reads no member with a second name that
    is not the folder owner's own, so nothing of the file reaches a message or a history file."""
import fcntl
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import time

from ovl_e2e import CLI, as_unprivileged, check, events, helper, read_bytes, run, tempdir, write_bytes

BUILDER = helper("test_archive_builder")
PART1 = "image.img.zst.part0001"
NOBODY = 65534
# A refusal comes at once; the bound only allows for a loaded machine, and a command that waits
# for a writer would run into the timeout instead.
REFUSAL_BOUND = 20.0
CANCEL_BOUND = 2.0
HARDLINKS = "/proc/sys/fs/protected_hardlinks"


def build(path, *options):
    check([BUILDER, path] + list(options))


def timed(argv, **kwargs):
    started = time.monotonic()
    try:
        result = run(argv, timeout=REFUSAL_BOUND, **kwargs)
    except subprocess.TimeoutExpired:
        raise AssertionError(f"{argv} still ran after {REFUSAL_BOUND} s: it waits on the FIFO")
    return result, time.monotonic() - started


# Each member planted as a FIFO, with the commands that used to wait on it for ever. `a` is the
# archive, `r` the folder that holds it, `w` a work folder.
FIFO_CASES = {
    "manifest.toml": ["repair", "verify", "verify --full", "verify --hash-list", "health", "info", "report",
                      "index-files", "sign", "signature", "list-files", "extract"],
    "MANIFEST.sha256": ["repair", "repair-set", "verify", "verify --full", "verify --hash-list", "health",
                        "index-files", "index-image", "sign", "scheduled-health"],
    "manifest.toml.p7s": ["repair", "repair-set", "verify", "verify --full", "verify --hash-list", "health",
                          "index-files", "sign", "signature", "scheduled-health"],
    "ARCHIVE_STATUS.txt": ["health", "info"],
    "files.sha256": ["list-files", "search"],
    PART1: ["verify --full", "extract"],
}
COMMANDS = {
    "repair": lambda a, r, w: ["repair", a],
    "repair-set": lambda a, r, w: ["repair-set", "--root", r],
    "verify": lambda a, r, w: ["verify", a],
    "verify --full": lambda a, r, w: ["verify", a, "--full"],
    "verify --hash-list": lambda a, r, w: ["verify", a, "--hash-list", os.path.join(w, "provider.sha256")],
    "health": lambda a, r, w: ["health", a],
    "info": lambda a, r, w: ["info", a],
    "report": lambda a, r, w: ["report", a, "--out", os.path.join(r, "report.html")],
    "index-files": lambda a, r, w: ["index-files", a, os.path.join(w, "mounted")],
    "index-image": lambda a, r, w: ["index-image", a],
    "sign": lambda a, r, w: ["sign", a, "--cert", read_bytes(os.path.join(w, "signer.sha1")).decode()],
    "signature": lambda a, r, w: ["signature", a],
    "list-files": lambda a, r, w: ["list-files", a],
    "search": lambda a, r, w: ["search", "--root", r, "--query", "x"],
    "extract": lambda a, r, w: ["extract", a, os.path.join(r, "image.raw")],
    "scheduled-health": lambda a, r, w: ["scheduled-health", "--root", r, "--history", os.path.join(r, "h.jsonl")],
}


def make_signer(work):
    """A certificate in the store the runs below read (sign looks its certificate up before it
    reads any member), and its SHA-1 fingerprint in work/signer.sha1."""
    store = os.path.join(work, "data", "ostrandvale", "certs")
    os.makedirs(store)
    cert = os.path.join(store, "signer.crt")
    check(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-days",
           "3650", "-subj", "/CN=Members Signer", "-keyout", os.path.join(store, "signer.key"), "-out", cert])
    out = check(["openssl", "x509", "-noout", "-fingerprint", "-sha1", "-in", cert]).stdout.decode()
    write_bytes(os.path.join(work, "signer.sha1"), out.strip().split("=", 1)[1].replace(":", "").lower().encode())
    return dict(os.environ, XDG_DATA_HOME=os.path.join(work, "data"))


def check_fifo_members(work):
    base = os.path.join(work, "base")
    build(base)
    env = make_signer(work)
    write_bytes(os.path.join(work, "provider.sha256"), b"")
    os.makedirs(os.path.join(work, "mounted"))
    write_bytes(os.path.join(work, "mounted", "file.txt"), b"x\n")
    n = 0
    for member, names in FIFO_CASES.items():
        for name in names:
            n += 1
            root = os.path.join(work, f"fifo{n}")
            archive = os.path.join(root, "archive")
            shutil.copytree(base, archive)
            planted = os.path.join(archive, member)
            if os.path.exists(planted):
                os.remove(planted)
            os.mkfifo(planted, 0o666)
            result, took = timed([CLI] + COMMANDS[name](archive, root, work), env=env)
            # health says its failure on standard output, the others in their log.
            said = (result.stdout + result.stderr).decode(errors="replace")
            assert result.returncode == 2, (member, name, result.returncode, said)
            naming = [line for line in said.splitlines() if os.path.join(archive, member) in line or
                      line.endswith(": " + member) or f" {member} (" in line or
                      f"not listed: {member} is not a regular file" in line]
            assert naming, (member, name, said)
            assert os.path.exists(planted) and not os.path.isfile(planted), (member, name)
            print(f"{member} as a FIFO: {name} refused it by name in {took:.1f} s: "
                  f"{naming[-1].split('ERROR ', 1)[-1][:120]}")


def plant_socket(path):
    """A socket bound under `path`; the name stays when the socket is closed."""
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as bound:
        bound.bind(path)


# Optional members no command opens unless the list names them: planted as a FIFO or a socket under
# a name the list does not know, each fails the checks of the archive as a regular file there would.
UNLISTED_MEMBERS = ["files.sha256", "drive-health.toml", "capture-state.toml"]
UNLISTED_KINDS = {"FIFO": lambda path: os.mkfifo(path, 0o666), "socket": plant_socket}


def check_unlisted_members_that_are_no_files(work):
    base = os.path.join(work, "unlisted-base")
    build(base)
    n = 0
    for member in UNLISTED_MEMBERS:
        for kind, plant in UNLISTED_KINDS.items():
            n += 1
            root = os.path.join(work, f"unlisted{n}")
            archive = os.path.join(root, "archive")
            shutil.copytree(base, archive)
            history = os.path.join(root, "history.jsonl")
            plant(os.path.join(archive, member))
            expected = f"extra file not listed in MANIFEST.sha256: {member} (not a regular file)"
            for name, argv in [("verify", ["verify", archive]), ("health", ["health", archive]),
                               ("scheduled-health", ["scheduled-health", "--root", root, "--history", history])]:
                result, _ = timed([CLI] + argv)
                said = (result.stdout + result.stderr).decode(errors="replace")
                assert result.returncode == 2, (member, kind, name, said)
                assert expected in said or (name == "scheduled-health" and expected in read_bytes(history).decode()), \
                    (member, kind, name, said)
            print(f"{member} as a {kind} the list does not know: verify, health and scheduled-health fail naming it")


def check_repair_set_counts_an_archive_whose_manifest_is_a_fifo(work):
    """repair-set --root meets the archive whose manifest.toml is a FIFO as it meets one whose
    manifest.toml is a file it cannot read: named as unreadable, while the next archive is repaired."""
    outcomes = {}
    for kind in ("FIFO", "regular file"):
        root = os.path.join(work, "manifest-" + kind.replace(" ", "-"))
        blocked = os.path.join(root, "a-blocked")
        good = os.path.join(root, "b-good")
        build(blocked)
        build(good, "--raw-size", str(3 << 21))
        manifest = os.path.join(blocked, "manifest.toml")
        os.remove(manifest)
        if kind == "FIFO":
            os.mkfifo(manifest, 0o666)
        else:
            write_bytes(manifest, b"[format\n")
        result, took = timed([CLI, "--porcelain", "repair-set", "--root", root])
        final = result_of(result)
        assert len(final["unreadable"]) == 1 and final["unreadable"][0].startswith(blocked + ": "), (kind, final)
        assert (final["archives"], final["copies_repaired"], final["failures"]) == (1, 1, []), (kind, final)
        said = result.stderr.decode(errors="replace")
        assert f"Skipping {blocked}: " in said, (kind, said)
        if kind == "FIFO":
            assert final["unreadable"][0] == f"{blocked}: archive member is not a regular file: {manifest}", final
        outcomes[kind] = (result.returncode, final["copies_failed"])
        print(f"repair-set --root: the archive whose manifest.toml is a {kind} is named unreadable, the next one "
              f"repaired ({took:.1f} s)")
    assert outcomes["FIFO"] == outcomes["regular file"], outcomes


def wait_for_open_file(pid, path, within=30.0):
    """True once the process holds the file open."""
    deadline = time.monotonic() + within
    while time.monotonic() < deadline:
        try:
            for fd in os.listdir(f"/proc/{pid}/fd"):
                try:
                    if os.readlink(f"/proc/{pid}/fd/{fd}") == path:
                        return True
                except OSError:
                    pass
        except OSError:
            return False
        time.sleep(0.05)
    return False


def check_cancel_while_the_history_lock_is_held(work):
    archive = os.path.join(work, "locked", "archive")
    build(archive)
    history = os.path.join(work, "locked", "history.jsonl")
    write_bytes(history, b"")
    control = os.path.join(work, "locked", "control")
    os.makedirs(control)
    ways = [
        ("SIGTERM", lambda proc: proc.send_signal(signal.SIGTERM)),
        ("the cancel marker", lambda proc: write_bytes(os.path.join(control, "cancel"), b"")),
    ]
    with open(history, "rb") as holder:
        fcntl.flock(holder, fcntl.LOCK_EX)  # another appender that keeps the lock
        for way, cancel in ways:
            proc = subprocess.Popen([CLI, "--control-dir", control, "verify", archive, "--history", history],
                                    stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
            try:
                # The archive verifies first; the record then waits for the lock with the
                # history open.
                seen = b""
                while b"Seek tables OK" not in seen:
                    line = proc.stderr.readline()
                    assert line, seen.decode()
                    seen += line
                assert wait_for_open_file(proc.pid, history), (way, seen.decode())
                time.sleep(0.3)
                assert proc.poll() is None, (way, seen.decode())
                cancelled = time.monotonic()
                cancel(proc)
                _, rest = proc.communicate(timeout=30)
                took = time.monotonic() - cancelled
            finally:
                if proc.poll() is None:
                    proc.kill()
                    proc.wait()
            said = (seen + rest).decode()
            assert proc.returncode == 4, (way, proc.returncode, said)
            assert took < CANCEL_BOUND, (way, took)
            assert "cancelled by user during locking scheduled health history " + history in said, said
            assert read_bytes(history) == b"", way
            print(f"verify --history waiting for the history's lock: {way} ended it in {took:.2f} s with exit 4")


def result_of(completed):
    found = [e for e in events(completed.stdout) if e["e"] == "result"]
    assert len(found) == 1, completed
    return found[0]


def check_nightly_repair_set(work):
    root = os.path.join(work, "nightly")
    blocked = os.path.join(root, "a-blocked")
    lost = os.path.join(root, "b-lost-volume")
    build(blocked)
    build(lost, "--raw-size", str(3 << 21))  # another archive, not a copy of the first
    os.remove(os.path.join(blocked, "MANIFEST.sha256"))
    os.mkfifo(os.path.join(blocked, "MANIFEST.sha256"), 0o666)
    volumes = sorted(n for n in os.listdir(lost) if n.startswith(PART1 + ".vol"))
    os.remove(os.path.join(lost, volumes[0]))
    history = os.path.join(work, "nightly.jsonl")
    result, took = timed([CLI, "--porcelain", "repair-set", "--root", root, "--history", history])
    assert result.returncode == 2, result.stderr.decode()
    final = result_of(result)
    assert (final["archives"], final["copies_repaired"], final["copies_failed"]) == (2, 1, 1), final
    assert len(final["failures"]) == 1 and final["failures"][0].startswith(blocked + ": "), final
    assert os.path.join(blocked, "MANIFEST.sha256") in final["failures"][0], final
    assert sorted(n for n in os.listdir(lost) if n.startswith(PART1 + ".vol")) == volumes
    assert run([CLI, "verify", lost, "--full"]).returncode == 0
    records = {r["archive_dir"]: r for r in map(json.loads, read_bytes(history).decode().splitlines())}
    assert (records[blocked]["outcome"], records[lost]["outcome"]) == ("failed", "passed"), records
    print(f"repair-set --root: the archive whose MANIFEST.sha256 is a FIFO failed by name, the next one's lost "
          f"PAR2 volume was made again ({took:.1f} s)")


def as_nobody(argv):
    check(as_unprivileged(argv))


def owned_archive(path):
    """An archive that the unprivileged user owns, in a folder that user can reach."""
    build(path)
    for folder, folders, names in os.walk(path):
        for name in [folder] + [os.path.join(folder, n) for n in folders + names]:
            os.chown(name, NOBODY, NOBODY)


def check_log_through_a_second_name(work):
    """archive.log made a second name of a root script: the log's append is refused before a byte is
    written, by repair, repair-set and index-files."""
    script = os.path.join(work, "root-script.sh")
    body = b"#!/bin/sh\necho nightly\n"
    os.makedirs(os.path.join(work, "mounted-2"))
    write_bytes(os.path.join(work, "mounted-2", "file.txt"), b"x\n")
    cases = [
        ("repair", lambda a: ["repair", a]),
        ("repair-set --root", lambda a: ["repair-set", "--root", os.path.dirname(a)]),
        ("index-files", lambda a: ["index-files", a, os.path.join(work, "mounted-2")]),
    ]
    for n, (name, command) in enumerate(cases):
        write_bytes(script, body)
        os.chmod(script, 0o700)
        os.makedirs(os.path.join(work, f"log{n}"))
        archive = os.path.join(work, f"log{n}", "x;touch X;#")
        owned_archive(archive)
        as_nobody(["ln", script, os.path.join(archive, "archive.log")])
        result, _ = timed([CLI, "--porcelain"] + command(archive))
        said = result.stderr.decode(errors="replace")
        assert result.returncode == 2, (name, said)
        assert ("refusing to write in place to a file with more than one link: " +
                os.path.join(archive, "archive.log")) in said, (name, said)
        assert read_bytes(script) == body, name
        os.remove(os.path.join(archive, "archive.log"))
        print(f"{name}: archive.log as a second name of a root script is refused; the script is unchanged")


def check_list_through_a_second_name(work):
    """MANIFEST.sha256 made a second name of a file only root may read: verify, health and
    scheduled-health refuse it before reading it, and no message or history line holds any of it."""
    secret = os.path.join(work, "root-only.txt")
    marker = "ROOTONLY-7f3a9c"
    write_bytes(secret, (marker + ":$y$j9T$abcdefghijklmnopqrstuvwxyz:19000:0:99999:7:::\n").encode())
    os.chmod(secret, 0o600)
    history = os.path.join(work, "list-history.jsonl")
    cases = [
        ("verify", lambda a: ["verify", a, "--history", history]),
        ("health", lambda a: ["health", a, "--history", history]),
        ("scheduled-health", lambda a: ["scheduled-health", "--root", os.path.dirname(a), "--history", history]),
    ]
    for n, (name, command) in enumerate(cases):
        os.makedirs(os.path.join(work, f"list{n}"))
        archive = os.path.join(work, f"list{n}", "archive")
        owned_archive(archive)
        os.remove(os.path.join(archive, "MANIFEST.sha256"))
        as_nobody(["ln", secret, os.path.join(archive, "MANIFEST.sha256")])
        result, _ = timed([CLI, "--porcelain"] + command(archive))
        said = result.stdout.decode(errors="replace") + result.stderr.decode(errors="replace")
        assert result.returncode == 2, (name, said)
        refusal = ("archive member has more than one link and is not owned by the archive folder's owner: " +
                   os.path.join(archive, "MANIFEST.sha256"))
        assert refusal in said, (name, said)
        assert marker not in said, (name, said)
        print(f"{name}: MANIFEST.sha256 as a second name of a root-only file is refused before it is read")
    records = read_bytes(history).decode()
    assert len(records.splitlines()) == 3 and marker not in records, records


def with_protected_hardlinks_off(cases, work):
    try:
        before = read_bytes(HARDLINKS)
        write_bytes(HARDLINKS, b"0\n")
    except OSError as e:
        print(f"skipped: fs.protected_hardlinks cannot be set here ({e})")
        return
    try:
        for case in cases:
            case(work)
    finally:
        write_bytes(HARDLINKS, before)


def main():
    if os.geteuid() != 0:
        print("skipped: the planted members matter when root runs the commands; this test needs root")
        return 0
    if shutil.which("zstd") is None or shutil.which("par2") is None or shutil.which("openssl") is None:
        print("skipped: the zstd, par2 and openssl tools are needed")
        return 0
    with tempdir() as work:
        os.chmod(work, 0o755)  # the unprivileged user plants the links
        check_fifo_members(work)
        check_cancel_while_the_history_lock_is_held(work)
        check_nightly_repair_set(work)
        check_unlisted_members_that_are_no_files(work)
        check_repair_set_counts_an_archive_whose_manifest_is_a_fifo(work)
        with_protected_hardlinks_off([check_log_through_a_second_name, check_list_through_a_second_name], work)
    return 0


if __name__ == "__main__":
    sys.exit(main())
