"""Captures of fixed images with fixed options, and every file they leave in the archive folder
turned into a comparable text: text files masked (times, ids, host, paths), binary files as size
and SHA-256. The reference test and tools/make_archive_reference.py share it, so the committed
reference and the comparison are made the same way."""
import hashlib
import json
import os
import platform
import re
import signal
import socket
import subprocess
import threading
import time

from ovl_e2e import as_unprivileged, open_folder, only_archive

MiB = 1 << 20
BLOCK = 4096
# Text files larger than this are kept as the digest of their masked text: they are documents
# the program copies in, and a few of them in every case would bloat the reference.
LARGEST_INLINE_TEXT = 16 * 1024
# Two parallel workers everywhere: the default follows the machine's cores.
THREADS = ["--zstd-threads", "2"]


def image_bytes(size, seed):
    """Deterministic bytes that compress partly: zero runs, repeated text lines, short repeated
    patterns and incompressible blocks, in an order fixed by the seed."""
    out = bytearray()
    counter = 0

    def noise(n):
        nonlocal counter
        b = bytearray()
        while len(b) < n:
            b += hashlib.sha256(b"%s-%d" % (seed.encode(), counter)).digest()
            counter += 1
        return bytes(b[:n])

    for i in range(size // BLOCK):
        kind = noise(1)[0] % 4
        if kind == 0:
            out += bytes(BLOCK)
        elif kind == 1:
            line = b"block %08d of the %s image, kept for the archive\n" % (i, seed.encode())
            out += (line * (BLOCK // len(line) + 1))[:BLOCK]
        elif kind == 2:
            out += noise(64) * (BLOCK // 64)
        else:
            out += noise(BLOCK)
    return bytes(out)


def ddrescue_map(size):
    """A map with finished, non-tried, non-trimmed, non-scraped and bad-sector blocks."""
    blocks = [(0, MiB, "+"), (MiB, 8192, "-"), (MiB + 8192, MiB - 8192, "+"), (2 * MiB, 65536, "*"),
              (2 * MiB + 65536, 512, "/"), (2 * MiB + 66048, 1536, "?"),
              (2 * MiB + 67584, size - 2 * MiB - 67584, "+")]
    lines = ["# Mapfile. Created by GNU ddrescue version 1.27", "# current_pos  current_status  current_pass",
             "0x%08X     +               1" % size, "#      pos        size  status"]
    lines += ["0x%08X  0x%08X  %s" % block for block in blocks]
    return "\n".join(lines) + "\n"


# name: (image size, options after the source, control markers at start, how the run ends)
CASES = {
    "defaults": (4 * MiB, THREADS, [], "finish"),
    "two-parts": (20 * MiB, THREADS + ["--frame-span-mib", "1", "--par2-redundancy", "10"], ["pause"], "resume"),
    "rescue-map": (4 * MiB, THREADS + ["--map", "{map}", "--skip-par2"], [], "finish"),
    "fast-with-metadata": (4 * MiB, THREADS + [
        "--zstd-level", "1", "--zstd-long", "off", "--frame-span-mib", "0", "--skip-par2", "--skip-verify",
        "--label", "Tax records 2019!", "--notes", "From the attic, \"box 3\"", "--owner", "Ada",
        "--computer", "Grey tower", "--in-use-from", "2004", "--in-use-to", "2011",
        "--why-archived", "It clicks", "--contents-summary", "Letters and photos",
        "--provenance-dir", "{provenance}"], [], "finish"),
    "unfinished": (20 * MiB, THREADS + ["--skip-par2"], ["pause"], "kill"),
}


class Run:
    """One porcelain capture whose events are read while it runs."""

    def __init__(self, argv, control):
        self.control = control
        self.proc = subprocess.Popen(as_unprivileged(argv), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     stdin=subprocess.DEVNULL)
        self.events = []
        self.stderr = b""
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.errors = threading.Thread(target=self._read_errors, daemon=True)
        self.reader.start()
        self.errors.start()

    def _read(self):
        for line in self.proc.stdout:
            self.events.append(json.loads(line))

    def _read_errors(self):
        self.stderr = self.proc.stderr.read()

    def wait_until_paused(self, timeout=120):
        deadline = time.monotonic() + timeout
        while not any(e.get("e") == "capture-state" and e.get("state") == "paused" for e in list(self.events)):
            if self.proc.poll() is not None or time.monotonic() > deadline:
                self.proc.kill()
                self.finish()
                raise AssertionError("the capture never paused: " + self.stderr.decode(errors="replace"))
            time.sleep(0.005)

    def wait_until_quiet(self, folder, quiet=1.0, timeout=120):
        """Waits until no file below `folder` has changed for `quiet` seconds: the paused event
        may come before the log line that says so reaches the archive's log."""
        deadline = time.monotonic() + timeout
        last, since = None, time.monotonic()
        while time.monotonic() < deadline:
            try:
                state = sorted((path, info.st_size, info.st_mtime_ns) for path, info in
                               ((os.path.join(d, n), os.stat(os.path.join(d, n)))
                                for d, _, names in os.walk(folder) for n in names))
            except FileNotFoundError:  # renamed while listed: still changing
                state = None
            if state is None or state != last:
                last, since = state, time.monotonic()
            elif time.monotonic() - since >= quiet:
                return
            time.sleep(0.1)
        raise AssertionError("the paused capture kept writing below " + folder)

    def finish(self):
        self.proc.wait(timeout=600)
        self.reader.join(timeout=10)
        self.errors.join(timeout=10)
        self.proc.stdout.close()
        self.proc.stderr.close()
        return self.proc.returncode


def capture(cli, root, name):
    """Runs case `name` in the fresh folder `root` (its parents must let an unprivileged user
    through); returns the archive folder."""
    size, options, markers, ending = CASES[name]
    open_folder(root)
    image = os.path.join(root, "disk.img")
    with open(image, "wb") as f:
        f.write(image_bytes(size, name))
    os.chmod(image, 0o644)
    places = {"map": os.path.join(root, "disk.map"), "provenance": os.path.join(root, "provenance")}
    with open(places["map"], "w") as f:
        f.write(ddrescue_map(size))
    os.makedirs(os.path.join(places["provenance"], "photos"))
    with open(os.path.join(places["provenance"], "letter.txt"), "w") as f:
        f.write("Bought in 2004 from the shop on the corner.\n")
    with open(os.path.join(places["provenance"], "photos", "label.jpg"), "wb") as f:
        f.write(image_bytes(8192, "label"))
    for dirpath, dirnames, filenames in os.walk(root):
        for d in dirnames:
            os.chmod(os.path.join(dirpath, d), 0o755)
        for n in filenames:
            os.chmod(os.path.join(dirpath, n), 0o644)
    control = open_folder(os.path.join(root, "control"))
    for marker in markers:
        open(os.path.join(control, marker), "w").close()
    out = open_folder(os.path.join(root, "out"))
    argv = [cli, "--porcelain", "--control-dir", control, "archive", "--from-image", image, "--out", out]
    argv += [option.format(**places) for option in options]
    run = Run(argv, control)
    if ending in ("resume", "kill"):
        run.wait_until_paused()
        if ending == "resume":
            open(os.path.join(control, "resume"), "w").close()
        else:
            run.wait_until_quiet(out)
            os.kill(run.proc.pid, signal.SIGKILL)
            run.finish()
            return only_archive(out)
    code = run.finish()
    if code != 0:
        raise AssertionError("case %s failed (%d): %s" % (name, code, run.stderr.decode(errors="replace")))
    return only_archive(out)


class Masks:
    """Replaces what differs from run to run and machine to machine with fixed placeholders."""

    def __init__(self, root, archive_dir):
        name = os.path.basename(archive_dir)
        date = re.match(r"archive-(\d{4}-\d{2}-\d{2})-", name).group(1)
        host = socket.gethostname()
        masked_name = name.replace("archive-%s-%s-" % (date, host), "archive-<DATE>-<HOST>-", 1)
        # Longest first, so a path is masked before a part of it is.
        self.literals = [(os.path.realpath(archive_dir), "<ROOT>/out/" + masked_name),
                         (os.path.realpath(root), "<ROOT>"), (name, masked_name),
                         ('"%s"' % host, '"<HOST>"'), (" on %s (" % host, " on <HOST> ("),
                         (platform.system() + " " + platform.release(), "<OS>")]
        self.patterns = [(re.compile(r"\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d+)?Z"), "<TIME>"),
                         (re.compile(r"[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}"), "<UUID>"),
                         (re.compile(r"(Imaging complete: .*? in )\d+s"), r"\1<SECONDS>s")]

    def apply(self, text):
        for literal, placeholder in self.literals:
            text = text.replace(literal, placeholder)
        for pattern, placeholder in self.patterns:
            text = pattern.sub(placeholder, text)
        return text


# The chunks' bytes depend on the zstd library's version, which RECOVERY.md names.
LIBZSTD_LINE = "# written by libzstd "


def libzstd_of(description):
    found = [line for line in description.splitlines() if line.startswith(LIBZSTD_LINE)]
    return found[0][len(LIBZSTD_LINE):] if found else None


def as_text(data):
    if b"\0" in data:
        return None
    try:
        return data.decode("utf-8")
    except UnicodeDecodeError:
        return None


def describe(root, archive_dir):
    """The comparable text of every file in the archive folder, in name order. A file whose text
    was masked has its SHA-256 masked wherever another file lists it."""
    masks = Masks(root, archive_dir)
    files = {}
    for dirpath, _, filenames in os.walk(archive_dir):
        for n in filenames:
            path = os.path.join(dirpath, n)
            with open(path, "rb") as f:
                files[os.path.relpath(path, archive_dir)] = f.read()
    masked = {}
    changed_digests = {}
    for rel, data in files.items():
        text = as_text(data)
        if text is not None:
            masked[rel] = masks.apply(text)
            if masked[rel] != text:
                changed_digests[hashlib.sha256(data).hexdigest()] = "<SHA-256 of masked %s>" % rel
    out = ["# archive folder: " + masks.apply(archive_dir)]
    library = re.search(rb"written by libzstd (\S+) ", files.get("RECOVERY.md", b""))
    if library:
        out.append(LIBZSTD_LINE + library.group(1).decode())
    for rel in sorted(files):
        data = files[rel]
        if rel not in masked:
            out.append("@@ %s binary %d bytes sha256 %s" % (rel, len(data), hashlib.sha256(data).hexdigest()))
            continue
        text = masked[rel]
        for digest, placeholder in changed_digests.items():
            text = text.replace(digest, placeholder)
        if len(data) > LARGEST_INLINE_TEXT:
            encoded = text.encode()
            digest = hashlib.sha256(encoded).hexdigest()
            out.append("@@ %s text, masked %d bytes sha256 %s" % (rel, len(encoded), digest))
            continue
        lines = text.split("\n")
        ending = "" if lines[-1] == "" else " (no final line break)"
        if lines[-1] == "":
            lines.pop()
        out.append("@@ %s text %d lines%s" % (rel, len(lines), ending))
        out += ["| " + line for line in lines]
    return "\n".join(out) + "\n"
