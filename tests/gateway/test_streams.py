"""Long-lived replies through isapi-host with its defaults (no --threads):
server-sent event streams relayed event by event, hundreds of them open at
once on few threads, long polls answered late while other requests flow,
and a client that leaves, whose target connection is closed soon after."""
import asyncio
import socket
import threading
import time
import unittest

from harness.event_target import EventStream, EventTarget
from harness.gateway import Gateway
from harness.processes import Resources
from harness.rawhttp import request, split_reply

# How late an event may reach the client after the target wrote it.
EVENT_BOUND = 0.2


def run(coroutine, limit):
    """Runs coroutine on a fresh loop, failing after limit seconds."""
    return asyncio.run(asyncio.wait_for(coroutine, limit))


async def read_stream(port, path):
    """The status and the (number, sent, arrived) of every event of the
    stream at path, read to its end."""
    events = await EventStream.open(port, path)
    got = []
    try:
        while True:
            item = await events.next()
            if item is None:
                return events.status, got
            got.append(item)
    finally:
        events.close()


class StreamsTestCase(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.target = EventTarget()
        cls.gateway = Gateway()
        cls.gateway.configure(TargetPort=cls.target.port)
        cls.gateway.start()

    @classmethod
    def tearDownClass(cls):
        cls.gateway.close()
        cls.target.close()

    def setUp(self):
        self.gateway.configure(TargetPort=self.target.port)
        self.wait_target_idle()

    def configure(self, **keys):
        self.gateway.configure(TargetPort=self.target.port, **keys)

    def wait_target_idle(self, limit=5.0):
        """Waits until the target holds no connection; the seconds it took."""
        started = time.monotonic()
        while self.target.counts.open and time.monotonic() - started < limit:
            time.sleep(0.02)
        self.assertEqual(self.target.counts.open, 0, "target connections still open")
        return time.monotonic() - started


class EventsRelayedAsTheyArrive(StreamsTestCase):
    # (name, settings, the target's framing of the stream)
    CASES = [
        ("chunked, Relay=Raw", {}, "chunked"),
        ("until close, Relay=Raw", {}, "close"),
        ("chunked, Relay=Headers", {"Relay": "Headers"}, "chunked"),
        ("until close, Relay=Headers", {"Relay": "Headers"}, "close"),
        ("chunked, Relay=Headers, TargetKeepAlive", {"Relay": "Headers", "TargetKeepAlive": 1}, "chunked"),
    ]

    def test_each_event_reaches_the_client_soon_after_the_target_sent_it(self):
        for name, keys, frame in self.CASES:
            with self.subTest(name):
                self.configure(**keys)
                status, got = run(read_stream(self.gateway.port, "/events?every=200&count=4&frame=" + frame), 10)
                self.assertEqual(status, 200)
                self.assertEqual([number for number, _, _ in got], list(range(4)))
                late = ["event %d after %.0f ms" % (n, (arrived - sent) * 1000)
                        for n, sent, arrived in got if arrived - sent > EVENT_BOUND]
                self.assertEqual(late, [], "events held back")


class FeedsRelayedOnceTheTargetPauses(StreamsTestCase):
    """A feed that is not an event stream (application/x-ndjson) is held
    while it arrives, and relayed from the moment its target pauses: each
    item reaches the client within the module's pause (250 ms) and the
    usual bound, not when the feed ends."""
    BOUND = 0.25 + EVENT_BOUND

    def test_each_item_of_a_feed_reaches_the_client_soon_after_the_target_paused(self):
        for name, keys, frame in EventsRelayedAsTheyArrive.CASES:
            with self.subTest(name):
                self.configure(**keys)
                path = "/events?every=800&count=4&type=feed&frame=" + frame
                status, got = run(read_stream(self.gateway.port, path), 10)
                self.assertEqual(status, 200)
                self.assertEqual([number for number, _, _ in got], list(range(4)))
                late = ["item %d after %.0f ms" % (n, (arrived - sent) * 1000)
                        for n, sent, arrived in got if arrived - sent > self.BOUND]
                self.assertEqual(late, [], "items held back")


class ManyStreams(StreamsTestCase):
    STREAMS = 300
    FIRST_EVENT_BOUND = 2.0

    def test_hundreds_of_streams_get_their_first_event_on_time_on_few_threads(self):
        idle = Resources(self.gateway.proc.pid).threads
        threads = []

        async def one(start):
            await asyncio.sleep(start)  # opened over half a second, not in one burst
            asked = time.monotonic()
            events = await EventStream.open(self.gateway.port, "/events?every=1000&frame=chunked")
            try:
                first = await asyncio.wait_for(events.next(), 5)
                return None if first is None else first[2] - asked, events
            except asyncio.TimeoutError:
                return None, events

        async def all_streams():
            results = await asyncio.gather(*[one(i * 0.5 / self.STREAMS) for i in range(self.STREAMS)])
            # Every stream still open: the threads the host runs for them.
            await asyncio.sleep(0.5)
            threads.append(Resources(self.gateway.proc.pid).threads)
            for _, events in results:
                events.close()
            return [delay for delay, _ in results]

        delays = run(all_streams(), 20)
        late = [d for d in delays if d is None or d > self.FIRST_EVENT_BOUND]
        self.assertEqual(len(late), 0, "%d of %d streams without their first event within %.1f s"
                         % (len(late), self.STREAMS, self.FIRST_EVENT_BOUND))
        # A thread per stream would add 300.
        self.assertLess(threads[0], idle + 32, "threads: %d idle, %d with the streams" % (idle, threads[0]))


class LongPoll(StreamsTestCase):
    def test_long_polls_are_answered_late_while_other_requests_flow(self):
        polls = []

        def poll():
            asked = time.monotonic()
            reply = self.gateway.send(request("GET", "/poll?delay=3000", [("Connection", "close")]),
                                      timeout=15)
            polls.append((time.monotonic() - asked, split_reply(reply)))

        pollers = [threading.Thread(target=poll) for _ in range(8)]
        for poller in pollers:
            poller.start()
        time.sleep(0.3)
        quick = []
        while any(p.is_alive() for p in pollers) and len(quick) < 200:
            asked = time.monotonic()
            status, _, body = split_reply(self.gateway.send(request("GET", "/fast", [("Connection", "close")]),
                                                            timeout=5))
            quick.append((time.monotonic() - asked, status, body))
            time.sleep(0.05)
        for poller in pollers:
            poller.join(15)
        self.assertEqual(len(polls), 8)
        for took, (status, _, body) in polls:
            self.assertEqual((status, body), (200, b"done"))
            self.assertGreaterEqual(took, 2.9)
            self.assertLess(took, 4.5)
        # Requests kept being answered all the while the polls waited.
        self.assertGreater(len(quick), 20)
        self.assertEqual({(status, body) for _, status, body in quick}, {(200, b"ok")})
        self.assertLess(max(took for took, _, _ in quick), 0.5)


class ClientThatLeaves(StreamsTestCase):
    # (name, settings, path, what the client waits for before it leaves:
    # nothing, the request at the target, or the first bytes of the reply)
    CASES = [
        ("waiting for a long poll", {}, "/poll?delay=30000", "request"),
        ("waiting for a long poll, target connections kept", {"Relay": "Headers", "TargetKeepAlive": 1},
         "/poll?delay=30000", "request"),
        ("waiting in a stream", {}, "/events?every=200&frame=chunked", "request"),
        ("relaying a stream past BufferLimit", {"BufferLimit": 512, "Relay": "Headers"},
         "/events?every=50&frame=chunked", "bytes"),
        ("relaying an unframed stream past BufferLimit", {"BufferLimit": 512},
         "/events?every=50&frame=close", "bytes"),
    ]
    # The module asks whether the client is there every second; a failed
    # write ends a relay at once.
    CLOSE_BOUND = 2.5

    # A client that closes as soon as it has sent its request: its close
    # may come before the host's module watches the connection, which
    # therefore looks once when the module starts (nginx's proxy ends such
    # a request at once too; a client that only shuts its side counts as
    # gone, as it does for nginx and IIS).
    AT_ONCE = [
        ("leaving as soon as the request is sent", {}, "/poll?delay=5000", "nothing"),
        ("leaving as soon as the request is sent, target connections kept",
         {"Relay": "Headers", "TargetKeepAlive": 1}, "/poll?delay=5000", "nothing"),
    ]

    def test_target_connection_closes_soon_after_the_client_leaves(self):
        self.leave(self.CASES)

    def test_target_connection_closes_soon_after_a_client_that_leaves_at_once(self):
        self.leave(self.AT_ONCE)

    def leave(self, cases):
        for name, keys, path, wait_for in cases:
            with self.subTest(name):
                self.configure(**keys)
                accepted = self.target.counts.accepted
                client = socket.create_connection(("127.0.0.1", self.gateway.port), timeout=10)
                client.sendall(request("GET", path))
                left = time.monotonic()
                if wait_for == "nothing":
                    client.close()
                deadline = time.monotonic() + 5
                while self.target.counts.accepted == accepted and time.monotonic() < deadline:
                    time.sleep(0.01)
                if wait_for != "nothing":
                    self.assertEqual(self.target.counts.open, 1)
                    if wait_for == "bytes":
                        self.assertTrue(client.recv(4096))
                    time.sleep(0.3)
                    left = time.monotonic()
                    client.close()
                # A module that saw the client gone first need not connect at all.
                if self.target.counts.accepted > accepted:
                    self.wait_target_idle(limit=40)
                    took = self.target.counts.closed_at[-1] - left
                    self.assertGreaterEqual(took, 0)
                    self.assertLess(took, self.CLOSE_BOUND, "target connection closed %.1f s after" % took)
        self.assertTrue(self.gateway.alive())
        # A client that leaves is no error of the extension's: the web
        # server's log tells it at info, not as a failed extension.
        self.assertNotIn("returned HSE_STATUS_ERROR", self.gateway.errors())


if __name__ == "__main__":
    unittest.main()
