"""Replies too large to hold, relayed as they arrive, through the real
isapi-host and module: byte-exact by hash, with the host's peak resident
memory bounded whatever the size, under concurrency and a slow client; the
first byte relayed at once; a reset in the middle leaves the client a short
reply and the host serving the next request.

STREAM_BYTES sets the size of the largest reply (default 5 GiB, past the
32-bit boundary; 1 GiB under a sanitizer); STREAM_CONCURRENT_BYTES that of
each of the 16 concurrent ones (default 256 MiB; 64 MiB)."""
import hashlib
import os
import re
import socket
import threading
import time
import unittest

from harness.processes import peak_rss_kb, reset_peak
from harness.rawhttp import abort_connection, request, split_reply
from harness.settings import settings_text
from harness.targets import ok_reply
from reliability_lib import SANITIZED, acting_target, finish, reliability_gateway

GIB = 1 << 30
MIB = 1 << 20
# Smaller under a sanitizer, whose run time slows every byte.
STREAM_BYTES = int(os.environ.get("STREAM_BYTES", str(GIB if SANITIZED else 5 * GIB)))
CONCURRENT_BYTES = int(os.environ.get("STREAM_CONCURRENT_BYTES",
                                      str(64 * MIB if SANITIZED else 256 * MIB)))
# The host's peak resident memory, whatever the reply's size: nginx, the
# host's threads and the module's event loops (which write the reply from
# threads of their own), measured from 52 to 68 MiB on one machine from run
# to run, the same for 256 MiB and for 5 GiB.
PEAK_LIMIT_KB = 96 * 1024
BLOCK = hashlib.sha256(b"dralin").digest() * (MIB // 32)  # 1 MiB, not a short period

FIGURES = []


def figure(text):
    FIGURES.append(text)


def pattern_pieces(count):
    """count bytes of the pattern in pieces of at most 1 MiB, each marked
    with its number so that a lost or repeated piece changes the hash."""
    block = bytearray(BLOCK)
    done = 0
    number = 0
    while done < count:
        block[:8] = number.to_bytes(8, "little")
        piece = memoryview(block)[:min(len(block), count - done)]
        yield piece
        done += len(piece)
        number += 1


def send_pattern(conn, count, progress=None):
    for piece in pattern_pieces(count):
        conn.sendall(piece)
        if progress is not None:
            progress[0] += len(piece)


def pattern_hash(count):
    digest = hashlib.sha1()
    for piece in pattern_pieces(count):
        digest.update(piece)
    return digest.hexdigest()


def streaming_target(size, announce=True):
    def behaviour(conn, head, body):
        head = b"HTTP/1.0 200 OK\r\nContent-Type: application/octet-stream\r\n"
        if announce:
            head += b"Content-Length: %d\r\n" % size
        conn.sendall(head + b"\r\n")
        send_pattern(conn, size)
    return behaviour


class Received:
    """A reply read to its end: the head, the body's length and hash, the
    time the first body byte came, and whether the connection ended."""

    def __init__(self, sock, timeout=120, keep_reading=True):
        sock.settimeout(timeout)
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = sock.recv(65536)
            if not chunk:
                break
            data += chunk
        self.head, _, rest = data.partition(b"\r\n\r\n")
        self.first_byte_at = time.monotonic() if rest else None
        digest = hashlib.sha1(rest)
        self.count = len(rest)
        self.reset = False
        match = re.search(rb"\r\ncontent-length:\s*(\d+)", self.head, re.IGNORECASE)
        self.announced = int(match.group(1)) if match else None
        buffer = bytearray(MIB)
        view = memoryview(buffer)
        while keep_reading and (self.announced is None or self.count < self.announced):
            try:
                n = sock.recv_into(buffer)
            except ConnectionResetError:
                self.reset = True
                break
            if n == 0:
                break
            if self.first_byte_at is None:
                self.first_byte_at = time.monotonic()
            digest.update(view[:n])
            self.count += n
        self.hash = digest.hexdigest()

    def status(self):
        try:
            return int(self.head.split(b" ")[1])
        except (IndexError, ValueError):
            return 0


class StreamingTestCase(unittest.TestCase):
    relay = "Raw"

    @classmethod
    def setUpClass(cls):
        cls.good = acting_target(lambda conn, head, body: conn.sendall(
            ok_reply("good " + head.split(b" ")[1].decode("latin-1"))))
        cls.gateway = reliability_gateway(cls.settings_for(cls.good.port), threads=32).start()

    @classmethod
    def tearDownClass(cls):
        finish(cls.gateway, cls.good)

    @classmethod
    def settings_for(cls, port, timeout=30):
        return settings_text(TargetServer="127.0.0.1", TargetPort=port, Timeout=timeout, Log=0,
                             Relay=cls.relay)

    def setUp(self):
        self.targets = []

    def tearDown(self):
        for target in self.targets:
            target.close()

    def point_at(self, behaviour, timeout=30):
        target = acting_target(behaviour)
        self.targets.append(target)
        self.gateway.write_settings(self.settings_for(target.port, timeout))
        return target

    def connect(self, path):
        sock = socket.create_connection(("127.0.0.1", self.gateway.port), timeout=120)
        sock.sendall(request("GET", path, version="HTTP/1.0"))
        return sock

    def assertServesNext(self):
        self.assertTrue(self.gateway.alive(), self.gateway.errors()[-2000:])
        self.gateway.write_settings(self.settings_for(self.good.port))
        status, _, body = split_reply(self.gateway.get("/next"))
        self.assertEqual((status, body), (200, b"good /next"))

    def assertPeakBounded(self, what):
        peak = peak_rss_kb(self.gateway.proc.pid)
        figure(f"Relay={self.relay}, {what}: host peak resident memory {peak // 1024} MiB")
        if not SANITIZED:
            self.assertLessEqual(peak, PEAK_LIMIT_KB, what)

    def test_large_reply_is_byte_exact_in_bounded_memory(self):
        self.point_at(streaming_target(STREAM_BYTES))
        reset_peak(self.gateway.proc.pid)
        started = time.monotonic()
        with self.connect("/large") as sock:
            got = Received(sock, timeout=600)
        seconds = time.monotonic() - started
        self.assertEqual(got.status(), 200, got.head)
        self.assertEqual(got.announced, STREAM_BYTES)
        self.assertEqual(got.count, STREAM_BYTES)
        self.assertEqual(got.hash, pattern_hash(STREAM_BYTES))
        figure(f"Relay={self.relay}, one reply of {STREAM_BYTES / GIB:.2f} GiB: "
               f"{STREAM_BYTES / MIB / seconds:.0f} MiB/s")
        self.assertPeakBounded(f"one reply of {STREAM_BYTES / GIB:.2f} GiB")
        self.assertServesNext()

    def test_reply_without_length_grows_past_the_limit_and_streams(self):
        size = 256 * MIB
        self.point_at(streaming_target(size, announce=False))
        reset_peak(self.gateway.proc.pid)
        with self.connect("/until-close") as sock:
            got = Received(sock)
        self.assertEqual(got.status(), 200, got.head)
        if self.relay == "Raw":
            self.assertIsNone(got.announced)
        self.assertEqual((got.count, got.hash), (size, pattern_hash(size)))
        self.assertPeakBounded("256 MiB without a length")
        self.assertServesNext()

    def test_concurrent_large_replies_stay_bounded(self):
        self.point_at(streaming_target(CONCURRENT_BYTES))
        reset_peak(self.gateway.proc.pid)
        results = [None] * 16

        def client(i):
            with self.connect(f"/concurrent/{i}") as sock:
                results[i] = Received(sock, timeout=600)
        threads = [threading.Thread(target=client, args=(i,)) for i in range(16)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join(600)
        expected = pattern_hash(CONCURRENT_BYTES)
        for got in results:
            self.assertIsNotNone(got)
            self.assertEqual((got.count, got.hash), (CONCURRENT_BYTES, expected))
        self.assertPeakBounded(f"16 concurrent replies of {CONCURRENT_BYTES // MIB} MiB")
        self.assertServesNext()

    def test_first_byte_is_relayed_at_once(self):
        sent_at = []

        def behaviour(conn, head, body):
            conn.sendall(b"HTTP/1.0 200 OK\r\nContent-Length: %d\r\n\r\n" % GIB)
            sent_at.append(time.monotonic())
            conn.sendall(b"x" * 1000)
            time.sleep(1.0)  # the rest waits; the first bytes must not
            abort_connection(conn)
        self.point_at(behaviour)
        with self.connect("/first") as sock:
            got = Received(sock, timeout=30)
        latency = got.first_byte_at - sent_at[0]
        figure(f"Relay={self.relay}, first byte of a 1 GiB reply: {latency * 1000:.1f} ms "
               "after the target sent it (the rest 1 s later)")
        self.assertLess(latency, 0.5)
        self.assertServesNext()

    def test_reset_in_the_middle_leaves_a_short_reply(self):
        size = 512 * MIB

        def behaviour(conn, head, body):
            conn.sendall(b"HTTP/1.0 200 OK\r\nContent-Length: %d\r\n\r\n" % size)
            send_pattern(conn, 32 * MIB)
            time.sleep(0.2)
            abort_connection(conn)
        self.point_at(behaviour)
        started = time.monotonic()
        with self.connect("/reset") as sock:
            got = Received(sock, timeout=30)
        self.assertEqual(got.status(), 200, got.head)
        self.assertEqual(got.announced, size)
        self.assertEqual(got.count, 32 * MIB)  # all that was sent, and the client can tell
        self.assertLess(time.monotonic() - started, 10)
        self.assertServesNext()

    def test_slow_client_holds_back_the_target(self):
        size = 512 * MIB
        progress = [0]

        def behaviour(conn, head, body):
            conn.sendall(b"HTTP/1.0 200 OK\r\nContent-Length: %d\r\n\r\n" % size)
            send_pattern(conn, size, progress=progress)
        self.point_at(behaviour)
        reset_peak(self.gateway.proc.pid)
        with self.connect("/slow") as sock:
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 256 * 1024)
            time.sleep(2.0)  # the client reads nothing
            held_back = progress[0]
            got = Received(sock, timeout=120)
        figure(f"Relay={self.relay}, a client that pauses 2 s: the target got "
               f"{held_back // MIB} MiB out meanwhile (socket buffers)")
        self.assertLess(held_back, 64 * MIB)
        self.assertEqual((got.count, got.hash), (size, pattern_hash(size)))
        self.assertPeakBounded("512 MiB to a client that pauses")
        self.assertServesNext()

    def test_clients_that_do_not_read_hold_no_memory_for_their_replies(self):
        # Replies shorter than BufferLimit but longer than the client's buffer,
        # with a length or until the close: while their clients read
        # nothing, the host holds only the clients' buffers, not the replies.
        size, count = 8 * MIB, 64
        for announce in (True, False):
            with self.subTest(announce=announce):
                self.point_at(streaming_target(size, announce=announce))
                reset_peak(self.gateway.proc.pid)
                socks = []
                try:
                    for i in range(count):
                        sock = socket.socket()
                        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 64 * 1024)
                        sock.settimeout(120)
                        sock.connect(("127.0.0.1", self.gateway.port))
                        sock.sendall(request("GET", f"/unread/{i}", version="HTTP/1.0"))
                        socks.append(sock)
                    time.sleep(2.0)  # the clients read nothing
                    framing = "a length" if announce else "no length"
                    self.assertPeakBounded(f"{count} clients that do not read {size // MIB} MiB "
                                           f"with {framing}")
                    expected = pattern_hash(size)
                    for sock in socks:
                        got = Received(sock, timeout=120)
                        self.assertEqual((got.status(), got.count, got.hash), (200, size, expected))
                finally:
                    for sock in socks:
                        sock.close()
        self.assertServesNext()

class StreamingWithHeaderCall(StreamingTestCase):
    """The same through the web server's header call (Relay=Headers)."""
    relay = "Headers"

    def test_large_reply_is_byte_exact_in_bounded_memory(self):
        # The largest size once is enough; here a reply past 4 GiB is not
        # needed to show the header call's path.
        global STREAM_BYTES
        saved = STREAM_BYTES
        STREAM_BYTES = min(STREAM_BYTES, GIB)
        try:
            super().test_large_reply_is_byte_exact_in_bounded_memory()
        finally:
            STREAM_BYTES = saved

    def test_kept_connection_serves_the_next_request_after_a_streamed_reply(self):
        size = 64 * MIB
        self.point_at(streaming_target(size))
        with socket.create_connection(("127.0.0.1", self.gateway.port), timeout=60) as sock:
            for i in range(2):
                sock.sendall(request("GET", f"/kept/{i}", version="HTTP/1.1",
                                     headers=[("Host", "x")]))
                got = Received(sock, timeout=60)
                self.assertTrue(got.head.startswith(b"HTTP/1.1 200"), got.head)
                self.assertEqual((got.count, got.hash), (size, pattern_hash(size)))


def tearDownModule():
    for line in FIGURES:
        print(line)


if __name__ == "__main__":
    unittest.main(verbosity=2)
