"""A target of long-lived replies on loopback, on asyncio: server-sent
event streams, long polls, quick replies and large ones, with the count of
its open connections. Runs on a thread of its own in a test (EventTarget)
or as processes sharing a port for the benchmark:

    python3 event_target.py PORT PROCESSES

Paths (query keys in milliseconds or bytes):
  /events?every=MS&count=N&frame=chunked|close&type=feed  an event at once,
      then one every MS (N in all, 0: until the client leaves); each event's
      data is its number and the target's time.monotonic() when it was
      written; type=feed sends them as application/x-ndjson, a feed that is
      not an event stream
  /poll?delay=MS   a reply of "done" after MS
  /fast            a reply of "ok" at once
  /big?size=B      a reply of B bytes, written as the client takes them
Replies other than the unframed stream keep the connection."""
import asyncio
import ctypes
import os
import signal
import socket
import sys
import threading
import time
from urllib.parse import parse_qs, urlsplit

BLOCK = b"x" * 65536


def event(number):
    return b"id: %d\ndata: %d %.6f\n\n" % (number, number, time.monotonic())


def parse_event(text):
    """(number, sent) of an event's block of lines, or None."""
    for line in text.split(b"\n"):
        if line.startswith(b"data: "):
            number, sent = line[6:].split()
            return int(number), float(sent)
    return None


class Counts:
    def __init__(self):
        self.open = 0
        self.accepted = 0
        self.closed_at = []  # time.monotonic() of each close


def _closes(head):
    # HTTP/1.0 without keep-alive: the target closes first.
    return b" HTTP/1.0\r\n" in head and b"keep-alive" not in head.lower()


async def _unless_gone(reader, work):
    """Runs work while watching the connection: False, work cancelled, when
    the peer closes (or sends) first, as a server that waits would see."""
    work = asyncio.ensure_future(work)
    gone = asyncio.ensure_future(reader.read(1))
    try:
        await asyncio.wait({work, gone}, return_when=asyncio.FIRST_COMPLETED)
    finally:
        finished = work.done() and not gone.done()
        for task in (work, gone):
            task.cancel()
        # The read must have ended before the next one starts.
        await asyncio.gather(work, gone, return_exceptions=True)
    return finished and not work.cancelled() and work.exception() is None


async def _serve(reader, writer, counts):
    counts.open += 1
    counts.accepted += 1
    try:
        while True:
            head = await reader.readuntil(b"\r\n\r\n")
            target = head.split(b" ", 2)[1].decode("latin-1")
            url = urlsplit(target)
            query = {k: int(v[0]) if v[0].isdigit() else v[0] for k, v in parse_qs(url.query).items()}
            if url.path == "/events":
                if not await _unless_gone(reader, _events(writer, query)):
                    return
                if query.get("frame") == "close" or _closes(head):
                    return
                continue
            if url.path == "/poll":
                if not await _unless_gone(reader, asyncio.sleep(query.get("delay", 1000) / 1000.0)):
                    return
                body = b"done"
            elif url.path == "/big":
                size = query.get("size", 1 << 20)
                writer.write(b"HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
                             b"Content-Length: %d\r\n\r\n" % size)
                while size > 0:
                    writer.write(BLOCK[:min(size, len(BLOCK))])
                    size -= len(BLOCK)
                    await writer.drain()
            else:
                body = b"ok"
            if url.path != "/big":
                writer.write(b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: %d\r\n\r\n%s"
                             % (len(body), body))
            await writer.drain()
            if _closes(head):
                return
    except (asyncio.IncompleteReadError, ConnectionError, asyncio.LimitOverrunError, OSError,
            asyncio.CancelledError):
        pass
    finally:
        counts.open -= 1
        counts.closed_at.append(time.monotonic())
        writer.close()


async def _events(writer, query):
    chunked = query.get("frame", "chunked") == "chunked"
    kind = b"application/x-ndjson" if query.get("type") == "feed" else b"text/event-stream"
    writer.write(b"HTTP/1.1 200 OK\r\nContent-Type: %s\r\nCache-Control: no-cache\r\n" % kind +
                 b"X-Accel-Buffering: no\r\n"
                 + (b"Transfer-Encoding: chunked\r\n\r\n" if chunked else b"Connection: close\r\n\r\n"))
    every = query.get("every", 1000) / 1000.0
    count = query.get("count", 0)
    number = 0
    start = time.monotonic()
    while count == 0 or number < count:
        if number:
            await asyncio.sleep(max(0.0, start + number * every - time.monotonic()))
        data = event(number)
        writer.write(b"%x\r\n%s\r\n" % (len(data), data) if chunked else data)
        await writer.drain()
        number += 1
    if chunked:
        writer.write(b"0\r\n\r\n")
        await writer.drain()


def _listener(port, reuse_port=False):
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    if reuse_port:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
    sock.bind(("127.0.0.1", port))
    sock.listen(4096)
    return sock


class EventTarget:
    """The target on a thread of its own, on a free port; counts shows its
    connections. close() stops it and closes every connection."""

    def __init__(self):
        self.counts = Counts()
        self.loop = asyncio.new_event_loop()
        sock = _listener(0)
        self.port = sock.getsockname()[1]
        ready = threading.Event()

        def run():
            asyncio.set_event_loop(self.loop)
            self.server = self.loop.run_until_complete(asyncio.start_server(
                lambda r, w: _serve(r, w, self.counts), sock=sock))
            ready.set()
            self.loop.run_forever()

        self.thread = threading.Thread(target=run, daemon=True)
        self.thread.start()
        if not ready.wait(10):
            raise RuntimeError("the event target did not start")

    def close(self):
        async def stop():
            self.server.close()
            for task in asyncio.all_tasks():
                if task is not asyncio.current_task():
                    task.cancel()

        asyncio.run_coroutine_threadsafe(stop(), self.loop).result(10)
        self.loop.call_soon_threadsafe(self.loop.stop)
        self.thread.join(10)


async def _main(port):
    server = await asyncio.start_server(lambda r, w: _serve(r, w, Counts()), sock=_listener(port, True),
                                        limit=1 << 16)
    async with server:
        await server.serve_forever()


if __name__ == "__main__":
    port, processes = int(sys.argv[1]), int(sys.argv[2])
    for _ in range(processes - 1):
        if os.fork() == 0:
            # Ends with the first process, which its starter stops.
            ctypes.CDLL(None).prctl(1, signal.SIGTERM)  # PR_SET_PDEATHSIG
            break
    asyncio.run(_main(port))


class EventStream:
    """A client's stream of events on asyncio: the reply's head, then its
    events one by one as they arrive, the chunked framing taken off."""

    def __init__(self, reader, writer):
        self.reader, self.writer = reader, writer
        self.status = None
        self.chunked = False
        self.left = None  # body bytes still to come of a reply with a length
        self.raw = b""    # received, not yet decoded
        self.body = b""   # decoded, not yet split into events
        self.ended = False

    @classmethod
    async def open(cls, port, path, version="HTTP/1.1"):
        reader, writer = await asyncio.open_connection("127.0.0.1", port)
        writer.write(b"GET %s %s\r\nHost: 127.0.0.1\r\nAccept: text/event-stream\r\n\r\n"
                     % (path.encode(), version.encode()))
        await writer.drain()
        return cls(reader, writer)

    async def _fill(self):
        data = await self.reader.read(65536)
        if not data:
            self.ended = True
        self.raw += data
        if self.status is None:
            if b"\r\n\r\n" not in self.raw:
                return
            head, self.raw = self.raw.split(b"\r\n\r\n", 1)
            self.status = int(head.split(b" ", 2)[1])
            self.chunked = b"\r\ntransfer-encoding: chunked" in head.lower()
            for line in head.lower().split(b"\r\n"):
                if line.startswith(b"content-length:"):
                    self.left = int(line.split(b":")[1])
        if not self.chunked:
            self.body += self.raw
            if self.left is not None:
                self.left -= len(self.raw)
                self.ended = self.ended or self.left <= 0
            self.raw = b""
            return
        while b"\r\n" in self.raw:
            size_line, rest = self.raw.split(b"\r\n", 1)
            size = int(size_line.split(b";")[0], 16)
            if len(rest) < size + 2:
                return
            self.body += rest[:size]
            self.raw = rest[size + 2:]
            if size == 0:
                self.ended = True

    async def next(self):
        """(number, sent, arrived) of the next event; None once the stream
        has ended."""
        while b"\n\n" not in self.body:
            if self.ended:
                return None
            await self._fill()
        block, self.body = self.body.split(b"\n\n", 1)
        arrived = time.monotonic()
        number, sent = parse_event(block)
        return number, sent, arrived

    def close(self):
        self.writer.close()
