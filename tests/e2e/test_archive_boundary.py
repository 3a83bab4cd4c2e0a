"""An archive folder is a boundary that root never crosses through a link planted inside it. The
owner of one archive (not root) plants links; the root-run commands that visit it (repair,
repair-set, verify, sign's and index-image's kin) refuse with the link's path before they read or
write anything, and what the links reach is left exactly as it was:
  - a chunk named "v/secret.conf" by the manifest, with `v` a link to a folder outside and a PAR2
    set in recovery/v/ describing other bytes: repair and repair-set --root never write the file;
    verify never hashes it;
  - recovery/ planted as a link to another archive's folder: that archive keeps its PAR2 sets."""
import hashlib
import os
import shutil
import sys

from ovl_e2e import CLI, check, events, helper, read_bytes, run, stock_par2, tempdir, write_bytes

BUILDER = helper("test_archive_builder")
PART1, PART2 = "image.img.zst.part0001", "image.img.zst.part0002"
REFUSAL = "archive member path passes through a symbolic link: "


def relist(archive, *names):
    """The listed digests of these files made again, as the archive's owner can."""
    path = os.path.join(archive, "MANIFEST.sha256")
    lines = [line for line in read_bytes(path).decode().split("\n") if line and line[66:] not in names]
    lines += [hashlib.sha256(read_bytes(os.path.join(archive, n))).hexdigest() + "  " + n for n in names]
    write_bytes(path, ("\n".join(lines) + "\n").encode())


def state_of(folder):
    """Every entry below the folder with its kind, mode, owner and bytes."""
    found = {}
    for parent, folders, names in os.walk(folder):
        for name in folders + names:
            path = os.path.join(parent, name)
            info = os.lstat(path)
            body = read_bytes(path) if os.path.isfile(path) and not os.path.islink(path) else b""
            found[os.path.relpath(path, folder)] = (info.st_mode, info.st_uid, hashlib.sha256(body).hexdigest())
    return found


def said(completed):
    """Every log line, with its level: repair-set names an archive it skips in a warning."""
    return [e["level"] + ": " + e["msg"] for e in events(completed.stdout) if e["e"] == "log"]


def plant_chunk_link(work, name):
    """An archive whose manifest names its second chunk "v/secret.conf", `v` being a link to a folder
    outside holding a root-only secret.conf, and whose recovery/v/ holds a set that describes the
    chunk's captured bytes under that name. Returns (archive, outside folder)."""
    archive = os.path.join(work, name)
    check([BUILDER, archive])
    outside = os.path.join(work, name + "-outside")
    os.makedirs(outside)
    secret = os.path.join(outside, "secret.conf")
    write_bytes(secret, b"root only\n")
    os.chmod(secret, 0o600)
    chunk = read_bytes(os.path.join(archive, PART2))
    staging = os.path.join(work, name + "-staging")
    os.makedirs(staging)
    write_bytes(os.path.join(staging, "secret.conf"), chunk)
    check(stock_par2("create", "-q", "-r10", "-n1", "secret.conf.par2", "secret.conf"), cwd=staging)
    os.makedirs(os.path.join(archive, "recovery", "v"))
    for made in os.listdir(staging):
        if made.endswith(".par2"):
            shutil.copy(os.path.join(staging, made), os.path.join(archive, "recovery", "v", made))
    for old in os.listdir(archive):
        if old.startswith(PART2):
            os.remove(os.path.join(archive, old))
    manifest = os.path.join(archive, "manifest.toml")
    text = read_bytes(manifest).decode()
    assert text.count('"' + PART2 + '"') == 1, text
    write_bytes(manifest, text.replace('"' + PART2 + '"', '"v/secret.conf"').encode())
    os.symlink(outside, os.path.join(archive, "v"))
    with open(os.path.join(archive, "MANIFEST.sha256"), "rb") as listing:
        kept = [line for line in listing.read().decode().split("\n") if line and PART2 not in line]
    write_bytes(os.path.join(archive, "MANIFEST.sha256"), ("\n".join(kept) + "\n").encode())
    relist(archive, "manifest.toml")
    return archive, outside


def check_chunk_through_folder_link(work):
    cases = [
        # name, command line, the folder whose archives it visits
        ("repair", lambda a: [CLI, "--porcelain", "repair", a]),
        ("repair-set --root", lambda a: [CLI, "--porcelain", "repair-set", "--root", os.path.dirname(a)]),
        ("verify", lambda a: [CLI, "--porcelain", "verify", a]),
        ("verify --full", lambda a: [CLI, "--porcelain", "verify", a, "--full"]),
    ]
    for n, (name, command) in enumerate(cases):
        root = os.path.join(work, f"chunk-root{n}")
        os.makedirs(root)
        archive, outside = plant_chunk_link(root, "archive")
        # The outside folder sits beside the archive, so repair-set's walk meets it: move it off.
        moved = os.path.join(work, f"chunk-outside{n}")
        os.rename(outside, moved)
        os.remove(os.path.join(archive, "v"))
        os.symlink(moved, os.path.join(archive, "v"))
        shutil.rmtree(os.path.join(root, "archive-staging"))
        before = state_of(moved)
        result = run(command(archive))
        assert result.returncode == 2, (name, result.returncode, result.stderr.decode())
        # The refusal names the link, or the chunk's path through it, whichever is met first.
        link = os.path.join(archive, "v")
        assert any(REFUSAL + link in line for line in said(result)), (name, said(result))
        assert b"Repair complete" not in result.stderr, name
        assert state_of(moved) == before, name
        assert read_bytes(os.path.join(moved, "secret.conf")) == b"root only\n", name
        print(f"{name}: a chunk named through a planted folder link is refused; the file it reaches is untouched")


def check_recovery_folder_link(work):
    victim = os.path.join(work, "victim")
    check([BUILDER, victim])
    attacker = os.path.join(work, "attacker", "archive")
    check([BUILDER, attacker, "--raw-size", str(3 << 21)])
    # The attacker's own sets go; its recovery folder is a link to the other archive's folder,
    # whose sets carry the same names.
    for name in os.listdir(attacker):
        if name.endswith(".par2"):
            os.remove(os.path.join(attacker, name))
    listing = os.path.join(attacker, "MANIFEST.sha256")
    kept = [line for line in read_bytes(listing).decode().split("\n") if line and not line.endswith(".par2")]
    write_bytes(listing, ("\n".join(kept) + "\n").encode())
    os.symlink(victim, os.path.join(attacker, "recovery"))
    before = state_of(victim)
    cases = [
        ("repair", [CLI, "--porcelain", "repair", attacker]),
        ("repair-set --root", [CLI, "--porcelain", "repair-set", "--root", os.path.dirname(attacker)]),
        ("verify", [CLI, "--porcelain", "verify", attacker]),
    ]
    for name, command in cases:
        result = run(command)
        assert result.returncode == 2, (name, result.returncode, result.stderr.decode())
        lines = said(result)
        assert any(REFUSAL + os.path.join(attacker, "recovery") in line for line in lines), (name, lines)
        assert b"PAR2 sets healthy" not in result.stderr and b"Repair complete" not in result.stderr, name
        assert state_of(victim) == before, name
        print(f"{name}: a recovery folder planted as a link is refused; the other archive keeps its sets")
    assert run([CLI, "verify", victim]).returncode == 0


def main():
    if os.geteuid() != 0:
        print("skipped: the planted links matter when root runs the commands; this test needs root")
        return 0
    if shutil.which("zstd") is None or shutil.which("par2") is None:
        print("skipped: the zstd and par2 tools are needed")
        return 0
    with tempdir() as work:
        check_chunk_through_folder_link(work)
        check_recovery_folder_link(work)
    return 0


if __name__ == "__main__":
    sys.exit(main())
