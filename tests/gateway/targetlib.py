"""A scripted HTTP target on loopback that records every request it receives."""
import socket
import struct
import threading
import time


class ScriptedTarget:
    """Listens on a free loopback port. For each connection it reads one
    request (its header, then Content-Length body bytes, bounded in time),
    records the raw bytes, and plays reply(request_bytes) -> bytes or a list
    of bytes and float pauses; then closes."""

    def __init__(self, reply=None):
        self.reply = reply or (lambda raw: ok_reply(b"target says hi"))
        self.received = []
        self.arrived = threading.Condition()
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(64)
        self.port = self.listener.getsockname()[1]
        self.stopping = False
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        self.listener.settimeout(0.2)
        while not self.stopping:
            try:
                conn, _ = self.listener.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            threading.Thread(target=self._handle, args=(conn,), daemon=True).start()

    def _handle(self, conn):
        with conn:
            raw = read_request(conn, timeout=10.0)
            with self.arrived:
                self.received.append(raw)
                self.arrived.notify_all()
            answer = self.reply(raw)
            for part in answer if isinstance(answer, list) else [answer]:
                if isinstance(part, float):
                    time.sleep(part)
                else:
                    try:
                        conn.sendall(part)
                    except OSError:
                        return

    def wait_requests(self, count, timeout=10.0):
        deadline = time.monotonic() + timeout
        with self.arrived:
            while len(self.received) < count:
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError(f"target got {len(self.received)} of {count} requests")
                self.arrived.wait(left)
            return list(self.received)

    def close(self):
        self.stopping = True
        self.thread.join(5)
        self.listener.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False


def read_request(conn, timeout):
    """One request's bytes: the header and as many body bytes as its
    Content-Length announces (less if the sender stops)."""
    conn.settimeout(timeout)
    data = b""
    try:
        while b"\r\n\r\n" not in data:
            chunk = conn.recv(65536)
            if not chunk:
                return data
            data += chunk
        head = data.split(b"\r\n\r\n", 1)[0]
        length = 0
        for line in head.split(b"\r\n")[1:]:
            name, _, value = line.partition(b":")
            if name.strip().lower() == b"content-length":
                try:
                    length = int(value.strip())
                except ValueError:
                    length = 0
        want = len(head) + 4 + max(length, 0)
        while len(data) < want:
            chunk = conn.recv(65536)
            if not chunk:
                break
            data += chunk
    except (socket.timeout, ConnectionResetError):
        pass
    return data


def read_head(conn, timeout):
    """A request's head up to its blank line (and whatever came with it)."""
    conn.settimeout(timeout)
    data = b""
    try:
        while b"\r\n\r\n" not in data:
            chunk = conn.recv(65536)
            if not chunk:
                break
            data += chunk
    except (socket.timeout, ConnectionResetError):
        pass
    return data


def ok_reply(body, status=b"200 OK", extra=b""):
    return (b"HTTP/1.0 " + status + b"\r\nContent-Type: text/plain\r\nContent-Length: "
            + str(len(body)).encode() + b"\r\n" + extra + b"\r\n" + body)


def free_port():
    """A loopback port that nothing listens on (bound and released)."""
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


class PersistentTarget:
    """An HTTP/1.1 target on a free loopback port that serves many requests
    per connection and counts connections against requests. For each request
    reply(raw, index) gives the bytes to send, None to close without
    answering, "reset" to reset the connection, or (bytes, True) to close
    after them; index counts the
    requests of that connection from 0. A connection idle for idle_close
    seconds is closed by the target."""

    def __init__(self, reply, idle_close=30.0, reset_at_head=None):
        self.reply = reply
        self.idle_close = idle_close
        # reset_at_head(index): reset the connection as soon as that request's
        # head has come, its body unread.
        self.reset_at_head = reset_at_head or (lambda index: False)
        self.lock = threading.Lock()
        self.requests = []      # (connection number, raw request) in arrival order
        self.connections = 0    # accepted so far
        self.open = 0           # still open
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(128)
        self.port = self.listener.getsockname()[1]
        self.stopping = False
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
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
                number = self.connections
            threading.Thread(target=self._handle, args=(conn, number), daemon=True).start()

    def _handle(self, conn, number):
        try:
            with conn:
                for index in range(10000):
                    if self.reset_at_head(index):
                        head = read_head(conn, timeout=self.idle_close)
                        if head:
                            with self.lock:
                                self.requests.append((number, head))
                        conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                        return
                    raw = read_request(conn, timeout=self.idle_close)
                    if not raw:
                        return  # closed by the gateway, or idle too long
                    with self.lock:
                        self.requests.append((number, raw))
                    answer = self.reply(raw, index)
                    if answer is None:
                        return
                    if answer == "reset":
                        conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER,
                                        struct.pack("ii", 1, 0))
                        return
                    close = False
                    if isinstance(answer, tuple):
                        answer, close = answer
                    conn.sendall(answer)
                    if close:
                        return
        except OSError:
            pass
        finally:
            with self.lock:
                self.open -= 1

    def counts(self):
        """(connections accepted, requests received)."""
        with self.lock:
            return self.connections, len(self.requests)

    def open_connections(self, expected, timeout=5.0):
        """How many connections are still open, once that number has become
        expected or timeout has passed."""
        deadline = time.monotonic() + timeout
        while True:
            with self.lock:
                now = self.open
            if now == expected or time.monotonic() > deadline:
                return now
            time.sleep(0.02)

    def close(self):
        self.stopping = True
        self.thread.join(5)
        self.listener.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False


def chunked(*pieces, trailers=b""):
    """A chunked body of the pieces, with a chunk extension on every other
    one, then the trailer lines."""
    out = b""
    for i, piece in enumerate(pieces):
        out += b"%x%s\r\n%s\r\n" % (len(piece), b";n=%d" % i if i % 2 else b"", piece)
    return out + b"0\r\n" + trailers + b"\r\n"
