"""Porcelain lines are JSON whatever the text; log lines reach stderr, archive.log and events."""
import os
import re
import unittest

from ovl_e2e import events, helper, run, tempdir

# Field values that stress the escaper: controls, quotes, backslashes, invalid UTF-8, DEL,
# multi-byte letters, an empty text.
VALUES = [
    (b"plain", "plain"),
    (b'quote " and \\ backslash', 'quote " and \\ backslash'),
    (b"\x01\x1b\x1f controls \t\r\n\x08\x0c", "\x01\x1b\x1f controls \t\r\n\x08\x0c"),
    (b"del \x7f slash /", "del \x7f slash /"),
    (b"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "caf\u00e9 \u20ac \U0001F600"),
    (b"bad \xff \xc0\x80 \xed\xa0\x80 \xe2\x82", "bad \ufffd \ufffd\ufffd \ufffd\ufffd\ufffd \ufffd"),
    (b"", ""),
]

LINE = re.compile(rb"^\[(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)\] (INFO |WARN |ERROR) (.*)$")


class PorcelainLines(unittest.TestCase):
    def test_every_line_parses_and_gives_back_the_value(self):
        r = run([helper("porcelain_probe"), b"--porcelain"] + [raw for raw, _ in VALUES])
        self.assertEqual(r.returncode, 0, r.stderr)
        evs = events(r.stdout)
        self.assertEqual(evs[0], {"e": "hello", "tool": "ostrandvale-cli", "version": "2.1.1",
                                  "protocol": 1})
        probes = evs[1:1 + len(VALUES)]
        for (raw, expected), ev in zip(VALUES, probes):
            with self.subTest(raw=raw):
                self.assertEqual(ev["e"], expected)
                self.assertEqual(ev["value"], expected)
                self.assertEqual(ev[expected], "as key")
                self.assertEqual(ev["list"], [expected, expected])
        rest = evs[1 + len(VALUES):]
        self.assertEqual(rest[0], {"e": "phase", "name": "plain", "index": 1, "total": 3})
        self.assertEqual(rest[1]["steps"], [e for _, e in VALUES])
        self.assertEqual(rest[2], {"e": "progress", "phase": "imaging", "pct": 12.5,
                                   "done": 1048576, "total": 8388608})
        self.assertEqual(rest[3], {"e": "read-error", "offset": 512, "length": 4096, "count": 1})
        self.assertEqual(rest[4], {"e": "capture-state", "state": "capturing", "archive_dir": "plain",
                                   "raw_committed": 42})
        self.assertEqual(rest[5], {"e": "done", "exit_code": 0})
        # No spaces anywhere outside strings, one object per line.
        self.assertIn(b'{"e":"progress","phase":"imaging","pct":12.5,"done":1048576,"total":8388608}\n',
                      r.stdout)

    def test_nothing_is_written_outside_porcelain_mode(self):
        r = run([helper("porcelain_probe"), b"x", b"y"])
        self.assertEqual(r.returncode, 0)
        self.assertEqual(r.stdout, b"")


class LogLines(unittest.TestCase):
    def run_probe(self, porcelain, messages):
        with tempdir() as d:
            first, second = os.path.join(d, "first"), os.path.join(d, "second")
            os.mkdir(first)
            os.mkdir(second)
            argv = [helper("log_probe")] + ([b"--porcelain"] if porcelain else [])
            r = run(argv + [first.encode(), second.encode()] + messages)
            self.assertEqual(r.returncode, 0, r.stderr)
            with open(os.path.join(first, "archive.log"), "rb") as f:
                first_log = f.read()
            with open(os.path.join(second, "archive.log"), "rb") as f:
                second_log = f.read()
            return r, first, second, first_log, second_log

    def test_lines_have_the_fixed_form_everywhere(self):
        r, first, second, first_log, second_log = self.run_probe(True, [b"hello", b"two\nlines"])
        stderr_lines = r.stderr.split(b"\n")
        self.assertEqual(stderr_lines[-1], b"")
        m = LINE.match(stderr_lines[0])
        self.assertEqual((m.group(2), m.group(3)), (b"INFO ", b"before"))
        self.assertEqual(stderr_lines[1][stderr_lines[1].index(b"]"):],
                         b"] INFO  Log file opened: " + os.path.join(first, "archive.log").encode())
        # The first log starts with its own opening line and holds every line until the second
        # log replaces it; an embedded line break is escaped, so that every line is one record.
        self.assertTrue(LINE.match(first_log.split(b"\n")[0]))
        self.assertIn(b"Log file opened: " + os.path.join(first, "archive.log").encode(),
                      first_log.split(b"\n")[0])
        for tag in (b"INFO  hello", b"WARN  hello", b"ERROR hello", b"ERROR two\\x0alines\n"):
            self.assertIn(tag, first_log)
        self.assertNotIn(b"second", first_log.replace(second.encode(), b""))
        self.assertNotIn(b"before", first_log)
        self.assertIn(b"INFO  second", second_log)
        self.assertNotIn(b"after", second_log)
        self.assertNotIn(b"hello", second_log)
        # Every stderr line is also a "log" event, in the same order.
        evs = events(r.stdout)
        self.assertEqual([e["e"] for e in evs], ["log"] * len(evs))
        messages = [(e["level"], e["msg"]) for e in evs]
        self.assertEqual(messages[0], ("info", "before"))
        self.assertEqual(messages[2:8], [("info", "hello"), ("warn", "hello"), ("error", "hello"),
                                         ("info", "two\nlines"), ("warn", "two\nlines"),
                                         ("error", "two\nlines")])
        self.assertEqual(messages[-1], ("info", "after"))
        # the events carry the message itself, standard error one line per message
        self.assertEqual(r.stderr.count(b"\n"), len(evs))
        self.assertEqual(r.stderr.count(b"two\\x0alines\n"), 3)

    def test_an_unwritable_folder_only_loses_the_file(self):
        with tempdir() as d:
            missing = os.path.join(d, "missing")
            r = run([helper("log_probe"), missing.encode(), missing.encode(), b"still here"])
            self.assertEqual(r.returncode, 0)
            self.assertIn(b"ERROR still here", r.stderr)
            self.assertNotIn(b"Log file opened", r.stderr)
            self.assertFalse(os.path.exists(missing))


if __name__ == "__main__":
    unittest.main()
