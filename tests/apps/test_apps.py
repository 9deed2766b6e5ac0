"""Real applications behind the gateway: a Django site on gunicorn and an
Express application on Node, each served through the module in the host that
ISAPI_HOST names (isapi-host).
Headless Chromium goes through each one's sign-in, CSRF-protected forms,
AJAX posts and session; curl, run as people run it, sends bodies (multipart
uploads with its default Expect, a chunked upload, a PUT, a body the
application refuses before reading it), fetches a large download, HEAD, a
conditional GET and a range, calls an API with a bearer token, and asks the
application what it makes of the client's host and address. Every case
checks what the application received, from its own record of the request,
and what the client got.

Every case runs in both reply modes of the module (Relay=Raw and
Relay=Headers), with Relay=Headers over kept target connections, and so
once more with the application listening with TLS only (TargetTls=1, its
certificate from a CA the suite makes)."""
import hashlib
import json
import os
import re
import shutil
import subprocess
import tempfile
import threading
import time
import unittest

from harness.gateway import Gateway
from harness.rawhttp import request, split_reply
from harness.tls import TestCa

HERE = os.path.dirname(os.path.abspath(__file__))

# The module's reply modes, Relay=Headers over kept target connections, and
# those over TLS (TargetTlsCa is the suite's CA, made in setUpModule). Over
# TLS the application takes its connection for the client's unless it is
# told otherwise: with XForwarded=1, as such a site is set up, it learns
# that the client came over plain HTTP (Django's CSRF check compares the
# browser's http Referer with the scheme it believes).
MODES = {"Raw": {"Relay": "Raw"}, "Headers": {"Relay": "Headers"},
         "KeptTarget": {"Relay": "Headers", "TargetKeepAlive": 1},
         "KeptTls": {"Relay": "Headers", "TargetKeepAlive": 1, "TargetTls": 1, "XForwarded": 1}}
USER, PASSWORD = "grace", "pw-hopper-1906"
API_TOKEN = "token-" + os.urandom(6).hex()
# Django and gunicorn are Debian's, for Debian's own Python.
DEBIAN_PYTHON = "/usr/bin/python3"
MB = 1000 * 1000  # decimal: the host takes bodies up to 30,000,000 bytes
DOWNLOAD_SIZE = 100 * 1024 * 1024

# Random bodies made once for every stack and mode, by file name under the
# suite's folder; BODIES maps each base name to (path, size, sha256).
SIZES = {"upload5": 5 * MB, "upload29": 29 * MB, "chunked": 3 * MB + 17,
         "put": 2 * MB + 5, "refused": 8 * MB, "small": 4000,
         os.path.join("files", "download.bin"): DOWNLOAD_SIZE}
BODIES = {}
FOLDER = None
# The applications' certificate and key for the TLS mode, and its CA.
TLS = None


def setUpModule():
    global FOLDER, TLS
    FOLDER = tempfile.mkdtemp(prefix="apps-")
    ca = TestCa(folder=os.path.join(FOLDER, "ca"))
    cert, key = ca.issue("app", "127.0.0.1", names=("IP:127.0.0.1",))
    TLS = {"cert": cert, "key": key, "ca": ca.cert}
    os.mkdir(os.path.join(FOLDER, "files"))
    for name, size in SIZES.items():
        path = os.path.join(FOLDER, name)
        digest = hashlib.sha256()
        with open(path, "wb") as out:
            left = size
            while left:
                piece = os.urandom(min(left, 1 << 22))
                digest.update(piece)
                out.write(piece)
                left -= len(piece)
        BODIES[os.path.basename(name)] = (path, size, digest.hexdigest())


def tearDownModule():
    shutil.rmtree(FOLDER, ignore_errors=True)


class AppServer:
    """An application server process on a free loopback port. It appends a
    JSON line per request to its log: method, path, headers, body digest,
    status."""

    READY = None  # regex of the output line naming the port

    def __init__(self, workdir, tls=False):
        self.workdir = workdir
        self.tls = tls  # listens with TLS only (TLS's certificate and key)
        self.log = os.path.join(workdir, "requests.jsonl")
        open(self.log, "w").close()
        self.output = []
        self.changed = threading.Condition()
        self.proc = None
        self.port = None

    def environment(self):
        tls = {"APP_TLS_CERT": TLS["cert"], "APP_TLS_KEY": TLS["key"]} if self.tls else {}
        return dict(os.environ, APP_LOG=self.log, APP_FILES=os.path.join(FOLDER, "files"),
                    APP_USER=USER, APP_PASSWORD=PASSWORD, APP_API_TOKEN=API_TOKEN, **tls)

    def start(self, args, cwd):
        self.proc = subprocess.Popen(args, cwd=cwd, env=self.environment(),
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        threading.Thread(target=self._collect, daemon=True).start()
        self.port = int(self.wait_output(self.READY).group(1))
        return self

    def _collect(self):
        for raw in self.proc.stdout:
            with self.changed:
                self.output.append(raw.decode("utf-8", "replace").rstrip("\n"))
                self.changed.notify_all()
        with self.changed:
            self.output.append(None)
            self.changed.notify_all()

    def wait_output(self, pattern, timeout=30.0):
        regex = re.compile(pattern)
        deadline = time.monotonic() + timeout
        with self.changed:
            while True:
                for line in self.output:
                    match = line is not None and regex.search(line)
                    if match:
                        return match
                left = deadline - time.monotonic()
                if None in self.output or left <= 0:
                    raise AssertionError(f"no /{pattern}/ from the application: "
                                         + "\n".join(filter(None, self.output)))
                self.changed.wait(left)

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(15)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(5)

    def records(self):
        with open(self.log) as log:
            return [json.loads(line) for line in log if line.strip()]

    def mark(self):
        return len(self.records())

    def wait_records(self, since, count, timeout=10.0):
        """The requests recorded after mark since, once there are count."""
        deadline = time.monotonic() + timeout
        while len(self.records()[since:]) < count and time.monotonic() < deadline:
            time.sleep(0.05)
        return self.records()[since:]

    def wait_record(self, method, path, since, timeout=10.0):
        """The first request with this method and path recorded after mark
        since (the record may be written just after the reply went out)."""
        deadline = time.monotonic() + timeout
        while True:
            for record in self.records()[since:]:
                if record["method"] == method and record["path"] == path:
                    record["headers"] = self.headers_of(record)
                    return record
            if time.monotonic() > deadline:
                raise AssertionError(f"the application recorded no {method} {path}: "
                                     f"{self.records()[since:]}")
            time.sleep(0.05)

    @staticmethod
    def headers_of(record):
        """{lower-case name: value} of the headers the application saw."""
        pairs = record["headers"]
        if isinstance(pairs, dict):
            pairs = pairs.items()
        seen = {}
        for name, value in pairs:  # repeated names joined, as gunicorn does
            name = name.lower()
            seen[name] = seen[name] + ", " + value if name in seen else value
        return seen


class DjangoSite(AppServer):
    """The Django site on gunicorn (threaded workers, as deployed)."""

    READY = r"Listening at: https?://127\.0\.0\.1:(\d+)"

    def environment(self):
        return dict(super().environment(), APP_DB=os.path.join(self.workdir, "db.sqlite3"),
                    PYTHONDONTWRITEBYTECODE="1")

    def launch(self):
        site = os.path.join(HERE, "django_site")
        subprocess.run([DEBIAN_PYTHON, "-B", "prepare.py", USER, PASSWORD], cwd=site,
                       env=self.environment(), check=True, timeout=60)
        tls = ["--certfile", TLS["cert"], "--keyfile", TLS["key"]] if self.tls else []
        self.start(["gunicorn", "--bind", "127.0.0.1:0", "--workers", "2", "--threads", "4",
                    "--timeout", "60", *tls, "--chdir", site, "wsgi:application"], site)
        self.wait_output(r"Booting worker")
        return self


class NodeApp(AppServer):
    """The Express application on Node."""

    READY = r"listening on (\d+)"

    def launch(self):
        folder = os.path.join(HERE, "node_app")
        return self.start(["node", "server.js"], folder)


def curl(*args, timeout=60):
    """Runs curl with its defaults and -v; returns (final status, {lower-case
    header: value} of the final reply, body bytes, every status it got,
    what curl says it sent)."""
    with tempfile.TemporaryDirectory(prefix="curl-") as work:
        head, body = os.path.join(work, "head"), os.path.join(work, "body")
        run = subprocess.run(["curl", "-sS", "-v", "--max-time", str(timeout), "-D", head,
                              "-o", body, *args], capture_output=True, timeout=timeout + 10)
        if run.returncode != 0:
            raise AssertionError(f"curl {' '.join(args)} failed ({run.returncode}): "
                                 + run.stderr.decode("utf-8", "replace")[-2000:])
        with open(head, "rb") as got:
            blocks = [b for b in got.read().split(b"\r\n\r\n") if b.strip()]
        data = b""
        if os.path.exists(body):  # curl makes no file for an empty body
            with open(body, "rb") as got:
                data = got.read()
    statuses = [int(block.split(b" ", 2)[1]) for block in blocks]
    headers = {}
    for line in blocks[-1].split(b"\r\n")[1:]:
        name, _, value = line.decode("latin-1").partition(":")
        headers[name.strip().lower()] = value.strip()
    sent = [line[2:] for line in run.stderr.decode("latin-1").splitlines() if line.startswith("> ")]
    return statuses[-1], headers, data, statuses, sent


def sha256(data):
    return hashlib.sha256(data).hexdigest()


class AppCases:
    """The cases, run for one application in one reply mode."""

    APP = None
    MODE = MODES["Raw"]
    SESSION_COOKIE = None
    CSRF_HEADER = None  # the header the page's script sends its token in

    @classmethod
    def setUpClass(cls):
        cls.workdir = tempfile.mkdtemp(prefix="app-")
        cls.app = cls.APP(cls.workdir, tls=cls.MODE.get("TargetTls") == 1)
        cls.gateway = None
        try:
            cls.app.launch()
            cls.gateway = Gateway()
            cls.configure()
            cls.gateway.start()
        except BaseException:
            cls.tearDownClass()
            raise
        cls.base = f"http://127.0.0.1:{cls.gateway.host.port}"

    @classmethod
    def configure(cls, **keys):
        settings = dict(cls.MODE, TargetPort=cls.app.port, Timeout=30)
        if cls.app.tls:
            settings["TargetTlsCa"] = TLS["ca"]
        settings.update(keys)
        cls.gateway.configure(**settings)

    @classmethod
    def tearDownClass(cls):
        if cls.gateway:
            cls.gateway.close()
        cls.app.stop()
        shutil.rmtree(cls.workdir, ignore_errors=True)

    def browse(self):
        run = subprocess.run(["node", os.path.join(HERE, "drive_login.mjs"), self.base, USER,
                              PASSWORD], capture_output=True, text=True, timeout=120)
        self.assertEqual(run.returncode, 0, run.stderr)
        return json.loads(run.stdout.strip().splitlines()[-1])

    def test_browser_signs_in_posts_forms_and_signs_out(self):
        since = self.app.mark()
        seen = self.browse()
        self.assertIn("/login/?next=", seen["anonymousUrl"])
        self.assertEqual(seen["wrongPassword"], 1)
        self.assertEqual(seen["signInStatus"], 200)
        self.assertTrue(seen["signedInUrl"].endswith("/account/"), seen["signedInUrl"])
        self.assertEqual(seen["user"], USER)
        self.assertIn({"name": self.SESSION_COOKIE, "httpOnly": True}, seen["sessionCookies"])
        self.assertEqual(seen["noteStatus"], 200)
        self.assertEqual(seen["notes"], ["Hello & welcome \u2713"])
        self.assertEqual(seen["withoutToken"], 403)
        self.assertEqual(seen["signOutStatus"], 200)
        self.assertIn("/login/", seen["afterSignOutUrl"])

        # The application got the browser's form and cookies, and its own
        # answers were redirects the browser followed.
        posted = [r for r in self.app.records()[since:] if r["method"] == "POST"]
        signin = [r for r in posted if r["path"] == "/login/"]
        self.assertEqual([r["status"] for r in signin][-1] // 100, 3, signin)
        headers = AppServer.headers_of(signin[-1])
        self.assertEqual(headers["content-type"], "application/x-www-form-urlencoded")
        self.assertIn("cookie", headers)
        note = next(r for r in posted if r["path"] == "/account/")
        self.assertIn(self.SESSION_COOKIE + "=", AppServer.headers_of(note)["cookie"])

    def upload_case(self, name):
        path, size, digest = BODIES[name]
        since = self.app.mark()
        status, headers, body, statuses, sent = curl(
            "-F", f"upload=@{path};filename={name}.bin", "-F", "title=Gr\u00fc\u00dfe",
            self.base + "/upload/")
        self.assertIn("Expect: 100-continue", sent)
        self.assertEqual(status, 200, body[:300])
        # Only the web server's own 100 Continue may come before the reply.
        self.assertEqual(set(statuses[:-1]) - {100}, set(), statuses)
        wanted = {"files": [{"field": "upload", "name": name + ".bin", "size": size,
                             "sha256": digest}], "fields": {"title": "Gr\u00fc\u00dfe"}}
        self.assertEqual(json.loads(body), wanted)
        record = self.app.wait_record("POST", "/upload/", since)
        self.assertEqual(record["body"], wanted)
        self.assertNotIn("expect", record["headers"])
        self.assertNotIn("transfer-encoding", record["headers"])
        self.assertIn("Content-Length: " + record["headers"]["content-length"], sent)

    def test_multipart_upload_of_5_mb_with_expect(self):
        self.upload_case("upload5")

    def test_multipart_upload_of_29_mb_with_expect(self):
        self.upload_case("upload29")

    def put_case(self, name, *options):
        path, size, digest = BODIES[name]
        since = self.app.mark()
        status, headers, body, _, sent = curl("-T", path, *options, f"{self.base}/put/{name}")
        self.assertEqual(status, 201, body[:300])
        wanted = {"name": name, "size": size, "sha256": digest}
        self.assertEqual(json.loads(body), wanted)
        record = self.app.wait_record("PUT", f"/put/{name}", since)
        self.assertEqual(record["body"], wanted)
        self.assertEqual(record["headers"]["content-length"], str(size))
        self.assertNotIn("transfer-encoding", record["headers"])
        self.assertNotIn("expect", record["headers"])
        return sent

    def test_put(self):
        sent = self.put_case("put")
        self.assertIn(f"Content-Length: {BODIES['put'][1]}", sent)

    def test_chunked_upload_arrives_whole_with_its_length(self):
        sent = self.put_case("chunked", "-H", "Transfer-Encoding: chunked")
        self.assertIn("Transfer-Encoding: chunked", sent)

    def test_application_refuses_a_large_body_early(self):
        cases = [("refused", 413, b"too large\n"), ("small", 200, None)]
        for name, code, text in cases:
            with self.subTest(name):
                path, size, digest = BODIES[name]
                since = self.app.mark()
                status, headers, body, _, _ = curl(
                    "-H", "Content-Type: application/octet-stream", "--data-binary", "@" + path,
                    self.base + "/limited/")
                self.assertEqual(status, code, body[:300])
                record = self.app.wait_record("POST", "/limited/", since)
                self.assertEqual(record["status"], code)
                if text is None:
                    self.assertEqual(json.loads(body), {"size": size, "sha256": digest})
                    self.assertEqual(record["body"], {"size": size, "sha256": digest})
                else:
                    self.assertEqual(body, text)
                    self.assertEqual(record["body"], {"refused": True})

    def test_browser_posts_by_script_with_the_csrf_token_in_a_header(self):
        # The page's own fetch() sends the token as X-CSRFToken (Django) or
        # X-CSRF-Token (Express): it reaches the application with every
        # header passed.
        self.configure(PassHeaders="All")
        self.addCleanup(self.configure)
        since = self.app.mark()
        seen = self.browse()
        self.assertEqual(seen["ajax"]["status"], 200, seen["ajax"]["text"][:300])
        self.assertEqual(json.loads(seen["ajax"]["text"])["notes"][-1], "by script")
        self.assertEqual(seen["withoutToken"], 403)
        record = self.app.wait_record("POST", "/ajax/note/", since)
        self.assertEqual(record["headers"]["x-requested-with"], "XMLHttpRequest")
        self.assertIn(self.CSRF_HEADER, record["headers"])
        self.assertEqual(record["headers"]["origin"], self.base)

    def test_api_takes_a_bearer_token(self):
        self.configure(PassHeaders="All")
        self.addCleanup(self.configure)
        for token, code in ((API_TOKEN, 200), ("not-" + API_TOKEN, 401), (None, 401)):
            with self.subTest(token=token):
                since = self.app.mark()
                sent = ["-H", f"Authorization: Bearer {token}"] if token else []
                status, headers, body, _, _ = curl(*sent, self.base + "/api/notes/")
                self.assertEqual(status, code, body[:300])
                if code == 200:
                    self.assertEqual(json.loads(body), {"notes": ["from the API"]})
                else:
                    self.assertEqual(headers["www-authenticate"], "Bearer")
                record = self.app.wait_record("GET", "/api/notes/", since)
                self.assertEqual(record["headers"].get("authorization"),
                                 f"Bearer {token}" if token else None)
                self.assertNotIn("proxy-authorization", record["headers"])

    def test_application_sees_the_client_host_and_address(self):
        # The client comes from 127.0.0.2 and names its own Host; it also
        # sends X-Forwarded-* of its own, which the gateway must not pass on
        # as if they were its own.
        client_host = "shop.example:8443"
        spoofed = [("X-Forwarded-For", "203.0.113.9"), ("X-Forwarded-Host", "evil.example"),
                   ("X-Forwarded-Proto", "https")]
        # Without X-Forwarded-Proto the application judges the scheme by its
        # own connection, which is HTTPS when the gateway reaches it so.
        own = "https" if self.app.tls else "http"
        direct = f"{own}://127.0.0.1:{self.app.port}/account/"
        cases = [  # settings, absolute URL the application builds, client it names
            ({"XForwarded": 0}, direct, "127.0.0.1"),
            ({"XForwarded": 1}, f"http://{client_host}/account/", "127.0.0.2"),
            ({"XForwarded": 1, "PassHeaders": "All"}, f"http://{client_host}/account/", "127.0.0.2"),
            ({"XForwarded": 0, "PreserveHost": 1}, f"{own}://{client_host}/account/", "127.0.0.1"),
        ]
        self.addCleanup(self.configure)
        for keys, absolute, client in cases:
            with self.subTest(**keys):
                self.configure(**keys)
                since = self.app.mark()
                options = ["--interface", "127.0.0.2", "-H", f"Host: {client_host}"]
                for name, value in spoofed:
                    options += ["-H", f"{name}: {value}"]
                status, _, body, _, _ = curl(*options, self.base + "/whoami/")
                self.assertEqual(status, 200, body[:300])
                self.assertEqual(json.loads(body), {"absolute": absolute,
                                                    "secure": absolute.startswith("https:"),
                                                    "client": client})
                seen = self.app.wait_record("GET", "/whoami/", since)["headers"]
                if keys.get("XForwarded"):
                    self.assertEqual(seen["x-forwarded-for"], "203.0.113.9, 127.0.0.2")
                    self.assertEqual(seen["x-forwarded-host"], client_host)
                    self.assertEqual(seen["x-forwarded-proto"], "http")

    def test_connections_are_kept_as_the_mode_says(self):
        # Relay=Headers: the web server writes the head and keeps the client
        # connection for the next request; Raw: the reply ends at the close.
        # With TargetKeepAlive the second request reaches the application on
        # the first one's connection.
        since = self.app.mark()
        run = subprocess.run(["curl", "-sS", "-v", "--max-time", "20", "-o", "/dev/null",
                              "-o", "/dev/null", self.base + "/page/", self.base + "/page/"],
                             capture_output=True, text=True, timeout=30)
        self.assertEqual(run.returncode, 0, run.stderr)
        statuses = re.findall(r"^< HTTP/1\.[01] (\d+)", run.stderr, re.M)
        self.assertEqual(statuses, ["200", "200"], run.stderr)
        reused = "Re-using existing connection" in run.stderr
        self.assertEqual(reused, self.MODE["Relay"] == "Headers", run.stderr)
        records = self.app.wait_records(since, 2)
        self.assertEqual([r["path"] for r in records], ["/page/", "/page/"])
        ports = {r["remotePort"] for r in records}
        self.assertEqual(len(ports), 1 if self.MODE.get("TargetKeepAlive") else 2, records)

    def test_download_of_100_mib_by_hash(self):
        _, size, digest = BODIES["download.bin"]
        status, headers, body, _, _ = curl(self.base + "/files/download.bin")
        self.assertEqual(status, 200)
        self.assertEqual(headers["content-length"], str(size))
        self.assertEqual(len(body), size)
        self.assertEqual(sha256(body), digest)

    def test_head_gives_the_length_and_no_body(self):
        since = self.app.mark()
        status, headers, _, _, _ = curl("-I", self.base + "/files/download.bin")
        self.assertEqual(status, 200)
        self.assertEqual(headers["content-length"], str(DOWNLOAD_SIZE))
        self.assertEqual(self.app.wait_record("HEAD", "/files/download.bin", since)["status"], 200)
        # curl -I reads no body; on the wire nothing follows the head.
        reply = self.gateway.send(request("HEAD", "/files/download.bin", [
            ("Host", "127.0.0.1"), ("Connection", "close")]))
        code, fields, rest = split_reply(reply)
        self.assertEqual((code, rest), (200, b""), reply[:400])
        self.assertTrue(reply.endswith(b"\r\n\r\n"), reply[-100:])
        self.assertEqual(fields["content-length"], str(DOWNLOAD_SIZE))

    def test_conditional_get_answers_304(self):
        for path, validator, condition in (("/page/", "etag", "If-None-Match"),
                                           ("/files/download.bin", "last-modified",
                                            "If-Modified-Since")):
            with self.subTest(condition):
                status, headers, body, _, _ = curl(self.base + path)
                self.assertEqual(status, 200)
                since = self.app.mark()
                status, again, body, _, _ = curl("-H", f"{condition}: {headers[validator]}",
                                                 self.base + path)
                self.assertEqual(status, 304)
                self.assertEqual(body, b"")
                record = self.app.wait_record("GET", path, since)
                self.assertEqual(record["headers"][condition.lower()], headers[validator])
                self.assertEqual(record["status"], 304)

    def test_range_request_gets_the_slice(self):
        path, size, _ = BODIES["download.bin"]
        first, last = 3 * 1024 * 1024 + 11, 3 * 1024 * 1024 + 70000
        since = self.app.mark()
        status, headers, body, _, _ = curl("-r", f"{first}-{last}", self.base + "/files/download.bin")
        self.assertEqual(status, 206)
        self.assertEqual(headers["content-range"], f"bytes {first}-{last}/{size}")
        with open(path, "rb") as content:
            content.seek(first)
            self.assertEqual(body, content.read(last - first + 1))
        record = self.app.wait_record("GET", "/files/download.bin", since)
        self.assertEqual(record["headers"]["range"], f"bytes={first}-{last}")
        self.assertEqual(record["status"], 206)


for mode in MODES:
    for app, cookie, csrf in ((DjangoSite, "sessionid", "x-csrftoken"),
                              (NodeApp, "sid", "x-csrf-token")):
        name = f"{app.__name__}{mode}Test"
        globals()[name] = type(name, (AppCases, unittest.TestCase),
                               {"APP": app, "MODE": MODES[mode], "SESSION_COOKIE": cookie,
                                "CSRF_HEADER": csrf})
del mode, app, cookie, csrf, name


if __name__ == "__main__":
    unittest.main(verbosity=2)
