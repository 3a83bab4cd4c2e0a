"""The encoder and the chunk sink seen from outside: real zstd tools read what they write."""
import hashlib
import os
import random
import re
import struct
import subprocess
import unittest

from ovl_e2e import helper, run, tempdir

MiB = 1 << 20


def sample(size, seed=9):
    """Compressible bytes with some noise, like a disk image: text, zero runs and random blocks."""
    rng = random.Random(seed)
    out = bytearray()
    n = 0
    while len(out) < size:
        kind = n % 4
        if kind == 0:
            out += b"".join(b"line %08d of some log text, value=%d\n" % (n * 1000 + i, rng.randrange(1 << 30))
                            for i in range(2000))
        elif kind == 1:
            out += bytes(rng.randrange(1, 64) * 4096)
        elif kind == 2:
            out += rng.randbytes(rng.randrange(1, 32) * 4096)
        else:
            out += bytes(range(256)) * rng.randrange(16, 512)
        n += 1
    return bytes(out[:size])


def seek_table(data):
    """(compressed, decompressed) pairs of the seek table at the end of a chunk file."""
    count, descriptor, magic = struct.unpack("<IBI", data[-9:])
    assert magic == 0x8F92EAB1 and descriptor == 0
    size = 8 * count + 17
    table = data[-size:]
    skippable_magic, frame_size = struct.unpack("<II", table[:8])
    assert skippable_magic == 0x184D2A5E and frame_size == size - 8
    return [struct.unpack("<II", table[8 + 8 * i:16 + 8 * i]) for i in range(count)], size


class ChunkParts(unittest.TestCase):
    def write(self, tmp, data, chunk, span, level, workers):
        src = os.path.join(tmp, "input.img")
        with open(src, "wb") as f:
            f.write(data)
        out = os.path.join(tmp, "archive")
        os.mkdir(out)
        r = run([helper("chunk_writer"), src, out, str(chunk), str(span), str(level), str(workers)])
        self.assertEqual(r.returncode, 0, r.stderr)
        lines = [l.split() for l in r.stdout.decode().splitlines()]
        return out, lines

    def test_40_mib_as_16_mib_parts_of_4_mib_frames(self):
        data = sample(40 * MiB)
        for workers in (1, 4):
            with self.subTest(workers=workers), tempdir() as tmp:
                out, lines = self.write(tmp, data, 16 * MiB, 4 * MiB, 3, workers)
                inflight = [l for l in lines if l[0] == "in-flight"]
                commits = [l for l in lines if l[0] == "commit"]
                names = ["image.img.zst.part%04d" % i for i in (1, 2, 3)]
                # Each part is announced before its file exists, with the raw bytes it will hold.
                self.assertEqual(inflight, [
                    ["in-flight", str(off), n + ".partial", n, str(intended), "0"]
                    for n, off, intended in zip(names, (0, 16 * MiB, 32 * MiB), (16 * MiB, 16 * MiB, 8 * MiB))])
                self.assertEqual([c[1] for c in commits], names)
                self.assertEqual(sorted(os.listdir(out)), names)  # no ".partial" left

                joined = b""
                offset = 0
                for (_, name, size, raw, sha), frames in zip(commits, (4, 4, 2)):
                    path = os.path.join(out, name)
                    blob = open(path, "rb").read()
                    self.assertEqual(int(size), len(blob))
                    self.assertEqual(sha, hashlib.sha256(blob).hexdigest())
                    listing = subprocess.run(["zstd", "-lv", path], capture_output=True, check=True).stdout.decode()
                    self.assertIn("# Zstandard Frames: %d\n" % frames, listing)
                    self.assertIn("# Skippable Frames: 1\n", listing)
                    self.assertIn("Check: XXH64", listing)
                    entries, table_size = seek_table(blob)
                    self.assertEqual([d for _, d in entries], [4 * MiB] * frames)
                    self.assertEqual(sum(c for c, _ in entries) + table_size, len(blob))
                    self.assertEqual(int(raw), frames * 4 * MiB)
                    joined += blob
                    # Every part decodes on its own.
                    alone = subprocess.run(["zstd", "-dc", path], capture_output=True, check=True).stdout
                    self.assertEqual(alone, data[offset:offset + int(raw)])
                    offset += int(raw)
                decoded = subprocess.run(["zstd", "-dc"], input=joined, capture_output=True, check=True).stdout
                self.assertEqual(hashlib.sha256(decoded).digest(), hashlib.sha256(data).digest())

    def test_frame_span_zero_writes_one_frame_per_part(self):
        data = sample(5 * MiB, seed=3)
        with tempdir() as tmp:
            out, lines = self.write(tmp, data, 2 * MiB, 0, 1, 1)
            commits = [l for l in lines if l[0] == "commit"]
            self.assertEqual([int(c[3]) for c in commits], [2 * MiB, 2 * MiB, 1 * MiB])
            for c in commits:
                blob = open(os.path.join(out, c[1]), "rb").read()
                entries, _ = seek_table(blob)
                self.assertEqual(len(entries), 1)
                self.assertEqual(entries[0][1], int(c[3]))


if __name__ == "__main__":
    unittest.main()
