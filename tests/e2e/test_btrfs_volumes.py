"""browse, extract-files and catalog-files on Btrfs volumes made by mkfs.btrfs --rootdir (and, as
root, by the kernel with zstd and zlib compression, subvolumes and a snapshot), archived with
`archive --from-image` (tools/make_btrfs_fixtures.py): what browse lists and extract-files writes
is compared with what btrfs restore or the read-only mount (find) shows in the same volumes. As
root the fixture script mounts a volume through losetup, so this run holds the loop-device lock."""
import re
import unittest

from reader_volumes import ReaderVolumes

REASONS = {"link": "Btrfs symbolic links are not extracted",
           "fifo": "Btrfs special files (devices, pipes, sockets) are not extracted"}


class BtrfsVolumes(ReaderVolumes, unittest.TestCase):
    FIXTURES = "make_btrfs_fixtures.py"
    TOOLS = ("mkfs.btrfs", "btrfs")
    # The other checksum types are compared with btrfs restore by the reader's unit tests; one
    # mkfs.btrfs volume and the kernel-written one keep this end-to-end run short.
    DISKS = ("mixed",)

    def test_browse_names_the_volume_and_lists_each_folder_as_the_volume_shows_it(self):
        for name in self.disks_here():
            with self.subTest(disk=name):
                self.check_named_and_listed(name, "Btrfs")

    def test_extraction_writes_every_file_with_the_sha256_of_its_copy(self):
        for name in self.disks_here():
            with self.subTest(disk=name):
                self.check_extraction_around_links(name, "|".join(re.escape(f"{p}: {why}") for p, why in REASONS.items()), "Btrfs")

    def test_the_catalog_marks_every_file_intact_and_every_link_with_its_reason(self):
        for name in self.disks_here():
            with self.subTest(disk=name):
                self.check_catalog(self.archive(name), self.tree(name), REASONS)


if __name__ == "__main__":
    unittest.main()
