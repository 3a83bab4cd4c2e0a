"""What a child the program starts gets of the root run that starts it, end to end. Root runs
repair at a terminal with an external recovery engine on a user's (nobody's) archive: the engine
finds no terminal (none of its own, no /dev/tty, no descriptor to push input into), no descriptor
but its pipes and the folders it is handed, none of root's environment, and starts in the set's
folder rather than root's; what it says on
standard error becomes log lines. An engine the user stops is ended after the kill wait and the
next archive is still repaired. While root's index-image runs its catalog worker as the stand-in
account, a process of that account tries to attach to it and read its environment throughout its
life, and cannot."""
import errno
import json
import os
import pty
import select
import shutil
import signal
import subprocess
import sys
import time

from ovl_e2e import CLI, capture_image, events, read_bytes, root_login_env, run, tempdir, write_bytes

OWNER = 65534  # nobody: the archive's owner, and the stand-in account of a root login
PART1 = "image.img.zst.part0001"
SECRET = "OVL_ROOT_SECRET=only-for-root"

# The engine reports what it can reach, one JSON line per run, into a folder the owner may write.
PROBE = r"""#!/usr/bin/python3
import fcntl, json, os, sys, termios
found = {"verb": sys.argv[1], "env": dict(os.environ), "sid": os.getsid(0), "pid": os.getpid(),
         "fds": {}, "tty": None, "sti": [], "cwd": os.readlink("/proc/self/cwd")}
for fd in sorted(int(n) for n in os.listdir("/proc/self/fd")):
    try:
        found["fds"][fd] = os.readlink(f"/proc/self/fd/{fd}")
    except OSError:
        pass
with open("/proc/self/stat") as f:
    found["tty_nr"] = int(f.read().rsplit(")", 1)[1].split()[4])
try:
    os.close(os.open("/dev/tty", os.O_RDWR))
    found["tty"] = "opened"
except OSError as e:
    found["tty"] = e.errno
for fd in (0, 1, 2):
    try:
        fcntl.ioctl(fd, termios.TIOCSTI, b"#")
        found["sti"].append(fd)
    except OSError:
        pass
with open(os.path.join(REPORT, "found"), "a") as f:
    f.write(json.dumps(found) + "\n")
print("engine says on standard error", file=sys.stderr, flush=True)
sys.exit(1)
"""


def owner_archive(work, name, image):
    """A fresh archive of the owner's with PAR2 sets and its first chunk damaged."""
    archive = capture_image(image, os.path.join(work, name), par2=True)
    path = os.path.join(archive, PART1)
    data = bytearray(read_bytes(path))
    data[100] ^= 0xFF
    pid = os.fork()
    if pid == 0:
        os.setgroups([])
        os.setresgid(OWNER, OWNER, OWNER)
        os.setresuid(OWNER, OWNER, OWNER)
        write_bytes(path, bytes(data))
        os._exit(0)
    os.waitpid(pid, 0)
    return archive


def run_at_terminal(argv, env, timeout=120):
    """Runs argv as root with a new pseudo-terminal as its controlling terminal and standard
    streams; returns its exit code and what it wrote there."""
    pid, master = pty.fork()
    if pid == 0:
        os.execve(argv[0], argv, env)
    seen = b""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        ready, _, _ = select.select([master], [], [], 0.2)
        if ready:
            try:
                chunk = os.read(master, 65536)
            except OSError:
                chunk = b""
            if not chunk:
                break
            seen += chunk
    else:
        os.kill(pid, signal.SIGKILL)
    _, status = os.waitpid(pid, 0)
    os.close(master)
    return os.waitstatus_to_exitcode(status), seen.decode(errors="replace")


def check_engine_at_root_terminal(work, image):
    name = "engine at root's terminal"
    report = os.path.join(work, "report")
    os.mkdir(report)
    os.chmod(report, 0o777)
    engine = os.path.join(work, "probe-engine")
    write_bytes(engine, PROBE.replace("REPORT", repr(report)).encode())
    os.chmod(engine, 0o755)
    archive = owner_archive(work, "terminal-out", image)
    env = dict(os.environ)
    env.update(dict([SECRET.split("=", 1)]), LANG="C.UTF-8", LC_TIME="C")
    code, seen = run_at_terminal([CLI, "--recovery-engine", engine, "repair", archive], env)
    assert code == 2, (code, seen)
    runs = [json.loads(line) for line in read_bytes(os.path.join(report, "found")).decode().splitlines()]
    assert runs, seen
    for found in runs:
        label = f"{name} ({found['verb']})"
        assert found["sid"] == found["pid"], (label, "not a session of its own", found)
        assert found["tty_nr"] == 0, (label, "has a controlling terminal", found)
        assert found["tty"] == errno.ENXIO, (label, "/dev/tty", found["tty"])
        assert found["sti"] == [], (label, "TIOCSTI worked on", found["sti"])
        fds = found["fds"]
        assert fds["0"] == "/dev/null", (label, fds)
        assert fds["1"].startswith("pipe:") and fds["2"].startswith("pipe:"), (label, fds)
        # The engine's own descriptors are 0 to 2, the set's and the chunk's folders, and the
        # one its listing has open.
        assert len(fds) <= 6 and all(not v.startswith(("/dev/pts", "/dev/tty")) for v in fds.values()), (label, fds)
        # It starts in the set's folder, which it was handed, not in root's working folder.
        assert found["cwd"] in fds.values() and found["cwd"] != os.getcwd(), (label, found["cwd"], fds)
        names = set(found["env"])
        assert names <= {"PATH", "LANG", "LC_TIME", "HOME", "USER", "LOGNAME", "PWD", "LC_CTYPE"}, (label, names)
        assert found["env"]["LANG"] == "C.UTF-8" and found["env"]["USER"] == "nobody", (label, found["env"])
        assert "OVL_ROOT_SECRET" not in names, label
    assert "INFO  recovery engine: engine says on standard error" in seen, seen
    print(f"{name}: the engine has no terminal, no /dev/tty, no TIOCSTI, pipes for output and only PATH, the locale "
          "and its account's names; its standard error became log lines")


def check_stopped_engine(work, image):
    name = "stopped engine"
    marker = os.path.join(work, "stopped-marker")
    os.mkdir(marker)
    os.chmod(marker, 0o777)
    par2 = shutil.which("par2")
    engine = os.path.join(work, "stopping-engine")
    # The first repair stops itself, as the owner's SIGSTOP would; every other run is par2's.
    write_bytes(engine, (f'#!/bin/sh\nif [ "$1" = repair ] && mkdir {marker}/first 2>/dev/null; then\n'
                         f'  kill -STOP $$\nfi\nexec {par2} "$@"\n').encode())
    os.chmod(engine, 0o755)
    root = os.path.join(work, "stopped-root")
    os.mkdir(root)
    archives = [owner_archive(work, f"stopped-out{n}", image) for n in (1, 2)]
    for n, archive in enumerate(archives):
        os.rename(archive, os.path.join(root, f"a{n}"))
    started = time.monotonic()
    result = run([CLI, "--porcelain", "--recovery-engine", engine, "repair-set", "--root", root], timeout=120)
    took = time.monotonic() - started
    logs = [e for e in events(result.stdout) if e["e"] == "log"]
    warning = f"the child process {engine} stayed stopped for more than 5000 ms: it was ended"
    assert any(e["level"] == "warn" and e["msg"] == warning for e in logs), (logs, result.stderr.decode())
    outcome = next(e for e in events(result.stdout) if e["e"] == "result")
    assert result.returncode == 2 and len(outcome["failures"]) == 1, (result.returncode, outcome)
    repaired = [a for a in sorted(os.listdir(root)) if run([CLI, "verify", os.path.join(root, a)]).returncode == 0]
    assert len(repaired) == 1, repaired
    assert took < 60, took
    print(f"{name}: ended after the kill wait ({took:.1f} s for the pass); the other archive was repaired")


# The attacker: a process of the stand-in account that watches for every child of root's
# index-image and, from the moment it sees one, tries to attach to it and to read its environment.
ATTACKER = r"""
import ctypes, json, os, sys, time
libc = ctypes.CDLL(None, use_errno=True)
PTRACE_ATTACH, PTRACE_DETACH = 16, 17
parent = int(sys.argv[1])
seen, attached, read_env, as_account = set(), [], [], set()
deadline = time.monotonic() + 60
while time.monotonic() < deadline:
    if not os.path.exists(f"/proc/{parent}"):
        break
    for entry in os.listdir("/proc"):
        if not entry.isdigit() or int(entry) <= parent:
            continue
        try:
            with open(f"/proc/{entry}/status") as f:
                status = f.read()
        except OSError:
            continue
        fields = dict(line.split(":", 1) for line in status.splitlines() if ":" in line)
        if int(fields.get("PPid", "0")) != parent:
            continue
        pid = int(entry)
        seen.add(pid)
        if fields["Uid"].split()[0] == "65534":
            as_account.add(pid)
        if libc.ptrace(PTRACE_ATTACH, pid, 0, 0) == 0:
            attached.append(pid)
            # Let it go on, so that the command ends and says what happened.
            libc.waitpid(pid, None, 0x40000000)  # __WALL
            libc.ptrace(PTRACE_DETACH, pid, 0, 0)
            os.kill(pid, 18)  # SIGCONT
        try:
            with open(f"/proc/{pid}/environ", "rb") as f:
                if f.read():
                    read_env.append(pid)
        except OSError:
            pass
print(json.dumps({"seen": len(seen), "as_account": len(as_account), "attached": attached, "env": read_env}))
"""


def check_catalog_worker_unattachable(work):
    name = "catalog worker"
    image = os.path.join(work, "fat.img")
    subprocess.run(["mkfs.fat", "-C", image, "2048"], check=True, capture_output=True)
    write_bytes(os.path.join(work, "note.txt"), b"a file to catalog\n")
    subprocess.run(["mcopy", "-i", image, os.path.join(work, "note.txt"), "::note.txt"], check=True)
    archive = capture_image(image, os.path.join(work, "catalog-out"))
    attacker = os.path.join(work, "attacker.py")
    write_bytes(attacker, ATTACKER.encode())
    os.chmod(attacker, 0o644)
    for attempt in range(5):
        catalog = os.path.join(archive, "image-files.tsv")
        if os.path.exists(catalog):
            os.remove(catalog)
        # The command waits, stopped, until the attacker watches for its children.
        cli = subprocess.Popen(["sh", "-c", 'kill -STOP $$ && exec "$@"', "sh", CLI, "index-image", archive],
                               env=root_login_env(), stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE)
        spy = subprocess.Popen(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", sys.executable, attacker,
                                str(cli.pid)], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        time.sleep(0.3)
        os.kill(cli.pid, signal.SIGCONT)
        out, err = cli.communicate(timeout=120)
        spied, spy_err = spy.communicate(timeout=120)
        assert cli.returncode == 0, err.decode()
        found = json.loads(spied)
        assert found["attached"] == [] and found["env"] == [], (name, found)
        if found["as_account"]:
            print(f"{name}: a process of the stand-in account saw the worker (try {attempt + 1}) and could neither "
                  "attach to it nor read its environment")
            return
    raise AssertionError(f"{name}: the watching process never saw the worker run as the stand-in account")


def main():
    if os.geteuid() != 0:
        print("skipped: root runs the children here")
        return 0
    if any(shutil.which(tool) is None for tool in ("zstd", "par2", "mkfs.fat", "mcopy")):
        print("skipped: the zstd, par2, mkfs.fat and mcopy tools are needed")
        return 0
    with tempdir() as work:
        os.chmod(work, 0o755)  # the captures run as the user
        image = os.path.join(work, "disk.img")
        write_bytes(image, os.urandom(192 << 10) + bytes(320 << 10))
        check_engine_at_root_terminal(work, image)
        check_stopped_engine(work, image)
        check_catalog_worker_unattachable(work)
    return 0


if __name__ == "__main__":
    sys.exit(main())
