"""browse, extract-files and catalog-files on HFS volumes made by real tools, archived with
`archive --from-image` (tools/make_hfs_fixtures.py): a plain HFS volume from hfsutils compared
with hls/hcopy, and the HFS+ volume of an xorriso hybrid, both inside the hybrid's Apple partition
map and carved out with dd, compared with 7zz. Symbolic links are listed and refused with their
reason."""
import os
import unittest

from ovl_e2e import capture_image
from reader_volumes import ReaderVolumes, cli, image_volumes, whole_image_volume

LINK_REASON = "HFS links and special files are not extracted"
DISKS = {"hfs": "HFS", "hfsplus": "HFS+"}


class HfsVolumes(ReaderVolumes, unittest.TestCase):
    FIXTURES = "make_hfs_fixtures.py"
    TOOLS = ("hformat", "hmkdir", "hcopy", "hls", "hdel", "humount", "xorriso", "7zz")
    OTHER = "l"

    def test_browse_names_each_volume_and_lists_each_folder_as_the_tools_do(self):
        for name, filesystem in DISKS.items():
            with self.subTest(disk=name):
                self.assertEqual(image_volumes(self.archive(name)), whole_image_volume(self.image(name), filesystem))
                self.check_listing(self.archive(name), self.tree(name))

    def test_the_hfs_plus_volume_is_found_inside_the_hybrids_partition_map(self):
        with open(os.path.join(self.disks, "hybrid.apm")) as f:
            offset, length = (int(x) for x in f.read().split())
        archive = capture_image(os.path.join(self.disks, "hybrid.iso"), os.path.join(self.work.name, "out-hybrid"))
        found = [e for e in image_volumes(archive) if e["filesystem"] == "HFS+"]
        self.assertEqual([(e["offset"], e["length"]) for e in found], [(offset, length)])
        self.check_listing(archive, self.tree("hfsplus"), volume=found[0]["number"])

    def extraction_roots(self, truth, folder=""):
        """The largest subtrees without a link, which extract-files writes in one run."""
        below = [p for p in truth if p.startswith(folder + "/" if folder else "")]
        if folder and not any(truth[p] == "l" for p in below):
            return [folder]
        roots = []
        for p, v in truth.items():
            if os.path.dirname(p) == folder and v != "l":
                roots += self.extraction_roots(truth, p) if v is None else [p]
        return roots

    def test_extract_files_writes_every_file_as_the_tools_read_it_and_refuses_links(self):
        for name, filesystem in DISKS.items():
            with self.subTest(disk=name):
                archive, truth = self.archive(name), self.tree(name)
                for link in (p for p, v in truth.items() if v == "l"):
                    out = self.new_output()
                    r = cli(["extract-files", archive, out, "--volume", "1", "--path", link])
                    self.assertEqual(r.returncode, 2, r.stderr)
                    self.assertIn(LINK_REASON, r.stderr.decode())
                self.check_extraction(archive, self.extraction_roots(truth), truth, filesystem)

    def test_the_catalog_marks_every_file_intact_and_every_link_with_its_reason(self):
        for name in DISKS:
            with self.subTest(disk=name):
                self.check_catalog(self.archive(name), self.tree(name), LINK_REASON)


if __name__ == "__main__":
    unittest.main()
