"""What the host on nginx adds: slow clients cost no thread, replies stream
to the client with backpressure, a client that leaves mid-reply stops the
writer, a full queue answers 503, and HTTPS with HTTP/2."""
import os
import shutil
import socket
import subprocess
import tempfile
import threading
import time
import unittest

from echolib import ECHO_MODULE, HostTestCase, own_nginx
from harness.hosts import HOST_BINARY, Host
from harness.rawhttp import CLOSE, exchange, read_until_close, request, split_reply

SLOW = 64           # clients of each slow kind
PROBE_LIMIT = 2.0   # seconds within which every probe is answered


def stderr_since(host, start):
    with host.changed:
        return "\n".join(line for line in host.lines["stderr"][start:] if line is not None)


def pieces_body(pieces, size):
    """The body the echo module writes in pieces mode."""
    total = pieces * size
    pattern = bytes(i % 251 for i in range(251))
    return (pattern * (total // 251 + 1))[:total]


def pieces_request(pieces, size, path="/pieces"):
    return request("GET", path, [("X-Mode", "pieces"), ("X-Pieces", str(pieces)),
                                 ("X-Size", str(size))])


class Probe(threading.Thread):
    """Asks the host for a small page every 0.2 s, noting how long each took."""

    def __init__(self, port):
        super().__init__(daemon=True)
        self.port = port
        self.times = []
        self.failures = []
        self.done = threading.Event()

    def run(self):
        while not self.done.is_set():
            started = time.monotonic()
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=PROBE_LIMIT) as s:
                    s.sendall(request("GET", "/probe", [("X-Vars", "URL")]))
                    reply = read_until_close(s, PROBE_LIMIT)
                if split_reply(reply)[2] != b"URL ok 7 /probe\n":
                    self.failures.append(reply[:200])
            except (OSError, AssertionError) as error:
                self.failures.append(repr(error))
            self.times.append(time.monotonic() - started)
            self.done.wait(0.2)


class SlowClients(HostTestCase):
    # Few threads: a slow client that held one would starve the probes.
    host_args = ("--threads", "4", ECHO_MODULE)

    def run_slow_clients(self, opening, trickle, seconds=4.0):
        """SLOW connections that each send opening, then one byte of trickle
        every 0.5 s, while a probe runs; checks every probe was answered. The
        clients come one after another (20 ms apart), so that a burst does
        not fill the thread pool's queue: what is tested is what each costs
        once it is there."""
        clients = []
        for _ in range(SLOW):
            sock = socket.create_connection(("127.0.0.1", self.host.port), timeout=5)
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            if opening:
                sock.sendall(opening)
            clients.append(sock)
            time.sleep(0.02)
        probe = Probe(self.host.port)
        probe.start()
        try:
            deadline = time.monotonic() + seconds
            at = 0
            while time.monotonic() < deadline:
                for sock in clients:
                    if trickle:
                        try:
                            sock.send(trickle[at % len(trickle):at % len(trickle) + 1])
                        except OSError:
                            pass
                at += 1
                time.sleep(0.5)
        finally:
            probe.done.set()
            probe.join(10)
            for sock in clients:
                sock.close()
        self.assertEqual(probe.failures, [])
        self.assertGreater(len(probe.times), 5)
        self.assertLess(max(probe.times), PROBE_LIMIT)

    def test_slow_request_heads(self):
        self.run_slow_clients(b"GET /slowloris HTTP/1.1\r\nHost: h\r\n", b"X-a: b\r\n")

    def test_idle_connections(self):
        self.run_slow_clients(b"", b"")

    def test_slow_bodies(self):
        head = request("POST", "/slow-body", [("X-Mode", "body"), ("Content-Length", "100000")])
        self.run_slow_clients(head + b"x" * 100, b"y")

    def test_slow_readers(self):
        # Each asks for 200 KB and reads nothing: the replies wait in nginx
        # and in the queue, and the extension's threads are free again.
        self.run_slow_clients(pieces_request(50, 4000, "/slow-reader"), b"")


class Streaming(HostTestCase):
    host_args = ("--threads", "4", ECHO_MODULE)

    def test_reply_in_many_pieces_arrives_byte_for_byte(self):
        cases = [(1, 1), (5000, 1), (300, 7001), (20, 300000)]
        for pieces, size in cases:
            with self.subTest(pieces=pieces, size=size):
                reply = self.host.exchange(pieces_request(pieces, size), timeout=30)
                status, headers, body = split_reply(reply)
                self.assertEqual(status, 200)
                self.assertEqual(body, pieces_body(pieces, size))

    def test_slow_reader_holds_back_the_writer(self):
        # 32 MB to a client that does not read: the extension's writes wait
        # (nothing near 32 MB piles up), then all of it arrives once read.
        pieces, size = 512, 65536
        start = self.host.count("stderr")
        with socket.create_connection(("127.0.0.1", self.host.port), timeout=30) as sock:
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 65536)
            sock.sendall(pieces_request(pieces, size, "/held-back"))
            self.host.wait_line("stderr", "HttpExtensionProc /held-back", start=start)
            time.sleep(1.0)
            self.assertNotIn("pieces done", stderr_since(self.host, start))
            reply = read_until_close(sock, 60)
        self.assertEqual(split_reply(reply)[2], pieces_body(pieces, size))
        self.host.wait_line("stderr", "pieces done %d" % pieces, start=start)

    def test_client_that_leaves_mid_reply_stops_the_writer(self):
        start = self.host.count("stderr")
        with socket.create_connection(("127.0.0.1", self.host.port), timeout=10) as sock:
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 65536)
            sock.sendall(pieces_request(4096, 65536, "/leaves"))
            got = sock.recv(65536)
            self.assertTrue(got.startswith(b"HTTP/1.0 200 OK\r\n"))
        line = self.host.wait_line("stderr", "pieces stopped at", start=start)
        self.assertNotIn("pieces done", stderr_since(self.host, start))
        self.assertIn("error 64", line)
        reply = self.host.exchange(request("GET", "/after", [("X-Vars", "URL")]))
        self.assertEqual(split_reply(reply)[2], b"URL ok 7 /after\n")


class Pending(HostTestCase):
    host_args = ("--threads", "1", ECHO_MODULE)

    def test_session_ends_when_the_extension_says_so(self):
        # HSE_STATUS_PENDING frees the pool's only thread at once: a second
        # request is answered while the first waits for its own thread.
        start = self.host.count("stderr")
        replies = {}

        def pending():
            replies["late"] = self.host.exchange(request("GET", "/late", [("X-Mode", "pending"),
                                                                         ("X-Ms", "800")]))
        client = threading.Thread(target=pending)
        client.start()
        self.host.wait_line("stderr", "HttpExtensionProc /late", start=start)
        started = time.monotonic()
        quick = self.host.exchange(request("GET", "/quick", [("X-Vars", "URL")]))
        self.assertLess(time.monotonic() - started, 0.6)
        client.join(10)
        self.assertEqual(split_reply(quick)[2], b"URL ok 7 /quick\n")
        self.assertEqual(split_reply(replies["late"])[2], b"finished later\n")
        self.host.wait_line("stderr", " GET /late 200 ", start=start)


class FullQueue(unittest.TestCase):
    def test_a_full_queue_answers_503(self):
        # One thread and a queue of four: a sixth request finds no place.
        with Host("--threads", "1", ECHO_MODULE) as host:
            replies = {}

            def held(name):
                replies[name] = host.exchange(request("GET", "/" + name, [("X-Mode", "hold"),
                                                                         ("X-Ms", "1500")]))
            clients = [threading.Thread(target=held, args=("held-%d" % i,)) for i in range(5)]
            clients[0].start()
            host.wait_line("stderr", "HttpExtensionProc /held-0")
            for client in clients[1:]:
                client.start()
            time.sleep(0.3)
            refused = host.exchange(request("GET", "/refused", [("X-Vars", "URL")] + CLOSE))
            for client in clients:
                client.join(15)
            line = host.wait_line("stderr", " GET /refused ")
        self.assertEqual(split_reply(refused)[0], 503)
        self.assertIn(" 503 ", line)
        self.assertEqual(sorted(split_reply(r)[2] for r in replies.values()), [b"held\n"] * 5)


def children(pid):
    with open("/proc/%d/task/%d/children" % (pid, pid)) as f:
        return [int(child) for child in f.read().split()]


def workers(host, count):
    """The worker processes of the host's nginx, once count of them run (nginx
    starts them one after another; the host may answer before the last);
    fewer after 10 s."""
    [master] = children(host.proc.pid)
    deadline = time.monotonic() + 10
    while len(children(master)) < count and time.monotonic() < deadline:
        time.sleep(0.05)
    return children(master)


class Workers(unittest.TestCase):
    def test_each_worker_process_runs_the_extension(self):
        # One worker unless asked; each starts and stops its own extension.
        for args, expected in (((), 1), (("--workers", "3"), 3)):
            with self.subTest(args=args):
                with Host(*args, "--threads", "2", ECHO_MODULE) as host:
                    self.assertEqual(len(workers(host, expected)), expected)
                    time.sleep(0.2)
                    self.assertEqual(len(workers(host, expected)), expected)
                    for i in range(2 * expected):
                        reply = host.exchange(request("GET", "/w%d" % i, [("X-Vars", "URL")]))
                        self.assertEqual(split_reply(reply)[0], 200)
                    self.assertEqual(host.stop(), 0)
                self.assertEqual(host.text("stderr").count("echo-module: TerminateExtension"),
                                 expected)
                self.assertEqual(host.text("stdout").count("isapi-host: module "), 1)

    def test_workers_share_the_listener_without_stalling(self):
        # Clients arriving at once wake both workers; one that finds the
        # connection taken must go back to its event loop. Every connection
        # already made is then served on it, and the host stops at once.
        # Threads enough that the 24 requests fit one worker's queue.
        with Host("--workers", "2", "--threads", "8", ECHO_MODULE) as host:
            # The race is rare; its cause is certain: a socket of a worker
            # that would block (the listener handed over by the launcher).
            for worker in workers(host, 2):
                for fd in os.listdir("/proc/%d/fd" % worker):
                    try:
                        if not os.readlink("/proc/%d/fd/%s" % (worker, fd)).startswith("socket:"):
                            continue
                        with open("/proc/%d/fdinfo/%s" % (worker, fd)) as info:
                            [flags] = [int(line.split()[1], 8) for line in info
                                       if line.startswith("flags:")]
                    except FileNotFoundError:
                        continue
                    self.assertTrue(flags & os.O_NONBLOCK, "worker %d, fd %s" % (worker, fd))
            for round in range(40):
                clients = [socket.create_connection(("127.0.0.1", host.port), timeout=5)
                           for _ in range(24)]
                try:
                    for i, client in enumerate(clients):
                        client.settimeout(2)
                        client.sendall(request("GET", "/r%d-%d" % (round, i), [("X-Vars", "URL")]))
                    for i, client in enumerate(clients):
                        try:
                            head = client.recv(64)
                        except socket.timeout:
                            self.fail("round %d: connection %d unserved" % (round, i))
                        self.assertEqual(head.split(b" ")[1:2], [b"200"], head)
                finally:
                    for client in clients:
                        client.close()
            started = time.monotonic()
            self.assertEqual(host.stop(), 0)
            self.assertLess(time.monotonic() - started, 5)


class OwnNginx(unittest.TestCase):
    """The module in an nginx configured by hand, as an administrator would."""

    def test_underscore_names_stay_out_even_when_nginx_keeps_them(self):
        with own_nginx("error_log stderr;", "access_log off; underscores_in_headers on;",
                       "location / { isapi %s; }" % ECHO_MODULE) as (port, _):
            names = "HTTP_TRANSFER_ENCODING,HTTP_X_ONLY,ALL_RAW"
            reply = exchange(port, request("GET", "/", [("Transfer_Encoding", "chunked"),
                                                        ("X_Only", "1"), ("X-Vars", names)]))
        body = split_reply(reply)[2].decode()
        self.assertEqual(body.split("\n")[:2], ["HTTP_TRANSFER_ENCODING fail 1413 4096",
                                                "HTTP_X_ONLY fail 1413 4096"])
        self.assertIn("ALL_RAW ok", body)
        self.assertNotIn("Transfer_Encoding", body)
        self.assertNotIn("X_Only", body)


class StandardErrorOnASocket(unittest.TestCase):
    def test_access_lines_reach_a_socket(self):
        # systemd's journal hands services a socket, which nginx cannot open
        # as its access log; the launcher passes the lines on instead.
        ours, theirs = socket.socketpair()
        with ours, theirs:
            proc = subprocess.Popen([HOST_BINARY, "--listen", "127.0.0.1:0", ECHO_MODULE],
                                    stdout=subprocess.PIPE, stderr=theirs.fileno())
            try:
                line = proc.stdout.readline().decode()
                while "listening on" not in line and line:
                    line = proc.stdout.readline().decode()
                port = int(line.rsplit(":", 1)[1].strip("/\n"))
                reply = exchange(port, request("GET", "/on-socket", [("X-Vars", "URL")]))
                self.assertEqual(split_reply(reply)[2], b"URL ok 11 /on-socket\n")
                ours.settimeout(10)
                seen = b""
                while b" GET /on-socket 200 " not in seen:
                    chunk = ours.recv(65536)
                    self.assertTrue(chunk, seen)
                    seen += chunk
            finally:
                proc.terminate()
                self.assertEqual(proc.wait(15), 0)
                proc.stdout.close()


class Ipv6(unittest.TestCase):
    def test_listens_on_ipv6_loopback(self):
        with Host(ECHO_MODULE, listen="[::1]:0") as host:
            self.assertIn("listening on http://[::1]:%d/" % host.port, host.text("stdout"))
            with socket.create_connection(("::1", host.port), timeout=10) as sock:
                sock.sendall(request("GET", "/six", [("Host", "[::1]:%d" % host.port),
                                                     ("X-Vars", "REMOTE_ADDR,SERVER_NAME")]))
                reply = read_until_close(sock, 10)
        self.assertEqual(split_reply(reply)[2], b"REMOTE_ADDR ok 4 ::1\nSERVER_NAME ok 6 [::1]\n")


class Tls(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp()
        cls.cert = os.path.join(cls.folder, "cert.pem")
        cls.key = os.path.join(cls.folder, "key.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                        "-subj", "/CN=127.0.0.1", "-keyout", cls.key, "-out", cls.cert],
                       check=True, capture_output=True, timeout=60)
        cls.host = Host("--tls", cls.cert, cls.key, ECHO_MODULE).start()

    @classmethod
    def tearDownClass(cls):
        code = cls.host.stop()
        shutil.rmtree(cls.folder)
        assert code == 0, cls.host.text("stderr")[-3000:]

    def curl(self, *args, http="--http2"):
        done = subprocess.run(["curl", "-sS", "-i", "--max-time", "20", "--cacert", self.cert,
                               http, *args], capture_output=True, timeout=30)
        self.assertEqual(done.returncode, 0, done.stderr)
        return done.stdout

    def url(self, path):
        return "https://127.0.0.1:%d%s" % (self.host.port, path)

    def test_help_names_the_option(self):
        done = subprocess.run([HOST_BINARY, "--help"], capture_output=True, text=True, timeout=10)
        self.assertIn("--tls CERT KEY", done.stdout)

    def test_listening_line_names_https(self):
        self.assertIn("listening on https://127.0.0.1:%d/" % self.host.port,
                      self.host.text("stdout"))

    def test_variables_over_http2_and_http1(self):
        names = "HTTPS,SERVER_PORT_SECURE,SERVER_PROTOCOL,SERVER_PORT"
        for http, protocol, version in (("--http2", "HTTP/2.0", b"HTTP/2 200"),
                                        ("--http1.1", "HTTP/1.1", b"HTTP/1.0 200")):
            with self.subTest(http=http):
                reply = self.curl("-H", "X-Vars: " + names, self.url("/tls"), http=http)
                self.assertTrue(reply.startswith(version), reply[:100])
                body = reply.partition(b"\r\n\r\n")[2]
                self.assertEqual(body.decode().splitlines(), [
                    "HTTPS ok 3 on", "SERVER_PORT_SECURE ok 2 1",
                    "SERVER_PROTOCOL ok %d %s" % (len(protocol) + 1, protocol),
                    "SERVER_PORT ok %d %d" % (len(str(self.host.port)) + 1, self.host.port)])

    def test_http2_raw_reply_becomes_status_and_headers(self):
        reply = self.curl("-H", "X-Mode: pieces", "-H", "X-Pieces: 300", "-H", "X-Size: 7001",
                          self.url("/pieces"))
        head, _, body = reply.partition(b"\r\n\r\n")
        self.assertTrue(head.startswith(b"HTTP/2 200"), head)
        self.assertIn(b"content-type: application/octet-stream", head)
        self.assertEqual(body, pieces_body(300, 7001))

    def test_http2_header_calls_and_several_requests_on_one_connection(self):
        out = self.curl("-H", "X-Mode: header", self.url("/one"), self.url("/two"))
        self.assertEqual(out.count(b"HTTP/2 200"), 2)
        self.assertIn(b"body of /one\n", out)
        self.assertIn(b"body of /two\n", out)

    def test_http2_raw_heads_read_by_nginx_parsers(self):
        # (name, raw output, cuts of its writes, status, body); the cuts
        # split the head inside its lines and their ends
        cases = [
            ("a head in pieces", r"HTTP/1.0 201 Made\r\nX-A: 1\r\nContent-Length: 5\r\n\r\nhello",
             "1,5,9,13,17,18,30,46,47", 201, b"hello"),
            ("bare LF line ends", r"HTTP/1.0 200 OK\nX-A: 1\n\nhello", "16,17", 200, b"hello"),
            ("chunked frames the body", r"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n"
             r"Content-Length: 49\r\n\r\n5\r\nhello\r\n0\r\n\r\n", "60,62", 200, b"hello"),
            ("lengths that differ", r"HTTP/1.0 200 OK\r\nContent-Length: 49\r\n"
             r"Content-Length: 5\r\n\r\nhello", "", 502, None),
            ("a header line without a colon", r"HTTP/1.0 200 OK\r\nX-A 1\r\n\r\nhello", "", 502,
             None),
            ("a head that never ends", r"HTTP/1.0 200 OK\r\nX-A: 1\r\n", "", 502, None),
        ]
        for name, raw, cuts, status, body in cases:
            with self.subTest(name):
                reply = self.curl("-H", "X-Mode: script", "-H", "X-Body: " + raw,
                                  "-H", "X-Cuts: " + cuts, self.url("/raw-head"))
                head, _, got = reply.partition(b"\r\n\r\n")
                self.assertTrue(head.startswith(b"HTTP/2 %d" % status), reply[:300])
                if body is not None:
                    self.assertEqual(got, body)
                    self.assertNotIn(b"content-length: 49", head)
                if name == "a head in pieces":
                    self.assertIn(b"x-a: 1", head)

    def test_http2_raw_reply_that_is_no_http_gets_502(self):
        reply = self.curl("-H", "X-Mode: raw", "-H", "X-Repeat: 1", self.url("/garbage"))
        self.assertTrue(reply.startswith(b"HTTP/2 502"), reply[:100])


if __name__ == "__main__":
    unittest.main()
