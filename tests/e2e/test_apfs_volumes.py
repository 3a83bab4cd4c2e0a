"""browse, extract-files and catalog-files on APFS containers made by mkapfs and filled by the
fixture builder (tools/make_apfs_fixtures.py; every container passes apfsck, and 7zz and
fsapfsinfo -H list the same entries): the image holds one APFS volume, and its root lists one
folder per volume of the container, named as fsapfsinfo names them, volumes sharing a name told
apart by their slot. Inside a volume: folders, plain, sparse and empty files, attributes, a
resource fork, hard links, a symbolic link and zlib-compressed files (inline in the attribute and
chunked in the resource fork), compared with the builder's bytes (7zz agrees on every file it can
read). A copy whose space manager calls one file's blocks free reports that file "missing"."""
import os
import shutil
import struct
import sys
import unittest

from ovl_e2e import SOURCE_DIR, capture_image, events
from reader_volumes import ReaderVolumes, cli, image_volumes, whole_image_volume
from test_extract_files import report_lines

sys.path.insert(0, os.path.join(SOURCE_DIR, "tools"))
from make_apfs_fixtures import Container, node_records, omap_leaf_entries, payload  # noqa: E402
from test_image_catalog import parse_catalog  # noqa: E402

DISKS = ("apfs1", "apfs2")
FILLED = {"files": "Files", "files-cs": "Cased", "compressed": "Packed"}
LINK_REASON = "APFS symbolic links are not extracted"


class ApfsVolumes(ReaderVolumes, unittest.TestCase):
    FIXTURES = "make_apfs_fixtures.py"
    TOOLS = ("mkapfs", "apfsck", "fsapfsinfo", "7zz")
    OTHER = "l"

    def volume_tree(self, name):
        """The fixture's tree as the reader shows it: below the volume's folder."""
        return {f"{FILLED[name]}/{p}": v for p, v in self.tree(name).items()} | {FILLED[name]: None}

    def test_the_container_is_one_apfs_volume_of_the_image(self):
        for name in DISKS:
            with self.subTest(disk=name):
                self.assertEqual(image_volumes(self.archive(name)), whole_image_volume(self.image(name), "APFS"))

    def test_the_root_lists_one_folder_per_volume_as_fsapfsinfo_names_them(self):
        for name in DISKS:
            with self.subTest(disk=name):
                with open(os.path.join(self.disks, name + ".volumes"), encoding="utf-8") as f:
                    names = f.read().splitlines()
                # Volumes sharing a name get their slot (the fixtures fill slots in order).
                expected = [n if names.count(n) == 1 else f"{n} (volume {i})" for i, n in enumerate(names)]
                r = cli(["--porcelain", "browse", self.archive(name), "--volume", "1", "--path", "/"])
                self.assertEqual(r.returncode, 0, r.stderr)
                listed = [(e["path"], e["directory"]) for e in events(r.stdout) if e["e"] == "image-file"]
                self.assertEqual(sorted(listed), sorted((n, True) for n in expected))

    def test_browse_lists_every_folder_as_7zz_and_fsapfsinfo_do(self):
        for name in FILLED:
            with self.subTest(disk=name):
                self.check_listing(self.archive(name), self.volume_tree(name))

    def test_extract_files_writes_every_file_with_the_builders_bytes_and_refuses_links(self):
        for name in FILLED:
            with self.subTest(disk=name):
                archive, truth = self.archive(name), self.volume_tree(name)
                links = [p for p, v in truth.items() if v == "l"]
                if links:
                    out = self.new_output()
                    r = cli(["extract-files", archive, out, "--volume", "1", "--path", FILLED[name]])
                    self.assertEqual(r.returncode, 2, r.stderr)
                    self.assertIn(LINK_REASON, r.stderr.decode())
                    self.assertFalse(os.path.exists(out))
                roots = [p for p in truth if p.count("/") == 1 and truth[p] != "l" and
                         not any(l.startswith(p + "/") for l in links)]
                roots += [p for p in truth if p.count("/") == 2 and truth[p] != "l" and
                          any(l.startswith(os.path.dirname(p) + "/") for l in links)]
                self.check_extraction(archive, roots, truth, "APFS")

    def test_the_catalog_marks_every_file_intact_and_the_link_with_its_reason(self):
        for name in FILLED:
            with self.subTest(disk=name):
                self.check_catalog(self.archive(name), self.volume_tree(name), LINK_REASON)

    def test_a_resource_fork_is_the_files_one_named_stream(self):
        archive = self.archive("files")
        r = cli(["catalog-files", archive])
        self.assertEqual(r.returncode, 0, r.stderr)
        _, rows, _, _ = parse_catalog(r.stdout.decode())
        streams = {(path, stream): (row["kind"], row["state"], row["size"])
                   for (volume, path, stream), row in rows.items() if stream}
        self.assertEqual(streams, {("Files/fork.txt", "com.apple.ResourceFork"): ("stream", "intact", 5000)})
        out = self.new_output()
        r = cli(["extract-files", archive, out, "--volume", "1", "--path", "Files/fork.txt"])
        self.assertEqual(r.returncode, 0, r.stderr)
        with open(os.path.join(out, "streams", "1.bin"), "rb") as f:
            self.assertEqual(f.read(), payload(10, 5000))

    def test_a_file_whose_blocks_the_space_manager_calls_free_is_missing(self):
        image = os.path.join(self.work.name, "freed.img")
        shutil.copyfile(self.image("files"), image)
        os.chmod(image, 0o644)
        c = Container(image)
        ci_block, _ = c.chunk_info()
        _, _, _, bitmap_block = c.bitmap()
        bits = c.read(bitmap_block)
        # report.bin's blocks, read from the extent record the builder wrote (its only extent):
        # taking them from the reader's own layout would test the reader against itself.
        first, count = self.extent_of(image, "docs/report.bin")
        for b in range(first, first + count):
            bits[b // 8] &= ~(1 << (b % 8)) & 0xFF
        c.write(bitmap_block, bits, seal=False)
        ci = c.read(ci_block)
        struct.pack_into("<I", ci, 60, struct.unpack_from("<I", ci, 60)[0] + count)
        c.write(ci_block, ci)
        archive = capture_image(image, os.path.join(self.work.name, "out-freed"))
        out = self.new_output()
        r = cli(["--porcelain", "extract-files", archive, out, "--volume", "1", "--path", "Files/docs"])
        self.assertEqual(r.returncode, 2, r.stderr)  # the extraction completes with one incomplete file
        self.assertIn(b"Extracted 5 files; 1 incomplete.", r.stderr)
        report = report_lines(out)
        self.assertEqual(report[-1]["complete"], True)
        lines = {l["path"]: l for l in report[1:-1] if l.get("kind") == "file"}
        freed = lines["Files/docs/report.bin"]
        size = self.tree("files")["docs/report.bin"][0]
        self.assertEqual((freed["state"], freed["detail"]), ("missing", "APFS data references unallocated blocks"))
        self.assertEqual(freed["gaps"], [{"offset": 0, "length": size}])
        self.assertEqual(lines["Files/docs/empty.txt"]["state"], "intact")
        with open(os.path.join(out, "files", "Files", "docs", "report.bin"), "rb") as f:
            self.assertEqual(f.read(), bytes(size))

    @staticmethod
    def extent_of(image, path):
        """(first block, block count) of the one extent of the file at `path` of volume 0."""
        c = Container(image)
        sb = c.superblock()
        omap_root = struct.unpack_from("<Q", c.read(struct.unpack_from("<Q", sb, 160)[0]), 48)[0]
        vsb = c.read(struct.unpack_from("<Q", c.read(omap_root), c.bs - 40 - 16 + 8)[0])
        vomap_root = c.read(struct.unpack_from("<Q", c.read(struct.unpack_from("<Q", vsb, 128)[0]), 48)[0])
        nodes = {oid: block for oid, _, _, _, block in omap_leaf_entries(vomap_root)}
        records = []
        root = c.read(nodes[struct.unpack_from("<Q", vsb, 136)[0]])
        if struct.unpack_from("<H", root, 34)[0] == 0:
            records = node_records(root, c.bs)
        else:
            for _, ref in node_records(root, c.bs):
                records += node_records(c.read(nodes[struct.unpack_from("<Q", ref)[0]]), c.bs)
        ino, parent = None, 2
        for name in path.split("/"):
            for key, value in records:
                head = struct.unpack_from("<Q", key)[0]
                if head == (parent | 9 << 60) and key[12:-1].decode() == name:
                    ino = parent = struct.unpack_from("<Q", value)[0]
        for key, value in records:
            if struct.unpack_from("<Q", key)[0] == (ino | 8 << 60):
                length, first = struct.unpack_from("<QQ", value)
                return first, (length & ((1 << 56) - 1)) // c.bs
        raise AssertionError("no extent for " + path)


if __name__ == "__main__":
    unittest.main()
