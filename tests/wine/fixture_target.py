"""A scripted target server on loopback for the Wine comparison tests.

Binds port 0 and serves each connection on a thread of its own. It reads one
HTTP/1.0 request (the header up to the blank line, then Content-Length body
bytes), records the exact bytes, and answers as the path's first segment after
"/t/" names (see BEHAVIOURS); "/t/kept" answers in HTTP/1.1 and goes on
serving the requests that follow on the same connection. Every wait is
bounded in time.
"""

import socket
import time

from harness.targets import Target, read_request

READ_LIMIT_SECONDS = 10.0
HOLD_SECONDS = 8.0  # how long a target that keeps its side open waits for the module


def _reply(status_line, body, headers=(), length=True):
    head = status_line + "\r\n"
    for header in headers:
        head += header + "\r\n"
    if length:
        head += "Content-Length: %d\r\n" % len(body)
    return head.encode("latin-1") + b"\r\n" + body


def _send_pieces(conn, data, pieces, pause):
    step = max(1, len(data) // pieces)
    for start in range(0, len(data), step):
        conn.sendall(data[start:start + step])
        time.sleep(pause)


def _hold(conn):
    """Keeps the connection open until the module closes it, bounded."""
    conn.settimeout(HOLD_SECONDS)
    try:
        while conn.recv(4096):
            pass
    except OSError:
        pass


def _echo(conn, request):
    conn.sendall(_reply("HTTP/1.0 200 OK", request, ["Content-Type: text/plain"]))


def _close_delimited(conn, request):
    conn.sendall(b"HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\n")
    _send_pieces(conn, b"body without a length, ended by the close\r\n" * 20, 4, 0.01)


def _split(conn, request):
    data = _reply("HTTP/1.1 201 Created", b"split " * 300, ["X-Split: yes"])
    # The header's blank line straddles two pieces.
    cut = data.index(b"\r\n\r\n") + 2
    conn.sendall(data[:cut])
    time.sleep(0.05)
    _send_pieces(conn, data[cut:], 5, 0.02)


def _not_found(conn, request):
    conn.sendall(_reply("HTTP/1.1 404 Not Found", b"<h1>nothing here</h1>", ["Content-Type: text/html"]))


def _no_content(conn, request):
    conn.sendall(b"HTTP/1.1 204 No Content\r\nX-Kept: open\r\n\r\n")
    _hold(conn)


def _head(conn, request):
    conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 1234\r\n\r\n")
    _hold(conn)


def _large(conn, request):
    body = bytes((i * 7 + 3) % 256 for i in range(300 * 1024))
    _send_pieces(conn, _reply("HTTP/1.0 200 OK", body, ["Content-Type: application/octet-stream"]), 16, 0.002)


def _extra_bytes(conn, request):
    conn.sendall(b"HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\nhelloEXTRA BYTES")
    _hold(conn)


def _binary(conn, request):
    conn.sendall(_reply("HTTP/1.0 200 OK", b"\x00\x01\xff\r\n\x00text\x80\x00", ["Content-Type: application/octet-stream"]))


def _silent(conn, request):
    _hold(conn)


def _cut_short(conn, request):
    conn.sendall(b"HTTP/1.0 200 OK\r\nContent-Length: 100\r\n\r\nonly part")


def _hop_headers(conn, request):
    conn.sendall(_reply("HTTP/1.1 200 Fine Here", b"hop", [
        "Date: Mon, 01 Jan 2024 00:00:00 GMT", "Server: target/1", "Connection: keep-alive, X-Hop",
        "Keep-Alive: timeout=5", "X-Hop: this connection only", "Set-Cookie: a=1",
        "Set-Cookie: b=2"]))


def _interim(conn, request):
    """Two interim replies, then the reply."""
    conn.sendall(b"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 102 Processing\r\n\r\n")
    time.sleep(0.05)
    conn.sendall(_reply("HTTP/1.1 200 OK", b"after the interim replies", ["Content-Type: text/plain"]))


def _refuse(conn, request):
    """Answers from the request's head alone and closes, its body unread (the
    close then resets the connection): an application refusing an upload.
    The close waits a moment, so that the answer is read before the reset
    comes: Windows' and Wine's sockets drop what was not read by then, and
    the outcome would follow the timing (the unit tests hold a close at once
    on Linux). Nothing of the body is read, so it never goes out whole."""
    conn.sendall(_reply("HTTP/1.1 413 Payload Too Large", b"too big", ["Content-Type: text/plain"]))
    time.sleep(0.2)


# Replies no reader may trust, each sent whole and then held open: the module
# must refuse them however it relays.
SECOND_REPLY = b"HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nPOISON"
REFUSED_REPLIES = {
    "lengths-differ": b"HTTP/1.1 200 OK\r\nContent-Length: 49\r\nContent-Length: 5\r\n\r\nhello" + SECOND_REPLY,
    "lengths-differ-other": b"HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 50\r\n\r\nhello",
    "length-list-differs": b"HTTP/1.1 200 OK\r\nContent-Length: 5, 6\r\n\r\nhello",
    "bare-cr": b"HTTP/1.1 200 OK\r\nX-A: a\rX-B: b\r\nContent-Length: 0\r\n\r\n",
    "nul-header": b"HTTP/1.1 200 OK\r\nX-A: a\x00b\r\nContent-Length: 0\r\n\r\n",
    "no-colon": b"HTTP/1.1 200 OK\r\nNo colon here\r\nContent-Length: 0\r\n\r\n",
    "space-colon": b"HTTP/1.1 200 OK\r\nContent-Length : 5\r\n\r\nhello",
    "folded": b"HTTP/1.1 200 OK\r\nX-Folded: one\r\n  two\r\nContent-Length: 0\r\n\r\n",
    "bad-status": b"HTTP/1.1 99 Odd\r\nContent-Length: 0\r\n\r\n",
    "not-http": b"ICY 200 OK\r\nContent-Length: 0\r\n\r\n",
    "head-too-large": b"HTTP/1.1 200 OK\r\nX-Big: " + b"b" * (70 * 1024) + b"\r\n\r\n",
    "bad-chunk": b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nhello\r\n0\r\n\r\n",
}

# A chunked reply whose coding breaks after more than a small BufferLimit has
# gone to the client: the relay stops without a last chunk.
BROKEN_CHUNK_BODY = b"c" * 200


def _broken_chunk_late(conn, request):
    conn.sendall(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n%x\r\n%s\r\n"
                 % (len(BROKEN_CHUNK_BODY), BROKEN_CHUNK_BODY))
    time.sleep(0.05)
    conn.sendall(b"5\r\nhelloXX\r\n0\r\n\r\n")
    _hold(conn)


def _chunked_and_length(conn, request):
    """A transfer coding and a length: the coding frames the body; the bytes
    after its end are no reply's."""
    conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n"
                 b"5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n" + SECOND_REPLY)
    _hold(conn)


def _head_with_body(conn, request):
    """A reply to HEAD followed by bytes: they end the connection."""
    conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nbody")
    _hold(conn)


def _refused(name):
    def answer(conn, request):
        conn.sendall(REFUSED_REPLIES[name])
        _hold(conn)
    return answer


# Behaviours that answer before the request's body has been read.
HEAD_ONLY = {"refuse"}

MIB = 1 << 20


def _stream(conn, request):
    """Content-Length bytes=N (the query) of a pattern that changes with every
    MiB: byte i is (7 i + 3 + 13 (i >> 20)) mod 256, as the driver's
    --stream-check expects."""
    query = request.split(b" ", 2)[1].partition(b"?")[2]
    size = int(dict(p.partition(b"=")[::2] for p in query.split(b"&")).get(b"bytes", b"0"))
    conn.sendall(b"HTTP/1.0 200 OK\r\nContent-Type: application/octet-stream\r\n"
                 b"Content-Length: %d\r\n\r\n" % size)
    base = bytes((7 * j + 3) % 256 for j in range(256)) * (MIB // 256)
    sent = 0
    number = 0
    while sent < size:
        shift = bytes((b + 13 * number) % 256 for b in range(256))
        piece = base.translate(shift)[:size - sent]
        conn.sendall(piece)
        sent += len(piece)
        number += 1


KEPT_BODY = b"kept " * 200


def _kept(conn, request):
    """An HTTP/1.1 reply in chunked coding (an extension, a trailer); the
    connection stays open for the module's next request (see Target._serve)."""
    body = KEPT_BODY
    conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nTransfer-Encoding: chunked\r\n\r\n"
                 + b"%x;part=1\r\n%s\r\n%x\r\n%s\r\n0\r\nX-Sum: %d\r\n\r\n"
                 % (300, body[:300], len(body) - 300, body[300:], len(body)))


BEHAVIOURS = {
    "stream": _stream,
    "interim": _interim,
    "refuse": _refuse,
    "hop-headers": _hop_headers,
    "echo": _echo,
    "close-delimited": _close_delimited,
    "split": _split,
    "not-found": _not_found,
    "no-content": _no_content,
    "head": _head,
    "large": _large,
    "extra-bytes": _extra_bytes,
    "binary": _binary,
    "silent": _silent,
    "cut-short": _cut_short,
    "kept": _kept,
    "broken-chunk-late": _broken_chunk_late,
    "chunked-and-length": _chunked_and_length,
    "head-with-body": _head_with_body,
}
BEHAVIOURS.update({name: _refused(name) for name in REFUSED_REPLIES})


def _name_of(request):
    """The behaviour's name: the path's segment after "/t/", or ""."""
    target = request.split(b" ", 2)[1] if request.count(b" ") >= 2 else b""
    parts = target.split(b"?")[0].split(b"/")
    return parts[2].decode("latin-1") if len(parts) >= 3 and parts[1] == b"t" else ""


def _behaviour_of(request):
    return BEHAVIOURS.get(_name_of(request), _echo)


class FixtureTarget(Target):
    """The target server; use as a context manager. refused_port is a port
    that refuses connections: bound, never listening."""

    def __init__(self):
        super().__init__(join_seconds=HOLD_SECONDS + 2)
        self.refuser = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.refuser.bind(("127.0.0.1", 0))
        self.refused_port = self.refuser.getsockname()[1]
        self.counted = 0  # connections already taken

    def close(self):
        super().close()
        self.refuser.close()

    def take_connections(self):
        """The connections accepted since the last call."""
        with self.lock:
            taken, self.counted = self.connections - self.counted, self.connections
        return taken

    def serve(self, conn, number):
        # One request, or as long as the module keeps the connection. The
        # head alone of a behaviour of HEAD_ONLY (the body bytes that came
        # with it are not recorded: how many did depends on timing).
        first = True
        while True:
            request = read_request(conn, READ_LIMIT_SECONDS,
                                   head_only=lambda head: _name_of(head) in HEAD_ONLY)
            if request or first:
                self.record(request)
            if not request:
                break
            first = False
            behaviour = _behaviour_of(request)
            behaviour(conn, request)
            if behaviour is not _kept:
                break
