"""A target that answers every request after a fixed delay, for the
benchmark of slow back ends: an asyncio server in a few processes sharing
the port (SO_REUSEPORT), keeping client connections, whose reply is
"HTTP/1.1 200 OK" with the two bytes "ok".

    python3 slow_target.py PORT DELAY_MS PROCESSES
"""

import asyncio
import os
import socket
import sys

REPLY = b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Type: text/plain\r\n\r\nok"


async def Serve(reader, writer, delay):
    try:
        while True:
            head = await reader.readuntil(b"\r\n\r\n")
            for line in head.split(b"\r\n"):
                if line.lower().startswith(b"content-length:"):
                    await reader.readexactly(int(line.split(b":", 1)[1]))
            await asyncio.sleep(delay)
            writer.write(REPLY)
            await writer.drain()
    except (asyncio.IncompleteReadError, ConnectionError, asyncio.LimitOverrunError):
        pass
    finally:
        writer.close()


async def Main(port, delay):
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
    listener.bind(("127.0.0.1", port))
    listener.listen(4096)
    server = await asyncio.start_server(lambda r, w: Serve(r, w, delay), sock=listener)
    async with server:
        await server.serve_forever()


if __name__ == "__main__":
    port, delay_ms, processes = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
    for _ in range(processes - 1):
        if os.fork() == 0:
            break
    asyncio.run(Main(port, delay_ms / 1000.0))
