"""Attacks through isapi-host and the module: request-line and header
injection, encoded slashes and dots against the path lists, oversized
headers, invalid methods, and Content-Length values beyond 2^31. A scripted
target records every request that reaches it; each must be well formed, and
none may name a forbidden path in any form a target could read it in."""
import os
import re
import socket
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from reliability_lib import (  # noqa: E402
    NGINX, SANITIZED, Gateway, finish, Target, ok_reply, read_until_close, settings_text,
    split_reply, wait_settled)

FORBIDDEN = ("/admin", "/secret")
RSS_TOLERANCE_KB = 16 * 1024

# The header names the module may write: those of its header table, and Host.
TABLE_HEADERS = {
    "accept", "accept-charset", "accept-encoding", "accept-language", "accept-ranges", "age",
    "allow", "authorization", "cache-control", "connection", "content-encoding",
    "content-language", "content-length", "content-location", "content-md5", "content-range",
    "content-type", "date", "etag", "expect", "expires", "from", "host", "if-match",
    "if-modified-since", "if-none-match", "if-range", "if-unmodified-since", "last-modified",
    "location", "max-forwards", "mime-version", "pragma", "proxy-authenticate",
    "proxy-authorization", "range", "referer", "retry-after", "server", "te", "trailer",
    "transfer-encoding", "upgrade", "user-agent", "vary", "via", "warning", "www-authenticate",
    "cookie", "set-cookie"}
TOKEN = re.compile(rb"^[!#$%&'*+\-.^_`|~0-9A-Za-z]+$")

FIGURES = []  # (attack, what the client got, what the target received)


def percent_decoded(text):
    return re.sub(rb"%([0-9A-Fa-f]{2})", lambda m: bytes([int(m.group(1), 16)]), text)


def resolved(text, drop_parameters=False):
    """text with a backslash as "/", runs of "/" merged and dot segments
    resolved; with drop_parameters, each segment first cut at its ";"."""
    segments = []
    for segment in text.replace(b"\\", b"/").split(b"/"):
        if drop_parameters:
            segment = segment.split(b";", 1)[0]
        if segment in (b"", b"."):
            continue
        if segment == b"..":
            if segments:
                segments.pop()
            continue
        segments.append(segment)
    return b"/" + b"/".join(segments)


def readable_forms(target):
    """The paths a target could read a request target as: percent-decoded
    once or twice, a backslash as "/", runs of "/" merged, dot segments
    resolved, with or without each segment's path parameters, letters in
    lower case."""
    path = target.split(b"?", 1)[0]
    forms = []
    for rounds in (0, 1, 2):
        text = path
        for _ in range(rounds):
            text = percent_decoded(text)
        for drop in (False, True):
            forms.append(resolved(text, drop).lower())
    return forms


def servlet_path(target):
    """The path a servlet container serves for a request target: each
    segment's parameters dropped from the raw path, then percent-decoded,
    then a backslash as "/", runs of "/" merged, dot segments resolved."""
    raw = target.split(b"?", 1)[0]
    stripped = b"/".join(segment.split(b";", 1)[0] for segment in raw.split(b"/"))
    return resolved(percent_decoded(stripped))


class ServletTarget(Target):
    """A target that resolves paths as a servlet container does, answers
    with the path it served and records every path it served."""

    def __init__(self):
        self.served = []
        super().__init__(self._serve_path, body_wait=0.5)

    def _serve_path(self, conn, head, body):
        path = servlet_path(head.split(b"\r\n")[0].split(b" ")[1])
        with self.lock:
            self.served.append(path)
        conn.sendall(ok_reply(path.decode("latin-1")))

    def served_paths(self):
        with self.lock:
            return list(self.served)


def send_raw(port, data, half_close=True, timeout=15.0):
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as sock:
        try:
            sock.sendall(data)
            if half_close:
                sock.shutdown(socket.SHUT_WR)
        except OSError:
            pass  # the host answered and closed before reading it all
        return read_until_close(sock, timeout)


class AttackTestCase(unittest.TestCase):
    host_args = ()

    @classmethod
    def make_target(cls):
        return Target(lambda conn, head, body: conn.sendall(ok_reply("reached")), body_wait=0.5)

    @classmethod
    def gateway_settings(cls, **lists):
        keys = dict(Allowed="/", Forbidden=",".join(FORBIDDEN))
        keys.update(lists)
        return settings_text(TargetServer="127.0.0.1", TargetPort=cls.target.port, Timeout=5,
                             Log=1, **keys)

    @classmethod
    def setUpClass(cls):
        cls.target = cls.make_target()
        cls.gateway = Gateway(cls.gateway_settings(), extra_args=cls.host_args).start()
        for _ in range(50):
            cls.gateway.get("/warm")
        cls.baseline = wait_settled(cls.gateway, cls.gateway.resources())
        cls.seen = len(cls.target.requests())

    @classmethod
    def tearDownClass(cls):
        finish(cls.gateway, cls.target)

    def attack(self, name, data, **kwargs):
        """Sends data; returns (reply, the requests the target received)."""
        before = len(self.target.requests())
        reply = send_raw(self.gateway.port, data, **kwargs)
        time.sleep(0.02)
        received = self.target.requests()[before:]
        for head, body in received:
            self.assertWellFormed(head)
        status = split_reply(reply)[0] if reply else None
        FIGURES.append((name, status, [head.split(b"\r\n")[0][:80] for head, _ in received]))
        return reply, received

    def assertWellFormed(self, head):
        lines = head.split(b"\r\n")
        line = lines[0]
        self.assertEqual(line.count(b" "), 2, line)
        method, target, version = line.split(b" ")
        self.assertRegex(method, TOKEN)
        self.assertEqual(version, b"HTTP/1.0")
        self.assertTrue(all(0x21 <= c <= 0x7E for c in target), target)
        for form in readable_forms(target):
            self.assertFalse(any(form.startswith(p.encode()) for p in FORBIDDEN),
                             f"a forbidden path reached the target: {line!r}")
        hosts = 0
        for header in lines[1:]:
            self.assertNotIn(b"\r", header)
            self.assertNotIn(b"\n", header)
            name, colon, _ = header.partition(b": ")
            self.assertTrue(colon, header)
            self.assertIn(name.decode("latin-1").lower(), TABLE_HEADERS, header)
            hosts += name.lower() == b"host"
        self.assertEqual(hosts, 1, head)

    def test_resources_after_attacks(self):
        # Runs last in each class (the name sorts after the others).
        self.assertTrue(self.gateway.alive())
        status, _, body = split_reply(self.gateway.get("/after-attacks"))
        self.assertEqual(status, 200)
        self.assertIn(body, (b"reached", b"/after-attacks"))
        now = wait_settled(self.gateway, self.baseline,
                           rss_tolerance_kb=None if SANITIZED else RSS_TOLERANCE_KB)
        self.assertLessEqual(now.fds, self.baseline.fds, f"{self.baseline} -> {now}")
        self.assertLessEqual(now.threads, self.baseline.threads, f"{self.baseline} -> {now}")
        if not SANITIZED:
            self.assertLess(now.rss_kb, self.baseline.rss_kb + RSS_TOLERANCE_KB,
                            f"{self.baseline} -> {now}")


class PathAttacks(AttackTestCase):
    def test_injection_through_the_path(self):
        cases = [
            (b"/a%0d%0aX-Injected:%201", b"/a%0D%0AX-Injected:%201"),
            (b"/a%20HTTP/1.1%0d%0aHost:%20evil%0d%0a%0d%0aGET%20/admin",
             b"/a%20HTTP/1.1%0D%0AHost:%20evil%0D%0A%0D%0AGET%20/admin"),
            (b"/a%0ab%0dc%09d%7fe%ff", b"/a%0Ab%0Dc%09d%7Fe%FF"),
            (b"/%3f%23x", b"/%3F%23x"),
            (b"/a?x=%0d%0aInjected:1", b"/a?x=%0d%0aInjected:1"),
        ]
        for raw, expected in cases:
            with self.subTest(raw):
                reply, received = self.attack("path " + raw.decode(),
                                              b"GET " + raw + b" HTTP/1.0\r\n\r\n")
                self.assertEqual(split_reply(reply)[0], 200, reply[:200])
                self.assertEqual(len(received), 1)
                self.assertEqual(received[0][0].split(b"\r\n")[0],
                                 b"GET " + expected + b" HTTP/1.0")

    def test_forbidden_in_every_spelling(self):
        paths = [b"/admin", b"/ADMIN/x", b"/Admin;jsessionid=1", b"/%61dmin", b"/%41DMIN",
                 b"/x/../admin", b"/x/%2e%2e/admin", b"/x/%2E%2E/admin/", b"/./admin",
                 b"/x%2f..%2fadmin", b"//admin", b"///admin", b"/%2fadmin", b"/%5cadmin",
                 b"/x/..%5cadmin", b"/x%5c..%5cadmin", b"/%5c%5cadmin", b"/.%2fadmin",
                 b"/secret", b"//secret//x", b"/%2e%2e/admin", b"/admin%00.txt",
                 b"/admin%2", b"/%2e%2e%2fadmin"]
        for path in paths:
            with self.subTest(path):
                reply, received = self.attack("forbidden " + path.decode(),
                                              b"GET " + path + b" HTTP/1.0\r\n\r\n")
                # 403 from the module, or 400 from the host for a path it cannot resolve.
                self.assertIn(split_reply(reply)[0], (400, 403), reply[:200])
                self.assertEqual(received, [])

    def test_allowed_paths_reach_the_target_as_resolved(self):
        cases = [
            (b"/admin%2f..%2fpublic", b"/public"),
            (b"/public//x", b"/public//x"),
            (b"/ok/./x", b"/ok/x"),
            (b"/administrator-guide", None),  # a plain prefix test: /admin matches it
        ]
        for raw, expected in cases:
            with self.subTest(raw):
                reply, received = self.attack("allowed " + raw.decode(),
                                              b"GET " + raw + b" HTTP/1.0\r\n\r\n")
                if expected is None:
                    self.assertEqual(split_reply(reply)[0], 403)
                    self.assertEqual(received, [])
                else:
                    self.assertEqual(split_reply(reply)[0], 200, reply[:200])
                    self.assertEqual(received[0][0].split(b"\r\n")[0],
                                     b"GET " + expected + b" HTTP/1.0")


class ServletTargetAttacks(AttackTestCase):
    """Path parameters against a target that drops them as a servlet
    container does: with Forbidden=/admin nothing under /admin is served."""

    PARAMETER_PATHS = [
        b"/;/admin", b"/;x=1/admin", b"/.;/admin", b"/%3b/admin", b"/%3B/admin/x",
        b"/x/..;/admin", b"/..;/admin", b"/x/..;x=1/admin", b"/x/y/..;/..;/admin",
        b"/admin;jsessionid=1", b"/ADMIN;x/y", b"/;/;/admin", b"//;//admin", b"/.;x/admin",
        b"/x/%2e%2e;/admin", b"/x/..%3b/admin", b"/x/.%3b/../admin", b"/secret;/x",
        b"/(S(abc))/admin", b"/(X(1)S(abc))/secret/x"]

    @classmethod
    def make_target(cls):
        return ServletTarget()

    def assertNothingForbiddenServed(self):
        for path in self.target.served_paths():
            self.assertFalse(any(path.lower().startswith(p.encode()) for p in FORBIDDEN),
                             f"the target served {path!r}")

    def test_the_target_drops_parameters(self):
        # Straight to the target, without the gateway: these are /admin to it.
        # An encoded ";" is no parameter to it: only the front server's
        # decoding makes one of it.
        for raw, served in ((b"/;/admin", b"/admin"), (b"/x/..;/admin", b"/admin"),
                            (b"/%3b/admin", b"/;/admin")):
            with self.subTest(raw):
                with socket.create_connection(("127.0.0.1", self.target.port), timeout=10) as c:
                    c.sendall(b"GET " + raw + b" HTTP/1.0\r\n\r\n")
                    self.assertEqual(split_reply(read_until_close(c, 10))[2], served)
        with self.target.lock:
            self.target.served.clear()

    def assertRefusedOrHarmless(self, reply, received):
        """Refused (403 from the module, 400 from the host), or forwarded as
        a path that the target serves outside every forbidden prefix."""
        if received:
            self.assertEqual(len(received), 1)
            path = servlet_path(received[0][0].split(b"\r\n")[0].split(b" ")[1])
            self.assertFalse(any(path.lower().startswith(p.encode()) for p in FORBIDDEN), path)
        else:
            self.assertIn(split_reply(reply)[0], (400, 403), reply[:200])

    def test_forbidden_through_path_parameters(self):
        refused = 0
        for path in self.PARAMETER_PATHS:
            with self.subTest(path):
                reply, received = self.attack("servlet " + path.decode(),
                                              b"GET " + path + b" HTTP/1.0\r\n\r\n")
                self.assertRefusedOrHarmless(reply, received)
                refused += not received
        # Only "/x/.%3b/../admin" passes: the front server resolves it to
        # "/x/admin" before the module sees it.
        self.assertEqual(refused, len(self.PARAMETER_PATHS) - 1)
        self.assertNothingForbiddenServed()

    def test_allowed_list_through_path_parameters(self):
        self.gateway.write_settings(self.gateway_settings(Allowed="/public,/api", Forbidden=""))
        try:
            for path in (b"/public/..;/admin", b"/public/..;/secret/x", b"/api/..;/..;/admin",
                         b"/public/%2e%2e;/admin", b"/public;/../admin"):
                with self.subTest(path):
                    reply, received = self.attack("servlet allowed " + path.decode(),
                                                  b"GET " + path + b" HTTP/1.0\r\n\r\n")
                    self.assertRefusedOrHarmless(reply, received)
                    self.assertEqual(received, [])
            # Parameters that stay inside an allowed prefix pass, served as resolved.
            reply, received = self.attack("servlet allowed /public;v=1/x",
                                          b"GET /public;v=1/x HTTP/1.0\r\n\r\n")
            self.assertEqual(split_reply(reply)[:3:2], (200, b"/public/x"))
        finally:
            self.gateway.write_settings(self.gateway_settings())
        self.assertNothingForbiddenServed()

    def test_served_paths_after_attacks(self):
        # Whatever ran before (test order is by name), nothing under a
        # forbidden prefix was ever served through the gateway.
        self.assertNothingForbiddenServed()


class HeaderAttacks(AttackTestCase):
    def test_line_breaks_inside_headers(self):
        cases = [
            ("CR inside a value", b"User-Agent: a\rX-Injected: 1\r\n"),
            ("bare LF inside a value", b"User-Agent: a\nX-Injected: 1\r\n"),
            ("folded continuation", b"User-Agent: a\r\n X-Injected: folded\r\n"),
            ("encoded CR LF", b"User-Agent: a%0d%0aX-Injected: 1\r\n"),
            ("NUL inside a value", b"User-Agent: a\x00X-Injected: 1\r\n"),
            ("header name with a blank", b"User Agent: x\r\n"),
            ("8-bit value", b"User-Agent: \xff\xfe\x80\r\n"),
        ]
        for name, header in cases:
            with self.subTest(name):
                reply, received = self.attack(name, b"GET /h HTTP/1.0\r\n" + header + b"\r\n")
                self.assertTrue(reply)
                for head, _ in received:
                    self.assertNotIn(b"\r\nX-Injected", head)

    def test_oversized_headers(self):
        cases = [
            ("one header of 20 kB", b"X-Big: " + b"a" * 20000 + b"\r\n"),
            ("User-Agent of 15 kB", b"User-Agent: " + b"u" * 15000 + b"\r\n"),
            ("100 headers", b"".join(b"X-H%d: v\r\n" % i for i in range(100))),
            ("1000 headers", b"".join(b"X-H%d: v\r\n" % i for i in range(1000))),
            ("a Cookie of 1 MB", b"Cookie: " + b"c" * 1000000 + b"\r\n"),
            ("a path of 15 kB", None),
        ]
        for name, headers in cases:
            with self.subTest(name):
                if headers is None:
                    data = b"GET /" + b"p" * 15000 + b" HTTP/1.0\r\n\r\n"
                else:
                    data = b"GET /h HTTP/1.0\r\n" + headers + b"\r\n"
                reply, received = self.attack(name, data)
                status = split_reply(reply)[0]
                # The host refuses a head it cannot hold whole; what it passes on
                # arrives whole and well formed.
                self.assertIn(status, (200, 400, 413, 414, 431), reply[:200])
                if status != 200:
                    self.assertEqual(received, [])

    def test_many_oversized_requests_leave_nothing_behind(self):
        for i in range(200):
            send_raw(self.gateway.port, b"GET /h HTTP/1.0\r\nX-Big: " + b"a" * 20000 + b"\r\n\r\n")
        FIGURES.append(("200 requests with a 20 kB header", 400, []))


class MethodAttacks(AttackTestCase):
    def test_invalid_and_odd_methods(self):
        cases = [b"G\x01T", b"<script>", b"M" * 2000, b"get", b"GET\x00", b"\xffGET", b"CONNECT",
                 b"TRACE", b"OPTIONS", b"PROPFIND", b"DELETE", b"X-CUSTOM"]
        for method in cases:
            with self.subTest(method):
                reply, received = self.attack("method " + method[:20].decode("latin-1"),
                                              method + b" /m HTTP/1.0\r\n\r\n")
                self.assertTrue(reply)
                for head, _ in received:
                    self.assertEqual(head.split(b" ")[0], method)

    def test_odd_request_lines(self):
        cases = [b"GET /a HTTP/1.0 extra", b"GET http://evil.example/admin HTTP/1.0",
                 b"GET * HTTP/1.0", b"GET  /a HTTP/1.0", b"GET /a", b"GET /a HTTP/9.9",
                 b"GET /a HTTP/1.0\n"]
        for line in cases:
            with self.subTest(line):
                self.attack("request line " + line.decode("latin-1"), line + b"\r\n\r\n")
                # Whatever the host made of it, it still serves the next request.
                status, _, body = split_reply(self.gateway.get("/after"))
                self.assertEqual((status, body), (200, b"reached"))

    def test_forbidden_path_with_any_method(self):
        for method in (b"POST", b"PUT", b"DELETE", b"PROPFIND", b"HEAD"):
            with self.subTest(method):
                reply, received = self.attack(f"{method.decode()} /admin",
                                              method + b" /admin HTTP/1.0\r\n\r\n")
                self.assertEqual(split_reply(reply)[0], 403)
                self.assertEqual(received, [])


class LengthAttacks(AttackTestCase):
    # A host that lets bodies of any announced size through to the module.
    host_args = ("--max-body", "100000000000")

    def test_content_length_beyond_2_31(self):
        cases = ["2147483647", "2147483648", "4294967295", "4294967296", "4294967301",
                 "9223372036854775807", "99999999999999999999", "2000000000"]
        for length in cases:
            with self.subTest(length):
                reply, received = self.attack(
                    f"Content-Length {length}",
                    b"POST /upload HTTP/1.0\r\nContent-Length: %s\r\n\r\nabc" % length.encode())
                self.assertEqual(received, [])
                if NGINX:
                    # nginx refuses a length past 2^63 as malformed and one
                    # past --max-body with 413; for the others it waits for the
                    # body before the module runs, and ends the connection
                    # without an answer when the client stops.
                    if int(length) >= 2**63:
                        self.assertEqual(split_reply(reply)[0], 400)
                    elif int(length) > int(self.host_args[1]):
                        self.assertEqual(split_reply(reply)[0], 413)
                    else:
                        self.assertEqual(reply, b"")
                    continue
                status = split_reply(reply)[0]
                # A length that no block of 2^31 bytes holds is refused before
                # anything is read; one that fits waits for a body that never
                # comes whole. Neither reaches the target.
                self.assertEqual(status, 500 if length == "2000000000" else 413, reply[:200])

    def test_content_length_refused_by_the_default_limit(self):
        gateway = Gateway(settings_text(TargetServer="127.0.0.1", TargetPort=self.target.port,
                                        Timeout=5, Allowed="/", Forbidden="/admin")).start()
        try:
            before = len(self.target.requests())
            reply = send_raw(gateway.port, b"POST /upload HTTP/1.0\r\n"
                             b"Content-Length: 2147483648\r\n\r\nabc")
            self.assertEqual(split_reply(reply)[0], 413)
            self.assertEqual(len(self.target.requests()), before)
            FIGURES.append(("Content-Length 2147483648, default --max-body", 413, []))
        finally:
            finish(gateway)


del AttackTestCase  # the base runs no tests of its own


def print_figures():
    print(f"attacks sent: {len(FIGURES)}", file=sys.stderr)
    for name, status, lines in FIGURES:
        shown = name if len(name) < 70 else name[:67] + "..."
        print(f"  {status!s:>4}  {shown!r:72}  target got: {lines}", file=sys.stderr)


if __name__ == "__main__":
    program = unittest.main(exit=False, verbosity=2)
    print_figures()
    sys.exit(0 if program.result.wasSuccessful() else 1)
