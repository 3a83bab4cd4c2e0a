"""FAT volumes large in their number of entries or in the length of their paths, made by mkfs.fat
and mtools (tools/make_fat_large_fixtures.py): one of more than a million entries, one whose
12,000 files lie 60 folders with 255-character names down, and one like it whose files have data
and whose root holds two entries that start at one cluster. The reader reads the first two whole;
the catalog, whose text cannot hold the second, stops at its limit without holding every path;
extract-files writes the whole of the second holding the folders on its way, not every path;
naming who shares a cross-linked file's clusters holds no path of the volume but the one named.
A volume whose folders all run into one shared tail is extracted whole where it is catalogued
whole."""
import hashlib
import json
import os
import re
import sys
import unittest

from ovl_e2e import CLI, SOURCE_DIR, as_unprivileged, capture_image, read_bytes, run, write_map
from reader_volumes import ReaderVolumes, cli
from test_extract_files import report_lines
from test_image_catalog import parse_catalog

sys.path.insert(0, os.path.join(SOURCE_DIR, "tools"))
from make_fat_large_fixtures import long_name  # noqa: E402  (the folders' names as the script made them)

# Runs the command that follows it and writes, as the last line of its standard error, the peak
# resident memory in KiB of that command and of the children it waited for.
PEAK = ("import resource, subprocess, sys\n"
        "r = subprocess.run(sys.argv[1:], stdin=subprocess.DEVNULL)\n"
        "sys.stderr.write('\\npeak-kib %d\\n' % resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss)\n"
        "sys.exit(r.returncode)\n")

# Far above what a catalog of at most 32 MiB of text needs, far below a full path of every file
# (12,000 paths of 15,372 bytes, held twice over by a walk that keeps them).
MEMORY_BOUND_KIB = 256 << 10
# Far above what extracting the long-path volume needs (its folders' listings, a path on the way
# and the image source's windows), far below what holding a path of every file takes (12,000 paths
# of 15,372 bytes, 176 MiB, each kept by the plan and by the written names).
EXTRACT_MEMORY_BOUND_KIB = 256 << 10
# Far above what reading the cross-linked volume needs, far below a path of every file of it
# (12,000 paths of 15,372 bytes, 176 MiB).
CROSS_MEMORY_BOUND_KIB = 96 << 10


def with_peak(args):
    """(result, peak resident KiB) of the program run with `args` as a reading command."""
    r = run([sys.executable, "-c", PEAK] + as_unprivileged([CLI] + args), timeout=600)
    peak = re.search(rb"\npeak-kib (\d+)\n$", r.stderr)
    assert peak, r.stderr[-2000:]
    return r, int(peak.group(1))


class FatLargeVolumes(ReaderVolumes, unittest.TestCase):
    FIXTURES = "make_fat_large_fixtures.py"
    TOOLS = ("mkfs.fat", "fsck.fat", "mcopy", "mmd", "mmove", "mdir")

    def assert_top_extracted(self, archive, name):
        out = self.new_output()
        r = cli(["extract-files", archive, out, "--volume", "1", "--path", "TOP.TXT"])
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(read_bytes(os.path.join(out, "files", "TOP.TXT")),
                         read_bytes(os.path.join(self.disks, name + "-TOP.TXT")))

    def long_archive(self):
        """The archive of longpaths.img, whose catalog the capture cannot make."""
        if "longpaths" not in self.archives:
            self.archives["longpaths"] = capture_image(self.image("longpaths"),
                                                       os.path.join(self.work.name, "out-longpaths"))
        return self.archives["longpaths"]

    def test_more_than_a_million_entries_are_read_whole(self):
        """1,026,049 entries (fsck.fat finds the volume clean): TOP.TXT is intact in the capture's
        catalog, which stops at its 100,000 entries, and extract-files writes its bytes and exits 0;
        the last folder mcopy made lists its 1,000 files."""
        archive = self.archive("entries")
        _, rows, issues, trailer = parse_catalog(read_bytes(os.path.join(archive, "image-files.tsv")).decode())
        self.assertEqual((issues, trailer), ([], ["complete", "100000", "1"]))
        self.assertEqual((rows[(1, "TOP.TXT", "")]["state"], rows[(1, "TOP.TXT", "")]["missing"]), ("intact", 0))
        self.assertEqual({r["detail"] for r in rows.values() if r["state"] != "intact"},
                         {"image catalog entry limit exceeded"})
        self.assert_top_extracted(archive, "entries")
        r = cli(["browse", archive, "--volume", "1", "--path", "L10" + "/B" * 10])
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(len(r.stdout.decode().splitlines()), 1000)

    def test_the_catalog_of_long_paths_stops_at_its_limit_in_little_memory(self):
        """Every file's path is 15,372 bytes long, so the catalog's text passes 32 MiB after about
        2,100 of the 12,000 files: catalog-files and index-image's worker stop there with the
        writer's message, and neither holds every path on the way. The capture keeps its image
        without a catalog; TOP.TXT is extracted whole."""
        archive = self.long_archive()
        self.assertTrue(os.path.exists(os.path.join(archive, "image-catalog-unavailable.txt")))
        self.assert_top_extracted(archive, "longpaths")
        for command, refusal in (("catalog-files", b"image catalog exceeds 32 MiB"),
                                 ("index-image", b"unelevated image catalog worker failed (exit 2)")):
            with self.subTest(command=command):
                r, peak = with_peak([command, archive])
                self.assertEqual(r.returncode, 2, r.stderr[-2000:])
                self.assertIn(refusal, r.stderr)
                self.assertLess(peak, MEMORY_BOUND_KIB)

    def test_a_whole_volume_of_long_paths_is_extracted_in_little_memory(self):
        """extract-files --path / of the volume whose 12,000 files lie 60 folders with 255-character
        names down: TOP.TXT, the 60 folders and the 12,000 files, in the volume's order, each in the
        report and written, and the report complete, in memory for the folders on the way and one
        folder's listing, not for a path of every entry."""
        archive = self.long_archive()
        out = self.new_output()
        r, peak = with_peak(["extract-files", archive, out, "--volume", "1", "--path", "/"])
        self.assertEqual(r.returncode, 0, r.stderr[-2000:])
        self.assertLess(peak, EXTRACT_MEMORY_BOUND_KIB)
        with open(os.path.join(out, "extraction-report.ndjson"), "rb") as f:
            rows = [json.loads(line) for line in f]
        self.assertEqual(rows[-1], {"complete": True, "files": 12001, "incomplete_files": 0, "streams": 0,
                                    "incomplete_streams": 0})
        entries = rows[1:-1]
        self.assertEqual([(e["path"], e["kind"]) for e in entries[:61]],
                         [("TOP.TXT", "file")] + [("/".join(long_name(k) for k in range(1, level + 1)), "directory")
                                                  for level in range(1, 61)])
        deepest = entries[60]["path"]
        # In the order mcopy wrote them, which is the host folder's.
        self.assertEqual(sorted(e["path"] for e in entries[61:]), [f"{deepest}/F{i:07d}.TXT" for i in range(12000)])
        self.assertEqual(read_bytes(os.path.join(out, "files", "TOP.TXT")),
                         read_bytes(os.path.join(self.disks, "longpaths-TOP.TXT")))
        # The host paths pass PATH_MAX: the written tree is walked folder by folder.
        written = {}
        for top, _, names, _ in os.fwalk(os.path.join(out, "files")):
            written[os.path.relpath(top, os.path.join(out, "files"))] = len(names)
        self.assertEqual(written[deepest], 12000)
        self.assertEqual(sum(written.values()), 12001)
        self.assertEqual(len(written), 61)

    def test_a_cross_linked_file_names_its_sharer_in_little_memory(self):
        """SHARED.TXT's entry starts at TOP.TXT's first cluster; 12,000 files of one byte, each
        with a cluster of its own, lie 60 folders with 255-character names down. A sector of the
        FAT is unreadable in the capture (a ddrescue map), so the reader cannot tell which starts
        a FAT entry leads to and looks at every start: extract-files of either root file names the
        other as sharing its clusters without holding the path of every file on the way."""
        with open(os.path.join(self.disks, "crosspaths.fat")) as f:
            fat_offset, fat_length = (int(x) for x in f.read().split())
        image = self.image("crosspaths")
        bad_map = os.path.join(self.work.name, "crosspaths.map")
        write_map(bad_map, os.path.getsize(image), [(fat_offset + fat_length - 512, 512)])
        os.chmod(bad_map, 0o644)
        archive = capture_image(image, os.path.join(self.work.name, "out-crosspaths"), ["--map", bad_map])
        for name, other in (("TOP.TXT", "SHARED.TXT"), ("SHARED.TXT", "TOP.TXT")):
            with self.subTest(file=name):
                out = self.new_output()
                r, peak = with_peak(["extract-files", archive, out, "--volume", "1", "--path", name])
                self.assertEqual(r.returncode, 2, r.stderr[-2000:])
                with open(os.path.join(out, "extraction-report.ndjson")) as f:
                    rows = [json.loads(line) for line in f]
                self.assertEqual(rows[1]["path"], name)
                self.assertEqual(rows[1]["detail"], f"FAT chain shares clusters with {other}, so the bytes may "
                                                    "belong to it")
                self.assertLess(peak, CROSS_MEMORY_BOUND_KIB)

    def test_folders_that_share_one_tail_are_extracted_whole_as_they_are_catalogued(self):
        """60 folders each lead, after their own cluster, into one shared tail of 20,000 clusters
        of deleted entries (fsck.fat finds them sharing clusters): reading every folder once takes
        1.2 million of the reader's 2 million chain steps. The catalog lists every folder and file
        intact; extract-files --path / reads every folder again as it writes, which does not count
        the reads of its plan twice: it writes every file as mcopy reads it, in the volume's
        order."""
        archive = self.archive("sharedtail")
        copies = os.path.join(self.disks, "sharedtail-mcopy")
        truth = {}
        for name in sorted(os.listdir(copies)):
            data = read_bytes(os.path.join(copies, name, "F.BIN"))
            truth.update({name: None, f"{name}/F.BIN": (len(data), hashlib.sha256(data).hexdigest())})
        self.assertEqual(len(truth), 120)
        self.check_catalog(archive, truth)
        [out] = self.check_extraction(archive, ["/"], truth, "FAT32")
        self.assertEqual([line["path"] for line in report_lines(out)[1:-1]], list(truth))


if __name__ == "__main__":
    unittest.main()
