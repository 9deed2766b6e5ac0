"""The host tests' side of the echo module: its variables asked for, its
calls seen in the host's output, and test cases that share one host."""
import os
import re
import time
import unittest

from harness.hosts import Host
from harness.rawhttp import request, split_reply

ECHO_MODULE = os.environ.get("ECHO_MODULE", "")
NO_ENTRY_MODULE = os.environ.get("NO_ENTRY_MODULE", "")
DEMO_SITE = os.environ.get("DEMO_SITE", "")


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
