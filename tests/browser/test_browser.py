"""Headless Chromium loads the demonstration site through the module and
posts its form, in both reply modes; the scripted target records what
arrives, and the host's access log shows which client connections served
the requests."""
import json
import os
import re
import subprocess
import unittest

from harness.gateway import Gateway
from harness.targets import ScriptedTarget

HERE = os.path.dirname(os.path.abspath(__file__))
SITE = os.path.join(HERE, "..", "..", "host", "demo-site")
TYPES = {".html": b"text/html", ".css": b"text/css", ".png": b"image/png"}


def serve_site(raw):
    """The demonstration site as a plain HTTP/1.0 target."""
    method, path = raw.split(b" ", 2)[:2]
    name = path.decode().split("?")[0].lstrip("/") or "index.html"
    file = os.path.join(SITE, name)
    if "/" in name or not os.path.isfile(file):
        return b"HTTP/1.0 404 Not Found\r\nContent-Length: 0\r\n\r\n"
    with open(file, "rb") as content:
        body = content.read()
    kind = TYPES.get(os.path.splitext(name)[1], b"application/octet-stream")
    head = b"HTTP/1.0 200 OK\r\nContent-Type: %s\r\nContent-Length: %d\r\n\r\n" % (kind, len(body))
    return head if method == b"HEAD" else head + body


def client_ports(gateway, start):
    """The client port of each request in the host's access log from line start on."""
    with gateway.host.changed:
        lines = [line for line in gateway.host.lines["stderr"][start:] if line]
    return [line.split()[1].rsplit(":", 1)[1] for line in lines
            if re.match(r"^\d{4}-\d\d-\d\dT\S+Z 127\.0\.0\.1:\d+ [A-Z]+ /", line)]


class BrowserTest(unittest.TestCase):
    def test_page_assets_and_form_through_the_gateway(self):
        for relay in ("Raw", "Headers"):
            with self.subTest(relay=relay):
                self.check_session(relay)

    def check_session(self, relay):
        with ScriptedTarget(serve_site) as target:
            gateway = Gateway()
            try:
                gateway.configure(TargetPort=target.port, Timeout=10, Relay=relay)
                gateway.start()
                start = gateway.host.count("stderr")
                run = subprocess.run(
                    ["node", os.path.join(HERE, "drive.mjs"),
                     f"http://127.0.0.1:{gateway.host.port}/index.html"],
                    capture_output=True, text=True, timeout=90)
                self.assertEqual(run.returncode, 0, run.stderr)
                seen = json.loads(run.stdout.strip().splitlines()[-1])
                gateway.host.wait_line("stderr", r" POST /received\.html 200 ", start=start)
                ports = client_ports(gateway, start)
            finally:
                gateway.close()
            received = target.received

        self.assertEqual(seen["status"], 200)
        self.assertEqual(seen["title"], "DralinISAPI demonstration site")
        self.assertGreater(seen["imageWidth"], 0)
        self.assertNotEqual(seen["styled"], "none")
        self.assertEqual(seen["postedStatus"], 200)
        self.assertTrue(seen["postedUrl"].endswith("/received.html"), seen["postedUrl"])
        self.assertEqual(seen["heading"], "Form received")
        # Raw replies close each connection; with Headers the browser sends
        # later requests on connections kept from earlier ones.
        if relay == "Raw":
            self.assertEqual(len(set(ports)), len(ports), ports)
        else:
            self.assertLess(len(set(ports)), len(ports), ports)

        lines = [raw.split(b"\r\n", 1)[0] for raw in received]
        for wanted in (b"GET /index.html HTTP/1.0", b"GET /style.css HTTP/1.0",
                       b"GET /gateway.png HTTP/1.0", b"POST /received.html HTTP/1.0"):
            self.assertIn(wanted, lines)
        posted = next(raw for raw in received if raw.startswith(b"POST "))
        head, _, body = posted.partition(b"\r\n\r\n")
        self.assertEqual(body, b"name=Grace&text=Hello+%26+welcome")
        self.assertIn(b"\r\nContent-Type: application/x-www-form-urlencoded\r\n", head)
        self.assertIn(b"\r\nContent-Length: %d\r\n" % len(body), head)
        self.assertTrue(head.endswith(b"\r\nHost: 127.0.0.1:%d" % target.port), head[-60:])


if __name__ == "__main__":
    unittest.main(verbosity=2)
