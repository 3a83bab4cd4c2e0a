"""The verify command on archives made by the test archive builder: the report lines of an intact
archive, the full decode checked against `zstd -dc | sha256sum`, one table of damages each ending
with its message and exit code 2, signature requirements, provider listings made by sha1sum and
md5sum, the health history read back by a JSON parser while eight processes append at once, and
a sparse chunk of 64 GiB that SIGTERM ends root's verify and repair of within seconds."""
import hashlib
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import time
import tomllib

from ovl_e2e import CLI, as_unprivileged, check, events, flip, helper, read_bytes, run, tempdir, write_bytes

BUILDER = helper("test_archive_builder")
PART1, PART2 = "image.img.zst.part0001", "image.img.zst.part0002"
HISTORY_KEYS = ["schema", "checked_utc", "archive_id", "archive_dir", "scheduled", "outcome", "files_checked",
                "bytes_checked", "duration_ms", "detail"]


def verify(archive, *options):
    return run([CLI, "verify", archive] + list(options), unprivileged=True)


def hand_to_nobody(path):
    """The reading runs drop to nobody when the test runs as root; give it the folder."""
    if os.geteuid() == 0:
        check(["chown", "-R", "65534:65534", path])


def archive_files(archive):
    files = []
    for folder, _, names in os.walk(archive):
        files += [os.path.relpath(os.path.join(folder, name), archive) for name in names]
    return sorted(files)


def relist(archive):
    """MANIFEST.sha256 rebuilt over the damaged archive, so the later checks are reached."""
    lines = []
    for name in archive_files(archive):
        if name not in ("MANIFEST.sha256", "archive.log"):
            lines.append(hashlib.sha256(read_bytes(os.path.join(archive, name))).hexdigest() + "  " + name + "\n")
    write_bytes(os.path.join(archive, "MANIFEST.sha256"), "".join(lines).encode())


def remove_volumes(archive, chunk):
    for name in os.listdir(archive):
        if name.startswith(chunk + ".vol"):
            os.remove(os.path.join(archive, name))


def change_index_line(archive):
    path = os.path.join(archive, "image.index")
    text = read_bytes(path).decode()
    old = f"{PART1} 1048576 "
    assert old in text
    write_bytes(path, text.replace(old, f"{PART1} 1048577 ", 1).encode())


def break_seek_table(archive):
    """The first entry of the chunk's seek table: 8 bytes into the skippable frame."""
    path = os.path.join(archive, PART1)
    data = bytearray(read_bytes(path))
    frames = int.from_bytes(data[-9:-5], "little")
    data[len(data) - (8 * frames + 17) + 8] ^= 1
    write_bytes(path, bytes(data))


def check_intact(work):
    archive = os.path.join(work, "intact")
    raw_sha = check([BUILDER, archive]).stdout.decode().strip()
    hand_to_nobody(archive)
    files = len(archive_files(archive)) - 1  # all but MANIFEST.sha256

    result = verify(archive)
    assert result.returncode == 0, result
    assert result.stdout == (f"files_checked={files} par2_sets=4 par2_healthy=4 raw_image_verified=0 "
                             "signature=unsigned\n").encode(), result.stdout
    log = result.stderr.decode()
    for line in (f"File hash check OK: {files} files", "Manifest signature: unsigned", "PAR2 verify: 4/4 sets healthy",
                 "Frame index OK: 13 frames, largest 1.00 MiB raw", "Seek tables OK: 4 chunk(s)"):
        assert line in log, (line, log)
    assert "Full hash check" not in log

    result = verify(archive, "--full")
    assert result.returncode == 0 and b"raw_image_verified=1 signature=unsigned\n" in result.stdout, result
    assert b"Full hash check OK" in result.stderr
    # The decoded image is the one a reader without the program gets.
    parts = sorted(n for n in os.listdir(archive) if n.startswith("image.img.zst.part") and "par2" not in n)
    stream = b"".join(read_bytes(os.path.join(archive, p)) for p in parts)
    decoded = check(["zstd", "-dc"], input=stream).stdout
    assert hashlib.sha256(decoded).hexdigest() == raw_sha
    manifest = tomllib.loads(read_bytes(os.path.join(archive, "manifest.toml")).decode())
    assert manifest["integrity"]["raw_image_sha256"] == raw_sha

    result = run([CLI, "--porcelain", "verify", archive, "--full"], unprivileged=True)
    assert result.returncode == 0, result
    found = events(result.stdout)
    phases = {e.get("phase") for e in found if e["e"] == "progress"}
    assert {"verify", "verify-par2", "verify-image"} <= phases, phases
    (final,) = [e for e in found if e["e"] == "result"]
    assert list(final) == ["e", "cmd", "files_checked", "par2_sets", "par2_healthy", "raw_image_verified", "signature",
                           "remote_checked", "remote_algorithm", "remote_matched", "remote_mismatched",
                           "remote_missing", "remote_unknown", "remote_clean"], final
    assert final["raw_image_verified"] is True and final["remote_clean"] is True and final["remote_algorithm"] == ""

    for args, message in ((["--FULL"], "unknown argument: --FULL"), (["--algorithm", "sha512"],
                          "--algorithm must be sha256, sha1 or md5"), (["--history"], "missing value for --history")):
        result = verify(archive, *args)
        assert result.returncode == 2 and message.encode() in result.stderr, (args, result)
    result = run([CLI, "verify"], unprivileged=True)
    assert result.returncode == 2 and b"verify requires an archive directory" in result.stderr
    print(f"verify: intact archive passes, {files} files, --full decodes to the raw SHA-256 zstd -dc gives")
    return archive


def check_damages(work, intact, signed):
    plain = os.path.join(work, "plain")
    check([BUILDER, plain, "--no-par2"])
    cases = [
        # name, source, damage, relist, message
        ("flipped chunk byte", intact, lambda a: flip(os.path.join(a, PART2), 100), False,
         f"SHA-256 mismatch for {PART2} (expected "),
        ("flipped chunk byte, list rebuilt", intact, lambda a: flip(os.path.join(a, PART2), 100), True,
         "PAR2 verification failed: 3/4 sets healthy"),
        ("missing PAR2 volume", intact, lambda a: remove_volumes(a, PART1), False,
         f"failed to open for hashing: "),
        ("missing PAR2 volume, list rebuilt", intact, lambda a: remove_volumes(a, PART1), True,
         f"manifest claims PAR2 was generated, but recovery volume is missing for chunk: {PART1}"),
        ("edited manifest", intact, lambda a: write_bytes(os.path.join(a, "manifest.toml"),
                                                           read_bytes(os.path.join(a, "manifest.toml")) + b"\n"), False,
         "SHA-256 mismatch for manifest.toml (expected "),
        ("extra file", intact, lambda a: write_bytes(os.path.join(a, "notes.txt"), b"x"), False,
         "extra file not listed in MANIFEST.sha256: notes.txt"),
        ("changed image.index line", intact, change_index_line, False, "SHA-256 mismatch for image.index"),
        ("changed image.index line, list rebuilt", intact, change_index_line, True,
         "frame index does not match the archive: frame index entry 2 disagrees with the chunk it describes"),
        ("broken seek table", plain, break_seek_table, False, f"SHA-256 mismatch for {PART1}"),
        ("broken seek table, list rebuilt", plain, break_seek_table, True,
         f"seek table does not match the frames of {PART1}"),
        ("tampered signature", signed, lambda a: flip(os.path.join(a, "manifest.toml.p7s"), 200), False,
         "SHA-256 mismatch for manifest.toml.p7s"),
        ("tampered signature, list rebuilt", signed, lambda a: flip(os.path.join(a, "manifest.toml.p7s"), 200), True,
         "manifest signature is invalid: "),
    ]
    for n, (name, source, damage, relisted, message) in enumerate(cases):
        if source is None:
            continue
        archive = os.path.join(work, f"damage{n}")
        shutil.copytree(source, archive)
        damage(archive)
        if relisted:
            relist(archive)
        hand_to_nobody(archive)
        result = verify(archive)
        assert result.returncode == 2 and result.stdout == b"", (name, result)
        assert ("ERROR " + message).encode() in result.stderr, (name, message, result.stderr.decode())
        print(f"verify: {name}: exit 2, {message}")


def check_external_engine(work, intact):
    """par2 named by --recovery-engine, with the archive named relative to the working folder."""
    engine = shutil.which("par2")
    if engine is None:
        print("skipped the external engine case: the par2 tool is not installed")
        return
    result = run([CLI, "--recovery-engine", engine, "verify", os.path.basename(intact)], unprivileged=True, cwd=work)
    assert result.returncode == 0, result.stderr.decode()
    assert b"par2_sets=4 par2_healthy=4" in result.stdout, result.stdout
    # par2's own progress and verdicts are log lines: standard output holds the summary alone,
    # and in porcelain mode nothing but events.
    assert result.stdout.count(b"\n") == 1, result.stdout
    assert b"INFO  recovery engine: " in result.stderr, result.stderr
    result = run([CLI, "--porcelain", "--recovery-engine", engine, "verify", intact], unprivileged=True)
    assert result.returncode == 0, result.stderr.decode()
    logged = [e["msg"] for e in events(result.stdout) if e["e"] == "log"]
    assert any(m.startswith("recovery engine: ") for m in logged), logged
    print("verify --recovery-engine par2 of an archive named by a relative path: 4/4 sets healthy, "
          "its text in the log")


def check_engine_output_as_log_lines(work, intact):
    """An engine's text on both of its streams, progress redrawn with carriage returns and a byte
    outside UTF-8 included, reaches the log line by line, escaped; standard output keeps only the
    program's own lines."""
    engine = os.path.join(work, "talkative-engine")
    write_bytes(engine, b"#!/bin/sh\n"
                        b"printf 'Loading: 50%%\\rLoading: 100%%\\r'\n"
                        b"printf 'bad \\377 byte\\n\\n' >&2\n"
                        b"printf 'All files are correct'\n")
    os.chmod(engine, 0o755)
    expected = ["Loading: 50%", "Loading: 100%", "bad \ufffd byte", "All files are correct"]
    result = run([CLI, "--porcelain", "--recovery-engine", engine, "verify", intact], unprivileged=True)
    assert result.returncode == 0, result.stderr.decode()
    found = events(result.stdout)
    logged = [e["msg"][len("recovery engine: "):] for e in found if e["e"] == "log"
              and e["msg"].startswith("recovery engine: ")]
    assert logged == expected * 4, logged  # once for each of the four sets
    assert found[-2]["e"] == "result" and found[-2]["par2_healthy"] == 4, found[-2:]

    result = run([CLI, "--recovery-engine", engine, "verify", intact], unprivileged=True)
    assert result.returncode == 0, result.stderr.decode()
    assert result.stdout.endswith(b"par2_sets=4 par2_healthy=4 raw_image_verified=0 signature=unsigned\n") \
        and result.stdout.count(b"\n") == 1, result.stdout
    lines = [line.split(b"] ", 1)[1] for line in result.stderr.splitlines() if b"] INFO  recovery engine: " in line]
    assert lines == 4 * [b"INFO  recovery engine: Loading: 50%", b"INFO  recovery engine: Loading: 100%",
                         b"INFO  recovery engine: bad \\xff byte",
                         b"INFO  recovery engine: All files are correct"], lines
    print("verify with an engine that talks on both streams: its lines are log lines, escaped, "
          "and standard output holds only the program's own")


def check_engine_output_bound(work, intact):
    """An engine that prints 200,000 distinct lines and lines of megabytes, one without an end:
    the log keeps its first and last lines, each cut to 1024 bytes, and says how many it left out
    between them, so that the failure's own words, at the end, are there."""
    engine = os.path.join(work, "chatty-engine")
    write_bytes(engine, b"#!/bin/sh\n"
                        b"seq -f 'line %.0f' 1 200000\n"
                        b"head -c 3000000 /dev/zero | tr '\\0' x; echo\n"
                        b"echo 'repair failed: too many errors'\n"
                        b"head -c 100000 /dev/zero | tr '\\0' y\n"
                        b"exit 1\n")
    os.chmod(engine, 0o755)
    last = [f"line {n}" for n in range(199940, 200001)] + [
        "x" * 1024 + " [2998976 more byte(s) left out]", "repair failed: too many errors",
        "y" * 1024 + " [98976 more byte(s) left out]"]
    expected = [f"recovery engine: line {n}" for n in range(1, 65)] + \
        ["left out 199875 line(s) of the recovery engine's output"] + ["recovery engine: " + line for line in last]
    result = run([CLI, "--porcelain", "--recovery-engine", engine, "verify", intact], unprivileged=True)
    assert result.returncode == 2, result.stderr.decode()[-2000:]
    logged = [e["msg"] for e in events(result.stdout) if e["e"] == "log" and
              (e["msg"].startswith("recovery engine: ") or "recovery engine's output" in e["msg"])]
    assert logged == expected * 4, (len(logged), [m[:100] for m in logged[:3] + logged[-3:]])  # once per set
    print("verify with an engine that prints 200,000 lines and lines of megabytes: the log keeps its first 64 "
          "and last 64 lines, cut to 1024 bytes, and counts the rest")


def edit_manifest(archive, edit):
    path = os.path.join(archive, "manifest.toml")
    write_bytes(path, edit(read_bytes(path).decode()).encode())


def check_manifest_refusals(work, intact):
    """A manifest that describes no image, listed again, is refused alike by every command."""
    invalid = "invalid manifest.toml in {archive}: "
    manifests = [
        ("cut to 300 bytes", lambda t: t[:300], invalid),
        ("raw_image_size = 999", lambda t: re.sub(r"(?m)^raw_image_size = \d+$", "raw_image_size = 999", t),
         invalid),
        ("empty raw_image_sha256", lambda t: re.sub(r'(?m)^raw_image_sha256 = "[0-9a-f]*"$', 'raw_image_sha256 = ""',
                                                   t), invalid),
        ("non-hex chunk sha256", lambda t: re.sub(r'(?m)^sha256 = "[0-9a-f]', 'sha256 = "z', t, count=1), invalid),
    ]
    commands = [["verify"], ["verify", "--full"], ["health"], ["info"], ["repair"], ["extract", "{out}"],
                ["list-files"], ["browse"], ["report", "--out", "{out}"], ["export-bag", "{out}"],
                ["index-files", "{archive}"]]
    for n, (name, edit, refusal) in enumerate(manifests):
        folder = os.path.join(work, f"manifest{n}")
        archive = os.path.join(folder, "archive")
        shutil.copytree(intact, archive)
        before = read_bytes(os.path.join(archive, "manifest.toml"))
        edit_manifest(archive, edit)
        assert read_bytes(os.path.join(archive, "manifest.toml")) != before, name
        relist(archive)
        hand_to_nobody(folder)
        files = {f: read_bytes(os.path.join(archive, f)) for f in archive_files(archive)}
        for command in commands:
            out = os.path.join(folder, "out.img")
            args = [a.format(out=out, archive=archive) for a in command[1:]]
            result = run([CLI, command[0], archive] + args, unprivileged=True)
            message = refusal.format(archive=archive).encode()
            assert result.returncode == 2 and message in result.stderr, (name, command, result)
        assert {f: read_bytes(os.path.join(archive, f)) for f in archive_files(archive)} == files, name
        assert os.listdir(folder) == ["archive"], name
        print(f"manifest {name}: refused by {len(commands)} commands; nothing written")


def make_signed(work, intact):
    if shutil.which("openssl") is None:
        print("skipped signature cases: the openssl tool is not installed")
        return None, None
    data = os.path.join(work, "data")
    store = os.path.join(data, "ostrandvale", "certs")
    os.makedirs(store)
    cert, key = os.path.join(store, "signer.crt"), os.path.join(store, "signer.key")
    check(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-days", "30",
           "-subj", "/CN=Verify Signer", "-keyout", key, "-out", cert])
    fingerprint = check(["openssl", "x509", "-noout", "-fingerprint", "-sha256", "-in", cert]).stdout.decode()
    fingerprint = fingerprint.strip().split("=", 1)[1]
    signed = os.path.join(work, "signed")
    shutil.copytree(intact, signed)
    check([CLI, "sign", signed, "--cert", fingerprint], env=dict(os.environ, XDG_DATA_HOME=data))
    hand_to_nobody(signed)
    return signed, fingerprint


def check_signatures(signed, fingerprint, unsigned):
    result = verify(signed)
    assert result.returncode == 0 and result.stdout.endswith(b" signature=valid-untrusted\n"), result
    assert b"Manifest signature: valid-untrusted" in result.stderr
    result = verify(signed, "--require-trusted-signature")
    assert result.returncode == 2 and b"archive signer is not in the explicit trusted list" in result.stderr, result
    result = verify(signed, "--require-trusted-signature", "--trusted", fingerprint)
    assert result.returncode == 0 and result.stdout.endswith(b" signature=trusted\n"), result
    # The log gives the verdict the summary gives, with --trusted applied.
    assert b"Manifest signature: trusted\n" in result.stderr, result.stderr
    assert b"valid-untrusted" not in result.stderr, result.stderr
    result = verify(unsigned, "--require-signature")
    assert result.returncode == 2 and b"archive is unsigned but a signature is required" in result.stderr, result
    print("verify: signature requirements (valid-untrusted, trusted with --trusted, unsigned refused)")


def provider_listing(archive, tool, drop=None, change=None, extra=b""):
    files = [f for f in archive_files(archive) if not f.startswith("MANIFEST.")]
    out = check(tool + ["--"] + files, cwd=archive).stdout
    lines = []
    for line in out.split(b"\n"):
        if not line or (drop and line.endswith(drop.encode())):
            continue
        if change and line.endswith(change.encode()):
            line = b"0" * line.index(b" ") + line[line.index(b" "):]
        lines.append(line + b"\n")
    return b"".join(lines) + extra


def check_hash_lists(work, intact):
    archive = os.path.join(work, "provider")
    shutil.copytree(intact, archive)
    hand_to_nobody(archive)
    listing = os.path.join(work, "listing")
    count = len([f for f in archive_files(archive) if not f.startswith("MANIFEST.")])
    cases = [
        ("sha1", ["sha1sum"], {}, 0, (count, 0, 0, 0), None),
        ("md5", ["md5sum"], {}, 0, (count, 0, 0, 0), None),
        ("sha1", ["sha1sum"], {"change": PART2}, 2, (count - 1, 1, 0, 0), "provider copy differs: " + PART2),
        ("md5", ["md5sum"], {"drop": "README.txt"}, 2, (count - 1, 0, 1, 0), "missing at the provider: README.txt"),
        ("sha1", ["sha1sum"], {"extra": b"da39a3ee5e6b4b0d3255bfef95601890afd80709  extra/file.bin\n"}, 0,
         (count, 0, 0, 1), "listed but not part of this archive: extra/file.bin"),
    ]
    history = os.path.join(work, "provider-history", "h.jsonl")
    os.makedirs(os.path.dirname(history))
    hand_to_nobody(os.path.dirname(history))
    for algorithm, tool, options, code, counts, logged in cases:
        write_bytes(listing, provider_listing(archive, tool, **options))
        os.chmod(listing, 0o644)
        result = verify(archive, "--hash-list", listing, "--algorithm", algorithm, "--history", history)
        assert result.returncode == code, (algorithm, options, result)
        first = result.stdout.decode().split("\n")[0]
        matched, mismatched, missing, unknown = counts
        assert first == (f"remote_algorithm={algorithm} remote_matched={matched} remote_mismatched={mismatched} "
                         f"remote_missing={missing} remote_unknown={unknown}"), first
        if logged:
            assert logged.encode() in result.stderr, result.stderr.decode()
        # Two records per run: the verify pass, then the provider comparison.
        passed, compared = read_history(history)[-2:]
        assert (passed["outcome"], passed["detail"]) == ("passed", "archive verified"), passed
        assert compared["outcome"] == ("passed" if code == 0 else "failed"), compared
        assert compared["files_checked"] == matched and compared["detail"].startswith(
            f"Checked from the provider's {algorithm} hashes on "), compared
        print(f"verify --hash-list ({' '.join(tool)}, {options or 'as listed'}): exit {code}")
    # The listings the checks wrote are part of the archive now, and it still verifies.
    assert os.path.exists(os.path.join(archive, "MANIFEST.sha1")) and os.path.exists(os.path.join(archive, "MANIFEST.md5"))
    assert verify(archive).returncode == 0


def read_history(path):
    records = []
    for line in read_bytes(path).decode("utf-8").split("\n")[:-1]:
        record = json.loads(line)
        assert list(record) == HISTORY_KEYS, record
        assert record["schema"] == 1 and record["scheduled"] is False and record["bytes_checked"] == 0
        assert len(record["archive_id"]) == 64
        records.append(record)
    return records


def linked_history(folder, name, target):
    """A link named `name` in `folder` to `target` there (made when it names a .jsonl file that
    is not "gone.jsonl")."""
    if target != "gone.jsonl":
        write_bytes(os.path.join(folder, target), b"")
    os.symlink(target, os.path.join(folder, name))
    return os.path.join(folder, name)


def check_history(work, intact):
    folder = os.path.join(work, "history")
    os.makedirs(folder)
    os.chmod(folder, 0o777)
    history = os.path.join(folder, "deep", "health.jsonl")
    broken = os.path.join(work, "broken")
    shutil.copytree(intact, broken)
    write_bytes(os.path.join(broken, "stray.bin"), b"x")
    hand_to_nobody(broken)
    assert verify(intact, "--history", history, "--full").returncode == 0
    assert verify(broken, "--history", history).returncode == 2
    unsigned = verify(intact, "--history", history, "--require-signature")
    assert unsigned.returncode == 2
    result = run([CLI, "--porcelain", "verify", broken], unprivileged=True)
    assert result.returncode == 2, result
    failed = [e for e in events(result.stdout) if e["e"] == "result"]
    assert failed == [{"e": "result", "cmd": "verify", "archive": broken, "health": "fail",
                       "failure": "extra file not listed in MANIFEST.sha256: stray.bin"}], failed
    # A history that cannot be written is refused before any work, with its path and the reason.
    cases = [
        (folder, "cannot write the health history %s: it is a folder" % folder),
        (os.path.join(work, "h.jsonl"), "cannot write the health history %s: Permission denied"
         % os.path.join(work, "h.jsonl")),
        (os.path.join(broken, "stray.bin", "h.jsonl"), "cannot write the health history %s: %s is not a folder"
         % (os.path.join(broken, "stray.bin", "h.jsonl"), os.path.join(broken, "stray.bin"))),
        # a link at the history's name, to a file and dangling: never written through, and said so
        (linked_history(folder, "to-file.jsonl", "target.jsonl"),
         "cannot write the health history %s: it is a symbolic link" % os.path.join(folder, "to-file.jsonl")),
        (linked_history(folder, "dangling.jsonl", "gone.jsonl"),
         "cannot write the health history %s: it is a symbolic link" % os.path.join(folder, "dangling.jsonl")),
    ]
    for path, message in cases:
        for command in (["verify", broken, "--history", path], ["health", broken, "--history", path],
                        ["repair-set", "--root", broken, "--history", path]):
            result = run([CLI] + command, unprivileged=True)
            assert result.returncode == 2, result
            log = result.stderr.decode()
            assert log.rstrip().endswith("ERROR " + message) and "Verifying" not in log, log
            assert result.stdout == b"", result.stdout
    first, second, third = read_history(history)
    assert (first["outcome"], first["detail"]) == ("passed", "archive and full raw image verified"), first
    assert (second["outcome"], second["detail"]) == ("failed", "extra file not listed in MANIFEST.sha256: stray.bin")
    assert second["files_checked"] == 0 and second["archive_id"] == first["archive_id"]
    assert (third["outcome"], third["detail"]) == ("passed", "archive verified"), third
    assert first["archive_dir"] == intact and first["files_checked"] > 0

    # Eight processes append at once: every line stays whole.
    crowd = os.path.join(folder, "crowd.jsonl")
    argv = [CLI, "verify", intact, "--history", crowd]
    argv = as_unprivileged(argv)
    processes = [subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL) for _ in range(8)]
    assert all(p.wait(timeout=300) == 0 for p in processes)
    records = read_history(crowd)
    assert len(records) == 8 and all(r["outcome"] == "passed" for r in records)
    print("verify --history: passed, failed and requirement-failed runs recorded; 8 concurrent appends stay whole")


HUGE = 64 << 30  # a sparse chunk of this size costs its owner nothing to make


def record_chunk_size(archive, part, size):
    """manifest.toml records `size` for the chunk, and MANIFEST.sha256 lists the edited manifest,
    as the archive's owner may make them."""
    edit_manifest(archive, lambda t: re.sub(r'(filename = "' + re.escape(part) + r'"\n(?:[^\[\n]*\n)*?)'
                                            r'compressed_size = \d+', lambda m: m.group(1) + f"compressed_size = {size}",
                                            t, count=1))
    listing = os.path.join(archive, "MANIFEST.sha256")
    digest = hashlib.sha256(read_bytes(os.path.join(archive, "manifest.toml"))).hexdigest()
    lines = read_bytes(listing).decode().split("\n")
    write_bytes(listing, "\n".join(digest + line[64:] if line.endswith("  manifest.toml") else line
                                   for line in lines).encode())


def cancel_when(args, started, wait=1.0):
    """Runs root's command and sends it SIGTERM `wait` seconds after the porcelain log line
    `started` (unless it ended first); its exit code, the seconds from the signal to its end (None
    when it ended first) and its standard error."""
    process = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    for line in process.stdout:
        event = json.loads(line)
        if event["e"] == "log" and event["msg"].startswith(started):
            break
    elapsed = None
    try:
        process.wait(timeout=wait)
    except subprocess.TimeoutExpired:
        process.send_signal(signal.SIGTERM)
        sent = time.monotonic()
        process.wait(timeout=600)
        elapsed = time.monotonic() - sent
    _, err = process.communicate()
    return process.returncode, elapsed, err.decode()


def check_huge_sparse_chunk(work, intact):
    """The owner replaces a chunk with a sparse file of 64 GiB. Where manifest.toml records that
    size (and the list the edited manifest), root's verify and repair read it with a cancel looked
    for at each block: SIGTERM ends either within a few seconds with exit 4. Where manifest.toml
    records the chunk's own size, the larger file is damaged and is never read: verify says so at
    once."""
    name = "a sparse chunk of 64 GiB"
    cases = [
        ("verify", lambda a: [CLI, "--porcelain", "verify", a], "Verifying file hashes in "),
        ("verify --full", lambda a: [CLI, "--porcelain", "verify", a, "--full"], "Verifying file hashes in "),
        ("repair", lambda a: [CLI, "--porcelain", "repair", a], "Checking chunk file integrity..."),
    ]
    for n, (command, args, started) in enumerate(cases):
        archive = os.path.join(work, f"huge{n}")
        shutil.copytree(intact, archive)
        os.truncate(os.path.join(archive, PART1), HUGE)
        record_chunk_size(archive, PART1, HUGE)
        code, elapsed, err = cancel_when(args(archive), started)
        assert elapsed is not None, (command, code, err)
        assert code == 4 and "cancelled by user during " in err, (command, code, err)
        assert elapsed < 5, (command, elapsed)
        print(f"{name}, recorded in the manifest: SIGTERM ends {command} after {elapsed:.1f} s with exit 4")

    archive = os.path.join(work, "huge-unrecorded")
    shutil.copytree(intact, archive)
    size = os.path.getsize(os.path.join(archive, PART1))
    os.truncate(os.path.join(archive, PART1), HUGE)
    started = time.monotonic()
    result = run([CLI, "verify", archive], timeout=60)
    elapsed = time.monotonic() - started
    message = f"chunk {PART1} size mismatch: manifest says {size} but file is {HUGE} bytes"
    assert result.returncode == 2 and message in result.stderr.decode(), result.stderr.decode()
    assert elapsed < 5, elapsed
    print(f"{name}, not recorded: verify names the size mismatch after {elapsed:.1f} s without reading it")


def main():
    if shutil.which("zstd") is None:
        print("skipped: the zstd tool is not installed")
        return 0
    with tempdir() as work:
        os.chmod(work, 0o755)
        intact = check_intact(work)
        signed, fingerprint = make_signed(work, intact)
        if signed:
            check_signatures(signed, fingerprint, intact)
        check_damages(work, intact, signed)
        check_external_engine(work, intact)
        check_engine_output_as_log_lines(work, intact)
        check_engine_output_bound(work, intact)
        check_manifest_refusals(work, intact)
        check_hash_lists(work, intact)
        check_history(work, intact)
        check_huge_sparse_chunk(work, intact)
    return 0


if __name__ == "__main__":
    sys.exit(main())
