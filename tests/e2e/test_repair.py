"""The repair and repair-set commands on archives made by the test archive builder: a chunk
flipped in three places rebuilt from PAR2, a deleted chunk copied from a replica, damage beyond
every copy and set refused with both archives left as they were, sets made for an archive without
them and accepted by Debian's par2, an edited document never re-blessed, a lost document of another
build that keeps the list as it is but not the chunks from being put back, three copies of one archive
repaired from each other, a set made again on a full disk, another user's archive repaired by root,
repairs killed at several moments finished by a second run, and an external recovery engine that
root runs on a user's archive: it repairs the chunk as the user, and neither a set whose owner
made it name a file through a planted link nor an engine that swaps the chunk for a link while it
runs reaches anything outside the archive; an engine repair killed while the engine writes the
chunk is finished by the next repair with the chunk byte for byte, and a pipe the owner swaps under
the chunk while the engine runs ends that run without holding root; a kept copy and its record
planted by another account in root's sticky archive folder never displace root's chunk; a chunk
that only grew is cut back to its recorded bytes, also by the repair after one killed at any of its
renames; a sign or index-files killed once it has put a listed file in place, before its list, is
named by repair as the command to run again, and running it mends the archive."""
import hashlib
import json
import os
import re
import shutil
import signal
import struct
import subprocess
import sys
import time
import traceback

from ovl_e2e import (CLI, as_unprivileged, capture_image, check, events, helper, read_bytes, run, stock_par2, tempdir,
                     write_bytes)

BUILDER = helper("test_archive_builder")
PART1, PART2 = "image.img.zst.part0001", "image.img.zst.part0002"
HISTORY_KEYS = ["schema", "checked_utc", "archive_id", "archive_dir", "scheduled", "outcome", "files_checked",
                "bytes_checked", "duration_ms", "detail"]
REPAIR_RESULT_KEYS = ["e", "cmd", "archive", "chunks_ok", "chunks_repaired", "replicas_checked", "chunks_from_replicas",
                      "chunks_repaired_par2", "par2_created", "par2_skipped"]


def build(path, *options):
    return check([BUILDER, path] + list(options)).stdout.decode().strip()


def repair(*args):
    return run([CLI, "--porcelain", "repair"] + list(args))


def result_of(completed):
    found = [e for e in events(completed.stdout) if e["e"] == "result"]
    assert len(found) == 1, completed
    return found[0]


def verify_full(archive):
    result = run([CLI, "verify", archive, "--full"])
    assert result.returncode == 0, (archive, result.stderr.decode())


def error_line(completed):
    return [e["msg"] for e in events(completed.stdout) if e["e"] == "log" and e["level"] == "error"]


def info_lines(completed, prefix):
    return [e["msg"] for e in events(completed.stdout) if e["e"] == "log" and e["msg"].startswith(prefix)]


def flip(path, offsets):
    data = bytearray(read_bytes(path))
    for offset in offsets:
        data[offset] ^= 0x40
    write_bytes(path, bytes(data))


def list_without_status(archive):
    """MANIFEST.sha256 without its entry for the status file, which every pass rewrites."""
    lines = read_bytes(os.path.join(archive, "MANIFEST.sha256")).split(b"\n")
    return b"\n".join(line for line in lines if not line.endswith(b"  ARCHIVE_STATUS.txt"))


def snapshot(archive):
    """Every file with its digest, except the status and the log every pass writes and the list's
    entry for the status."""
    files = {}
    for folder, _, names in os.walk(archive):
        for name in names:
            relative = os.path.relpath(os.path.join(folder, name), archive)
            if relative == "MANIFEST.sha256":
                files[relative] = hashlib.sha256(list_without_status(archive)).hexdigest()
            elif relative not in ("ARCHIVE_STATUS.txt", "archive.log"):
                files[relative] = hashlib.sha256(read_bytes(os.path.join(folder, name))).hexdigest()
    return files


def check_par2_repair(work):
    archive = os.path.join(work, "flipped")
    build(archive)
    size = os.path.getsize(os.path.join(archive, PART2))
    flip(os.path.join(archive, PART2), [7, size // 2, size - 30])
    result = repair(archive)
    assert result.returncode == 0, result.stderr.decode()
    final = result_of(result)
    assert list(final) == REPAIR_RESULT_KEYS, final
    assert (final["chunks_ok"], final["chunks_repaired"], final["chunks_repaired_par2"], final["par2_skipped"]) == \
        (3, 1, 1, 4), final
    phases = [(e["name"], e["index"], e["total"]) for e in events(result.stdout) if e["e"] == "phase"]
    assert phases == [("chunk-check", 1, 4), ("par2", 2, 4), ("sha256-list", 3, 4), ("verify", 4, 4)], phases
    assert info_lines(result, "Chunks: ") == ["Chunks: 3 already OK, 1 repaired"], info_lines(result, "Chunks: ")
    verify_full(archive)
    print("repair: a chunk flipped in 3 places is rebuilt from PAR2 and verify --full passes")


def check_replica_and_beyond(work):
    a, b = os.path.join(work, "a"), os.path.join(work, "b")
    build(a)
    shutil.copytree(a, b)
    os.remove(os.path.join(a, PART2))
    result = repair(a, "--replica", b)
    assert result.returncode == 0, result.stderr.decode()
    final = result_of(result)
    assert (final["chunks_from_replicas"], final["chunks_repaired"], final["replicas_checked"]) == (1, 0, 1), final
    assert info_lines(result, "Chunks: ") == ["Chunks: 3 already OK, 0 repaired"], info_lines(result, "Chunks: ")
    verify_full(a)
    print("repair: a deleted chunk is copied back from --replica after the replica's chunk is checked")

    size = os.path.getsize(os.path.join(a, PART2))
    flip(os.path.join(a, PART2), range(0, size, 1024))
    flip(os.path.join(b, PART2), [size // 3])
    before_a, before_b = snapshot(a), snapshot(b)
    result = repair(a, "--replica", b)
    assert result.returncode == 2, result
    assert error_line(result) == [f"PAR2 repair failed for {PART2}"], error_line(result)
    assert snapshot(a) == before_a and snapshot(b) == before_b
    print("repair: damage beyond both copies and PAR2 fails and leaves both archives as they were")

    result = run([CLI, "repair", a, "--replica"])
    assert result.returncode == 2 and b"missing value for --replica" in result.stderr
    result = run([CLI, "repair", work])
    assert result.returncode == 2 and f"not an archive directory (no manifest.toml): {work}".encode() in result.stderr


def check_new_sets(work):
    archive = os.path.join(work, "plain")
    build(archive, "--no-par2")
    result = repair(archive)
    assert result.returncode == 0, result.stderr.decode()
    assert result_of(result)["par2_created"] == 4
    if shutil.which("par2") is None:
        print("repair: sets created; skipped par2 cross-check: the par2 tool is not installed")
        return
    for part in sorted(n for n in os.listdir(archive) if n.endswith(".par2") and ".vol" not in n):
        check(stock_par2("verify", "-q", "-B", archive, os.path.join(archive, part)), cwd=archive)
    print("repair: an archive without sets gets one per chunk and par2 verify accepts each")


def check_unrewritten_damage(work):
    archive = os.path.join(work, "documents")
    build(archive)
    # This build's own README: an edited copy is put back to the listed bytes, not blessed.
    readme = read_bytes(os.path.join(archive, "README.txt"))
    write_bytes(os.path.join(archive, "README.txt"), readme + b"edited\n")
    result = repair(archive, "--skip-verify")
    assert result.returncode == 0, result.stderr.decode()
    assert read_bytes(os.path.join(archive, "README.txt")) == readme
    # A README of another build: this build cannot reproduce it, so damage cannot be undone.
    write_bytes(os.path.join(archive, "README.txt"), b"README of an older build\n")
    lines = read_bytes(os.path.join(archive, "MANIFEST.sha256")).decode().split("\n")
    digest = hashlib.sha256(b"README of an older build\n").hexdigest()
    lines = [digest + "  README.txt" if line.endswith("  README.txt") else line for line in lines]
    write_bytes(os.path.join(archive, "MANIFEST.sha256"), "\n".join(lines).encode())
    write_bytes(os.path.join(archive, "README.txt"), b"README edited\n")
    listed = list_without_status(archive)
    result = repair(archive)
    assert result.returncode == 2, result
    assert "README.txt is missing or damaged" in error_line(result)[0], error_line(result)
    assert list_without_status(archive) == listed

    write_bytes(os.path.join(archive, "README.txt"), b"README of an older build\n")
    manifest = os.path.join(archive, "manifest.toml")
    write_bytes(manifest, read_bytes(manifest) + b"# edited\n")
    result = repair(archive)
    # The archive was never signed, so no stopped sign is named as the way out.
    assert error_line(result) == ["refusing to replace MANIFEST.sha256 because stored SHA-256 mismatch for manifest.toml; "
                                  "take it from another copy of this archive, then run repair again"], error_line(result)
    assert list_without_status(archive) == listed
    print("repair: an edited README.txt of this build is restored; one this build cannot reproduce, or an edited "
          "manifest.toml, makes repair fail naming it with MANIFEST.sha256 unchanged")



def older_build_documents(archive, names):
    """The documents `names` made another build's texts, which this build cannot write, and listed
    as that build listed them."""
    for name in names:
        write_bytes(os.path.join(archive, name), f"{name} as an older build wrote it\r\n".encode())
    relist(archive, *names)


def check_lost_document_of_another_build(work):
    """A listed document this build cannot write, lost: repair still puts a damaged chunk back to the
    bytes the list promises (from PAR2 or a replica) and then exits 2 naming the document, with the
    list, the status and the sets as they were; once the document is back, the next repair ends
    well. A repair killed as it puts the chunk in place leaves it damaged or whole, never worse."""
    template = os.path.join(work, "older-template")
    build(template)
    original = read_bytes(os.path.join(template, PART2))
    replica = os.path.join(work, "older-replica")
    shutil.copytree(template, replica)
    recovery = ("RECOVERY.md is missing or damaged and this build cannot write the bytes the list promises; take it "
                "from another copy of this archive, then run repair again")
    both = ("RECOVERY.md and README.txt are missing or damaged and this build cannot write the bytes the list "
            "promises; take them from another copy of this archive, then run repair again")
    cases = [
        # name, documents of another build, lost or damaged, replica, kill at the chunk's rename, error
        ("RECOVERY.md lost, 16 bytes flipped in a chunk", ["RECOVERY.md"], "lost", False, False, recovery),
        ("both documents lost, the chunk from a replica", ["RECOVERY.md", "README.txt"], "lost", True, False, both),
        ("RECOVERY.md edited, killed as the chunk is put in place", ["RECOVERY.md"], "edited", False, True, recovery),
    ]
    for n, (name, names, harm, from_replica, kill, message) in enumerate(cases):
        if kill and shutil.which("strace") is None:
            print(f"repair: {name}: skipped: strace is not installed")
            continue
        archive = os.path.join(work, f"older{n}")
        shutil.copytree(template, archive)
        older_build_documents(archive, names)
        if from_replica:
            older_build_documents(replica, names)
        kept = {name: read_bytes(os.path.join(archive, name)) for name in names}
        for document in names:
            if harm == "lost":
                os.remove(os.path.join(archive, document))
            else:
                write_bytes(os.path.join(archive, document), kept[document] + b"edited\r\n")
        flip(os.path.join(archive, PART2), range(5000, 5016))
        damaged = read_bytes(os.path.join(archive, PART2))
        untouched = {member: read_bytes(os.path.join(archive, member))
                     for member in ("MANIFEST.sha256", "ARCHIVE_STATUS.txt", "image.index")}
        sets = {part: read_bytes(os.path.join(archive, part)) for part in os.listdir(archive) if part.endswith(".par2")}
        options = ["--replica", replica] if from_replica else []
        if kill:
            killed = run(["strace", "-f", "-qq", "-o", os.devnull, "-e", "trace=renameat",
                          "-e", "inject=renameat:signal=KILL:when=1", CLI, "repair", archive])
            assert killed.returncode != 0, (name, killed.stderr.decode())
            assert read_bytes(os.path.join(archive, PART2)) in (damaged, original), name
        result = repair(archive, *options)
        assert result.returncode == 2, (name, result.stderr.decode())
        assert error_line(result) == [message], (name, error_line(result))
        assert read_bytes(os.path.join(archive, PART2)) == original, name
        assert {m: read_bytes(os.path.join(archive, m)) for m in untouched} == untouched, name
        assert {p: read_bytes(os.path.join(archive, p)) for p in os.listdir(archive) if p.endswith(".par2")} == sets
        assert not any(p.startswith(".ovl-repair-") or p.endswith(".partial") for p in os.listdir(archive)), name

        for document in names:
            write_bytes(os.path.join(archive, document), kept[document])
        result = repair(archive, *options)
        assert result.returncode == 0, (name, result.stderr.decode())
        assert b"state=complete" in read_bytes(os.path.join(archive, "ARCHIVE_STATUS.txt"))
        verify_full(archive)
        print(f"repair: {name}: the chunk is put back, exit 2 naming {' and '.join(names)} with the list unchanged; "
              "with the documents back the next repair completes")


def check_other_lost_documents(work):
    """A listed file the pass does not write (SUMMARY.txt, a specs/ document), lost: a specs/
    document whose listed bytes are those of the copy this build installs is put back and the
    repair completes; SUMMARY.txt or another build's specs/ document is named after the damaged
    chunk is put back, with the way out; once it is back, the next repair completes."""
    os.chmod(work, 0o755)  # the capture runs as the user
    image = os.path.join(work, "documents-disk.img")
    write_bytes(image, os.urandom(256 << 10) + bytes(256 << 10))
    template = capture_image(image, os.path.join(work, "documents-out"), par2=True)
    installed = os.path.join(os.environ.get("OVL_BUILD_DIR", os.path.dirname(CLI)), "specs")
    specs = sorted(os.listdir(os.path.join(template, "specs")))
    assert specs and os.path.isdir(installed), (specs, installed)
    shipped = "specs/" + specs[0]  # a document every capture of this build copies in
    (part,) = [n for n in os.listdir(template) if n.endswith(".part0001")]
    original = read_bytes(os.path.join(template, part))
    way_out = "; take it from another copy of this archive, then run repair again"
    # name, the lost file, whether it is another build's, the repair's error (None: it completes)
    cases = [
        ("SUMMARY.txt lost", "SUMMARY.txt", False,
         "refusing to replace MANIFEST.sha256 because checksummed file is missing or not regular: SUMMARY.txt "
         "(No such file or directory)" + way_out),
        ("a specs/ document this build installs, lost", shipped, False, None),
        ("a specs/ document this build installs, damaged", "specs/rfc1321-md5.txt", False, None),
        ("a specs/ document of another build, lost", shipped, True,
         "refusing to replace MANIFEST.sha256 because checksummed file is missing or not regular: " + shipped +
         " (No such file or directory)" + way_out),
    ]
    for n, (name, lost, older, error) in enumerate(cases):
        archive = os.path.join(work, f"documents{n}")
        check(["cp", "-a", template, archive])
        path = os.path.join(archive, lost)
        if older:
            write_bytes(path, b"as an older build installed it\n")
            relist(archive, lost)
        kept = read_bytes(path)
        if "damaged" in name:
            write_bytes(path, kept + b"damaged")
        else:
            os.remove(path)
        flip(os.path.join(archive, part), range(3000, 3016))
        result = repair(archive)
        assert read_bytes(os.path.join(archive, part)) == original, name
        if error is None:
            assert result.returncode == 0, (name, result.stderr.decode())
            assert read_bytes(path) == read_bytes(os.path.join(installed, os.path.basename(lost))), name
            assert f"Restored {lost} from the copy this build installs" in info_lines(result, "Restored "), name
            verify_full(archive)
            print(f"repair: {name}: the chunk and the document are put back and the repair completes")
            continue
        assert result.returncode == 2, (name, result.stderr.decode())
        assert error_line(result) == [error], (name, error_line(result))
        write_bytes(path, kept)
        os.chown(path, OWNER, OWNER)
        result = repair(archive)
        assert result.returncode == 0, (name, result.stderr.decode())
        verify_full(archive)
        print(f"repair: {name}: the chunk is put back, exit 2 naming it with the way out; with it back the next "
              "repair completes")


def engine_progress_runs(log):
    """The runs of an engine's progress lines in archive.log: consecutive lines of one stage, as
    (stage, [percent, ...])."""
    runs = []
    for line in log.splitlines():
        match = re.search(r"INFO  recovery engine: (.*?)(\d+(?:\.\d+)?)%$", line)
        if match is None:
            if "recovery engine: " in line:
                runs.append(None)  # another line of the engine ends a stage
            continue
        stage, percent = match.group(1), float(match.group(2))
        if runs and runs[-1] is not None and runs[-1][0] == stage:
            runs[-1][1].append(percent)
        else:
            runs.append((stage, [percent]))
    return [r for r in runs if r is not None]


def check_engine_progress_log(work):
    """Two repairs of a 3 MB chunk by par2 as the external engine: its progress, which par2 redraws
    for every few kilobytes, reaches archive.log as a line per stage and per ten percent."""
    name = "external engine progress"
    par2 = engine_test_par2(name)
    if par2 is None:
        return
    os.chmod(work, 0o755)  # the capture runs as the user
    image = os.path.join(work, "progress-disk.img")
    write_bytes(image, os.urandom(3 << 20))
    archive = capture_image(image, os.path.join(work, "progress-out"), par2=True)
    (part,) = [n for n in os.listdir(archive) if n.endswith(".part0001")]
    original = read_bytes(os.path.join(archive, part))
    for offset in (1000, len(original) // 2):
        as_owner(lambda: flip(os.path.join(archive, part), range(offset, offset + 64)))
        result = run([CLI, "--porcelain", "--recovery-engine", par2, "repair", archive])
        assert result.returncode == 0, result.stderr.decode()
        assert result_of(result)["chunks_repaired_par2"] == 1, result_of(result)
        assert read_bytes(os.path.join(archive, part)) == original
    log = read_bytes(os.path.join(archive, "archive.log")).decode()
    runs = engine_progress_runs(log)
    stages = {stage for stage, _ in runs}
    assert {"Loading: ", "Scanning: "} <= stages, stages
    for stage, percents in runs:
        tens = [min(int(p), 100) // 10 for p in percents]
        assert tens == sorted(set(tens)), (stage, percents)
    lines = len(log.splitlines())
    assert lines < 1000, lines
    print(f"{name}: two repairs of a 3 MB chunk with par2 leave {lines} log lines, its progress a line per stage "
          "and per ten percent")


def check_repair_set(work):
    root = os.path.join(work, "root")
    os.makedirs(root)
    copies = [os.path.join(root, name) for name in ("copy1", "copy2", "copy3")]
    build(copies[0])
    shutil.copytree(copies[0], copies[1])
    shutil.copytree(copies[0], copies[2])
    os.remove(os.path.join(copies[0], PART1))
    flip(os.path.join(copies[2], PART2), [99])
    os.makedirs(os.path.join(root, "broken"))
    write_bytes(os.path.join(root, "broken", "manifest.toml"), b"[tool]\nname = \"x\"\n")
    # A history inside one of the copies is refused before any copy is touched.
    inside = os.path.join(copies[1], "repair.jsonl")
    result = run([CLI, "--porcelain", "repair-set", "--root", root, "--history", inside, "--skip-verify"])
    assert result.returncode == 2, result
    assert error_line(result) == ["history file lies inside the archive directory: " + inside], result
    assert not os.path.exists(inside) and not os.path.exists(os.path.join(copies[0], PART1))
    history = os.path.join(work, "history", "repair.jsonl")
    result = run([CLI, "--porcelain", "repair-set", "--root", root, "--history", history, "--skip-verify"])
    assert result.returncode == 0, result.stderr.decode()
    found = events(result.stdout)
    final = result_of(result)
    assert list(final) == ["e", "cmd", "archives", "copies_repaired", "copies_failed", "single_copy_archives",
                           "chunks_from_copies", "chunks_from_recovery_data", "unreadable", "failures"], final
    assert (final["archives"], final["copies_repaired"], final["copies_failed"], final["chunks_from_copies"]) == \
        (1, 3, 0, 2), final
    summary = info_lines(result, "Set repair finished: ")
    assert summary == ["Set repair finished: 1 archive(s), 3 cop(y/ies) checked and repaired, 0 failed"], summary
    assert len(final["unreadable"]) == 1 and final["unreadable"][0].startswith(os.path.join(root, "broken") + ": ")
    members = [e for e in found if e["e"] == "set_member"]
    assert [m["archive"] for m in members] == copies, members
    assert list(members[0]) == ["e", "archive_id", "archive", "copies", "chunks_ok", "chunks_from_replicas",
                                "chunks_repaired_par2"], members[0]
    records = [json.loads(line) for line in read_bytes(history).decode().splitlines()]
    assert [list(r) for r in records] == [HISTORY_KEYS] * 3, records
    assert [r["detail"] for r in records] == ["1 damaged piece was replaced from another copy",
                                              "checked, nothing needed repairing",
                                              "1 damaged piece was replaced from another copy"], records
    assert all(r["outcome"] == "passed" and r["scheduled"] is True for r in records), records
    for copy in copies:
        verify_full(copy)

    # A copy that cannot be repaired counts once, as failed.
    os.remove(os.path.join(copies[1], PART1))
    for copy in (copies[0], copies[2]):
        size = os.path.getsize(os.path.join(copy, PART1))
        flip(os.path.join(copy, PART1), range(0, size, 512))
    result = run([CLI, "--porcelain", "repair-set", "--root", root, "--skip-verify"])
    assert result.returncode == 2, result
    final = result_of(result)
    assert (final["copies_repaired"], final["copies_failed"]) == (0, 3), final
    summary = info_lines(result, "Set repair finished: ")
    assert summary == ["Set repair finished: 1 archive(s), 0 cop(y/ies) checked and repaired, 3 failed"], summary
    assert all(f.split(": ", 1)[0] in copies for f in final["failures"]), final
    result = run([CLI, "repair-set", "--root", os.path.join(work, "history")])
    assert result.returncode == 2 and b"no readable archives found under the given roots" in result.stderr
    print("repair-set: three copies, two damaged differently, repaired from each other; each copy counted once")


def check_folder_shown_twice():
    """A healthy archive that a bind mount also shows under a second root is one folder: repair-set
    counts it once, as it does one reached through a link, and does not refuse it as a replica of
    itself. The mount is made in a mount namespace of the run's own, which ends with it."""
    if os.geteuid() != 0 or shutil.which("unshare") is None:
        print("skipped a folder shown twice: needs root and unshare for a bind mount")
        return
    with tempdir() as sets:
        # The run's account (nobody) reaches the roots.
        os.chmod(sets, 0o755)
        archive, view = os.path.join(sets, "r1", "arc"), os.path.join(sets, "r2", "bm")
        build(archive)
        os.makedirs(view)
        for folder, _, names in os.walk(sets):
            for name in [folder] + [os.path.join(folder, n) for n in names]:
                os.chown(name, OWNER, OWNER)
        roots = ["--root", os.path.join(sets, "r1"), "--root", os.path.join(sets, "r2")]
        script = 'mount --bind "$1" "$2" && shift 2 && exec "$@"'
        command = as_unprivileged([CLI, "--porcelain", "repair-set"] + roots + ["--skip-verify"])
        result = run(["unshare", "--mount", "--propagation", "private", "sh", "-c", script, "sh", archive, view] +
                     command)
    assert result.returncode == 0, result.stderr.decode()
    final = result_of(result)
    assert (final["archives"], final["copies_repaired"], final["copies_failed"], final["failures"]) == \
        (1, 1, 0, []), final
    members = [e for e in events(result.stdout) if e["e"] == "set_member"]
    assert [(m["archive"], m["copies"]) for m in members] == [(archive, 1)], members
    print("repair-set: an archive a bind mount shows under a second root is counted once and passes")


def relist(archive, *names):
    """The listed digests of these files made again, as an attacker or an old fault would."""
    path = os.path.join(archive, "MANIFEST.sha256")
    lines = [line for line in read_bytes(path).decode().split("\n") if line and line[66:] not in names]
    lines += [hashlib.sha256(read_bytes(os.path.join(archive, n))).hexdigest() + "  " + n for n in names
              if os.path.exists(os.path.join(archive, n))]
    write_bytes(path, ("\n".join(lines) + "\n").encode())


def rerecord_chunk(archive, part):
    """manifest.toml made to describe the chunk as it is now, then listed again."""
    manifest = os.path.join(archive, "manifest.toml")
    text = read_bytes(manifest).decode()
    old = [line for line in read_bytes(os.path.join(archive, "MANIFEST.sha256")).decode().splitlines()
           if line.endswith("  " + part)][0][:64]
    assert text.count(old) == 1
    write_bytes(manifest, text.replace(old, hashlib.sha256(read_bytes(os.path.join(archive, part))).hexdigest()).encode())
    relist(archive, part, "manifest.toml")


def set_files(archive, part):
    return {n: read_bytes(os.path.join(archive, n)) for n in os.listdir(archive)
            if n.startswith(part + ".") and n.endswith(".par2")}


def stale_set(archive, part):
    """The chunk's set replaced by one par2 makes from other bytes of the same length, listed."""
    other = os.path.join(archive, "..", "other-" + os.path.basename(archive))
    os.makedirs(other)
    data = bytearray(read_bytes(os.path.join(archive, part)))
    for offset in (11, len(data) // 2):
        data[offset] ^= 0x40
    write_bytes(os.path.join(other, part), bytes(data))
    check(stock_par2("create", "-q", "-r10", "-n1", part + ".par2", part), cwd=other)
    old = set_files(archive, part)
    for name in old:
        os.remove(os.path.join(archive, name))
    made = [n for n in os.listdir(other) if n.endswith(".par2")]
    for name in made:
        shutil.copy(os.path.join(other, name), os.path.join(archive, name))
    relist(archive, *sorted(set(old) | set(made)))


def check_recovery_data_kept(work):
    """A chunk that disagrees with its set while matching the lists: the set is made again only when
    the chunk decodes; a chunk that does not decode is rebuilt from the set, which is kept."""
    template = os.path.join(work, "decode-template")
    build(template)
    original = read_bytes(os.path.join(template, PART2))
    size = len(original)

    def damaged_before_listing(archive):
        flip(os.path.join(archive, PART2), [300, size // 2, size - 300])
        rerecord_chunk(archive, PART2)

    cases = [
        # name, damage, exit code, error line (prefix), set kept, chunk afterwards
        ("chunk damaged before its lists were made", damaged_before_listing, 2,
         f"chunk {PART2} was rebuilt from its PAR2 set and now decodes, but manifest.toml records the damaged chunk",
         True, original),
        ("set made from other bytes, chunk sound", lambda a: stale_set(a, PART2), 0, None, False, original),
    ]
    for n, (name, damage, code, message, kept, chunk) in enumerate(cases):
        if shutil.which("par2") is None and n > 0:
            print(f"repair: {name}: skipped: the par2 tool is not installed")
            continue
        archive = os.path.join(work, f"decode{n}")
        shutil.copytree(template, archive)
        damage(archive)
        before = set_files(archive, PART2)
        result = repair(archive)
        assert result.returncode == code, (name, result.stderr.decode())
        log = result.stderr.decode()
        assert (f"Existing PAR2 set is unhealthy; regenerating {PART2}" in log) != kept, (name, log)
        if message:
            assert error_line(result)[0].startswith(message), (name, error_line(result))
        assert (set_files(archive, PART2) == before) == kept, name
        assert read_bytes(os.path.join(archive, PART2)) == chunk, name
        if code == 0:
            verify_full(archive)
        print(f"repair: {name}: exit {code}, set {'kept' if kept else 'made again'}, chunk holds the captured bytes")


def check_deleted_chunk_in_place(work):
    """A deleted chunk without a replica is rebuilt from its set inside the archive; a file of the
    same name beside the archive is left alone."""
    archive = os.path.join(work, "lost", "archive")
    build(archive, "--raw-size", str(3 << 21), "--redundancy", "100")
    original = read_bytes(os.path.join(archive, PART2))
    bystander = os.path.join(work, "lost", PART2)
    write_bytes(bystander, b"a file the user keeps beside the archive\n")
    os.remove(os.path.join(archive, PART2))
    result = repair(archive)
    assert result.returncode == 0, result.stderr.decode()
    assert (result_of(result)["chunks_repaired_par2"], result_of(result)["par2_created"]) == (1, 0), result_of(result)
    assert read_bytes(os.path.join(archive, PART2)) == original
    assert read_bytes(bystander) == b"a file the user keeps beside the archive\n"
    verify_full(archive)
    print("repair: a deleted chunk is rebuilt in place from its PAR2 set; the file beside the archive is untouched")


def check_lost_volume(work):
    """A set that lost one of its recovery volumes is made again, and the lists end complete."""
    archive = os.path.join(work, "lost-volume")
    build(archive)
    volumes = sorted(n for n in os.listdir(archive) if n.startswith(PART1 + ".vol"))
    assert len(volumes) > 1, volumes
    os.remove(os.path.join(archive, volumes[len(volumes) // 2]))
    result = repair(archive)
    assert result.returncode == 0, result.stderr.decode()
    assert (result_of(result)["par2_created"], result_of(result)["par2_skipped"]) == (1, 3), result_of(result)
    assert sorted(n for n in os.listdir(archive) if n.startswith(PART1 + ".vol")) == volumes
    assert b"state=complete" in read_bytes(os.path.join(archive, "ARCHIVE_STATUS.txt"))
    verify_full(archive)
    print(f"repair: a set missing 1 of {len(volumes)} recovery volumes is made again; the archive ends complete")


def check_planted_recovery_link(work):
    """A `recovery` link planted in an archive, leading to another archive's sets and a leftover
    a repair would remove, fails repair and verify with the refusal; nothing behind it changes."""
    archive, other = os.path.join(work, "planted"), os.path.join(work, "planted-other")
    build(archive, "--no-par2")
    build(other)
    os.mkdir(os.path.join(other, "recovery"))
    for name in os.listdir(other):
        if name.endswith(".par2"):
            os.rename(os.path.join(other, name), os.path.join(other, "recovery", name))
    write_bytes(os.path.join(other, "recovery", PART1 + ".partial"), b"another run's")
    link = os.path.join(archive, "recovery")
    os.symlink(os.path.join(other, "recovery"), link)
    before = snapshot(other)
    refusal = f"archive member path passes through a symbolic link: {link}"
    result = run([CLI, "verify", archive])
    assert result.returncode == 2 and refusal.encode() in result.stderr, result
    result = repair(archive)
    assert result.returncode == 2, result
    assert error_line(result) == [refusal], error_line(result)
    assert snapshot(other) == before
    print("repair, verify: a planted recovery link is refused and what it leads to is left as it was")


def fill(folder, leave):
    """Fills the folder's file system but `leave` bytes with one file, and returns its path."""
    path = os.path.join(folder, "filler")
    fd = os.open(path, os.O_WRONLY | os.O_CREAT, 0o600)
    try:
        while True:
            os.write(fd, bytes(64 << 10))
    except OSError:
        pass
    finally:
        os.close(fd)
    os.truncate(path, max(0, os.path.getsize(path) - leave))
    return path


def check_full_disk(work):
    """A set made again on a full disk: the old set stays as it was, no temporary is left, the
    message gives the system's reason, and the status and the list agree, so that verify names the
    lost volume; with room again a second repair finishes."""
    name = "repair on a full disk"
    if os.geteuid() != 0:
        print(f"{name}: skipped: mounting a small tmpfs needs root")
        return
    mount = os.path.join(work, "full")
    os.makedirs(mount)
    if run(["mount", "-t", "tmpfs", "-o", "size=16m", "tmpfs", mount]).returncode != 0:
        print(f"{name}: skipped: a tmpfs could not be mounted")
        return
    try:
        archive = os.path.join(mount, "archive")
        build(archive)
        old = set_files(archive, PART1)
        lost = sorted(n for n in old if ".vol" in n)[-1]
        os.remove(os.path.join(archive, lost))
        del old[lost]
        filler = fill(mount, sum(len(data) for data in old.values()) // 4)
        result = repair(archive)
        assert result.returncode == 2, result.stderr.decode()
        message = error_line(result)[0]
        assert message.startswith(f"failed while writing {archive}/{PART1}.") and \
            message.endswith(".par2.partial (errno 28: No space left on device)"), message
        assert set_files(archive, PART1) == old
        assert not [n for n in os.listdir(archive) if n.endswith(".partial")], os.listdir(archive)
        assert b"state=failed" in read_bytes(os.path.join(archive, "ARCHIVE_STATUS.txt"))
        verified = run([CLI, "verify", archive])
        log = verified.stderr.decode()
        assert verified.returncode == 2 and lost in log and "ARCHIVE_STATUS.txt" not in log, log
        os.remove(filler)
        result = repair(archive)
        assert result.returncode == 0, result.stderr.decode()
        verify_full(archive)
    finally:
        run(["umount", mount])
    print(f"{name}: the old set stays whole, no .partial is left, the error ends with the system's reason, and "
          "verify names the lost volume; with room again a second repair finishes")


def check_kept_ownership(work):
    """A root repair under umask 022 of an archive its owner made under umask 077 leaves every
    file it writes the owner's and 0600: the files it rewrites, a chunk rebuilt from its set, a set
    made again, the frame index and its log made anew."""
    name = "repair as root of another user's archive"
    if os.geteuid() != 0:
        print(f"{name}: skipped: giving files to another user needs root")
        return
    archive = os.path.join(work, "owned")
    # Whole sets: a deleted chunk can be rebuilt from its own.
    check(["sh", "-c", 'umask 077 && exec "$0" "$@"', BUILDER, archive, "--raw-size", str(3 << 21), "--redundancy",
           "100"])
    for folder, _, names in os.walk(archive):
        os.chown(folder, 65534, 65534)
        for n in names:
            os.chown(os.path.join(folder, n), 65534, 65534)
    os.remove(os.path.join(archive, PART2))
    os.remove(os.path.join(archive, sorted(n for n in os.listdir(archive) if n.startswith(PART1 + ".vol"))[0]))
    os.remove(os.path.join(archive, "image.index"))
    result = run([CLI, "--porcelain", "repair", archive], preexec_fn=lambda: os.umask(0o022))
    assert result.returncode == 0, result.stderr.decode()
    final = result_of(result)
    assert (final["chunks_repaired_par2"], final["par2_created"]) == (1, 1), final
    wrong = {}
    for folder, _, names in os.walk(archive):
        for n in names:
            info = os.lstat(os.path.join(folder, n))
            if (info.st_uid, info.st_gid, info.st_mode & 0o777) != (65534, 65534, 0o600):
                wrong[n] = (info.st_uid, info.st_gid, oct(info.st_mode & 0o777))
    assert not wrong, wrong
    print(f"{name}: every file it rewrote or made stays the owner's and 0600")


def check_planted_chunk_owner(work):
    """In root's archive in a folder open to all, another account puts a file of its own at the
    name of a lost chunk: the rebuilt chunk is root's, as the archive's files are, never the
    account's that planted the name."""
    name = "a file another account plants at a lost chunk's name"
    if os.geteuid() != 0:
        print(f"{name}: skipped: another account's file needs root")
        return
    # The other account must reach the archive: a folder of its own, open to be searched.
    with tempdir() as shared:
        os.chmod(shared, 0o755)
        archive = os.path.join(shared, "archive")
        build(archive, "--raw-size", str(3 << 21), "--redundancy", "100")
        os.chmod(archive, 0o1777)
        os.remove(os.path.join(archive, PART2))
        check(["setpriv", "--reuid=1234", "--regid=1234", "--clear-groups", "sh", "-c", 'echo x > "$0"',
               os.path.join(archive, PART2)])
        result = run([CLI, "--porcelain", "repair", archive])
        assert result.returncode == 0, result.stderr.decode()
        assert result_of(result)["chunks_repaired_par2"] == 1, result_of(result)
        info = os.lstat(os.path.join(archive, PART2))
        assert (info.st_uid, info.st_gid) == (0, 0), (info.st_uid, info.st_gid)
    print(f"{name}: the rebuilt chunk is root's")


def run_until(args, archive, event_seen, name_seen):
    """Starts the command and SIGKILLs it at the first porcelain event, or the first file name in
    the archive folder, that the predicates accept (a file watched while it is being written)."""
    process = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    os.set_blocking(process.stdout.fileno(), False)
    pending = b""
    killed = False
    while process.poll() is None and not killed:
        chunk = process.stdout.read() or b""
        pending += chunk
        *lines, pending = pending.split(b"\n")
        if any(event_seen(json.loads(line)) for line in lines) or any(name_seen(n) for n in os.listdir(archive)):
            process.send_signal(signal.SIGKILL)
            killed = True
    process.wait()
    process.stdout.close()
    return killed


def check_kills(work):
    template = os.path.join(work, "kill-template")
    build(template, "--raw-size", str(96 << 20), "--chunk-size", str(32 << 20))
    never = lambda _: False
    moments = [
        ("during the copy from a replica", "replica", never, lambda n: n.startswith(".ovl-repair-")),
        ("during PAR2 repair", "flip", never, lambda n: n == PART2 + ".partial"),
        ("during PAR2 maintenance", "noset", never, lambda n: n.startswith(PART2) and n.endswith(".par2.partial")),
        ("before the checksum list is rebuilt", "flip",
         lambda e: e["e"] == "log" and e["msg"] == "Writing MANIFEST.sha256...", never),
    ]
    replica = os.path.join(work, "kill-replica")
    shutil.copytree(template, replica)
    for n, (name, damage, event_seen, name_seen) in enumerate(moments):
        archive = os.path.join(work, f"kill{n}")
        shutil.copytree(template, archive)
        options = []
        if damage == "replica":
            os.remove(os.path.join(archive, PART2))
            options = ["--replica", replica]
        elif damage == "flip":
            size = os.path.getsize(os.path.join(archive, PART2))
            flip(os.path.join(archive, PART2), [5, size // 2, size - 40])
        else:
            for part in os.listdir(archive):
                if part.startswith(PART2) and part.endswith(".par2"):
                    os.remove(os.path.join(archive, part))
        killed = run_until([CLI, "--porcelain", "repair", archive] + options, archive, event_seen, name_seen)
        leftovers = sorted(n for n in os.listdir(archive) if n.startswith(".ovl-repair-") or n.endswith(".partial"))
        result = run([CLI, "verify", archive])
        log = result.stderr.decode()
        assert result.returncode == 0 or (result.returncode == 2 and "ERROR " in log), (name, log)
        verdict = "passes" if result.returncode == 0 else "fails: " + log.strip().splitlines()[-1].split("ERROR ", 1)[1]
        second = run([CLI, "repair", archive] + options)
        assert second.returncode == 0, (name, second.stderr.decode())
        assert not any(n.startswith(".ovl-repair-") or n.endswith(".partial") for n in os.listdir(archive))
        verify_full(archive)
        print(f"repair killed {name} ({'killed' if killed else 'finished first'}, left {leftovers or 'no temporary'}): "
              f"verify {verdict[:100]}; a second repair finishes the job")


OWNER = 65534  # nobody: the archive's owner in the external engine cases
FILE_DESCRIPTION = b"PAR 2.0\0FileDesc"


def as_owner(action):
    """Runs `action` in a child process as the archive's owner: what the owner may do, and no more."""
    pid = os.fork()
    if pid == 0:
        code = 1
        try:
            os.setgroups([])
            os.setresgid(OWNER, OWNER, OWNER)
            os.setresuid(OWNER, OWNER, OWNER)
            action()
            code = 0
        except BaseException:
            traceback.print_exc()
        finally:
            os._exit(code)
    _, status = os.waitpid(pid, 0)
    assert os.waitstatus_to_exitcode(status) == 0, "the owner's step failed"


def rename_descriptions(path, name):
    """Every file description of the set file names `name`; the packet hashes are made good again."""
    data, out, at = read_bytes(path), b"", 0
    while at < len(data):
        assert data[at:at + 8] == b"PAR2\0PKT", (path, at)
        length = struct.unpack_from("<Q", data, at + 8)[0]
        set_id, kind, body = data[at + 32:at + 48], data[at + 48:at + 64], data[at + 64:at + length]
        if kind == FILE_DESCRIPTION:
            encoded = name.encode()
            body = body[:56] + encoded + bytes(-len(encoded) % 4)
        out += b"PAR2\0PKT" + struct.pack("<Q", 64 + len(body)) + hashlib.md5(set_id + kind + body).digest()
        out += set_id + kind + body
        at += length
    write_bytes(path, out)


def forge_set(archive, folder, staging, part, name):
    """The owner's attack: a set par2 makes of the chunk with recovery data for all of it, whose
    descriptions then name `name`, put in place of the chunk's own set in `folder` (the archive's
    own, or "recovery") and listed."""
    shutil.copy(os.path.join(archive, part), os.path.join(staging, part))
    check(stock_par2("create", "-q", "-b32", "-r100", "-n1", part + ".par2", part), cwd=staging)
    sets = os.path.join(archive, folder)
    old = set_files(sets, part)
    for gone in old:
        os.remove(os.path.join(sets, gone))
    for made in os.listdir(staging):
        if made.endswith(".par2"):
            rename_descriptions(os.path.join(staging, made), name)
            shutil.copy(os.path.join(staging, made), os.path.join(sets, made))
    relist(archive, *sorted(os.path.join(folder, n) if folder else n for n in set(old) | set(set_files(sets, part))))


def move_sets_to_recovery(archive):
    """The layout of archives made before 1.2: every set in a "recovery" folder, listed there."""
    os.mkdir(os.path.join(archive, "recovery"))
    moved = [n for n in os.listdir(archive) if n.endswith(".par2")]
    for name in moved:
        os.rename(os.path.join(archive, name), os.path.join(archive, "recovery", name))
    listing = os.path.join(archive, "MANIFEST.sha256")
    lines = read_bytes(listing).decode().split("\n")
    lines = [line[:66] + "recovery/" + line[66:] if line[66:] in moved else line for line in lines]
    write_bytes(listing, "\n".join(lines).encode())


def folder_state(folder):
    """Every entry of the folder with its inode, kind, mode, owner and bytes."""
    found = {}
    for name in sorted(os.listdir(folder)):
        path = os.path.join(folder, name)
        info = os.lstat(path)
        body = read_bytes(path) if os.path.isfile(path) and not os.path.islink(path) else b""
        found[name] = (info.st_ino, info.st_mode, info.st_uid, info.st_gid, body)
    return found


def engine_archive(work, name, template, layout):
    """A copy of the owner's archive under a folder of its own (repair-set's root)."""
    root = os.path.join(work, name)
    os.makedirs(root)
    archive = os.path.join(root, "archive")
    check(["cp", "-a", template, archive])
    if layout == "recovery":
        as_owner(lambda: move_sets_to_recovery(archive))
    return archive


def logged(completed, level):
    return [e["msg"] for e in events(completed.stdout) if e["e"] == "log" and e["level"] == level]


def engine_test_par2(name):
    """Debian's par2 for a test of root running an engine on a user's archive, or None when the
    test is skipped (it says why)."""
    if os.geteuid() != 0:
        print(f"{name}: skipped: running the engine as root on another user's archive needs root")
        return None
    par2 = shutil.which("par2")
    if par2 is None:
        print(f"{name}: skipped: the par2 tool is not installed")
    return par2


def check_external_engine(work):
    """Root runs an external engine on the archive of a user (nobody). An honest set is repaired
    by Debian's par2 as that user, and the chunk stays the user's. The user's attacks reach
    nothing outside the archive: a set par2 made, its descriptions renamed "sub/pwned" with `sub`
    a link to a folder only root may enter, is refused naming the set and never handed to par2;
    an engine that swaps the chunk for a link to a file in that folder and writes through it runs
    as the user and cannot. Both with the file there missing and present, for repair and
    repair-set, the sets beside the chunks and in an old "recovery" folder."""
    name = "external recovery engine"
    par2 = engine_test_par2(name)
    if par2 is None:
        return
    os.chmod(work, 0o755)  # the capture runs as the user
    image = os.path.join(work, "engine-disk.img")
    write_bytes(image, os.urandom(192 << 10) + bytes(320 << 10))
    template = capture_image(image, os.path.join(work, "engine-out"), par2=True)
    part = PART1
    original = read_bytes(os.path.join(template, part))
    assert os.stat(template).st_uid == OWNER

    # An honest repair: par2 rebuilds the chunk as the user, who keeps it with its mode.
    for layout in ("beside", "recovery"):
        archive = engine_archive(work, f"engine-honest-{layout}", template, layout)
        as_owner(lambda: os.chmod(os.path.join(archive, part), 0o600))
        as_owner(lambda: flip(os.path.join(archive, part), [100, len(original) // 2]))
        result = run([CLI, "--porcelain", "--recovery-engine", par2, "repair", archive])
        assert result.returncode == 0, (layout, result.stderr.decode())
        assert result_of(result)["chunks_repaired_par2"] == 1, result_of(result)
        assert read_bytes(os.path.join(archive, part)) == original, layout
        info = os.stat(os.path.join(archive, part))
        assert (info.st_uid, info.st_gid, info.st_mode & 0o777) == (OWNER, OWNER, 0o600), (layout, info)
        assert any(m.startswith("recovery engine: ") for m in logged(result, "info")), layout
        # par2 keeps the damaged chunk as <chunk>.1: gone once the chunk checks out, never listed.
        assert not os.path.exists(os.path.join(archive, part + ".1")), layout
        assert part + ".1" not in read_bytes(os.path.join(archive, "MANIFEST.sha256")).decode(), layout
        print(f"{name}: par2 repairs a damaged chunk (sets {layout}); the chunk stays the user's and 0600, "
              "and par2's backup of it is removed")

    secret = os.path.join(work, "root-only")
    os.mkdir(secret, 0o700)
    target = os.path.join(secret, "pwned")
    swapper = os.path.join(work, "swapping-engine")
    write_bytes(swapper, (f'#!/bin/sh\n[ "$1" = repair ] || exit 0\ndata="${{2#-B}}"\nrm -f "$data/{part}"\n'
                          f'ln -s {target} "$data/{part}"\nprintf "written by the engine\\n" > "$data/{part}"\n').encode())
    os.chmod(swapper, 0o755)
    commands = [
        ("repair", lambda a: ["repair", a]),
        ("repair-set --root", lambda a: ["repair-set", "--root", os.path.dirname(a)]),
    ]
    attacks = [
        # name, engine, layout, what the owner does, the warning that names the set
        ("a set naming sub/pwned", par2, "beside", lambda a, staging: forge_set(a, "", staging, part, "sub/pwned"),
         lambda a: f"refusing to run the external recovery engine on {a}/{part}.par2: the set describes sub/pwned "
                   f"instead of {part}"),
        ("a set naming sub/pwned in recovery/", par2, "recovery",
         lambda a, staging: forge_set(a, "recovery", staging, part, "sub/pwned"),
         lambda a: f"refusing to run the external recovery engine on {a}/recovery/{part}.par2: the set describes "
                   f"sub/pwned instead of {part}"),
        ("an engine swapping the chunk for a link", swapper, "beside", lambda a, staging: None, None),
    ]
    n = 0
    for attack, engine, layout, forge, warning in attacks:
        for command, words in commands:
            for present in (False, True):
                n += 1
                archive = engine_archive(work, f"engine-attack{n}", template, layout)
                staging = os.path.join(work, f"engine-staging{n}")
                os.mkdir(staging)
                os.chown(staging, OWNER, OWNER)
                as_owner(lambda: forge(archive, staging))
                as_owner(lambda: os.symlink(secret, os.path.join(archive, "sub")))
                as_owner(lambda: flip(os.path.join(archive, part), [100, len(original) // 2]))
                for leftover in os.listdir(secret):
                    os.remove(os.path.join(secret, leftover))
                if present:
                    fd = os.open(target, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
                    os.write(fd, b"root's own\n")
                    os.close(fd)
                before = folder_state(secret)
                result = run([CLI, "--porcelain", "--recovery-engine", engine] + words(archive))
                label = f"{attack}, {command}, target {'present' if present else 'missing'}"
                assert result.returncode == 2, (label, result.stderr.decode())
                assert folder_state(secret) == before, (label, folder_state(secret), before)
                failure = f"PAR2 repair failed for {part}"
                if command == "repair":
                    assert logged(result, "error") == [failure], (label, logged(result, "error"))
                else:
                    assert result_of(result)["failures"] == [f"{archive}: {failure}"], (label, result_of(result))
                if warning is not None:
                    assert warning(archive) in logged(result, "warn"), (label, logged(result, "warn"))
                    assert not any(m.startswith("recovery engine: ") for m in logged(result, "info")), label
                print(f"{name}: {label}: the repair fails{', naming the set' if warning else ''}; "
                      "nothing outside the archive changes")


def zero_slice_size(path):
    """Every Main packet of the set file declares a slice size of 0; the packet hashes are made good."""
    data, out, at = read_bytes(path), b"", 0
    while at < len(data):
        length = struct.unpack_from("<Q", data, at + 8)[0]
        set_id, kind, body = data[at + 32:at + 48], data[at + 48:at + 64], data[at + 64:at + length]
        if kind == b"PAR 2.0\0Main\0\0\0\0":
            body = bytes(8) + body[8:]
        out += b"PAR2\0PKT" + struct.pack("<Q", 64 + len(body)) + hashlib.md5(set_id + kind + body).digest()
        out += set_id + kind + body
        at += length
    write_bytes(path, out)


def child_pids(parent):
    """The processes whose parent is `parent`."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[1]) == parent:
            found.append(int(entry))
    return found


def kill_during_engine(args, ready, engine_too=True):
    """Runs root's command and, while its engine runs and once `ready()` holds, kills it at that
    instant as a crash would. With `engine_too` the engine is stopped first, so that it does no
    more once root is gone, then root and the engine are SIGKILLed; otherwise root alone is, and
    the engine must end with it. The engine's process ids, or [] when the command ended first."""
    process = subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    engines = []
    try:
        while process.poll() is None:
            engines = engines or child_pids(process.pid)
            if engines and ready():
                for sent in (signal.SIGSTOP, None, signal.SIGKILL):
                    if sent is None:
                        process.send_signal(signal.SIGKILL)
                        continue
                    for pid in engines if engine_too else []:
                        try:
                            os.kill(pid, sent)
                        except ProcessLookupError:
                            pass
                return engines
        return []
    finally:
        process.wait()


def ended(pid):
    """Gone, or ended and not yet reaped by whoever took it over."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] == "Z"
    except OSError:
        return True


def check_killed_engine_repair(work, par2, engine):
    """Root's engine repair killed (SIGKILL) while the engine writes the chunk, the engine dying
    with it: par2's backup <chunk>.1, a part of the new chunk and root's kept copy of the chunk are
    left. A plain repair then puts the kept copy back and mends it; the chunk is the original byte
    for byte and the archive verifies in full. Once with a stand-in that, like par2, keeps the
    chunk as <chunk>.1 and writes part of a new one, and once with Debian's par2 itself."""
    name = "external recovery engine killed"
    image = os.path.join(work, "killed-disk.img")
    write_bytes(image, os.urandom(12 << 20) + bytes(4 << 20))
    # Few recovery slices, as in a large archive: a chunk lost is then beyond its set.
    template = capture_image(image, os.path.join(work, "killed-out"), ["--par2-redundancy", "5"], par2=True)
    part = PART1
    original = read_bytes(os.path.join(template, part))
    state = os.path.join(work, "killed-state")
    os.mkdir(state)
    os.chown(state, OWNER, OWNER)
    marker = os.path.join(state, "written")
    stand_in = os.path.join(work, "stand-in-engine")
    write_bytes(stand_in, (f'#!/bin/sh\n[ "$1" = repair ] || exit 0\ncd "${{2#-B}}" || exit 9\n'
                           f'mv {part} {part}.1 && head -c 1000 {part}.1 > {part} && touch {marker} && '
                           'exec sleep 600\n').encode())
    os.chmod(stand_in, 0o755)
    cases = [
        ("a stand-in engine", stand_in, lambda archive: os.path.exists(marker), True),
        ("Debian's par2", engine, lambda archive: os.path.exists(os.path.join(archive, part + ".1")), True),
        # Root alone is killed: the stand-in, which would sleep on, must end with it, so that it
        # writes nothing while the next pass puts the chunk back.
        ("a stand-in engine, root alone killed", stand_in, lambda archive: os.path.exists(marker), False),
    ]
    for n, (label, program, written, engine_too) in enumerate(cases):
        if os.path.exists(marker):
            os.remove(marker)
        archive = engine_archive(work, f"killed-{n}", template, "beside")
        size = len(original)
        as_owner(lambda: flip(os.path.join(archive, part), [10, size // 3, size // 2, size - 100]))
        engines = kill_during_engine([CLI, "--porcelain", "--recovery-engine", program, "repair", archive],
                                     lambda: written(archive), engine_too)
        killed = bool(engines)
        deadline = time.monotonic() + 10
        while not all(ended(pid) for pid in engines) and time.monotonic() < deadline:
            time.sleep(0.05)
        assert all(ended(pid) for pid in engines), (label, "the engine outlived root")
        left = sorted(n for n in os.listdir(archive)
                      if n.startswith(".ovl-repair-") or (n.startswith(part + ".") and not n.endswith(".par2")))
        assert killed or program != stand_in, label
        result = repair(archive)
        assert result.returncode == 0, (label, result.stderr.decode())
        assert read_bytes(os.path.join(archive, part)) == original, label
        assert not any(n.startswith(".ovl-repair-") or n == part + ".1" for n in os.listdir(archive)), label
        verify_full(archive)
        print(f"{name}: {label}, {'killed while it wrote the chunk' if killed else 'finished first'} "
              f"(left {left}): the next repair restores the chunk byte for byte")


def check_swapped_pipe(work, par2):
    """The owner swaps a pipe in under the chunk's name before par2 opens it, so that par2, which
    runs as the owner, blocks opening it. Root's repair-set ends that run: the archive's repair
    fails with the chunk put back as it was, and the next archive is repaired."""
    name = "external recovery engine and a swapped pipe"
    part = PART1
    templates = []
    for n in (1, 2):
        image = os.path.join(work, f"pipe-disk{n}.img")
        write_bytes(image, os.urandom(192 << 10) + bytes(320 << 10))
        templates.append(capture_image(image, os.path.join(work, f"pipe-out{n}"), par2=True))
    state = os.path.join(work, "pipe-state")
    os.mkdir(state)
    os.chown(state, OWNER, OWNER)
    swapper = os.path.join(work, "pipe-swapping-par2")
    write_bytes(swapper, (f'#!/bin/sh\ndata="${{2#-B}}"\n'
                          f'if [ "$1" = repair ] && mkdir {state}/swapped 2>/dev/null; then\n'
                          f'  mv "$data/{part}" "$data/{part}.moved" && mkfifo "$data/{part}"\nfi\n'
                          f'exec {par2} "$1" -t1 "$2" "$3"\n').encode())
    os.chmod(swapper, 0o755)
    root = os.path.join(work, "pipe-root")
    os.makedirs(root)
    archives = [os.path.join(root, "a"), os.path.join(root, "b")]
    damaged = {}
    for archive, template in zip(archives, templates):
        check(["cp", "-a", template, archive])
        as_owner(lambda: flip(os.path.join(archive, part), [100, 5000]))
        damaged[archive] = read_bytes(os.path.join(archive, part))
    result = run([CLI, "--porcelain", "--recovery-engine", swapper, "repair-set", "--root", root, "--skip-verify"],
                 timeout=120)
    assert result.returncode == 2, result.stderr.decode()
    final = result_of(result)
    assert (final["copies_repaired"], final["copies_failed"]) == (1, 1), final
    failed = [a for a in archives if final["failures"] == [f"{a}: PAR2 repair failed for {part}"]]
    assert len(failed) == 1, final
    swapped, other = failed[0], [a for a in archives if a != failed[0]][0]
    warning = (f"the chunk {swapped}/{part} was replaced by something other than a regular file while the "
               "recovery engine ran: the engine was ended")
    assert warning in logged(result, "warn"), logged(result, "warn")
    assert os.path.isfile(os.path.join(swapped, part)) and not os.path.islink(os.path.join(swapped, part))
    assert read_bytes(os.path.join(swapped, part)) == damaged[swapped]
    assert read_bytes(os.path.join(other, part)) == read_bytes(os.path.join(templates[archives.index(other)], part))
    print(f"{name}: the run is ended, its archive's chunk is put back as it was, and repair-set repairs the next")


def check_engine_faults(work):
    """Root runs an external engine on a user's archives, where the engine or the archive's owner
    lets it down: a pipe under the chunk's name is refused by name and repair-set goes on to the
    next archive; an engine that dies mid-write leaves the chunk as it was, which the built-in
    repair then mends; a set the built-in reader cannot use (an impossible slice size, its hashes
    and list line made good) is never taken for a healthy one on par2's word."""
    name = "external recovery engine faults"
    par2 = engine_test_par2(name)
    if par2 is None:
        return
    os.chmod(work, 0o755)
    engine = os.path.join(work, "par2-one-thread")
    write_bytes(engine, f'#!/bin/sh\nexec {par2} "$1" -t1 "$2" "$3"\n'.encode())
    os.chmod(engine, 0o755)
    templates = []
    for n in (1, 2):
        image = os.path.join(work, f"fault-disk{n}.img")
        write_bytes(image, os.urandom(192 << 10) + bytes(320 << 10))
        templates.append(capture_image(image, os.path.join(work, f"fault-out{n}"), par2=True))
    part = PART1
    original = read_bytes(os.path.join(templates[0], part))

    # A pipe under the chunk's name: refused by name, and the other archive of the root is repaired.
    root = os.path.join(work, "fault-pipe")
    os.makedirs(root)
    piped, other = os.path.join(root, "a"), os.path.join(root, "b")
    check(["cp", "-a", templates[0], piped])
    check(["cp", "-a", templates[1], other])
    as_owner(lambda: (os.remove(os.path.join(piped, part)), os.mkfifo(os.path.join(piped, part))))
    as_owner(lambda: flip(os.path.join(other, part), [100]))
    result = run([CLI, "--porcelain", "--recovery-engine", engine, "repair-set", "--root", root, "--skip-verify"],
                 timeout=120)
    assert result.returncode == 2, result.stderr.decode()
    final = result_of(result)
    assert (final["copies_repaired"], final["copies_failed"]) == (1, 1), final
    assert final["failures"] == [f"{piped}: PAR2 repair failed for {part}"], final
    assert (f"refusing to run the external recovery engine on {piped}/{part}.par2: the chunk {piped}/{part} is not "
            "a regular file with one link") in logged(result, "warn"), logged(result, "warn")
    assert read_bytes(os.path.join(other, part)) == read_bytes(os.path.join(templates[1], part))
    print(f"{name}: a pipe under the chunk's name is refused by name; repair-set repairs the next archive")

    # An engine that keeps the chunk as <chunk>.1, writes part of a new one and dies.
    dying = os.path.join(work, "dying-engine")
    write_bytes(dying, (f'#!/bin/sh\n[ "$1" = repair ] || exit 0\ncd "${{2#-B}}" || exit 9\n'
                        f'mv {part} {part}.1 && head -c 1000 {part}.1 > {part} && kill -KILL $$\n').encode())
    os.chmod(dying, 0o755)
    archive = engine_archive(work, "fault-dying", templates[0], "beside")
    as_owner(lambda: flip(os.path.join(archive, part), [100, len(original) // 2]))
    damaged, names = read_bytes(os.path.join(archive, part)), sorted(os.listdir(archive))
    result = run([CLI, "--porcelain", "--recovery-engine", dying, "repair", archive])
    assert result.returncode == 2 and logged(result, "error") == [f"PAR2 repair failed for {part}"], result
    assert read_bytes(os.path.join(archive, part)) == damaged
    assert sorted(n for n in os.listdir(archive) if n != "archive.log") == [n for n in names if n != "archive.log"]
    info = os.stat(os.path.join(archive, part))
    assert (info.st_uid, info.st_nlink) == (OWNER, 1), info
    result = repair(archive)
    assert result.returncode == 0 and result_of(result)["chunks_repaired_par2"] == 1, result.stderr.decode()
    assert read_bytes(os.path.join(archive, part)) == original
    print(f"{name}: an engine dying mid-write leaves the chunk as it was; the built-in repair then mends it")

    # A set the built-in reader cannot use: par2 reads "0 out of 0 data blocks" and exits 0.
    archive = engine_archive(work, "fault-slice", templates[0], "beside")
    members = sorted(set_files(archive, part))

    def forge():
        for member in members:
            zero_slice_size(os.path.join(archive, member))
        relist(archive, *members)
    as_owner(forge)
    refusal = (f"refusing to run the external recovery engine on {archive}/{part}.par2: the built-in reader cannot use "
               "the set: PAR2 main packet declares an invalid slice size")
    result = run([CLI, "--porcelain", "--recovery-engine", engine, "verify", archive])
    assert result.returncode != 0, result.stdout.decode()
    assert refusal in logged(result, "warn"), logged(result, "warn")
    result = run([CLI, "--porcelain", "--recovery-engine", engine, "repair", archive])
    assert result.returncode == 0, result.stderr.decode()
    assert result_of(result)["par2_created"] == 1, result_of(result)
    assert refusal in logged(result, "warn") and \
        f"Existing PAR2 set is unhealthy; regenerating {part}" in logged(result, "warn"), logged(result, "warn")
    print(f"{name}: a set with an impossible slice size is refused before par2 runs, and repair makes it anew")

    check_killed_engine_repair(work, par2, engine)
    check_swapped_pipe(work, par2)


def check_planted_kept_record(work):
    """Root's own archive lies in a folder every account may add files to, with the sticky bit, so
    that no other account may touch root's chunk. Another account (nobody) plants junk of the
    chunk's size as a kept copy and a record for it that names the chunk, the copy, its size and
    its SHA-256; the chunk then takes 4 bytes of damage. Root's repair takes neither for its own:
    PAR2 repairs the chunk, byte for byte, and the archive verifies in full."""
    name = "a kept copy planted by another account"
    if os.geteuid() != 0:
        print(f"{name}: skipped: planting files as another account needs root")
        return
    os.chmod(work, 0o755)
    image = os.path.join(work, "planted-disk.img")
    write_bytes(image, os.urandom(12 << 20) + bytes(4 << 20))
    archive = capture_image(image, os.path.join(work, "planted-out"), ["--par2-redundancy", "5"], unprivileged=False,
                            par2=True)
    os.chmod(os.path.dirname(archive), 0o755)
    os.chmod(archive, 0o1777)
    part = PART1
    original = read_bytes(os.path.join(archive, part))
    assert os.stat(os.path.join(archive, part)).st_uid == 0
    junk = os.urandom(len(original))

    def plant():
        write_bytes(os.path.join(archive, ".ovl-repair-1-1.tmp"), junk)
        record = (f"ostrandvale kept chunk 1\nchunk={part}\ncopy=.ovl-repair-1-1.tmp\nsize={len(junk)}\n"
                  f"sha256={hashlib.sha256(junk).hexdigest()}\n")
        write_bytes(os.path.join(archive, ".ovl-repair-1-1.kept.tmp"), record.encode())
    as_owner(plant)
    flip(os.path.join(archive, part), [10, len(original) // 3, len(original) // 2, len(original) - 100])
    result = repair(archive)
    assert result.returncode == 0, result.stderr.decode()
    assert result_of(result)["chunks_repaired_par2"] == 1, result_of(result)
    assert not any(m.startswith("Put back the copy") for m in logged(result, "warn")), logged(result, "warn")
    assert read_bytes(os.path.join(archive, part)) == original
    assert not any(n.startswith(".ovl-repair-") for n in os.listdir(archive)), os.listdir(archive)
    verify_full(archive)
    print(f"{name}: root's repair removes the record and the copy as leftovers and repairs the chunk from PAR2")


def check_grown_chunk(work):
    """Four bytes written 900,000 past the end of a captured chunk, its own bytes intact: repair cuts
    it back to them, byte for byte, and verify --full passes. Killed at each rename it makes (the
    third puts the cut chunk in place, after the status and its line in the list), the repair leaves the grown chunk or the cut one, never
    less, and a second repair finishes the job."""
    name = "a chunk that only grew"
    os.chmod(work, 0o755)  # the capture runs as nobody when the test runs as root
    folder = os.path.join(work, "grown")
    os.makedirs(folder)
    os.chmod(folder, 0o755)
    image = os.path.join(folder, "disk.img")
    write_bytes(image, os.urandom(2 << 20) + bytes(1 << 20))
    template = capture_image(image, os.path.join(folder, "out"), ["--par2-redundancy", "5"], par2=True)
    chunk = os.path.join(template, PART1)
    original = read_bytes(chunk)
    with open(chunk, "r+b") as f:
        f.seek(len(original) + 900000)
        f.write(b"\x01\x02\x03\x04")
    grown = read_bytes(chunk)

    archive = os.path.join(folder, "repaired")
    shutil.copytree(template, archive)
    result = repair(archive)
    assert result.returncode == 0, result.stderr.decode()
    assert result_of(result)["chunks_repaired_par2"] == 1, result_of(result)
    assert read_bytes(os.path.join(archive, PART1)) == original
    verify_full(archive)
    print(f"{name}: repair cuts it back to its recorded {len(original)} bytes and verify --full passes")

    if shutil.which("strace") is None:
        print(f"{name}: kills skipped: strace is not installed")
        return
    for n in range(1, 7):
        archive = os.path.join(folder, f"killed{n}")
        shutil.copytree(template, archive)
        killed = run(["strace", "-f", "-qq", "-o", os.devnull, "-e", "trace=renameat",
                      "-e", f"inject=renameat:signal=KILL:when={n}", CLI, "repair", archive])
        left = read_bytes(os.path.join(archive, PART1))
        assert left in (grown, original), (n, len(left))
        temporaries = [t for t in os.listdir(archive) if t.startswith(".ovl-repair-")]
        if n == 3:  # the cut chunk was whole and flushed beside it, the grown one still in place
            assert killed.returncode != 0 and left == grown, (n, killed.returncode, len(left))
            assert [os.path.getsize(os.path.join(archive, t)) for t in temporaries] == [len(original)], temporaries
        second = run([CLI, "repair", archive])
        assert second.returncode == 0, (n, second.stderr.decode())
        assert read_bytes(os.path.join(archive, PART1)) == original, n
        assert not any(t.startswith(".ovl-repair-") for t in os.listdir(archive)), n
        verify_full(archive)
    print(f"{name}: a repair killed at each of its first 6 renames leaves the chunk grown or cut, and a second "
          "repair finishes it")


def check_stopped_writers(work):
    """sign and index-files put a file the list names in place before they rebuild the list: one
    killed in between leaves that file new and its listed digest old. repair names the command to
    run again, and running it mends the archive."""
    if shutil.which("strace") is None or shutil.which("openssl") is None:
        print("stopped writers: skipped: strace or openssl is not installed")
        return
    data = os.path.join(work, "stopped-data")
    store = os.path.join(data, "ostrandvale", "certs")
    os.makedirs(store)
    cert = os.path.join(store, "signer.crt")
    check(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "3650", "-subj", "/CN=Stopped",
           "-keyout", os.path.join(store, "signer.key"), "-out", cert])
    fingerprint = check(["openssl", "x509", "-noout", "-fingerprint", "-sha256", "-in", cert]).stdout.decode()
    fingerprint = fingerprint.strip().split("=", 1)[1]
    env = dict(os.environ, XDG_DATA_HOME=data)
    mounted = os.path.join(work, "stopped-root")
    os.makedirs(mounted)
    write_bytes(os.path.join(mounted, "a.txt"), b"first\n")
    template = os.path.join(work, "stopped-template")
    build(template)
    check([CLI, "index-files", template, mounted])
    write_bytes(os.path.join(mounted, "a.txt"), b"second\n")
    cases = [
        # the command, the file its first rename puts in place (the kill comes at its second)
        (["sign", "--cert", fingerprint], "manifest.toml"),
        (["index-files", mounted], "files.sha256"),
    ]
    for n, (command, written) in enumerate(cases):
        archive = os.path.join(work, f"stopped{n}")
        shutil.copytree(template, archive)
        argv = [CLI, command[0], archive] + command[1:]
        before = read_bytes(os.path.join(archive, written))
        killed = run(["strace", "-f", "-qq", "-o", os.devnull, "-e", "trace=renameat",
                      "-e", "inject=renameat:signal=KILL:when=2"] + argv, env=env)
        assert killed.returncode != 0 and read_bytes(os.path.join(archive, written)) != before, command
        result = repair(archive)
        assert result.returncode == 2, (command, result.stderr.decode())
        assert error_line(result) == [
            f"refusing to replace MANIFEST.sha256 because stored SHA-256 mismatch for {written}; if {command[0]} was "
            f"stopped before it ended, run {command[0]} again; otherwise take it from another copy of this archive, "
            "then run repair again"], error_line(result)
        check(argv, env=env)
        verify_full(archive)
        print(f"{command[0]} killed once {written} is in place: repair names running {command[0]} again, which "
              "mends the archive")


def main():
    if shutil.which("zstd") is None:
        print("skipped: the zstd tool is not installed")
        return 0
    with tempdir() as work:
        check_par2_repair(work)
        check_replica_and_beyond(work)
        check_new_sets(work)
        check_unrewritten_damage(work)
        check_lost_document_of_another_build(work)
        check_other_lost_documents(work)
        check_repair_set(work)
        check_folder_shown_twice()
        check_recovery_data_kept(work)
        check_deleted_chunk_in_place(work)
        check_lost_volume(work)
        check_planted_recovery_link(work)
        check_full_disk(work)
        check_kept_ownership(work)
        check_planted_chunk_owner(work)
        check_kills(work)
        check_external_engine(work)
        check_engine_progress_log(work)
        check_engine_faults(work)
        check_planted_kept_record(work)
        check_grown_chunk(work)
        check_stopped_writers(work)
    return 0


if __name__ == "__main__":
    sys.exit(main())
