"""Hash listings read and written by other tools: files.sha256 checked by sha256sum from the
mounted root, and provider listings made by sha256sum, sha1sum and md5sum -b (CR LF line ends,
comments) compared with the archive."""
import os
import sys
import tempfile

from ovl_e2e import helper, run as run_program

FIXTURE = helper("survival_fixture")


def run(args, cwd=None, check=True):
    return run_program(args, cwd=cwd, check=check)


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def check_file_catalog(work):
    root = os.path.join(work, "mounted")
    archive = os.path.join(work, "archive")
    names = ["Documents/letter to Ren\u00e9e.txt", "Documents/\u65e5\u672c\u8a9e/\u30e1\u30e2.txt",
             "Photos/\U0001F600 smile/img 001.jpg", "a-b", "a/b", "B.txt", "empty", "Program Files/x/y/z.dll"]
    for i, name in enumerate(names):
        write(os.path.join(root, name), (name * (i + 1)).encode())
    os.symlink("B.txt", os.path.join(root, "link-to-b"))
    os.symlink("/etc/hostname", os.path.join(root, "host-link"))  # outside the volume: skipped
    write(os.path.join(archive, "manifest.toml"), b"[tool]\n")
    result = run([FIXTURE, "index", root, archive])
    assert result.stdout.decode().strip() == str(len(names)), result.stdout

    catalog = os.path.join(archive, "files.sha256")
    text = open(catalog, "rb").read().decode("utf-8")
    paths = [line[66:] for line in text[:-1].split("\n")]
    assert paths == sorted(paths, key=lambda p: p.encode("utf-8")), paths
    assert set(paths) == set(names), paths
    run(["sha256sum", "-c", "--strict", catalog], cwd=root)

    skipped = open(os.path.join(archive, "files.skipped.txt"), encoding="utf-8").read()
    assert skipped == ("Some mounted filesystem entries were not indexed.\n"
                       "files.sha256 is a partial file-level index.\n\n"
                       f"link leads outside the mounted root: {os.path.join(root, 'host-link')}\n"), skipped

    os.remove(os.path.join(root, "host-link"))
    run([FIXTURE, "index", root, archive])
    assert not os.path.exists(os.path.join(archive, "files.skipped.txt"))
    print(f"files.sha256: {len(paths)} files pass sha256sum -c from the mounted root; skipped entries listed")


def provider_listing(archive, tool, extra=b"", drop=None, change=None):
    """The provider's listing of every file of its copy, as `tool` writes it from inside the
    folder, with CR LF line ends and a comment."""
    files = []
    for folder, _, names in os.walk(archive):
        for name in names:
            files.append(os.path.relpath(os.path.join(folder, name), archive))
    files.sort()
    out = run(tool + ["--"] + ["./" + f for f in files], cwd=archive).stdout
    lines = [b"# listing of the provider's copy, made with " + " ".join(tool).encode()]
    for line in out.split(b"\n"):
        if not line:
            continue
        if drop and line.endswith(drop.encode()):
            continue
        if change and line.endswith(change.encode()):
            line = b"0" * line.index(b" ") + line[line.index(b" "):]
        lines.append(line)
    return b"\r\n".join(lines) + b"\r\n" + extra


def check_provider_listings(work):
    archive = os.path.join(work, "provider-archive")
    run([FIXTURE, "archive", archive, os.path.join(work, "raw.img")])
    listing = os.path.join(work, "provider.listing")
    outcomes = [
        ("sha256", ["sha256sum"], {}, "all 18 files match.", "0"),
        ("md5", ["md5sum", "-b"], {}, "all 18 files match.", "1"),
        # The provider now lists MANIFEST.md5 (and later MANIFEST.sha1), which the archive's
        # SHA-1 and MD5 listings leave out.
        ("md5", ["md5sum", "-b"], {}, "all 18 files match.", "0"),
        ("sha1", ["sha1sum"], {"change": "image.img.zst.part0002"},
         "17 of 18 files match; 1 differ (image.img.zst.part0002).", "1"),
        ("sha1", ["sha1sum"], {"drop": "provenance/a-b"},
         "17 of 18 files match; 1 missing at the provider (provenance/a-b).", "0"),
        ("sha1", ["sha1sum"], {"extra": b"da39a3ee5e6b4b0d3255bfef95601890afd80709 *extra/file.bin\r\n"},
         "all 18 files match; 1 listed file(s) are not part of this archive.", "0"),
    ]
    for algorithm, tool, options, ending, created in outcomes:
        with open(listing, "wb") as f:
            f.write(provider_listing(archive, tool, **options))
        result = run([FIXTURE, "provider", archive, listing, algorithm])
        sentence, flag = result.stdout.decode().strip().split("\n")
        assert sentence == f"Checked from the provider's {algorithm} hashes on 2026-03-01: {ending}", sentence
        assert flag == "created=" + created, (algorithm, flag)
        print(f"{' '.join(tool)}: {ending}")
    # The listings the checks created are covered by the archive's own list.
    run(["sha256sum", "-c", "--strict", "--quiet", "MANIFEST.sha256"], cwd=archive)
    assert run([FIXTURE, "verify", archive]).stdout.decode().strip() == "20"


def main():
    with tempfile.TemporaryDirectory(prefix="ovl-e2e-") as work:
        check_file_catalog(work)
        check_provider_listings(work)
    return 0


if __name__ == "__main__":
    sys.exit(main())
