"""The guide folder a capture copies from: the build tree keeps RECOVERY.md and specs/ beside the
program, `cmake --install` puts them in share/ostrandvale under the prefix, and a capture run from
either writes an archive whose RECOVERY.md equals the packaged one and whose specs/ holds the
project's format specifications, without a warning about either. The install also puts the manual
page, made at build time from the usage text, in share/man/man1."""
import os
import re
import subprocess
import unittest

from ovl_e2e import BUILD_DIR, CLI, SOURCE_DIR, only_archive, open_folder, read_bytes, run, tempdir, write_bytes

SPECS = os.path.join(SOURCE_DIR, "specs")


def spec_files(folder):
    return {name: read_bytes(os.path.join(folder, name)) for name in sorted(os.listdir(folder))}


class InstalledGuide(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempdir()
        os.chmod(cls.work.name, 0o755)  # the capture runs as nobody when the test runs as root
        cls.prefix = os.path.join(cls.work.name, "prefix")
        installed = subprocess.run(["cmake", "--install", BUILD_DIR, "--prefix", cls.prefix],
                                   capture_output=True, timeout=300)
        assert installed.returncode == 0, installed.stdout + installed.stderr
        # A small disk image with some text and some noise, so the archive has real chunks.
        cls.image = os.path.join(cls.work.name, "disk.img")
        write_bytes(cls.image, b"Ostrandvale install test\n" * 40960 + os.urandom(1 << 20))
        os.chmod(cls.image, 0o644)

    @classmethod
    def tearDownClass(cls):
        cls.work.cleanup()

    def capture(self, cli, name):
        out = open_folder(os.path.join(self.work.name, name))
        r = run([cli, "archive", "--from-image", self.image, "--out", out, "--label", name,
                 "--skip-par2", "--skip-verify"], unprivileged=True, stdin=subprocess.DEVNULL)
        self.assertEqual(r.returncode, 0, r.stderr.decode())
        return only_archive(out), r.stderr.decode()

    def check_archive(self, archive, log, guide):
        self.assertEqual(read_bytes(os.path.join(archive, "RECOVERY.md")),
                         read_bytes(os.path.join(guide, "RECOVERY.md")))
        self.assertEqual(spec_files(os.path.join(archive, "specs")), spec_files(SPECS))
        warnings = [line for line in log.splitlines() if " WARN " in line]
        # The guide's warnings name RECOVERY.md, the specs folder or the format documents.
        about_guide = ("RECOVERY.md", "specs", "format spec")
        self.assertEqual([w for w in warnings if any(word in w for word in about_guide)], [], log)
        self.assertIn("Wrote %d format specification(s) to specs/" % len(os.listdir(SPECS)), log)

    def test_install_puts_the_program_and_its_guide_under_the_prefix(self):
        self.assertTrue(os.access(os.path.join(self.prefix, "bin", "ostrandvale-cli"), os.X_OK))
        guide = os.path.join(self.prefix, "share", "ostrandvale")
        self.assertEqual(sorted(os.listdir(guide)), ["RECOVERY.md", "specs"])
        self.assertEqual(spec_files(os.path.join(guide, "specs")), spec_files(SPECS))
        # The installed guide is the build's, and the build's is what the program embeds.
        self.assertEqual(read_bytes(os.path.join(guide, "RECOVERY.md")),
                         read_bytes(os.path.join(BUILD_DIR, "RECOVERY.md")))

    def test_the_manual_page_is_the_usage_text_and_names_every_command(self):
        page = read_bytes(os.path.join(self.prefix, "share", "man", "man1", "ostrandvale-cli.1"))
        self.assertEqual(page, read_bytes(os.path.join(BUILD_DIR, "man", "man1", "ostrandvale-cli.1")))
        usage = run([CLI, "help"], check=True).stdout.decode().splitlines()
        # The page as text: troff's escapes for minus signs and backslashes undone.
        lines = page.decode().replace("\\-", "-").replace("\\e", "\\").replace("\\&", "").splitlines()
        self.assertTrue(lines[0].startswith(".TH OSTRANDVALE-CLI 1 "), lines[0])
        self.assertIn(usage[0], lines[0])  # the program and its version
        self.assertIn(".SH NAME", lines)
        # Every line of the usage text after the name and the summary is on the page, in order:
        # section titles as section headings, the rest as the text lays them out.
        expected = []
        for line in usage[2:]:
            if not line:
                continue
            if not line.startswith(" ") and line.endswith(":"):
                title = line[:-1]
                expected.append('.SH "%s"' % ("SYNOPSIS" if title == "USAGE" else title))
            else:
                expected.append(line)
        self.assertEqual([line for line in lines if line in expected], expected)
        # Every command word the usage describes, so `man ostrandvale-cli` finds each one.
        words = [m.group(1) for m in (re.match(r"  ostrandvale-cli ([a-z0-9-]+)", line) for line in usage) if m]
        self.assertGreaterEqual(len(set(words)), 30, words)
        for word in set(words):
            self.assertTrue(any(line.startswith("  ostrandvale-cli " + word) for line in lines), word)

    def test_building_the_program_alone_makes_everything_the_install_copies(self):
        # The demo builds the program's target alone; the README's install must work after it.
        page = os.path.join(BUILD_DIR, "man", "man1", "ostrandvale-cli.1")
        kept = page + ".kept"
        os.rename(page, kept)
        try:
            built = subprocess.run(["cmake", "--build", BUILD_DIR, "--target", "ostrandvale-cli"],
                                   capture_output=True, timeout=600)
            self.assertEqual(built.returncode, 0, built.stdout + built.stderr)
            self.assertTrue(os.path.exists(page), "building the program makes its manual page")
            root = os.path.join(self.work.name, "destdir")
            installed = subprocess.run(["cmake", "--install", BUILD_DIR, "--prefix", "/usr/local"],
                                       capture_output=True, timeout=300, env=dict(os.environ, DESTDIR=root))
            self.assertEqual(installed.returncode, 0, installed.stdout + installed.stderr)
            for path in ("bin/ostrandvale-cli", "share/man/man1/ostrandvale-cli.1", "share/ostrandvale/RECOVERY.md"):
                self.assertTrue(os.path.exists(os.path.join(root, "usr", "local", path)), path)
        finally:
            if os.path.exists(page):
                os.remove(kept)
            else:
                os.rename(kept, page)

    def test_capture_from_the_installed_copy(self):
        archive, log = self.capture(os.path.join(self.prefix, "bin", "ostrandvale-cli"), "installed")
        self.check_archive(archive, log, os.path.join(self.prefix, "share", "ostrandvale"))

    def test_capture_from_the_build_tree(self):
        archive, log = self.capture(CLI, "build-tree")
        self.check_archive(archive, log, os.path.dirname(CLI))

    def test_a_moved_installation_still_finds_its_guide(self):
        moved = os.path.join(self.work.name, "moved")
        subprocess.run(["cp", "-a", self.prefix, moved], check=True)
        archive, log = self.capture(os.path.join(moved, "bin", "ostrandvale-cli"), "moved")
        self.check_archive(archive, log, os.path.join(moved, "share", "ostrandvale"))


if __name__ == "__main__":
    unittest.main()
