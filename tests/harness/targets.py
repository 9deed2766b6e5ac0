"""Scripted HTTP targets on loopback. Each binds port 0, serves every
connection on a thread of its own, records the requests it receives, byte
for byte, and answers as the test scripts it. Every wait is bounded in time."""
import socket
import threading
import time

from harness.rawhttp import reset_on_close

# The most a request head may grow to before it is taken as it is.
HEAD_LIMIT = 1 << 20


def content_length(head):
    """The length that a request head's (last) Content-Length line
    announces; 0 without one, or when it is not a number."""
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            try:
                length = max(int(value.strip()), 0)
            except ValueError:
                length = 0
    return length


def _read_more(conn, data, enough):
    """data and what conn sends after it, until enough(data) holds or the
    sender closes, resets or stays silent for the connection's timeout."""
    try:
        while not enough(data):
            chunk = conn.recv(65536)
            if not chunk:
                break
            data += chunk
    except (socket.timeout, ConnectionResetError):
        pass
    return data


def is_chunked(head):
    """Whether a request head says its body comes with chunked coding."""
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"transfer-encoding" and b"chunked" in value.lower():
            return True
    return False


def chunked_end(body):
    """Where a chunked body ends (after its last chunk and the blank line
    after its trailers), or None while it is incomplete or malformed."""
    at = 0
    while True:
        line_end = body.find(b"\r\n", at)
        if line_end < 0:
            return None
        try:
            size = int(body[at:line_end].split(b";")[0].strip(), 16)
        except ValueError:
            return None
        at = line_end + 2
        if size == 0:
            end = body.find(b"\r\n\r\n", at - 2)
            return None if end < 0 else end + 4
        at += size + 2
        if at > len(body):
            return None


def read_head(conn, timeout):
    """A request's head up to its blank line, and whatever came with it;
    less when the sender closes, resets or is silent for timeout seconds."""
    conn.settimeout(timeout)
    return _read_more(conn, b"", lambda data: b"\r\n\r\n" in data or len(data) >= HEAD_LIMIT)


def read_request(conn, timeout, body_timeout=None, head_only=None):
    """One request's bytes: its head (within timeout), then body bytes until
    there are as many as its Content-Length announces (or, for a chunked
    body, up to its last chunk and trailers), the sender closes or
    resets, or body_timeout (by default timeout) seconds pass without data.
    Bytes that came with the last piece stay on. When head_only(head) holds,
    the head alone, the body bytes that came with it left off."""
    data = read_head(conn, timeout)
    if b"\r\n\r\n" not in data:
        return data
    head = data.split(b"\r\n\r\n", 1)[0]
    if head_only is not None and head_only(head):
        return head + b"\r\n\r\n"
    conn.settimeout(timeout if body_timeout is None else body_timeout)
    if is_chunked(head):
        start = len(head) + 4
        return _read_more(conn, data, lambda data: chunked_end(data[start:]) is not None)
    want = len(head) + 4 + content_length(head)
    return _read_more(conn, data, lambda data: len(data) >= want)


def split_request(raw):
    """(head without its blank line, body) of a request's bytes."""
    head, _, body = raw.partition(b"\r\n\r\n")
    return head, body


def ok_reply(body, status=b"200 OK", extra=b""):
    """An HTTP/1.0 reply of body (bytes, or text in Latin-1) as text/plain
    with its length; extra holds further header lines."""
    if isinstance(body, str):
        body = body.encode("latin-1")
    return (b"HTTP/1.0 " + status + b"\r\nContent-Type: text/plain\r\nContent-Length: "
            + str(len(body)).encode() + b"\r\n" + extra + b"\r\n" + body)


class Target:
    """A target on a free loopback port. An acceptor thread hands every
    connection to serve(conn, number) (number counts connections from 1) on
    a thread of its own and closes it after; a subclass says how to serve.
    What serve passes to record() is in received, in arrival order.
    connections counts those accepted, open those still served. close(), or
    the end of a with block, stops accepting and, given join_seconds, waits
    up to that long for each connection still served. host: 127.0.0.1, or
    ::1 for an IPv6 target."""

    def __init__(self, join_seconds=None, backlog=1024, host="127.0.0.1"):
        self.join_seconds = join_seconds
        self.lock = threading.Condition()
        self.received = []
        self.connections = 0
        self.open = 0
        self.workers = []
        self.stopping = False
        self.host = host
        family = socket.AF_INET6 if ":" in host else socket.AF_INET
        self.listener = socket.socket(family, socket.SOCK_STREAM)
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind((host, 0))
        self.listener.listen(backlog)
        self.port = self.listener.getsockname()[1]
        self.acceptor = threading.Thread(target=self._accept, daemon=True)
        self.acceptor.start()

    def serve(self, conn, number):
        raise NotImplementedError

    def _accept(self):
        self.listener.settimeout(0.2)
        while not self.stopping:
            try:
                conn, _ = self.listener.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            with self.lock:
                self.connections += 1
                self.open += 1
                worker = threading.Thread(target=self._serve, args=(conn, self.connections),
                                          daemon=True)
                self.workers = [w for w in self.workers if w.is_alive()] + [worker]
            worker.start()

    def _serve(self, conn, number):
        try:
            with conn:
                self.serve(conn, number)
        except OSError:
            pass
        finally:
            with self.lock:
                self.open -= 1

    def record(self, item):
        with self.lock:
            self.received.append(item)
            self.lock.notify_all()

    def requests(self):
        """What has been recorded so far."""
        with self.lock:
            return list(self.received)

    def take_received(self):
        """What has been recorded since the last call; starts afresh."""
        with self.lock:
            taken, self.received = self.received, []
        return taken

    def wait_requests(self, count, timeout=10.0):
        """What has been recorded, once there are count of them; fails when
        there are not within timeout seconds."""
        deadline = time.monotonic() + timeout
        with self.lock:
            while len(self.received) < count:
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError(f"target got {len(self.received)} of {count} requests")
                self.lock.wait(left)
            return list(self.received)

    def open_connections(self, expected, timeout=5.0):
        """How many connections are still served, once that number has become
        expected or timeout seconds have passed."""
        deadline = time.monotonic() + timeout
        while True:
            with self.lock:
                now = self.open
            if now == expected or time.monotonic() > deadline:
                return now
            time.sleep(0.02)

    def close(self):
        self.stopping = True
        self.acceptor.join(5)
        self.listener.close()
        if self.join_seconds is not None:
            with self.lock:
                workers = list(self.workers)
            for worker in workers:
                worker.join(self.join_seconds)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False


class ScriptedTarget(Target):
    """One request per connection: reads it (read_request, with timeout and
    body_timeout), records its bytes and answers, then closes. The answer is
    reply(raw): bytes, or a list of bytes and float pauses; or, for a test
    that acts on the connection itself (stalls, resets, streams),
    behaviour(conn, head, body), run with timeout on the connection."""

    def __init__(self, reply=None, behaviour=None, timeout=10.0, body_timeout=None,
                 join_seconds=None, host="127.0.0.1"):
        self.reply = reply or (lambda raw: ok_reply(b"target says hi"))
        self.behaviour = behaviour
        self.timeout = timeout
        self.body_timeout = body_timeout
        super().__init__(join_seconds, host=host)

    def serve(self, conn, number):
        raw = read_request(conn, self.timeout, self.body_timeout)
        self.record(raw)
        conn.settimeout(self.timeout)
        if self.behaviour is not None:
            self.behaviour(conn, *split_request(raw))
            return
        answer = self.reply(raw)
        for part in answer if isinstance(answer, list) else [answer]:
            if isinstance(part, float):
                time.sleep(part)
            else:
                conn.sendall(part)


class PersistentTarget(Target):
    """An HTTP/1.1 target that serves many requests per connection and
    records (connection number, raw request) for each. reply(raw, index)
    gives the bytes to send, None to close without answering, "reset" to
    reset the connection, or (bytes, True) to close after them; index counts
    the requests of that connection from 0. reset_at_head(index): reset the
    connection as soon as that request's head has come, its body unread. A
    connection idle for idle_close seconds is closed by the target."""

    def __init__(self, reply, idle_close=30.0, reset_at_head=None, host="127.0.0.1"):
        self.reply = reply
        self.idle_close = idle_close
        self.reset_at_head = reset_at_head or (lambda index: False)
        super().__init__(host=host)

    def serve(self, conn, number):
        for index in range(10000):
            if self.reset_at_head(index):
                head = read_head(conn, timeout=self.idle_close)
                if head:
                    self.record((number, head))
                reset_on_close(conn)
                return
            raw = read_request(conn, timeout=self.idle_close)
            if not raw:
                return  # closed by the gateway, or idle too long
            self.record((number, raw))
            answer = self.reply(raw, index)
            if answer is None:
                return
            if answer == "reset":
                reset_on_close(conn)
                return
            close = False
            if isinstance(answer, tuple):
                answer, close = answer
            conn.sendall(answer)
            if close:
                return

    def counts(self):
        """(connections accepted, requests received)."""
        with self.lock:
            return self.connections, len(self.received)
