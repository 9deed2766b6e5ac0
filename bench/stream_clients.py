"""Clients of long-lived replies for bench/streams.py, on asyncio, one
process of many connections; prints one line of JSON when done.

    python3 stream_clients.py events PORT COUNT RAMP_S HOLD_S FIRST_BOUND_S LATE_BOUND_S
        COUNT event streams opened evenly over RAMP_S, each read until HOLD_S
        after the last was opened: per stream whether its first event came
        within FIRST_BOUND_S of its request; the events, and those that came
        more than LATE_BOUND_S after the target wrote them
    python3 stream_clients.py readers PORT COUNT SIZE RATE HOLD_S
        COUNT requests of /big?size=SIZE, each read at RATE bytes a second
        for HOLD_S: the bytes read and the connections that failed
"""
import asyncio
import json
import socket
import sys
import time

from harness.event_target import EventStream


async def Events(port, count, ramp, hold, first_bound, late_bound):
    end = time.monotonic() + ramp + hold
    totals = {"on_time": 0, "no_event": 0, "late_first": 0, "events": 0, "late": 0, "failed": 0}

    async def one(start):
        await asyncio.sleep(start)
        asked = time.monotonic()
        try:
            stream = await asyncio.wait_for(EventStream.open(port, "/events?every=1000&frame=chunked"),
                                            max(0.1, end - asked))
        except (OSError, asyncio.TimeoutError):
            totals["failed"] += 1
            return
        first = True
        try:
            while True:
                item = await asyncio.wait_for(stream.next(), max(0.01, end - time.monotonic()))
                if item is None:
                    break
                _, sent, arrived = item
                if first:
                    totals["on_time" if arrived - asked <= first_bound else "late_first"] += 1
                    first = False
                totals["events"] += 1
                totals["late"] += arrived - sent > late_bound
        except asyncio.TimeoutError:
            pass
        except OSError:
            totals["failed"] += 1
        finally:
            if first:
                totals["no_event"] += 1
            stream.close()

    await asyncio.gather(*[one(i * ramp / count) for i in range(count)])
    return totals


async def Readers(port, count, size, rate, hold):
    totals = {"bytes": 0, "failed": 0, "opened": 0}
    piece = max(1, rate // 10)

    async def one():
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        # A small receive buffer: the reader holds back the reply, not the kernel.
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 64 * 1024)
        sock.setblocking(False)
        try:
            await asyncio.get_running_loop().sock_connect(sock, ("127.0.0.1", port))
            reader, writer = await asyncio.open_connection(sock=sock)
        except OSError:
            sock.close()
            totals["failed"] += 1
            return
        totals["opened"] += 1
        end = time.monotonic() + hold
        try:
            writer.write(b"GET /big?size=%d HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" % size)
            while time.monotonic() < end:
                data = await asyncio.wait_for(reader.read(piece), max(0.01, end - time.monotonic()))
                if not data:
                    totals["failed"] += 1
                    break
                totals["bytes"] += len(data)
                await asyncio.sleep(0.1)
        except asyncio.TimeoutError:
            pass
        except OSError:
            totals["failed"] += 1
        finally:
            writer.close()

    await asyncio.gather(*[one() for _ in range(count)])
    return totals


if __name__ == "__main__":
    kind, numbers = sys.argv[1], [float(a) for a in sys.argv[2:]]
    port, count = int(numbers[0]), int(numbers[1])
    if kind == "events":
        result = asyncio.run(Events(port, count, *numbers[2:]))
    else:
        result = asyncio.run(Readers(port, count, int(numbers[2]), int(numbers[3]), numbers[4]))
    print(json.dumps(result), flush=True)
