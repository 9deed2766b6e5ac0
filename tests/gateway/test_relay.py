"""The two ways a reply goes back through isapi-host: Relay=Raw (the target's
bytes as they are, the connection closed) and Relay=Headers (status and
headers through the header call, client connections kept). The replies of
the two modes are compared, and clients send several requests on one
connection."""
import socket
import subprocess
import unittest

from harness.ports import free_port
from harness.rawhttp import dechunked, is_closed, read_framed_reply, request, split_reply
from test_gateway import GatewayTestCase

# What Relay=Headers leaves out of the target's head, and what the web
# server writes itself instead.
REMOVED = {"connection", "keep-alive", "proxy-connection", "transfer-encoding", "te", "trailer",
           "upgrade", "date", "server"}


def header_lines(head):
    """[(lower-case name, value)] of a reply head, in order."""
    lines = head.decode("latin-1").split("\r\n")[1:]
    return [(n.strip().lower(), v.strip()) for n, _, v in (line.partition(":") for line in lines if line)]


def reply_parts(reply):
    head, _, body = reply.partition(b"\r\n\r\n")
    status_line = head.split(b"\r\n", 1)[0]
    fields = header_lines(head)
    # nginx frames a reply without a length itself: chunked, for HTTP/1.1.
    if ("transfer-encoding", "chunked") in fields:
        body = dechunked(body)
    return status_line.split(b" ", 1)[1], fields, body


# Lines nginx writes where it keeps them, not in the order given.
PLACED = {"content-length", "content-type"}


def in_order(fields):
    """The fields that keep their order, and the others apart."""
    return ([f for f in fields if f[0] not in PLACED],
            sorted(f for f in fields if f[0] in PLACED))


class RelayTestCase(GatewayTestCase):
    def configure(self, relay, **keys):
        self.gateway.configure(TargetPort=self.target.port, Timeout=5, Relay=relay, **keys)


class ModesCompared(RelayTestCase):
    # (name, method, the target's reply)
    CASES = [
        ("length and hop-by-hop headers", "GET",
         b"HTTP/1.1 200 OK\r\nDate: Mon, 01 Jan 2024 00:00:00 GMT\r\nServer: target/1\r\n"
         b"Content-Type: text/plain\r\nConnection: keep-alive, X-Hop\r\nKeep-Alive: timeout=5\r\n"
         b"X-Hop: only for this connection\r\nSet-Cookie: a=1\r\nSet-Cookie: b=2\r\n"
         b"Content-Length: 5\r\n\r\nhello"),
        ("reason as the target gave it", "GET",
         b"HTTP/1.0 404 Nicht gefunden\r\nContent-Type: text/html\r\nContent-Length: 9\r\n\r\n"
         b"<p>no</p>"),
        ("no reason", "GET", b"HTTP/1.0 201\r\nContent-Length: 2\r\nLocation: /x\r\n\r\nok"),
        ("body until close", "GET", b"HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\n" + b"z" * 70000),
        ("no content", "GET", b"HTTP/1.0 204 No Content\r\nX-A: 1\r\n\r\n"),
        ("not modified", "GET", b"HTTP/1.0 304 Not Modified\r\nETag: \"v1\"\r\n\r\n"),
        ("head", "HEAD", b"HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 10\r\n\r\n"),
        ("binary body", "GET", b"HTTP/1.0 200 OK\r\nContent-Length: 256\r\n\r\n" + bytes(range(256))),
    ]

    def fetch(self, relay, method, reply):
        self.configure(relay)
        self.target.reply = lambda raw: reply
        return self.gateway.send(request(method, "/compare", [("Connection", "close")]))

    def test_same_status_headers_and_body_in_both_modes(self):
        for name, method, reply in self.CASES:
            with self.subTest(name):
                raw = self.fetch("Raw", method, reply)
                headers = self.fetch("Headers", method, reply)
                self.assertEqual(raw, reply)
                raw_status, raw_fields, raw_body = reply_parts(raw)
                status, fields, body = reply_parts(headers)
                self.assertTrue(headers.startswith(b"HTTP/1.1 "), headers[:40])
                # "201" and "201 " both have an empty reason.
                self.assertEqual(status.rstrip(b" "), raw_status.rstrip(b" "))
                self.assertEqual(body, raw_body)
                self.assertEqual(in_order([f for f in fields if f[0] not in REMOVED]),
                                 in_order([f for f in raw_fields if f[0] not in REMOVED | {"x-hop"}]))
                names = [f[0] for f in fields]
                self.assertEqual((names.count("date"), names.count("server")), (1, 1))
                self.assertIn(("server", "nginx"), fields)
                self.assertNotIn("x-hop", names)
                self.assertNotIn("keep-alive", names)

    def test_reply_that_cannot_be_parsed_gets_the_error_page(self):
        for reply in (b"SPLAT 200 OK\r\n\r\nbody", b"HTTP/1.0 200 OK\r\nNo colon\r\n\r\nbody",
                      b"HTTP/1.0 200 OK\r\nBad\x01Name: x\r\n\r\n"):
            with self.subTest(reply=reply):
                status, fields, body = split_reply(self.fetch("Headers", "GET", reply))
                self.assertEqual((status, body), (500, b"<H2>CGI Error</H2>"))
                self.assertEqual(fields["content-length"], "18")


class ClientConnections(RelayTestCase):
    def setUp(self):
        super().setUp()
        self.target.reply = lambda raw: self.reply_for(raw)

    @staticmethod
    def reply_for(raw):
        path = raw.split(b" ", 2)[1]
        body = b"reply for " + path + b"\n"
        if path.startswith(b"/large"):
            body = body * 20000
        return (b"HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nConnection: close\r\n"
                b"Content-Length: %d\r\n\r\n" % len(body)) + body

    def curl(self, *paths):
        urls = ["http://127.0.0.1:%d%s" % (self.gateway.host.port, p) for p in paths]
        done = subprocess.run(["curl", "-sS", "-v", "--http1.1", "--max-time", "20"] + urls,
                              capture_output=True, timeout=30)
        self.assertEqual(done.returncode, 0, done.stderr[-2000:])
        return done.stdout, done.stderr.decode("latin-1")

    def test_curl_sends_several_requests_on_one_connection(self):
        self.configure("Headers")
        paths = ["/one", "/large/two", "/three?x=1", "/large/four"]
        out, trace = self.curl(*paths)
        self.assertEqual(out, b"".join(self.reply_for(b"GET %s HTTP/1.0" % p.encode())
                                       .partition(b"\r\n\r\n")[2] for p in paths))
        self.assertEqual(trace.count("Re-using existing connection"), len(paths) - 1, trace[-3000:])
        self.assertEqual(trace.count("Trying 127.0.0.1"), 1)

    def test_raw_replies_close_each_connection(self):
        self.configure("Raw")
        out, trace = self.curl("/one", "/two")
        self.assertEqual(out, b"reply for /one\nreply for /two\n")
        self.assertNotIn("Re-using existing connection", trace)

    def test_own_pages_keep_the_connection(self):
        # Each of the module's own pages, then a forwarded reply, on one connection.
        self.configure("Headers", Forbidden="/secret")
        with socket.create_connection(("127.0.0.1", self.gateway.host.port), timeout=10) as sock:
            for path, status in (("/~~info", 200), ("/~~echo", 200), ("/~~target", 200),
                                 ("/secret/x", 403), ("/after", 200)):
                sock.sendall(request("GET", path))
                reply, extra = read_framed_reply(sock, 10)
                code, fields, body = split_reply(reply)
                self.assertEqual((path, code, extra), (path, status, b""))
                self.assertEqual(int(fields["content-length"]), len(body))
                self.assertTrue(reply.startswith(b"HTTP/1.1 "))
            self.assertFalse(is_closed(sock, 0.3))
        # The 500 page, when the target cannot be reached, also keeps it.
        self.gateway.configure(TargetPort=free_port(), Relay="Headers")
        with socket.create_connection(("127.0.0.1", self.gateway.host.port), timeout=10) as sock:
            for _ in range(2):
                sock.sendall(request("GET", "/down"))
                reply, extra = read_framed_reply(sock, 10)
                self.assertEqual(split_reply(reply)[0::2], (500, b"<H2>CGI Error</H2>"))

    def test_reply_the_client_cannot_frame_closes_the_connection(self):
        self.configure("Headers")
        self.target.reply = lambda raw: b"HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\nuntil close"
        with socket.create_connection(("127.0.0.1", self.gateway.host.port), timeout=10) as sock:
            sock.sendall(request("GET", "/unframed"))
            reply = b""
            # nginx sends it chunked, and closes all the same.
            end = b"until close\r\n0\r\n\r\n"
            while not reply.endswith(end):
                chunk = sock.recv(65536)
                self.assertTrue(chunk, reply)
                reply += chunk
            self.assertIn(b"\r\nConnection: close\r\n", reply)
            self.assertTrue(is_closed(sock, 5))

    def test_http10_client_kept_only_when_it_asks(self):
        self.configure("Headers")
        for headers, kept in (([("Connection", "keep-alive")], True), ([], False)):
            with self.subTest(headers=headers):
                with socket.create_connection(("127.0.0.1", self.gateway.host.port), timeout=10) as sock:
                    sock.sendall(request("GET", "/ten", headers, version="HTTP/1.0"))
                    reply, _ = read_framed_reply(sock, 10)
                    self.assertEqual(split_reply(reply)[2], b"reply for /ten\n")
                    self.assertEqual(split_reply(reply)[1].get("connection"),
                                     "keep-alive" if kept else "close")
                    self.assertEqual(is_closed(sock, 0.5 if kept else 5), not kept)


class FramingRefused(RelayTestCase):
    """A reply framed two ways (lengths that differ) followed by a second,
    complete reply: the client gets the error page, the next request on its
    connection gets its own reply, and the second reply reaches no one."""
    SPLIT = (b"HTTP/1.1 200 OK\r\nContent-Length: 49\r\nContent-Length: 5\r\n\r\nhello"
             b"HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nPOISON")

    def reply_for(self, raw):
        if b" /split " in raw:
            return self.SPLIT
        return b"HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nafter\n"

    def test_split_reply_never_reaches_a_client(self):
        self.target.reply = self.reply_for
        for relay, keep in (("Headers", 0), ("Headers", 1), ("Raw", 0)):
            with self.subTest(relay=relay, TargetKeepAlive=keep):
                self.configure(relay, TargetKeepAlive=keep)
                with socket.create_connection(("127.0.0.1", self.gateway.host.port), timeout=10) as sock:
                    sock.sendall(request("GET", "/split"))
                    seen = b""
                    reply, extra = read_framed_reply(sock, 10)
                    seen += reply + extra
                    self.assertEqual(split_reply(reply)[0::2], (500, b"<H2>CGI Error</H2>"))
                    if relay == "Headers":
                        sock.sendall(request("GET", "/next"))
                        second, extra = read_framed_reply(sock, 10)
                        seen += second + extra
                        self.assertEqual(split_reply(second)[0::2], (200, b"after\n"))
                    self.assertNotIn(b"POISON", seen)
                    self.assertNotIn(b"hello", seen)


if __name__ == "__main__":
    unittest.main(verbosity=2)
