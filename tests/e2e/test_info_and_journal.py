"""The capture journal as other tools see it, and the info command over journals and manifests."""
import hashlib
import json
import os
import subprocess
import sys
import tomllib
import unittest

from ovl_e2e import CLI, events, helper, run, tempdir


# Holds the lock of the folder named by its argument, as a running capture does, until its input ends.
HOLD_FOLDER_LOCK = """
import fcntl, os, sys
held = os.open(sys.argv[1], os.O_RDONLY | os.O_DIRECTORY)
fcntl.flock(held, fcntl.LOCK_EX)
print("held", flush=True)
sys.stdin.read()
"""


def fixture(*args):
    r = run([helper("capture_fixture")] + list(args))
    assert r.returncode == 0, r.stderr
    return r


def canonical_id(m):
    """The replica compatibility id, computed from the manifest's TOML independently."""
    def field(key, value):
        value = str(value).encode()
        return key.encode() + b":" + str(len(value)).encode() + b":" + value + b"\n"
    text = field("schema", "ostr-drive-vale-replica-v1")
    text += field("raw_image_size", m["integrity"]["raw_image_size"])
    text += field("raw_image_sha256", m["integrity"]["raw_image_sha256"].lower())
    text += field("compression", m["format"]["compression"])
    text += field("chunk_size", m["format"]["chunk_size"])
    text += field("image_base_name", m["format"]["image_base_name"])
    text += field("chunk_count", len(m["chunks"]))
    for i, c in enumerate(m["chunks"]):
        text += field("chunk[%d].filename" % i, c["filename"])
        text += field("chunk[%d].compressed_size" % i, c["compressed_size"])
        text += field("chunk[%d].raw_covered" % i, c["raw_covered"])
        text += field("chunk[%d].sha256" % i, c["sha256"].lower())
    return hashlib.sha256(text).hexdigest()


class JournalFile(unittest.TestCase):
    def test_written_journals_are_toml(self):
        with tempdir() as d:
            fixture("journal", d, "drive")
            with open(os.path.join(d, "capture-state.toml"), "rb") as f:
                j = tomllib.load(f)
            self.assertEqual(j["schema_version"], 1)
            self.assertEqual(j["state"], "capturing")
            self.assertEqual(j["source"]["drive_number"], 2)
            self.assertEqual(j["options"]["label"], 'Old "Family" PC')
            self.assertEqual(j["options"]["notes"], "from the attic\nsecond line")
            self.assertEqual(j["options"]["compression_long_distance"], True)
            self.assertEqual([c["filename"] for c in j["chunks"]],
                             ["image.img.zst.part0001", "image.img.zst.part0002"])
            self.assertEqual(sum(c["raw_covered"] for c in j["chunks"]), j["raw_committed"])
            self.assertEqual(j["read_errors"], [{"offset": 4096, "length": 512, "attempts": 3,
                                                 "last_error": "errno 5: Input/output error"}])
            self.assertEqual(j["snapshots"][0]["mount_points"], "/mnt/a; /mnt/b")
            self.assertEqual(j["transaction"]["final_filename"], "image.img.zst.part0003")
            self.assertEqual(set(j), {"schema_version", "archive_id", "created_utc", "updated_utc", "machine",
                                      "state", "state_detail", "raw_committed", "source", "options", "rescue",
                                      "consistency", "transaction", "chunks", "read_errors", "snapshots"})
        with tempdir() as d:
            fixture("journal", d, "image")
            with open(os.path.join(d, "capture-state.toml"), "rb") as f:
                j = tomllib.load(f)
            self.assertEqual(j["source"]["bus_type"], "ImageFile")
            self.assertEqual(j["source"]["drive_number"], -1)
            self.assertNotIn("chunks", j)

    def test_each_new_read_error_is_announced_once(self):
        r = run([helper("capture_fixture"), "--porcelain", "read-errors"])
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(events(r.stdout), [
            {"e": "read-error", "offset": 512, "length": 512, "count": 1},
            {"e": "read-error", "offset": 512, "length": 256, "count": 2},
        ])


class InfoOfAJournal(unittest.TestCase):
    def test_console_lines_and_event(self):
        with tempdir() as d:
            fixture("journal", d, "drive")
            r = run([CLI, "info", d])
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertEqual(r.stdout.decode().split("\n"), [
                "archive=" + d, "status=capturing",
                "capture_id=0f1e2d3c-4b5a-4978-8877-665544332211",
                "raw_committed=2097152", "raw_source_size=3145728", "chunks=2", "resumable=1", ""])

            with open(os.path.join(d, "ARCHIVE_STATUS.txt"), "w") as f:
                f.write("state=interrupted\nupdated_utc=2024-05-01T09:42:00Z\n")
            r = run([CLI, "--porcelain", "info", d])
            self.assertEqual(r.returncode, 0, r.stderr)
            evs = events(r.stdout)
            self.assertEqual([e["e"] for e in evs], ["hello", "result", "done"])
            result = evs[1]
            self.assertEqual(list(result.items()), [
                ("e", "result"), ("cmd", "info"), ("archive", d), ("status", "interrupted"),
                ("status_updated_utc", "2024-05-01T09:42:00Z"),
                ("capture_id", "0f1e2d3c-4b5a-4978-8877-665544332211"),
                ("archive_id", "0f1e2d3c-4b5a-4978-8877-665544332211"),
                ("capture_utc", "2024-05-01T09:30:00Z"), ("hostname", "WORKBENCH"),
                ("label", 'Old "Family" PC'), ("notes", "from the attic\nsecond line"),
                ("drive_number", 2), ("drive_model", "WDC WD10EZEX"), ("drive_serial", "WD-123"),
                ("drive_bus", "usb"), ("drive_size_bytes", 3145728), ("raw_image_size", 2097152),
                ("raw_source_size", 3145728), ("compressed_size", 700000), ("chunks", 2), ("read_errors", 1),
                ("files_index", False), ("skipped_report", False), ("resumable", True),
                ("rescue_mode", "none"), ("consistency", "strict")])

    def test_a_capture_another_process_runs_shows_its_state_and_is_not_resumable(self):
        """While a capture runs (another open of its folder holds the lock), info shows the status
        file's word, else the journal's state word, and never offers to resume it."""
        cases = [
            # journal state, status file (None: none), the status word shown
            ("capturing", None, "capturing"),
            ("paused", None, "paused"),
            ("capturing", "state=\nupdated_utc=2024-05-01T09:42:00Z\n", "capturing"),
            ("capturing", "state=in_progress\n", "in_progress"),
        ]
        for state, status_file, word in cases:
            with self.subTest(state=state, status_file=status_file), tempdir() as d:
                fixture("journal", d, "drive")
                path = os.path.join(d, "capture-state.toml")
                with open(path, "rb") as f:
                    text = f.read()
                self.assertIn(b'\nstate = "capturing"\n', text)
                with open(path, "wb") as f:
                    f.write(text.replace(b'\nstate = "capturing"\n', b'\nstate = "%s"\n' % state.encode()))
                if status_file is not None:
                    with open(os.path.join(d, "ARCHIVE_STATUS.txt"), "w") as f:
                        f.write(status_file)
                # The holder is no parent of the command's: a parent's lock is its own run's.
                # Leaving the block ends its input, so it lets go.
                with subprocess.Popen([sys.executable, "-c", HOLD_FOLDER_LOCK, d], stdin=subprocess.PIPE,
                                      stdout=subprocess.PIPE) as holder:
                    self.assertEqual(holder.stdout.readline(), b"held\n")
                    r = run([CLI, "info", d])
                    porcelain = run([CLI, "--porcelain", "info", d])
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(r.stdout.decode().split("\n"), [
                    "archive=" + d, "status=" + word, "capture_id=0f1e2d3c-4b5a-4978-8877-665544332211",
                    "raw_committed=2097152", "raw_source_size=3145728", "chunks=2", "resumable=0", ""])
                self.assertEqual(porcelain.returncode, 0, porcelain.stderr)
                result = events(porcelain.stdout)[1]
                self.assertEqual((result["status"], result["resumable"]), (word, False))

    def test_a_broken_journal_is_reported(self):
        with tempdir() as d:
            fixture("journal", d, "drive")
            path = os.path.join(d, "capture-state.toml")
            with open(path, "rb") as f:
                text = f.read()
            with open(path, "wb") as f:
                f.write(text.replace(b"raw_committed = 2097152", b"raw_committed = 2097152\nraw_committed = 1"))
            r = run([CLI, "info", d])
            self.assertEqual(r.returncode, 2)
            self.assertIn(b"ERROR capture journal line 12: duplicate key raw_committed", r.stderr)
            self.assertEqual(r.stdout, b"")


class InfoOfAManifest(unittest.TestCase):
    def manifest(self, d):
        with open(os.path.join(d, "manifest.toml"), "rb") as f:
            return tomllib.load(f)

    def test_console_lines(self):
        with tempdir() as d:
            fixture("manifest", d, "drive")
            fixture("journal", d, "drive")  # the manifest wins over a journal
            open(os.path.join(d, "files.sha256"), "w").close()
            archive_id = canonical_id(self.manifest(d))
            r = run([CLI, "info", d])
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertEqual(r.stdout.decode().split("\n"), [
                "archive=" + d, "status=missing", "tool=ostrandvale-cli version=2.1.1",
                "capture_utc=2024-05-01T10:00:00Z", "archive_id=" + archive_id,
                "capture_id=0f1e2d3c-4b5a-4978-8877-665544332211", "label=Family PC", "owner=Ann",
                "why_archived=retiring the machine", "host_os=Linux 6.1.0-18-amd64",
                "source_drive=2 size=3.00 MiB bus=usb model=WDC WD10EZEX serial=WD-123",
                "raw_image_size=3145728 compressed_size=900000 chunks=3",
                "read_errors=2 read_error_bytes=1536 affected_files=1",
                "files_index=present skipped_report=missing",
                "consistency=locked-and-dismounted rescue_mode=none source_health=ok signature_declared=1",
                ""])

    def test_text_from_the_archive_cannot_split_a_line_or_steer_the_terminal(self):
        with tempdir() as d:
            fixture("manifest", d, "drive")
            path = os.path.join(d, "manifest.toml")
            with open(path, "rb") as f:
                text = f.read()
            for old, new in [(b'"Family PC"', b'"Family\\nPC"'), (b'"Ann"', b'"Ann\\u001b]2;owned\\u0007"'),
                             (b'"WDC WD10EZEX"', b'"WDC\\u001b[2J"')]:
                self.assertIn(old, text)
                text = text.replace(old, new)
            with open(path, "wb") as f:
                f.write(text)
            r = run([CLI, "info", d])
            self.assertEqual(r.returncode, 0, r.stderr)
            lines = r.stdout.decode().split("\n")
            self.assertIn("label=Family\\x0aPC", lines)
            self.assertIn("owner=Ann\\x1b]2;owned\\x07", lines)
            self.assertIn("source_drive=2 size=3.00 MiB bus=usb model=WDC\\x1b[2J serial=WD-123", lines)
            self.assertNotIn(b"\x1b", r.stdout)
            # The event carries the text itself, escaped as JSON escapes it.
            r = run([CLI, "--porcelain", "info", d])
            result = events(r.stdout)[1]
            self.assertEqual((result["label"], result["provenance_owner"], result["drive_model"]),
                             ("Family\nPC", "Ann\x1b]2;owned\x07", "WDC\x1b[2J"))

    def test_image_archive_event(self):
        with tempdir() as d:
            fixture("manifest", d, "image")
            with open(os.path.join(d, "ARCHIVE_STATUS.txt"), "w") as f:
                f.write("state=complete\nupdated_utc=2024-05-01T11:00:00Z\n")
            m = self.manifest(d)
            r = run([CLI, "info", d])
            self.assertIn("\nsource_drive=-1 size=3.00 MiB bus=ImageFile model=disk.vhd serial=\n",
                          r.stdout.decode())
            self.assertIn("status=complete\nstatus_updated_utc=2024-05-01T11:00:00Z\n", r.stdout.decode())
            self.assertNotIn("label=", r.stdout.decode())
            r = run([CLI, "--porcelain", "info", d])
            self.assertEqual(r.returncode, 0, r.stderr)
            evs = events(r.stdout)
            self.assertEqual([e["e"] for e in evs], ["hello", "result", "done"])
            self.assertEqual(list(evs[1].items()), [
                ("e", "result"), ("cmd", "info"), ("archive", d), ("status", "complete"),
                ("status_updated_utc", "2024-05-01T11:00:00Z"), ("tool", "ostrandvale-cli"), ("version", "2.1.1"),
                ("capture_utc", "2024-05-01T10:00:00Z"), ("archive_id", canonical_id(m)),
                ("capture_id", "0f1e2d3c-4b5a-4978-8877-665544332211"), ("provenance_owner", ""),
                ("provenance_computer", ""), ("provenance_in_use_from", ""), ("provenance_in_use_to", ""),
                ("provenance_why_archived", ""), ("provenance_contents_summary", ""), ("hostname", "WORKBENCH"),
                ("label", ""), ("notes", "from the attic"), ("host_os", "Linux 6.1.0-18-amd64"),
                ("drive_number", -1), ("drive_model", "disk.vhd"), ("drive_serial", ""), ("drive_bus", "ImageFile"),
                ("source_kind", "image-file"), ("source_image", "/images/disk.vhd"), ("drive_size_bytes", 3145728),
                ("raw_image_size", 3145728), ("compressed_size", 900000), ("chunks", 3),
                ("par2_redundancy_percent", 50), ("read_errors", 2), ("read_error_bytes", 1536),
                ("affected_files", 1), ("files_index", False), ("skipped_report", False),
                ("consistency", "locked-and-dismounted"), ("rescue_mode", "none"), ("read_order", ""),
                ("priority_cached_bytes", 0), ("priority_failed_bytes", 0), ("rescue_passes", 0),
                ("rescue_recovered_bytes", 0), ("rescue_final_bad_bytes", 0), ("source_health", "ok"),
                ("signature_declared", True), ("resumable", False)])


class InfoUsage(unittest.TestCase):
    def test_faults(self):
        with tempdir() as d:
            cases = [
                ([], "info requires an archive directory"),
                ([d, "extra"], "unknown argument: extra"),
                ([d], "not an archive directory (no manifest.toml): " + d),
            ]
            for args, message in cases:
                with self.subTest(args=args):
                    r = run([CLI, "--porcelain", "info"] + args)
                    self.assertEqual(r.returncode, 2)
                    evs = events(r.stdout)
                    self.assertEqual(evs[1], {"e": "log", "level": "error", "msg": message})
                    self.assertEqual(evs[-1], {"e": "done", "exit_code": 2})


if __name__ == "__main__":
    unittest.main()
