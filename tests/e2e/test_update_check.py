"""Settings and the update check against a local HTTPS feed whose certificates come from a test
authority made with openssl; the program trusts it through SSL_CERT_FILE, never by turning
verification off. A small CONNECT proxy lets the once-a-day notice, which always asks the
built-in feed address, reach the same local server."""
import datetime
import http.server
import os
import re
import select
import shutil
import socket
import ssl
import subprocess
import threading
import time
import unittest

from ovl_e2e import CLI, events, run, tempdir

FEED_NAME = "ostrandvale.invalid"


def manifest(version, extra=""):
    return ('{"product": "Ostrandvale", "version": "%s", "released": "2030-01-02", "summary": "Fixes.", '
            '"releases_url": "https://ostrandvale.invalid/releases"%s}' % (version, extra)).encode()


def padded_manifest(size):
    body = manifest("9.0.0")
    return body[:-1] + b' ' * (size - len(body)) + b'}'


PAGES = {
    "/newer.json": (200, manifest("2.2.0", ', "critical": true')),
    "/same.json": (200, manifest("2.1.1")),
    "/malformed.json": (200, b'{"product": "ostrandvale", "version": "9"}'),
    "/exact.json": (200, padded_manifest(65536)),
    "/oversized.json": (200, padded_manifest(65537)),
    "/missing.json": (404, b"not here"),
    "/empty.json": (200, b""),
    "/updates.json": (200, manifest("3.0.0")),
}


class Feed(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        if self.path == "/slow.json":
            time.sleep(8)  # past the 5 s the program waits for an answer
        if self.path == "/short.json":  # announces more than it sends, then hangs up
            self.send_response(200)
            self.send_header("Content-Length", "1000")
            self.end_headers()
            self.wfile.write(manifest("2.2.0"))
            self.close_connection = True
            return
        status, body = PAGES.get(self.path, (200, manifest("2.1.1")))
        self.send_response(status)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


def openssl(*args):
    subprocess.run(["openssl"] + list(args), check=True, capture_output=True)


def make_certificates(folder):
    """A test authority, a server certificate for 127.0.0.1 and the feed's name, and one for another name."""
    ca_key, ca = os.path.join(folder, "ca.key"), os.path.join(folder, "ca.pem")
    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", ca_key, "-out", ca, "-days", "2",
            "-subj", "/CN=Ostrandvale test authority")
    made = {}
    for name, names in (("good", "IP:127.0.0.1,DNS:%s" % FEED_NAME), ("other", "DNS:other.invalid")):
        key, csr, crt = (os.path.join(folder, name + suffix) for suffix in (".key", ".csr", ".pem"))
        ext = os.path.join(folder, name + ".ext")
        with open(ext, "w") as f:
            f.write("subjectAltName=%s\n" % names)
        openssl("req", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", csr, "-subj", "/CN=feed")
        openssl("x509", "-req", "-in", csr, "-CA", ca, "-CAkey", ca_key, "-CAcreateserial", "-out", crt,
                "-days", "2", "-extfile", ext)
        made[name] = (crt, key)
    return ca, made


class QuietServer(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        pass  # the program hangs up on oversized and slow answers on purpose


def serve_tls(cert, key):
    server = QuietServer(("127.0.0.1", 0), Feed)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


class TunnelProxy:
    """Answers every CONNECT by tunnelling to the local feed, whatever host was asked for."""

    def __init__(self, target_port):
        self.target_port = target_port
        self.asked = []
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        threading.Thread(target=self.accept, daemon=True).start()

    def accept(self):
        while True:
            client, _ = self.listener.accept()
            threading.Thread(target=self.tunnel, args=(client,), daemon=True).start()

    def tunnel(self, client):
        head = b""
        while b"\r\n\r\n" not in head:
            piece = client.recv(4096)
            if not piece:
                return
            head += piece
        self.asked.append(head.split(b"\r\n")[0].decode())
        upstream = socket.create_connection(("127.0.0.1", self.target_port))
        client.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
        pair = {client: upstream, upstream: client}
        while True:
            ready, _, _ = select.select(list(pair), [], [], 30)
            if not ready:
                break
            for s in ready:
                data = s.recv(65536)
                if not data:
                    client.close()
                    upstream.close()
                    return
                pair[s].sendall(data)


@unittest.skipUnless(shutil.which("openssl"), "needs the openssl tool")
class UpdateCheck(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = tempdir()
        cls.ca, certs = make_certificates(cls.folder.name)
        cls.good = serve_tls(*certs["good"])
        cls.other = serve_tls(*certs["other"])
        cls.proxy = TunnelProxy(cls.good.server_address[1])

    @classmethod
    def tearDownClass(cls):
        cls.good.shutdown()
        cls.other.shutdown()
        cls.folder.cleanup()

    def setUp(self):
        self.home = tempdir()
        self.addCleanup(self.home.cleanup)
        self.settings_file = os.path.join(self.home.name, "Ostrandvale", "settings.txt")

    def env(self, proxy=False):
        env = {k: v for k, v in os.environ.items() if "proxy" not in k.lower()}
        env.update(XDG_CONFIG_HOME=self.home.name, SSL_CERT_FILE=self.ca)
        if proxy:
            env["https_proxy"] = "http://127.0.0.1:%d" % self.proxy.port
        else:
            env["NO_PROXY"] = "*"
        return env

    def cli(self, *args, proxy=False):
        return run([CLI] + list(args), env=self.env(proxy), timeout=60)

    def url(self, page, server=None):
        return "https://127.0.0.1:%d%s" % ((server or self.good).server_address[1], page)

    def settings_text(self):
        with open(self.settings_file) as f:
            return f.read()

    def test_settings_switch_on_show_and_damaged_file(self):
        r = self.cli("settings", "--check-for-updates", "on")
        self.assertEqual(r.returncode, 0, r.stderr)
        r = self.cli("settings")
        self.assertEqual(r.stdout.decode(), "check-for-updates : on\nlast-update-check : never\n"
                         "file              : %s\n" % self.settings_file)
        self.assertIn("check-for-updates = true\nlast-update-check = \n", self.settings_text())
        r = self.cli("--porcelain", "settings")
        ev = [e for e in events(r.stdout) if e["e"] == "settings"]
        self.assertEqual(ev, [{"e": "settings", "check_for_updates": True, "last_update_check": "",
                               "path": self.settings_file}])

        with open(self.settings_file, "w") as f:
            f.write("check-for-updates = yes\nthis line is damaged\n")
        r = self.cli("settings")
        self.assertEqual(r.returncode, 0)
        self.assertIn("WARN  Settings file has a line that is not `key = value`.", r.stderr.decode())
        self.assertTrue(r.stdout.decode().startswith("check-for-updates : on\n"))

        r = self.cli("settings", "--check-for-updates", "On")
        self.assertEqual(r.returncode, 2)
        self.assertIn("--check-for-updates expects on or off", r.stderr.decode())

    def test_settings_in_a_folder_that_cannot_be_written_name_the_partial_file(self):
        """The file is written beside the settings file and renamed onto it: when the folder
        refuses the new file, the message names that file, and nothing is left behind."""
        folder = os.path.dirname(self.settings_file)
        os.makedirs(folder)
        os.chmod(self.home.name, 0o755)
        os.chmod(folder, 0o555)
        r = run([CLI, "settings", "--check-for-updates", "on"], unprivileged=True, env=self.env(), timeout=60)
        self.assertEqual(r.returncode, 2, r.stderr)
        partial = re.escape(self.settings_file + ".ostrandvale-tmp.") + r"[0-9]+\.[0-9]+"
        self.assertRegex(r.stderr.decode(), "ERROR +could not write settings to " + partial + "\n")
        self.assertEqual(os.listdir(folder), [])

    def test_check_updates_outcomes(self):
        offline = ("Could not contact the update service. If this computer is offline that is expected, "
                   "and nothing is wrong with your archives.")
        cases = [
            (self.url("/newer.json"), "update-available", ""),
            (self.url("/same.json"), "up-to-date", ""),
            (self.url("/exact.json"), "update-available", ""),
            (self.url("/malformed.json"), "unavailable",
             "The update manifest did not look like an Ostrandvale manifest."),
            (self.url("/oversized.json"), "unavailable", "The update manifest was unexpectedly large."),
            (self.url("/missing.json"), "unavailable", "The update service returned status 404."),
            (self.url("/empty.json"), "unavailable", "The update service returned nothing."),
            (self.url("/short.json"), "unavailable", offline),
            (self.url("/slow.json"), "unavailable", offline),
            (self.url("/same.json", self.other), "unavailable", offline),  # certificate for another name
        ]
        for url, status, detail in cases:
            with self.subTest(url=url):
                started = time.monotonic()
                r = self.cli("--porcelain", "check-updates", "--url", url)
                self.assertLess(time.monotonic() - started, 20)
                self.assertEqual(r.returncode, 0, r.stderr)
                evs = events(r.stdout)
                self.assertEqual([e["e"] for e in evs], ["hello", "update-check", "done"])
                ev = evs[1]
                self.assertEqual(list(ev), ["e", "status", "current_version", "latest_version", "released",
                                            "critical", "summary", "releases_url", "detail"])
                self.assertEqual((ev["status"], ev["detail"]), (status, detail))
                self.assertEqual(ev["current_version"], "" if status == "unavailable" else "2.1.1")
        self.assertFalse(os.path.exists(self.settings_file))  # the command does not touch the settings

    def test_check_updates_text_and_refusals(self):
        r = self.cli("check-updates", "--url", self.url("/newer.json"))
        self.assertEqual(r.returncode, 0)
        self.assertEqual(r.stdout.decode(),
                         "An update is available that affects archive integrity.\n\nInstalled: 2.1.1\n"
                         "Available: 2.2.0  (released 2030-01-02)\n\nFixes.\n\n"
                         "https://ostrandvale.invalid/releases\n\n"
                         "Nothing has been downloaded or changed. Ostrandvale never installs updates by itself.\n")
        r = self.cli("check-updates", "--url", self.url("/same.json", self.other))
        self.assertEqual(r.returncode, 0)
        self.assertTrue(r.stdout.decode().startswith("Could not check for updates.\nCould not contact"))
        for args, message in ((["--url", "http://127.0.0.1:1/updates.json"], "update manifest URL must be https"),
                              (["--url"], "missing value for --url"), (["--now"], "unknown argument: --now")):
            r = self.cli("check-updates", *args)
            self.assertEqual(r.returncode, 2)
            self.assertIn(message, r.stderr.decode())

    def test_notice_once_a_day_after_success_only(self):
        today = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d")
        notice = ("\nUpdate available: 3.0.0\nhttps://ostrandvale.invalid/releases\nNothing was downloaded. "
                  "Run `settings --check-for-updates off` to stop checking.\n")

        # Off (no file): nothing asked, nothing written.
        asked = len(self.proxy.asked)
        r = self.cli("help", proxy=True)
        self.assertEqual(r.returncode, 0)
        self.assertFalse(r.stdout.decode().endswith(notice))
        self.assertEqual(len(self.proxy.asked), asked)

        os.makedirs(os.path.dirname(self.settings_file))
        with open(self.settings_file, "w") as f:
            f.write("check-for-updates = on\nlast-update-check = 2000-01-01\n")
        # A failed command, and porcelain mode, leave the day alone.
        self.assertEqual(self.cli("no-such-command", proxy=True).returncode, 1)
        r = self.cli("--porcelain", "help", proxy=True)
        self.assertEqual([e["e"] for e in events(r.stdout)], ["hello", "done"])
        self.assertIn("last-update-check = 2000-01-01", self.settings_text())
        self.assertEqual(len(self.proxy.asked), asked)

        r = self.cli("help", proxy=True)
        self.assertEqual(r.returncode, 0)
        self.assertTrue(r.stdout.decode().endswith(notice), r.stdout.decode()[-300:])
        self.assertEqual(self.proxy.asked[asked:], ["CONNECT %s:443 HTTP/1.1" % FEED_NAME])
        self.assertIn("last-update-check = %s\n" % today, self.settings_text())

        r = self.cli("help", proxy=True)
        self.assertFalse(r.stdout.decode().endswith(notice))
        self.assertEqual(len(self.proxy.asked), asked + 1)

    def test_notice_with_unreachable_feed_is_silent_and_counts_the_day(self):
        today = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d")
        os.makedirs(os.path.dirname(self.settings_file))
        with open(self.settings_file, "w") as f:
            f.write("check-for-updates = on\n")
        env = self.env(proxy=True)
        env["https_proxy"] = "http://127.0.0.1:1"  # nothing listens there
        r = run([CLI, "help"], env=env, timeout=60)
        self.assertEqual(r.returncode, 0)
        self.assertEqual(r.stderr, b"")
        self.assertNotIn("Update available", r.stdout.decode())
        self.assertIn("last-update-check = %s\n" % today, self.settings_text())


if __name__ == "__main__":
    unittest.main()
