"""An archive read the way RECOVERY.md tells a reader decades from now: MANIFEST.sha256 through
sha256sum, the document's scripts cut out of the document and run with python3 and zstd, and
its PAR2, OpenSSL and single-frame commands run as written. Each recipe followed as printed,
and the check of specs/ that specs/README.md gives, leaves the archive folder passing the
program's verify and the document's check script."""
import hashlib
import os
import re
import shutil
import struct
import sys
import tempfile
import tomllib

from ovl_e2e import SOURCE_DIR, flip, helper, run as run_program, stock_par2

FIXTURE = helper("survival_fixture")


def run(args, cwd=None, check=True, env=None):
    return run_program(args, cwd=cwd, check=check, env=env)


def sha256_file(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def read(path):
    with open(path, "rb") as f:
        return f.read()


def list_paths(archive):
    text = read(os.path.join(archive, "MANIFEST.sha256")).decode("utf-8")
    assert text.endswith("\n") and "\r" not in text
    lines = text[:-1].split("\n")
    for line in lines:
        assert re.fullmatch(r"[0-9a-f]{64}  .+", line), line
    return [line[66:] for line in lines]


def utf16_order(path):
    return [struct.unpack(f">{len(c.encode('utf-16-be')) // 2}H", c.encode("utf-16-be")) for c in path.split("/")]


def check_checksum_list(archive):
    run(["sha256sum", "-c", "--strict", "MANIFEST.sha256"], cwd=archive)
    paths = list_paths(archive)
    assert paths == sorted(paths, key=utf16_order), paths
    assert paths != sorted(paths), "the fixture must tell UTF-16 order from byte order"
    assert paths != sorted(paths, key=lambda p: p.encode("utf-8")), paths
    assert "MANIFEST.sha256" not in paths and "archive.log" not in paths
    assert "provenance/nested/archive.log" in paths and "provenance/nested/MANIFEST.sha256" in paths
    on_disk = set()
    for folder, _, files in os.walk(archive):
        for name in files:
            on_disk.add(os.path.relpath(os.path.join(folder, name), archive).replace(os.sep, "/"))
    assert set(paths) == on_disk - {"MANIFEST.sha256", "archive.log"}, on_disk ^ set(paths)
    assert any(ord(ch) > 0xFFFF for p in paths for ch in p) and any("\u00e9" in p for p in paths)
    assert run([FIXTURE, "verify", archive]).stdout.decode().strip() == str(len(paths))
    print(f"MANIFEST.sha256: {len(paths)} lines pass sha256sum -c in UTF-16 path order")


def check_documents(archive):
    readme = read(os.path.join(archive, "README.txt"))
    recovery = read(os.path.join(archive, "RECOVERY.md"))
    for name, text in (("README.txt", readme), ("RECOVERY.md", recovery)):
        assert all(b < 0x80 for b in text), f"{name} is not ASCII"
    assert b"\r" not in readme and readme.count(b"\n") == 27
    assert b"\n  image-files.tsv      optional catalog of the files in the image\n" in readme
    assert recovery.count(b"\r\n") == recovery.count(b"\n") == recovery.count(b"\r")
    # The guide's command lines need no tool it does not name among the tools a reader needs.
    commands = [line.strip() for line in recovery.decode("ascii").split("\r\n") if line.startswith("    ")]
    assert not [c for c in commands if re.search(r"(^|[|;&(]\s*)grep\b", c)], "grep is not among the guide's tools"
    lines = recovery.count(b"\n")
    print(f"README.txt: {len(readme)} bytes; RECOVERY.md: {lines} lines, {len(recovery)} bytes")
    return recovery.decode("ascii")


def extract_scripts(recovery, folder):
    """Each fenced python block of the document, saved byte for byte under the name the
    document tells the reader to give it, in the working folder WORK it names (`folder`,
    outside the archive)."""
    blocks = re.findall(r"```python\r\n(.*?)```\r\n", recovery, re.S)
    marks = {"check_manifest.py": "Strict check of an Ostrandvale MANIFEST.sha256",
             "rebuild_image.py": "usage: rebuild_image.py", "salvage_chunk.py": "usage: salvage_chunk.py"}
    scripts = {}
    for name, mark in marks.items():
        found = [block for block in blocks if mark in block]
        assert len(found) == 1, name
        assert re.search(r"Save\s+it\s+as\s+`" + re.escape(name) + r"`\s+in\s+WORK\b", recovery), name
        scripts[name] = os.path.join(folder, name)
        with open(scripts[name], "wb") as f:
            f.write(found[0].encode("ascii"))
    assert len(blocks) == len(marks), len(blocks)
    return scripts



def check_strict_checker(script, archive):
    result = run([sys.executable, script, archive])
    assert b"OK: 18 files match MANIFEST.sha256" in result.stdout, result.stdout
    list_path = os.path.join(archive, "MANIFEST.sha256")
    original = read(list_path)
    extra = os.path.join(archive, "provenance", "extra.txt")
    with open(extra, "w") as f:
        f.write("extra")
    result = run([sys.executable, script, archive], check=False)
    assert result.returncode == 1 and b"extra file not listed: provenance/extra.txt" in result.stdout, result.stdout
    os.remove(extra)
    digest = "0" * 64
    for line, problem in ((f"{digest}  ../outside\n", b"path leaves the directory: ../outside"),
                          (f"{digest}  /etc/hostname\n", b"rooted path or path with a colon: /etc/hostname"),
                          (f"{digest}  C:/x\n", b"rooted path or path with a colon: C:/x"),
                          (f"{digest} manifest.toml\n", b"malformed line"),
                          (original.decode().split("\n")[0] + "\n", b"duplicate entry ARCHIVE_STATUS.txt"),
                          (f"{digest}  missing.bin\n", b"missing or not a regular file: missing.bin")):
        with open(list_path, "wb") as f:
            f.write(original + line.encode())
        result = run([sys.executable, script, archive], check=False)
        assert result.returncode == 1 and problem in result.stdout, (line, result.stdout)
    with open(list_path, "wb") as f:
        f.write(original)
    flip(os.path.join(archive, "image.index"), 100, 0xFF)
    result = run([sys.executable, script, archive], check=False)
    assert result.returncode == 1 and b"SHA-256 mismatch: image.index" in result.stdout, result.stdout
    flip(os.path.join(archive, "image.index"), 100, 0xFF)
    run([sys.executable, script, archive])
    print("check_manifest.py: passes the archive and names each kind of fault")


def check_nothing_written(check_script, archive):
    """The archive folder holds only what its MANIFEST.sha256 lists: a recipe that wrote into it
    would leave an extra file, which the document's check script and the program refuse."""
    result = run([sys.executable, check_script, archive], check=False)
    assert result.returncode == 0, result.stdout
    result = run([FIXTURE, "verify", archive], check=False)
    assert result.returncode == 0, result.stdout


def run_in(folder, command, archive, check=True, work=None):
    """A recipe line run as the document says, in a working folder outside the archive (WORK,
    unless `work` names another)."""
    command = re.sub(r"\bWORK\b", work or folder, command)
    return run(["sh", "-c", re.sub(r"\bARCHIVE\b", archive, command)], cwd=folder, check=check)


def doc_block(recovery, first):
    """The indented block of command lines that holds a line starting with `first`, comments
    cut off."""
    blocks = re.findall(r"(?:\r\n {4}[^\r]*)+", "\r\n" + recovery)
    found = [[re.sub(r"\s+#.*$", "", line.strip()) for line in block.split("\r\n")[1:]]
             for block in blocks if "\r\n    " + first in block]
    assert len(found) == 1, (first, found)
    return found[0]


def add_to_list(archive, paths):
    """New members listed in MANIFEST.sha256 in its order, as the program lists them."""
    list_path = os.path.join(archive, "MANIFEST.sha256")
    lines = read(list_path).decode("utf-8").splitlines()
    lines += [f"{sha256_file(os.path.join(archive, p))}  {p}" for p in paths]
    lines.sort(key=lambda line: utf16_order(line[66:]))
    with open(list_path, "wb") as f:
        f.write(("\n".join(lines) + "\n").encode("utf-8"))


def check_list_recipe(recovery, check_script, archive, work):
    """Section 3 as printed: the list checked from inside the archive, each system's tool in a
    block of its own (where installed), then the check script, saved in WORK, run from there;
    the archive holds nothing new."""
    # The standard tools wait on a FIFO under a member's name: the text before them says so and
    # sends the reader to the script first.
    section = recovery[recovery.index("## 3. Verify MANIFEST.sha256"):]
    before_tools = " ".join(section[:section.index("    sha256sum -c --strict")].split())
    assert re.search(r"FIFO \(a named pipe\) put under a member's name makes them wait for ever\. .*run the script "
                     r"below \(`check_manifest\.py`\) first", before_tools), before_tools
    checked = doc_block(recovery, "sha256sum -c --strict MANIFEST.sha256")
    assert checked == ["cd ARCHIVE", "sha256sum -c --strict MANIFEST.sha256"], checked
    other = doc_block(recovery, "shasum -a 256 -c MANIFEST.sha256")
    assert other == ["cd ARCHIVE", "shasum -a 256 -c MANIFEST.sha256"], other
    script = doc_block(recovery, "python3 check_manifest.py ARCHIVE")
    assert script == ["cd WORK", "python3 check_manifest.py ARCHIVE"], script
    assert os.path.dirname(check_script) == work
    result = run_in(work, " && ".join(checked + script), archive)
    assert b"OK: 18 files match MANIFEST.sha256" in result.stdout, result.stdout
    if shutil.which("shasum") is not None:
        result = run_in(work, " && ".join(other), archive)
        assert result.stdout.count(b": OK\n") == 18, result.stdout
    check_nothing_written(check_script, archive)
    print("section 3: the list and the check script, saved in WORK, pass without writing into the archive")


def check_specs_recipe(check_script, archive, work):
    """The check of specs/ that its README.md gives, followed as printed in the specs/ of a copy
    of the archive: the list goes to the file it names outside the archive."""
    copy = os.path.join(work, "specs-archive")
    shutil.copytree(archive, copy)
    shutil.copytree(os.path.join(SOURCE_DIR, "specs"), os.path.join(copy, "specs"))
    add_to_list(copy, ["specs/" + name for name in os.listdir(os.path.join(copy, "specs"))])
    check_nothing_written(check_script, copy)
    readme = read(os.path.join(copy, "specs", "README.md")).decode("utf-8")
    (where,) = re.findall(r"To check the files, copy the lines below into a file outside the archive\s+"
                          r"directory, such as `([^`]+)`", readme)
    (lines,) = re.findall(r"\n```\n((?:[0-9a-f]{64}  \S+\n)+)```\n", readme)
    (command,) = [line.strip() for line in readme.split("\n") if line.startswith("    sha256sum -c ")]
    assert command == "sha256sum -c " + where, command
    home = os.path.join(work, "specs-home")
    os.mkdir(home)
    env = dict(os.environ, HOME=home)
    saved = run(["sh", "-c", "echo " + where], env=env).stdout.decode().strip()
    assert os.path.dirname(saved) == home, saved
    with open(saved, "w") as f:
        f.write(lines)
    result = run(["sh", "-c", command], cwd=os.path.join(copy, "specs"), env=env)
    assert result.stdout.decode().count(": OK\n") == len(lines.splitlines()) == 6, result.stdout
    check_nothing_written(check_script, copy)
    print("specs/README.md: its check passes with the list outside the archive, which stays as it was")


def check_quick_recipe(recovery, check_script, archive, manifest, raw, work):
    """The shell recipe of section 5, as written, in a working folder outside a copy whose chunks
    have PAR2 files beside them as in every archive made with PAR2: it must take the chunks alone,
    in order, and write nothing into the archive. The pattern that README.txt gives for the chunks
    names the same files."""
    copy = os.path.join(work, "quick-archive")
    shutil.copytree(archive, copy)
    par2_files = [os.path.join(copy, c["filename"] + suffix) for c in manifest["chunks"]
                  for suffix in (".par2", ".vol000+001.par2")]
    for path in par2_files:
        with open(path, "wb") as f:
            f.write(b"PAR2\0PKT not a zstd frame")
    recipe = doc_commands(recovery, "zstd -d -c ARCHIVE/image.img.zst.part[")
    assert len(recipe) == 1, recipe
    block = doc_block(recovery, recipe[0])
    assert block[0] == "cd WORK" and block[1] == recipe[0], block
    outside = os.path.join(work, "quick-rebuild")
    os.mkdir(outside)
    # Run as printed from another folder: the block itself goes to WORK.
    elsewhere = os.path.join(work, "quick-elsewhere")
    os.mkdir(elsewhere)
    result = run_in(elsewhere, "\n".join(block), copy, work=outside)
    assert os.listdir(elsewhere) == [], os.listdir(elsewhere)
    assert read(os.path.join(outside, "disk.img")) == raw
    assert result.stdout.decode().split()[0] == hashlib.sha256(raw).hexdigest(), result.stdout
    pattern = recipe[0].split()[3].removeprefix("ARCHIVE/")
    readme = read(os.path.join(archive, "README.txt")).decode("ascii")
    assert "\n  " + pattern + "\n" in readme, readme
    listed = run(["sh", "-c", "printf '%s\\n' " + pattern], cwd=copy).stdout.decode().split()
    assert listed == [c["filename"] for c in manifest["chunks"]] and len(listed) >= 2, listed
    # The plain wildcard the documents avoid would feed the PAR2 files to zstd.
    assert run_in(outside, recipe[0].replace(pattern, "image.img.zst.part*"), copy, check=False).returncode != 0
    for path in par2_files:
        os.remove(path)
    check_nothing_written(check_script, copy)
    print(f"quick rebuild recipe: {pattern} decodes the {len(listed)} chunks and skips their PAR2 files, "
          "and writes outside the archive")


def check_placeholder_recipe(recovery, check_script, archive, manifest, raw, work):
    """The recipe of section 9 for a chunk lost beyond repair, with the second of the fixture's
    three chunks in the place of the document's seventh: the image keeps every other byte at its
    offset, and nothing is written into the archive."""
    lost = manifest["chunks"][1]
    before, after = manifest["chunks"][0]["filename"], manifest["chunks"][2]["filename"]
    outside = os.path.join(work, "placeholder-rebuild")
    os.mkdir(outside)
    # Each block as printed, run from another folder: the block itself goes to WORK.
    elsewhere = os.path.join(work, "placeholder-elsewhere")
    os.mkdir(elsewhere)
    for first in ("head -c 4294967296", "zstd -d -c ARCHIVE/image.img.zst.part0001"):
        block = doc_block(recovery, first)
        assert block[0] == "cd WORK", block
        command = ("\n".join(block).replace("4294967296", str(lost["raw_covered"]))
                   .replace(" ... ARCHIVE/image.img.zst.part0006", "").replace(" ...", "")
                   .replace("image.img.zst.part0001", before).replace("image.img.zst.part0008", after)
                   .replace("0007", "0002"))
        run_in(elsewhere, command, archive, work=outside)
    assert os.listdir(elsewhere) == [], os.listdir(elsewhere)
    start = manifest["chunks"][0]["raw_covered"]
    end = start + lost["raw_covered"]
    assert read(os.path.join(outside, "disk.img")) == raw[:start] + bytes(end - start) + raw[end:]
    check_nothing_written(check_script, archive)
    print("placeholder recipe: a lost chunk becomes zeros of its length, outside the archive")


def check_rebuild(recovery, script, check_script, archive, raw_path, work):
    raw = read(raw_path)
    with open(os.path.join(archive, "manifest.toml"), "rb") as f:
        manifest = tomllib.load(f)
    output = os.path.join(work, "disk.img")
    result = run([sys.executable, script, archive, output])
    assert read(output) == raw
    assert sha256_file(output) == manifest["integrity"]["raw_image_sha256"]
    assert b"the SHA-256 matches raw_image_sha256" in result.stdout, result.stdout
    assert not os.path.exists(output + ".partial")

    check_quick_recipe(recovery, check_script, archive, manifest, raw, work)
    check_placeholder_recipe(recovery, check_script, archive, manifest, raw, work)

    # A damaged chunk stops the rebuild before anything is decoded.
    chunk = os.path.join(archive, "image.img.zst.part0002")
    flip(chunk, 1000, 0xFF)
    damaged = os.path.join(work, "damaged.img")
    result = run([sys.executable, script, archive, damaged], check=False)
    assert result.returncode == 1 and b"image.img.zst.part0002: SHA-256 mismatch" in result.stderr, result.stderr
    assert not os.path.exists(damaged) and not os.path.exists(damaged + ".partial")
    flip(chunk, 1000, 0xFF)

    # The committed part of an unfinished capture, from its journal.
    journal = os.path.join(archive, "capture-state.toml")
    committed = manifest["chunks"][:2]
    with open(journal, "w") as f:
        f.write(f"schema_version = 1\nraw_committed = {sum(c['raw_covered'] for c in committed)}\n\n")
        for c in committed:
            f.write(f"[[chunks]]\nfilename = \"{c['filename']}\"\ncompressed_size = {c['compressed_size']}\n"
                    f"raw_covered = {c['raw_covered']}\nsha256 = \"{c['sha256']}\"\n\n")
    # Section 10's block as printed, from another folder: it goes to WORK, where the script is.
    block = doc_block(recovery, "python3 rebuild_image.py --from-journal")
    assert block == ["cd WORK", "python3 rebuild_image.py --from-journal ARCHIVE partial-disk.img"], block
    assert os.path.dirname(script) == work, script
    elsewhere = os.path.join(work, "journal-elsewhere")
    os.mkdir(elsewhere)
    run_in(elsewhere, "\n".join(block), archive, work=work)
    assert os.listdir(elsewhere) == [], os.listdir(elsewhere)
    os.remove(journal)
    assert read(os.path.join(work, "partial-disk.img")) == raw[:sum(c["raw_covered"] for c in committed)]
    print("rebuild_image.py: rebuilds the image with the recorded SHA-256, refuses a damaged chunk, "
          "reads a journal")


def index_entries(archive):
    entries = []
    with open(os.path.join(archive, "image.index"), encoding="utf-8") as f:
        for line in f:
            if not line.startswith("#"):
                name, *numbers = line.split()
                entries.append((name, *map(int, numbers)))
    return entries


def check_frame_recipe(recovery, check_script, archive, raw_path, work):
    """Section 9's single-frame lines as printed: the reader sets the three variables from the
    frame's index line and runs the command; without them it stops with an error."""
    raw = read(raw_path)
    block = doc_block(recovery, "tail -c +$((")
    assert block[0] == "cd WORK" and len(block) == 3, block
    assert re.fullmatch(r"CHUNK=\S+ OFFSET=\d+ LENGTH=\d+", block[1]), block
    name, raw_offset, raw_length, offset, length = index_entries(archive)[5]
    outside = os.path.join(work, "frame-work")
    os.mkdir(outside)
    settings = f"CHUNK={name} OFFSET={offset} LENGTH={length}"
    for lines, good in (([block[0], settings, block[2]], True), ([block[0], block[2]], False)):
        command = re.sub(r"\bARCHIVE\b", archive, re.sub(r"\bWORK\b", outside, "\n".join(lines)))
        result = run(["sh", "-c", command], cwd=work, check=good)
        if good:
            assert read(os.path.join(outside, "frame.raw")) == raw[raw_offset:raw_offset + raw_length]
        else:
            assert result.returncode != 0 and b"OFFSET" in result.stderr, result
    check_nothing_written(check_script, archive)
    print(f"single-frame recipe: frame at {offset} of {name} decodes on its own, in WORK; "
          "unset variables stop it")


def relist(archive, name):
    """The line of `name` in MANIFEST.sha256 made to match the file as it now is."""
    list_path = os.path.join(archive, "MANIFEST.sha256")
    lines = read(list_path).decode("utf-8").splitlines()
    lines = [f"{sha256_file(os.path.join(archive, name))}  {name}" if line[66:] == name else line for line in lines]
    with open(list_path, "wb") as f:
        f.write(("\n".join(lines) + "\n").encode("utf-8"))


def change_index_field(archive, frame, field, change):
    """One field of the index line of frame `frame` of the second chunk changed in place."""
    path = os.path.join(archive, "image.index")
    lines = read(path).decode("ascii").split("\n")
    at = [i for i, line in enumerate(lines) if line.startswith("image.img.zst.part0002 ")][frame]
    fields = lines[at].split(" ")
    fields[field] = change(fields[field])
    lines[at] = " ".join(fields)
    with open(path, "wb") as f:
        f.write("\n".join(lines).encode("ascii"))


def flip_digit_bit(digits):
    """One bit flipped in the last digit: 0 and 1, 2 and 3, ... trade places."""
    return digits[:-1] + chr(ord(digits[-1]) ^ 1)


def flip_seek_entry(archive, frame, column):
    """One bit flipped in the seek table of the second chunk: the compressed (0) or the
    decompressed (1) size of frame `frame`."""
    path = os.path.join(archive, "image.img.zst.part0002")
    size = os.path.getsize(path)
    with open(path, "rb") as f:
        f.seek(size - 9)
        count = struct.unpack("<I", f.read(4))[0]
    flip(path, size - 9 - (count - frame) * 8 + 4 * column, 0x01)



def check_salvage(script, archive, raw_path, work):
    """salvage_chunk.py on damaged copies of the second chunk, from image.index, the seek table or
    the frame headers: whatever the damage to the index or the seek table, every byte it writes
    outside the ranges it reports is the chunk's own, it exits 0 only when every frame decoded,
    and beside a lost frame it says that the frames that decoded may be out of place."""
    raw = read(raw_path)
    entries = [e for e in index_entries(archive) if e[0] == "image.img.zst.part0002"]
    chunk_start = entries[0][1]
    chunk = "image.img.zst.part0002"

    def damage_frame(n):
        return lambda a: flip(os.path.join(a, chunk), entries[n][3] + 100, 0xFF)

    def break_header(n):
        return lambda a: flip(os.path.join(a, chunk), entries[n][3], 0xFF)

    def no_index(a):
        os.remove(os.path.join(a, "image.index"))

    def no_seek_table(a):
        flip(os.path.join(a, chunk), os.path.getsize(os.path.join(a, chunk)) - 1, 0xFF)

    def cut_frame(n):
        def apply(a):
            path = os.path.join(a, chunk)
            data = read(path)
            with open(path, "wb") as f:
                f.write(data[:entries[n][3]] + data[entries[n][3] + entries[n][4]:])
        return apply

    def index_field(frame, field, change, relisted=False):
        def apply(a):
            change_index_field(a, frame, field, change)
            if relisted:
                relist(a, "image.index")
        return apply

    one_more = lambda digits: str(int(digits) + 1)  # noqa: E731
    # name: the changes made to a copy, the frames (of 4) lost, the source of the frames.
    cases = {
        "damaged frame, index": ([damage_frame(1)], {1}, "image.index"),
        "damaged frame, no index": ([damage_frame(1), no_index], {1}, "the seek table"),
        "intact chunk, a bit flipped in a raw_offset digit of the index":
            ([index_field(2, 1, flip_digit_bit)], set(), "the seek table"),
        "damaged frame, raw_offset digit flipped, the index's list line made to match":
            ([damage_frame(1), index_field(2, 1, flip_digit_bit, True)], {1}, "the seek table"),
        "damaged frame, compressed_length of the last frame one too large":
            ([damage_frame(1), index_field(3, 4, one_more)], {1}, "the seek table"),
        "damaged frame, compressed_length one too large, the index's list line made to match":
            ([damage_frame(1), index_field(3, 4, one_more, True)], {1}, "the seek table"),
        "damaged frame, compressed_length of a middle frame one too large, list line made to match":
            ([damage_frame(1), index_field(1, 4, one_more, True)], {1}, "the seek table"),
        "damaged frame, no index, a bit flipped in a decompressed size of the seek table":
            ([damage_frame(1), no_index, lambda a: flip_seek_entry(a, 0, 1)], {1}, "walking the frame headers"),
        "damaged frame, no index, a bit flipped in a compressed size of the seek table":
            ([damage_frame(1), no_index, lambda a: flip_seek_entry(a, 2, 0)], {1}, "walking the frame headers"),
        "damaged last frame, no index, the last decompressed size flipped":
            ([damage_frame(3), no_index, lambda a: flip_seek_entry(a, 3, 1)], {3}, "walking the frame headers"),
        # Frames 0, 2 and 3 still decode, but nothing tells which place is whose.
        "frame 1 cut out of the chunk": ([cut_frame(1)], {0, 1, 2, 3}, "walking the frame headers"),
        "no index, no seek table, the header of frame 2 broken":
            ([no_index, no_seek_table, break_header(2)], {2, 3}, "walking the frame headers, which break off"),
    }
    caveat = (chunk + " differs from its recorded SHA-256, so the frames that decoded may be out of place; "
              "check the rebuilt image against raw_image_sha256\n")
    for name, (changes, lost, source) in cases.items():
        copy = os.path.join(work, "salvage-archive")
        shutil.copytree(archive, copy)
        for change in changes:
            change(copy)
        output = os.path.join(work, "chunk0002.raw")
        result = run([sys.executable, script, copy, chunk, output], check=False)
        assert result.returncode == (3 if lost else 0), (name, result.stdout, result.stderr)
        expected = bytearray(raw[chunk_start:chunk_start + sum(e[2] for e in entries)])
        ranges = []
        for n in sorted(lost):
            _, offset, length = entries[n][:3]
            expected[offset - chunk_start:offset - chunk_start + length] = bytes(length)
            # Lost frames side by side here are the frames that nothing placed: one range.
            if ranges and ranges[-1][1] == offset:
                ranges[-1][1] = offset + length
            else:
                ranges.append([offset, offset + length])
        lines = [f"zero-filled: raw image bytes {first} to {end - 1}" for first, end in ranges]
        assert read(output) == bytes(expected), name
        out = result.stdout.decode()
        assert [line for line in out.splitlines() if line.startswith("zero-filled")] == lines, (name, out)
        assert f"{4 - len(lost)} of 4 frames decoded" in out and f"frames from {source}\n" in out, (name, out)
        # Every damaged chunk here differs from its recorded SHA-256: frames that decoded beside a
        # lost one are not shown to be in their places.
        assert (caveat in out) == (0 < len(lost) < 4), (name, out)
        assert not os.path.exists(output + ".partial")
        os.remove(output)
        shutil.rmtree(copy)
    print("salvage_chunk.py: trusts image.index and the seek table only when they describe the chunk, "
          "else walks the frame headers; writes only the chunk's own bytes")


def doc_commands(recovery, first):
    """The indented command lines that start with `first`, joined across trailing backslashes."""
    lines = recovery.split("\r\n")
    commands = []
    for i, line in enumerate(lines):
        if line.startswith("    " + first):
            command = line.strip()
            while command.endswith("\\"):
                i += 1
                command = command[:-1] + lines[i].strip()
            commands.append(re.sub(r"\s+#.*$", "", command))
    assert commands, first
    return commands


def check_par2(recovery, check_script, archive, work):
    if shutil.which("par2") is None:
        print("PAR2 commands: skipped: par2 is not installed")
        return
    copy = os.path.join(work, "par2-archive")
    shutil.copytree(archive, copy)
    chunk = os.path.join(copy, "image.img.zst.part0002")
    good = sha256_file(chunk)
    # Few blocks keep par2cmdline quick; the commands under test do not depend on the count.
    run(stock_par2("create", "-q", "-q", "-r100", "-b32", "image.img.zst.part0002.par2", "image.img.zst.part0002"),
        cwd=copy)
    # The set is a listed member beside its chunk, as in every archive made with PAR2.
    add_to_list(copy, [n for n in os.listdir(copy) if n.endswith(".par2")])
    check_nothing_written(check_script, copy)
    verify, repair = (doc_commands(recovery, f"par2 {word} image.img.zst.part0007.par2")[0] for word in ("verify", "repair"))
    flip(chunk, 5000, 0xFF)
    flip(chunk, 300000, 0xFF)
    # The guide's par2 lines are run as written, but on one thread (stock_par2).
    assert run(stock_par2(*verify.replace("0007", "0002").split()[1:]), cwd=copy, check=False).returncode != 0
    run(stock_par2(*repair.replace("0007", "0002").split()[1:]), cwd=copy)
    assert sha256_file(chunk) == good
    # The damaged original left beside the chunk is an extra file until it is moved out as printed.
    backup = chunk + ".1"
    assert os.path.exists(backup)
    assert run([sys.executable, check_script, copy], check=False).returncode != 0
    move = "\n".join(doc_block(recovery, "mv ARCHIVE/image.img.zst.part0007.1 ")).replace("0007", "0002")
    outside = os.path.join(work, "par2-work")
    os.mkdir(outside)
    originals = [read(backup)]
    run_in(outside, move, copy)
    assert not os.path.exists(backup) and os.listdir(outside) == ["image.img.zst.part0002.damaged-1"]
    check_nothing_written(check_script, copy)

    os.makedirs(os.path.join(copy, "recovery"))
    for name in os.listdir(copy):
        if name.endswith(".par2"):
            os.rename(os.path.join(copy, name), os.path.join(copy, "recovery", name))
    flip(chunk, 7000, 0xFF)
    old = doc_commands(recovery, "par2 repair -B. recovery/")[0]
    run(stock_par2(*old.replace("0007", "0002").split()[1:]), cwd=copy)
    assert sha256_file(chunk) == good
    originals.append(read(backup))
    run_in(outside, move, copy)
    assert not os.path.exists(backup)
    # The second repair's original has a name of its own: the first is still there.
    kept = sorted(os.listdir(outside))
    assert kept == ["image.img.zst.part0002.damaged-1", "image.img.zst.part0002.damaged-2"], kept
    assert [read(os.path.join(outside, name)) for name in kept] == originals
    print("PAR2 commands: repair a damaged chunk beside it and under recovery/; the damaged original "
          "moved out as printed leaves the archive passing its checks")


def check_signature(recovery, check_script, archive, work):
    if shutil.which("openssl") is None:
        print("signature commands: skipped: openssl is not installed")
        return
    copy = os.path.join(work, "signed-archive")
    shutil.copytree(archive, copy)
    key, cert = os.path.join(work, "key.pem"), os.path.join(work, "cert.pem")
    run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert, "-days", "2",
         "-subj", "/CN=Archive Signer"])
    run(["openssl", "cms", "-sign", "-binary", "-in", "manifest.toml", "-signer", cert, "-inkey", key, "-md", "sha256",
         "-outform", "DER", "-out", "manifest.toml.p7s"], cwd=copy)
    # The signature becomes a listed member, as the program's sign command makes it.
    with open(os.path.join(copy, "MANIFEST.sha256"), "a") as f:
        f.write(f"{sha256_file(os.path.join(copy, 'manifest.toml.p7s'))}  manifest.toml.p7s\n")
    verify = doc_commands(recovery, "openssl cms -verify")[0]
    result = run(["sh", "-c", verify], cwd=copy)
    assert b"Verification successful" in result.stderr + result.stdout, result
    manifest = read(os.path.join(copy, "manifest.toml"))
    with open(os.path.join(copy, "manifest.toml"), "ab") as f:
        f.write(b" ")
    assert run(["sh", "-c", verify], cwd=copy, check=False).returncode != 0
    with open(os.path.join(copy, "manifest.toml"), "wb") as f:
        f.write(manifest)
    # The fingerprint commands, run where the verify command left the reader: in the archive.
    printed = {}
    for command in doc_commands(recovery, "openssl pkcs7"):
        printed[command.split()[-1]] = run(["sh", "-c", command], cwd=copy).stdout
    assert sorted(printed) == ["-sha1", "-sha256"], printed
    for digest in printed:
        expected = run(["openssl", "x509", "-in", cert, "-noout", "-fingerprint", digest]).stdout
        assert expected in printed[digest], (printed[digest], expected)
    assert b"Archive Signer" in printed["-sha1"], printed["-sha1"]
    result = run([sys.executable, check_script, copy], check=False)
    assert result.returncode == 0, result.stdout
    print("signature commands: verify the signed manifest, refuse a changed one, print the fingerprint "
          "without writing into the archive")


def main():
    with tempfile.TemporaryDirectory(prefix="ovl-e2e-") as work:
        archive = os.path.join(work, "archive-2025-01-31-WORKSTATION-7-test-SN123")
        raw_path = os.path.join(work, "raw.img")
        run([FIXTURE, "archive", archive, raw_path])
        check_checksum_list(archive)
        recovery = check_documents(archive)
        scripts = extract_scripts(recovery, work)
        check_strict_checker(scripts["check_manifest.py"], archive)
        check_list_recipe(recovery, scripts["check_manifest.py"], archive, work)
        check_rebuild(recovery, scripts["rebuild_image.py"], scripts["check_manifest.py"], archive, raw_path, work)
        check_frame_recipe(recovery, scripts["check_manifest.py"], archive, raw_path, work)
        check_salvage(scripts["salvage_chunk.py"], archive, raw_path, work)
        check_par2(recovery, scripts["check_manifest.py"], archive, work)
        check_signature(recovery, scripts["check_manifest.py"], archive, work)
        check_specs_recipe(scripts["check_manifest.py"], archive, work)
        # Everything above worked on copies or put things back: the archive still verifies.
        run(["sha256sum", "-c", "--strict", "--quiet", "MANIFEST.sha256"], cwd=archive)
    return 0


if __name__ == "__main__":
    sys.exit(main())
