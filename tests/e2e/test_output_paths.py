"""An output named through a link and ".." ("dl/..", where dl leads to a folder elsewhere) lands
where the kernel resolves that path, the folder above the link's target, not in the working
folder; every later step of the command finds it there, and the path the command prints leads to
it. One small FAT image (mkfs.fat, mtools) and one archive of it serve every row."""
import os
import re
import shutil
import subprocess
import unittest

from ovl_e2e import CLI, MiB, assert_catalog_made, capture_image, only_archive, run, status, tempdir

ROOT = os.geteuid() == 0
MTOOLS_ENV = dict(os.environ, MTOOLS_SKIP_CHECK="1", LANG="C.UTF-8", LC_ALL="C.UTF-8")


def give_to_nobody(path):
    if ROOT:
        subprocess.run(["chown", "-R", "65534:65534", path], check=True)


class OutputThroughALinkAndDotDot(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        for tool in ("mkfs.fat", "mcopy"):
            if shutil.which(tool) is None:
                raise unittest.SkipTest(f"skipped: {tool} is not installed")
        cls.work = tempdir()
        work = os.path.realpath(cls.work.name)
        os.chmod(work, 0o755)
        cls.image = os.path.join(work, "card.img")
        with open(cls.image, "wb") as f:
            f.truncate(4 * MiB)
        subprocess.run(["mkfs.fat", cls.image], check=True, capture_output=True)
        readme = os.path.join(work, "readme.txt")
        with open(readme, "wb") as f:
            f.write(b"hello\n")
        subprocess.run(["mcopy", "-i", cls.image, readme, "::/"], check=True, capture_output=True, env=MTOOLS_ENV)
        # The working folder holds the archive and the link; the link leads to else/deep, so
        # "dl/.." is else, which the kernel reaches and a lexical tidy-up would take for here.
        cls.place = os.path.join(work, "place")
        cls.here = os.path.join(cls.place, "here")
        cls.elsewhere = os.path.join(cls.place, "else")
        os.makedirs(os.path.join(cls.elsewhere, "deep"))
        os.makedirs(os.path.join(cls.here, "shelf"))
        give_to_nobody(cls.place)
        made = capture_image(cls.image, os.path.join(work, "made"), par2=True, catalog=True)
        subprocess.run(["cp", "-a", made, os.path.join(cls.here, "shelf", "archive")], check=True)
        os.symlink(os.path.join(cls.elsewhere, "deep"), os.path.join(cls.here, "dl"))

    @classmethod
    def tearDownClass(cls):
        cls.work.cleanup()

    def clear(self, kept):
        """Takes away what the last run left in the working folder and in else."""
        for folder, names in ((self.here, kept), (self.elsewhere, ["deep"])):
            for name in set(os.listdir(folder)) - set(names):
                path = os.path.join(folder, name)
                shutil.rmtree(path) if os.path.isdir(path) and not os.path.islink(path) else os.remove(path)

    def test_every_output_lands_where_the_kernel_resolves_its_path(self):
        archive = "shelf/archive"
        rows = [
            # (command line, what it makes in else, where the printed path of its first component
            # stands: a pattern's group 1)
            ("archive --from-image " + self.image + " --out dl/.. --zstd-level 1", "archive-*",
             r"Archive complete: (\S+)"),
            ("export-bag %s dl/../bag" % archive, "bag/bagit.txt", r"Wrote bag: (\S+)"),
            ("extract-files %s dl/../files --volume 1 --path readme.txt" % archive, "files/files/readme.txt", None),
            ("extract %s dl/../image.img" % archive, "image.img", r"Extracted raw image: (\S+)"),
            ("report %s --out dl/../report.html" % archive, "report.html", None),
            ("verify %s --history dl/../hx/h.jsonl" % archive, "hx/h.jsonl", None),
            ("health %s --history dl/../hx/h.jsonl" % archive, "hx/h.jsonl", None),
            ("scheduled-health --root shelf --history dl/../hx/h.jsonl", "hx/h.jsonl", None),
        ]
        before = sorted(os.listdir(self.here))
        for line, made, printed in rows:
            with self.subTest(line):
                self.clear(before)
                r = run([CLI] + line.split(), unprivileged=True, cwd=self.here, stdin=subprocess.DEVNULL,
                        timeout=600)
                log = r.stderr.decode(errors="replace")
                self.assertEqual(r.returncode, 0, log)
                self.assertEqual(sorted(os.listdir(self.here)), before)
                if made == "archive-*":
                    made = os.path.basename(only_archive(self.elsewhere))
                    target = os.path.join(self.elsewhere, made)
                    # The capture's later steps found it: its catalog, its PAR2 sets and its check.
                    assert_catalog_made(target, log)
                    self.assertEqual(status(target)["state"], "complete")
                    self.assertIn("Verify OK", log)
                    self.assertEqual(run([CLI, "verify", "dl/../" + made], unprivileged=True,
                                         cwd=self.here).returncode, 0)
                target = os.path.join(self.elsewhere, made)
                self.assertTrue(os.path.isfile(target) or os.path.isdir(target), os.listdir(self.elsewhere))
                if printed is not None:
                    found = re.search(printed, log)
                    self.assertIsNotNone(found, log)
                    shown = os.path.join(self.here, found.group(1))
                    output = os.path.join(self.elsewhere, made.split("/")[0])
                    self.assertTrue(os.path.exists(shown) and os.path.samefile(shown, output), found.group(1))

    def test_repair_tells_the_archive_from_a_replica_of_its_name_beside_the_link(self):
        # dl/../archive is else/archive; the replica "archive" in the working folder is another.
        primary, replica = os.path.join(self.elsewhere, "archive"), os.path.join(self.here, "archive")
        self.addCleanup(shutil.rmtree, primary)
        self.addCleanup(shutil.rmtree, replica)
        for copy in (primary, replica):
            subprocess.run(["cp", "-a", os.path.join(self.here, "shelf", "archive"), copy], check=True)
        chunk = next(os.path.join(primary, n) for n in sorted(os.listdir(primary)) if n.endswith(".part0001"))
        with open(chunk, "r+b") as f:
            f.write(bytes(os.path.getsize(chunk)))  # past what its PAR2 set can mend
        r = run([CLI, "repair", "dl/../archive", "--replica", "archive"], unprivileged=True, cwd=self.here,
                stdin=subprocess.DEVNULL)
        log = r.stderr.decode(errors="replace")
        self.assertEqual(r.returncode, 0, log)
        # Mended from the replica, not from the archive's own PAR2 set after the replica was taken
        # for the damaged archive.
        self.assertIn("from replica " + replica + "\n", log)
        self.assertEqual(run([CLI, "verify", primary], unprivileged=True).returncode, 0)


if __name__ == "__main__":
    unittest.main()
