"""Runs loop-check, the event loops' own test program, natively and both
Windows builds under Wine, against a loopback server of its own on a free
port (the protocol is described in tests/driver/loop_check.cpp).

    python3 check_loop.py BUILD_DIR
"""

import asyncio
import socket
import sys
import threading

from winetools import Failures, platforms

PATTERN = bytes(ord("a") + i % 26 for i in range(26))


def pattern(size):
    return (PATTERN * (size // 26 + 1))[:size]


async def serve_one(reader, writer):
    try:
        words = (await asyncio.wait_for(reader.readline(), 30)).decode().split()
        if words and words[0] == "reply":
            await asyncio.sleep(int(words[1]) / 1000)
            writer.write(pattern(int(words[2])))
            await writer.drain()
        elif words and words[0] == "echo":
            left = int(words[1])
            while left > 0:
                piece = await asyncio.wait_for(reader.read(min(left, 65536)), 30)
                if not piece:
                    break
                left -= len(piece)
                writer.write(piece)
                await writer.drain()
        elif words and words[0] == "hold":
            await asyncio.wait_for(reader.read(1), 60)
    except (asyncio.TimeoutError, ConnectionError):
        pass
    finally:
        writer.close()


class Server:
    """The loopback server on a thread of its own, until stopped."""

    def __init__(self, host="127.0.0.1"):
        self.host = host
        self.loop = asyncio.new_event_loop()
        self.ready = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()
        if not self.ready.wait(10):
            raise RuntimeError("the loop server did not start")

    def run(self):
        asyncio.set_event_loop(self.loop)
        self.server = self.loop.run_until_complete(
            asyncio.start_server(serve_one, self.host, 0, backlog=512))
        self.port = self.server.sockets[0].getsockname()[1]
        self.ready.set()
        self.loop.run_forever()

    def stop(self):
        self.loop.call_soon_threadsafe(self.loop.stop)
        self.thread.join(10)


def refused_port():
    """A bound port on which nothing listens, kept bound while the checks run."""
    holder = socket.socket()
    holder.bind(("127.0.0.1", 0))
    return holder, holder.getsockname()[1]


def ipv6_loopback():
    try:
        with socket.socket(socket.AF_INET6) as probe:
            probe.bind(("::1", 0))
        return True
    except OSError:
        return False


def main():
    failures = Failures("event loops")
    server = Server()
    six = Server("::1") if ipv6_loopback() else None
    if six is None:
        print("event loops: this machine has no IPv6 loopback (::1): the IPv6 checks are skipped")
    holder, refused = refused_port()
    arguments = [str(server.port), str(refused)] + ([str(six.port)] if six else [])
    try:
        for platform in platforms(sys.argv[1]):
            done = platform.run("loop-check", arguments)
            output = done.stdout.decode(errors="replace")
            for line in output.splitlines():
                print("%s: %s" % (platform.name, line))
            failures.check(done.returncode == 0, "%s: loop-check exited %d: %s" % (
                platform.name, done.returncode, done.stderr.decode(errors="replace")[-2000:]))
            failures.check("0 failed" in output, "%s: no summary of passed checks" % platform.name)
    finally:
        holder.close()
        server.stop()
        if six is not None:
            six.stop()
    failures.finish()


if __name__ == "__main__":
    main()
