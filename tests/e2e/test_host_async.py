"""The asynchronous calls through the host: HSE_STATUS_PENDING ended from the
extension's own thread, WriteClient with HSE_IO_ASYNC and
HSE_REQ_ASYNC_READ_CLIENT with their completions on the pool's threads,
one operation at a time, backpressure on a large asynchronous reply, a
client that leaves, HSE_REQ_IS_CONNECTED; and isapi_call_on_loop."""
import os
import re
import socket
import time
import unittest

from echolib import ECHO_MODULE, HostTestCase, own_nginx
from harness.hosts import Host
from harness.processes import Resources
from harness.rawhttp import (abort_connection, chunked, read_framed_reply, read_until_close,
                             request, split_reply)

ASYNC_MODULE = os.environ.get("ASYNC_MODULE", "")
MIB = 1024 * 1024
# The module's line when a request ends.
ENDED = r"async-module: %s wrote=(\d+) error=(\d+) connected=(\d) on-loop=(\d+) early=(\d+)"


def pattern(size):
    """The stream mode's body: byte i is i % 251."""
    block = bytes(range(251))
    return (block * (size // 251 + 1))[:size]


def ended(host, url, start=0, timeout=20.0):
    """(wrote, error, connected, on-loop) of the module's line for url."""
    line = host.wait_line("stderr", ENDED % re.escape(url), timeout=timeout, start=start)
    return tuple(int(n) for n in re.search(ENDED % re.escape(url), line).groups()[:4])


def echo_request(url, body_headers, piece):
    return request("POST", url, [("X-Mode", "echo"), ("X-Piece", str(piece))] + body_headers)


class AsyncReplies(HostTestCase):
    host_args = ("--threads", "4", ASYNC_MODULE)

    def test_echo_of_the_body(self):
        # (length, piece, chunked): the read-ahead written back, then the rest
        # read and written in turn; a chunked body ends with a read of 0.
        cases = [(0, 4096, False), (1, 4096, False), (49152, 4096, False),
                 (200000, 7000, False), (1 * MIB, 65536, False), (100000, 4096, True)]
        for length, piece, is_chunked in cases:
            with self.subTest(length=length, piece=piece, chunked=is_chunked):
                body = os.urandom(length)
                url = "/echo-%d-%d-%d" % (length, piece, is_chunked)
                if is_chunked:
                    data = echo_request(url, [("Transfer-Encoding", "chunked"), ("Connection", "close")],
                                        piece) + chunked([body[:30000], body[30000:]])
                else:
                    data = echo_request(url, [("Content-Length", str(length)), ("Connection", "close")],
                                        piece) + body
                start = self.host.count("stderr")
                status, headers, received = split_reply(self.host.exchange(data, timeout=30))
                self.assertEqual(status, 200)
                if is_chunked:
                    received = dechunk_all(received)
                self.assertEqual(received, body)
                wrote, error, _, on_loop = ended(self.host, url, start)
                self.assertEqual((wrote, error, on_loop), (length, 0, 0))

    def test_session_ended_from_another_thread_keeps_the_connection(self):
        # HSE_REQ_DONE_WITH_SESSION with HSE_STATUS_SUCCESS_AND_KEEP_CONN, from
        # the extension's thread: the reply ends and the next request on the
        # same connection is answered.
        with socket.create_connection(("127.0.0.1", self.host.port), timeout=10) as sock:
            for i in range(3):
                body = b"request %d" % i
                sock.sendall(echo_request("/kept-%d" % i, [("Content-Length", str(len(body)))], 4096)
                             + body)
                reply, extra = read_framed_reply(sock, 10)
                self.assertEqual(split_reply(reply)[2], body)
                self.assertEqual(extra, b"")

    def test_a_second_operation_is_refused_while_one_is_outstanding(self):
        # (the module writes no head: the bytes reach the client as they are)
        reply = self.host.exchange(request("GET", "/twice", [("X-Mode", "twice")]), timeout=30)
        self.assertTrue(reply[:4 * MIB] == pattern(4 * MIB), "the first write's bytes differ")
        self.assertEqual(reply[4 * MIB:], b"second write refused with 87\n")

    def test_a_large_reply_waits_for_a_slow_reader(self):
        # 64 MiB in async writes: while the client reads nothing, the module's
        # writes stay pending and the host's memory flat; then every byte
        # arrives in order.
        size = 64 * MIB
        start = self.host.count("stderr")
        with socket.create_connection(("127.0.0.1", self.host.port), timeout=30) as sock:
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 65536)
            sock.sendall(request("GET", "/slow", [("X-Mode", "stream"), ("X-Size", str(size)),
                                                  ("X-Piece", "65536"), ("Connection", "close")]))
            before = Resources(self.host.proc.pid).rss_kb
            time.sleep(1.5)
            held = Resources(self.host.proc.pid).rss_kb
            reply = read_until_close(sock, 60)
        self.assertLess(held - before, 24 * 1024, "memory grew from %d to %d kB" % (before, held))
        status, headers, body = split_reply(reply)
        self.assertEqual((status, len(body)), (200, size))
        self.assertTrue(body == pattern(size), "the body's bytes differ")
        self.assertEqual(ended(self.host, "/slow", start)[:2], (size, 0))

    def test_a_client_that_leaves_mid_reply_completes_the_write_with_an_error(self):
        for leave in (abort_connection, socket.socket.close):
            with self.subTest(leave=leave.__name__):
                url = "/leave-" + leave.__name__
                start = self.host.count("stderr")
                sock = socket.create_connection(("127.0.0.1", self.host.port), timeout=10)
                sock.sendall(request("GET", url, [("X-Mode", "stream"), ("X-Size", str(256 * MIB)),
                                                  ("X-Piece", "65536")]))
                got = 0
                while got < MIB:
                    got += len(sock.recv(65536))
                leave(sock)
                wrote, error, connected, _ = ended(self.host, url, start)
                self.assertEqual((error, connected), (64, 0))
                self.assertLess(wrote, 256 * MIB)

    def test_is_connected_answers_false_once_the_client_has_left(self):
        # The module asks every 10 ms, for at most 10 s; the client leaves
        # right after its request, without reading anything.
        start = self.host.count("stderr")
        began = time.monotonic()
        sock = socket.create_connection(("127.0.0.1", self.host.port), timeout=10)
        sock.sendall(request("GET", "/watch", [("X-Mode", "watch")]))
        time.sleep(0.3)
        sock.close()
        wrote, error, connected, _ = ended(self.host, "/watch", start)
        self.assertLess(time.monotonic() - began, 5.0)
        self.assertEqual((wrote, error, connected), (0, 64, 0))

    def test_is_connected_answers_true_while_the_client_waits(self):
        start = self.host.count("stderr")
        reply = self.host.exchange(request("GET", "/waits", [("X-Mode", "watch"), ("X-Ms", "300")]))
        self.assertEqual(reply, b"watched\n")
        self.assertEqual(ended(self.host, "/waits", start)[1:3], (0, 1))

    def test_many_pending_requests_need_no_thread_each(self):
        # 16 slow replies at once on a pool of 4 threads (and a queue of 16): a
        # thread is held only while a call or a completion runs, so all of
        # them stream side by side.
        socks = []
        try:
            for i in range(16):
                sock = socket.create_connection(("127.0.0.1", self.host.port), timeout=20)
                sock.sendall(request("GET", "/side-%d" % i, [
                    ("X-Mode", "stream"), ("X-Size", "8000"), ("X-Piece", "1000"), ("X-Ms", "100"),
                    ("Connection", "close")]))
                socks.append(sock)
            began = time.monotonic()
            for sock in socks:
                self.assertEqual(split_reply(read_until_close(sock, 20))[2], pattern(8000))
            # four at a time would take 16 x 0.8 s / 4
            self.assertLess(time.monotonic() - began, 2.5)
        finally:
            for sock in socks:
                sock.close()


def dechunk_all(body):
    out = b""
    while True:
        size_line, _, body = body.partition(b"\r\n")
        size = int(size_line, 16)
        if size == 0:
            return out
        out += body[:size]
        body = body[size + 2:]


class CallOnLoop(unittest.TestCase):
    """isapi_call_on_loop: HttpExtensionProc on the event loop, completions
    still on the pool, and synchronous writes that never wait there."""

    def test_async_extension_on_the_loop(self):
        conf = "location / { isapi %s; isapi_call_on_loop on; }" % ASYNC_MODULE
        with own_nginx("error_log stderr notice;", "", conf) as (port, _):
            body = os.urandom(300000)
            data = echo_request("/on-loop", [("Content-Length", str(len(body))),
                                             ("Connection", "close")], 16384) + body
            with socket.create_connection(("127.0.0.1", port), timeout=20) as sock:
                sock.sendall(data)
                reply = read_until_close(sock, 20)
            self.assertEqual(split_reply(reply)[2], body)

    def test_large_synchronous_reply_on_the_loop(self):
        # Synchronous writes past the queue's bound: on the loop they cannot
        # wait for the loop to send, so they must not wait at all.
        conf = "location / { isapi %s; isapi_call_on_loop on; }" % ECHO_MODULE
        with own_nginx("error_log stderr notice;", "", conf) as (port, _):
            with socket.create_connection(("127.0.0.1", port), timeout=20) as sock:
                sock.sendall(request("GET", "/pieces", [("X-Mode", "pieces"), ("X-Pieces", "64"),
                                                        ("X-Size", "65536")]))
                reply = read_until_close(sock, 20)
            status, _, body = split_reply(reply)
            self.assertEqual((status, len(body)), (200, 64 * 65536))
            self.assertTrue(body == pattern(64 * 65536), "the body's bytes differ")


if __name__ == "__main__":
    unittest.main()
