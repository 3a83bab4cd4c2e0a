"""Durable writing across crashes and concurrent writers.

Runs tests/helpers/durable_write_probe: an atomic write killed with SIGKILL at every system-call
stop of the writer, the exhaustion of temporary names, and eight processes appending at once.
"""
import os
import re
import subprocess
import tempfile
import unittest

from ovl_e2e import helper

PROBE = helper("durable_write_probe")


def probe(*args):
    done = subprocess.run([PROBE, *args], capture_output=True, timeout=120)
    return done.returncode, done.stdout.decode().strip(), done.stderr.decode()


class AtomicWriteCrashTest(unittest.TestCase):
    def run_until_complete(self, old):
        with tempfile.TemporaryDirectory() as root:
            target = os.path.join(root, "MANIFEST.sha256")
            source = os.path.join(root, "..source")
            new = bytes((i * 7 + 3) & 0xFF for i in range(3 * 1024 * 1024 + 17))
            with open(source, "wb") as f:
                f.write(new)
            outcomes = set()
            for stop in range(1, 1000):
                for name in os.listdir(root):
                    if name not in ("..source",):
                        os.remove(os.path.join(root, name))
                if old is not None:
                    with open(target, "wb") as f:
                        f.write(old)
                code, out, err = probe("crash", target, str(stop), source)
                self.assertEqual(code, 0, err)
                words = out.split()
                pid = words[1]
                if os.path.exists(target):
                    with open(target, "rb") as f:
                        content = f.read()
                    self.assertIn(content, (old, new), f"mixed bytes after {out}")
                    state = "new" if content == new else "old"
                else:
                    self.assertIsNone(old, f"target lost after {out}")
                    state = "missing"
                leftovers = sorted(set(os.listdir(root)) - {"..source", "MANIFEST.sha256"})
                for name in leftovers:
                    self.assertEqual(name, f"MANIFEST.sha256.ostrandvale-tmp.{pid}.0", out)
                outcomes.add((state, bool(leftovers)))
                if words[0] == "completed":
                    self.assertEqual((state, leftovers), ("new", []))
                    return outcomes
            self.fail("the write never completed")

    def test_a_kill_at_any_stop_leaves_old_or_new_bytes(self):
        old = b"old checksum list\n" * 500
        outcomes = self.run_until_complete(old)
        # Before the temporary, while it exists, and after the rename.
        self.assertEqual(outcomes, {("old", False), ("old", True), ("new", False)})

    def test_a_first_write_killed_leaves_no_target_or_the_whole_one(self):
        outcomes = self.run_until_complete(None)
        self.assertEqual(outcomes, {("missing", False), ("missing", True), ("new", False)})


class TemporaryNameTest(unittest.TestCase):
    def test_one_hundred_taken_names_exhaust_the_attempts(self):
        with tempfile.TemporaryDirectory() as root:
            target = os.path.join(root, "SUMMARY.txt")
            code, out, err = probe("collide", target, "100")
            self.assertEqual(code, 2, err)
            self.assertEqual(out, "could not allocate a unique temporary file for collision test")
            self.assertFalse(os.path.exists(target))
            self.assertEqual(len(os.listdir(root)), 100)

    def test_each_attempt_takes_the_next_counter(self):
        with tempfile.TemporaryDirectory() as root:
            target = os.path.join(root, "SUMMARY.txt")
            code, out, err = probe("collide", target, "99")
            self.assertEqual((code, out), (0, "ok"), err)
            with open(target) as f:
                self.assertEqual(f.read(), "collision test\n")
            names = os.listdir(root)
            self.assertEqual(len(names), 100)
            self.assertTrue(all(re.fullmatch(r"SUMMARY\.txt(\.ostrandvale-tmp\.\d+\.\d+)?", n) for n in names))


class AppendLockedTest(unittest.TestCase):
    def test_eight_writers_lose_and_interleave_nothing(self):
        writers, count = 8, 1000
        with tempfile.TemporaryDirectory() as root:
            path = os.path.join(root, "history.tsv")
            procs = [subprocess.Popen([PROBE, "append", path, str(w), str(count)],
                                      stderr=subprocess.PIPE) for w in range(writers)]
            for p in procs:
                _, err = p.communicate(timeout=300)
                self.assertEqual(p.returncode, 0, err.decode())
            with open(path, "rb") as f:
                lines = f.read().split(b"\n")
            self.assertEqual(lines[-1], b"")
            lines = lines[:-1]
            self.assertEqual(len(lines), writers * count)
            next_seq = [0] * writers
            pattern = re.compile(rb"writer=(\d+) seq=(\d+) ([a-z]*)")
            for line in lines:
                m = pattern.fullmatch(line)
                self.assertIsNotNone(m, line[:80])
                w, seq, body = int(m.group(1)), int(m.group(2)), m.group(3)
                self.assertEqual(seq, next_seq[w])
                next_seq[w] += 1
                self.assertEqual(len(body), (seq * 977 + w * 131) % 9000)
                self.assertEqual(body, bytes([ord("a") + w]) * len(body))
            self.assertEqual(next_seq, [count] * writers)


if __name__ == "__main__":
    unittest.main()
