"""The reading road's image source over archives the capture made: byte ranges anywhere in the raw
image, across chunk files, come back as the image holds them; a chunk altered after the capture
fails only the reads that need it; an edited manifest is not trusted."""
import os
import random
import shutil
import unittest

from ovl_e2e import MiB, capture_image, helper, read_bytes, run, tempdir

GiB = 1 << 30
PROBE = helper("image_source_probe")


class ArchiveImageSource(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempdir()
        os.chmod(cls.work.name, 0o755)
        # Just over one chunk of 1 GiB: sparse, with data at the start, across the chunk boundary
        # and at the end.
        cls.size = GiB + 3 * MiB + 512
        cls.image = os.path.join(cls.work.name, "disk.img")
        rng = random.Random(25)
        cls.patches = {}
        with open(cls.image, "wb") as f:
            f.truncate(cls.size)
            for at in (0, 300 * MiB + 17, GiB - MiB // 2, cls.size - 4096):
                data = rng.randbytes(min(MiB, cls.size - at))
                f.seek(at)
                f.write(data)
                cls.patches[at] = data
        cls.archive = capture_image(cls.image, os.path.join(cls.work.name, "out"), ["--chunk-size-gib", "1", "--frame-span-mib", "64"])

    @classmethod
    def tearDownClass(cls):
        cls.work.cleanup()

    def probe(self, archive, *ranges):
        args = [PROBE, archive]
        for offset, length in ranges:
            args += [str(offset), str(length)]
        return run(args, unprivileged=True)

    def expected(self, *ranges):
        with open(self.image, "rb") as f:
            out = b""
            for offset, length in ranges:
                f.seek(offset)
                out += f.read(length)
            return out

    def copy_archive(self, name):
        copy = os.path.join(self.work.name, name)
        os.makedirs(copy)
        for entry in os.listdir(self.archive):
            source = os.path.join(self.archive, entry)
            if os.path.isfile(source):
                shutil.copyfile(source, os.path.join(copy, entry))
        os.chmod(copy, 0o755)
        return copy

    def test_ranges_anywhere_in_the_image_read_back_as_captured(self):
        ranges = [(0, 4096), (GiB - 100, 200), (GiB - MiB // 2, MiB), (300 * MiB + 10, 70000),
                  (self.size - 4096, 4096), (5 * MiB, 8192), (64 * MiB - 1, 2)]
        r = self.probe(self.archive, *ranges)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertTrue(r.stdout == self.expected(*ranges), "the bytes differ from the image")

    def test_a_chunk_altered_after_capture_fails_only_its_own_reads(self):
        copy = self.copy_archive("altered")
        part = os.path.join(copy, "image.img.zst.part0002")
        data = bytearray(read_bytes(part))
        data[len(data) // 2] ^= 0x40
        with open(part, "wb") as f:
            f.write(data)
        r = self.probe(copy, (GiB + 10, 10))
        self.assertEqual(r.returncode, 2)
        self.assertEqual(r.stderr.decode(), "image chunk is missing or damaged: image.img.zst.part0002\n")
        r = self.probe(copy, (GiB - 10, 10))
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout, self.expected((GiB - 10, 10)))

    def test_an_edited_manifest_is_not_trusted(self):
        copy = self.copy_archive("edited")
        manifest = os.path.join(copy, "manifest.toml")
        text = read_bytes(manifest).replace(b"raw_image_size = ", b"raw_image_size =  ", 1)
        with open(manifest, "wb") as f:
            f.write(text)
        r = self.probe(copy, (0, 10))
        self.assertEqual(r.returncode, 2)
        self.assertEqual(r.stderr.decode(),
                         "cannot trust archive layout: stored SHA-256 mismatch for manifest.toml\n")


if __name__ == "__main__":
    unittest.main()
