"""browse, extract-files and catalog-files on XFS volumes made by mkfs.xfs -p (versions 4 and 5)
and, as root, by the kernel, archived with `archive --from-image` (tools/make_xfs_fixtures.py):
what browse lists and extract-files writes is compared with the tree the volume was filled from
(or the read-only mount), whose names xfs_db agrees on. As root the fixture script mounts a volume
through losetup, so this run holds the loop-device lock."""
import os
import unittest

from reader_volumes import ReaderVolumes, cli
from test_extract_files import report_lines

LINK_REASON = "XFS symbolic links are not extracted"
SPECIAL_REASON = "XFS special files are not extracted"


class XfsVolumes(ReaderVolumes, unittest.TestCase):
    FIXTURES = "make_xfs_fixtures.py"
    TOOLS = ("mkfs.xfs", "xfs_db", "xfs_io")
    # The version 5 protofile volume is compared by the reader's unit tests; the kernel-written
    # volume is version 5 too.
    DISKS = ("v4",)

    def test_browse_names_the_volume_and_lists_each_folder_as_the_mount_does(self):
        for name in self.disks_here():
            with self.subTest(disk=name):
                self.check_named_and_listed(name, "XFS")

    def test_extraction_writes_every_file_as_the_mount_reads_it_and_stops_at_a_link(self):
        for name in self.disks_here():
            with self.subTest(disk=name):
                self.check_extraction_around_links(name, f"(link|long link|fifo): ({LINK_REASON}|{SPECIAL_REASON})", "XFS")

    def test_the_catalog_marks_every_file_intact_and_every_link_with_its_reason(self):
        for name in self.disks_here():
            with self.subTest(disk=name):
                self.check_catalog(self.archive(name), self.tree(name), (LINK_REASON, SPECIAL_REASON))

    def test_a_file_reaching_into_free_space_extracts_with_a_gap(self):
        archive = self.archive("free-data")
        with open(os.path.join(self.disks, "free-data.info")) as f:
            offset, length = (int(x) for x in f.read().split())
        out = self.new_output()
        r = cli(["--porcelain", "extract-files", archive, out, "--volume", "1", "--path", "big.bin"])
        self.assertEqual(r.returncode, 2, r.stderr)
        entry = [l for l in report_lines(out) if l.get("path") == "big.bin"][0]
        self.assertEqual((entry["state"], entry["gaps"]), ("partial", [{"offset": offset, "length": length}]))
        with open(os.path.join(out, "files", "big.bin"), "rb") as f:
            data = f.read()
        self.assertEqual(len(data), offset + length)
        self.assertEqual(data[offset:], bytes(length))


if __name__ == "__main__":
    unittest.main()
