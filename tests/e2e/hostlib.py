"""Starting isapi-host for a test and talking raw HTTP to it."""
import os
import re
import signal
import socket
import subprocess
import threading
import time
import unittest

HOST_BINARY = os.environ.get("ISAPI_HOST", "isapi-host")
ECHO_MODULE = os.environ.get("ECHO_MODULE", "")
NO_ENTRY_MODULE = os.environ.get("NO_ENTRY_MODULE", "")
DEMO_SITE = os.environ.get("DEMO_SITE", "")
VERSION = os.environ.get("ISAPI_HOST_VERSION", os.environ.get("GATEWAY_VERSION", ""))
# The nginx that the host runs (the sanitizer build's preloads their run time).
NGINX_BINARY = os.environ.get("ISAPI_HOST_NGINX", "/usr/sbin/nginx")
# nginx keeps connections open after its own answers and static files; a
# test that reads up to the close asks for one.
CLOSE = [("Connection", "close")]


def dechunked(body):
    """The data of a chunked body."""
    out = b""
    while True:
        size_line, _, body = body.partition(b"\r\n")
        size = int(size_line.split(b";")[0], 16)
        if size == 0:
            return out
        out += body[:size]
        body = body[size + 2:]


def software_name():
    """SERVER_SOFTWARE as the host under test gives it: nginx names itself
    ("nginx/1.22.1"), as IIS does ("Microsoft-IIS/10.0")."""
    done = subprocess.run([NGINX_BINARY, "-v"], capture_output=True, text=True, timeout=10)
    return done.stderr.strip().split(": ", 1)[1]

LISTENING = re.compile(r"listening on https?://[^ ]*:(\d+)/")


class Host:
    """An isapi-host process on a free loopback port, its output collected."""

    def __init__(self, *args, env=None, listen="127.0.0.1:0"):
        self.args = [HOST_BINARY, "--listen", listen, *args]
        self.lines = {"stdout": [], "stderr": []}
        self.changed = threading.Condition()
        self.proc = subprocess.Popen(
            self.args, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
            env=dict(os.environ, **(env or {})))
        self.readers = [threading.Thread(target=self._collect, args=(name, stream), daemon=True)
                        for name, stream in (("stdout", self.proc.stdout),
                                             ("stderr", self.proc.stderr))]
        for reader in self.readers:
            reader.start()
        self.port = None

    def _collect(self, name, stream):
        for raw in stream:
            with self.changed:
                self.lines[name].append(raw.decode("utf-8", "replace").rstrip("\n"))
                self.changed.notify_all()
        with self.changed:
            self.lines[name].append(None)  # end of the stream
            self.changed.notify_all()

    def wait_line(self, stream, pattern, timeout=10.0, start=0):
        """The first line from index start on that matches pattern (a regex)."""
        regex = re.compile(pattern)
        deadline = time.monotonic() + timeout
        with self.changed:
            while True:
                lines = self.lines[stream]
                for line in lines[start:]:
                    if line is not None and regex.search(line):
                        return line
                if None in lines[start:]:
                    raise AssertionError(f"{stream} ended without /{pattern}/: {self.text(stream)}")
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError(f"no /{pattern}/ on {stream}: {self.text(stream)}")
                self.changed.wait(left)

    def text(self, stream):
        with self.changed:
            return "\n".join(line for line in self.lines[stream] if line is not None)

    def count(self, stream):
        with self.changed:
            return len(self.lines[stream])

    def start(self):
        try:
            match = LISTENING.search(self.wait_line("stdout", LISTENING.pattern))
        except AssertionError:
            # A host that does not come up is not left running behind the test.
            if self.proc.poll() is None:
                self.proc.kill()
            self.wait_exit(5)
            raise
        self.port = int(match.group(1))
        return self

    def wait_exit(self, timeout=15.0):
        code = self.proc.wait(timeout)
        for reader in self.readers:
            reader.join(5)
        self.proc.stdout.close()
        self.proc.stderr.close()
        return code

    def stop(self, sig=signal.SIGTERM, timeout=15.0):
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
        try:
            return self.wait_exit(timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.wait_exit(5)
            raise

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        if self.proc.poll() is None:
            self.stop()
        return False

    def exchange(self, data, **kwargs):
        return exchange(self.port, data, **kwargs)


def read_until_close(sock, timeout, limit=None):
    """Everything the peer sends until it closes (or the first limit bytes);
    fails if it does not close in time."""
    deadline = time.monotonic() + timeout
    chunks = []
    total = 0
    while limit is None or total < limit:
        left = deadline - time.monotonic()
        if left <= 0:
            raise AssertionError("connection not closed within %.1fs; got %r"
                                 % (timeout, b"".join(chunks)[:300]))
        sock.settimeout(left)
        try:
            chunk = sock.recv(1 << 20)
        except socket.timeout:
            continue
        except ConnectionResetError:
            break
        if not chunk:
            break
        chunks.append(chunk)
        total += len(chunk)
    return b"".join(chunks)


def read_framed_reply(sock, timeout, head_only=False):
    """One reply from a connection that stays open: the head, then as many
    body bytes as its Content-Length says (none for head_only). Returns
    (reply bytes, bytes read beyond it); fails if it does not arrive in time."""
    deadline = time.monotonic() + timeout
    data = b""

    def more():
        nonlocal data
        left = deadline - time.monotonic()
        if left <= 0:
            raise AssertionError("no whole reply within %.1fs; got %r" % (timeout, data[:300]))
        sock.settimeout(left)
        chunk = sock.recv(65536)
        if not chunk:
            raise AssertionError("connection closed within a reply; got %r" % data[:300])
        data += chunk

    while b"\r\n\r\n" not in data:
        more()
    head_length = data.index(b"\r\n\r\n") + 4
    length = 0
    if not head_only:
        headers = split_reply(data[:head_length])[1]
        length = int(headers.get("content-length", "0"))
    while len(data) < head_length + length:
        more()
    return data[:head_length + length], data[head_length + length:]


def is_closed(sock, timeout):
    """Whether the peer closes the connection within timeout without sending more."""
    sock.settimeout(timeout)
    try:
        return sock.recv(1) == b""
    except socket.timeout:
        return False
    except ConnectionResetError:
        return True


def exchange(port, data, parts=(), half_close=False, timeout=10.0):
    """Sends data (then each of parts: bytes, or a float to pause), optionally
    shuts down the sending side, and returns the reply up to the close."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as sock:
        sock.sendall(data)
        for part in parts:
            if isinstance(part, float):
                time.sleep(part)
            else:
                sock.sendall(part)
        if half_close:
            try:
                sock.shutdown(socket.SHUT_WR)
            except OSError:
                pass  # the host has answered and closed already; its reply is still here
        return read_until_close(sock, timeout)


def split_reply(reply):
    """(status code, {lower-case header: value}, body) of an HTTP reply."""
    head, _, body = reply.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    status = int(lines[0].split(" ")[1])
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers[name.strip().lower()] = value.strip()
    return status, headers, body


def request(method, path, headers=(), body=b"", version="HTTP/1.1"):
    """The bytes of a request; headers is a sequence of (name, value). An
    HTTP/1.1 request without a Host header gets "Host: 127.0.0.1", as every
    client sends it (nginx refuses HTTP/1.1 requests without one)."""
    headers = list(headers)
    if version == "HTTP/1.1" and not any(n.lower() == "host" for n, _ in headers):
        headers.insert(0, ("Host", "127.0.0.1"))
    lines = [f"{method} {path} {version}"] + [f"{n}: {v}" for n, v in headers]
    return ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1") + body


def echo_variables(host, names, path="/", headers=(), buffer=None, version="HTTP/1.1",
                   method="GET", body=b""):
    """Asks the echo module for variables: {name: ("ok", size, value) or ("fail", error, size)}."""
    extra = [("X-Vars", ",".join(names))]
    if buffer is not None:
        extra.append(("X-Buffer", str(buffer)))
    if body:
        extra.append(("Content-Length", str(len(body))))
    reply = host.exchange(request(method, path, list(headers) + extra, body, version))
    status, _, text = split_reply(reply)
    assert status == 200, reply
    result = {}
    for line in text.decode("latin-1").split("\n"):
        if not line:
            continue
        name, outcome, rest = line.split(" ", 2)
        if outcome == "ok":
            size, _, value = rest.partition(" ")
            result[name] = ("ok", int(size), value.replace("\\n", "\n").replace("\\\\", "\\"))
        else:
            error, size = rest.split(" ")
            result[name] = ("fail", int(error), int(size))
    return result


def module_saw(host, marker, start=0, prefix=""):
    """Whether the echo module was called for a URL containing marker, after
    a sentinel request below prefix has passed through (so that earlier calls
    are logged)."""
    sentinel = f"{prefix}/sentinel-{time.monotonic_ns()}"
    reply = host.exchange(request("GET", sentinel, [("X-Mode", "ecb")]))
    assert split_reply(reply)[0] == 200, reply
    host.wait_line("stderr", "echo-module: HttpExtensionProc " + re.escape(sentinel), start=start)
    with host.changed:
        lines = host.lines["stderr"][start:]
    return any(line and line.startswith("echo-module: HttpExtensionProc") and marker in line
               for line in lines)


class HostTestCase(unittest.TestCase):
    """Test cases sharing one host, started with host_args for the class."""

    host_args = ()
    host_env = None

    @classmethod
    def setUpClass(cls):
        cls.host = Host(*cls.host_args, env=cls.host_env).start()

    @classmethod
    def tearDownClass(cls):
        code = cls.host.stop()
        if code != 0:
            raise AssertionError("host ended with %s: %s" % (code, cls.host.text("stderr")[-3000:]))
