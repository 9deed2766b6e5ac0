"""Several targets through isapi-host: round robin's spread, kept
connections per target, a target stopped mid-run costing no failed GET, a
POST that reached a target that reset not sent again, a target that accepts
and never answers passed over after Timeout, health checks, and /~~info and
/~~target showing each target."""
import socket
import struct
import threading
import time
import unittest

from harness.gateway import Gateway
from harness.ports import ipv6_loopback
from harness.rawhttp import request, split_reply
from harness.targets import split_request
from harness.targets import PersistentTarget, ScriptedTarget, ok_reply


def named(name, host="127.0.0.1"):
    """A target that answers with its name."""
    return ScriptedTarget(reply=lambda raw: ok_reply(name.encode()), host=host)


def listed(target):
    """A target as TargetServer lists it: an IPv6 one in brackets."""
    return ("[%s]:%d" if ":" in target.host else "%s:%d") % (target.host, target.port)


def reset(conn, head, body):
    conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))


def silent(conn, head, body):
    """Answers nothing until the gateway gives up and closes (at most 10 s)."""
    conn.settimeout(10)
    try:
        conn.recv(1)
    except OSError:
        pass


class FarmTestCase(unittest.TestCase):
    def setUp(self):
        self.targets = []
        self.gateway = None

    def tearDown(self):
        if self.gateway is not None:
            self.gateway.close()
        for target in self.targets:
            target.close()

    def serve(self, targets, **keys):
        self.targets = targets
        settings = dict(TargetServer=",".join(listed(t) for t in targets), Timeout=2,
                        TargetRetryAfter=60)
        settings.update(keys)
        self.gateway = Gateway()
        self.gateway.configure(**settings)
        self.gateway.start()

    def get(self, path):
        status, _, body = split_reply(self.gateway.get(path))
        return status, body


class Balance(FarmTestCase):
    def test_round_robin_spreads_within_a_bound_and_follows_the_weights(self):
        self.serve([named("a"), named("b"), named("c")])
        counts = {}
        for i in range(60):
            status, body = self.get("/r%d" % i)
            self.assertEqual(status, 200)
            counts[body] = counts.get(body, 0) + 1
        # One worker, one request at a time: 20 each, within 2 either way.
        self.assertEqual(sorted(counts), [b"a", b"b", b"c"])
        for name, count in counts.items():
            self.assertLessEqual(abs(count - 20), 2, counts)

        listed = "127.0.0.1:%d*3,127.0.0.1:%d" % (self.targets[0].port, self.targets[1].port)
        self.gateway.configure(TargetServer=listed, Timeout=2)
        weighted = {}
        for i in range(40):
            status, body = self.get("/w%d" % i)
            self.assertEqual(status, 200)
            weighted[body] = weighted.get(body, 0) + 1
        self.assertLessEqual(abs(weighted.get(b"a", 0) - 30), 2, weighted)
        self.assertLessEqual(abs(weighted.get(b"b", 0) - 10), 2, weighted)


class KeptConnections(FarmTestCase):
    def test_each_target_keeps_its_own_connection(self):
        def reply(name):
            return lambda raw, index: (b"HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\n" +
                                       name)
        self.serve([PersistentTarget(reply(b"a")), PersistentTarget(reply(b"b"))],
                   Relay="Headers", TargetKeepAlive=1)
        bodies = [self.get("/k%d" % i) for i in range(10)]
        self.assertEqual(bodies, [(200, b"a"), (200, b"b")] * 5)
        # Five requests each, over one connection each.
        for target in self.targets:
            self.assertEqual(target.counts(), (1, 5))


class Failover(FarmTestCase):
    def test_a_target_stopped_mid_run_costs_no_failed_get(self):
        self.serve([named("a"), named("b"), named("c")])
        seen = []
        for i in range(30):
            if i == 10:
                self.targets[1].close()  # b stops listening: connections are refused
            status, body = self.get("/s%d" % i)
            self.assertEqual(status, 200, (i, body))
            seen.append(body)
        self.assertIn(b"b", seen[:10])
        self.assertNotIn(b"b", seen[10:])
        self.assertGreaterEqual(seen[10:].count(b"a"), 8)
        self.assertGreaterEqual(seen[10:].count(b"c"), 8)
        info = self.get("/~~info")[1].decode("latin-1")
        self.assertRegex(info, r"127\.0\.0\.1:%d \(address 127\.0\.0\.1, weight 1\): down for "
                         r"\d+ s more: Connection error: 111, \d+ requests, 1 failures"
                         % self.targets[1].port)
        self.assertRegex(info, r"127\.0\.0\.1:%d \(address 127\.0\.0\.1, weight 1\): up, \d+ "
                         r"requests, 0 failures" % self.targets[0].port)
        test = self.get("/~~target")[1].decode("latin-1")
        self.assertIn("<B>Good:</B> 127.0.0.1:%d reached." % self.targets[0].port, test)
        self.assertIn("<B>Bad:</B> 127.0.0.1:%d not reached: Connection error: 111"
                      % self.targets[1].port, test)

    def test_a_target_stopped_under_concurrent_load_costs_no_failed_get(self):
        self.serve([named("a"), named("b"), named("c")])
        failures = []
        done = []

        def client(number):
            for i in range(40):
                status, body = self.get("/c%d-%d" % (number, i))
                if status != 200:
                    failures.append((number, i, status, body[:80]))
            done.append(number)

        clients = [threading.Thread(target=client, args=(n,)) for n in range(4)]
        for thread in clients:
            thread.start()
        self.targets[0].wait_requests(10)
        self.targets[0].close()  # a stops listening while requests run
        for thread in clients:
            thread.join(60)
        self.assertEqual(sorted(done), [0, 1, 2, 3])
        self.assertEqual(failures, [])

    def test_a_post_that_reached_a_target_is_not_sent_again(self):
        self.serve([ScriptedTarget(behaviour=reset), named("b")])
        post = request("POST", "/p", [("Content-Length", "4")], b"data", version="HTTP/1.0")
        status, _, _ = split_reply(self.gateway.send(post))
        self.assertEqual(status, 500)
        self.assertEqual(len(self.targets[0].wait_requests(1)), 1)
        time.sleep(0.2)
        self.assertEqual(self.targets[1].requests(), [])
        self.assertRegex(self.gateway.errors(), r"targets 127\.0\.0\.1:%d,127\.0\.0\.1:%d: "
                         r"127\.0\.0\.1:%d Network error" % (self.targets[0].port,
                                                            self.targets[1].port,
                                                            self.targets[0].port))
        # The target that reset is passed over: a GET goes to the other.
        self.assertEqual(self.get("/g"), (200, b"b"))
        self.assertEqual(len(self.targets[0].requests()), 1)

    def test_a_get_that_reached_a_target_that_reset_goes_to_the_next(self):
        self.serve([ScriptedTarget(behaviour=reset), named("b")])
        self.assertEqual(self.get("/g"), (200, b"b"))
        self.assertEqual(len(self.targets[0].requests()), 1)
        self.assertEqual(len(self.targets[1].requests()), 1)

    def test_a_target_that_accepts_and_never_answers_is_passed_over_after_timeout(self):
        self.serve([ScriptedTarget(behaviour=silent, join_seconds=5), named("b")])
        start = time.monotonic()
        self.assertEqual(self.get("/slow"), (200, b"b"))
        took = time.monotonic() - start
        self.assertGreaterEqual(took, 1.9)
        self.assertLess(took, 6)
        start = time.monotonic()
        for i in range(3):
            self.assertEqual(self.get("/fast%d" % i), (200, b"b"))
        self.assertLess(time.monotonic() - start, 1.5)
        self.assertEqual(len(self.targets[0].requests()), 1)

    def test_every_target_failing_fails_as_one_target_does(self):
        self.serve([ScriptedTarget(behaviour=reset), ScriptedTarget(behaviour=reset)])
        status, _ = self.get("/x")
        self.assertEqual(status, 500)
        self.assertEqual(len(self.targets[0].requests()), 1)
        self.assertEqual(len(self.targets[1].requests()), 1)


class HealthChecks(FarmTestCase):
    def test_a_target_failing_its_check_gets_no_requests_until_it_passes(self):
        def reply(name):
            def answer(raw):
                if raw.startswith(b"GET /health "):
                    return ok_reply(b"", status=self.health[name])
                return ok_reply(name)
            return answer
        self.health = {b"a": b"503 Unavailable", b"b": b"200 OK"}
        self.serve([ScriptedTarget(reply=reply(b"a")), ScriptedTarget(reply=reply(b"b"))],
                   HealthPath="/health", HealthInterval=1)
        self.get("/first")  # the checks start with the first request
        deadline = time.monotonic() + 5
        while "down until a health check passes" not in self.get("/~~info")[1].decode():
            self.assertLess(time.monotonic(), deadline, "no failed check within 5 s")
            time.sleep(0.1)
        self.assertEqual([self.get("/h%d" % i) for i in range(6)], [(200, b"b")] * 6)
        info = self.get("/~~info")[1].decode()
        self.assertIn("down until a health check passes: Health check: status 503", info)

        self.health[b"a"] = b"200 OK"
        deadline = time.monotonic() + 5
        while "down until" in self.get("/~~info")[1].decode():
            self.assertLess(time.monotonic(), deadline, "no passed check within 5 s")
            time.sleep(0.1)
        bodies = [self.get("/u%d" % i)[1] for i in range(4)]
        self.assertEqual(sorted(bodies), [b"a", b"a", b"b", b"b"])
        checks = [raw for raw in self.targets[0].requests() if raw.startswith(b"GET /health ")]
        self.assertGreaterEqual(len(checks), 2)
        self.assertEqual(self.gateway.stop(), 0)



def cookies_of(raw):
    """The Cookie line a target received, or None."""
    for line in split_request(raw)[0].split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"cookie":
            return value.strip()
    return None


class CookieAffinity(FarmTestCase):
    """Affinity=Cookie with three targets that answer with their names."""

    def start(self, relay="Headers", **keys):
        self.serve([named("a"), named("b"), named("c")], Relay=relay, Affinity="Cookie", **keys)

    def ask(self, path, cookie=None):
        """(body, the Set-Cookie value or None) of a GET with that Cookie line."""
        headers = [("Cookie", cookie)] if cookie is not None else []
        status, head, body = split_reply(self.gateway.get(path, headers=headers))
        self.assertEqual(status, 200, body)
        return body, head.get("set-cookie")

    def pinned(self, set_cookie, name="DralinTarget"):
        """The cookie (name=token) a Set-Cookie value pins to, checked for its form."""
        self.assertIsNotNone(set_cookie)
        pair, _, attributes = set_cookie.partition(";")
        self.assertEqual([a.strip() for a in attributes.split(";")], ["Path=/", "HttpOnly"])
        cookie_name, _, token = pair.partition("=")
        self.assertEqual(cookie_name, name)
        self.assertRegex(token, r"^[0-9a-f]{16}$")
        for target in self.targets:
            self.assertNotIn(str(target.port), token)
        return pair

    def test_a_client_keeps_to_its_target_and_other_cookies_pass_unchanged(self):
        self.start()
        body, set_cookie = self.ask("/first")
        cookie = self.pinned(set_cookie)
        # With the cookie: the same target each time, among other clients'
        # requests that the balance spreads, and no new cookie.
        others = set()
        for i in range(6):
            self.assertEqual(self.ask("/p%d" % i, "a=1; %s;b=x y" % cookie), (body, None))
            others.add(self.ask("/o%d" % i)[0])
        self.assertGreater(len(others), 1, others)
        received = [cookies_of(raw) for t in self.targets for raw in t.requests()]
        self.assertEqual(received.count(b"a=1; b=x y"), 6)
        self.assertFalse(any(c is not None and b"DralinTarget" in c for c in received), received)
        self.assertIn("<B>AffinityCookie:</B> DralinTarget", self.get("/~~info")[1].decode())

    def test_relay_raw_sets_no_cookie_but_takes_one_out(self):
        # The head goes as it came: no Set-Cookie, and the requests balanced.
        self.start("Raw")
        replies = [self.ask("/raw%d" % i, "a=1; DralinTarget=0123456789abcdef") for i in range(6)]
        self.assertEqual({cookie for _, cookie in replies}, {None})
        self.assertGreater(len({body for body, _ in replies}), 1, replies)
        received = [cookies_of(raw) for t in self.targets for raw in t.requests()]
        self.assertEqual(received, [b"a=1"] * 6)

    def test_a_stopped_target_re_pins_its_clients(self):
        self.start()
        body, set_cookie = self.ask("/first")
        cookie = self.pinned(set_cookie)
        self.targets["abc".index(body.decode())].close()
        moved, again = self.ask("/moved", cookie)
        self.assertNotEqual(moved, body)
        new_cookie = self.pinned(again)
        self.assertNotEqual(new_cookie, cookie)
        for i in range(4):
            self.assertEqual(self.ask("/n%d" % i, new_cookie), (moved, None))

    def test_a_forged_or_garbled_cookie_is_balanced_and_pinned_anew(self):
        self.start(AffinityCookie="route")
        body, set_cookie = self.ask("/first")
        token = self.pinned(set_cookie, "route").partition("=")[2]
        forged = ["route=garbage", "route=%s0" % token, "route=%s" % token[::-1],
                  "route=%s" % ("0" * 16), "route="]
        bodies = set()
        for i, cookie in enumerate(forged * 2):
            got, again = self.ask("/f%d" % i, cookie)
            bodies.add(got)
            self.pinned(again, "route")
        self.assertGreater(len(bodies), 1, bodies)  # balanced, not all to one target
        self.assertFalse(any(b"route=" in (cookies_of(raw) or b"")
                             for t in self.targets for raw in t.requests()))

    def test_the_token_holds_across_a_restart_with_the_same_list(self):
        self.start()
        body, set_cookie = self.ask("/first")
        cookie = self.pinned(set_cookie)
        self.assertEqual(self.gateway.stop(), 0)
        self.gateway.close()
        self.gateway = Gateway()
        self.gateway.configure(TargetServer=",".join(listed(t) for t in self.targets), Timeout=2,
                               TargetRetryAfter=60, Relay="Headers", Affinity="Cookie")
        self.gateway.start()
        for i in range(3):
            self.assertEqual(self.ask("/r%d" % i, cookie), (body, None))

@unittest.skipUnless(ipv6_loopback(), "this machine has no IPv6 loopback (::1): IPv6 targets "
                     "cannot be tried")
class IPv6Targets(FarmTestCase):
    def test_a_single_ipv6_target_is_reached_with_its_host_line(self):
        self.serve([named("six", host="::1")])
        port = self.targets[0].port
        self.assertEqual(self.get("/six"), (200, b"six"))
        raw = self.targets[0].requests()[0]
        self.assertIn(b"\r\nHost: [::1]:%d\r\n" % port, raw)
        info = self.get("/~~info")[1].decode("latin-1")
        self.assertIn("<B>TargetServer:</B> ::1 (address ::1)", info)
        self.assertIn("reached", self.get("/~~target")[1].decode("latin-1"))

    def test_a_mixed_list_spreads_and_fails_over_across_families(self):
        self.serve([named("four"), named("six", host="::1")])
        six = self.targets[1].port
        self.assertEqual(sorted(self.get("/m%d" % i)[1] for i in range(4)),
                         [b"four", b"four", b"six", b"six"])
        self.targets[1].close()  # the IPv6 target stops: its connections are refused
        self.assertEqual([self.get("/f%d" % i) for i in range(4)], [(200, b"four")] * 4)
        info = self.get("/~~info")[1].decode("latin-1")
        self.assertRegex(info, r"\[::1\]:%d \(address ::1, weight 1\): down for \d+ s more: "
                         r"Connection error: 111" % six)

        # And the other way round: the IPv4 target stopped, the IPv6 one serves.
        self.targets[0].close()
        self.targets = [named("four"), named("six", host="::1")]
        self.targets[0].close()
        self.gateway.configure(TargetServer=",".join(listed(t) for t in self.targets), Timeout=2,
                               TargetRetryAfter=60)
        self.assertEqual([self.get("/g%d" % i) for i in range(4)], [(200, b"six")] * 4)

    def test_an_ipv6_target_keeps_its_connection_and_passes_its_health_checks(self):
        def reply(name):
            return lambda raw, index: (b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n%s"
                                       % (len(name), name))
        self.serve([PersistentTarget(reply(b"four")), PersistentTarget(reply(b"six"), host="::1")],
                   Relay="Headers", TargetKeepAlive=1, HealthPath="/health", HealthInterval=1)
        bodies = [self.get("/k%d" % i) for i in range(6)]
        self.assertEqual(sorted(bodies), [(200, b"four")] * 3 + [(200, b"six")] * 3)
        kept = [raw for _, raw in self.targets[1].requests() if not raw.startswith(b"GET /health")]
        self.assertEqual(len(kept), 3)
        deadline = time.monotonic() + 5
        while not any(raw.startswith(b"GET /health ") for _, raw in self.targets[1].requests()):
            self.assertLess(time.monotonic(), deadline, "no health check of the IPv6 target in 5 s")
            time.sleep(0.1)
        check = [raw for _, raw in self.targets[1].requests() if raw.startswith(b"GET /health ")][0]
        self.assertIn(b"\r\nHost: [::1]:%d\r\n" % self.targets[1].port, check)
        # The kept requests came over one connection (health checks have their own).
        numbers = {n for n, raw in self.targets[1].requests() if not raw.startswith(b"GET /health")}
        self.assertEqual(len(numbers), 1)
        self.assertRegex(self.get("/~~info")[1].decode("latin-1"),
                         r"\[::1\]:%d \(address ::1, weight 1\): up" % self.targets[1].port)


if __name__ == "__main__":
    unittest.main()
