"""Connections to the target kept and reused (TargetKeepAlive=1 with
Relay=Headers), through isapi-host against targets that count connections
against requests: reuse, the bound of idle connections, chunked replies
decoded and framed by their length, targets that close (Connection: close,
HTTP/1.0, a kept connection dropped), the retry of idempotent requests, the
log, and TerminateExtension closing what is kept."""
import os
import threading
import unittest

from harness.gateway import Gateway
from harness.rawhttp import chunked, dechunked, request, split_reply
from harness.targets import PersistentTarget


def length_reply(body, extra=b"", version=b"HTTP/1.1"):
    return (version + b" 200 OK\r\nContent-Type: text/plain\r\n" + extra +
            b"Content-Length: %d\r\n\r\n" % len(body) + body)


def chunked_reply(*pieces, trailers=b"", extra=b""):
    return (b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n" + extra +
            b"Transfer-Encoding: chunked\r\n\r\n" + chunked(pieces, trailers=trailers, extensions=True))


def path_of(raw):
    return raw.split(b" ", 2)[1]


class KeepAliveTestCase(unittest.TestCase):
    def reply(self, raw, index):
        """What the target answers; a test may replace it."""
        return length_reply(b"reply for " + path_of(raw))

    def setUp(self):
        self.target = PersistentTarget(lambda raw, index: self.reply(raw, index))
        self.gateway = Gateway()
        self.configure()
        self.gateway.start()

    def tearDown(self):
        self.gateway.close()
        self.target.close()

    def configure(self, **keys):
        settings = dict(TargetPort=self.target.port, Timeout=5, Relay="Headers", TargetKeepAlive=1)
        settings.update(keys)
        self.gateway.configure(**settings)

    def get(self, path, method="GET", body=b""):
        """(status, headers, body) of the client's reply, the body decoded
        when the web server framed it in chunked coding."""
        headers = [("Connection", "close")]
        if body:
            headers.append(("Content-Length", str(len(body))))
        status, fields, got = split_reply(self.gateway.send(request(method, path, headers, body)))
        if fields.get("transfer-encoding", "").lower() == "chunked":
            got = dechunked(got)
        return status, fields, got


class Reuse(KeepAliveTestCase):
    def test_sequential_requests_share_one_connection(self):
        for i in range(20):
            status, _, body = self.get("/r%d" % i)
            self.assertEqual((status, body), (200, b"reply for /r%d" % i))
        self.assertEqual(self.target.counts(), (1, 20))
        first = self.target.requests()[0][1]
        self.assertTrue(first.startswith(b"GET /r0 HTTP/1.1\r\n"), first[:40])
        self.assertNotIn(b"\r\nconnection:", first.lower())
        self.assertIn(b"\r\nHost: 127.0.0.1:%d\r\n" % self.target.port, first)

    def test_off_or_with_relay_raw_every_request_connects_as_http_1_0(self):
        for keys in ({"TargetKeepAlive": 0}, {"Relay": "Raw"}):
            with self.subTest(**keys):
                self.configure(**keys)
                before = self.target.counts()
                for i in range(5):
                    self.assertEqual(self.get("/o%d" % i)[0], 200)
                after = self.target.counts()
                self.assertEqual((after[0] - before[0], after[1] - before[1]), (5, 5))
                self.assertTrue(self.target.requests()[-1][1].startswith(b"GET /o4 HTTP/1.0\r\n"))

    def test_client_connection_headers_do_not_reach_the_target(self):
        sent = request("GET", "/h", [("Connection", "close"), ("TE", "trailers"),
                                     ("Upgrade", "websocket")])
        self.assertEqual(split_reply(self.gateway.send(sent))[0], 200)
        raw = self.target.requests()[-1][1].lower()
        for name in (b"connection:", b"te:", b"upgrade:"):
            self.assertNotIn(b"\r\n" + name, raw)

    def test_concurrent_requests_keep_at_most_the_idle_bound(self):
        self.configure(TargetIdleConnections=3)
        errors = []

        def client(i):
            try:
                status = self.get("/c%d" % i)[0]
                if status != 200:
                    errors.append(status)
            except Exception as error:  # noqa: BLE001 - reported below
                errors.append(error)

        for _ in range(3):
            threads = [threading.Thread(target=client, args=(i,)) for i in range(16)]
            for t in threads:
                t.start()
            for t in threads:
                t.join(30)
        self.assertEqual(errors, [])
        connections, requests = self.target.counts()
        self.assertEqual(requests, 48)
        self.assertLess(connections, 48)  # some were reused
        self.assertEqual(self.target.open_connections(3), 3)

    def test_log_says_connected_for_fresh_and_reused_for_kept(self):
        self.configure(Log=1)
        for i in range(3):
            self.assertEqual(self.get("/l%d" % i)[0], 200)
        with open(self.gateway.log) as log:
            blocks = log.read().split("---- LOG ----")[1:]
        events = [[line for line in block.splitlines() if line.startswith("\t")] for block in blocks]
        self.assertEqual(events[0], ["\tConnected", "\tData sent"])
        self.assertEqual(events[1], ["\tReused connection", "\tData sent"])
        self.assertEqual(events[2], ["\tReused connection", "\tData sent"])

    def test_stopping_the_host_closes_the_kept_connections(self):
        self.assertEqual(self.get("/t")[0], 200)
        self.assertEqual(self.target.open_connections(1), 1)
        self.gateway.host.stop()
        self.assertEqual(self.target.open_connections(0), 0)


class ReplyFraming(KeepAliveTestCase):
    CASES = {
        b"/chunked": chunked_reply(b"hello ", b"wide ", b"world",
                                   trailers=b"X-Sum: 16\r\nExpires: 0\r\n"),
        b"/chunked-empty": chunked_reply(),
        b"/chunked-medium": chunked_reply(*[bytes([65 + i % 26]) * 1000 for i in range(40)]),
        b"/chunked-large": chunked_reply(*[bytes([65 + i % 26]) * 5000 for i in range(40)]),
        b"/chunked-and-length": chunked_reply(b"abc", extra=b"Content-Length: 99\r\n"),
        b"/no-content": b"HTTP/1.1 204 No Content\r\nX-A: 1\r\n\r\n",
        b"/length": length_reply(b"x" * 1000),
    }
    # Replies that fit the client's buffer (64 KiB): held, and framed by
    # their length.
    BODIES = {
        b"/chunked": b"hello wide world",
        b"/chunked-empty": b"",
        b"/chunked-medium": b"".join(bytes([65 + i % 26]) * 1000 for i in range(40)),
        b"/chunked-and-length": b"abc",
        b"/no-content": b"",
        b"/length": b"x" * 1000,
    }
    def reply(self, raw, index):
        return self.CASES[path_of(raw)]

    def test_replies_reach_the_client_framed_by_length_and_the_connection_is_reused(self):
        for round_ in range(2):
            for path, body in self.BODIES.items():
                with self.subTest(path=path, round=round_):
                    status, headers, got = self.get(path.decode())
                    self.assertEqual(got, body)
                    self.assertNotIn("transfer-encoding", headers)
                    self.assertNotIn("x-sum", headers)
                    if status != 204:
                        self.assertEqual((status, headers.get("content-length")),
                                         (200, str(len(body))))
        # A reply framed both by a coding and by a length is never followed
        # on its connection: each round's /chunked-and-length leaves its own.
        self.assertEqual(self.target.counts(), (3, 2 * len(self.BODIES)), "connections, requests")

    def test_replies_past_the_buffer_limit_are_relayed_decoded_and_the_connection_kept(self):
        # Past the client's buffer too: a chunked reply then goes as it is
        # decoded, framed by the web server.
        self.configure(BufferLimit=4096)
        big = {b"/chunked-large": b"".join(bytes([65 + i % 26]) * 5000 for i in range(40)),
               b"/length-large": b"y" * 100000}
        self.CASES = dict(self.CASES)
        self.CASES[b"/length-large"] = length_reply(big[b"/length-large"])
        for round_ in range(2):
            for path, body in big.items():
                with self.subTest(path=path, round=round_):
                    status, headers, got = self.get(path.decode())
                    self.assertEqual((status, len(got)), (200, len(body)))
                    self.assertEqual(got, body)
        self.assertEqual(self.target.counts(), (1, 4))

    def test_malformed_chunk_fails_as_network_error_and_the_connection_is_not_kept(self):
        bad = {b"/bad-size": b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nab\r\n0\r\n\r\n",
               b"/bad-end": b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nabc\r\n0\r\n\r\n"}
        self.reply = lambda raw, index: bad.get(path_of(raw), length_reply(b"fine"))
        self.configure(Log=1)
        for path in bad:
            with self.subTest(path=path):
                status, _, body = self.get(path.decode())
                self.assertEqual((status, body), (500, b"<H2>CGI Error</H2>"))
                before = self.target.counts()[0]
                self.assertEqual(self.get("/next")[0], 200)
                self.assertEqual(self.target.counts()[0], before + 1)
        with open(self.gateway.log) as log:
            self.assertEqual(log.read().count("\tNetwork error\n"), len(bad))


class TargetsThatClose(KeepAliveTestCase):
    def run_replies(self, reply, count=4):
        self.reply = reply
        for i in range(count):
            status, _, body = self.get("/x%d" % i)
            self.assertEqual((status, body), (200, b"body"))
        return self.target.counts()

    def test_connection_close_from_the_target_is_not_reused(self):
        counts = self.run_replies(
            lambda raw, index: (length_reply(b"body", b"Connection: close\r\n"), True))
        self.assertEqual(counts, (4, 4))

    def test_http_1_0_target_is_not_reused_even_if_it_stays_open(self):
        counts = self.run_replies(lambda raw, index: length_reply(b"body", version=b"HTTP/1.0"))
        self.assertEqual(counts, (4, 4))

    def test_reply_delimited_by_the_close_is_not_reused(self):
        counts = self.run_replies(
            lambda raw, index: (b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\nbody", True))
        self.assertEqual(counts, (4, 4))

    def test_switching_protocols_is_not_reused(self):
        self.reply = lambda raw, index: (
            b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: other\r\n\r\n")
        for _ in range(3):
            self.assertEqual(self.get("/up")[0], 101)
        self.assertEqual(self.target.counts(), (3, 3))

    def test_target_closing_idle_connections_is_noticed_before_sending(self):
        self.target.idle_close = 0.3
        self.assertEqual(self.get("/a")[0], 200)
        self.assertEqual(self.target.open_connections(0, timeout=5), 0)
        for method in ("GET", "POST"):
            with self.subTest(method):
                status, _, body = self.get("/after-idle", method, b"data" if method == "POST" else b"")
                self.assertEqual((status, body), (200, b"reply for /after-idle"))
                self.assertEqual(self.target.open_connections(0, timeout=5), 0)
        self.assertEqual(self.target.counts(), (3, 3))


class StaleConnections(KeepAliveTestCase):
    """The target drops a kept connection when the next request arrives on
    it, without answering, by a close or a reset: the race of its idle
    time-out with a request."""
    drop = None

    def reply(self, raw, index):
        return self.drop if index > 0 else length_reply(b"first")

    def test_idempotent_request_is_sent_again_on_a_fresh_connection(self):
        self.configure(Log=1)
        for drop in (None, "reset"):
            self.drop = drop
            for method in ("GET", "HEAD", "PUT", "DELETE", "OPTIONS"):
                with self.subTest(drop=drop, method=method):
                    self.assertEqual(self.get("/prime")[0], 200)
                    before = self.target.counts()
                    self.assertEqual(self.get("/again", method)[0], 200)
                    after = self.target.counts()
                    # Seen twice: on the kept connection, then on a fresh one.
                    self.assertEqual((after[0] - before[0], after[1] - before[1]), (1, 2))
                    self.assertEqual([path_of(raw) for _, raw in self.target.requests()[-2:]],
                                     [b"/again", b"/again"])
        with open(self.gateway.log) as log:
            text = log.read()
        self.assertIn("\tReused connection\n\tData sent\n\tReused connection lost\n"
                      "\tConnected\n\tData sent\n", text)

    def test_other_requests_fail_without_a_second_send(self):
        for drop in (None, "reset"):
            self.drop = drop
            for method in ("POST", "PATCH"):
                with self.subTest(drop=drop, method=method):
                    self.assertEqual(self.get("/prime")[0], 200)
                    before = self.target.counts()
                    status, _, body = self.get("/once", method, b"payload")
                    self.assertEqual((status, body), (500, b"<H2>CGI Error</H2>"))
                    after = self.target.counts()
                    self.assertEqual((after[0] - before[0], after[1] - before[1]), (0, 1))


@unittest.skipUnless(os.environ.get("KEEPALIVE_CLIENTS"), "run as gateway_keepalive_concurrent")
class ManyClients(KeepAliveTestCase):
    """KEEPALIVE_CLIENTS clients at once share the kept connections: every
    reply is the right one and whole, chunked or framed by length."""
    CLIENTS = int(os.environ.get("KEEPALIVE_CLIENTS", "64"))
    ROUNDS = 8

    def reply(self, raw, index):
        path = path_of(raw)
        body = path + b"\n" + b"p" * (len(path) * 37 % 3000)
        if int(path.rsplit(b"/", 1)[1]) % 2:
            return chunked_reply(body[:100], body[100:])
        return length_reply(body)

    def test_many_clients_at_once(self):
        self.configure(TargetIdleConnections=32)
        wrong = []

        def client(c):
            for r in range(self.ROUNDS):
                path = "/m/%d/%d" % (c, r)
                try:
                    status, _, body = self.get(path)
                except Exception as error:  # noqa: BLE001 - reported below
                    wrong.append((path, repr(error)))
                    continue
                want = path.encode() + b"\n" + b"p" * (len(path) * 37 % 3000)
                if (status, body) != (200, want):
                    wrong.append((path, status, body[:60]))

        threads = [threading.Thread(target=client, args=(c,)) for c in range(self.CLIENTS)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(120)
        self.assertEqual(wrong, [])
        connections, requests = self.target.counts()
        self.assertEqual(requests, self.CLIENTS * self.ROUNDS)
        self.assertLess(connections, requests)
        self.assertLessEqual(self.target.open_connections(32), 32)


class ResetWhileSending(unittest.TestCase):
    """The target resets a kept connection as soon as the head of the next
    request arrives, while its body is still on its way."""
    SMALL = b"b" * (48 << 10)  # read whole before it is sent: it can go again
    LARGE = b"b" * (4 << 20)   # streamed as it arrives: never on a kept connection

    def setUp(self):
        self.target = PersistentTarget(lambda raw, index: length_reply(b"took %d" % len(raw)),
                                       reset_at_head=lambda index: index > 0)
        self.gateway = Gateway()
        self.gateway.configure(TargetPort=self.target.port, Timeout=5, Relay="Headers",
                               TargetKeepAlive=1)
        self.gateway.start()

    def tearDown(self):
        self.gateway.close()
        self.target.close()

    def send(self, method, body):
        headers = [("Connection", "close"), ("Content-Length", str(len(body)))]
        return split_reply(self.gateway.send(request(method, "/upload", headers, body)))

    def test_put_is_sent_again_whole_and_post_fails(self):
        cases = (("PUT", self.SMALL, 200), ("POST", self.SMALL, 500), ("PUT", self.LARGE, 200),
                 ("POST", self.LARGE, 200))
        for method, body, status in cases:
            with self.subTest(method=method, size=len(body)):
                self.assertEqual(self.send("GET", b"")[0], 200)  # a connection to keep
                got, _, reply = self.send(method, body)
                self.assertEqual(got, status)
                if status == 200:  # the whole request, body and all, on a fresh connection
                    self.assertGreater(int(reply.split()[1]), len(body))


if __name__ == "__main__":
    unittest.main(verbosity=2)
