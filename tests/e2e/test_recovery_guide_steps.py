"""RECOVERY.md's steps and scripts followed as printed on archives made by the program's own
capture, with the program as the judge:
  - check_manifest.py and `verify` give the same verdict on one table of archive members (links,
    temporaries of both forms, FIFOs, extra and damaged files);
  - every step that writes into the archive (a chunk or manifest.toml taken from another copy, the
    PAR2 repair of a damaged chunk at 10 % redundancy kept under its own name as the guide says,
    twice in a row with both originals kept in WORK, a damaged PAR2 file replaced from another
    copy as printed or remade by the program, a leftover temporary moved out) is followed by its
    clean-up, and `verify --full` passes afterwards;
  - check_manifest.py and rebuild_image.py refuse a FIFO or a link under a member's name, and a
    missing member, at once with a sentence;
  - salvage_chunk.py never calls frames moved whole (two of one length swapped, one cut and
    another doubled, also beside a lost frame) a success, refuses a FIFO under a member's name
    instead of waiting on it, decodes a 384 MiB single-frame chunk within a memory limit below the
    frame's size, and leaves nothing under the output's name when it fails;
  - salvage_chunk.py and `extract --salvage` zero the same frames of a chunk whose frames no
    longer fall where image.index and the seek table put them (a frame doubled among frames of one
    length, a longer or a shorter frame of another archive in a frame's place, bytes cut from a
    frame's middle, the chunk cut short inside a frame), every other byte is the image's own, and
    the gaps file names exactly the zeroed ranges;
  - an image.index listed in MANIFEST.sha256 with two frame lengths exchanged: beside an intact
    chunk both write every byte of the image, beside a damaged one both zero the same frames;
  - rebuild_image.py (from the manifest and from the journal) and salvage_chunk.py answer a value
    of the wrong shape (an array of tables that is a number, a table or an array of numbers, a
    missing key, a value of another type, a negative number, one beyond 64 bits) with one line
    naming the file and the key, exit 1 and write nothing;
  - salvage_chunk.py beside a frame span --frame-span-mib never gives says so in one line, reads
    no byte of image.index, and decodes the intact chunk whole from its frame headers."""
import copy
import hashlib
import json
import os
import random
import re
import resource
import shutil
import subprocess
import sys
import time
import tomllib

from ovl_e2e import CLI, MiB, capture_image, flip, run, stock_par2, tempdir
from test_survival_documents import doc_block, doc_commands, extract_scripts, read, sha256_file


def verdict_of_verify(archive, full=False):
    result = run([CLI, "verify", archive] + (["--full"] if full else []))
    return result.returncode == 0, result.stderr.decode(errors="replace")


def verify_full(archive):
    ok, errors = verdict_of_verify(archive, full=True)
    assert ok, errors


def check_script(script, archive):
    result = run([sys.executable, script, archive])
    assert result.returncode in (0, 1), result
    return result.returncode == 0, result.stdout.decode(errors="replace")


def make_image(path, size, seed):
    """Half random, half zeros, in 64 KiB pieces: compressible, and every frame differs."""
    piece = 64 * 1024
    state = hashlib.sha256(seed.encode()).digest()
    with open(path, "wb") as f:
        for at in range(0, size, piece):
            if (at // piece) % 2:
                f.write(bytes(piece))
                continue
            block = bytearray()
            while len(block) < piece:
                state = hashlib.sha256(state).digest()
                block += state
            f.write(block)


def fresh_copy(archive, work, name):
    copy = os.path.join(work, name)
    shutil.copytree(archive, copy, symlinks=True)
    return copy


def run_steps(lines, archive, work, other=None):
    """Command lines of the guide run in one shell as printed, with ARCHIVE, WORK and the other
    copy's path put in."""
    text = "\n".join(lines)
    text = re.sub(r"\bARCHIVE\b", archive, re.sub(r"\bWORK\b", work, text))
    if other is not None:
        text = text.replace("/other/copy", other)
    return run(["sh", "-e", "-c", text], cwd=work, check=True)


MEMBER_CASES = {
    # name: what is done to a copy of the archive, whether verify passes afterwards
    "untouched": (lambda a, p: None, True),
    "extra file at the top": (lambda a, p: write(a, "notes.txt"), False),
    "extra file in a folder": (lambda a, p: (os.mkdir(os.path.join(a, "more")), write(a, "more/notes.txt")), False),
    "empty folder": (lambda a, p: os.mkdir(os.path.join(a, "empty")), True),
    "archive.log in a folder": (lambda a, p: (os.mkdir(os.path.join(a, "logs")), write(a, "logs/archive.log")), False),
    "unlisted link to a file": (lambda a, p: os.symlink("manifest.toml", os.path.join(a, "manifest-link")), False),
    "unlisted link to a folder": (lambda a, p: (os.mkdir(os.path.join(a, "more")),
                                                os.symlink("more", os.path.join(a, "more-link"))), False),
    "unlisted link leading nowhere": (lambda a, p: os.symlink("gone", os.path.join(a, "dangling")), False),
    "listed file replaced by a link to its copy": (lambda a, p: link_in_place(a, "SUMMARY.txt"), False),
    "temporary of the guide's form": (lambda a, p: write(a, "manifest.toml.ostrandvale-tmp.4711.0"), True),
    "temporary in a folder": (lambda a, p: (os.mkdir(os.path.join(a, "more")),
                                            write(a, "more/x.ostrandvale-tmp.12.3")), True),
    "temporary name with a letter": (lambda a, p: write(a, "manifest.toml.ostrandvale-tmp.47x1.0"), False),
    "temporary name with one number": (lambda a, p: write(a, "manifest.toml.ostrandvale-tmp.4711"), False),
    "temporary name with text after the numbers": (lambda a, p: write(a, "x.ostrandvale-tmp.1.2.txt"), False),
    "unlisted FIFO": (lambda a, p: os.mkfifo(os.path.join(a, "pipe")), False),
    "damaged chunk": (lambda a, p: flip(os.path.join(a, p), 100, 0xFF), False),
    "missing listed file": (lambda a, p: os.remove(os.path.join(a, "SUMMARY.txt")), False),
}


def write(archive, name, text="x\n"):
    with open(os.path.join(archive, name), "w") as f:
        f.write(text)


def link_in_place(archive, name):
    os.rename(os.path.join(archive, name), os.path.join(archive, name + ".real"))
    os.symlink(name + ".real", os.path.join(archive, name))


def fifo(name):
    """A change for a case table: a FIFO takes the place of the member `name`."""
    def apply(archive):
        os.remove(os.path.join(archive, name))
        os.mkfifo(os.path.join(archive, name))
    return apply


def link(name):
    """A change for a case table: the member `name` becomes a link to its own bytes."""
    return lambda archive: link_in_place(archive, name)


def check_member_rule(script, archive, part, work):
    """check_manifest.py says what verify says about which members must be listed."""
    differ = []
    for name, (change, passes) in MEMBER_CASES.items():
        copy = fresh_copy(archive, work, "members")
        change(copy, part)
        ours, said = check_script(script, copy)
        program, errors = verdict_of_verify(copy)
        if (ours, program) != (passes, passes):
            differ.append(f"{name}: script {ours}, verify {program}, expected {passes}\n{said}{errors}")
        shutil.rmtree(copy)
    assert not differ, "\n".join(differ)
    print(f"check_manifest.py: the verdict of verify on {len(MEMBER_CASES)} cases of archive members")


def check_temporary_step(recovery, script, archive, work):
    copy = fresh_copy(archive, work, "temporary")
    write(copy, "manifest.toml.ostrandvale-tmp.4711.0")
    ours, said = check_script(script, copy)
    assert ours and "note: leftover temporary file" in said, said
    (move,) = doc_commands(recovery, "mv ARCHIVE/manifest.toml.ostrandvale-tmp.4711.0 WORK/")
    outside = os.path.join(work, "temporary-work")
    os.mkdir(outside)
    run_steps([move], copy, outside)
    assert os.path.exists(os.path.join(outside, "manifest.toml.ostrandvale-tmp.4711.0"))
    verify_full(copy)
    assert check_script(script, copy) == (True, "OK: " + said.split("OK: ")[1])
    print("leftover temporary: moved out as printed; verify --full passes")


def check_other_copy_steps(recovery, script, archive, part, work):
    """A damaged chunk (section 4) and a damaged manifest.toml (section 3) taken from another copy
    as printed: the damaged file goes to WORK, and verify --full passes."""
    replica = doc_block(recovery, "mv ARCHIVE/image.img.zst.part0007 WORK/")
    manifest = doc_block(recovery, "mv ARCHIVE/manifest.toml WORK/")
    for name, lines, damage in (("chunk", replica, lambda a: flip(os.path.join(a, part), 5000, 0xFF)),
                                ("manifest.toml", manifest, lambda a: write(a, "manifest.toml", "damaged\n"))):
        copy = fresh_copy(archive, work, "other-copy")
        outside = os.path.join(work, "other-copy-work")
        os.mkdir(outside)
        shutil.copy(script, outside)
        damage(copy)
        assert not verdict_of_verify(copy)[0]
        result = run_steps([line.replace("image.img.zst.part0007", part) for line in lines], copy, outside, archive)
        if name == "chunk":
            assert result.stdout.decode().split()[0] == sha256_file(os.path.join(archive, part)), result.stdout
        verify_full(copy)
        assert check_script(script, copy)[0]
        assert len(os.listdir(outside)) == 2, os.listdir(outside)
        shutil.rmtree(copy)
        shutil.rmtree(outside)
    print("another copy: a chunk and manifest.toml taken from it as printed; verify --full passes")


def keep_damaged_file(recovery, archive, part, work):
    """What "Read this first" tells the reader to do with a damaged file before repairing it."""
    lines = recovery.split("\r\n")
    start = [i for i, line in enumerate(lines) if line.startswith("- Keep damaged files")]
    assert len(start) == 1
    bullet = [lines[start[0]]]
    for line in lines[start[0] + 1:]:
        if not line.startswith("  "):
            break
        bullet.append(line)
    advice = " ".join(line.strip() for line in bullet)
    if "Rename them" in advice:
        os.rename(os.path.join(archive, part), os.path.join(archive, part + ".damaged"))
    else:
        assert "under their own names" in advice and "copy it into WORK" in advice, advice
        shutil.copy(os.path.join(archive, part), os.path.join(work, part + ".damaged"))


def check_par2_steps(recovery, script, archive, part, work):
    """Section 4 at 10 % redundancy, after "Read this first": the damaged chunk repaired under its
    own name, the .1 file moved out, verify --full passes; a second repair of the chunk keeps
    both originals in WORK. Then a damaged recovery volume: par2 finds nothing to repair; the
    program's repair, or the file taken from another copy as printed, makes the archive pass
    verify --full again."""
    if shutil.which("par2") is None:
        print("PAR2 steps: skipped: par2 is not installed")
        return
    copy = fresh_copy(archive, work, "par2")
    outside = os.path.join(work, "par2-work")
    os.mkdir(outside)
    # Run from the archive directory, where the guide has the reader go.
    block = [line for line in doc_block(recovery, "par2 repair image.img.zst.part0007.par2") if line != "cd ARCHIVE"]
    commands = [line.replace("image.img.zst.part0007", part).split() for line in block]
    assert [c[:2] for c in commands] == [["par2", "verify"], ["par2", "repair"]], commands
    move = [line.replace("image.img.zst.part0007", part)
            for line in doc_block(recovery, "mv ARCHIVE/image.img.zst.part0007.1 ")]
    originals = []
    for offset in (5000, 9000):
        flip(os.path.join(copy, part), offset, 0xFF)
        if not originals:
            keep_damaged_file(recovery, copy, part, outside)
        originals.append(read(os.path.join(copy, part)))
        assert run(stock_par2(*commands[0][1:]), cwd=copy).returncode != 0
        result = run(stock_par2(*commands[1][1:]), cwd=copy)
        assert result.returncode == 0, result.stdout.decode()[-2000:]
        assert sha256_file(os.path.join(copy, part)) == sha256_file(os.path.join(archive, part))
        run_steps(move, copy, outside)
        verify_full(copy)
        assert check_script(script, copy)[0]
    kept = [f"{part}.damaged-1", f"{part}.damaged-2"]
    assert sorted(os.listdir(outside)) == sorted(kept + [part + ".damaged"]), os.listdir(outside)
    assert [read(os.path.join(outside, name)) for name in kept] == originals
    shutil.rmtree(copy)
    print("PAR2 repair at 10 %: the damaged chunk kept under its name is repaired as printed, twice, "
          "each original kept in WORK under a name of its own; verify --full passes")

    volumes = sorted(n for n in os.listdir(archive) if n.startswith(part + ".vol") and n.endswith(".par2"))
    assert volumes, os.listdir(archive)
    ours = "ostrandvale-cli repair ARCHIVE"
    assert f"`{ours}`" in recovery
    # The replacement from another copy as printed for a PAR2 file, with the damaged volume's name:
    # the SHA-256 values are compared in a block of their own before the block that copies, and
    # every command is one of the guide's tools or a plain file command.
    compare = doc_block(recovery, "sha256sum /other/copy/image.img.zst.part0007.par2")
    replica = doc_block(recovery, "mv ARCHIVE/image.img.zst.part0007.par2 WORK/")
    assert [line.split()[0] for line in compare] == ["sha256sum"], compare
    assert [line.split()[0] for line in replica] == ["mv", "cp"], replica
    assert recovery.index("    " + compare[0]) < recovery.index("    " + replica[0])
    listed = {line[66:]: line[:64] for line in read(os.path.join(archive, "MANIFEST.sha256")).decode().splitlines()}
    for how in ("program", "other copy"):
        copy = fresh_copy(archive, work, "par2-file")
        outside = os.path.join(work, "par2-file-work")
        os.mkdir(outside)
        flip(os.path.join(copy, volumes[0]), 3000, 0xFF)
        ours_ok, said = check_script(script, copy)
        assert not ours_ok and f"SHA-256 mismatch: {volumes[0]}" in said, said
        result = run(stock_par2("verify", part + ".par2"), cwd=copy)
        assert b"All files are correct" in result.stdout, result.stdout
        if how == "program":
            run([CLI, "repair", copy], check=True)
        else:
            def steps(lines):
                return [line.replace("image.img.zst.part0007.par2", volumes[0]) for line in lines]

            # The reader compares the other copy's SHA-256 with the line of the list and copies
            # only when they agree; comparing writes nothing.
            printed = run_steps(steps(compare), copy, outside, archive).stdout.decode().split()
            assert printed[0] == listed[volumes[0]], (printed, listed[volumes[0]])
            assert os.listdir(outside) == [] and not check_script(script, copy)[0]
            run_steps(steps(replica), copy, outside, archive)
            assert os.listdir(outside) == [volumes[0] + ".damaged"], os.listdir(outside)
        verify_full(copy)
        shutil.rmtree(copy)
        shutil.rmtree(outside)
    print("a damaged PAR2 file: par2 finds all files correct; the program's repair or the file "
          "from another copy makes verify --full pass")


def check_scripts_never_wait(scripts, archive, part, work):
    """check_manifest.py and rebuild_image.py read only regular files, opened without waiting and
    not through a link at their names: a FIFO or a link under a member's name, or a missing
    member, gets a sentence at once, never a wait or a traceback, and no output. So does an empty
    manifest.toml or journal, or one that is not UTF-8, for rebuild_image.py and
    salvage_chunk.py."""

    def journal(a):
        os.mkfifo(os.path.join(a, "capture-state.toml"))

    def missing(name):
        return lambda a: os.remove(os.path.join(a, name))

    def holding(name, data):
        def apply(archive):
            with open(os.path.join(archive, name), "wb") as f:
                f.write(data)
        return apply

    not_utf8 = "cannot be read as TOML ('utf-8' codec can't decode byte 0xff in position 0: invalid start byte); " \
               "nothing was written"
    check, rebuild, salvage = scripts["check_manifest.py"], scripts["rebuild_image.py"], scripts["salvage_chunk.py"]
    # name: the script, its options, the change, what it says on its standard error
    cases = {
        "FIFO at MANIFEST.sha256": (check, [], fifo("MANIFEST.sha256"),
                                    "/MANIFEST.sha256 is not a regular file; nothing was checked"),
        "link at MANIFEST.sha256": (check, [], link("MANIFEST.sha256"),
                                    "/MANIFEST.sha256 is a symbolic link, which is not followed; nothing was checked"),
        "missing MANIFEST.sha256": (check, [], missing("MANIFEST.sha256"),
                                    "/MANIFEST.sha256 cannot be opened (No such file or directory); nothing was "
                                    "checked"),
        "FIFO at manifest.toml": (rebuild, [], fifo("manifest.toml"),
                                  "/manifest.toml is not a regular file; nothing was written"),
        "link at manifest.toml": (rebuild, [], link("manifest.toml"),
                                  "/manifest.toml is a symbolic link, which is not followed; nothing was written"),
        "missing manifest.toml": (rebuild, [], missing("manifest.toml"),
                                  "/manifest.toml cannot be opened (No such file or directory); nothing was written"),
        "FIFO at capture-state.toml": (rebuild, ["--from-journal"], journal,
                                       "/capture-state.toml is not a regular file; nothing was written"),
        "FIFO at the chunk's name": (rebuild, [], fifo(part), f"/{part} is not a regular file"),
        "link at the chunk's name": (rebuild, [], link(part), f"/{part} is a symbolic link, which is not followed"),
        "empty manifest.toml": (rebuild, [], holding("manifest.toml", b""),
                                "/manifest.toml holds no [integrity] raw_image_size and raw_image_sha256; nothing "
                                "was written"),
        "manifest.toml not UTF-8": (rebuild, [], holding("manifest.toml", b"\xff\xfe"), "/manifest.toml " + not_utf8),
        "empty capture-state.toml": (rebuild, ["--from-journal"], holding("capture-state.toml", b""),
                                     "/capture-state.toml holds no raw_committed; nothing was written"),
        "capture-state.toml not UTF-8": (rebuild, ["--from-journal"], holding("capture-state.toml", b"\xff\xfe"),
                                         "/capture-state.toml " + not_utf8),
        "salvage: empty manifest.toml": (salvage, [], holding("manifest.toml", b""),
                                         f"{part} is not a chunk of this archive"),
        "salvage: manifest.toml not UTF-8": (salvage, [], holding("manifest.toml", b"\xff\xfe"),
                                             "/manifest.toml " + not_utf8),
    }
    failed = []
    for name, (script, options, change, said) in cases.items():
        copy = fresh_copy(archive, work, "never-wait")
        change(copy)
        output = os.path.join(work, "never-wait.img")
        args = [copy] if script == check else [copy, part, output] if script == salvage else [copy, output]
        try:
            result = subprocess.run([sys.executable, script] + options + args, capture_output=True, timeout=60)
        except subprocess.TimeoutExpired:
            failed.append(f"{name}: still running after 60 s")
        else:
            error = result.stderr.decode()
            if result.returncode != 1 or not error.startswith("error: ") or said + "\n" not in error:
                failed.append(f"{name}: exit {result.returncode}, expected 1 and {said!r}\n{error}")
        for path in (output, output + ".partial"):
            if os.path.exists(path):
                failed.append(f"{name}: wrote {path}")
                os.remove(path)
        shutil.rmtree(copy)
    assert not failed, "\n".join(failed)
    print(f"check_manifest.py, rebuild_image.py and salvage_chunk.py: {len(cases)} FIFOs, links, missing, empty "
          "and non-UTF-8 members each refused at once with a sentence")


def toml_inline(value):
    if isinstance(value, bool):
        return "true" if value else "false"
    if isinstance(value, str):
        return json.dumps(value)
    if isinstance(value, dict):
        return "{" + ", ".join(f"{key} = {toml_inline(item)}" for key, item in value.items()) + "}"
    if isinstance(value, list):
        return "[" + ", ".join(toml_inline(item) for item in value) + "]"
    return repr(value)


def toml_text(record):
    """`record` as TOML: its tables and arrays of tables under headers, every other value inline."""
    def tables(value):
        return isinstance(value, list) and value and all(isinstance(item, dict) for item in value)

    lines = [f"{key} = {toml_inline(value)}" for key, value in record.items()
             if not isinstance(value, dict) and not tables(value)]
    for key, value in record.items():
        for header, table in ([(f"[{key}]", value)] if isinstance(value, dict) else
                              [(f"[[{key}]]", item) for item in value] if tables(value) else []):
            lines += [header] + [f"{name} = {toml_inline(item)}" for name, item in table.items()]
    return "\n".join(lines) + "\n"


def check_wrong_shapes(scripts, archive, part, work):
    """rebuild_image.py, with and without --from-journal, and salvage_chunk.py on a manifest.toml
    or capture-state.toml that is TOML but holds a value of the wrong shape: one line on standard
    error naming the file and the key, exit 1, no traceback and nothing written."""
    with open(os.path.join(archive, "manifest.toml"), "rb") as f:
        manifest = tomllib.load(f)
    # What the scripts read of each file, right as the capture wrote it.
    readable = {"manifest": {key: manifest[key] for key in ("format", "integrity", "chunks")},
                "journal": {"raw_committed": manifest["integrity"]["raw_image_size"], "chunks": manifest["chunks"]}}
    readable["salvage"] = readable["manifest"]

    def put(key, value):
        return lambda record: record.update({key: value})

    def put_chunk(key, value):
        return lambda record: record["chunks"][0].update({key: value})

    def drop_chunk(key):
        return lambda record: record["chunks"][0].pop(key)

    def put_integrity(key, value):
        return lambda record: record["integrity"].update({key: value})

    whole = "not a whole number from 0 to 9223372036854775807"
    beyond = 1 << 64
    # name: the run, the change to the file it reads, the line it writes after "error: <file>"
    cases = {
        "chunks a number": ("manifest", put("chunks", 5), ": chunks is 5, not an array of tables"),
        "chunks a table": ("manifest", lambda r: r.update(chunks=r["chunks"][0]),
                           ": chunks is a table, not an array of tables"),
        "chunks an array of numbers": ("manifest", put("chunks", [1, 2]), ": chunks is an array, not an array of tables"),
        "a chunk without raw_covered": ("manifest", drop_chunk("raw_covered"),
                                        " holds no raw_covered of [[chunks]] entry 1"),
        "raw_covered as text": ("manifest", put_chunk("raw_covered", "1048576"),
                                f": raw_covered of [[chunks]] entry 1 is '1048576', {whole}"),
        "a negative compressed_size": ("manifest", put_chunk("compressed_size", -5),
                                       f": compressed_size of [[chunks]] entry 1 is -5, {whole}"),
        "sha256 a boolean": ("manifest", put_chunk("sha256", True),
                             ": sha256 of [[chunks]] entry 1 is true, not 64 hexadecimal digits"),
        "filename a number": ("manifest", put_chunk("filename", 7), ": filename of [[chunks]] entry 1 is 7, not text"),
        "integrity an array": ("manifest", put("integrity", [1]), ": integrity is an array, not a table"),
        "raw_image_size beyond 64 bits": ("manifest", put_integrity("raw_image_size", beyond),
                                          f": raw_image_size in [integrity] is {beyond}, {whole}"),
        "raw_image_sha256 a table": ("manifest", put_integrity("raw_image_sha256", {"a": 1}),
                                     ": raw_image_sha256 in [integrity] is a table, not 64 hexadecimal digits"),
        "journal: raw_committed a float": ("journal", put("raw_committed", 1.5),
                                           f": raw_committed is a float, {whole}"),
        "journal: a chunk without raw_covered": ("journal", drop_chunk("raw_covered"),
                                                 " holds no raw_covered of [[chunks]] entry 1"),
        "journal: chunks a number": ("journal", put("chunks", 5), ": chunks is 5, not an array of tables"),
        "salvage: chunks a number": ("salvage", put("chunks", 5), ": chunks is 5, not an array of tables"),
        "salvage: chunks a table": ("salvage", lambda r: r.update(chunks=r["chunks"][0]),
                                    ": chunks is a table, not an array of tables"),
        "salvage: an entry before the chunk without raw_covered": (
            "salvage", lambda r: r["chunks"].insert(0, {"filename": "other"}),
            " holds no raw_covered of [[chunks]] entry 1"),
        "salvage: raw_covered beyond 64 bits": ("salvage", put_chunk("raw_covered", beyond),
                                                f": raw_covered of [[chunks]] entry 1 is {beyond}, {whole}"),
        "salvage: a negative frame_span_bytes": ("salvage", lambda r: r["format"].update(frame_span_bytes=-1),
                                                 f": frame_span_bytes in [format] is -1, {whole}"),
        "salvage: format a number": ("salvage", put("format", 5), ": format is 5, not a table"),
        "salvage: a chunk without sha256": ("salvage", drop_chunk("sha256"), " holds no sha256 of [[chunks]] entry 1"),
    }
    output = os.path.join(work, "shape.img")
    failed = []
    for name, (run_of, change, said) in cases.items():
        folder = fresh_copy(archive, work, "shape")
        record = copy.deepcopy(readable[run_of])
        change(record)
        file = os.path.join(folder, "capture-state.toml" if run_of == "journal" else "manifest.toml")
        with open(file, "w") as f:
            f.write(toml_text(record))
        if run_of == "salvage":
            argv = [scripts["salvage_chunk.py"], folder, part, output]
        else:
            argv = [scripts["rebuild_image.py"]] + (["--from-journal"] if run_of == "journal" else []) + [folder, output]
        expected = f"error: {file}{said}; nothing was written\n"
        try:
            result = subprocess.run([sys.executable] + argv, capture_output=True, timeout=60)
        except subprocess.TimeoutExpired:
            failed.append(f"{name}: still running after 60 s")
        else:
            error = result.stderr.decode(errors="replace")
            if result.returncode != 1 or error != expected or result.stdout:
                failed.append(f"{name}: exit {result.returncode}, expected 1 and {expected!r}\n"
                              f"{result.stdout.decode(errors='replace')}{error}")
        for path in (output, output + ".partial"):
            if os.path.exists(path):
                failed.append(f"{name}: wrote {path}")
                os.remove(path)
        shutil.rmtree(folder)
    assert not failed, "\n".join(failed)
    print(f"rebuild_image.py and salvage_chunk.py: {len(cases)} values of the wrong shape each answered with one "
          "line naming the file and the key")


def check_unknown_span(script, archive, part, work):
    """salvage_chunk.py on a manifest.toml whose frame span --frame-span-mib never gives: the span
    places no frame, so the script says so in one line, leaves the frame list it would size
    unread (a sparse image.index of 512 MiB, at once and in little memory), walks the frame
    headers and decodes the intact chunk whole."""
    with open(os.path.join(archive, "manifest.toml"), "rb") as f:
        manifest = tomllib.load(f)
    image = subprocess.run(["zstd", "-dc", os.path.join(archive, part)], capture_output=True, check=True).stdout
    output = os.path.join(work, "span.img")
    failed = []
    for span in (1, MiB + 1, MiB << 31):
        folder = fresh_copy(archive, work, "span")
        record = copy.deepcopy(manifest)
        record["format"]["frame_span_bytes"] = span
        file = os.path.join(folder, "manifest.toml")
        with open(file, "w") as f:
            f.write(toml_text({key: record[key] for key in ("format", "integrity", "chunks")}))
        os.truncate(os.path.join(folder, "image.index"), 512 * MiB)
        why = (f"{file}: frame_span_bytes in [format] is {span}, not 0 or a whole number of MiB (1048576 bytes) "
               "up to 2147483647 MiB; not using the frame list it sizes\n")
        started = time.monotonic()
        result = subprocess.run(["prlimit", "--as=%d" % (1 << 30), sys.executable, script, folder, part, output],
                                capture_output=True, timeout=60)
        said = result.stdout.decode(errors="replace")
        if result.returncode != 0 or not said.startswith(why + "frames from walking the frame headers\n") \
                or time.monotonic() - started > 20:
            failed.append(f"span {span}: exit {result.returncode}\n{said}{result.stderr.decode(errors='replace')}")
        elif read(output) != image:
            failed.append(f"span {span}: wrote other bytes than the chunk holds")
        if os.path.exists(output):
            os.remove(output)
        shutil.rmtree(folder)
    assert not failed, "\n".join(failed)
    print("salvage_chunk.py: a frame span out of its rule places no frame; the intact chunk decodes whole")


def check_exchanged_frame_lengths(script, work):
    """image.index, its line in MANIFEST.sha256 made to match, with the compressed lengths of
    frames 2 and 3 exchanged (frame 3 starting where the shorter length ends), so that the index
    still runs from the chunk's start to its seek table. Beside an intact chunk the frame headers
    say where each frame ends: salvage_chunk.py and `extract --salvage` both write every byte of
    the image. Beside a chunk damaged in frame 5 neither trusts the headers over a list that
    describes the chunk: both zero frames 2, 3 and 5 alike."""
    # Frame n holds (n + 1) * 96 KiB of random bytes and zeros after them: every compressed
    # length differs.
    noise = random.Random(11)
    raw = b"".join(noise.randbytes((n + 1) * 96 * 1024) + bytes(MiB - (n + 1) * 96 * 1024) for n in range(6))
    image = os.path.join(work, "exchanged.img")
    with open(image, "wb") as f:
        f.write(raw)
    archive = capture_image(image, os.path.join(work, "exchanged-out"), ["--frame-span-mib", "1"])
    rows = index_rows(archive)
    (chunk,) = {row[0] for row in rows}
    assert len(rows) == 6 and rows[2][4] != rows[3][4], rows
    index = os.path.join(archive, "image.index")
    lines = read(index).decode("ascii").split("\n")
    at = [i for i, line in enumerate(lines) if line.startswith(chunk + " ")]
    second, third = (lines[at[n]].split(" ") for n in (2, 3))
    second[4], third[4] = third[4], second[4]
    third[3] = str(int(second[3]) + int(second[4]))
    lines[at[2]], lines[at[3]] = " ".join(second), " ".join(third)
    exchanged = "\n".join(lines).encode("ascii")
    listed = hashlib.sha256(exchanged).hexdigest() + "  image.index"

    def damage(a):
        flip(os.path.join(a, chunk), rows[5][3] + rows[5][4] // 2, 0x40)

    # name: the change to the chunk, the frames both tools leave as zeros, their exit statuses
    cases = {
        "intact chunk": (lambda a: None, set(), 0, 0),
        "frame 5 damaged": (damage, {2, 3, 5}, 3, 2),
    }
    failed = []
    for name, (change, zeroed, script_status, program_status) in cases.items():
        copy = fresh_copy(archive, work, "exchanged-copy")
        with open(os.path.join(copy, "image.index"), "wb") as f:
            f.write(exchanged)
        checksums = os.path.join(copy, "MANIFEST.sha256")
        text = read(checksums).decode("utf-8").splitlines()
        with open(checksums, "wb") as f:
            f.write("".join((listed if line.endswith("  image.index") else line) + "\n" for line in text).encode())
        change(copy)
        by_script = os.path.join(work, "exchanged-script.raw")
        by_program = os.path.join(work, "exchanged-program.img")
        script_run = subprocess.run([sys.executable, script, copy, chunk, by_script], capture_output=True,
                                    timeout=120)
        program_run = run([CLI, "extract", copy, by_program, "--salvage"], stdin=subprocess.DEVNULL)
        expected = b"".join(bytes(MiB) if n in zeroed else raw[n * MiB:(n + 1) * MiB] for n in range(6))
        written = read(by_script) if os.path.exists(by_script) else None
        extracted = read(by_program) if os.path.exists(by_program) else None
        if (script_run.returncode, program_run.returncode) != (script_status, program_status):
            failed.append(f"{name}: salvage_chunk.py exit {script_run.returncode}, extract --salvage exit "
                          f"{program_run.returncode}, expected {script_status} and {program_status}")
        if written != extracted or written != expected:
            failed.append(f"{name}: salvage_chunk.py's output {'is' if written == expected else 'is not'} the "
                          f"expected one, extract --salvage's {'is' if extracted == expected else 'is not'}\n"
                          f"{script_run.stdout.decode(errors='replace')}{script_run.stderr.decode(errors='replace')}")
        for p in (by_script, by_program, by_program + ".salvage-gaps.txt"):
            if os.path.exists(p):
                os.remove(p)
        shutil.rmtree(copy)
    assert not failed, "\n".join(failed)
    shutil.rmtree(os.path.join(work, "exchanged-out"))
    os.remove(image)
    print("salvage_chunk.py and extract --salvage: image.index with two frame lengths exchanged; beside an intact "
          "chunk every byte right, beside a damaged one the same frames zeroed")


def check_large_frame(script, work):
    """A 384 MiB chunk of one frame, salvaged with the address space limited to 288 MiB (zstd
    itself needs about 224 MiB for the 128 MiB window the capture gives a frame this large): the
    output is the chunk's raw bytes; a failing run leaves nothing under the output's name."""
    image = os.path.join(work, "large.img")
    size = 384 * MiB
    with open(image, "wb") as f:
        for n in range(size // MiB):
            f.write(hashlib.sha256(str(n).encode()).digest() * 64 + bytes(MiB - 2048))
    out = os.path.join(work, "large-out")
    archive = capture_image(image, out, ["--frame-span-mib", "0"])
    (chunk,) = [n for n in os.listdir(archive) if re.fullmatch(r"image\.img\.zst\.part\d+", n)]
    output = os.path.join(work, "large.raw")

    def limited():
        resource.setrlimit(resource.RLIMIT_AS, (288 * MiB, 288 * MiB))

    result = subprocess.run([sys.executable, script, archive, chunk, output], capture_output=True,
                            preexec_fn=limited, timeout=600)
    assert result.returncode == 0, (result.stdout, result.stderr[-2000:])
    assert b"1 of 1 frames decoded" in result.stdout, result.stdout
    assert sha256_file(output) == sha256_file(image)
    os.remove(output)
    os.remove(image)
    result = subprocess.run([sys.executable, script, archive, chunk, output], capture_output=True, timeout=600,
                            env=dict(os.environ, ZSTD=os.path.join(work, "no-such-zstd")))
    assert result.returncode == 1, result
    assert not os.path.exists(output) and not os.path.exists(output + ".partial"), os.listdir(work)
    shutil.rmtree(out)
    print("salvage_chunk.py: a 384 MiB frame within 288 MiB of address space; nothing left behind "
          "when it fails")


def index_rows(archive):
    """(chunk, raw_offset, raw_length, compressed_offset, compressed_length) of image.index."""
    with open(os.path.join(archive, "image.index"), encoding="utf-8") as f:
        return [(line.split()[0], *map(int, line.split()[1:])) for line in f if line.strip() and line[0] != "#"]


def check_moved_frames(script, work):
    """salvage_chunk.py on a chunk of five incompressible frames, all of one compressed length,
    so that image.index and the seek table still describe a chunk whose frames moved whole:
    every frame decodes, but the chunk differs from its recorded SHA-256, which is no success.
    A FIFO under the name of a file the script reads is refused (or, for image.index, not
    used) instead of holding the script, and a link there is named as one."""
    image = os.path.join(work, "moved.img")
    raw = random.Random(5).randbytes(5 * MiB)
    with open(image, "wb") as f:
        f.write(raw)
    out = os.path.join(work, "moved-out")
    archive = capture_image(image, out, ["--frame-span-mib", "1"])
    rows = index_rows(archive)
    (chunk,) = {row[0] for row in rows}
    assert len(rows) == 5 and len({row[4] for row in rows}) == 1, rows
    frames = [raw[n * MiB:(n + 1) * MiB] for n in range(5)]

    def reorder(order):
        def apply(a):
            path = os.path.join(a, chunk)
            data = read(path)
            pieces = [data[r[3]:r[3] + r[4]] for r in rows]
            end = rows[-1][3] + rows[-1][4]
            with open(path, "wb") as f:
                f.write(b"".join(pieces[n] for n in order) + data[end:])
        return apply

    def damage(n):
        def apply(a):
            path = os.path.join(a, chunk)
            data = bytearray(read(path))
            data[rows[n][3] + rows[n][4] // 2] ^= 0x40
            with open(path, "wb") as f:
                f.write(data)
        return apply

    def both(*changes):
        return lambda a: [change(a) for change in changes]

    moved = (chunk + " differs from its recorded SHA-256, so the frames that decoded may be out of place; "
             "check the rebuilt image against raw_image_sha256")
    # name: the change, the exit status, the frames written in order (None: no output, None in
    # the list: zeros), what it says
    cases = {
        "untouched": (lambda a: None, 0, [0, 1, 2, 3, 4], "frames from image.index\n"),
        "frames 1 and 3 swapped": (reorder([0, 3, 2, 1, 4]), 3, [0, 3, 2, 1, 4], "5 of 5 frames decoded\n" + moved),
        "frame 2 cut and frame 1 doubled": (reorder([0, 1, 1, 3, 4]), 3, [0, 1, 1, 3, 4],
                                            "5 of 5 frames decoded\n" + moved),
        "frames 1 and 3 swapped, frame 2 damaged": (both(reorder([0, 3, 2, 1, 4]), damage(2)), 3,
                                                    [0, 3, None, 1, 4], "4 of 5 frames decoded\n" + moved),
        "FIFO at the chunk's name": (fifo(chunk), 1, None, "is not a regular file; nothing was written"),
        "FIFO at manifest.toml": (fifo("manifest.toml"), 1, None, "is not a regular file; nothing was written"),
        "FIFO at MANIFEST.sha256": (fifo("MANIFEST.sha256"), 0, [0, 1, 2, 3, 4],
                                    "not using image.index: MANIFEST.sha256 cannot be read or has no line for it\n"),
        "FIFO at image.index": (fifo("image.index"), 0, [0, 1, 2, 3, 4], "is not a regular file)\n"),
        "link at the chunk's name": (link(chunk), 1, None, "/" + chunk + " is a symbolic link, which is not "
                                     "followed; nothing was written"),
        "link at manifest.toml": (link("manifest.toml"), 1, None, "/manifest.toml is a symbolic link, which is not "
                                  "followed; nothing was written"),
    }
    failed = []
    for name, (change, status, order, said) in cases.items():
        copy = fresh_copy(archive, work, "moved-copy")
        change(copy)
        output = os.path.join(work, "moved-chunk.raw")
        try:
            result = subprocess.run([sys.executable, script, copy, chunk, output], capture_output=True, timeout=60)
        except subprocess.TimeoutExpired:
            failed.append(f"{name}: still running after 60 s")
            shutil.rmtree(copy)
            continue
        text = (result.stdout + result.stderr).decode()
        written = read(output) if os.path.exists(output) else None
        expected = None if order is None else b"".join(bytes(MiB) if n is None else frames[n] for n in order)
        if result.returncode != status or written != expected:
            failed.append(f"{name}: exit {result.returncode}, expected {status}; the output "
                          f"{'is as expected' if written == expected else 'differs'}\n{text}")
        elif said not in text or (moved in text) != (status == 3):
            failed.append(f"{name}: expected {said!r}\n{text}")
        assert not os.path.exists(output + ".partial"), name
        if written is not None:
            os.remove(output)
        shutil.rmtree(copy)
    assert not failed, "\n".join(failed)
    shutil.rmtree(out)
    os.remove(image)
    print("salvage_chunk.py: frames moved whole exit 3 with a sentence saying so; a FIFO under a "
          "member's name is refused or passed over, never waited on")


def check_salvage_tools_agree(script, work):
    """salvage_chunk.py and `extract --salvage` on one chunk of eight incompressible 1 MiB frames,
    all of one compressed length, with image.index intact and listed: each damage leaves the
    frames it names as zeros in both outputs, byte for byte the same, and every other byte as the
    image had it; the gaps file lists exactly the zeroed frames."""
    raw = random.Random(97).randbytes(8 * MiB)
    image = os.path.join(work, "agree.img")
    with open(image, "wb") as f:
        f.write(raw)
    archive = capture_image(image, os.path.join(work, "agree-out"), ["--frame-span-mib", "1"])
    rows = index_rows(archive)
    (chunk,) = {row[0] for row in rows}
    assert len(rows) == 8 and len({row[4] for row in rows}) == 1, rows
    # Frames of another archive: 2 MiB, 2 MiB and 0.5 MiB of other random bytes.
    other_image = os.path.join(work, "agree-other.img")
    with open(other_image, "wb") as f:
        f.write(random.Random(98).randbytes(4 * MiB + MiB // 2))
    other = capture_image(other_image, os.path.join(work, "agree-other-out"), ["--frame-span-mib", "2"])
    other_rows = index_rows(other)
    other_data = read(os.path.join(other, other_rows[0][0]))
    longer, shorter = (other_data[r[3]:r[3] + r[4]] for r in (other_rows[0], other_rows[2]))
    assert len(longer) > rows[0][4] > len(shorter), (len(longer), len(shorter))

    def frames(data):
        return [data[r[3]:r[3] + r[4]] for r in rows], data[rows[-1][3] + rows[-1][4]:]

    def doubled(data):
        pieces, table = frames(data)
        return b"".join(pieces[:4] + [pieces[3]] + pieces[4:]) + table

    def replaced(n, frame):
        def apply(data):
            pieces, table = frames(data)
            pieces[n] = frame
            return b"".join(pieces) + table
        return apply

    def cut_middle(data):
        middle = rows[4][3] + rows[4][4] // 2
        return data[:middle] + data[middle + 1000:]

    def cut_short(data):
        return data[:rows[6][3] + rows[6][4] // 2]

    # name: the change to the chunk, the frames both tools must leave as zeros
    cases = {
        "frame 3 doubled among frames of one length": (doubled, set(range(8))),
        "a longer frame of another archive in frame 2's place": (replaced(2, longer), {2}),
        "a shorter frame of another archive in frame 5's place": (replaced(5, shorter), {5}),
        "1000 bytes cut from the middle of frame 4": (cut_middle, {4, 5, 6, 7}),
        "the chunk cut short in the middle of frame 6": (cut_short, {6, 7}),
    }
    failed = []
    for name, (change, zeroed) in cases.items():
        copy = fresh_copy(archive, work, "agree-copy")
        path = os.path.join(copy, chunk)
        with open(path, "wb") as f:
            f.write(change(read(os.path.join(archive, chunk))))
        by_script = os.path.join(work, "agree-script.raw")
        by_program = os.path.join(work, "agree-program.img")
        script_run = subprocess.run([sys.executable, script, copy, chunk, by_script], capture_output=True,
                                    timeout=120)
        program_run = run([CLI, "extract", copy, by_program, "--salvage"], stdin=subprocess.DEVNULL)
        expected = b"".join(bytes(MiB) if n in zeroed else raw[n * MiB:(n + 1) * MiB] for n in range(8))
        gap_lines = [line.split() for line in read(by_program + ".salvage-gaps.txt").decode().splitlines()
                     if line and not line.startswith("#")] if os.path.exists(by_program + ".salvage-gaps.txt") else []
        gap_bytes = set()
        for fields in gap_lines:
            gap_bytes.update(range(int(fields[0]) // MiB, (int(fields[0]) + int(fields[1]) + MiB - 1) // MiB))
        said = (script_run.stdout + script_run.stderr).decode(errors="replace")
        written = read(by_script) if os.path.exists(by_script) else None
        extracted = read(by_program) if os.path.exists(by_program) else None
        if script_run.returncode != 3 or written != expected:
            failed.append(f"{name}: salvage_chunk.py exit {script_run.returncode}, its output "
                          f"{'is as expected' if written == expected else 'differs'}\n{said}")
        if program_run.returncode != 2 or extracted != expected:
            failed.append(f"{name}: extract --salvage exit {program_run.returncode}, its output "
                          f"{'is as expected' if extracted == expected else 'differs'}\n"
                          f"{program_run.stderr.decode(errors='replace')}")
        if gap_bytes != zeroed or sum(int(fields[1]) for fields in gap_lines) != len(zeroed) * MiB:
            failed.append(f"{name}: the gaps file lists {gap_lines}, expected frames {sorted(zeroed)}")
        for p in (by_script, by_program, by_program + ".salvage-gaps.txt"):
            if os.path.exists(p):
                os.remove(p)
        shutil.rmtree(copy)
    assert not failed, "\n".join(failed)
    for folder in ("agree-out", "agree-other-out"):
        shutil.rmtree(os.path.join(work, folder))
    os.remove(image)
    os.remove(other_image)
    print(f"salvage_chunk.py and extract --salvage: {len(cases)} damaged chunks zeroed alike, every other byte "
          "the image's own, the gaps file exact")


def main():
    with tempdir() as work:
        os.chmod(work, 0o755)
        image = os.path.join(work, "disk.img")
        make_image(image, 8 * MiB, "guide steps")
        archive = capture_image(image, os.path.join(work, "out"),
                                ["--frame-span-mib", "1", "--par2-redundancy", "10"], par2=True)
        verify_full(archive)
        (part,) = [n for n in os.listdir(archive) if re.fullmatch(r"image\.img\.zst\.part\d+", n)]
        recovery = read(os.path.join(archive, "RECOVERY.md")).decode("ascii")
        scripts_dir = os.path.join(work, "scripts")
        os.mkdir(scripts_dir)
        scripts = extract_scripts(recovery, scripts_dir)
        check_member_rule(scripts["check_manifest.py"], archive, part, work)
        check_temporary_step(recovery, scripts["check_manifest.py"], archive, work)
        check_other_copy_steps(recovery, scripts["check_manifest.py"], archive, part, work)
        check_par2_steps(recovery, scripts["check_manifest.py"], archive, part, work)
        check_scripts_never_wait(scripts, archive, part, work)
        check_moved_frames(scripts["salvage_chunk.py"], work)
        check_salvage_tools_agree(scripts["salvage_chunk.py"], work)
        check_exchanged_frame_lengths(scripts["salvage_chunk.py"], work)
        check_wrong_shapes(scripts, archive, part, work)
        check_unknown_span(scripts["salvage_chunk.py"], archive, part, work)
        check_large_frame(scripts["salvage_chunk.py"], work)
        verify_full(archive)
    return 0


if __name__ == "__main__":
    sys.exit(main())
