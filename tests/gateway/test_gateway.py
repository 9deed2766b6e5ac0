"""The module served through isapi-host: what the target receives, what the
client gets back, the status the host records, the diagnostic pages, and the
settings file read on every request."""
import os
import socket
import subprocess
import tempfile
import time
import unittest

from harness.gateway import VERSION, Gateway
from harness.hosts import software_name
from harness.ports import free_port
from harness.rawhttp import chunked, pieces, request, split_reply
from harness.targets import ScriptedTarget, ok_reply


def read_text(path):
    try:
        with open(path, encoding="latin-1") as text:
            return text.read()
    except FileNotFoundError:
        return ""


class GatewayTestCase(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.target = ScriptedTarget()
        cls.gateway = Gateway()
        cls.gateway.configure(TargetPort=cls.target.port, Timeout=5)
        cls.gateway.start()

    @classmethod
    def tearDownClass(cls):
        cls.gateway.close()
        cls.target.close()

    def setUp(self):
        self.target.reply = lambda raw: ok_reply(b"target says hi")
        self.gateway.configure(TargetPort=self.target.port, Timeout=5)
        self.target.take_received()

    def last_request(self):
        return self.target.wait_requests(1)[-1]


class ForwardingTest(GatewayTestCase):
    def test_request_reaches_target_byte_for_byte_and_reply_comes_back_unchanged(self):
        reply = (b"HTTP/1.0 201 Created\r\nX-Odd:  spaced \r\nContent-Length: 6\r\n\r\n"
                 b"\x00\x01\xffok!")
        self.target.reply = lambda raw: reply
        got = self.gateway.send(request("POST", "/orders?id=7", [
            ("Host", "example.test"), ("Accept", "text/html"), ("User-Agent", "Test"),
            ("Content-Type", "text/plain"), ("Content-Length", "5")], b"hello"))
        self.assertEqual(got, reply)
        self.assertEqual(self.last_request(), (
            b"POST /orders?id=7 HTTP/1.0\r\nAccept: text/html\r\nContent-Length: 5\r\n"
            b"Content-Type: text/plain\r\nUser-Agent: Test\r\n"
            b"Host: 127.0.0.1:%d\r\n\r\nhello" % self.target.port))

    def test_large_body_sent_in_pieces_arrives_whole(self):
        body = os.urandom(300 * 1024)  # beyond what the host reads ahead
        pieces = [body[i:i + 70000] for i in range(0, len(body), 70000)]
        parts = []
        for piece in pieces[1:]:
            parts += [0.02, piece]
        got = self.gateway.send(request("PUT", "/upload", [
            ("Content-Length", str(len(body)))], pieces[0]), parts=parts)
        self.assertEqual(split_reply(got)[0], 200)
        self.assertTrue(self.last_request().endswith(b"\r\n\r\n" + body))

    def test_client_that_leaves_mid_body_sends_nothing_and_host_goes_on(self):
        self.gateway.configure(TargetPort=self.target.port, Timeout=5, Log=1)
        with socket.create_connection(("127.0.0.1", self.gateway.host.port)) as sock:
            sock.sendall(request("POST", "/partial", [("Content-Length", "100000")], b"x" * 1000))
            time.sleep(0.2)
        got = self.gateway.send(request("GET", "/after"))
        self.assertEqual(split_reply(got)[2], b"target says hi")
        # nginx runs the module only once the body has come whole: the module
        # never sees this request, so the log holds /after's entry alone.
        log = read_text(self.gateway.log)
        self.assertEqual(log.count("-- LOG --"), 1, log)
        self.assertNotIn("Body cut short", log)
        # The cut request never reached the target: the first it got is /after.
        first = self.target.wait_requests(1)[0]
        self.assertTrue(first.startswith(b"GET /after HTTP/1.0\r\n"), first[:80])

    def test_empty_and_absent_variables(self):
        # An empty header is present and empty; REMOTE_USER is absent in this
        # host, so no Authorization line, and the client's credentials travel
        # as Proxy-Authorization.
        self.gateway.send(request("GET", "/vars", [("Accept", ""),
                                                    ("Authorization", "Basic dTpw")]))
        forwarded = self.last_request()
        self.assertIn(b"\r\nAccept: \r\n", forwarded)
        self.assertNotIn(b"\r\nAuthorization:", forwarded)
        self.assertIn(b"\r\nProxy-Authorization: Basic dTpw\r\n", forwarded)

    def test_encoded_line_breaks_in_path_cannot_add_lines(self):
        self.gateway.send(request("GET", "/a%0D%0AX:%20y%20HTTP/1.0%0D%0A%0D%0AGET%20/admin"))
        forwarded = self.last_request()
        first, _, rest = forwarded.partition(b"\r\n")
        self.assertEqual(first, b"GET /a%0D%0AX:%20y%20HTTP/1.0%0D%0A%0D%0AGET%20/admin HTTP/1.0")
        self.assertNotIn(b"GET /admin", rest)


def head_lines(raw):
    """The header lines of a request as the target got it."""
    return raw.split(b"\r\n\r\n", 1)[0].split(b"\r\n")[1:]


class BodiesAndHeadersTest(GatewayTestCase):
    """What reaches the target of uploads and of the client's headers, with
    real clients where they decide the framing."""

    def curl(self, *args):
        run = subprocess.run(["curl", "-sS", "--max-time", "20", *args],
                             capture_output=True, timeout=30)
        self.assertEqual(run.returncode, 0, run.stderr)
        return run.stdout

    def test_chunked_upload_arrives_whole_with_its_length(self):
        body = os.urandom(150 * 1000)
        got = self.gateway.send(request("POST", "/upload", [
            ("Host", "gw.test"), ("Transfer-Encoding", "chunked"),
            ("Content-Type", "application/octet-stream")], chunked(pieces(body, 7000))))
        self.assertEqual(split_reply(got)[0], 200)
        forwarded = self.last_request()
        self.assertEqual(head_lines(forwarded), [
            b"Content-Length: %d" % len(body), b"Content-Type: application/octet-stream",
            b"Host: 127.0.0.1:%d" % self.target.port])
        self.assertTrue(forwarded.endswith(b"\r\n\r\n" + body))

    def test_chunked_upload_past_the_limit_gets_413_and_is_not_sent(self):
        self.gateway.configure(TargetPort=self.target.port, Timeout=5, ChunkedBodyLimit=10000)
        got = self.gateway.send(request("POST", "/too-big", [("Transfer-Encoding", "chunked")],
                                        chunked(pieces(b"z" * 10001, 4000))))
        self.assertEqual(split_reply(got)[0], 413)
        got = self.gateway.send(request("POST", "/fits", [("Transfer-Encoding", "chunked")],
                                        chunked(pieces(b"z" * 10000, 4000))))
        self.assertEqual(split_reply(got)[0], 200)
        first = self.target.wait_requests(1)[0]
        self.assertTrue(first.startswith(b"POST /fits HTTP/1.0\r\n"), first[:80])

    def test_body_shorter_than_announced_gets_nothing_and_is_not_sent(self):
        got = self.gateway.send(request("PUT", "/short", [("Content-Length", "100")], b"x" * 10),
                                half_close=True)
        # nginx waits for the whole body before the module runs; a client
        # that stops short gets nothing.
        self.assertEqual(got, b"")
        self.gateway.send(request("GET", "/after"))
        first = self.target.wait_requests(1)[0]
        self.assertTrue(first.startswith(b"GET /after HTTP/1.0\r\n"), first[:80])

    def test_curl_upload_with_expect_and_chunked_reaches_the_target_whole(self):
        with tempfile.NamedTemporaryFile(prefix="upload-") as upload:
            body = os.urandom(2 * 1024 * 1024)
            upload.write(body)
            upload.flush()
            for extra in ([], ["-H", "Transfer-Encoding: chunked"]):
                with self.subTest(extra=extra):
                    self.target.take_received()
                    self.curl("-H", "Expect: 100-continue", *extra, "--data-binary",
                              "@" + upload.name, "http://127.0.0.1:%d/curl-upload" %
                              self.gateway.host.port)
                    forwarded = self.last_request()
                    names = [line.split(b":")[0].lower() for line in head_lines(forwarded)]
                    self.assertNotIn(b"expect", names)
                    self.assertNotIn(b"transfer-encoding", names)
                    self.assertIn(b"Content-Length: %d" % len(body), head_lines(forwarded))
                    self.assertTrue(forwarded.endswith(b"\r\n\r\n" + body))

    def test_hop_by_hop_and_underscore_headers_are_not_forwarded(self):
        for mode in ("Table", "All"):
            with self.subTest(mode):
                self.gateway.configure(TargetPort=self.target.port, Timeout=5, PassHeaders=mode)
                self.gateway.send(request("POST", "/smuggle", [
                    ("Host", "gw.test"), ("Content-Length", "5"),
                    ("Transfer_Encoding", "chunked"), ("TE", "trailers"),
                    ("Connection", "close, X-Hop"), ("X-Hop", "1"), ("Upgrade", "h2c"),
                    ("Keep-Alive", "300"), ("Accept", "*/*")], b"hello"))
                forwarded = self.last_request()
                names = [line.split(b":")[0].lower() for line in head_lines(forwarded)]
                for name in (b"transfer-encoding", b"transfer_encoding", b"te", b"connection",
                             b"x-hop", b"upgrade", b"keep-alive"):
                    self.assertNotIn(name, names)
                self.assertIn(b"Accept: */*", head_lines(forwarded))
                self.assertIn(b"Content-Length: 5", head_lines(forwarded))
                self.assertTrue(forwarded.endswith(b"\r\n\r\nhello"))

    def test_pass_headers_all_passes_custom_headers_and_authorization(self):
        self.gateway.configure(TargetPort=self.target.port, Timeout=5, PassHeaders="All")
        self.gateway.send(request("POST", "/api", [
            ("Host", "app.test:8443"), ("Authorization", "Bearer abc.def"),
            ("X-CSRFToken", "t0k"), ("Origin", "https://app.test"), ("Cookie", "a=1"),
            ("X-Custom", "one"), ("Cookie", "b=2"), ("Content-Type", "application/json"),
            ("Content-Length", "2")], b"{}"))
        self.assertEqual(head_lines(self.last_request()), [
            b"Authorization: Bearer abc.def", b"X-CSRFToken: t0k", b"Origin: https://app.test",
            b"Cookie: a=1", b"X-Custom: one", b"Cookie: b=2", b"Content-Type: application/json",
            b"Content-Length: 2", b"Host: 127.0.0.1:%d" % self.target.port])

    def test_x_forwarded_and_preserve_host_name_the_client(self):
        self.gateway.configure(TargetPort=self.target.port, Timeout=5, PassHeaders="All",
                               XForwarded=1, PreserveHost=1)
        self.gateway.send(request("GET", "/who", [
            ("Host", "app.test:8443"), ("X-Forwarded-For", "198.51.100.4"),
            ("X-Forwarded-Proto", "https"), ("X-Forwarded-Host", "evil.test"),
            ("Accept", "*/*")]))
        self.assertEqual(head_lines(self.last_request()), [
            b"Accept: */*", b"X-Forwarded-For: 198.51.100.4, 127.0.0.1",
            b"X-Forwarded-Proto: http", b"X-Forwarded-Host: app.test:8443",
            b"Host: app.test:8443"])


class StatusTest(GatewayTestCase):
    def test_recorded_status_for_each_outcome(self):
        cases = [
            ("relayed 200", {}, "/ok", 200),
            ("relayed 404", {}, "/missing", 404),
            ("forbidden path", {"Forbidden": "/secret"}, "/secret/x", 403),
            ("target down", {"TargetPort": free_port()}, "/down", 500),
        ]
        self.target.reply = lambda raw: (ok_reply(b"nope", b"404 Not Found")
                                         if b" /missing " in raw else ok_reply(b"fine"))
        for name, keys, path, status in cases:
            with self.subTest(name):
                self.gateway.configure(**dict({"TargetPort": self.target.port, "Timeout": 5},
                                              **keys))
                start = self.gateway.host.count("stderr")
                got = self.gateway.send(request("GET", path))
                self.assertEqual(split_reply(got)[0], status)
                self.assertEqual(self.gateway.recorded_status(path, start), status)


class DiagnosticPagesTest(GatewayTestCase):
    def test_echo_shows_the_request_the_target_would_get(self):
        headers = [("Host", "gw.test:8000"), ("User-Agent", "Echo"),
                   ("Content-Length", "3"), ("Content-Type", "text/plain")]
        status, _, body = split_reply(self.gateway.send(request("POST", "/~~echo?q=1", headers,
                                                                b"abc")))
        self.assertEqual(status, 200)
        self.assertEqual(body, b"POST /~~echo?q=1 HTTP/1.0\r\nContent-Length: 3\r\n"
                               b"Content-Type: text/plain\r\nUser-Agent: Echo\r\n"
                               b"Host: 127.0.0.1:%d\r\n\r\nabc" % self.target.port)
        self.assertEqual(self.target.requests(), [])
        # Byte for byte what the target receives for the same request, its
        # Host line included, in each way of naming the target.
        for keys in ({}, {"PreserveHost": 1}, {"PassHeaders": "All"}):
            with self.subTest(**keys):
                self.gateway.configure(**dict({"TargetPort": self.target.port, "Timeout": 5}, **keys))
                self.target.take_received()
                _, _, shown = split_reply(self.gateway.send(request("POST", "/~~echo?q=1", headers, b"abc")))
                self.gateway.send(request("POST", "/t/x?q=1", headers, b"abc"))
                sent = self.last_request()
                self.assertEqual(shown.replace(b"POST /~~echo?q=1 ", b"POST /t/x?q=1 ", 1), sent)

    def test_information_page(self):
        status, headers, body = split_reply(self.gateway.send(request("GET", "/~~info")))
        self.assertEqual((status, headers["content-type"]), (200, "text/html"))
        self.assertIn(b"<B>Script name:</B>  (%s)<BR>" % VERSION.encode(), body)
        self.assertIn(b"<B>Server software:</B> %s<BR>" % software_name().encode(), body)
        self.assertIn(b"<B>Server protocol:</B> HTTP/1.1<BR>", body)
        self.assertIn(b"<B>Gateway interface:</B> CGI/1.1<BR>", body)
        self.assertEqual(int(headers["content-length"]), len(body))

    def test_target_test_good_and_bad(self):
        _, _, good = split_reply(self.gateway.send(request("GET", "/~~target")))
        self.assertIn(b"<B>Good:</B> target server reached.", good)
        self.assertTrue(self.last_request().startswith(b"GET / HTTP/1.0\r\n"))
        self.gateway.configure(TargetPort=free_port())
        status, _, bad = split_reply(self.gateway.send(request("GET", "/~~target")))
        self.assertEqual(status, 200)
        self.assertIn(b"<B>Bad:</B> target server not reached.", bad)


class FailClosedTest(GatewayTestCase):
    """Where something cannot be judged, resolved or opened as it should be,
    the gateway refuses or does without, and never sends elsewhere."""

    def assertNothingForwarded(self):
        time.sleep(0.1)
        self.assertEqual(self.target.requests(), [])

    def test_path_parameters_and_session_data_cannot_pass_the_lists(self):
        # Each of these is /admin to a servlet container or to ASP.NET.
        self.gateway.configure(TargetPort=self.target.port, Timeout=5, Forbidden="/admin")
        for path in ("/;/admin", "/;x=1/admin", "/.;/admin", "/%3b/admin", "/x/..;/admin",
                     "/ADMIN;jsessionid=1", "/(S(abc))/admin"):
            with self.subTest(path):
                self.assertEqual(split_reply(self.gateway.send(request("GET", path)))[0], 403)
        self.assertNothingForwarded()

        self.gateway.configure(TargetPort=self.target.port, Timeout=5, Allowed="/public,/api,/a//b")
        for path in ("/public/..;/admin", "/api/..;/..;/admin", "/public;/../admin"):
            with self.subTest(path):
                self.assertEqual(split_reply(self.gateway.send(request("GET", path)))[0], 403)
        self.assertNothingForwarded()
        # Parameters inside an allowed prefix pass, and so does an item with
        # a run of slashes.
        for path in ("/public;v=1/x", "/a//b/c"):
            with self.subTest(path):
                self.assertEqual(split_reply(self.gateway.send(request("GET", path)))[0], 200)
                self.assertTrue(self.last_request().startswith(b"GET %s HTTP/1.0\r\n" %
                                                               path.encode()))
                self.target.take_received()

    def test_target_name_that_does_not_resolve_forwards_nothing(self):
        # The scripted target listens on 127.0.0.1 at TargetPort: it must not
        # be taken for a target whose name does not resolve.
        self.gateway.configure(TargetServer="no-such-host.invalid", TargetPort=self.target.port,
                               Timeout=5, Log=1)
        open(self.gateway.log, "w").close()
        got = self.gateway.send(request("GET", "/account", [("Cookie", "session=1")]))
        self.assertEqual(split_reply(got)[0], 500)
        self.assertIn(b"<H2>CGI Error</H2>", got)
        _, _, bad = split_reply(self.gateway.send(request("GET", "/~~target")))
        self.assertIn(b"<B>Bad:</B> target server not reached.", bad)
        self.assertNothingForwarded()
        with open(self.gateway.log) as log:
            lines = log.read().split("\n")
        self.assertEqual(lines.count("Name lookup error: no-such-host.invalid"), 2, lines)
        # Only a missing or empty name means 127.0.0.1.
        for keys in ({"TargetServer": ""}, {}):
            with self.subTest(keys):
                self.gateway.configure(TargetPort=self.target.port, Timeout=5, **keys)
                got = self.gateway.send(request("GET", "/local"))
                self.assertEqual(split_reply(got)[2], b"target says hi")
                self.assertIn(b"\r\nHost: 127.0.0.1:%d\r\n" % self.target.port,
                              self.last_request())
                self.target.take_received()

    def test_log_is_written_only_to_a_regular_file_never_through_a_link(self):
        elsewhere = os.path.join(self.gateway.folder, "elsewhere.txt")
        with open(elsewhere, "w") as target_file:
            target_file.write("precious\n")
        makers = [("link to a file", lambda: os.symlink(elsewhere, self.gateway.log)),
                  ("link to nothing",
                   lambda: os.symlink(self.gateway.log + ".missing", self.gateway.log)),
                  ("FIFO", lambda: os.mkfifo(self.gateway.log))]
        self.gateway.configure(TargetPort=self.target.port, Timeout=5, Log=1)
        try:
            for name, make in makers:
                with self.subTest(name):
                    if os.path.lexists(self.gateway.log):
                        os.unlink(self.gateway.log)
                    make()
                    started = time.monotonic()
                    got = self.gateway.send(request("GET", "/logged"), timeout=5)
                    self.assertEqual(split_reply(got)[2], b"target says hi")
                    self.assertLess(time.monotonic() - started, 3)
                    self.assertFalse(os.path.isfile(self.gateway.log) and
                                     not os.path.islink(self.gateway.log))
            with open(elsewhere) as target_file:
                self.assertEqual(target_file.read(), "precious\n")
            self.assertFalse(os.path.lexists(self.gateway.log + ".missing"))
        finally:
            if os.path.lexists(self.gateway.log):
                os.unlink(self.gateway.log)


class SettingsTest(unittest.TestCase):
    def test_edit_between_two_requests_acts_on_the_next(self):
        with ScriptedTarget(lambda raw: ok_reply(b"first")) as first, \
                ScriptedTarget(lambda raw: ok_reply(b"second")) as second:
            gateway = Gateway()
            try:
                gateway.configure(TargetPort=first.port)
                gateway.start()
                self.assertEqual(split_reply(gateway.send(request("GET", "/x")))[2], b"first")
                gateway.configure(TargetPort=second.port, Forbidden="/y")
                self.assertEqual(split_reply(gateway.send(request("GET", "/x")))[2], b"second")
                self.assertEqual(split_reply(gateway.send(request("GET", "/y")))[0], 403)
            finally:
                gateway.close()

    def test_each_file_name_reads_its_own_settings_and_writes_its_own_log(self):
        with ScriptedTarget(lambda raw: ok_reply(b"A")) as a, \
                ScriptedTarget(lambda raw: ok_reply(b"B")) as b:
            one, two = Gateway("DralinISAPI.so"), Gateway("fwd.so")
            try:
                one.configure(TargetPort=a.port, Log=1)
                two.configure(TargetPort=b.port, Log=1)
                one.start()
                two.start()
                self.assertEqual(split_reply(one.send(request("GET", "/")))[2], b"A")
                self.assertEqual(split_reply(two.send(request("GET", "/")))[2], b"B")
                self.assertTrue(two.log.endswith("fwd.txt"))
                for gateway in (one, two):
                    with open(gateway.log) as log:
                        lines = log.read().split("\n")
                    self.assertEqual(lines[0], "------------------------ LOG ------------------------")
                    self.assertRegex(lines[1], r"^\w{3} \w{3} \d\d \d\d:\d\d:\d\d \d{4}$")
                    self.assertEqual(lines[2:], ["\tConnected", "\tData sent",
                                                 "Reply sent back to browser", ""])
            finally:
                one.close()
                two.close()


if __name__ == "__main__":
    unittest.main(verbosity=2)
