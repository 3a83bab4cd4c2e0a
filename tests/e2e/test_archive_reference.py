"""Every file a capture writes (archive chunks, PAR2 sets, manifest, lists, summary, log, map,
journal) is the same as in the committed reference, apart from the times, ids, host and paths a
capture records. The chunks depend on the zstd library, so the test is skipped when it is not
the version the reference was made with. The reference is rewritten with
tools/make_archive_reference.py only when a change of the written files is intended."""
import difflib
import os
import unittest

from ovl_e2e import CLI, SOURCE_DIR, tempdir
from archive_reference import CASES, capture, describe, libzstd_of

REFERENCE = os.path.join(SOURCE_DIR, "tests", "e2e", "reference")


class WrittenFilesMatchTheReference(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempdir()
        os.chmod(cls.work.name, 0o755)

    @classmethod
    def tearDownClass(cls):
        cls.work.cleanup()

    def test_every_file_of_every_case_matches(self):
        library = wanted = None  # the unfinished capture writes no RECOVERY.md naming the library
        for name in CASES:
            with self.subTest(case=name):
                root = os.path.join(self.work.name, name)
                written = describe(root, capture(CLI, root, name))
                with open(os.path.join(REFERENCE, name + ".txt")) as f:
                    expected = f.read()
                library, wanted = libzstd_of(written) or library, libzstd_of(expected) or wanted
                if library != wanted:
                    self.skipTest("the reference was made with libzstd %s, this build uses %s: compressed "
                                  "bytes differ between versions" % (wanted, library))
                if written != expected:
                    diff = difflib.unified_diff(expected.splitlines(), written.splitlines(), "reference",
                                                "written", lineterm="", n=2)
                    self.fail("case %s differs from the reference:\n%s" % (name, "\n".join(list(diff)[:200])))


if __name__ == "__main__":
    unittest.main()
