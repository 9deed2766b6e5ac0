"""isapi-host --static: the folder server that stands in as a target, and
the demonstration site it serves."""
import html.parser
import os
import shutil
import tempfile
import unittest

from echolib import DEMO_SITE, HostTestCase
from harness.hosts import Host
from harness.rawhttp import CLOSE, request, split_reply


def read(path):
    with open(path, "rb") as f:
        return f.read()


class StaticFolder(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp()
        os.makedirs(os.path.join(cls.folder, "sub dir"))
        cls.files = {
            "index.html": b"<p>top</p>",
            "sub dir/index.html": b"<p>sub</p>",
            "sub dir/all.bin": bytes(range(256)) * 300,
            "notes.txt": b"plain\n",
            "empty.css": b"",
        }
        for name, data in cls.files.items():
            with open(os.path.join(cls.folder, name), "wb") as f:
                f.write(data)
        cls.host = Host("--static", cls.folder, "--max-body", "100000").start()

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.folder)
        assert cls.host.stop() == 0, cls.host.text("stderr")[-3000:]

    def get(self, method, path, headers=(), body=b""):
        return split_reply(self.host.exchange(request(method, path, list(headers) + CLOSE, body)))

    def test_files(self):
        cases = [
            ("/", "index.html", "text/html; charset=utf-8"),
            ("/index.html", "index.html", "text/html; charset=utf-8"),
            ("/sub%20dir/", "sub dir/index.html", "text/html; charset=utf-8"),
            ("/sub%20dir/all.bin", "sub dir/all.bin", "application/octet-stream"),
            ("/sub%20dir/../notes.txt", "notes.txt", "text/plain; charset=utf-8"),
            ("/empty.css", "empty.css", "text/css"),
        ]
        for path, name, content_type in cases:
            with self.subTest(path=path):
                status, headers, body = self.get("GET", path)
                self.assertEqual(status, 200)
                self.assertEqual(body, self.files[name])
                self.assertEqual(headers["content-type"], content_type)
                self.assertEqual(headers["content-length"], str(len(self.files[name])))

    def test_head_sends_the_header_only(self):
        status, headers, body = self.get("HEAD", "/notes.txt")
        self.assertEqual((status, headers["content-length"], body), (200, "6", b""))

    def test_post_gets_the_file(self):
        for headers, body in [([("Content-Length", "9")], b"name=Ada&"),
                              ([("Transfer-Encoding", "chunked")], b"4\r\nname\r\n0\r\n\r\n"),
                              ([("Content-Length", "0")], b"")]:
            with self.subTest(headers=headers):
                status, _, reply = self.get("POST", "/notes.txt", headers, body)
                self.assertEqual((status, reply), (200, b"plain\n"))

    def test_answers_of_the_host(self):
        cases = [
            ("GET", "/missing.html", [], 404),
            ("GET", "/../etc/passwd", [], 400),
            ("GET", "/%2e%2e/etc/passwd", [], 400),
            ("GET", "/sub%20dir", [], 301),
            ("DELETE", "/notes.txt", [], 405),
            ("PUT", "/notes.txt", [("Content-Length", "0")], 405),
            ("POST", "/notes.txt", [("Content-Length", "100001")], 413),
        ]
        for method, path, headers, expected in cases:
            with self.subTest(method=method, path=path):
                status, reply_headers, _ = self.get(method, path, headers)
                self.assertEqual(status, expected)
                if expected == 301:
                    self.assertEqual(reply_headers["location"], "/sub%20dir/")


class LinkCollector(html.parser.HTMLParser):
    def __init__(self):
        super().__init__()
        self.links = []

    def handle_starttag(self, tag, attrs):
        attrs = dict(attrs)
        for key in ("src", "href", "action"):
            if key in attrs and not attrs[key].startswith("/~~"):
                self.links.append((tag, attrs[key]))


class DemoSite(HostTestCase):
    host_args = ("--static", DEMO_SITE)

    def test_every_page_and_what_it_links_to(self):
        seen = set()
        pages = ["/"]
        while pages:
            page = pages.pop()
            status, headers, body = split_reply(self.host.exchange(request("GET", page, CLOSE)))
            self.assertEqual(status, 200, page)
            parser = LinkCollector()
            parser.feed(body.decode())
            for tag, link in parser.links:
                path = "/" + link.lstrip("./") if not link.startswith("/") else link
                if path in seen:
                    continue
                seen.add(path)
                method = "POST" if tag == "form" else "GET"
                status, headers, linked = split_reply(self.host.exchange(
                    request(method, path, [("Content-Length", "8")] + CLOSE, b"name=Ada")))
                self.assertEqual(status, 200, path)
                if path != "/":
                    self.assertEqual(linked, read(os.path.join(DEMO_SITE, path.lstrip("/"))))
                if headers["content-type"].startswith("text/html"):
                    pages.append(path)
        # The start page shows an image, uses a stylesheet and posts a form.
        self.assertTrue({"/gateway.png", "/style.css", "/received.html"} <= seen, seen)


if __name__ == "__main__":
    unittest.main()
