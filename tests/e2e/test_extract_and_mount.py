"""extract, mount and unmount end to end. A disk made by sfdisk, mkfs.fat and mtools is archived
with `archive --from-image`; extract must give back what `zstd -dc` of the chunks gives, and with
one byte flipped in a frame, salvage must keep every other byte whether image.index is intact,
deleted or lying. As root with loop devices, mount attaches the image read-only where blkid
finds its partition, and unmount detaches it; an ISO image made by xorriso, which has no partition
table, is named the whole device's volume at once."""
import glob
import hashlib
import json
import os
import random
import re
import shutil
import subprocess
import time
import tomllib
import unittest

from ovl_e2e import CLI, MiB, capture_image, check, events, flip, helper, read_bytes, run, tempdir, write_bytes
import loop_disks

FRAME = MiB


def make_disk(path):
    """32 MiB: an MBR with one FAT16 partition at 1 MiB holding 8 MiB of random bytes (frames of
    raw blocks, so a flipped byte is always found by the frame checksum)."""
    with open(path, "wb") as f:
        f.truncate(32 * MiB)
    subprocess.run(["sfdisk", "--quiet", path], input=b"start=2048, type=6\n", check=True, capture_output=True)
    check(["mkfs.fat", "-F", "16", "--offset", "2048", path, str(31 * 1024)])
    data = os.path.join(os.path.dirname(path), "data.bin")
    write_bytes(data, random.Random(31).randbytes(8 * MiB))
    check(["mcopy", "-i", path + "@@1M", data, "::/data.bin"])
    os.remove(data)


def chunk_files(archive):
    return sorted(glob.glob(os.path.join(archive, "image.img.zst.part[0-9][0-9][0-9][0-9]")))


def zstd_image(archive):
    """`cat image.img.zst.part[0-9][0-9][0-9][0-9] | zstd -dc`."""
    cat = b"".join(read_bytes(p) for p in chunk_files(archive))
    return subprocess.run(["zstd", "-dc"], input=cat, capture_output=True, check=True).stdout


def index_entries(archive):
    """(chunk, raw_offset, raw_length, compressed_offset, compressed_length) of image.index."""
    rows = []
    for line in read_bytes(os.path.join(archive, "image.index")).decode().splitlines():
        if line and not line.startswith("#"):
            name, *numbers = line.split()
            rows.append((name, *map(int, numbers)))
    return rows


def write_index(archive, rows, header):
    body = "".join(" ".join(map(str, row)) + "\n" for row in rows)
    write_bytes(os.path.join(archive, "image.index"), (header + body).encode())


def extract(archive, output, *options, porcelain=False):
    args = [CLI] + (["--porcelain"] if porcelain else []) + ["extract", archive, output] + list(options)
    return run(args, stdin=subprocess.DEVNULL)


class ExtractAndMount(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempdir()
        os.chmod(cls.work.name, 0o755)  # the capture runs as an unprivileged user
        cls.disk = os.path.join(cls.work.name, "disk.img")
        make_disk(cls.disk)
        cls.raw = read_bytes(cls.disk)
        cls.archive = capture_image(cls.disk, os.path.join(cls.work.name, "out"), ["--frame-span-mib", "1"])

    @classmethod
    def tearDownClass(cls):
        cls.work.cleanup()

    def copy_archive(self, name):
        target = os.path.join(self.work.name, name)
        shutil.rmtree(target, ignore_errors=True)
        shutil.copytree(self.archive, target)
        self.addCleanup(shutil.rmtree, target, True)
        return target

    def outputs_of_nobody(self):
        """A folder the unprivileged user may write an output in."""
        folder = os.path.join(self.work.name, "nobody's")
        os.makedirs(folder, exist_ok=True)
        os.chown(folder, 65534, 65534)
        self.addCleanup(shutil.rmtree, folder, True)
        return folder

    def test_extract_gives_the_bytes_zstd_gives(self):
        output = os.path.join(self.work.name, "whole.img")
        write_bytes(output, b"an older file that is replaced")
        r = extract(self.archive, output, porcelain=True)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(read_bytes(output), zstd_image(self.archive))
        self.assertEqual(read_bytes(output), self.raw)
        result = [e for e in events(r.stdout) if e["e"] == "result"]
        self.assertEqual(result[0]["cmd"], "extract")
        self.assertEqual(result[0]["size_bytes"], len(self.raw))
        self.assertEqual(result[0]["salvage"], False)
        self.assertEqual(result[0]["image_hash_matches"], True)
        self.assertEqual(result[0]["gaps_file"], "")
        self.assertEqual(sorted(os.listdir(self.work.name)), sorted(["disk.img", "out", "whole.img"]))

    def test_extract_removes_the_temporaries_that_killed_runs_left(self):
        # A killed extract leaves its full-size temporary; the next extract to that output removes
        # it, and leaves a running extraction's temporary and other outputs' alone.
        folder = os.path.join(self.work.name, "stale")
        os.makedirs(folder)
        self.addCleanup(shutil.rmtree, folder, True)
        output = os.path.join(folder, "whole.img")
        gone = subprocess.Popen(["true"])
        gone.wait()
        stale = f"whole.img.ostrandvale-tmp.{gone.pid}.0"
        running = f"whole.img.ostrandvale-tmp.{os.getpid()}.3"
        other = f"other.img.ostrandvale-tmp.{gone.pid}.0"
        for name in (stale, running, other):
            write_bytes(os.path.join(folder, name), bytes(len(self.raw)))
        r = extract(self.archive, output)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(read_bytes(output), self.raw)
        self.assertEqual(sorted(os.listdir(folder)), sorted(["whole.img", running, other]))
        self.assertIn("Removed the temporary image of an earlier extraction that did not finish: " +
                      os.path.join(folder, stale), r.stderr.decode())

    def test_salvage_keeps_every_frame_but_the_damaged_one(self):
        header = "".join(line + "\n" for line in read_bytes(os.path.join(self.archive, "image.index")).decode()
                         .splitlines() if line.startswith("#"))
        rows = index_entries(self.archive)
        # the frame of random bytes with the most compressed bytes
        k = max(range(len(rows)), key=lambda i: rows[i][4])
        chunk, raw_offset, raw_length, compressed_offset, compressed_length = rows[k]
        frame_in_chunk = [r for r in rows if r[0] == chunk].index(rows[k])

        def lying(archive):
            # frame 0 claims 512 more bytes: trusting it would shift every later byte
            changed = [list(r) for r in rows]
            changed[0][2] += 512
            write_index(archive, changed, header)

        cases = [("index intact", lambda a: None),
                 ("index deleted", lambda a: os.remove(os.path.join(a, "image.index"))),
                 ("index lies", lying)]
        expected = bytearray(self.raw)
        expected[raw_offset:raw_offset + raw_length] = bytes(raw_length)
        for name, arrange in cases:
            with self.subTest(name):
                archive = self.copy_archive("damaged")
                path = os.path.join(archive, chunk)
                data = bytearray(read_bytes(path))
                data[compressed_offset + compressed_length // 2] ^= 0x40
                write_bytes(path, bytes(data))
                arrange(archive)
                output = os.path.join(self.work.name, "salvaged.img")
                for p in glob.glob(output + "*"):
                    os.remove(p)

                plain = extract(archive, output)
                self.assertEqual(plain.returncode, 2, plain.stderr)
                self.assertIn(chunk.encode(), plain.stderr)
                self.assertFalse(os.path.exists(output))
                self.assertEqual(glob.glob(output + "*"), [])

                r = extract(archive, output, "--salvage", porcelain=True)
                self.assertEqual(r.returncode, 2, r.stderr)
                self.assertEqual(read_bytes(output), bytes(expected))
                gaps = read_bytes(output + ".salvage-gaps.txt").decode().splitlines()
                self.assertEqual(len(gaps), 4, gaps)
                fields = gaps[2].split(" ", 4)
                self.assertEqual(fields[:4], [str(raw_offset), str(raw_length), chunk, str(frame_in_chunk)])
                self.assertTrue(fields[4].startswith("frame does not decode: "), fields[4])
                # The chunk differs from its recorded hash: nothing shows the other frames in place.
                self.assertEqual(gaps[3], f"# {chunk}: the chunk does not match its recorded SHA-256, so the frames "
                                 "that decoded may be out of place; check the rebuilt image against raw_image_sha256; "
                                 "the image's SHA-256 does not match raw_image_sha256")
                result = [e for e in events(r.stdout) if e["e"] == "result"][0]
                self.assertEqual((result["salvage"], result["chunks_damaged"], result["frames_lost"],
                                  result["bytes_lost"], result["image_hash_matches"]),
                                 (True, 1, 1, raw_length, False))
                self.assertEqual(result["gaps_file"], output + ".salvage-gaps.txt")
                self.assertIn(b"Salvage: 1 frame(s), 1.00 MiB, are zeros in the image; listed in ", r.stderr)

    def test_salvage_takes_every_frame_that_decodes_and_names_a_chunk_whose_frames_moved(self):
        # Frames of random bytes all have one compressed length, so image.index still describes a
        # chunk in which two of them changed places or one replaced another: every frame decodes,
        # the chunk does not match its recorded hash, and the gaps file says so, also when a third
        # frame was lost beside them. A chunk whose recorded hash was made over a damaged frame
        # loses that frame alone.
        rows = index_entries(self.archive)
        full = max(r[4] for r in rows)
        a, b, c = [r for r in rows if r[4] == full and r[2] == FRAME and r[0] == rows[0][0]][:3]
        chunk = a[0]

        def frame_bytes(data, row):
            return data[row[3]:row[3] + row[4]]

        def put(data, row, frame):
            data[row[3]:row[3] + row[4]] = frame

        def swapped(data):
            x, y = frame_bytes(data, a), frame_bytes(data, b)
            put(data, a, y)
            put(data, b, x)

        def doubled(data):
            put(data, b, frame_bytes(data, a))

        def damaged(data):
            data[b[3] + b[4] // 2] ^= 0x40

        def swapped_and_third_damaged(data):
            swapped(data)
            data[c[3] + c[4] // 2] ^= 0x40

        def raw_swapped(raw):
            raw[a[1]:a[1] + FRAME], raw[b[1]:b[1] + FRAME] = raw[b[1]:b[1] + FRAME], raw[a[1]:a[1] + FRAME]

        def raw_doubled(raw):
            raw[b[1]:b[1] + FRAME] = raw[a[1]:a[1] + FRAME]

        def raw_zeroed(raw):
            raw[b[1]:b[1] + FRAME] = bytes(FRAME)

        def raw_swapped_and_third_zeroed(raw):
            raw_swapped(raw)
            raw[c[1]:c[1] + FRAME] = bytes(FRAME)

        frame_of_b, frame_of_c = ([r for r in rows if r[0] == chunk].index(x) for x in (b, c))
        caveat = ("the chunk does not match its recorded SHA-256, so the frames that decoded may be out of place; "
                  "check the rebuilt image against raw_image_sha256")
        moved = [f"# {chunk}: {caveat}; the image's SHA-256 does not match raw_image_sha256"]
        # name: the change to the chunk, whether the manifest records the changed chunk's hash,
        # the image salvage writes, the lines of the gaps file after its two header lines, the
        # frames lost
        cases = [("two frames of one length swapped", swapped, False, raw_swapped,
                  ["# no gaps: every frame decoded"] + moved, 0),
                 ("a frame cut and another doubled", doubled, False, raw_doubled,
                  ["# no gaps: every frame decoded"] + moved, 0),
                 ("two frames of one length swapped and a third damaged", swapped_and_third_damaged, False,
                  raw_swapped_and_third_zeroed, [f"{c[1]} {FRAME} {chunk} {frame_of_c} frame does not decode: "] + moved,
                  1),
                 ("hash recorded over a damaged frame", damaged, True, raw_zeroed,
                  [f"{b[1]} {FRAME} {chunk} {frame_of_b} frame does not decode: "], 1)]
        output = os.path.join(self.work.name, "moved.img")
        self.addCleanup(lambda: [os.remove(p) for p in glob.glob(output + "*")])
        for name, change, record, expect, lines, lost in cases:
            with self.subTest(name):
                for p in glob.glob(output + "*"):
                    os.remove(p)
                archive = self.copy_archive("moved")
                path = os.path.join(archive, chunk)
                old_hash = hashlib.sha256(read_bytes(path)).hexdigest()
                data = bytearray(read_bytes(path))
                change(data)
                write_bytes(path, bytes(data))
                if record:
                    manifest = os.path.join(archive, "manifest.toml")
                    text = read_bytes(manifest).decode()
                    self.assertEqual(text.count(old_hash), 1)
                    write_bytes(manifest, text.replace(old_hash, hashlib.sha256(bytes(data)).hexdigest()).encode())
                    plain = extract(archive, os.path.join(self.work.name, "plain.img"))
                    self.assertEqual(plain.returncode, 2, plain.stderr)
                    self.assertIn(b"ZSTD_decompressStream: ", plain.stderr)

                r = extract(archive, output, "--salvage", porcelain=True)
                self.assertEqual(r.returncode, 2, r.stderr)
                raw = bytearray(self.raw)
                expect(raw)
                self.assertEqual(read_bytes(output), bytes(raw))
                gaps = read_bytes(output + ".salvage-gaps.txt").decode().splitlines()
                self.assertEqual(len(gaps), 2 + len(lines), gaps)
                for line, start in zip(gaps[2:], lines):
                    self.assertTrue(line.startswith(start), (line, start))
                result = [e for e in events(r.stdout) if e["e"] == "result"][0]
                self.assertEqual((result["chunks_damaged"], result["frames_lost"], result["image_hash_matches"]),
                                 (1, lost, False))
                self.assertEqual(f"salvage: {chunk}: {caveat}\n".encode() in r.stderr, not record, r.stderr)

    def test_salvage_refuses_an_image_index_larger_than_the_archives_frames_allow(self):
        # A sparse 100 GiB image.index is refused by its size, before it is read: salvage says so
        # once and walks the frame headers, within an address space far smaller than the file.
        rows = index_entries(self.archive)
        chunk, raw_offset, raw_length, compressed_offset, compressed_length = rows[len(rows) // 2]
        expected = bytearray(self.raw)
        expected[raw_offset:raw_offset + raw_length] = bytes(raw_length)
        cases = [("chunks intact", False, 0, self.raw), ("a frame damaged", True, 2, bytes(expected))]
        for name, damaged, code, image in cases:
            with self.subTest(name):
                archive = self.copy_archive("oversized-index")
                index = os.path.join(archive, "image.index")
                os.truncate(index, 100 << 30)
                if damaged:
                    flip(os.path.join(archive, chunk), compressed_offset + compressed_length // 2)
                output = os.path.join(self.work.name, "oversized.img")
                self.addCleanup(lambda: [os.remove(p) for p in glob.glob(output + "*")])
                r = run(["prlimit", "--as=%d" % (1 << 30), CLI, "extract", archive, output, "--salvage"],
                        stdin=subprocess.DEVNULL, timeout=120)
                self.assertEqual(r.returncode, code, r.stderr)
                self.assertEqual(read_bytes(output), image)
                warning = re.findall(r"WARN  (salvage: image\.index .*)", r.stderr.decode())
                self.assertEqual(len(warning), 1, r.stderr)
                self.assertRegex(warning[0], "^salvage: image.index unreadable, walking frame headers instead: " +
                                 re.escape(index) + r" is larger than an index of this archive's %d frames can be "
                                 r"\(at most [0-9]+ bytes\): it is damaged or not this archive's$" % len(rows))

    def test_a_frame_span_outside_the_captures_rule_fails_only_what_it_sizes(self):
        """A frame span --frame-span-mib never gives sizes nothing: extract proves the image by its
        hash, salvage writes every byte without reading a byte of a sparse image.index of 512 MiB
        (at once, in a small address space) and says why in one line naming the key, the file and
        the number as written, and verify names manifest.toml's hash mismatch."""
        span_rule = ("it must be 0 (one frame per chunk) or a whole number of MiB (1048576 bytes) up to "
                     "2147483647 MiB, as --frame-span-mib allows")
        span = "frame_span_bytes = %d\n" % FRAME
        cases = [("a bit flipped", str(FRAME + 1)), ("the default's bit flipped", str(268435457)),
                 ("span of one byte", "1"), ("negative span", "-1"), ("span beyond any MiB count", str(1 << 51))]
        outputs = self.outputs_of_nobody()
        for name, written in cases:
            with self.subTest(name):
                archive = self.copy_archive("out-of-range")
                manifest = os.path.join(archive, "manifest.toml")
                self.edit_manifest_verify_names_it(archive, span, "frame_span_bytes = %s\n" % written)
                os.truncate(os.path.join(archive, "image.index"), 512 * MiB)
                for options in ([], ["--salvage"]):
                    output = os.path.join(outputs, "out-of-range.img")
                    started = time.monotonic()
                    r = run(["prlimit", "--as=%d" % (1 << 30), CLI, "--porcelain", "extract", archive, output]
                            + options, unprivileged=True, stdin=subprocess.DEVNULL, timeout=120)
                    self.assertEqual(r.returncode, 0, (options, r.stderr))
                    self.assertLess(time.monotonic() - started, 20)
                    self.assertEqual(read_bytes(output), self.raw)
                    result = [e for e in events(r.stdout) if e["e"] == "result"][0]
                    self.assertEqual(result["image_hash_matches"], True)
                    warnings = [e["msg"] for e in events(r.stdout)
                                if e["e"] == "log" and e["level"] == "warn" and "image.index" in e["msg"]]
                    expected = ["salvage: image.index unreadable, walking frame headers instead: "
                                "[format].frame_span_bytes in %s is %s bytes; %s" % (manifest, written, span_rule)]
                    self.assertEqual(warnings, expected if options else [], options)
                    for path in glob.glob(output + "*"):
                        os.remove(path)

    def edit_manifest_verify_names_it(self, archive, line, edited):
        """Replaces the manifest's one `line` with `edited`, as damage would; verify then names the
        manifest's hash mismatch."""
        manifest = os.path.join(archive, "manifest.toml")
        text = read_bytes(manifest).decode()
        self.assertEqual(text.count(line), 1)
        damaged = text.replace(line, edited).encode()
        write_bytes(manifest, damaged)
        r = run([CLI, "verify", archive], unprivileged=True, stdin=subprocess.DEVNULL)
        self.assertEqual(r.returncode, 2, r.stderr)
        self.assertIn(("ERROR SHA-256 mismatch for manifest.toml (expected %s, got %s)\n" %
                       (hashlib.sha256(text.encode()).hexdigest(), hashlib.sha256(damaged).hexdigest())).encode(),
                      r.stderr)

    def test_a_chunk_size_lost_or_flipped_is_read_as_written(self):
        # The chunk size sizes nothing that is read: a manifest without it, or with a bit of it
        # flipped, is damaged as any other byte of it would be. verify names the manifest's hash
        # mismatch, and extract still proves the image by its hash.
        chunk_size = "chunk_size = %d\n" % (4 << 30)
        cases = [("no chunk size", ""), ("a bit flipped", "chunk_size = %d\n" % ((4 << 30) ^ 1))]
        for name, new in cases:
            with self.subTest(name):
                archive = self.copy_archive("chunk-size")
                self.edit_manifest_verify_names_it(archive, chunk_size, new)
                output = os.path.join(self.work.name, "chunk-size.img")
                self.addCleanup(lambda: [os.remove(p) for p in glob.glob(output + "*")])
                r = extract(archive, output, porcelain=True)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(read_bytes(output), self.raw)
                result = [e for e in events(r.stdout) if e["e"] == "result"][0]
                self.assertEqual(result["image_hash_matches"], True)

    def test_salvage_holds_no_frame_larger_than_its_compressed_bytes_can_decode_to(self):
        # One frame of 4 KiB raw whose record says the chunk covers 1 GiB: salvage made a buffer
        # of the frame's recorded length before it decoded a byte. A few KiB cannot decode to
        # that much, so the frame is decoded as a stream, found short and lost, within an address
        # space no larger than the frame's claim.
        archive = os.path.join(self.work.name, "claims-a-gibibyte")
        self.addCleanup(shutil.rmtree, archive, True)
        check([helper("test_archive_builder"), archive, "--raw-size", "4096", "--chunk-size", "4096",
               "--frame-span", "0", "--no-par2"])
        manifest = os.path.join(archive, "manifest.toml")
        text = read_bytes(manifest).decode()
        for key in ("raw_covered", "raw_image_size"):
            self.assertEqual(text.count(f"{key} = 4096\n"), 1, key)
            text = text.replace(f"{key} = 4096\n", f"{key} = {1 << 30}\n")
        write_bytes(manifest, text.encode())
        output = os.path.join(self.work.name, "claims-a-gibibyte.img")
        self.addCleanup(lambda: [os.remove(p) for p in glob.glob(output + "*")])
        r = run(["prlimit", "--as=%d" % (1 << 30), CLI, "extract", archive, output, "--salvage"],
                stdin=subprocess.DEVNULL, timeout=300)
        self.assertEqual(r.returncode, 2, r.stderr)
        self.assertIn(b"image.img.zst.part0001 frame 0 lost (frame decoded to 4096 bytes, not the 1073741824 the "
                      b"layout says)", r.stderr)
        self.assertEqual(os.path.getsize(output), 1 << 30)

    def test_output_inside_the_archive_is_refused_before_anything_is_written(self):
        archive = self.copy_archive("guarded")
        link = os.path.join(self.work.name, "link-to-guarded")
        os.symlink(archive, link)
        self.addCleanup(os.remove, link)

        def tree():
            return sorted((os.path.relpath(os.path.join(d, n), archive), read_bytes(os.path.join(d, n)))
                          for d, _, names in os.walk(archive) for n in names)

        before = tree()
        spellings = [("in the archive", os.path.join(archive, "inside.img"), []),
                     ("salvage in the archive", os.path.join(archive, "inside.img"), ["--salvage"]),
                     ("through a link", os.path.join(link, "inside.img"), []),
                     ("through the parent", os.path.join(archive, "..", "guarded", "inside.img"), ["--salvage"])]
        for name, output, options in spellings:
            with self.subTest(name):
                r = extract(archive, output, *options)
                self.assertEqual(r.returncode, 2, r.stderr)
                self.assertIn(("output image lies inside the archive directory: " + output).encode(), r.stderr)
                self.assertEqual(tree(), before)
        verified = run([CLI, "verify", archive], unprivileged=True, stdin=subprocess.DEVNULL)
        self.assertEqual(verified.returncode, 0, verified.stderr)

    def test_salvage_to_a_bare_file_name_writes_in_the_current_folder(self):
        folder = os.path.join(self.work.name, "here")
        os.makedirs(folder)
        self.addCleanup(shutil.rmtree, folder, True)
        r = run([CLI, "--porcelain", "extract", self.archive, "bare.img", "--salvage"], cwd=folder,
                stdin=subprocess.DEVNULL)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(sorted(os.listdir(folder)), ["bare.img", "bare.img.salvage-gaps.txt"])
        self.assertEqual(read_bytes(os.path.join(folder, "bare.img")), self.raw)
        result = [e for e in events(r.stdout) if e["e"] == "result"][0]
        self.assertEqual(result["gaps_file"], "./bare.img.salvage-gaps.txt")

    def test_salvage_of_a_missing_chunk_zeroes_its_range_and_keeps_the_rest(self):
        # Three chunks: losing the middle one must cost only its own raw range.
        archive, raw_path = os.path.join(self.work.name, "three-chunks"), os.path.join(self.work.name, "three.raw")
        check([helper("survival_fixture"), "archive", archive, raw_path])
        self.addCleanup(shutil.rmtree, archive, True)
        self.addCleanup(os.remove, raw_path)
        chunks = tomllib.loads(read_bytes(os.path.join(archive, "manifest.toml")).decode())["chunks"]
        self.assertEqual(len(chunks), 3)
        lost, offset, length = chunks[1]["filename"], chunks[0]["raw_covered"], chunks[1]["raw_covered"]
        os.remove(os.path.join(archive, lost))
        output = os.path.join(self.work.name, "missing-chunk.img")
        self.addCleanup(lambda: [os.remove(p) for p in glob.glob(output + "*")])

        plain = extract(archive, output)
        self.assertEqual(plain.returncode, 2, plain.stderr)
        self.assertIn(lost.encode(), plain.stderr)
        self.assertEqual(glob.glob(output + "*"), [])

        r = extract(archive, output, "--salvage", porcelain=True)
        self.assertEqual(r.returncode, 2, r.stderr)
        expected = bytearray(read_bytes(raw_path))
        expected[offset:offset + length] = bytes(length)
        self.assertEqual(read_bytes(output), bytes(expected))
        gaps = read_bytes(output + ".salvage-gaps.txt").decode().splitlines()
        self.assertEqual(gaps[2:], [f"{offset} {length} {lost} 0 missing chunk file"])
        result = [e for e in events(r.stdout) if e["e"] == "result"][0]
        self.assertEqual((result["chunks_damaged"], result["bytes_lost"], result["image_hash_matches"]),
                         (1, length, False))

    def test_usage_errors(self):
        output = os.path.join(self.work.name, "usage.img")
        cases = [(["extract", self.archive], "extract requires <archive-dir> and <output.img>"),
                 (["extract", self.archive, output, "--SALVAGE"], "unknown argument: --SALVAGE")]
        if os.geteuid() == 0:  # mount and unmount need root before they read their arguments
            cases += [(["mount"], "mount requires an archive directory"),
                      (["mount", self.archive, "--temp"], "missing value for --temp"),
                      (["mount", self.archive, "--read-write"], "unknown argument: --read-write"),
                      (["mount", os.path.join(self.work.name, "no-archive")],
                       "archive directory not found: " + os.path.join(self.work.name, "no-archive")),
                      (["unmount"], "unmount requires a vhd path")]
        for args, message in cases:
            with self.subTest(args=args):
                r = run([CLI] + args, stdin=subprocess.DEVNULL)
                self.assertEqual(r.returncode, 2, r.stderr)
                self.assertIn(message.encode(), r.stderr)
        self.assertFalse(os.path.exists(output))
        r = extract(self.archive, output, "--salvage", "--salvage")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn(b"Salvage: every frame decoded; the image matches the manifest", r.stderr)
        self.assertEqual(read_bytes(output + ".salvage-gaps.txt").decode().splitlines()[2],
                         "# no gaps: every frame decoded")

    def loop_attached(self, device):
        return os.path.exists(f"/sys/block/{os.path.basename(device)}/loop/backing_file")

    @staticmethod
    def detach_all(folder):
        """Whatever a failed test left attached from the mount folder."""
        for line in subprocess.run(["losetup", "-a"], capture_output=True, text=True).stdout.splitlines():
            if folder + "/" in line:
                subprocess.run(["losetup", "-d", line.split(":", 1)[0]], capture_output=True)

    def wait_detached(self, device):
        for _ in range(40):
            if not self.loop_attached(device):
                return True
            time.sleep(0.25)
        return False

    def test_mount_attaches_a_read_only_disk_and_unmount_detaches_it(self):
        missing = loop_disks.missing_requirement()
        if missing:
            self.skipTest("skipped: " + missing)
        tmp = os.path.join(self.work.name, "tmp")
        os.makedirs(tmp, exist_ok=True)
        env = dict(os.environ, TMPDIR=tmp)
        self.addCleanup(self.detach_all, os.path.join(tmp, "ostr-drive-vale"))
        r = run([CLI, "--porcelain", "mount", self.archive], stdin=subprocess.DEVNULL, env=env)
        if r.returncode != 0 and b"LOOP_" in r.stderr:
            self.skipTest("skipped: no loop device could be attached: " + r.stderr.decode(errors="replace"))
        self.assertEqual(r.returncode, 0, r.stderr)
        mounted = [e for e in events(r.stdout) if e["e"] == "mounted"][0]
        device, vhd = mounted["device"], mounted["vhd_path"]
        self.assertEqual(os.path.dirname(vhd), os.path.join(tmp, "ostr-drive-vale"))
        self.assertEqual(os.stat(os.path.dirname(vhd)).st_mode & 0o777, 0o700)
        self.assertEqual(mounted["archive"], self.archive)
        name = os.path.basename(device)
        # Kernels built without MBR support attach the disk but make no partition devices.
        kernel_partitions = os.path.exists(f"/sys/block/{name}/{name}p1")
        self.assertEqual(mounted["mount_points"], [device + "p1"] if kernel_partitions else [])
        self.assertIn(("To detach later: ostrandvale-cli unmount " + vhd).encode(), r.stderr)
        self.assertIn(f"Mounted archive as read-only virtual disk: {vhd} ({device})\n".encode(), r.stderr)

        self.assertEqual(read_bytes(device), self.raw)  # the footer lies beyond the device's end
        self.assertEqual(read_bytes(vhd)[:len(self.raw)], self.raw)
        self.assertEqual(len(read_bytes(vhd)), len(self.raw) + 512)
        table = subprocess.run(["blkid", "-p", "-o", "export", device], capture_output=True, text=True)
        self.assertIn("PTTYPE=dos", table.stdout.split("\n"), table)
        partition = [device + "p1"] if kernel_partitions else ["--offset", str(MiB), device]
        probe = subprocess.run(["blkid", "-p", "-o", "export"] + partition, capture_output=True, text=True)
        self.assertIn("TYPE=vfat", probe.stdout.split("\n"), probe)
        self.assertEqual(subprocess.run(["blockdev", "--getro", device], capture_output=True, text=True).stdout.strip(),
                         "1")
        for target in [device] + mounted["mount_points"]:
            with self.assertRaises(OSError):
                fd = os.open(target, os.O_WRONLY)
                try:
                    os.write(fd, b"x" * 512)
                    os.fsync(fd)
                finally:
                    os.close(fd)

        r = run([CLI, "unmount", vhd], stdin=subprocess.DEVNULL)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn(("Removed temp VHD file " + vhd).encode(), r.stderr)
        self.assertFalse(os.path.exists(vhd))
        self.assertTrue(self.wait_detached(device), device)

        again = run([CLI, "unmount", vhd], stdin=subprocess.DEVNULL)
        self.assertEqual(again.returncode, 2)

    def mount(self, archive, *options):
        """Mounts the archive with its temporaries in a folder of this test; skips the test when no
        loop device can be attached. Returns the device and the VHD path."""
        missing = loop_disks.missing_requirement()
        if missing:
            self.skipTest("skipped: " + missing)
        temp = os.path.join(self.work.name, "mounts-" + self._testMethodName)
        os.makedirs(temp, exist_ok=True)
        self.addCleanup(self.detach_all, temp)
        r = run([CLI, "--porcelain", "mount", archive, "--temp", temp] + list(options), stdin=subprocess.DEVNULL)
        if r.returncode != 0 and b"LOOP_" in r.stderr:
            self.skipTest("skipped: no loop device could be attached: " + r.stderr.decode(errors="replace"))
        self.assertEqual(r.returncode, 0, r.stderr)
        mounted = [e for e in events(r.stdout) if e["e"] == "mounted"][0]
        self.mounted, self.mount_log = mounted, r.stderr.decode()
        return mounted["device"], mounted["vhd_path"]

    def losetup(self, *options):
        attached = subprocess.run(["losetup", "--find", "--show"] + list(options), capture_output=True, text=True)
        if attached.returncode != 0:
            self.skipTest("skipped: no free loop device could be attached: " + attached.stderr.strip())
        device = attached.stdout.strip()
        self.addCleanup(lambda: self.loop_attached(device) and subprocess.run(["losetup", "-d", device]))
        return device

    def test_mount_of_a_disc_without_a_partition_table_names_the_device_its_volume_at_once(self):
        """An ISO 9660 image made by xorriso, and a FAT volume that mkfs.fat wrote over the whole disk
        (its boot sector carries the signature an MBR carries), have no partition table: mount says
        at once that the loop device itself is the volume, instead of waiting for partitions that
        never come."""

        def iso(tree, image):
            check(["xorriso", "-as", "mkisofs", "-V", "OVL_DISC", "-o", image, tree])

        def fat(tree, image):
            check(["mkfs.fat", "-C", "-n", "OVL_DISK", image, "4096"])
            check(["mcopy", "-i", image, os.path.join(tree, "readme.txt"), "::/readme.txt"])

        for name, tools, make, kind in (("disc.iso", ("xorriso",), iso, "iso9660"),
                                        ("disk.img", ("mkfs.fat", "mcopy"), fat, "vfat")):
            with self.subTest(image=name):
                missing = [tool for tool in tools if shutil.which(tool) is None]
                if missing:
                    self.skipTest("skipped: not installed: " + ", ".join(missing))
                disc = os.path.join(self.work.name, name + ".d")
                self.addCleanup(shutil.rmtree, disc, True)
                tree = os.path.join(disc, "tree")
                os.makedirs(tree)
                os.chmod(disc, 0o755)
                write_bytes(os.path.join(tree, "readme.txt"), b"a disc without partitions\n")
                image = os.path.join(disc, name)
                make(tree, image)
                device, vhd = self.mount(capture_image(image, os.path.join(disc, "out")))
                self.assertIn(f"Mounted archive as read-only virtual disk: {vhd} ({device})\n", self.mount_log)
                self.assertIn(f"The image has no partition table; the whole device {device} is its volume.\n",
                              self.mount_log)
                self.assertNotIn("had not found partitions", self.mount_log)
                self.assertEqual(self.mounted["mount_points"], [])
                probe = subprocess.run(["blkid", "-p", "-o", "export", device], capture_output=True, text=True)
                self.assertIn("TYPE=" + kind, probe.stdout.split("\n"), probe)
                r = run([CLI, "unmount", vhd], stdin=subprocess.DEVNULL)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertTrue(self.wait_detached(device), device)

    def test_unmount_ends_only_the_attachment_mount_made(self):
        device, vhd = self.mount(self.archive)
        # A renamed mount temporary is detached and kept; attachments of the same file that mount did
        # not make (the whole file, another offset) are left to whoever made them.
        kept = os.path.join(os.path.dirname(vhd), "kept.vhd")
        os.rename(vhd, kept)
        others = [self.losetup("--read-only", kept), self.losetup("--read-only", "--offset", str(MiB), kept)]
        # Named in the order of their numbers (loop10 after loop9), so every run says the same.
        named = ", ".join(sorted(others, key=lambda device: int(device[len("/dev/loop"):])))
        left_alone = "; " + named + " reads it as attached by another program and is left alone"

        r = run([CLI, "unmount", kept], stdin=subprocess.DEVNULL)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn(("Detached " + kept + left_alone + "\n").encode(), r.stderr)
        self.assertTrue(self.wait_detached(device), device)
        self.assertEqual(read_bytes(kept)[:len(self.raw)], self.raw)
        for other in others:
            self.assertTrue(self.loop_attached(other), other)

        again = run([CLI, "unmount", kept], stdin=subprocess.DEVNULL)
        self.assertEqual(again.returncode, 2, again.stderr)
        self.assertIn(("mount attached no loop device to " + kept + left_alone).encode(), again.stderr)
        for other in others:
            self.assertTrue(self.loop_attached(other), other)
            with open(f"/sys/block/{os.path.basename(other)}/loop/autoclear") as f:
                self.assertEqual(f.read().strip(), "0")

    def test_unmount_refuses_a_disk_in_use_and_removes_what_mount_made(self):
        # A disk that is one NTFS volume mounts without partition devices, which some kernels do not
        # make; ntfs-3g serves it through FUSE, opening the device without claiming it.
        for tool in ("mkntfs", "ntfs-3g"):
            if shutil.which(tool) is None:
                self.skipTest(f"skipped: {tool} is not installed")
        if not os.path.exists("/dev/fuse"):
            self.skipTest("skipped: /dev/fuse does not exist")
        ntfs = os.path.join(self.work.name, "ntfs.img")
        with open(ntfs, "wb") as f:
            f.truncate(8 * MiB)
        check(["mkntfs", "-F", "-f", "-q", ntfs])
        device, vhd = self.mount(capture_image(ntfs, os.path.join(self.work.name, "ntfs-out")), "--salvage")
        gaps = vhd + ".salvage-gaps.txt"
        self.assertTrue(os.path.exists(gaps))
        name = os.path.basename(device)
        point = os.path.join(self.work.name, "point")
        os.makedirs(point, exist_ok=True)

        def mounted():
            r = subprocess.run(["ntfs-3g", "-o", "ro", device, point], capture_output=True, text=True)
            self.assertEqual(r.returncode, 0, r.stderr)
            self.addCleanup(loop_disks.LoopDisk.unmount, point)
            return (lambda: loop_disks.LoopDisk.unmount(point)), "mounted at " + point

        def held_open():
            fd = os.open(device, os.O_RDONLY)
            return (lambda: os.close(fd)), "open in another program"

        for case, use in (("mounted", mounted), ("held open", held_open)):
            with self.subTest(case):
                release, used_by = use()
                r = run([CLI, "unmount", vhd], stdin=subprocess.DEVNULL)
                release()
                self.assertEqual(r.returncode, 2, r.stderr)
                self.assertIn(f"loop device {device} of {vhd} is in use ({used_by}); it stays attached".encode(),
                              r.stderr)
                self.assertTrue(self.loop_attached(device))
                with open(f"/sys/block/{name}/loop/autoclear") as f:
                    self.assertEqual(f.read().strip(), "0")
                self.assertTrue(os.path.exists(vhd) and os.path.exists(gaps))

        r = run([CLI, "unmount", vhd], stdin=subprocess.DEVNULL)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertTrue(self.wait_detached(device), device)
        self.assertEqual(os.listdir(os.path.dirname(vhd)), [])
        self.assertIn(("Removed salvage gaps file " + gaps).encode(), r.stderr)


if __name__ == "__main__":
    unittest.main()
