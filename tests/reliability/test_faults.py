"""Faults of the target, the client and the settings file, through the real
isapi-host and module. After each fault the host must answer the next
request correctly and hold no more descriptors, threads or memory than
before it (read from /proc)."""
import errno
import os
import random
import select
import socket
import sys
import threading
import time
import unittest

from harness.ports import free_port
from harness.rawhttp import (abort_connection, read_until_close, request, split_reply,
                             wait_peer_close)
from harness.settings import settings_text
from harness.targets import ok_reply, split_request
from reliability_lib import (SANITIZED, acting_target, finish, reliability_gateway, reply_with,
                             wait_settled)

TIMEOUT = 2  # the settings' Timeout, seconds
# Resident memory a fault may leave behind: allocator caches, not a reply.
RSS_TOLERANCE_KB = 16 * 1024
BIG_REPLY = 300 * 1000 * 1000
CGI_ERROR = b"<H2>CGI Error</H2>"

FAULTS = []  # (name, count) for the figures


def count_fault(name, n=1):
    for i, (known, count) in enumerate(FAULTS):
        if known == name:
            FAULTS[i] = (name, count + n)
            return
    FAULTS.append((name, n))


def pattern_block():
    return bytes(range(256)) * 4096  # 1 MiB


class FaultTestCase(unittest.TestCase):
    """One host for the class; a good target that names each reply after the
    request's path; each test points the settings at its own target."""

    @classmethod
    def setUpClass(cls):
        cls.good = acting_target(lambda conn, head, body: conn.sendall(
            ok_reply("good " + head.split(b" ")[1].decode("latin-1"))))
        cls.gateway = reliability_gateway(cls.settings_for(cls.good.port)).start()
        # Warm-up: every worker thread serves a few requests first, so that
        # allocator arenas and thread caches exist before the baseline.
        threads = [threading.Thread(target=lambda: [cls.gateway.get("/warm") for _ in range(8)])
                   for _ in range(64)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join(60)
        cls.baseline = wait_settled(cls.gateway, cls.gateway.resources())

    @classmethod
    def tearDownClass(cls):
        finish(cls.gateway, cls.good)

    @staticmethod
    def settings_for(port, timeout=TIMEOUT, **more):
        keys = dict(TargetServer="127.0.0.1", TargetPort=port, Timeout=timeout, Log=1,
                    Allowed="/", Forbidden="/admin")
        keys.update(more)
        return settings_text(**keys)

    def point_at(self, port, **more):
        self.gateway.write_settings(self.settings_for(port, **more))

    def setUp(self):
        self.targets = []

    def target(self, behaviour, **kwargs):
        target = acting_target(behaviour, **kwargs)
        self.targets.append(target)
        return target

    def tearDown(self):
        for target in self.targets:
            target.close()

    def assertServesNext(self):
        """The host answers a request through the good target correctly, and
        is back at its baseline of descriptors, threads and memory."""
        self.assertTrue(self.gateway.alive(), self.gateway.errors()[-2000:])
        self.point_at(self.good.port)
        for i in range(5):
            path = f"/next/{self._testMethodName}/{i}"
            status, _, body = split_reply(self.gateway.get(path))
            self.assertEqual((status, body), (200, b"good " + path.encode()))
        now = wait_settled(self.gateway, self.baseline,
                           rss_tolerance_kb=None if SANITIZED else RSS_TOLERANCE_KB)
        self.assertLessEqual(now.fds, self.baseline.fds, f"before {self.baseline}, after {now}")
        self.assertLessEqual(now.threads, self.baseline.threads,
                             f"before {self.baseline}, after {now}")
        if not SANITIZED:
            self.assertLess(now.rss_kb, self.baseline.rss_kb + RSS_TOLERANCE_KB,
                            f"before {self.baseline}, after {now}")

    def assertCgiError(self, reply):
        status, _, body = split_reply(reply)
        self.assertEqual((status, body), (500, CGI_ERROR), reply[:300])


class TargetFaults(FaultTestCase):
    def test_refused(self):
        self.point_at(free_port())
        for _ in range(20):
            self.assertCgiError(self.gateway.get("/refused"))
        count_fault("target refuses the connection", 20)
        self.assertServesNext()

    def test_reset_after_request(self):
        target = self.target(lambda conn, head, body: abort_connection(conn))
        self.point_at(target.port)
        for _ in range(20):
            self.assertCgiError(self.gateway.get("/reset"))
        self.assertEqual(len(target.requests()), 20)
        count_fault("target resets after the request", 20)
        self.assertServesNext()

    def test_reset_during_reply(self):
        # A reply that fits the client's buffer is held, so its failure is
        # the error page; a longer one has begun to reach the client, which
        # sees its status and a body cut short by the close.
        for length, held in ((10000, True), (300000, False)):
            with self.subTest(length=length):
                def behaviour(conn, head, body, length=length):
                    conn.sendall(b"HTTP/1.0 200 OK\r\nContent-Length: %d\r\n\r\n" % length +
                                 b"x" * 5000)
                    time.sleep(0.05)
                    abort_connection(conn)
                target = self.target(behaviour)
                self.point_at(target.port)
                for _ in range(10):
                    reply = self.gateway.get("/reset-during-reply")
                    if held:
                        self.assertCgiError(reply)
                        continue
                    status, _, body = split_reply(reply)
                    self.assertEqual(status, 200, reply[:300])
                    self.assertLess(len(body), length)
                    self.assertEqual(body, b"x" * len(body))
                count_fault("target resets in the middle of its reply", 10)
        self.assertServesNext()

    def test_closes_early(self):
        cases = [
            ("nothing", b""),
            ("half a status line", b"HTTP/1.0 20"),
            ("header without its end", b"HTTP/1.0 200 OK\r\nContent-Length: 5\r\n"),
            ("short body", b"HTTP/1.0 200 OK\r\nContent-Length: 100\r\n\r\n0123456789"),
        ]
        for name, data in cases:
            with self.subTest(name):
                target = self.target(reply_with(data))
                self.point_at(target.port)
                started = time.monotonic()
                self.assertCgiError(self.gateway.get("/closes-early"))
                # A close before the reply is complete fails at once, not at the deadline.
                self.assertLess(time.monotonic() - started, TIMEOUT - 0.5)
                count_fault(f"target closes early: {name}")
        self.assertServesNext()

    def test_stalls_past_timeout(self):
        target = self.target(lambda conn, head, body: wait_peer_close(conn, TIMEOUT + 10))
        self.point_at(target.port)
        clients = []
        durations = []

        def client():
            started = time.monotonic()
            reply = self.gateway.get("/stall", timeout=TIMEOUT + 20)
            durations.append(time.monotonic() - started)
            clients.append(reply)
        threads = [threading.Thread(target=client) for _ in range(16)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join(TIMEOUT + 30)
        self.assertEqual(len(clients), 16)
        for reply in clients:
            self.assertCgiError(reply)
        # The deadline: Timeout seconds after the request was sent.
        self.assertGreaterEqual(min(durations), TIMEOUT - 0.2)
        self.assertLess(max(durations), TIMEOUT + 3)
        count_fault("target stalls past Timeout", 16)
        self.assertServesNext()

    def timed_request(self, port, data):
        """The reply through the target at port, and the seconds it took."""
        self.point_at(port)
        started = time.monotonic()
        reply = self.gateway.send(data, timeout=TIMEOUT + 20)
        return reply, time.monotonic() - started

    def assertEndedAtTimeout(self, reply, took, log_lines, fault):
        """The CGI error page after Timeout, the request's log block holding
        log_lines (with the system's time-out code), and the next request
        served; counts the fault."""
        self.assertCgiError(reply)
        self.assertGreaterEqual(took, TIMEOUT - 0.2)
        self.assertLess(took, TIMEOUT + 3)
        with open(self.gateway.log, "rb") as log:
            self.assertIn(log_lines, log.read().rsplit(b"------------------------ LOG", 1)[-1])
        count_fault(fault)
        self.assertServesNext()

    def test_target_never_reads_a_large_body(self):
        # Sending is bounded by Timeout from the start of the exchange.
        listener = socket.socket()
        listener.bind(("127.0.0.1", 0))
        listener.listen(16)
        listener.settimeout(0.2)
        held, stop = [], threading.Event()

        def accept():
            while not stop.is_set():
                try:
                    held.append(listener.accept()[0])  # and never read
                except socket.timeout:
                    continue
                except OSError:
                    return
        acceptor = threading.Thread(target=accept)
        acceptor.start()
        try:
            body = b"u" * (8 << 20)
            reply, took = self.timed_request(listener.getsockname()[1], request(
                "POST", "/never-read", [("Content-Length", str(len(body)))], body,
                version="HTTP/1.0"))
        finally:
            stop.set()
            acceptor.join(5)
            for conn in held:
                conn.close()
            listener.close()
        self.assertEndedAtTimeout(reply, took, b"\tConnected\nSend error: %d\n" % errno.ETIMEDOUT,
                                  "target accepts and never reads an 8 MiB body")

    def test_connect_never_answered(self):
        # A listener whose queue is full drops further connection attempts
        # unanswered, as a host that drops packets does.
        listener = socket.socket()
        listener.bind(("127.0.0.1", 0))
        listener.listen(0)
        fillers, full = [], False
        for _ in range(16):
            filler = socket.socket()
            filler.setblocking(False)
            filler.connect_ex(listener.getsockname())
            fillers.append(filler)
            if not select.select([], [filler], [], 0.2)[1]:
                full = True
                break
        try:
            if not full:
                self.skipTest("this system answers every connection attempt")
            reply, took = self.timed_request(listener.getsockname()[1], request(
                "GET", "/unanswered", version="HTTP/1.0"))
        finally:
            for filler in fillers:
                filler.close()
            listener.close()
        self.assertEndedAtTimeout(reply, took, b"Connection error: %d\n" % errno.ETIMEDOUT,
                                  "connection attempt never answered")

    def test_header_never_ends(self):
        def behaviour(conn, head, body):
            conn.sendall(b"HTTP/1.0 200 OK\r\n")
            deadline = time.monotonic() + TIMEOUT + 10
            while time.monotonic() < deadline:
                try:
                    conn.sendall(b"X-Still-Coming: yes\r\n")
                except OSError:
                    return  # the gateway gave up and closed
                time.sleep(0.05)
        target = self.target(behaviour)
        self.point_at(target.port)
        started = time.monotonic()
        self.assertCgiError(self.gateway.get("/endless-header", timeout=TIMEOUT + 20))
        self.assertLess(time.monotonic() - started, TIMEOUT + 3)
        count_fault("target never ends its header")
        self.assertServesNext()

    def huge_reply(self, with_length):
        def behaviour(conn, head, body):
            head = b"HTTP/1.0 200 OK\r\nContent-Type: application/octet-stream\r\n"
            if with_length:
                head += b"Content-Length: %d\r\n" % BIG_REPLY
            conn.sendall(head + b"\r\n")
            block = pattern_block()
            sent = 0
            while sent < BIG_REPLY:
                piece = block[:min(len(block), BIG_REPLY - sent)]
                conn.sendall(piece)
                sent += len(piece)
        target = self.target(behaviour)
        self.point_at(target.port, timeout=120)
        with socket.create_connection(("127.0.0.1", self.gateway.port), timeout=120) as sock:
            sock.sendall(request("GET", "/huge", version="HTTP/1.0"))
            head = b""
            while b"\r\n\r\n" not in head:
                chunk = sock.recv(65536)
                self.assertTrue(chunk, head)
                head += chunk
            head, _, rest = head.partition(b"\r\n\r\n")
            self.assertTrue(head.startswith(b"HTTP/1.0 200 OK"), head)
            # Compare the body with the pattern as it streams in.
            block = pattern_block()
            received = 0
            mismatches = 0
            data = rest
            while True:
                if data:
                    offset = received % len(block)
                    view = memoryview(data)
                    while view:
                        n = min(len(view), len(block) - offset)
                        if view[:n] != block[offset:offset + n]:
                            mismatches += 1
                        received += n
                        view = view[n:]
                        offset = 0
                data = sock.recv(1 << 20)
                if not data:
                    break
        self.assertEqual(received, BIG_REPLY)
        self.assertEqual(mismatches, 0)

    def test_reply_of_300_mb_with_length(self):
        self.huge_reply(with_length=True)
        count_fault("target replies 300 MB with a Content-Length")
        self.assertServesNext()

    def test_reply_of_300_mb_until_close(self):
        self.huge_reply(with_length=False)
        count_fault("target replies 300 MB until it closes")
        self.assertServesNext()

    def test_replies_of_16_mb_on_many_threads(self):
        # Blocks below the allocator's largest mmap threshold (32 MiB) must
        # not stay resident in each worker thread's arena once freed.
        size = 16 * 1000 * 1000
        reply = b"HTTP/1.0 200 OK\r\nContent-Length: %d\r\n\r\n" % size + b"m" * size
        target = self.target(reply_with(reply))
        self.point_at(target.port, timeout=60)
        lengths = []

        def client():
            lengths.append(len(self.gateway.get("/medium", timeout=60)))
        for _ in range(5):
            threads = [threading.Thread(target=client) for _ in range(16)]
            for thread in threads:
                thread.start()
            for thread in threads:
                thread.join(60)
        self.assertEqual(lengths, [len(reply)] * 80)
        count_fault("16 clients at once get a 16 MB reply, 5 times", 80)
        self.assertServesNext()

    def test_garbage(self):
        rng = random.Random(6)
        no_line_end = bytes(b for b in range(256) if b not in (10, 13))
        cases = [
            ("random bytes without a header end", bytes(rng.choice(no_line_end)
                                                        for _ in range(5000)), None),
            ("NUL inside the header", b"HTTP/1.0 200 OK\r\nX: a\x00b\r\n\r\nbody", None),
            ("negative length", b"HTTP/1.0 200 OK\r\nContent-Length: -5\r\n\r\nbody", None),
            # Too long to hold: relayed as it arrives, and cut short by the
            # close, so the client gets fewer bytes than announced.
            ("length past 2^31", b"HTTP/1.0 200 OK\r\nContent-Length: 2147483648\r\n\r\nx", True),
            ("no status line at all", b"NOT HTTP AT ALL\r\n\r\n\xff\xfe garbage", None),
            ("two lengths that differ", b"HTTP/1.0 200 OK\r\nContent-Length: 9\r\nContent-Length: 2\r\n\r\nok", None),
            ("bare line feeds", b"HTTP/1.0 200 OK\nContent-Length: 2\n\nok", None),
        ]
        for name, data, relayed in cases:
            with self.subTest(name):
                target = self.target(reply_with(data))
                self.point_at(target.port)
                reply = self.gateway.get("/garbage")
                if relayed:
                    # The bytes of a reply too long to hold are relayed as
                    # they come, up to the close.
                    self.assertEqual(reply, data)
                else:
                    self.assertCgiError(reply)
                count_fault(f"target answers garbage: {name}")
        self.assertServesNext()


class ClientFaults(FaultTestCase):
    def test_half_body_then_gone(self):
        target = self.target(lambda conn, head, body: conn.sendall(
            ok_reply("got %d" % len(body))), body_wait=0.5)
        self.point_at(target.port)
        sent_by_path = {}
        for abort in (False, True):
            for sent in (0, 1000, 60000):
                path = f"/half-body/{'reset' if abort else 'close'}/{sent}"
                sent_by_path[path] = (sent, abort)
                sock = socket.create_connection(("127.0.0.1", self.gateway.port))
                sock.sendall(request("POST", path, [("Content-Length", "100000")],
                                     version="HTTP/1.0") + b"b" * sent)
                time.sleep(0.2)
                if abort:
                    abort_connection(sock)
                else:
                    sock.close()
                count_fault("client sends part of its body and leaves")
        # A body cut short is never sent: a whole request sent after them all
        # is the only one the target gets.
        whole = b"w" * 100000
        status, _, body = split_reply(self.gateway.send(request(
            "POST", "/half-body/whole", [("Content-Length", str(len(whole)))], whole,
            version="HTTP/1.0")))
        self.assertEqual((status, body), (200, b"got 100000"))
        time.sleep(0.5)
        received = [(head.split(b" ")[1].decode(), len(body))
                    for head, body in map(split_request, target.requests())]
        self.assertEqual(received, [("/half-body/whole", 100000)])
        self.assertServesNext()

    def test_gone_while_reply_written(self):
        size = 16 * 1000 * 1000
        target = self.target(reply_with(
            b"HTTP/1.0 200 OK\r\nContent-Length: %d\r\n\r\n" % size + b"r" * size))
        self.point_at(target.port, timeout=60)
        for abort in (False, True):
            for _ in range(4):
                sock = socket.create_connection(("127.0.0.1", self.gateway.port))
                sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
                sock.sendall(request("GET", "/gone-while-written", version="HTTP/1.0"))
                self.assertTrue(read_until_close(sock, 60, limit=100000))
                if abort:
                    abort_connection(sock)
                else:
                    sock.close()
                count_fault("client leaves while the reply is written")
        # Every one of those replies left the host, in whatever state.
        self.assertEqual(len(target.wait_requests(8, timeout=60)), 8)
        self.assertServesNext()


class SettingsFaults(FaultTestCase):
    def assertLastSettingsKept(self, why):
        """The settings last read whole stay in force: the good target, the
        deny list, the log; the information page says why."""
        status, _, body = split_reply(self.gateway.get("/~~info"))
        self.assertEqual(status, 200, body)
        for shown in (b"<B>TargetPort:</B> %d<BR>" % self.good.port, b"<B>Forbidden:</B> /admin<BR>",
                      b"<B>Log:</B> 1 (", b" " + why + b": the last settings read whole are kept<BR>"):
            self.assertIn(shown, body)
        self.assertEqual(split_reply(self.gateway.get("/admin"))[0], 403)
        self.assertEqual(split_reply(self.gateway.get("/kept"))[2], b"good /kept")

    def test_missing(self):
        self.point_at(self.good.port)
        self.gateway.get("/read")
        os.remove(self.gateway.settings)
        self.assertLastSettingsKept(b"is gone")
        count_fault("settings file missing")
        self.assertServesNext()

    def test_unreadable(self):
        # A folder in the file's place: it opens, but reading it fails (as
        # root, permissions would not stop the read).
        self.point_at(self.good.port)
        self.gateway.get("/read")
        os.remove(self.gateway.settings)
        os.mkdir(self.gateway.settings)
        try:
            self.assertLastSettingsKept(b"cannot be opened or read")
        finally:
            os.rmdir(self.gateway.settings)
        count_fault("settings file unreadable (a folder)")
        if os.geteuid() != 0:
            self.point_at(self.good.port)
            self.gateway.get("/read")
            os.chmod(self.gateway.settings, 0)
            try:
                self.assertLastSettingsKept(b"cannot be opened or read (system error 13)")
            finally:
                os.chmod(self.gateway.settings, 0o644)
            count_fault("settings file unreadable (no permission)")
        self.assertServesNext()

    def test_binary(self):
        # Random bytes alone, before a section that aims at the good target,
        # or inside it after those keys (the first of repeated keys wins). A
        # file of random bytes alone aims at the default target, which this
        # test must not rely on, so it is asked only for the echo.
        keys = self.settings_for(self.good.port).encode()
        rng = random.Random(7)
        for i in range(30):
            noise = bytes(rng.randrange(256) for _ in range(rng.randrange(1, 4096)))
            data = (noise, noise + b"\n" + keys, keys + noise)[i % 3]
            self.gateway.write_settings(data)
            status, _, body = split_reply(self.gateway.get("/~~echo"))
            self.assertEqual(status, 200, body)
            self.assertTrue(body.startswith(b"GET /~~echo HTTP/1.0\r\n"), body)
            if data is not noise:
                status, _, body = split_reply(self.gateway.get("/binary"))
                self.assertEqual((status, body), (200, b"good /binary"), data[:200])
            count_fault("settings file of random bytes")
        self.assertServesNext()

    def test_rewritten_while_requests_run(self):
        a = self.target(lambda conn, head, body: conn.sendall(ok_reply("A")))
        b = self.target(lambda conn, head, body: conn.sendall(ok_reply("B")))
        texts = [self.settings_for(a.port), self.settings_for(b.port)]
        seen = {}
        problems = []
        stop = threading.Event()
        lock = threading.Lock()

        def client():
            while not stop.is_set():
                reply = self.gateway.get("/rewritten")
                status, _, body = split_reply(reply)
                key = body if status == 200 else status
                # Both files forbid /admin: no reading of either, whole or
                # in the middle of a rewrite, may forward it.
                refused = split_reply(self.gateway.get("/admin"))[0]
                with lock:
                    seen[key] = seen.get(key, 0) + 1
                    if body not in (b"A", b"B") or refused != 403:
                        problems.append((refused, reply[:200]))

        for mode in ("atomic", "in place"):
            seen.clear()
            stop.clear()
            self.gateway.write_settings(texts[0])
            clients = [threading.Thread(target=client) for _ in range(8)]
            for thread in clients:
                thread.start()
            for i in range(400):
                text = texts[i % 2]
                if mode == "atomic":
                    self.gateway.write_settings(text)
                else:
                    with open(self.gateway.settings, "w") as file:
                        file.write(text)
                time.sleep(0.002)
            stop.set()
            for thread in clients:
                thread.join(30)
            count_fault(f"settings file rewritten {mode} while requests run", 400)
            # Both targets were used, and nothing else came back: a file met
            # empty or changing keeps the settings last read whole.
            self.assertGreater(seen.get(b"A", 0), 0, seen)
            self.assertGreater(seen.get(b"B", 0), 0, seen)
            self.assertEqual(problems, [])
            print(f"rewritten {mode}: replies {seen}", file=sys.stderr)
        self.assertServesNext()


def print_figures():
    total = sum(n for _, n in FAULTS)
    print(f"faults injected: {total}", file=sys.stderr)
    for name, n in FAULTS:
        print(f"  {n:4d}  {name}", file=sys.stderr)


if __name__ == "__main__":
    program = unittest.main(exit=False, verbosity=2)
    print_figures()
    sys.exit(0 if program.result.wasSuccessful() else 1)
