"""The pieces of the reliability tests: isapi-host running a private copy of
the module with its own settings file, scripted targets on loopback, raw HTTP
clients, and the host's descriptors, threads and memory read from /proc."""
import os
import re
import shutil
import signal
import socket
import struct
import subprocess
import tempfile
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
from hostlib import read_until_close  # noqa: E402,F401  (shared with the host tests)

HOST_BINARY = os.environ.get("ISAPI_HOST", "")
MODULE = os.environ.get("DRALIN_MODULE", "")

LISTENING = re.compile(r"listening on http://[^ ]*:(\d+)/")


def built_with_sanitizer(path):
    """Whether a program or module is built with a sanitizer (memory figures
    then include the sanitizer's own quarantine and shadow)."""
    with open(path, "rb") as program:
        data = program.read()
    return b"__asan_init" in data or b"__tsan_init" in data


SANITIZED = bool(MODULE) and built_with_sanitizer(MODULE)


def settings_text(**keys):
    """A settings file with the given keys of the section Forward."""
    lines = ["[Forward]"] + [f"{name}={value}" for name, value in keys.items()]
    return "\n".join(lines) + "\n"


def process_tree(pid):
    """pid and the processes descended from it (nginx's master and worker
    under the launcher)."""
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as stat:
                parent = int(stat.read().rsplit(")", 1)[1].split()[1])
        except (OSError, IndexError, ValueError):
            continue  # ended meanwhile
        children.setdefault(parent, []).append(int(entry))
    tree, waiting = [], [pid]
    while waiting:
        current = waiting.pop()
        tree.append(current)
        waiting.extend(children.get(current, ()))
    return tree


class Resources:
    """Descriptors, threads and resident memory of a process and those
    descended from it, summed; pids names them."""

    def __init__(self, pid):
        self.pids = sorted(process_tree(pid))
        self.fds = self.threads = self.rss_kb = 0
        for each in self.pids:
            try:
                fds = len(os.listdir(f"/proc/{each}/fd"))
                threads = len(os.listdir(f"/proc/{each}/task"))
                with open(f"/proc/{each}/status") as status:
                    rss = [int(line.split()[1]) for line in status if line.startswith("VmRSS:")]
            except OSError:
                continue  # ended meanwhile
            self.fds += fds
            self.threads += threads
            self.rss_kb += sum(rss)

    def __repr__(self):
        return f"fds={self.fds} threads={self.threads} rss={self.rss_kb} kB pids={self.pids}"


class Gateway:
    """isapi-host on a free loopback port, serving a copy of the module that
    lies in a private folder beside its own settings file and log."""

    def __init__(self, settings, threads=64, extra_args=(), env=None):
        if not HOST_BINARY or not MODULE:
            raise RuntimeError("ISAPI_HOST and DRALIN_MODULE must name the host and the module")
        self.folder = tempfile.mkdtemp(prefix="dralin-reliability-")
        self.module = os.path.join(self.folder, "DralinISAPI.so")
        shutil.copyfile(MODULE, self.module)
        self.settings_path = os.path.join(self.folder, "DralinISAPI.ini")
        self.log_path = os.path.join(self.folder, "DralinISAPI.txt")
        self.write_settings(settings)
        self.out_path = os.path.join(self.folder, "host.out")
        self.err_path = os.path.join(self.folder, "host.err")
        self.args = [HOST_BINARY, "--listen", "127.0.0.1:0", "--threads", str(threads),
                     *extra_args, self.module]
        self.env = dict(os.environ, **(env or {}))
        self.proc = None
        self.port = None

    def write_settings(self, text):
        """Replaces the settings file at once (a new file renamed over it)."""
        data = text.encode("latin-1") if isinstance(text, str) else text
        temporary = self.settings_path + ".new"
        with open(temporary, "wb") as file:
            file.write(data)
        os.replace(temporary, self.settings_path)

    def start(self):
        with open(self.out_path, "wb") as out, open(self.err_path, "wb") as err:
            self.proc = subprocess.Popen(self.args, stdout=out, stderr=err, env=self.env)
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            match = LISTENING.search(self.output())
            if match:
                self.port = int(match.group(1))
                return self
            if self.proc.poll() is not None:
                break
            time.sleep(0.05)
        self.proc.kill()
        self.proc.wait()
        raise AssertionError("isapi-host did not start: " + self.output() + self.errors())

    def output(self):
        with open(self.out_path, "rb") as out:
            return out.read().decode("utf-8", "replace")

    def errors(self):
        with open(self.err_path, "rb") as err:
            return err.read().decode("utf-8", "replace")

    def alive(self):
        return self.proc.poll() is None

    def resources(self):
        """The resources of the host and the processes it started (nginx's
        master and worker, where the module runs)."""
        return Resources(self.proc.pid)

    def stop(self):
        """Stops the host with SIGTERM; returns its exit status. A status other
        than 0 (a sanitizer's report, for one) fails the caller's check."""
        if self.proc is None:
            return 0
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(90)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        return self.proc.returncode

    def remove(self):
        shutil.rmtree(self.folder, ignore_errors=True)

    def request(self, data, **kwargs):
        return exchange(self.port, data, **kwargs)

    def get(self, path, headers=(), **kwargs):
        return exchange(self.port, request_bytes("GET", path, headers), **kwargs)


def finish(gateway, *targets):
    """Stops the host and the targets and removes the host's folder; fails
    when the host did not end with status 0 (a sanitizer's report, for one)."""
    status = gateway.stop()
    errors = gateway.errors()
    for target in targets:
        target.stop()
    gateway.remove()
    if status != 0:
        raise AssertionError(f"isapi-host ended with status {status}:\n{errors[-4000:]}")


def wait_settled(gateway, baseline, timeout=10.0, rss_tolerance_kb=None):
    """The host's resources once descriptors and threads are back at the
    baseline (and, given a tolerance, resident memory within it of the
    baseline: the host hands freed memory back once idle for a moment), or
    the last sample when they do not come back in time."""
    deadline = time.monotonic() + timeout
    while True:
        now = gateway.resources()
        settled = now.fds <= baseline.fds and now.threads <= baseline.threads
        if settled and rss_tolerance_kb is not None:
            settled = now.rss_kb < baseline.rss_kb + rss_tolerance_kb
        if settled or time.monotonic() > deadline:
            return now
        time.sleep(0.05)


def request_bytes(method, path, headers=(), body=b"", version="HTTP/1.0"):
    lines = [f"{method} {path} {version}"] + [f"{n}: {v}" for n, v in headers]
    return ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1") + body


def exchange(port, data, timeout=30.0):
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as sock:
        sock.sendall(data)
        return read_until_close(sock, timeout)


def split_reply(reply):
    """(status, {lower-case name: value}, body); status 0 when unreadable."""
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


def abort_connection(sock):
    """Closes with a reset instead of an orderly close."""
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    sock.close()


def free_port():
    """A loopback port with nothing listening on it."""
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        return sock.getsockname()[1]


class Target:
    """A scripted target server on a free loopback port. For every
    connection it reads the request head and the body its Content-Length
    announces (until body_wait seconds pass without data), records the
    request, and hands the connection to behaviour(conn, head, body)."""

    def __init__(self, behaviour, body_wait=1.0):
        self.behaviour = behaviour
        self.body_wait = body_wait
        self.listener = socket.socket()
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(1024)
        self.port = self.listener.getsockname()[1]
        self.lock = threading.Lock()
        self.received = []  # (head, body) of every request
        self.running = True
        self.workers = []
        self.acceptor = threading.Thread(target=self._accept, daemon=True)
        self.acceptor.start()

    def _accept(self):
        while self.running:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            worker = threading.Thread(target=self._serve, args=(conn,), daemon=True)
            with self.lock:
                self.workers = [w for w in self.workers if w.is_alive()]
                self.workers.append(worker)
            worker.start()

    def _serve(self, conn):
        try:
            conn.settimeout(30)
            data = b""
            while b"\r\n\r\n" not in data and len(data) < (1 << 20):
                chunk = conn.recv(65536)
                if not chunk:
                    break
                data += chunk
            head, _, body = data.partition(b"\r\n\r\n")
            match = re.search(rb"\r\ncontent-length:\s*(\d+)", head, re.IGNORECASE)
            wanted = int(match.group(1)) if match else 0
            conn.settimeout(self.body_wait)
            try:
                while len(body) < wanted:
                    chunk = conn.recv(65536)
                    if not chunk:
                        break
                    body += chunk
            except socket.timeout:
                pass
            conn.settimeout(30)
            with self.lock:
                self.received.append((head, body))
            self.behaviour(conn, head, body)
        except OSError:
            pass
        finally:
            try:
                conn.close()
            except OSError:
                pass

    def requests(self):
        with self.lock:
            return list(self.received)

    def wait_requests(self, count, timeout=30.0):
        """The requests received, once there are count of them or timeout
        seconds have passed."""
        deadline = time.monotonic() + timeout
        while len(self.requests()) < count and time.monotonic() < deadline:
            time.sleep(0.05)
        return self.requests()

    def stop(self):
        self.running = False
        try:
            self.listener.shutdown(socket.SHUT_RDWR)  # wakes the blocked accept
        except OSError:
            pass
        self.listener.close()
        self.acceptor.join(5)
        with self.lock:
            workers = list(self.workers)
        for worker in workers:
            worker.join(10)


def reply_with(data):
    """A behaviour that sends data and closes."""
    def behaviour(conn, head, body):
        conn.sendall(data)
    return behaviour


def ok_reply(text):
    body = text.encode("latin-1")
    return b"HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nContent-Length: %d\r\n\r\n%s" % (
        len(body), body)


def wait_peer_close(conn, limit):
    """Reads and drops what the peer sends until it closes, at most limit s."""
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
