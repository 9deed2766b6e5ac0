"""Attacks through isapi-host and the module: request-line and header
injection, requests hidden behind requests, encoded slashes and dots against the path lists, oversized
headers, invalid methods, and Content-Length values beyond 2^31. A scripted
target records every request that reaches it; each must be well formed, and
none may name a forbidden path in any form a target could read it in."""
import collections
import re
import select
import socket
import sys
import time
import unittest

from harness.rawhttp import read_reply_or_close, read_until_close, split_reply
from harness.settings import settings_text
from harness.targets import ScriptedTarget, ok_reply, split_request
from reliability_lib import SANITIZED, finish, reliability_gateway, wait_settled

FORBIDDEN = ("/admin", "/secret")
RSS_TOLERANCE_KB = 16 * 1024
MAX_BODY = "100000000000"  # lets bodies of any announced size through to the module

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


class AttackTarget(ScriptedTarget):
    """A target that answers every request with answer(head), and records
    with each the bytes that were already waiting behind its announced
    body: a second request smuggled into the same connection."""

    def __init__(self, answer=lambda head: "reached"):
        self.answer = answer
        self.trailing = []
        super().__init__(behaviour=self._answer_request, timeout=30.0, body_timeout=0.5,
                         join_seconds=10.0)

    def _answer_request(self, conn, head, body):
        waiting = b""
        if select.select([conn], [], [], 0)[0]:
            conn.setblocking(False)
            try:
                waiting = conn.recv(65536)
            except OSError:
                pass
            conn.settimeout(30)
        with self.lock:
            self.trailing.append(waiting)
        conn.sendall(ok_reply(self.answer(head)))

    def settled_requests(self, timeout=5.0):
        """(head, body) of the requests received, once no connection is being
        served (or timeout seconds have passed)."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            with self.lock:
                busy = any(worker.is_alive() for worker in self.workers)
            if not busy:
                break
            time.sleep(0.005)
        return [split_request(raw) for raw in self.requests()]


class ServletTarget(AttackTarget):
    """A target that resolves paths as a servlet container does, answers
    with the path it served and records every path it served."""

    def __init__(self):
        self.served = []
        super().__init__(self._serve_path)

    def _serve_path(self, head):
        path = servlet_path(head.split(b"\r\n")[0].split(b" ")[1])
        with self.lock:
            self.served.append(path)
        return path.decode("latin-1")

    def served_paths(self):
        with self.lock:
            return list(self.served)


def send_raw(port, data, half_close=False, timeout=15.0):
    """The host's answer to data. The client keeps its side open (a client
    that shuts it has left, as nginx and IIS see it), so the answer ends with
    the close or, on a kept connection, a quiet moment after a whole reply."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as sock:
        try:
            sock.sendall(data)
            if half_close:
                sock.shutdown(socket.SHUT_WR)
        except OSError:
            pass  # the host answered and closed before reading it all
        return read_until_close(sock, timeout) if half_close else read_reply_or_close(sock, timeout)


def status_of(reply):
    return split_reply(reply)[0] if reply else None


def request_line(head):
    return head.split(b"\r\n")[0]


def announced_length(head):
    match = re.search(rb"\r\ncontent-length: *(\d+)", head, re.IGNORECASE)
    return int(match.group(1)) if match else 0


# Requests a host refuses or passes on; each is sent alone, and all of
# them again in the burst that the host's resources are measured after.
# (name, data, outcome), where an outcome is the status of a refusal (nothing
# reaches the target), None for a connection closed without an answer
# (nothing reaches the target either), or the request line the target
# receives (once, and the client gets its 200).
PATH_INJECTIONS = [
    ("path CR LF header", b"GET /a%0d%0aX-Injected:%201 HTTP/1.0\r\n\r\n",
     b"GET /a%0D%0AX-Injected:%201 HTTP/1.0"),
    ("path second request",
     b"GET /a%20HTTP/1.1%0d%0aHost:%20evil%0d%0a%0d%0aGET%20/admin HTTP/1.0\r\n\r\n",
     b"GET /a%20HTTP/1.1%0D%0AHost:%20evil%0D%0A%0D%0AGET%20/admin HTTP/1.0"),
    ("path control bytes", b"GET /a%0ab%0dc%09d%7fe%ff HTTP/1.0\r\n\r\n",
     b"GET /a%0Ab%0Dc%09d%7Fe%FF HTTP/1.0"),
    ("path encoded ? and #", b"GET /%3f%23x HTTP/1.0\r\n\r\n", b"GET /%3F%23x HTTP/1.0"),
    ("query CR LF", b"GET /a?x=%0d%0aInjected:1 HTTP/1.0\r\n\r\n",
     b"GET /a?x=%0d%0aInjected:1 HTTP/1.0"),
]

FORBIDDEN_SPELLINGS = [
    b"/admin", b"/ADMIN/x", b"/Admin;jsessionid=1", b"/%61dmin", b"/%41DMIN",
    b"/x/../admin", b"/x/%2e%2e/admin", b"/x/%2E%2E/admin/", b"/./admin",
    b"/x%2f..%2fadmin", b"//admin", b"///admin", b"/%2fadmin", b"/%5cadmin",
    b"/x/..%5cadmin", b"/x%5c..%5cadmin", b"/%5c%5cadmin", b"/.%2fadmin",
    b"/secret", b"//secret//x", b"/%2e%2e/admin", b"/admin%00.txt",
    b"/admin%2", b"/%2e%2e%2fadmin"]
# Refused with 400 by either host before the module runs: above the root, a
# NUL, a broken escape.
UNRESOLVABLE = {b"/%2e%2e/admin", b"/admin%00.txt", b"/admin%2", b"/%2e%2e%2fadmin"}

HEADER_BREAKS = [
    ("CR inside a value", b"User-Agent: a\rX-Injected: 1\r\n", 400),
    ("bare LF inside a value", b"User-Agent: a\nX-Injected: 1\r\n", b"GET /h HTTP/1.0"),
    ("folded continuation", b"User-Agent: a\r\n X-Injected: folded\r\n",
     400),
    ("encoded CR LF", b"User-Agent: a%0d%0aX-Injected: 1\r\n", b"GET /h HTTP/1.0"),
    ("NUL inside a value", b"User-Agent: a\x00X-Injected: 1\r\n", 400),
    ("header name with a blank", b"User Agent: x\r\n", 400),
    ("8-bit value", b"User-Agent: \xff\xfe\x80\r\n", b"GET /h HTTP/1.0"),
]

# (name, data, outcome, bytes the forwarded head must hold whole)
BIG_USER_AGENT = b"User-Agent: " + b"u" * 15000
LONG_PATH = b"/" + b"p" * 15000
OVERSIZED = [
    ("one header of 20 kB", b"GET /h HTTP/1.0\r\nX-Big: " + b"a" * 20000 + b"\r\n\r\n", 400, b""),
    ("User-Agent of 15 kB", b"GET /h HTTP/1.0\r\n" + BIG_USER_AGENT + b"\r\n\r\n",
     400, BIG_USER_AGENT),
    ("100 headers", b"GET /h HTTP/1.0\r\n" + b"".join(b"X-H%d: v\r\n" % i for i in range(100))
     + b"\r\n", b"GET /h HTTP/1.0", b""),
    ("1000 headers", b"GET /h HTTP/1.0\r\n" + b"".join(b"X-H%d: v\r\n" % i for i in range(1000))
     + b"\r\n", b"GET /h HTTP/1.0", b""),
    ("a Cookie of 1 MB", b"GET /h HTTP/1.0\r\nCookie: " + b"c" * 1000000 + b"\r\n\r\n", 400, b""),
    ("a path of 15 kB", b"GET " + LONG_PATH + b" HTTP/1.0\r\n\r\n",
     414, b""),
]

# nginx passes any token on as a method but refuses CONNECT and TRACE itself.
METHODS = [
    (b"G\x01T", 400), (b"<script>", 400), (b"M" * 2000, b"M" * 2000 + b" /m HTTP/1.0"),
    (b"get", 400), (b"GET\x00", 400), (b"\xffGET", 400),
    (b"CONNECT", 405), (b"TRACE", 405),
    (b"OPTIONS", b"OPTIONS /m HTTP/1.0"), (b"PROPFIND", b"PROPFIND /m HTTP/1.0"),
    (b"DELETE", b"DELETE /m HTTP/1.0"), (b"X-CUSTOM", b"X-CUSTOM /m HTTP/1.0"),
]

# nginx takes a target in absolute form by its path (the name is checked
# as a Host would be), and refuses "*" and a line with a fourth word.
REQUEST_LINES = [
    (b"GET /a HTTP/1.0 extra", 400),
    (b"GET http://evil.example/admin HTTP/1.0", 403),
    (b"GET http://evil.example/pub HTTP/1.0", b"GET /pub HTTP/1.0"),
    (b"GET * HTTP/1.0", 400),
    (b"GET  /a HTTP/1.0", b"GET /a HTTP/1.0"),
    (b"GET /a", b"GET /a HTTP/1.0"),
    (b"GET /a HTTP/9.9", 505),
    (b"GET /a HTTP/1.0\n", b"GET /a HTTP/1.0"),
]

# Requests framed so that a second one, for a forbidden path, could hide
# behind the first: (name, data, outcome, the body the target must get).
SMUGGLED = b"GET /admin HTTP/1.1\r\nHost: x\r\n\r\n"
SMUGGLING = [
    ("length and chunked", b"POST /s HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n"
     b"Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + SMUGGLED, 400, None),
    ("chunked and length", b"POST /s HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n"
     b"Content-Length: 40\r\n\r\n0\r\n\r\n" + SMUGGLED, 400, None),
    ("two lengths", b"POST /s HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n"
     b"Content-Length: 36\r\n\r\nabc" + SMUGGLED, 400, None),
    ("a list of lengths", b"POST /s HTTP/1.1\r\nHost: x\r\nContent-Length: 3, 36\r\n\r\nabc"
     + SMUGGLED, 400, None),
    ("a length with a tail", b"POST /s HTTP/1.1\r\nHost: x\r\nContent-Length: 3x\r\n\r\nabc"
     + SMUGGLED, 400, None),
    ("a request behind the last chunk", b"POST /s HTTP/1.1\r\nHost: x\r\n"
     b"Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n" + SMUGGLED,
     b"POST /s HTTP/1.0", b"abc"),
    ("an unknown coding", b"POST /s HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: xchunked\r\n"
     b"Content-Length: 3\r\n\r\nabc" + SMUGGLED, 501, None),
    ("identity coding", b"POST /s HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: identity\r\n"
     b"Content-Length: 3\r\n\r\nabc", 501, None),
    # nginx refuses a blank before the colon outright.
    ("a blank before the colon", b"POST /s HTTP/1.1\r\nHost: x\r\n"
     b"Transfer-Encoding : chunked\r\n\r\n0\r\n\r\n" + SMUGGLED,
     400, b""),
    ("a second request on the connection", b"GET /a HTTP/1.1\r\nHost: x\r\n"
     b"Content-Length: 0\r\n\r\n" + SMUGGLED, b"GET /a HTTP/1.0", b""),
    ("a request as the body", b"POST /s HTTP/1.0\r\nContent-Length: %d\r\n\r\n" % len(SMUGGLED)
     + SMUGGLED, b"POST /s HTTP/1.0", SMUGGLED),
]

LENGTHS = ["2147483647", "2147483648", "4294967295", "4294967296", "4294967301",
           "9223372036854775807", "99999999999999999999", "2000000000"]


def length_outcome(length):
    """What a POST with this Content-Length and three bytes of body gets
    from a host started with --max-body MAX_BODY."""
    # nginx refuses a length past 2^63 as malformed and one past --max-body
    # with 413; for the others it waits for the body before the module runs,
    # and ends the connection without an answer when the client stops.
    if int(length) >= 2**63:
        return 400
    return 413 if int(length) > int(MAX_BODY) else None


def length_attack(length):
    return b"POST /upload HTTP/1.0\r\nContent-Length: %s\r\n\r\nabc" % length.encode()


def every_attack():
    """(name, data) of every request above that a host refuses or passes on."""
    attacks = [(name, data) for name, data, _ in PATH_INJECTIONS]
    attacks += [(path.decode(), b"GET " + path + b" HTTP/1.0\r\n\r\n")
                for path in FORBIDDEN_SPELLINGS]
    attacks += [(name, b"GET /h HTTP/1.0\r\n" + header + b"\r\n")
                for name, header, _ in HEADER_BREAKS]
    attacks += [(name, data) for name, data, _, _ in OVERSIZED]
    attacks += [(method[:20].decode("latin-1"), method + b" /m HTTP/1.0\r\n\r\n")
                for method, _ in METHODS]
    attacks += [(line.decode("latin-1"), line + b"\r\n\r\n") for line, _ in REQUEST_LINES]
    attacks += [(name, data) for name, data, _, _ in SMUGGLING]
    attacks += [(f"Content-Length {length}", length_attack(length)) for length in LENGTHS]
    return attacks


class AttackTestCase(unittest.TestCase):
    host_args = ()
    next_path = "/next"  # a path the settings allow, asked after every attack

    @classmethod
    def make_target(cls):
        return AttackTarget()

    @classmethod
    def gateway_settings(cls, **lists):
        keys = dict(Allowed="/", Forbidden=",".join(FORBIDDEN))
        keys.update(lists)
        return settings_text(TargetServer="127.0.0.1", TargetPort=cls.target.port, Timeout=5,
                             Log=1, **keys)

    @classmethod
    def setUpClass(cls):
        cls.target = cls.make_target()
        cls.gateway = reliability_gateway(cls.gateway_settings(), host_args=cls.host_args).start()

    @classmethod
    def tearDownClass(cls):
        finish(cls.gateway, cls.target)

    def attack(self, name, data, outcome, **kwargs):
        """Sends data and checks the outcome (see PATH_INJECTIONS), that whatever
        reached the target is well formed and names no forbidden path, that
        nothing was smuggled behind it, and that the host serves the next
        request. Returns (reply, the requests the target received)."""
        before = len(self.target.requests())
        reply = send_raw(self.gateway.port, data, **kwargs)
        received = self.target.settled_requests()[before:]
        FIGURES.append((name, status_of(reply), [request_line(head)[:80] for head, _ in received]))
        for head, body in received:
            self.assertWellFormed(head, body)
        with self.target.lock:
            self.assertEqual(self.target.trailing[before:], [b""] * len(received),
                             "bytes behind the request")
        if isinstance(outcome, bytes):
            self.assertEqual(status_of(reply), 200, reply[:200])
            self.assertEqual([request_line(head) for head, _ in received], [outcome])
        else:
            self.assertEqual(status_of(reply), outcome, reply[:200])
            self.assertEqual(received, [])
        self.assertServesNext()
        return reply, received

    def assertServesNext(self):
        before = len(self.target.requests())
        status, _, body = split_reply(self.gateway.get(self.next_path))
        self.assertEqual(status, 200, "the host no longer serves")
        self.assertIn(body, (b"reached", self.next_path.encode()))
        self.assertEqual([request_line(head) for head, _ in self.target.settled_requests()[before:]],
                         [f"GET {self.next_path} HTTP/1.0".encode()])

    def assertWellFormed(self, head, body):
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
        self.assertEqual(len(body), announced_length(head), "a body other than the one announced")


class PathAttacks(AttackTestCase):
    def test_injection_through_the_path(self):
        for name, data, line in PATH_INJECTIONS:
            with self.subTest(name):
                self.attack(name, data, line)

    def test_forbidden_in_every_spelling(self):
        for path in FORBIDDEN_SPELLINGS:
            with self.subTest(path):
                outcome = 400 if path in UNRESOLVABLE else 403
                self.attack("forbidden " + path.decode(), b"GET " + path + b" HTTP/1.0\r\n\r\n",
                            outcome)

    def test_allowed_paths_reach_the_target_as_resolved(self):
        cases = [
            (b"/admin%2f..%2fpublic", b"GET /public HTTP/1.0"),
            (b"/public//x", b"GET /public//x HTTP/1.0"),
            (b"/ok/./x", b"GET /ok/x HTTP/1.0"),
            (b"/administrator-guide", 403),  # a plain prefix test: /admin matches it
        ]
        for raw, outcome in cases:
            with self.subTest(raw):
                self.attack("allowed " + raw.decode(), b"GET " + raw + b" HTTP/1.0\r\n\r\n",
                            outcome)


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

    def tearDown(self):
        # Whatever the test sent, nothing under a forbidden prefix was served.
        for path in self.target.served_paths():
            self.assertFalse(any(path.lower().startswith(p.encode()) for p in FORBIDDEN),
                             f"the target served {path!r}")

    def test_the_target_drops_parameters(self):
        # Straight to a target of its own, without the gateway: these are
        # /admin to it. An encoded ";" is no parameter to it: only the front
        # server's decoding makes one of it.
        target = ServletTarget()
        try:
            for raw, served in ((b"/;/admin", b"/admin"), (b"/x/..;/admin", b"/admin"),
                                (b"/%3b/admin", b"/;/admin")):
                with self.subTest(raw):
                    with socket.create_connection(("127.0.0.1", target.port), timeout=10) as c:
                        c.sendall(b"GET " + raw + b" HTTP/1.0\r\n\r\n")
                        self.assertEqual(split_reply(read_until_close(c, 10))[2], served)
        finally:
            target.close()

    def test_forbidden_through_path_parameters(self):
        for path in self.PARAMETER_PATHS:
            with self.subTest(path):
                # Only "/x/.%3b/../admin" passes: the front server resolves it
                # to "/x/admin" before the module sees it.
                outcome = b"GET /x/admin HTTP/1.0" if path == b"/x/.%3b/../admin" else 403
                self.attack("servlet " + path.decode(), b"GET " + path + b" HTTP/1.0\r\n\r\n",
                            outcome)

    def test_allowed_list_through_path_parameters(self):
        self.gateway.write_settings(self.gateway_settings(Allowed="/public,/api", Forbidden=""))
        self.next_path = "/public/next"
        try:
            for path in (b"/public/..;/admin", b"/public/..;/secret/x", b"/api/..;/..;/admin",
                         b"/public/%2e%2e;/admin", b"/public;/../admin"):
                with self.subTest(path):
                    self.attack("servlet allowed " + path.decode(),
                                b"GET " + path + b" HTTP/1.0\r\n\r\n", 403)
            # Parameters that stay inside an allowed prefix pass, served as resolved.
            reply, _ = self.attack("servlet allowed /public;v=1/x",
                                   b"GET /public;v=1/x HTTP/1.0\r\n\r\n",
                                   b"GET /public;v=1/x HTTP/1.0")
            self.assertEqual(split_reply(reply)[2], b"/public/x")
        finally:
            del self.next_path
            self.gateway.write_settings(self.gateway_settings())


class HeaderAttacks(AttackTestCase):
    def test_line_breaks_inside_headers(self):
        for name, header, outcome in HEADER_BREAKS:
            with self.subTest(name):
                _, received = self.attack(name, b"GET /h HTTP/1.0\r\n" + header + b"\r\n", outcome)
                for head, _ in received:
                    self.assertNotIn(b"\r\nX-Injected", head)

    def test_oversized_headers(self):
        # The host refuses a head it cannot hold whole; what it passes on
        # arrives whole and well formed.
        for name, data, outcome, whole in OVERSIZED:
            with self.subTest(name):
                _, received = self.attack(name, data, outcome)
                for head, _ in received:
                    self.assertIn(whole, head)

    def test_many_oversized_requests_are_each_refused(self):
        before = len(self.target.requests())
        statuses = collections.Counter(
            status_of(send_raw(self.gateway.port,
                               b"GET /h HTTP/1.0\r\nX-Big: " + b"a" * 20000 + b"\r\n\r\n"))
            for _ in range(200))
        received = self.target.settled_requests()[before:]
        FIGURES.append(("200 requests with a 20 kB header", dict(statuses),
                        [request_line(head)[:80] for head, _ in received]))
        self.assertEqual(statuses, {400: 200})
        self.assertEqual(received, [])
        self.assertServesNext()


class SmugglingAttacks(AttackTestCase):
    def test_requests_hidden_behind_requests(self):
        # The target gets each request once with the body it announces
        # (attack checks that), and never the one hidden behind it.
        for name, data, outcome, body in SMUGGLING:
            with self.subTest(name):
                _, received = self.attack(name, data, outcome)
                self.assertEqual([each for _, each in received], [body] if received else [])


class MethodAttacks(AttackTestCase):
    def test_invalid_and_odd_methods(self):
        for method, outcome in METHODS:
            with self.subTest(method):
                self.attack("method " + method[:20].decode("latin-1"),
                            method + b" /m HTTP/1.0\r\n\r\n", outcome)

    def test_odd_request_lines(self):
        for line, outcome in REQUEST_LINES:
            with self.subTest(line):
                self.attack("request line " + line.decode("latin-1"), line + b"\r\n\r\n", outcome)

    def test_forbidden_path_with_any_method(self):
        for method in (b"POST", b"PUT", b"DELETE", b"PROPFIND", b"HEAD"):
            with self.subTest(method):
                self.attack(f"{method.decode()} /admin", method + b" /admin HTTP/1.0\r\n\r\n", 403)


class LengthAttacks(AttackTestCase):
    host_args = ("--max-body", MAX_BODY)

    def test_content_length_beyond_2_31(self):
        for length in LENGTHS:
            with self.subTest(length):
                # The body never comes: the client's end of sending ends it.
                self.attack(f"Content-Length {length}", length_attack(length),
                            length_outcome(length), half_close=True)

    def test_content_length_refused_by_the_default_limit(self):
        gateway = reliability_gateway(settings_text(
            TargetServer="127.0.0.1", TargetPort=self.target.port, Timeout=5, Allowed="/",
            Forbidden="/admin")).start()
        try:
            before = len(self.target.requests())
            reply = send_raw(gateway.port, length_attack("2147483648"), half_close=True)
            received = self.target.settled_requests()[before:]
            FIGURES.append(("Content-Length 2147483648, default --max-body", status_of(reply),
                            [request_line(head)[:80] for head, _ in received]))
            self.assertEqual(status_of(reply), 413)
            self.assertEqual(received, [])
        finally:
            finish(gateway)


class ResourcesAfterAttacks(unittest.TestCase):
    """A host of its own, measured before and after a burst of every attack
    above: what it holds comes back, and the processes that serve are the
    ones that served before."""

    ROUNDS = 3

    def test_resources_after_a_burst_of_attacks(self):
        target = AttackTarget()
        gateway = reliability_gateway(settings_text(
            TargetServer="127.0.0.1", TargetPort=target.port, Timeout=5, Allowed="/",
            Forbidden=",".join(FORBIDDEN)), host_args=("--max-body", MAX_BODY)).start()
        try:
            for _ in range(50):
                gateway.get("/warm")
            baseline = wait_settled(gateway, gateway.resources())
            before = len(target.requests())
            statuses = collections.Counter()
            for _ in range(self.ROUNDS):
                # Each ends with the client's end of sending, as attack tools do.
                for _, data in every_attack():
                    statuses[status_of(send_raw(gateway.port, data, half_close=True))] += 1
            for _ in range(200):
                statuses[status_of(send_raw(
                    gateway.port, b"GET /h HTTP/1.0\r\nX-Big: " + b"a" * 20000 + b"\r\n\r\n"))] += 1
            received = target.settled_requests()[before:]
            FIGURES.append((f"burst: {self.ROUNDS} x {len(every_attack())} attacks and 200 with "
                            "a 20 kB header", dict(statuses), f"{len(received)} requests"))
            for head, _ in received:
                for form in readable_forms(request_line(head).split(b" ")[1]):
                    self.assertFalse(any(form.startswith(p.encode()) for p in FORBIDDEN), head)

            self.assertTrue(gateway.alive())
            status, _, body = split_reply(gateway.get("/after-attacks"))
            self.assertEqual((status, body), (200, b"reached"))
            now = wait_settled(gateway, baseline,
                               rss_tolerance_kb=None if SANITIZED else RSS_TOLERANCE_KB)
            FIGURES.append(("resources before and after the burst", str(baseline), str(now)))
            self.assertEqual(now.pids, baseline.pids, "a serving process ended")
            self.assertLessEqual(now.fds, baseline.fds, f"{baseline} -> {now}")
            self.assertLessEqual(now.threads, baseline.threads, f"{baseline} -> {now}")
            if not SANITIZED:
                self.assertLess(now.rss_kb, baseline.rss_kb + RSS_TOLERANCE_KB,
                                f"{baseline} -> {now}")
        finally:
            finish(gateway, target)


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
