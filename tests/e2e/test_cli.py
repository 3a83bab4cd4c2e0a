"""The program's spine seen from outside: porcelain bracket, usage, exit codes, global options."""
import os
import re
import subprocess
import unittest

from ovl_e2e import CLI, events, run, tempdir


class PorcelainBracket(unittest.TestCase):
    def test_no_command_gives_hello_usage_on_stderr_and_done_1(self):
        r = run([CLI, "--porcelain"])
        self.assertEqual(r.returncode, 1)
        lines = r.stdout.decode().splitlines()
        self.assertEqual(lines, [
            '{"e":"hello","tool":"ostrandvale-cli","version":"2.1.1","protocol":1}',
            '{"e":"done","exit_code":1}',
        ])
        self.assertTrue(r.stderr.decode().startswith("ostrandvale-cli 2.1.1\n"))

    def test_without_porcelain_usage_goes_to_stdout(self):
        r = run([CLI])
        self.assertEqual(r.returncode, 1)
        self.assertTrue(r.stdout.decode().startswith("ostrandvale-cli 2.1.1\nLong-term archival"))
        self.assertEqual(r.stderr, b"")

    def test_porcelain_anywhere_on_the_line(self):
        for argv in ([CLI, "help", "--porcelain"], [CLI, "--porcelain", "help"]):
            r = run(argv)
            self.assertEqual(r.returncode, 0)
            evs = events(r.stdout)
            self.assertEqual([e["e"] for e in evs], ["hello", "done"])
            self.assertEqual(evs[-1]["exit_code"], 0)


class Words(unittest.TestCase):
    def test_help_words_and_unknown_words(self):
        cases = [
            (["help"], 0), (["--help"], 0), (["-h"], 0),
            (["HELP"], 1), (["no-such-command"], 1),
        ]
        for args, code in cases:
            with self.subTest(args=args):
                r = run([CLI] + args)
                self.assertEqual(r.returncode, code)
                if code == 1:
                    self.assertTrue(r.stderr.decode().startswith("unknown command: %s\n\n" % args[0]))
                    self.assertIn("EXIT CODES:", r.stdout.decode())

    def test_one_command_help_prints_its_lines_and_runs_nothing(self):
        cases = [
            (["browse", "--help"], "  ostrandvale-cli browse <archive-dir> [--volume N] [--path <folder>]\n"),
            (["help", "browse"], "  ostrandvale-cli browse <archive-dir> [--volume N] [--path <folder>]\n"),
            (["catalog-files", "-h"], "  ostrandvale-cli catalog-files <archive-dir>"),
            (["mount", "--help"], "  ostrandvale-cli mount <archive-dir> [--temp <dir>] [--salvage]\n"),
            (["archive", "--help"], "\nARCHIVE OPTIONS:\n"),
            (["help", "check-updates"], "  ostrandvale-cli check-updates [--url <https-address>]\n"),
        ]
        whole = run([CLI, "help"]).stdout.decode()
        for args, line in cases:
            with self.subTest(args=args):
                r = run([CLI] + args)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(r.stderr, b"")
                text = r.stdout.decode()
                self.assertTrue(text.startswith("USAGE:\n"), text)
                self.assertIn(line, text)
                self.assertLess(len(text), len(whole) / 2)
        r = run([CLI, "help", "no-such-command"])
        self.assertEqual(r.returncode, 1)
        self.assertTrue(r.stderr.decode().startswith("unknown command: no-such-command\n\n"))

    def test_help_text_is_whole(self):
        text = run([CLI, "help"]).stdout.decode()
        self.assertTrue(text.endswith(
            "  0 success, 1 no command, an unknown command or a bad global option,\n"
            "  2 failure (a command's own usage errors included), 3 unexpected error,\n"
            "  4 cancelled by user\n"))
        self.assertIn("\nINTERNAL (started by ostrandvale-cli itself, not typed by users):\n"
                      "  ostrandvale-cli reader-worker ", text)
        for title in ("USAGE:", "GLOBAL OPTIONS:", "ARCHIVE OPTIONS:", "RESUME OPTIONS:",
                      "REPAIR OPTIONS:", "REPAIR-SET OPTIONS:", "VERIFY OPTIONS:", "EXIT CODES:"):
            self.assertIn("\n" + title + "\n", text)


class GlobalOptions(unittest.TestCase):
    LOG = re.compile(r"^\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ\] ERROR (.*)$")

    def check_fault(self, argv, message):
        r = run([CLI, "--porcelain"] + argv)
        self.assertEqual(r.returncode, 1)
        evs = events(r.stdout)
        self.assertEqual([e["e"] for e in evs], ["hello", "log", "done"])
        self.assertEqual(evs[1], {"e": "log", "level": "error", "msg": message})
        self.assertEqual(evs[2]["exit_code"], 1)
        m = self.LOG.match(r.stderr.decode().rstrip("\n"))
        self.assertIsNotNone(m, r.stderr)
        self.assertEqual(m.group(1), message)

    def test_recovery_engine_twice(self):
        self.check_fault(["--recovery-engine", CLI, "help", "--recovery-engine", CLI],
                         "--recovery-engine may be supplied only once")

    def test_missing_values(self):
        self.check_fault(["help", "--control-dir"], "missing value for --control-dir")
        self.check_fault(["help", "--recovery-engine"], "missing value for --recovery-engine")

    def test_events_only_after_porcelain_is_seen(self):
        # The fault stands before --porcelain, so no event is written at all.
        r = run([CLI, "--recovery-engine", CLI, "--recovery-engine", CLI, "--porcelain", "help"])
        self.assertEqual(r.returncode, 1)
        self.assertEqual(r.stdout, b"")
        self.assertIn(b"ERROR --recovery-engine may be supplied only once", r.stderr)

    def test_engine_path_with_control_bytes_and_invalid_utf8_is_reported_as_json(self):
        with tempdir() as d:
            bad = os.path.join(d.encode(), b'e\x01"\\\xff\xfe\tx')
            r = run([CLI.encode(), b"--porcelain", b"--recovery-engine", bad, b"help"])
            self.assertEqual(r.returncode, 1)
            evs = events(r.stdout)
            msg = evs[1]["msg"]
            self.assertTrue(msg.startswith("--recovery-engine is not a file: "))
            self.assertTrue(msg.endswith('e\x01"\\\ufffd\ufffd\tx'), repr(msg))

    def test_a_real_engine_is_accepted_with_a_warning_after_hello(self):
        with tempdir() as d:
            engine = os.path.join(d, "engine")
            open(engine, "w").close()
            warning = "Using an UNATTESTED external recovery engine: " + engine
            # Wherever --porcelain stands, "hello" is the first event and the warning follows it.
            for argv in (["--recovery-engine", engine, "--porcelain", "help"],
                         ["--porcelain", "--recovery-engine", engine, "help"]):
                with self.subTest(argv=argv):
                    r = run([CLI] + argv)
                    self.assertEqual(r.returncode, 0)
                    evs = events(r.stdout)
                    self.assertEqual([e["e"] for e in evs], ["hello", "log", "done"])
                    self.assertEqual(evs[1]["level"], "warn")
                    self.assertTrue(evs[1]["msg"].startswith(warning), evs[1])
                    self.assertIn("WARN  " + warning, r.stderr.decode())


def cli(args, porcelain=False):
    """The program as an unprivileged user, without a console: nothing is ever asked for."""
    return run([CLI] + (["--porcelain"] if porcelain else []) + args, unprivileged=True,
               stdin=subprocess.DEVNULL)


def error_lines(result):
    return [line.split("] ERROR ", 1)[1] for line in result.stderr.decode().splitlines() if "] ERROR " in line]


class Refusals(unittest.TestCase):
    """A new user's mistakes: each is named, with exit code 2, before anything is read or written,
    and in porcelain mode the reason is an event too."""

    @classmethod
    def setUpClass(cls):
        cls.work = tempdir()
        os.chmod(cls.work.name, 0o755)
        cls.missing = os.path.join(cls.work.name, "missing")
        cls.file = os.path.join(cls.work.name, "plain-file")
        with open(cls.file, "w") as f:
            f.write("not an archive\n")
        cls.empty = os.path.join(cls.work.name, "empty")
        os.mkdir(cls.empty)
        cls.out = os.path.join(cls.work.name, "out")

    @classmethod
    def tearDownClass(cls):
        cls.work.cleanup()

    def check_refused(self, args, message, code=2):
        r = cli(args)
        self.assertEqual((r.returncode, error_lines(r), r.stdout), (code, [message], b""), r.stderr)

    def test_a_folder_that_is_no_archive_is_named_alike_by_every_command(self):
        fingerprint = "0123456789abcdef0123456789abcdef01234567"
        commands = [["sign", "@", "--cert", fingerprint], ["signature", "@"], ["report", "@", "--out", self.out],
                    ["export-bag", "@", self.out], ["repair", "@"], ["resume", "@"], ["mount", "@"]]
        folders = [(self.missing, "archive directory not found: %s"),
                   (self.file, "not an archive directory (not a folder): %s"),
                   (self.empty, "not an archive directory (no manifest.toml): %s")]
        for command in commands:
            for folder, message in folders:
                if command[0] == "resume" and folder == self.empty:
                    # resume looks for its journal, in the journal reader's own words.
                    message = "failed to inspect capture journal: %s/capture-state.toml: No such file or directory"
                if command[0] in ("report", "export-bag") and folder == self.empty:
                    # These two read only what a finished capture writes last.
                    message = "not a completed archive (no manifest.toml): %s"
                args = [folder if word == "@" else word for word in command]
                with self.subTest(args=args):
                    self.check_refused(args, message % folder)
        self.assertEqual(sorted(os.listdir(self.work.name)), ["empty", "plain-file"])
        self.assertEqual(os.listdir(self.empty), [])

    def test_unknown_options_and_missing_companions_are_named(self):
        a = self.empty
        cases = [
            (["archive", "--from-image", "disk.img"], "--out is required when using --drive"),
            (["archive", "--drive", "3"], "--out is required when using --drive"),
            (["verify", a, "--algorithm", "sha1"], "--algorithm requires --hash-list"),
            (["catalog-files", a, "--volume", "1"], "unknown argument: --volume"),
            (["index-image", a, "--full"], "unknown argument: --full"),
            (["list-files", a, "--volume", "1"], "unknown argument: --volume"),
            (["list-files", "--bogus"], "unknown argument: --bogus"),
            (["info", "--bogus"], "unknown argument: --bogus"),
            (["export-bag", a, "--bogus"], "unknown argument: --bogus"),
            (["verify", "--full"], "verify requires an archive directory; options such as --full go after it"),
            (["sign", "--cert", "ab"], "sign requires an archive directory; options such as --cert go after it"),
            (["resume", "--drive", "1"],
             "resume requires an incomplete archive directory; options such as --drive go after it"),
            (["mount", "--salvage"], "mount requires an archive directory; options such as --salvage go after it"),
            (["browse", "--volume", "1"], "browse requires <archive-dir>; options such as --volume go after it"),
            (["extract", a, "--salvage"],
             "extract requires <archive-dir> and <output.img>; options such as --salvage go after them"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                self.check_refused(args, message)
        self.assertEqual(os.listdir(self.empty), [])

    def test_in_porcelain_mode_each_refusal_is_one_log_event_with_its_reason(self):
        cases = [
            (["list-files", "--bogus"], "unknown argument: --bogus", 2),
            (["verify", self.empty, "--algorithm", "md5"], "--algorithm requires --hash-list", 2),
            (["report", "--out", self.out], "report requires an archive directory; options such as --out go after it", 2),
            (["archive", "--from-image", "disk.img"], "--out is required when using --drive", 2),
            (["mount", self.missing], "archive directory not found: " + self.missing, 2),
            (["signature", self.file], "not an archive directory (not a folder): " + self.file, 2),
        ]
        for args, message, code in cases:
            with self.subTest(args=args):
                r = cli(args, porcelain=True)
                self.assertEqual(r.returncode, code, r.stderr)
                evs = events(r.stdout)
                self.assertEqual(evs[1:], [{"e": "log", "level": "error", "msg": message},
                                           {"e": "done", "exit_code": code}])
                self.assertEqual(evs[0]["e"], "hello")

    def test_a_missing_or_unknown_command_word_is_no_log_event(self):
        # The text on standard error and the usage say it; no command ran, so nothing failed.
        for args, shown in [([], ""), (["no-such-command"], "unknown command: no-such-command\n\n"),
                            (["help", "no-such-command"], "unknown command: no-such-command\n\n")]:
            with self.subTest(args=args):
                r = cli(args, porcelain=True)
                self.assertEqual(r.returncode, 1, r.stderr)
                self.assertEqual(events(r.stdout)[1:], [{"e": "done", "exit_code": 1}])
                self.assertTrue(r.stderr.decode().startswith(shown + "ostrandvale-cli 2.1.1\n"), r.stderr)


if __name__ == "__main__":
    unittest.main()
