"""Raw HTTP on a client's side: the bytes of requests and chunked bodies,
exchanges over one connection, and replies taken apart. Every read is
bounded in time."""
import socket
import struct
import time

# nginx keeps connections open after its own answers and static files; a
# test that reads up to the close asks for one.
CLOSE = [("Connection", "close")]


def request(method, path, headers=(), body=b"", version="HTTP/1.1"):
    """The bytes of a request; headers is a sequence of (name, value). An
    HTTP/1.1 request without a Host header gets "Host: 127.0.0.1", as every
    client sends it (nginx refuses HTTP/1.1 requests without one)."""
    headers = list(headers)
    if version == "HTTP/1.1" and not any(n.lower() == "host" for n, _ in headers):
        headers.insert(0, ("Host", "127.0.0.1"))
    lines = [f"{method} {path} {version}"] + [f"{n}: {v}" for n, v in headers]
    return ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1") + body


def pieces(data, sizes):
    """data cut into pieces of the given sizes, taken in turn (an int: all
    of that size)."""
    sizes = [sizes] if isinstance(sizes, int) else sizes
    out, at = [], 0
    while at < len(data):
        size = sizes[len(out) % len(sizes)]
        out.append(data[at:at + size])
        at += size
    return out


def chunked(chunks, trailers=b"", extensions=False):
    """A chunked body of the given chunks, then the last chunk and the
    trailer lines; with extensions, every other chunk carries one (";n=I")."""
    out = b""
    for i, chunk in enumerate(chunks):
        extension = b";n=%d" % i if extensions and i % 2 else b""
        out += b"%x%s\r\n%s\r\n" % (len(chunk), extension, chunk)
    return out + b"0\r\n" + trailers + b"\r\n"


def dechunked(body):
    """The data of a chunked body."""
    out = b""
    while True:
        size_line, _, body = body.partition(b"\r\n")
        size = int(size_line.split(b";")[0], 16)
        if size == 0:
            return out
        out += body[:size]
        body = body[size + 2:]


def split_reply(reply):
    """(status code, {lower-case header: value}, body) of an HTTP reply;
    status 0 when its first line has none."""
    head, _, body = reply.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    try:
        status = int(lines[0].split(" ")[1])
    except (IndexError, ValueError):
        status = 0
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers[name.strip().lower()] = value.strip()
    return status, headers, body


def read_until_close(sock, timeout, limit=None):
    """Everything the peer sends until it closes (or the first limit bytes);
    fails if it does not close in time."""
    deadline = time.monotonic() + timeout
    chunks = []
    total = 0
    while limit is None or total < limit:
        left = deadline - time.monotonic()
        if left <= 0:
            raise AssertionError("connection not closed within %.1fs; got %r"
                                 % (timeout, b"".join(chunks)[:300]))
        sock.settimeout(left)
        try:
            chunk = sock.recv(1 << 20)
        except socket.timeout:
            continue
        except ConnectionResetError:
            break
        if not chunk:
            break
        chunks.append(chunk)
        total += len(chunk)
    return b"".join(chunks)


def _reply_complete(data):
    """Whether data holds one whole reply: its head and the body its framing
    says (a Content-Length, or a chunked body's last chunk); a reply framed
    by the close is never complete."""
    head, found, body = data.partition(b"\r\n\r\n")
    if not found:
        return False
    status, headers, _ = split_reply(data)
    if 100 <= status < 200 or status in (204, 304):
        return True
    if "chunked" in headers.get("transfer-encoding", "").lower():
        return body.endswith(b"0\r\n\r\n")
    if "content-length" in headers:
        try:
            return len(body) >= int(headers["content-length"])
        except ValueError:
            return False
    return False


def read_reply_or_close(sock, timeout, quiet=0.5):
    """Everything the peer sends until it closes, or, once a whole reply has
    come on a connection it keeps, until it has sent nothing more for quiet
    seconds (so that a second reply smuggled behind the first still shows).
    Fails if neither comes in time."""
    deadline = time.monotonic() + timeout
    data = b""
    complete_at = None
    while True:
        now = time.monotonic()
        if complete_at is not None and now - complete_at >= quiet:
            return data
        if now >= deadline:
            raise AssertionError("no whole reply and no close within %.1fs; got %r" % (timeout, data[:300]))
        sock.settimeout(min(deadline - now, quiet) if complete_at is None else quiet - (now - complete_at))
        try:
            chunk = sock.recv(1 << 20)
        except socket.timeout:
            continue
        except ConnectionResetError:
            return data
        if not chunk:
            return data
        data += chunk
        complete_at = time.monotonic() if _reply_complete(data) else None


def read_framed_reply(sock, timeout, head_only=False):
    """One reply from a connection that stays open: the head, then as many
    body bytes as its Content-Length says (none for head_only). Returns
    (reply bytes, bytes read beyond it); fails if it does not arrive in time."""
    deadline = time.monotonic() + timeout
    data = b""

    def more():
        nonlocal data
        left = deadline - time.monotonic()
        if left <= 0:
            raise AssertionError("no whole reply within %.1fs; got %r" % (timeout, data[:300]))
        sock.settimeout(left)
        chunk = sock.recv(65536)
        if not chunk:
            raise AssertionError("connection closed within a reply; got %r" % data[:300])
        data += chunk

    while b"\r\n\r\n" not in data:
        more()
    head_length = data.index(b"\r\n\r\n") + 4
    length = 0
    if not head_only:
        headers = split_reply(data[:head_length])[1]
        length = int(headers.get("content-length", "0"))
    while len(data) < head_length + length:
        more()
    return data[:head_length + length], data[head_length + length:]


def is_closed(sock, timeout):
    """Whether the peer closes the connection within timeout without sending more."""
    sock.settimeout(timeout)
    try:
        return sock.recv(1) == b""
    except socket.timeout:
        return False
    except ConnectionResetError:
        return True


def exchange(port, data, parts=(), half_close=False, timeout=10.0):
    """Sends data to the loopback port (then each of parts: bytes, or a float
    to pause), optionally shuts down the sending side, and returns the reply
    up to the close."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as sock:
        sock.sendall(data)
        for part in parts:
            if isinstance(part, float):
                time.sleep(part)
            else:
                sock.sendall(part)
        if half_close:
            try:
                sock.shutdown(socket.SHUT_WR)
            except OSError:
                pass  # the host has answered and closed already; its reply is still here
        return read_until_close(sock, timeout)


def reset_on_close(sock):
    """Makes the close of sock a reset instead of an orderly close."""
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))


def abort_connection(sock):
    """Closes with a reset instead of an orderly close."""
    reset_on_close(sock)
    sock.close()


def wait_peer_close(conn, limit):
    """Reads and drops what the peer sends until it closes, at most limit
    seconds; returns whether it closed."""
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        conn.settimeout(max(0.01, deadline - time.monotonic()))
        try:
            if not conn.recv(65536):
                return True
        except socket.timeout:
            continue
        except OSError:
            return True
    return False
