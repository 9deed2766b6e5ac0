"""Load through isapi-host and the module: LOAD_CLIENTS concurrent clients
(default 64) send LOAD_REQUESTS requests (default 100,000) against a fast
scripted target whose replies name the request they answer and vary in
size. Every reply must be the right one, whole; with Log=1 every request
must leave a complete block of log lines and no line may be torn or
overwritten; the host's resident memory must stay flat after the warm-up,
and its descriptors and threads must come back to where they were."""
import collections
import multiprocessing
import os
import re
import selectors
import signal
import socket
import sys
import threading
import time
import unittest
import zlib

from harness.settings import settings_text
from reliability_lib import SANITIZED, finish, reliability_gateway, wait_settled

REQUESTS = int(os.environ.get("LOAD_REQUESTS", "100000"))
CLIENTS = int(os.environ.get("LOAD_CLIENTS", "64"))
CORES = len(os.sched_getaffinity(0))
CLIENT_PROCESSES = max(1, min(8, CLIENTS))
TARGET_PROCESSES = max(1, min(4, CORES // 2))
WARM_UP = 0.2  # the share of the requests after which memory must stay flat
RSS_GROWTH_KB = 8 * 1024

LOG_LINE = re.compile(
    r"^(------------------------ LOG ------------------------"
    r"|(Sun|Mon|Tue|Wed|Thu|Fri|Sat) (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) "
    r"\d\d \d\d:\d\d:\d\d \d{4}"
    r"|\tConnected|\tData sent|Reply sent back to browser)$")


def reply_body(target):
    """What the target answers for a request target: the target itself, then
    0 to 6000 bytes that depend on it, so that replies arrive in one piece or
    in several."""
    seed = zlib.crc32(target)
    pad = bytes([97 + seed % 26]) * (seed % 6001)
    return target + b"\n" + pad


def serve_target(listener):
    """One process of the scripted target: a non-blocking loop that reads a
    request head and answers it with its reply_body, then closes."""
    signal.signal(signal.SIGTERM, lambda *_: os._exit(0))
    selector = selectors.DefaultSelector()
    listener.setblocking(False)
    selector.register(listener, selectors.EVENT_READ, None)
    pending = {}
    while True:
        for key, _ in selector.select():
            if key.data is None:
                try:
                    while True:
                        conn, _ = listener.accept()
                        conn.setblocking(False)
                        pending[conn] = b""
                        selector.register(conn, selectors.EVENT_READ, "conn")
                except (BlockingIOError, InterruptedError):
                    pass
                continue
            conn = key.fileobj
            try:
                chunk = conn.recv(65536)
            except (BlockingIOError, InterruptedError):
                continue
            except OSError:
                chunk = b""
            data = pending.get(conn, b"") + chunk
            if chunk and b"\r\n\r\n" not in data:
                pending[conn] = data
                continue
            selector.unregister(conn)
            pending.pop(conn, None)
            if chunk:
                target = data.split(b" ", 2)[1]
                body = reply_body(target)
                reply = b"HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nContent-Length: %d\r\n\r\n" \
                    % len(body) + body
                try:
                    conn.setblocking(True)
                    conn.sendall(reply)
                except OSError:
                    pass
            conn.close()


def start_target():
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(4096)
    context = multiprocessing.get_context("fork")
    processes = [context.Process(target=serve_target, args=(listener,), daemon=True)
                 for _ in range(TARGET_PROCESSES)]
    for process in processes:
        process.start()
    port = listener.getsockname()[1]
    listener.close()
    return port, processes


def stop_target(processes):
    for process in processes:
        process.terminate()
    for process in processes:
        process.join(10)


def one_request(port, target):
    """The reply's body, or a text that tells what went wrong."""
    with socket.create_connection(("127.0.0.1", port), timeout=30) as sock:
        sock.sendall(b"GET " + target + b" HTTP/1.0\r\nUser-Agent: load\r\n\r\n")
        chunks = []
        while True:
            chunk = sock.recv(65536)
            if not chunk:
                break
            chunks.append(chunk)
    reply = b"".join(chunks)
    head, _, body = reply.partition(b"\r\n\r\n")
    match = re.search(rb"\r\nContent-Length: (\d+)", head)
    if not head.startswith(b"HTTP/1.0 200 ") or match is None or int(match.group(1)) != len(body):
        return None, reply[:200]
    return body, None


def client_process(port, process_index, threads, jobs, results):
    """Runs threads clients; each takes request numbers from its share."""
    counts = collections.Counter()
    wrong = []
    lock = threading.Lock()

    def client(numbers):
        for number in numbers:
            target = b"/load/%d/%d?q=%d" % (process_index, number, number * 7919 % 100003)
            try:
                body, problem = one_request(port, target)
            except OSError as error:
                body, problem = None, repr(error).encode()
            with lock:
                if body == reply_body(target):
                    counts["right"] += 1
                else:
                    counts["wrong"] += 1
                    if len(wrong) < 5:
                        wrong.append((target, problem if problem else body[:200]))
    shares = [jobs[i::threads] for i in range(threads)]
    workers = [threading.Thread(target=client, args=(share,)) for share in shares]
    for worker in workers:
        worker.start()
    for worker in workers:
        worker.join()
    results.put((dict(counts), wrong))


def run_clients(port, total, clients):
    """Sends total requests from clients concurrent clients; returns
    (counts, examples of wrong replies, seconds)."""
    context = multiprocessing.get_context("fork")
    results = context.Queue()
    processes = []
    per_process = [clients // CLIENT_PROCESSES + (1 if i < clients % CLIENT_PROCESSES else 0)
                   for i in range(CLIENT_PROCESSES)]
    started = time.monotonic()
    for index, threads in enumerate(per_process):
        jobs = list(range(index, total, CLIENT_PROCESSES))
        process = context.Process(target=client_process,
                                  args=(port, index, threads, jobs, results))
        process.start()
        processes.append(process)
    counts = collections.Counter()
    wrong = []
    for _ in processes:
        part, examples = results.get(timeout=3600)
        counts.update(part)
        wrong.extend(examples)
    for process in processes:
        process.join(30)
    return counts, wrong, time.monotonic() - started


class Load(unittest.TestCase):
    def test_load(self):
        port, target_processes = start_target()
        try:
            # How fast the target alone is, to show it keeps ahead of the gateway.
            direct = min(REQUESTS, 20000)
            counts, wrong, seconds = run_clients(port, direct, CLIENTS)
            self.assertEqual((counts["right"], wrong), (direct, []))
            target_rate = direct / seconds

            gateway = reliability_gateway(settings_text(
                TargetServer="127.0.0.1", TargetPort=port, Timeout=30, Log=1, Allowed="/load",
                Forbidden="/admin"), threads=64).start()
            try:
                self.run_through(gateway, target_rate)
            finally:
                finish(gateway)
        finally:
            stop_target(target_processes)

    def run_through(self, gateway, target_rate):
        warm_up = max(1, int(REQUESTS * WARM_UP))
        counts, wrong, warm_seconds = run_clients(gateway.port, warm_up, CLIENTS)
        self.assertEqual((counts["right"], wrong), (warm_up, []))
        before = wait_settled(gateway, gateway.resources())

        samples = []
        sampling = threading.Event()

        def sample():
            while not sampling.wait(0.5):
                samples.append(gateway.resources().rss_kb)
        sampler = threading.Thread(target=sample)
        sampler.start()
        rest = REQUESTS - warm_up
        counts, wrong, seconds = run_clients(gateway.port, rest, CLIENTS)
        sampling.set()
        sampler.join()
        after = wait_settled(gateway, before)

        total = warm_up + rest
        rate = rest / seconds
        print(f"\nload: {total} requests from {CLIENTS} clients through host and module, "
              f"{warm_seconds + seconds:.1f} s ({rate:.0f} requests/s after the warm-up); "
              f"target alone {target_rate:.0f} requests/s", file=sys.stderr)
        print(f"load: right {counts['right'] + warm_up}, wrong {counts['wrong']}", file=sys.stderr)
        print(f"load: host before {before}, after {after}, resident memory during the run "
              f"{min(samples + [after.rss_kb])}..{max(samples + [after.rss_kb])} kB", file=sys.stderr)
        self.assertEqual(wrong, [])
        self.assertEqual(counts["right"], rest)
        self.assertLessEqual(after.fds, before.fds)
        self.assertLessEqual(after.threads, before.threads)
        if not SANITIZED:
            self.assertLess(max(samples + [after.rss_kb]), before.rss_kb + RSS_GROWTH_KB)

        self.check_log(gateway.log, total)

    def check_log(self, path, total):
        with open(path, "rb") as log:
            data = log.read()
        self.assertTrue(data.endswith(b"\n"))
        lines = data.decode("latin-1").split("\n")[:-1]
        odd = [line for line in lines if not LOG_LINE.match(line)]
        kinds = collections.Counter(
            "banner" if line.startswith("---") else
            line.strip() if line.startswith(("\t", "Reply")) else "time" for line in lines)
        print(f"load: log of {len(lines)} lines: {dict(kinds)}", file=sys.stderr)
        self.assertEqual(odd[:5], [])
        for kind in ("banner", "time", "Connected", "Data sent", "Reply sent back to browser"):
            self.assertEqual(kinds[kind], total, kind)


if __name__ == "__main__":
    unittest.main(verbosity=2)
