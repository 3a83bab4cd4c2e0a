"""browse, extract-files and catalog-files on NTFS volumes made by mkntfs and filled through
ntfs-3g (tools/make_ntfs_fixtures.py; needs /dev/fuse): browse lists what the mounted volume and
fls -r -p show, extract-files writes every file and named stream with the SHA-256 that ntfs-3g
(and icat, for the files it was asked about) reads, catalog-files marks them intact with the
streams as stream entries; compressed files and symbolic links are listed with their reasons."""
import hashlib
import os
import unittest

from ovl_e2e import events
from reader_volumes import ReaderVolumes, cli, image_volumes, whole_image_volume
from test_extract_files import host_tree, report_lines
from test_image_catalog import parse_catalog

COMPRESSED_REASON = "compressed or encrypted NTFS data is not supported yet"
# Names of names.img that NTFS and Linux hold but a Windows host does not, as the reader lists them.
ESCAPED = {"odd/trailing dot.": "odd/trailing dot%2E", "odd/trailing space ": "odd/trailing space%20",
           "odd/aux": "odd/%61ux", "odd/50%2E": "odd/50%252E"}
REPARSE_REASON = "NTFS reparse points are not extracted or followed"


def written_component(name):
    """The component an extraction writes for a name longer than Linux's 255 bytes: a prefix cut
    between characters and 16 hex digits of the name's SHA-256."""
    raw = name.encode("utf-8")
    if len(raw) <= 255:
        return name
    cut = 255 - 25
    while raw[cut] & 0xC0 == 0x80:
        cut -= 1
    return raw[:cut].decode("utf-8") + "~" + hashlib.sha256(raw).hexdigest()[:16]


def read_truth(path):
    """({path: None for a folder, (size, sha256) for a file}, {(path, stream): (size, sha256)})
    from the "<name>.tree" lines."""
    entries, streams = {}, {}
    with open(path, encoding="utf-8") as f:
        for line in f.read().splitlines():
            fields = line.split("\t")
            if fields[0] == "s":
                owner, _, stream = fields[1].partition(":")
                streams[(owner, stream)] = (int(fields[2]), fields[3])
            else:
                entries[fields[1]] = None if fields[0] == "d" else (int(fields[2]), fields[3])
    return entries, streams


class NtfsVolumes(ReaderVolumes, unittest.TestCase):
    FIXTURES = "make_ntfs_fixtures.py"
    TOOLS = ("mkntfs", "ntfs-3g", "fusermount", "fls", "icat")
    NEEDS_ROOT = "filling NTFS volumes through ntfs-3g"

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.truth, cls.streams = read_truth(os.path.join(cls.disks, "ntfs.tree"))

    def browse(self, name, folder):
        r = cli(["--porcelain", "browse", self.archive(name), "--volume", "1", "--path", folder or "/"])
        self.assertEqual(r.returncode, 0, r.stderr)
        return [e for e in events(r.stdout) if e["e"] == "image-file"]

    def test_the_volume_is_named_ntfs(self):
        self.assertEqual(image_volumes(self.archive("ntfs")), whole_image_volume(self.image("ntfs"), "NTFS"))

    def test_browse_lists_each_folder_as_the_mount_and_fls_show_it(self):
        with open(os.path.join(self.disks, "ntfs.fls"), encoding="utf-8") as f:
            fls = [p for p in f.read().splitlines() if ":" not in p]  # fls lists streams as paths too
        self.assertEqual(sorted(self.truth), sorted(fls))
        listed_all = self.check_listing(self.archive("ntfs"), self.truth)
        self.assertEqual(set(listed_all), set(self.truth))

    def test_extract_files_writes_every_file_and_stream_as_ntfs_3g_and_icat_read_it(self):
        out = os.path.join(self.outputs, "ntfs")
        r = cli(["--porcelain", "extract-files", self.archive("ntfs"), out, "--volume", "1", "--path", "/"])
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(host_tree(os.path.join(out, "files")),
                         {p: (None if v is None else v[1]) for p, v in self.truth.items()})
        lines = report_lines(out)
        self.assertEqual(lines[0]["filesystem"], "NTFS")
        files = {l["path"]: l for l in lines[1:-1] if l["kind"] == "file"}
        self.assertEqual({p: (l["size"], l["output_sha256"]) for p, l in files.items()},
                         {p: v for p, v in self.truth.items() if v is not None})
        streams = {(l["path"], l["stream_name"]): l for l in lines[1:-1] if l["kind"] == "stream"}
        self.assertEqual({k: (l["size"], l["output_sha256"]) for k, l in streams.items()}, self.streams)
        for l in list(files.values()) + list(streams.values()):
            self.assertEqual((l["state"], l["gaps"]), ("intact", []), l["path"])
        self.assertGreaterEqual(sum(r["length"] for r in files["sparse.bin"]["logical_zero_ranges"]), 1 << 20)
        with open(os.path.join(self.disks, "ntfs.icat"), encoding="utf-8") as f:
            for line in f.read().splitlines():
                path, digest = line.split("\t")
                owner, _, stream = path.partition(":")
                got = streams[(owner, stream)] if stream else files[path]
                self.assertEqual(got["output_sha256"], digest, path)
        self.assertEqual(lines[-1]["complete"], True)

    def test_the_catalog_lists_every_entry_intact_and_streams_as_stream_entries(self):
        r = cli(["catalog-files", self.archive("ntfs")])
        self.assertEqual(r.returncode, 0, r.stderr)
        _, rows, issues, trailer = parse_catalog(r.stdout.decode())
        self.assertEqual(issues, [])
        listed = {(path, stream): row for (volume, path, stream), row in rows.items() if volume == 1 and path}
        expected = {(p, ""): ("directory", "intact", None) if v is None else ("file", "intact", v[0])
                    for p, v in self.truth.items()}
        expected.update({k: ("stream", "intact", v[0]) for k, v in self.streams.items()})
        self.assertEqual({k: (row["kind"], row["state"], row["size"] if row["kind"] != "directory" else None)
                          for k, row in listed.items()}, expected)
        self.assertEqual(trailer, ["complete", str(len(rows)), "0"])

    def test_names_a_windows_host_refuses_are_listed_escaped_and_extracted(self):
        # A final dot or space, a device name, case-only twins, a name that reads as an escape and
        # names of 270 and 300 bytes: every folder lists and extracts.
        truth, _ = read_truth(os.path.join(self.disks, "names.tree"))
        listed_truth = {ESCAPED.get(p, p): v for p, v in truth.items()}
        self.check_listing(self.archive("names"), listed_truth)
        r = cli(["browse", self.archive("names"), "--volume", "1", "--path", "odd"])
        self.assertEqual(r.returncode, 0, r.stderr)
        note = r.stderr.decode()
        self.assertIn("shown and extracted with %XX escapes: ", note)
        for escaped in ESCAPED.values():
            self.assertIn(escaped, note)
        for kept in ("odd/Readme.txt", "odd/README.TXT", "odd/plain.txt"):
            self.assertNotIn(kept, note)
            self.assertIn(kept, r.stdout.decode())

        out = self.new_output()
        r = cli(["extract-files", self.archive("names"), out, "--volume", "1", "--path", "/"])
        self.assertEqual(r.returncode, 0, r.stderr)
        written = {p: "/".join(written_component(c) for c in p.split("/")) for p in listed_truth}
        self.assertEqual(host_tree(os.path.join(out, "files")),
                         {written[p]: (None if v is None else v[1]) for p, v in listed_truth.items()})
        lines = {l["path"]: l for l in report_lines(out)[1:-1]}
        self.assertEqual(set(lines), set(listed_truth))
        for path, line in lines.items():
            if written[path] == path:
                self.assertNotIn("output_path", line, path)
            else:
                self.assertEqual(line["output_path"], "files/" + written[path], path)
            if line["kind"] == "file":
                self.assertEqual((line["state"], line["output_sha256"]), ("intact", listed_truth[path][1]), path)
        self.assertFalse(os.path.exists(os.path.join(out, "INCOMPLETE.txt")))

    def test_compressed_files_and_symbolic_links_are_listed_with_their_reasons(self):
        listed = {e["path"]: e.get("unsupported_reason", "")
                  for folder in ("", "packed") for e in self.browse("special", folder)}
        self.assertEqual(listed, {"plain.txt": "", "packed": "", "packed/squeezable.txt": COMPRESSED_REASON,
                                  "symbolic": REPARSE_REASON})
        r = cli(["--porcelain", "extract-files", self.archive("special"), os.path.join(self.outputs, "special"),
                 "--volume", "1", "--path", "/"])
        self.assertNotEqual(r.returncode, 0)
        self.assertIn(f"packed/squeezable.txt: {COMPRESSED_REASON}", r.stderr.decode())


if __name__ == "__main__":
    unittest.main()
