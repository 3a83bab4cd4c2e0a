"""Files that root is handed are read once, through one descriptor: the image a capture reads (each
segment of an E01 set once), each file of a --provenance-dir (below the folder's descriptor, no
link followed) and each file index-files hashes (below the mounted root's descriptor). A name
swapped for a link after the run has begun then leads nowhere; strace shows every open."""
import glob
import os
import re
import shutil
import subprocess
import unittest

from ovl_e2e import CLI, as_unprivileged, fixture_disks, only_archive, open_folder, tempdir

# open("path", ...), openat(dirfd, "path", ...), openat2(dirfd, "path", {...}, size).
OPEN_CALL = re.compile(r'\b(open|openat|openat2|creat)\((?:[^,"]+, )?"((?:[^"\\]|\\.)*)"(.*)$')


def traced_opens(argv, log):
    """Runs `argv` under strace; returns its result and every open as (call, path, rest of line)."""
    r = subprocess.run(["strace", "-f", "-qq", "-s", "4096", "-e", "trace=open,openat,openat2,creat", "-o", log] +
                       argv, capture_output=True, stdin=subprocess.DEVNULL, timeout=300)
    opens = []
    with open(log) as f:
        for line in f:
            found = OPEN_CALL.search(line)
            if found:
                opens.append(found.groups())
    return r, opens


def missing_requirement():
    if os.geteuid() != 0:
        return "these are root's cases"
    if shutil.which("strace") is None:
        return "strace is not installed"
    return None


class HandedFilesAreOpenedOnce(unittest.TestCase):
    def setUp(self):
        why = missing_requirement()
        if why:
            self.skipTest("skipped: " + why)
        self.work = tempdir()
        self.addCleanup(self.work.cleanup)
        os.chmod(self.work.name, 0o755)

    def assert_opened_only_below_its_folder(self, opens, folder, relative):
        """No open names folder/relative by a path; it is opened as `relative` below the folder's
        descriptor, following no link. (The archive's own copies share the name, below their own
        folder.)"""
        by_path = [o for o in opens if o[1].endswith(os.path.join(os.path.basename(folder), relative))]
        self.assertEqual(by_path, [], "opened by its path: " + relative)
        below = [o for o in opens if o[0] == "openat2" and o[1] == relative]
        self.assertNotEqual(below, [], "never opened below its folder: " + relative)
        for _, _, rest in below:
            self.assertIn("RESOLVE_NO_SYMLINKS", rest, relative)
            self.assertIn("RESOLVE_BENEATH", rest, relative)

    def test_the_image_and_each_segment_of_an_e01_set_are_opened_once_for_the_whole_capture(self):
        fixtures = fixture_disks("make_container_fixtures.py", os.path.join(self.work.name, "fixtures"))
        cases = [
            # (name, image, run as root; containers are imported without root)
            ("a raw image captured by root", "raw.img", True),
            ("a VHDX", "vhdx-dynamic-1m.vhdx", False),
            ("an E01 set of several segments", "e01-fast-multi/image.E01", False),
        ]
        for name, image, as_root in cases:
            with self.subTest(name):
                image = os.path.join(fixtures, image)
                if not os.path.exists(image):
                    self.skipTest("skipped: the fixture %s could not be made here" % image)
                segments = sorted(glob.glob(image[:-2] + "[0-9][0-9]")) if image.endswith(".E01") else [image]
                out = open_folder(os.path.join(self.work.name, "out-" + os.path.basename(image)))
                argv = [CLI, "archive", "--from-image", image, "--out", out, "--chunk-size-gib", "1",
                        "--frame-span-mib", "64"]
                r, opens = traced_opens(argv if as_root else as_unprivileged(argv),
                                        os.path.join(self.work.name, "trace-" + os.path.basename(image)))
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertIsNotNone(only_archive(out))
                for segment in segments:
                    self.assertEqual(len([o for o in opens if o[1] == segment]), 1, segment)

    def test_a_provenance_file_is_opened_below_its_listed_folder_without_following_a_link(self):
        image = os.path.join(self.work.name, "disk.img")
        with open(image, "wb") as f:
            f.write(os.urandom(1 << 20))
        folder = os.path.join(self.work.name, "material")
        files = {"label.jpg": b"label\n", os.path.join("scans", "receipt.pdf"): b"receipt\n"}
        for relative, data in files.items():
            os.makedirs(os.path.dirname(os.path.join(folder, relative)), exist_ok=True)
            with open(os.path.join(folder, relative), "wb") as f:
                f.write(data)
        out = open_folder(os.path.join(self.work.name, "out"))
        r, opens = traced_opens([CLI, "archive", "--from-image", image, "--out", out, "--provenance-dir", folder,
                                 "--skip-par2", "--chunk-size-gib", "1", "--frame-span-mib", "64"],
                                os.path.join(self.work.name, "trace"))
        self.assertEqual(r.returncode, 0, r.stderr)
        for relative, data in files.items():
            with open(os.path.join(only_archive(out), "provenance", relative), "rb") as f:
                self.assertEqual(f.read(), data)
            self.assert_opened_only_below_its_folder(opens, folder, relative)

    def test_index_files_hashes_each_file_below_the_mounted_root_it_listed(self):
        image = os.path.join(self.work.name, "disk.img")
        with open(image, "wb") as f:
            f.write(os.urandom(1 << 20))
        out = open_folder(os.path.join(self.work.name, "out"))
        made = subprocess.run([CLI, "archive", "--from-image", image, "--out", out, "--skip-par2"],
                              capture_output=True, stdin=subprocess.DEVNULL)
        self.assertEqual(made.returncode, 0, made.stderr)
        archive = only_archive(out)
        tree = os.path.join(self.work.name, "mounted")
        os.makedirs(os.path.join(tree, "sub"))
        for relative, data in (("a.txt", b"a\n"), ("sub/b.txt", b"b\n")):
            with open(os.path.join(tree, relative), "wb") as f:
                f.write(data)
        # A link inside the tree is still followed to the file it names, listed once.
        os.symlink("sub/b.txt", os.path.join(tree, "to-b.txt"))
        r, opens = traced_opens([CLI, "index-files", archive, tree], os.path.join(self.work.name, "trace"))
        self.assertEqual(r.returncode, 0, r.stderr)
        with open(os.path.join(archive, "files.sha256")) as f:
            listed = sorted(line.split("  ", 1)[1].rstrip("\n") for line in f)
        self.assertEqual(listed, ["a.txt", "sub/b.txt"])
        for relative in ("a.txt", "sub/b.txt"):
            self.assert_opened_only_below_its_folder(opens, tree, relative)


if __name__ == "__main__":
    unittest.main()
