"""Many request threads of one process through the module at once, with no
web server: dralin-driver loads the module and runs a numbered request
T x R times on T threads against echo targets on loopback. Every reply is
checked byte for byte against what the target sent for that request, the
bytes the target received against the request, and the request log line by
line. The sanitizer stage runs these again under ThreadSanitizer.

    DRALIN_DRIVER=... DRALIN_MODULE=... python3 test_concurrent.py [GROUP...]

GROUP: raw, headers, keepalive, streamed, settings (default: all).
"""

import collections
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time

from harness import driver
from harness.targets import Target

HERE = os.path.dirname(os.path.abspath(__file__))
FIXTURES = os.path.join(HERE, "fixtures")

READ_SECONDS = 10.0
RUN_SECONDS = 120.0  # one driver run, even under a sanitizer on two cores
NUMBER = re.compile(rb"^X-Echo-Number: (\d+)\r$", re.M)


class Exchange:
    """What a target received for one request and what it answered."""

    def __init__(self, request, status, headers, body, reply, framing):
        self.request, self.status, self.headers = request, status, headers
        self.body, self.reply, self.framing = body, reply, framing


class EchoTarget(Target):
    """An HTTP target on loopback whose replies echo the request. Request n
    (its path /t/echo/N) gets 404 when n % 4 == 3, 200 otherwise; framed by
    Content-Length when n is even, otherwise chunked (with an extension and a
    trailer) to an HTTP/1.1 request and ended by the close to an HTTP/1.0 one.
    An HTTP/1.1 connection is kept for the next request unless the request
    asks otherwise or the reply says "Connection: close" (n % 7 == 5 with
    close_some). After drop_after replies on a connection, the next request
    there gets no answer but the close, as from a target that closed the
    connection while it was idle. With pad, the body goes on with that many
    bytes of a pattern of n. With silent_some, request n % 8 == 1 gets no
    answer: the connection is held until the module closes it. With
    stray_some, the reply to n % 5 == 2 is followed by bytes that belong to
    no reply, and the connection stays open. A request whose Host line names
    another port is a problem."""

    def __init__(self, name, close_some=False, drop_after=0, pad=0, silent_some=False, stray_some=False):
        super().__init__(join_seconds=READ_SECONDS + 2)
        self.name = name.encode()
        self.close_some, self.drop_after, self.pad = close_some, drop_after, pad
        self.silent_some, self.stray_some = silent_some, stray_some
        self.exchanges = collections.defaultdict(list)
        self.problems = []

    def serve(self, conn, number):
        conn.settimeout(READ_SECONDS)
        pending = b""
        try:
            for served in range(1, 10001):
                request, pending = read_pipelined(conn, pending)
                if request is None or 0 < self.drop_after < served:
                    break
                then = self._answer(conn, request)
                if then == "give up" and conn.recv(65536):
                    raise ValueError("another request on a connection that the module had to give up")
                if then != "keep":
                    break
        except (OSError, ValueError) as error:
            with self.lock:
                self.problems.append("%s: %r" % (self.name.decode(), error))

    def _answer(self, conn, request):
        """Answers one request. Returns "keep" when the connection stays open
        for the next request, "close" when the target closes it, "give up"
        when the module must close it (after stray bytes or no answer)."""
        head = request.split(b"\r\n\r\n", 1)[0].lower()
        line = request.split(b"\r\n", 1)[0]
        match = re.match(rb"^[A-Z]+ /t/echo/(\d+)[? ]", line)
        if not match:
            raise ValueError("unexpected request line %r" % line)
        n = int(match.group(1))
        # The Host line names the target of the settings that the request
        # read: a kept connection to one target must not carry it to another.
        if b"\r\nhost: 127.0.0.1:%d\r\n" % self.port not in head + b"\r\n":
            raise ValueError("request %d at target %s for another host: %r" % (n, self.name.decode(), head[:300]))
        if self.silent_some and n % 8 == 1:
            with self.lock:
                self.exchanges[n].append(Exchange(request, None, [], b"", b"", "none"))
            return "give up"
        modern = line.endswith(b" HTTP/1.1")
        keep = modern and b"\r\nconnection: close" not in head
        if self.close_some and n % 7 == 5:
            keep = False
        version = b"HTTP/1.1" if modern else b"HTTP/1.0"
        status = b"404 Not Found" if n % 4 == 3 else b"200 OK"
        body = b"target " + self.name + b"\r\n" + request + (b"%09d|" % n * (self.pad // 10 + 1))[:self.pad]
        headers = [b"Content-Type: text/plain", b"X-Echo-Number: %d" % n, b"X-Target: " + self.name]
        if not keep and modern:
            headers.append(b"Connection: close")
        if n % 2 == 0:
            framing = "length"
            headers.append(b"Content-Length: %d" % len(body))
            payload = body
        elif modern:
            framing = "chunked"
            headers.append(b"Transfer-Encoding: chunked")
            third = len(body) // 3
            payload = b"%x;piece=1\r\n%s\r\n%x\r\n%s\r\n0\r\nX-Sum: %d\r\n\r\n" % (
                third, body[:third], len(body) - third, body[third:], len(body))
        else:
            framing = "close"
            payload = body
            keep = False
        reply = version + b" " + status + b"\r\n" + b"".join(h + b"\r\n" for h in headers) + b"\r\n" + payload
        with self.lock:
            self.exchanges[n].append(Exchange(request, status, headers, body, reply, framing))
        # The stray bytes go out with the reply, so that they are there
        # before the module could take the connection again.
        stray = keep and self.stray_some and n % 5 == 2
        conn.sendall(reply + (b"STRAY BYTES" if stray else b""))
        return "give up" if stray else "keep" if keep else "close"


def post_body(n):
    """The body of request n from numbered-post.fixture."""
    return b"%09d;" % n * 200


def read_pipelined(conn, pending):
    """(one whole request, the bytes after it) from conn, given the bytes
    already read (pending), or (None, b"") when the peer closed, or stayed
    silent, before a new request began. Unlike the targets of the harness,
    strict: a request cut short is a problem."""
    data = pending
    while b"\r\n\r\n" not in data:
        try:
            chunk = conn.recv(65536)
        except socket.timeout:
            if data:
                raise
            return None, b""  # an idle connection ended, as targets do
        if not chunk:
            if data:
                raise ValueError("closed inside a request head: %r" % data[:200])
            return None, b""
        data += chunk
    head, _, rest = data.partition(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value.strip())
    while len(rest) < length:
        chunk = conn.recv(65536)
        if not chunk:
            raise ValueError("closed inside a request body")
        rest += chunk
    return head + b"\r\n\r\n" + rest[:length], rest[length:]


# What Relay=Headers leaves out of the target's head.
HOP = {b"connection", b"keep-alive", b"transfer-encoding", b"trailer", b"te", b"upgrade",
       b"proxy-connection", b"date", b"server"}


def split_reply(reply):
    """(status line, [header lines], body) of a reply with a head, or None."""
    head, found, body = reply.partition(b"\r\n\r\n")
    if not found:
        return None
    lines = head.split(b"\r\n")
    return lines[0], lines[1:], body


def field_name(line):
    return line.split(b":", 1)[0].strip().lower()


def headers_reply_problem(reply, exchange, streamed):
    """Why reply is not what the web server sends for exchange's reply
    relayed through the header call, or None. A reply held whole has its
    length; one relayed as it arrives (streamed) keeps the target's."""
    parts = split_reply(reply)
    if parts is None:
        return "no head"
    status_line, lines, body = parts
    if status_line != b"HTTP/1.1 " + exchange.status:
        return "status line %r" % status_line
    if not (len(lines) >= 2 and lines[0].startswith(b"Date: ") and lines[1] == b"Server: dralin-driver"):
        return "the web server's lines %r" % lines[:2]
    own = lines[2:]
    if own[:1] == [b"Connection: close"]:
        own = own[1:]
    expected = [h for h in exchange.headers if field_name(h) not in HOP and field_name(h) != b"content-length"]
    got = [h for h in own if field_name(h) != b"content-length"]
    if got != expected:
        return "headers %r, expected %r" % (got, expected)
    lengths = [h for h in own if field_name(h) == b"content-length"]
    kept_length = exchange.framing == "length" or (exchange.framing == "chunked" and not streamed)
    wanted = [b"Content-Length: %d" % len(exchange.body)] if kept_length else []
    if lengths != wanted:
        return "length lines %r, expected %r" % (lengths, wanted)
    if body != exchange.body:
        return "body differs: %r" % body[:120]
    return None


def log_counts(log):
    """{line: count} of a log, and whether it ends with a line end; the
    lines about the settings file (its warnings, told once per change of
    the file, and a file kept from a rewrite) are counted as one kind."""
    lines = log.split(b"\n")
    counts = collections.Counter()
    for line in lines[:-1]:
        if re.match(rb"^[A-Z][a-z]{2} [A-Z][a-z]{2} \d\d \d\d:\d\d:\d\d \d{4}$", line):
            line = b"<time stamp>"
        elif line.startswith(b"Settings line ") or line.startswith(b"Settings file "):
            line = b"<settings>"
        counts[line] += 1
    return counts, lines[-1] == b""


def blocks_whole(log):
    """Whether each request's block of lines stands together: its banner,
    its time stamp, and a closing line, if any, only as its last line (lines
    of blocks written at the same time and interleaved would break either)."""
    blocks = log.split(BANNER + b"\n")
    for block in blocks[1:]:
        lines = block.split(b"\n")[:-1]
        if not lines or not re.match(rb"^[A-Z][a-z]{2} [A-Z][a-z]{2} ", lines[0]):
            return False
        if CLOSING in lines[:-1] or BANNER in lines:
            return False
    return blocks[0] == b""


BANNER = b"------------------------ LOG ------------------------"
CLOSING = b"Reply sent back to browser"


class Run:
    """One driver run and its checks; failures are collected, not raised."""

    def __init__(self, case):
        self.case = case
        self.failures = []

    def check(self, condition, message):
        if not condition:
            self.failures.append("%s: %s" % (self.case["name"], message[:600]))
        return condition


def lay_out(work, name):
    folder = os.path.join(work, name)
    os.makedirs(folder)
    module = os.path.join(folder, "DralinISAPI.so")
    shutil.copyfile(os.environ["DRALIN_MODULE"], module)
    return module


def run_driver(module, fixtures, defines, extra):
    """The record of the one fixture run (of two, with a rewrite), or None
    and why not."""
    records, error = driver.run_driver(
        lambda args: subprocess.run([os.environ["DRALIN_DRIVER"]] + args, stdout=subprocess.PIPE,
                                    stderr=subprocess.PIPE, timeout=RUN_SECONDS),
        module, fixtures, defines, extra)
    return (records[1] if records else None), error


def replies_of(record):
    """[(result, status, reply)] of a concurrent record, each distinct reply
    as often as requests got it."""
    blocks = record.get("replys") or ([record["reply"]] if "reply" in record else [])
    counts = record.get("count-all", [])
    results, statuses = record.get("result-all", []), record.get("status-all", [])
    out = []
    for count, result, status, reply in zip(counts, results, statuses, blocks):
        out += [(int(result), int(status), reply)] * int(count)
    return out


def run_case(case, work):
    """Runs one case of CASES; returns its failures."""
    run = Run(case)
    threads, repeat = case["threads"], case["repeat"]
    total = threads * repeat
    targets = [EchoTarget("A", **case.get("target", {})), EchoTarget("B", **case.get("target", {}))]
    with targets[0] as a, targets[1] as b:
        fixtures = [os.path.join(FIXTURES, case["fixture"])]
        extra = ["--threads", str(threads), "--repeat", str(repeat)]
        for setting in case["settings"]:
            extra += ["--setting", setting]
        if "rewrite" in case:
            fixtures.append(os.path.join(FIXTURES, "other-target.fixture"))
            extra += ["--rewrite", case["rewrite"]]
        began = time.time()
        record, error = run_driver(lay_out(work, case["name"]), fixtures,
                                   {"PORT": str(a.port), "PORT_B": str(b.port)}, extra)
        seconds = time.time() - began
    if not run.check(record is not None, "driver failed: %s" % error):
        return run.failures
    for target in targets:
        run.check(not target.problems, "target %s: %r" % (target.name.decode(), target.problems[:5]))
    relay_headers = "Relay=Headers" in case["settings"]
    kept = relay_headers and "TargetKeepAlive=1" in case["settings"]
    whole = case.get("rewrite") != "in-place"

    replies = replies_of(record)
    run.check(record.get("requests") == b"%d" % total and len(replies) == total,
              "%r requests, %d replies" % (record.get("requests"), len(replies)))
    # Each request once at one target, with its own number and body, in the
    # protocol that the settings ask for.
    seen = {}
    for target in targets:
        for n, exchanges in target.exchanges.items():
            run.check(0 <= n < total and n not in seen and len(exchanges) == 1,
                      "request %d reached the targets %d times" % (n, len(exchanges) + (n in seen)))
            seen[n] = exchanges[0]
    for n, exchange in seen.items():
        method = b"POST" if "post" in case["fixture"] else b"GET"
        line = b"%s /t/echo/%09d%s HTTP/1." % (method, n, b"" if method == b"POST" else b"?n=%09d" % n)
        versions = (b"1" if kept else b"0",) if whole else (b"0", b"1")
        run.check(any(exchange.request.startswith(line + v + b"\r\n") for v in versions),
                  "request %d went out as %r" % (n, exchange.request[:80]))
        if method == b"POST":
            run.check(exchange.request.endswith(b"\r\n\r\n" + post_body(n)), "request %d: body %r" % (
                n, exchange.request[-60:]))
    # Each reply is the target's reply for its own request, byte for byte.
    answered = set()
    others = collections.Counter()
    unanswered = sum(1 for exchange in seen.values() if exchange.status is None)
    for result, status, reply in replies:
        number = NUMBER.search(reply.split(b"\r\n\r\n", 1)[0])
        if number is None:
            others[(status, reply[:120])] += 1
            continue
        n = int(number.group(1))
        exchange = seen.get(n)
        if not run.check(exchange is not None and n not in answered, "reply for request %d twice or unsent" % n):
            continue
        answered.add(n)
        problem = None if reply == exchange.reply else "differs: %r, sent %r" % (reply[:200], exchange.reply[:200])
        if relay_headers and (whole or problem is not None):
            # (A half-written settings file may leave the reply mode Raw.)
            problem = headers_reply_problem(reply, exchange, case.get("streamed", False))
        run.check(problem is None, "reply %d: %s" % (n, problem))
        run.check(status == int(exchange.status[:3]) and result in (1, 2), "request %d: status %d, result %d" % (
            n, status, result))
    # A request the target left unanswered gets the module's 500 when
    # Timeout has passed. A file written in place fails no request: one that
    # meets it empty or changing keeps the settings last read whole.
    run.check(sum(others.values()) == unanswered and all(status == 500 for status, _ in others) and
              len(answered) == total - unanswered, "%d replies of %d, %d unanswered, others %r" % (
                  len(answered), total, unanswered, list(others.items())[:3]))

    # The log: whole lines only, one block per request.
    connections = a.connections + b.connections
    counts, ends = log_counts(record.get("log", b""))
    run.check(ends, "the log does not end with a line end")
    run.check(blocks_whole(record.get("log", b"")), "a block of the log was split by another")
    counts.pop(b"<settings>", None)
    lost = counts.get(b"\tReused connection lost", 0)
    if whole:
        expected = {BANNER: total, b"<time stamp>": total, b"\tConnected": connections,
                    CLOSING: total - unanswered}
        if unanswered:
            expected[b"\tTimeout"] = unanswered
        reused = total + lost - connections
        if reused:
            expected[b"\tReused connection"] = reused
        if lost:
            expected[b"\tReused connection lost"] = lost
        sent = counts.get(b"\tData sent", 0)
        run.check(total <= sent <= total + lost, "%d times Data sent for %d requests" % (sent, total))
        expected[b"\tData sent"] = sent
        run.check(dict(counts) == expected, "log lines %r, expected %r" % (dict(counts), expected))
    else:
        known = {BANNER, b"<time stamp>", b"\tConnected", b"\tReused connection", b"\tReused connection lost",
                 b"\tData sent", CLOSING}
        run.check(set(counts) <= known, "log lines %r" % (set(counts) - known))
        run.check(counts[BANNER] == counts[b"<time stamp>"] and counts[BANNER] >= counts[CLOSING],
                  "log lines %r" % dict(counts))

    # Kept connections: reused, and given up where the target ends them.
    if kept:
        run.check(connections < total, "%d connections for %d requests" % (connections, total))
    else:
        run.check(connections == total, "%d connections for %d requests, none may be kept" % (connections, total))
    if case.get("target", {}).get("drop_after"):
        run.check(lost > 0, "no kept connection was found closed")
    if unanswered:
        # Each request waits out its own Timeout, all at once.
        timeout = int(next(s for s in case["settings"] if s.startswith("Timeout=")).split("=")[1])
        run.check(timeout <= seconds < unanswered * timeout / 2, "%d requests timed out in %.1f s" % (
            unanswered, seconds))
    if "rewrite" in case:
        rewrites = int(record.get("rewrites", b"0"))
        run.check(record.get("rewrite-failures") == b"0", "%r rewrites failed" % record.get("rewrite-failures"))
        run.check(rewrites >= 2 and len(a.exchanges) > 0 and len(b.exchanges) > 0,
                  "%d rewrites; A served %d, B %d" % (rewrites, len(a.exchanges), len(b.exchanges)))
    print("%s: %d requests on %d threads in %.1f s over %d connections%s%s" % (
        case["name"], total, threads, seconds, connections, " (%d found closed)" % lost if lost else "",
        ", %s rewrites, A %d, B %d, failed %d" % (record.get("rewrites", b"?").decode(), len(a.exchanges),
                                                 len(b.exchanges), sum(others.values()))
        if "rewrite" in case else ""))
    return run.failures


RAW = ["Relay=Raw", "TargetKeepAlive=0"]
HEADERS = ["Relay=Headers", "TargetKeepAlive=0"]
KEPT = ["Relay=Headers", "TargetKeepAlive=1"]

CASES = [
    {"group": "raw", "name": "raw GET", "fixture": "numbered-get.fixture", "settings": RAW,
     "threads": 16, "repeat": 40},
    # Ignored with Relay=Raw: a fresh HTTP/1.0 connection per request.
    {"group": "raw", "name": "raw POST, TargetKeepAlive=1", "fixture": "numbered-post.fixture",
     "settings": ["Relay=Raw", "TargetKeepAlive=1"], "threads": 16, "repeat": 40},
    {"group": "headers", "name": "headers GET", "fixture": "numbered-get.fixture", "settings": HEADERS,
     "threads": 16, "repeat": 40},
    {"group": "headers", "name": "headers POST", "fixture": "numbered-post.fixture", "settings": HEADERS,
     "threads": 16, "repeat": 40},
    # 64 threads on one pool of at most 32 idle connections, some replies
    # ending their connection.
    {"group": "keepalive", "name": "kept GET", "fixture": "numbered-get.fixture", "settings": KEPT,
     "threads": 64, "repeat": 16, "target": {"close_some": True}},
    {"group": "keepalive", "name": "kept POST, 2 idle at most", "fixture": "numbered-post.fixture",
     "settings": KEPT + ["TargetIdleConnections=2"], "threads": 32, "repeat": 20},
    # The target closes each connection when a fourth request arrives: a GET
    # that finds its kept connection closed goes out again on a fresh one.
    {"group": "keepalive", "name": "kept GET, target drops idle connections", "fixture": "numbered-get.fixture",
     "settings": KEPT, "threads": 32, "repeat": 20, "target": {"drop_after": 3}},
    # Replies of 100 KiB past BufferLimit (and past what comes with the
    # head), relayed as they arrive; chunked ones decoded on the way with
    # Relay=Headers.
    {"group": "streamed", "name": "streamed, Raw", "fixture": "numbered-post.fixture",
     "settings": RAW + ["BufferLimit=4096"], "threads": 16, "repeat": 20, "streamed": True,
     "target": {"pad": 100 << 10}},
    {"group": "streamed", "name": "streamed, kept connections", "fixture": "numbered-post.fixture",
     "settings": KEPT + ["BufferLimit=4096"], "threads": 32, "repeat": 10, "streamed": True,
     "target": {"close_some": True, "pad": 100 << 10}},
    # Targets that leave some requests unanswered, and some that send bytes
    # after a reply: neither connection may be used again. The unanswered
    # request is the second of four on its thread, so that the two after it
    # come when its Timeout has passed, and would take a connection kept
    # wrongly (the latest given back goes out first).
    {"group": "keepalive", "name": "kept GET, some requests unanswered", "fixture": "numbered-get.fixture",
     "settings": KEPT + ["Timeout=2"], "threads": 32, "repeat": 4,
     "target": {"silent_some": True}},
    {"group": "keepalive", "name": "kept GET, stray bytes after some replies", "fixture": "numbered-get.fixture",
     "settings": KEPT, "threads": 32, "repeat": 20, "target": {"stray_some": True}},
    # The settings file switched between target A and target B while
    # requests run: replaced whole, every request goes to one of them.
    {"group": "settings", "name": "settings replaced, Raw", "fixture": "numbered-get.fixture",
     "settings": RAW, "threads": 8, "repeat": 100, "rewrite": "atomic"},
    {"group": "settings", "name": "settings replaced, kept connections", "fixture": "numbered-get.fixture",
     "settings": KEPT, "threads": 16, "repeat": 50, "rewrite": "atomic"},
    {"group": "settings", "name": "settings written in place, kept connections", "fixture": "numbered-get.fixture",
     "settings": KEPT, "threads": 16, "repeat": 50, "rewrite": "in-place"},
]


def main():
    groups = sys.argv[1:] or sorted({case["group"] for case in CASES})
    cases = [case for case in CASES if case["group"] in groups]
    if not cases or len(set(groups) - {case["group"] for case in CASES}) > 0:
        print("unknown group in %r" % groups)
        return 2
    work = tempfile.mkdtemp(prefix="dralin-concurrent-")
    failures = []
    try:
        for case in cases:
            failures += run_case(case, work)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    for failure in failures[:40]:
        print("FAIL " + failure)
    if len(failures) > 40:
        print("... and %d more" % (len(failures) - 40))
    print("%d cases, %d failures" % (len(cases), len(failures)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
