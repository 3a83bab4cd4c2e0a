"""browse and extract-files on exFAT volumes made by mkfs.exfat (4 KiB and 128 KiB clusters) and
filled through exfat-fuse on a loop device (tools/make_exfat_fixtures.py; needs root and
/dev/fuse): browse lists what the mounted volume and fls -r -p show, extract-files writes every
file with the SHA-256 of its mounted copy, and every entry keeps a name of its own."""
import os
import unittest

from reader_volumes import ReaderVolumes, image_volumes, whole_image_volume
from test_extract_files import host_tree

DISKS = ("exfat4k", "exfat128k")


class ExfatVolumes(ReaderVolumes, unittest.TestCase):
    FIXTURES = "make_exfat_fixtures.py"
    TOOLS = ("mkfs.exfat", "fsck.exfat", "mount.exfat-fuse", "losetup", "fls", "istat")
    NEEDS_ROOT = "filling exFAT volumes through exfat-fuse"

    def test_the_volume_is_named_exfat(self):
        for name in DISKS:
            with self.subTest(disk=name):
                self.assertEqual(image_volumes(self.archive(name)), whole_image_volume(self.image(name), "exFAT"))

    def test_browse_lists_each_folder_as_the_mount_and_fls_show_it(self):
        for name in DISKS:
            with self.subTest(disk=name):
                truth = self.tree(name)
                with open(os.path.join(self.disks, name + ".fls"), encoding="utf-8") as f:
                    self.assertEqual(sorted(truth), sorted(f.read().splitlines()))
                self.assertEqual(set(self.check_listing(self.archive(name), truth)), set(truth))

    def test_extract_files_writes_every_file_as_the_mount_reads_it(self):
        for name in DISKS:
            with self.subTest(disk=name):
                truth = self.tree(name)
                out, = self.check_extraction(self.archive(name), ["/"], truth, "exFAT")
                self.assertEqual(host_tree(os.path.join(out, "files")),
                                 {p: (None if v is None else v[1]) for p, v in truth.items()})

    def test_the_catalog_lists_every_entry_intact_with_its_size(self):
        for name in DISKS:
            with self.subTest(disk=name):
                self.check_catalog(self.archive(name), self.tree(name))

    def test_a_name_that_reads_as_an_escape_keeps_its_own_entry(self):
        """"\u202Eevil.txt" is shown escaped as "%E2%80%AEevil.txt", which its sibling is named
        literally: the sibling's '%' is escaped, so browse, the catalog and extract-files give
        each its own name and bytes, and the whole volume extracts both."""
        archive = self.archive("exfat-names")
        shown = {"\u202eevil.txt": "%E2%80%AEevil.txt", "%E2%80%AEevil.txt": "%25E2%2580%25AEevil.txt"}
        truth = {shown[p]: v for p, v in self.tree("exfat-names").items()}
        self.assertEqual(sorted(v[0] for v in truth.values()), [140, 320])
        self.check_listing(archive, truth)
        self.check_extraction(archive, ["/"] + sorted(truth), truth, "exFAT")
        self.check_catalog(archive, truth)


if __name__ == "__main__":
    unittest.main()
