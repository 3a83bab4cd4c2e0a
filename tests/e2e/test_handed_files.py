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

from ovl_e2e import CLI, as_unprivileged, fixture_disks, helper, only_archive, open_folder, tempdir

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


if __name__ == "__main__":
    unittest.main()
