"""Every command checks the archive files it takes at their word (manifest.toml, MANIFEST.sha256,
...) before it reads anything else or writes anything: one that an account which does not count
(root, the running account, the archive folder's owner) owns stops a writing command before its
first write and makes a reading command fail naming it, with a "failed" history record.

Root's archive lies in a sticky folder open to all (1777), where nobody may add files but not touch
root's. It lost a file, and nobody puts one of its own in its place:
- a manifest.toml that records the first chunk's compressed_size as 1,000,000 and the SHA-256 of its
  first 1,000,000 bytes: root's repair and repair-set name it and exit 2, and the archive folder,
  the chunk included, is byte for byte as it was (today's grown-chunk mend would cut the chunk, and
  its PAR2 set cannot give the cut bytes back);
- a MANIFEST.sha256 with the real lines and one for nobody's evil.txt: verify, health,
  scheduled-health and export-bag name it and exit 2, health and scheduled-health record "failed",
  and no bag is made;
- a manifest.toml naming a chunk of nobody's (another image): extract writes no image and info
  shows nothing of it; a byte-identical copy of root's manifest.toml, nobody's file, fails verify
  too."""
import hashlib
import json
import os
import shutil
import subprocess
import sys

from ovl_e2e import CLI, check, helper, read_bytes, run, tempdir, tree_state

BUILDER = helper("test_archive_builder")
NOBODY = 65534
PART1 = "image.img.zst.part0001"


def sentence(name):
    return (f"{name} belongs to another account (nobody); if it is this archive's own, give it to the archive "
            "folder's owner, otherwise restore it from another copy of the archive")


def plant(path, data):
    """nobody writes `data` at `path`, a file of nobody's."""
    subprocess.run(["setpriv", "--reuid=%d" % NOBODY, "--regid=%d" % NOBODY, "--clear-groups", "sh", "-c",
                    'cat > "$0"', path], input=data, check=True)
    assert os.stat(path).st_uid == NOBODY, path


def open_copy(template, folder):
    """A copy of root's archive in a folder of its own, in a sticky folder open to all."""
    os.makedirs(folder)
    os.chmod(folder, 0o755)
    archive = os.path.join(folder, "archive")
    shutil.copytree(template, archive)
    os.chmod(archive, 0o1777)
    return archive


def history_records(path):
    with open(path, encoding="utf-8") as f:
        return [json.loads(line) for line in f]


def manifest_cutting_a_chunk(work, template):
    """(1) nobody's manifest.toml would have repair cut root's good chunk to 1,000,000 bytes."""
    manifest = read_bytes(os.path.join(template, "manifest.toml")).decode()
    chunk = read_bytes(os.path.join(template, PART1))
    assert len(chunk) > 1000000, len(chunk)
    theirs = manifest.replace("compressed_size = %d\n" % len(chunk), "compressed_size = 1000000\n")
    theirs = theirs.replace(hashlib.sha256(chunk).hexdigest(), hashlib.sha256(chunk[:1000000]).hexdigest())
    assert theirs.count("compressed_size = 1000000\n") == 1 and theirs != manifest
    # (command, its arguments once the archive is at `archive` in `folder`)
    cases = [("repair", lambda folder, archive: [archive]),
             ("repair-set", lambda folder, archive: ["--root", folder])]
    for name, arguments in cases:
        folder = os.path.join(work, "cut-" + name)
        archive = open_copy(template, folder)
        os.remove(os.path.join(archive, "manifest.toml"))
        plant(os.path.join(archive, "manifest.toml"), theirs.encode())
        before = tree_state(archive)

        result = run([CLI, name] + arguments(folder, archive))
        log = result.stderr.decode()
        assert result.returncode == 2, (name, result.returncode, log)
        assert sentence("manifest.toml") in log, (name, log)
        assert read_bytes(os.path.join(archive, PART1)) == chunk, name
        assert tree_state(archive) == before, name
        print(f"{name}: nobody's manifest.toml is named and nothing of root's archive is changed")


def planted_list(work, template):
    """(2a) nobody's MANIFEST.sha256 vouches for its evil.txt beside root's files."""
    listed = read_bytes(os.path.join(template, "MANIFEST.sha256"))
    evil = b"planted\n"
    theirs = listed + hashlib.sha256(evil).hexdigest().encode() + b"  evil.txt\n"
    history = os.path.join(work, "history")
    os.makedirs(history)
    # (command, its arguments once the archive is at `archive` in `folder`, its history or None)
    cases = [
        ("verify", lambda folder, archive: [archive], None),
        ("health", lambda folder, archive: [archive, "--history", os.path.join(history, "health.jsonl")],
         os.path.join(history, "health.jsonl")),
        ("scheduled-health",
         lambda folder, archive: ["--root", folder, "--history", os.path.join(history, "scheduled.jsonl")],
         os.path.join(history, "scheduled.jsonl")),
        ("export-bag", lambda folder, archive: [archive, os.path.join(work, "bag")], None),
    ]
    for name, arguments, recorded in cases:
        folder = os.path.join(work, "list-" + name)
        archive = open_copy(template, folder)
        os.remove(os.path.join(archive, "MANIFEST.sha256"))
        plant(os.path.join(archive, "evil.txt"), evil)
        plant(os.path.join(archive, "MANIFEST.sha256"), theirs)

        result = run([CLI, name] + arguments(folder, archive))
        said = (result.stdout + result.stderr).decode()
        assert result.returncode == 2, (name, result.returncode, said)
        assert sentence("MANIFEST.sha256") in said, (name, said)
        if recorded:
            records = history_records(recorded)
            assert [r["outcome"] for r in records] == ["failed"], (name, records)
            assert sentence("MANIFEST.sha256") in records[0]["detail"], (name, records)
        assert not os.path.exists(os.path.join(work, "bag")), name
        print(f"{name}: nobody's MANIFEST.sha256 is named and the archive fails")


def planted_manifest(work, template, their_template):
    """(2b) nobody's manifest.toml naming its own chunk, and a byte-identical copy of root's."""
    manifest = read_bytes(os.path.join(template, "manifest.toml"))
    their_chunk = read_bytes(os.path.join(their_template, PART1))
    theirs = read_bytes(os.path.join(their_template, "manifest.toml")).replace(PART1.encode(), b"their.img.zst.part0001")
    # (command, manifest nobody puts back, its arguments once the archive is at `archive`)
    cases = [
        ("extract", theirs, lambda archive: [archive, os.path.join(work, "out.img")]),
        ("info", theirs, lambda archive: [archive]),
        ("verify", manifest, lambda archive: [archive]),
    ]
    for n, (name, planted, arguments) in enumerate(cases):
        archive = open_copy(template, os.path.join(work, "manifest-%d-%s" % (n, name)))
        os.remove(os.path.join(archive, "manifest.toml"))
        plant(os.path.join(archive, "their.img.zst.part0001"), their_chunk)
        plant(os.path.join(archive, "manifest.toml"), planted)

        result = run([CLI, name] + arguments(archive))
        said = (result.stdout + result.stderr).decode()
        assert result.returncode == 2, (name, result.returncode, said)
        assert sentence("manifest.toml") in said, (name, said)
        assert not os.path.exists(os.path.join(work, "out.img")), name
        print(f"{name}: nobody's manifest.toml is named and nothing is read from it")


def main():
    if os.geteuid() != 0:
        print("skipped: another account's files need root")
        return 0
    with tempdir() as work:
        os.chmod(work, 0o755)
        # One chunk of more than 1,000,000 bytes, whose PAR2 set (5%) cannot make up for a cut.
        template = os.path.join(work, "template")
        check([BUILDER, template, "--raw-size", str(4 << 20), "--chunk-size", str(2 << 20), "--redundancy", "5"])
        their_template = os.path.join(work, "their-template")
        check([BUILDER, their_template, "--raw-size", str(1 << 20), "--no-par2"])
        manifest_cutting_a_chunk(work, template)
        planted_list(work, template)
        planted_manifest(work, template, their_template)
    return 0


if __name__ == "__main__":
    sys.exit(main())
