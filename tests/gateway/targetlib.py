"""A scripted HTTP target on loopback that records every request it receives."""
import socket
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


def ok_reply(body, status=b"200 OK", extra=b""):
    return (b"HTTP/1.0 " + status + b"\r\nContent-Type: text/plain\r\nContent-Length: "
            + str(len(body)).encode() + b"\r\n" + extra + b"\r\n" + body)


def free_port():
    """A loopback port that nothing listens on (bound and released)."""
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]
