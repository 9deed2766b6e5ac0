"""The host tests' side of the echo module: its variables asked for, its
calls seen in the host's output, and test cases that share one host."""
import contextlib
import os
import re
import shutil
import socket
import subprocess
import tempfile
import time
import unittest

from harness.hosts import HOST_BINARY, NGINX_BINARY, Host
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


@contextlib.contextmanager
def own_nginx(main, http, server):
    """nginx with the module, configured by hand as an administrator would,
    on a free loopback port, in the foreground and one process: the
    directives at the main, http and server level, each of which may name
    %(folder)s, a private folder that goes afterwards. Yields (port,
    folder)."""
    folder = tempfile.mkdtemp()
    module_so = os.path.join(os.path.dirname(HOST_BINARY), "ngx_http_isapi_module.so")
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        port = probe.getsockname()[1]
    temp = " ".join("%s_temp_path %s/%s;" % (kind, folder, kind)
                    for kind in ("client_body", "proxy", "fastcgi", "uwsgi", "scgi"))
    fill = {"folder": folder}
    with open(os.path.join(folder, "nginx.conf"), "w") as conf:
        conf.write("load_module %s;\n%sdaemon off; master_process off;\n%s\n"
                   "pid %s/nginx.pid;\nevents {}\nhttp { %s %s\n"
                   "  server { listen 127.0.0.1:%d; %s } }\n"
                   % (module_so, "user root;\n" if os.geteuid() == 0 else "", main % fill,
                      folder, temp, http % fill, port, server % fill))
    nginx = subprocess.Popen([NGINX_BINARY, "-p", folder, "-c", folder + "/nginx.conf"],
                             stderr=subprocess.PIPE)
    try:
        deadline = time.monotonic() + 10
        while True:
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                break
            except OSError:
                if nginx.poll() is not None or time.monotonic() > deadline:
                    raise AssertionError("nginx did not start: %r" % nginx.stderr.read())
                time.sleep(0.05)
        yield port, folder
    finally:
        nginx.terminate()
        nginx.wait(10)
        nginx.stderr.close()
        shutil.rmtree(folder)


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
