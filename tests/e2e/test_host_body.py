"""The request body: read-ahead into the control block, ReadClient for the
rest, chunked bodies, clients that go away, and the body limit."""
import os
import socket
import subprocess
import tempfile
import unittest

from echolib import ECHO_MODULE, HostTestCase, module_saw
from harness.rawhttp import chunked, pieces, read_until_close, request, split_reply

READ_AHEAD = 49152
UNKNOWN = 0xFFFFFFFF


def body_request(body_headers, piece=7000, path="/body"):
    return request("POST", path, [("X-Mode", "body"), ("X-Piece", str(piece))] + body_headers)


def body_report(reply):
    """The echo module's body report and the body it received."""
    status, _, text = split_reply(reply)
    assert status == 200, reply[:300]
    report, _, body = text.partition(b"\n\n")
    fields = dict(line.split("=", 1) for line in report.decode().splitlines())
    return {name: int(value) for name, value in fields.items()}, body


class Body(HostTestCase):
    host_args = (ECHO_MODULE,)

    def test_bodies_with_a_length(self):
        # (length, piece): expected cbAvailable is min(length, 48 KiB); the rest
        # comes through ReadClient in pieces, and a read after the end gives 0.
        cases = [(0, 7000), (1, 7000), (1000, 7000), (READ_AHEAD, 7000), (READ_AHEAD + 1, 7000),
                 (200000, 7000), (200000, 65536), (100000, 1)]
        for length, piece in cases:
            with self.subTest(length=length, piece=piece):
                body = os.urandom(length)
                reply = self.host.exchange(
                    body_request([("Content-Length", str(length))], piece) + body, timeout=30)
                report, received = body_report(reply)
                self.assertEqual(received, body)
                self.assertEqual(report["total"], length)
                self.assertEqual(report["available"], min(length, READ_AHEAD))
                rest = length - min(length, READ_AHEAD)
                self.assertEqual(report["reads"], -(-rest // piece))
                self.assertEqual((report["after"], report["afterOk"]), (0, 1))

    def test_read_ahead_and_read_client_wait_for_slow_clients(self):
        body = os.urandom(120000)
        parts = [body[:10], 0.3, body[10:60000], 0.3, body[60000:]]
        reply = self.host.exchange(body_request([("Content-Length", str(len(body)))]),
                                   parts=parts)
        report, received = body_report(reply)
        self.assertEqual(received, body)
        self.assertEqual(report["available"], READ_AHEAD)

    def test_client_gone_mid_body(self):
        # The client announces more than it sends, then closes its side.
        # nginx reads the whole body before the module runs, so the module
        # never sees such a request.
        cases = [(100000, 60000), (100000, 1000), (1000, 0)]
        start = self.host.count("stderr")
        for announced, sent in cases:
            with self.subTest(announced=announced, sent=sent):
                body = os.urandom(sent)
                reply = self.host.exchange(
                    body_request([("Content-Length", str(announced))], path="/gone-mid-body") +
                    body, half_close=True)
                self.assertNotIn(b"total=", reply)
        self.assertFalse(module_saw(self.host, "/gone-mid-body", start))

    def test_chunked_bodies(self):
        cases = [(11, [5]), (70000, [1000, 30000, 7]), (READ_AHEAD, [READ_AHEAD]), (0, [1])]
        for length, sizes in cases:
            with self.subTest(length=length, sizes=sizes):
                body = os.urandom(length)
                reply = self.host.exchange(
                    body_request([("Transfer-Encoding", "chunked")]) + chunked(pieces(body, sizes)))
                report, received = body_report(reply)
                self.assertEqual(received, body)
                self.assertEqual(report["total"], UNKNOWN)
                self.assertEqual(report["available"], min(length, READ_AHEAD))
                self.assertEqual((report["ok"], report["last"], report["after"]), (1, 0, 0))

    def test_chunked_request_has_no_content_length(self):
        # As IIS: the length is unknown, so there is no CONTENT_LENGTH at all.
        reply = self.host.exchange(request("POST", "/", [
            ("X-Vars", "CONTENT_LENGTH,HTTP_CONTENT_LENGTH,HTTP_TRANSFER_ENCODING"),
            ("Transfer-Encoding", "chunked")]) + chunked(pieces(b"abc", [3])))
        self.assertEqual(split_reply(reply)[2],
                         b"CONTENT_LENGTH fail 1413 4096\nHTTP_CONTENT_LENGTH fail 1413 4096\n"
                         b"HTTP_TRANSFER_ENCODING ok 8 chunked\n")

    def test_expect_100_continue(self):
        body = os.urandom(5000)
        head = body_request([("Content-Length", str(len(body))), ("Expect", "100-continue")])
        with socket.create_connection(("127.0.0.1", self.host.port), timeout=10) as sock:
            sock.sendall(head)
            self.assertEqual(sock.recv(100), b"HTTP/1.1 100 Continue\r\n\r\n")
            sock.sendall(body)
            reply = read_until_close(sock, 10)
        self.assertEqual(body_report(reply)[1], body)

    def test_curl_uploads(self):
        # curl waits for "100 Continue" before a large body, and sends a
        # chunked one when asked to.
        body = os.urandom(2_000_000)
        with tempfile.NamedTemporaryFile() as upload:
            upload.write(body)
            upload.flush()
            for extra in ([], ["-H", "Transfer-Encoding: chunked"]):
                with self.subTest(extra=extra):
                    done = subprocess.run(
                        ["curl", "-sS", "-i", "--max-time", "30", "--data-binary",
                         "@" + upload.name, "-H", "X-Mode: body", "-H", "X-Piece: 65536", *extra,
                         f"http://127.0.0.1:{self.host.port}/upload"],
                        capture_output=True, timeout=60)
                    self.assertEqual(done.returncode, 0, done.stderr)
                    reply = done.stdout
                    if reply.startswith(b"HTTP/1.1 100"):
                        reply = reply.partition(b"\r\n\r\n")[2]
                    report, received = body_report(reply)
                    self.assertEqual(received, body)
                    self.assertEqual(report["total"], UNKNOWN if extra else len(body))

    def test_module_runs_only_once_the_body_has_come(self):
        # nginx reads the body first: the module runs only once it has come
        # whole, never for a body the client has not sent yet.
        head = request("POST", "/unread", [("X-Vars", "URL"), ("Content-Length", "10000000")])
        start = self.host.count("stderr")
        with socket.create_connection(("127.0.0.1", self.host.port), timeout=10) as sock:
            sock.sendall(head + b"x" * 60000)
            sock.settimeout(1.0)
            with self.assertRaises(socket.timeout):
                sock.recv(100)
        self.assertFalse(module_saw(self.host, "/unread", start))


class BodyLimit(HostTestCase):
    host_args = ("--max-body", "60000", ECHO_MODULE)

    def test_lengths_past_the_limit_get_413_without_the_module(self):
        cases = [("/over-60001", 60001, 413), ("/over-huge", 10**12, 413), ("/at-limit", 60000, 200)]
        start = self.host.count("stderr")
        for path, length, expected in cases:
            with self.subTest(length=length):
                head = body_request([("Content-Length", str(length))], path=path)
                # A client that shuts its side has left, as nginx's upstream
                # module sees it: only the refused ones do.
                reply = self.host.exchange(head + b"x" * min(length, 60000), half_close=expected != 200)
                self.assertEqual(split_reply(reply)[0], expected)
        self.assertFalse(module_saw(self.host, "/over-", start))

    def test_413_comes_before_100_continue(self):
        head = body_request([("Content-Length", "60001"), ("Expect", "100-continue")])
        self.assertEqual(split_reply(self.host.exchange(head))[0], 413)

    def test_chunked_body_past_the_limit_gets_413(self):
        # nginx has the whole body before the module runs.
        reply = self.host.exchange(body_request([("Transfer-Encoding", "chunked")]) +
                                   chunked(pieces(b"z" * 100000, [10000])))
        self.assertEqual(split_reply(reply)[0], 413)

    def test_chunked_body_at_the_limit(self):
        body = os.urandom(60000)
        reply = self.host.exchange(body_request([("Transfer-Encoding", "chunked")]) +
                                   chunked(pieces(body, [25000])))
        report, received = body_report(reply)
        self.assertEqual((received, report["ok"], report["last"]), (body, 1, 0))


class SmallBodyLimit(HostTestCase):
    """A limit within the read-ahead: chunked bodies past it never reach the module."""

    host_args = ("--max-body", "30000", ECHO_MODULE)

    def test_chunked_body_past_the_limit_gets_413(self):
        start = self.host.count("stderr")
        cases = [("/over-chunked", 30001, 413), ("/fits", 30000, 200)]
        for path, length, expected in cases:
            with self.subTest(length=length):
                reply = self.host.exchange(
                    body_request([("Transfer-Encoding", "chunked")], path=path) +
                    chunked(pieces(b"c" * length, [7000])))
                self.assertEqual(split_reply(reply)[0], expected)
        self.assertFalse(module_saw(self.host, "/over-", start))


if __name__ == "__main__":
    unittest.main()
