"""browse without --volume on disks holding FAT volumes made by mkfs.fat (whole-image, inside a
GPT partition and inside a logical partition of an MBR disk): each FAT volume is listed as
"FAT" at the place sfdisk -J finds its partition. On a volume damaged after mcopy filled it, what
the reader cannot take as stored is listed and extracted with a note instead of vanishing or
passing silently."""
import hashlib
import os
import unittest

from ovl_e2e import events, read_bytes
from reader_volumes import ReaderVolumes, cli, image_volumes
from test_browse_volumes import sfdisk_partitions
from test_extract_files import host_tree, report_lines
from test_image_catalog import parse_catalog

SHARED = "FAT chain shares clusters with {}, so the bytes may belong to it"
DOT_NOTE = "the directory entry is named \".\" where no such link belongs (a damaged directory); listed as %2E"
LONG_NOTE = ("the long name cannot be a file name here (a reserved or control character, a final dot or space, "
             "or a device name); listed under its short name")


class BrowseFatVolumes(ReaderVolumes, unittest.TestCase):
    FIXTURES = "make_fat_fixtures.py"
    TOOLS = ("mkfs.fat", "fsck.fat", "mcopy", "fls", "tsk_recover", "icat", "istat", "fsstat", "sgdisk", "sfdisk")

    def volumes(self, name):
        archive = self.archive(name)
        console = cli(["browse", archive])
        self.assertEqual(console.returncode, 0, console.stderr)
        return image_volumes(archive), console.stdout.decode()

    def fat_place(self, name):
        with open(os.path.join(self.disks, name + ".volume")) as f:
            offset, length = (int(x) for x in f.read().split())
        return offset, length

    def test_a_whole_image_fat_volume_is_the_one_volume(self):
        for name in ("fat12", "fat32"):
            with self.subTest(disk=name):
                volumes, console = self.volumes(name)
                offset, length = self.fat_place(name)
                self.assertEqual(volumes, [{"e": "image-volume", "number": 1, "offset": offset, "length": length,
                                            "filesystem": "FAT"}])
                self.assertEqual(console, "1  FAT  %.2f MiB\n" % (length / (1 << 20)))

    def test_fat_inside_gpt_and_mbr_logical_partitions(self):
        # the GPT disk's second partition; the MBR disk's second logical partition (third volume)
        for name, fat_number in (("gpt-fat", 2), ("mbr-fat", 3)):
            with self.subTest(disk=name):
                volumes, console = self.volumes(name)
                image = os.path.join(self.disks, name + ".img")
                self.assertEqual([(v["offset"], v["length"]) for v in volumes], sfdisk_partitions(image))
                self.assertEqual([v["number"] for v in volumes if v["filesystem"] == "FAT"], [fat_number])
                self.assertEqual((volumes[fat_number - 1]["offset"], volumes[fat_number - 1]["length"]),
                                 self.fat_place(name))
                self.assertIn(f"{fat_number}  FAT  ", console)

    def test_damaged_names_and_shared_chains_are_listed_and_reported(self):
        archive = self.archive("damaged")
        r = cli(["--porcelain", "browse", archive, "--volume", "1", "--path", "/"])
        self.assertEqual(r.returncode, 0, r.stderr)
        listed = {e["path"]: e["size"] for e in events(r.stdout) if e["e"] == "image-file"}
        self.assertEqual(listed, {"first.txt": 1500, "second.txt": 12, "%2E": 19, "COLONI~1.TXT": 12})
        note = " ".join(e["msg"] for e in events(r.stdout) if e["e"] == "log")
        self.assertIn(f"%2E ({DOT_NOTE})", note)
        self.assertIn(f"COLONI~1.TXT ({LONG_NOTE})", note)

        out = self.new_output()
        r = cli(["extract-files", archive, out, "--volume", "1", "--path", "/"])
        self.assertEqual(r.returncode, 2, r.stderr)  # the shared chain leaves two files incomplete
        self.assertIn("Extracted 4 files; 2 incomplete.", r.stderr.decode())
        lines = {l["path"]: l for l in report_lines(out)[1:-1]}
        # The two entries start at the same cluster: neither file's bytes are known to be its own,
        # so each is one gap, written as zeros.
        self.assertEqual({p: (l["state"], l["detail"], l["gaps"]) for p, l in lines.items()},
                         {"first.txt": ("missing", SHARED.format("second.txt"), [{"offset": 0, "length": 1500}]),
                          "second.txt": ("missing", SHARED.format("first.txt"), [{"offset": 0, "length": 12}]),
                          "%2E": ("intact", DOT_NOTE, []), "COLONI~1.TXT": ("intact", LONG_NOTE, [])})
        with open(os.path.join(out, "files", "second.txt"), "rb") as f:
            self.assertEqual(f.read(), bytes(12))
        with open(os.path.join(out, "files", "%2E"), "rb") as f:
            self.assertEqual(f.read(), b"an entry named dot\n")
        self.assertEqual(lines["%2E"]["output_sha256"], hashlib.sha256(b"an entry named dot\n").hexdigest())

    def test_a_long_name_and_a_sibling_named_as_its_shortened_form_are_both_extracted(self):
        """A 255-character name is written shortened (76 characters, "~" and 16 hex digits), and the
        sibling after it in its folder is named literally so: each is listed and extracted with its
        own bytes, alone and with the whole volume."""
        archive, truth = self.archive("longnames"), self.tree("longnames")
        self.assertEqual(sorted(len(p) for p in truth), [93, 255])
        self.check_listing(archive, truth)
        self.check_catalog(archive, truth)
        for root in ["/"] + sorted(truth):
            with self.subTest(path=root if root == "/" else len(root)):
                out = self.new_output()
                r = cli(["extract-files", archive, out, "--volume", "1", "--path", root])
                self.assertEqual(r.returncode, 0, r.stderr)
                wanted = truth if root == "/" else {root: truth[root]}
                lines = {l["path"]: (l["size"], l["output_sha256"])
                         for l in report_lines(out)[1:-1] if l.get("kind") == "file"}
                self.assertEqual(lines, wanted)
                written = host_tree(os.path.join(out, "files"))
                self.assertEqual(sorted(written.values()), sorted(v[1] for v in wanted.values()))
                self.assertTrue(all(len(p.encode()) <= 255 for p in written))

    def test_a_name_that_reads_as_an_escape_keeps_its_own_entry(self):
        """A long name holding '%' and two hex digits is shown with each '%' as %25, so it never
        reads as the escaped form of another entry: "%90X.Txt" beside the short name whose first
        byte is 0x90 (shown "%90X.TXT"), "%E2%80%AEevil.txt" beside "\u202Eevil.txt" (whose long
        name cannot be a file name, so it is listed under its short name). browse, the catalog and
        extract-files give each its own name and bytes, and the whole volume extracts all four."""
        archive = self.archive("escapes")
        shown = {"\u202eevil.txt": "_EVIL.TXT", "%E2%80%AEevil.txt": "%25E2%2580%25AEevil.txt",
                 "\u00c9X.TXT": "%90X.TXT", "%90X.Txt": "%2590X.Txt"}
        truth = {shown[p]: v for p, v in self.tree("escapes").items()}
        self.assertEqual(sorted(v[0] for v in truth.values()), [140, 200, 260, 320])
        self.check_listing(archive, truth)
        self.check_extraction(archive, ["/"] + sorted(truth), truth, "FAT12")
        self.check_catalog(archive, truth)

    def test_shared_chains_keep_the_archive_its_catalog(self):
        """The capture stores the catalog, whose rows for the cross-linked files name the bytes they
        lack; list-files and search read it, and index-image writes it again the same."""
        archive = self.archive("damaged")
        stored = read_bytes(os.path.join(archive, "image-files.tsv"))
        _, rows, issues, trailer = parse_catalog(stored.decode())
        self.assertEqual(issues, [])
        self.assertEqual(trailer, ["complete", str(len(rows)), "0"])
        self.assertEqual({p: (r["state"], r["size"], r["missing"], r["detail"])
                          for (v, p, s), r in rows.items() if p in ("first.txt", "second.txt")},
                         {"first.txt": ("missing", 1500, 1500, SHARED.format("second.txt")),
                          "second.txt": ("missing", 12, 12, SHARED.format("first.txt"))})
        with open(os.path.join(archive, "MANIFEST.sha256")) as f:
            self.assertIn("  image-files.tsv\n", f.read())

        r = cli(["list-files", archive])
        self.assertEqual((r.returncode, r.stderr), (0, b""))
        self.assertEqual(sorted(r.stdout.decode().splitlines()),
                         sorted("  volume-1/" + p for p in ("first.txt", "second.txt", "%2E", "COLONI~1.TXT")))
        r = cli(["search", "--root", os.path.dirname(archive), "--query", "second"])
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("volume-1/second.txt", r.stdout.decode())

        os.remove(os.path.join(archive, "image-files.tsv"))
        r = cli(["index-image", archive])
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(read_bytes(os.path.join(archive, "image-files.tsv")), stored)

    def test_crosslinked_files_give_their_own_chains(self):
        """B.TXT's chain runs into A.TXT's third cluster, D.TXT's into C.TXT's first (fsck.fat keeps
        A and C whole and cuts B and D where they meet). A, B and C give the bytes their own chains
        hold, as mcopy reads them; D is partial from where it ran into C, whose start is C's own."""
        archive = self.archive("crosslinked")
        with open(os.path.join(self.disks, "crosslinked.fsck")) as f:
            check = f.read()
        for pair in ("/A.TXT  and\n/B.TXT\n  share clusters.\n  Truncating second to 4096 bytes.",
                     "/C.TXT  and\n/D.TXT\n  share clusters.\n  Truncating second to 4096 bytes."):
            self.assertIn(pair, check)
        mcopy = {n: read_bytes(os.path.join(self.disks, "crosslinked-mcopy", n))
                 for n in ("A.TXT", "B.TXT", "C.TXT", "D.TXT")}
        expected = {"A.TXT": ("intact", SHARED.format("another chain"), []),
                    "B.TXT": ("intact", SHARED.format("another chain"), []),
                    "C.TXT": ("intact", "", []),
                    "D.TXT": ("partial", SHARED.format("C.TXT"), [{"offset": 4096, "length": 10000 - 4096}])}

        out = self.new_output()
        r = cli(["extract-files", archive, out, "--volume", "1", "--path", "A.TXT"])
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(read_bytes(os.path.join(out, "files", "A.TXT")), mcopy["A.TXT"])

        out = self.new_output()
        r = cli(["extract-files", archive, out, "--volume", "1", "--path", "/"])
        self.assertEqual(r.returncode, 2, r.stderr)
        self.assertIn("Extracted 4 files; 1 incomplete.", r.stderr.decode())
        lines = {l["path"]: l for l in report_lines(out)[1:-1]}
        self.assertEqual({p: (l["state"], l["detail"], l["gaps"]) for p, l in lines.items()}, expected)
        written = {n: read_bytes(os.path.join(out, "files", n)) for n in mcopy}
        for name in ("A.TXT", "B.TXT", "C.TXT"):
            self.assertEqual(written[name], mcopy[name], name)
        self.assertEqual(written["D.TXT"], mcopy["D.TXT"][:4096] + bytes(10000 - 4096))

        stored = read_bytes(os.path.join(archive, "image-files.tsv"))
        _, rows, issues, trailer = parse_catalog(stored.decode())
        self.assertEqual((issues, trailer), ([], ["complete", str(len(rows)), "0"]))
        self.assertEqual({p: (r["state"], r["size"], r["missing"], r["detail"])
                          for (v, p, s), r in rows.items() if p},
                         {p: (state, len(mcopy[p]), sum(g["length"] for g in gaps), detail)
                          for p, (state, detail, gaps) in expected.items()})
        r = cli(["list-files", archive])
        self.assertEqual((r.returncode, r.stderr), (0, b""))
        self.assertEqual(sorted(r.stdout.decode().splitlines()), ["  volume-1/" + p for p in sorted(mcopy)])
        os.remove(os.path.join(archive, "image-files.tsv"))
        r = cli(["index-image", archive])
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(read_bytes(os.path.join(archive, "image-files.tsv")), stored)

    def test_crosslinks_between_folders_give_one_answer_however_asked(self):
        """A.BIN's chain runs into D/E.BIN's first cluster, D/X.BIN's into B.BIN's, P/Q/R.BIN's into
        S/T/U.BIN's, and D/F.BIN starts at C.BIN's first cluster (fsck.fat finds each pair sharing
        clusters). Each file gives one state, gap and the same bytes asked for alone, under its
        folder or under "/", in the stored catalog, index-image's, list-files and search."""
        archive = self.archive("crossfolders")
        with open(os.path.join(self.disks, "crossfolders.fsck")) as f:
            check = f.read()
        for first, second in (("A.BIN", "D/E.BIN"), ("B.BIN", "D/X.BIN"), ("C.BIN", "D/F.BIN"),
                              ("P/Q/R.BIN", "S/T/U.BIN")):
            self.assertIn(f"/{first}  and\n/{second}\n  share clusters.", check)
        copies = os.path.join(self.disks, "crossfolders-mcopy")
        expected = {"A.BIN": ("partial", SHARED.format("D/E.BIN"), [{"offset": 1024, "length": 1024}]),
                    "B.BIN": ("intact", "", []),
                    "C.BIN": ("missing", SHARED.format("D/F.BIN"), [{"offset": 0, "length": 3000}]),
                    "D/E.BIN": ("intact", "", []),
                    "D/X.BIN": ("partial", SHARED.format("B.BIN"), [{"offset": 1024, "length": 1024}]),
                    "D/F.BIN": ("missing", SHARED.format("C.BIN"), [{"offset": 0, "length": 3000}]),
                    "P/Q/R.BIN": ("partial", SHARED.format("S/T/U.BIN"), [{"offset": 1024, "length": 1024}]),
                    "S/T/U.BIN": ("intact", "", [])}
        # mcopy reads each file's own chain; where a file lacks bytes they are written as zeros.
        truth = {}
        for path, (state, _, gaps) in expected.items():
            data = bytearray(read_bytes(os.path.join(copies, path)))
            for gap in gaps:
                data[gap["offset"]:gap["offset"] + gap["length"]] = bytes(gap["length"])
            truth[path] = bytes(data)

        for selected in list(expected) + ["/", "D", "P", "S/T"]:
            out = self.new_output()
            r = cli(["extract-files", archive, out, "--volume", "1", "--path", selected])
            lines = {l["path"]: l for l in report_lines(out)[1:-1] if l["path"] in expected}
            self.assertTrue(lines, selected)
            for path, line in lines.items():
                self.assertEqual((line["state"], line["detail"], line["gaps"]), expected[path], (selected, path))
                self.assertEqual(read_bytes(os.path.join(out, "files", path)), truth[path], (selected, path))
            incomplete = any(expected[p][0] != "intact" for p in lines)
            self.assertEqual(r.returncode, 2 if incomplete else 0, (selected, r.stderr))
            if selected == "/":
                self.assertEqual(set(lines), set(expected))

        stored = read_bytes(os.path.join(archive, "image-files.tsv"))
        _, rows, issues, trailer = parse_catalog(stored.decode())
        self.assertEqual((issues, trailer), ([], ["complete", str(len(rows)), "0"]))
        self.assertEqual({p: (r["state"], r["size"], r["missing"], r["detail"])
                          for (v, p, s), r in rows.items() if p in expected},
                         {p: (state, len(truth[p]), sum(g["length"] for g in gaps), detail)
                          for p, (state, detail, gaps) in expected.items()})
        states = {p: state for p, (state, _, _) in expected.items()}
        r = cli(["--porcelain", "list-files", archive])
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual({e["path"][len("volume-1/"):]: e["state"] for e in events(r.stdout) if e["e"] == "file"},
                         states)
        r = cli(["--porcelain", "search", "--root", os.path.dirname(archive), "--query", ".BIN"])
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual({e["path"][len("volume-1/"):]: e["state"] for e in events(r.stdout) if e["e"] == "file"},
                         states)
        os.remove(os.path.join(archive, "image-files.tsv"))
        r = cli(["index-image", archive])
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(read_bytes(os.path.join(archive, "image-files.tsv")), stored)

    def test_folder_chains_deeper_than_any_path_leave_the_root_file_whole(self):
        """One chain of 65 and of 70 folders (mmd; fsck.fat finds each volume clean): TOP.TXT at the
        root is intact in the capture's catalog, and extract-files writes its bytes and exits 0. The
        catalog's 64 levels and a path's 64 components stop only what lies below them."""
        chain = "/".join(f"D{level}" for level in range(1, 65))
        for name in ("deep65", "deep70"):
            with self.subTest(disk=name):
                archive = self.archive(name)
                stored = read_bytes(os.path.join(archive, "image-files.tsv")).decode()
                _, rows, issues, trailer = parse_catalog(stored)
                self.assertEqual((issues, trailer), ([], ["complete", str(len(rows)), "1"]))
                top = rows[(1, "TOP.TXT", "")]
                self.assertEqual((top["state"], top["missing"]), ("intact", 0))
                self.assertEqual({p: (r["state"], r["detail"]) for (_, p, _), r in rows.items()
                                  if r["state"] != "intact"},
                                 {chain: ("metadata-only", "image catalog depth exceeded")})
                out = self.new_output()
                r = cli(["extract-files", archive, out, "--volume", "1", "--path", "TOP.TXT"])
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(read_bytes(os.path.join(out, "files", "TOP.TXT")),
                                 read_bytes(os.path.join(self.disks, name + "-TOP.TXT")))
                r = cli(["browse", archive, "--volume", "1", "--path", chain + "/D65"])
                self.assertEqual(r.returncode, 2)
                self.assertIn(b"filesystem path is too deep", r.stderr)


if __name__ == "__main__":
    unittest.main()
