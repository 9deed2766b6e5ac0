"""isapi-host started for a test on a free loopback port, its output
collected line by line."""
import os
import re
import signal
import subprocess
import threading
import time

from harness.rawhttp import exchange

HOST_BINARY = os.environ.get("ISAPI_HOST", "isapi-host")
# The nginx that the host runs (the sanitizer build's preloads their run time).
NGINX_BINARY = os.environ.get("ISAPI_HOST_NGINX", "/usr/sbin/nginx")

# The line the host prints once it accepts connections.
LISTENING = re.compile(r"listening on https?://[^ ]*:(\d+)/")


def software_name():
    """SERVER_SOFTWARE as the host under test gives it: nginx names itself
    ("nginx/1.22.1"), as IIS does ("Microsoft-IIS/10.0")."""
    done = subprocess.run([NGINX_BINARY, "-v"], capture_output=True, text=True, timeout=10)
    return done.stderr.strip().split(": ", 1)[1]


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

    def start(self, timeout=10.0):
        """Waits until the host listens; returns it with its port set."""
        try:
            match = LISTENING.search(self.wait_line("stdout", LISTENING.pattern, timeout))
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
        """Ends the host with sig; returns its exit status. One that does not
        end within timeout seconds is killed, and the wait fails."""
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
