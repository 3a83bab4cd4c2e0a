"""browse and extract-files on ext volumes made by mke2fs -d (and, as root, by the kernel), archived
with `archive --from-image` (tools/make_ext_fixtures.py): what browse lists and extract-files
writes is compared with what debugfs and sleuthkit read in the same volumes; the demo disk's two
partitions are both read. As root the fixture script mounts a volume through losetup, so this run
holds the loop-device lock."""
import os
import subprocess
import unittest

from ovl_e2e import SOURCE_DIR, capture_image, events
from reader_volumes import ReaderVolumes, cli
from test_extract_files import report_lines
from test_image_catalog import parse_catalog

LINK_REASON = "ext symbolic links and special files are not extracted"


def error_lines(result):
    return [line.split("] ERROR ", 1)[1] for line in result.stderr.decode().splitlines() if "] ERROR " in line]


class ExtVolumes(ReaderVolumes, unittest.TestCase):
    FIXTURES = "make_ext_fixtures.py"
    TOOLS = ("mke2fs", "e2fsck", "debugfs", "dumpe2fs", "fls", "icat", "sfdisk", "mcopy")
    # The other block sizes and variants are compared with debugfs by the reader's unit tests; one
    # mke2fs volume and the kernel-written one keep this end-to-end run short.
    DISKS = ("ext4-4k",)

    def test_browse_names_the_volume_and_lists_each_folder_as_debugfs_does(self):
        for name in self.disks_here():
            with self.subTest(disk=name):
                self.check_named_and_listed(name, "ext2/3/4")

    def test_extraction_writes_every_file_as_debugfs_dumps_it_and_stops_at_a_link(self):
        for name in self.disks_here():
            with self.subTest(disk=name):
                self.check_extraction_around_links(name, "(fast link|fifo|slow link): " + LINK_REASON, "ext4")

    def test_the_catalog_marks_every_file_intact_and_every_link_with_its_reason(self):
        for name in self.disks_here():
            with self.subTest(disk=name):
                self.check_catalog(self.archive(name), self.tree(name), LINK_REASON)

    def test_entries_named_as_the_folder_links_are_listed_escaped_with_a_note(self):
        """Regular files' entries renamed "." and ".." in place are no links: browse, extract-files
        and the catalog list each under its escaped name with a note, with its own bytes, where
        they were passed over unsaid."""
        archive, truth = self.archive("stray-links"), self.tree("stray-links")
        self.check_listing(archive, truth)
        notes = {path: f"the directory entry is named \"{name}\" where no such link belongs (a damaged "
                       f"directory); listed as {path.split('/')[-1]}"
                 for path, name in (("sub/%2E", "."), ("sub/.%2E", ".."))}
        r = cli(["--porcelain", "browse", archive, "--volume", "1", "--path", "sub"])
        self.assertEqual(r.returncode, 0, r.stderr)
        note = " ".join(e["msg"] for e in events(r.stdout) if e["e"] == "log")
        for path, text in notes.items():
            self.assertIn(f"{path} ({text})", note)
        outs = self.check_extraction(archive, ["/"] + sorted(notes), truth, "ext2")
        details = {l["path"]: l["detail"] for l in report_lines(outs[0])[1:-1] if l["path"] in notes}
        self.assertEqual(details, notes)
        self.check_catalog(archive, truth)
        r = cli(["catalog-files", archive])
        _, rows, _, _ = parse_catalog(r.stdout.decode())
        self.assertEqual({p: row["detail"] for (v, p, s), row in rows.items() if p in notes}, notes)

    def demo_archive(self):
        """The archive of the demo disk (a FAT32 and an ext4 partition), made once."""
        if getattr(type(self), "demo", None) is None:
            image = os.path.join(self.work.name, "demo.img")
            made = subprocess.run(["bash", os.path.join(SOURCE_DIR, "tools", "make-demo-image.sh"), image],
                                  capture_output=True)
            self.assertEqual(made.returncode, 0, made.stderr)
            type(self).demo = capture_image(image, os.path.join(self.work.name, "out-demo"))
        return type(self).demo

    def test_the_demo_disk_reads_both_partitions(self):
        archive = self.demo_archive()
        r = cli(["browse", archive])
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual([line.split("  ")[1] for line in r.stdout.decode().splitlines()], ["FAT", "ext2/3/4"])
        r = cli(["browse", archive, "--volume", "2", "--path", "notes"])
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("notes/hello.txt", r.stdout.decode())
        out = self.new_output()
        r = cli(["extract-files", archive, out, "--volume", "2", "--path", "/"])
        self.assertEqual(r.returncode, 0, r.stderr)
        with open(os.path.join(out, "files", "notes", "hello.txt"), "rb") as f:
            self.assertEqual(f.read(), b"Hello from the ext4 partition of the demo disk.\n")

    def test_a_path_that_names_or_passes_through_a_file_is_refused_naming_the_file(self):
        """ext's listing of a file called it an invalid directory, and a path going on below a file
        named no path at all: browse and extract-files name the part that is a file."""
        archive = self.demo_archive()
        cases = [
            # volume, --path, the file named
            (1, "README.TXT", "README.TXT"),
            (1, "README.TXT/more", "README.TXT"),
            (1, "PHOTOS/LABEL.TXT/a/b", "PHOTOS/LABEL.TXT"),
            (2, "data/lines.txt", "data/lines.txt"),
            (2, "data/lines.txt/more", "data/lines.txt"),
        ]
        for volume, path, named in cases:
            with self.subTest(volume=volume, path=path):
                r = cli(["browse", archive, "--volume", str(volume), "--path", path])
                self.assertEqual(r.returncode, 2, r.stderr)
                self.assertEqual(error_lines(r), ["path is not a directory: " + named])
                self.assertEqual(r.stdout, b"")
                if named == path:
                    continue  # a file itself is extracted
                out = self.new_output()
                r = cli(["extract-files", archive, out, "--volume", str(volume), "--path", path])
                self.assertEqual(r.returncode, 2, r.stderr)
                self.assertEqual(error_lines(r), ["path is not a directory: " + named])
                self.assertFalse(os.path.exists(out))


if __name__ == "__main__":
    unittest.main()
