"""The main job, tools/run-demo.sh, as a new user runs it: it builds the program alone (not the
tests and benchmarks, most of the tree), then captures the demo disk, verifies, browses and
extracts from it."""
import os
import subprocess
import unittest

from ovl_e2e import BUILD_DIR, SOURCE_DIR

SCRIPT = os.path.join(SOURCE_DIR, "tools", "run-demo.sh")


@unittest.skipIf(os.geteuid() != 0, "skipped: the demo installs what it needs as root")
@unittest.skipIf(os.path.realpath(BUILD_DIR) != os.path.realpath(os.path.join(SOURCE_DIR, "build")),
                 "skipped: the demo builds in the source's build folder, and these tests run another")
class RunDemo(unittest.TestCase):
    def test_builds_only_the_program_then_walks_the_demo(self):
        env = dict(os.environ)
        env.pop("OVL_DEMO_KEEP", None)
        r = subprocess.run(["bash", SCRIPT], capture_output=True, timeout=900, env=env)
        out = r.stdout.decode("utf-8", "replace")
        self.assertEqual(r.returncode, 0, out + r.stderr.decode("utf-8", "replace"))
        builds = [line for line in out.splitlines() if line.startswith("$ cmake --build")]
        self.assertEqual(builds, ["$ cmake --build build --target ostrandvale-cli"])
        for step in ("$ ostrandvale-cli archive --from-image demo-disk.img", "$ ostrandvale-cli verify",
                     "$ ostrandvale-cli browse", "$ ostrandvale-cli extract-files", "$ ostrandvale-cli list-files"):
            self.assertIn(step, out)
        # Both partitions gave a file and a folder.
        extracted = [line for line in out.splitlines() if line.startswith("extracted/volume-")]
        self.assertGreaterEqual(len({line.split("/")[1] for line in extracted}), 2, out)


if __name__ == "__main__":
    unittest.main()
