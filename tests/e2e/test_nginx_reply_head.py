"""The reply heads an extension hands to nginx, read by nginx's own parsers:
what they reject is refused (502 while nothing has gone out), lengths that
differ are refused, a chunked transfer coding frames the body; and the
failures nginx sees, and the extension's log texts, in nginx's error log."""
import os
import re
import socket
import time
import unittest

from echolib import ECHO_MODULE, HostTestCase, own_nginx
from harness.rawhttp import (dechunked, is_closed, read_framed_reply, read_until_close, request,
                             split_reply)


def script(path, head=None, body="", status=None, cuts=None, logs=None, ret=None, close=True):
    """A request for the echo module's script mode."""
    headers = [("X-Mode", "script")] + ([("Connection", "close")] if close else [])
    for name, value in (("X-Head", head), ("X-Status-Text", status), ("X-Body", body),
                        ("X-Cuts", cuts), ("X-Log", logs), ("X-Return", ret)):
        if value:
            headers.append((name, value))
    return request("GET", path, headers)


class HeaderCallHeads(HostTestCase):
    """Header calls over HTTP/1.1 through isapi-host."""
    host_args = (ECHO_MODULE,)

    def test_heads_nginx_refuses_get_502_and_none_of_their_lines(self):
        # (name, status, header text)
        cases = [
            ("lengths that differ", None, r"X-Mark: 1\r\nContent-Length: 49\r\nContent-Length: 5\r\n\r\n"),
            ("lengths that differ, short first", None, r"X-Mark: 1\r\nContent-Length: 5\r\nContent-Length: 50\r\n\r\n"),
            ("length not a number", None, r"X-Mark: 1\r\nContent-Length: 5x\r\n\r\n"),
            ("a coding other than chunked", None, r"X-Mark: 1\r\nTransfer-Encoding: gzip\r\n\r\n"),
            ("codings repeated", None, r"X-Mark: 1\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n"),
            ("a line without a colon", None, r"X-Mark: 1\r\nNo colon here\r\n\r\n"),
            ("a NUL in a value", None, r"X-Mark: 1\r\nX-Bad: a\0b\r\n\r\n"),
            ("a bare CR in a value", None, r"X-Mark: 1\r\nX-Bad: a\rb\r\n\r\n"),
            ("a name with a space", None, r"X-Mark: 1\r\nX Bad: 1\r\n\r\n"),
            ("a status that is no number", "abc", r"X-Mark: 1\r\n\r\n"),
            ("a status below 100", "099 Low", r"X-Mark: 1\r\n\r\n"),
            ("a status of two digits", "20 OK", r"X-Mark: 1\r\n\r\n"),
        ]
        for name, status, head in cases:
            with self.subTest(name):
                reply = self.host.exchange(script("/refused", head, "hello", status=status))
                code, fields, body = split_reply(reply)
                self.assertEqual(code, 502, reply[:300])
                self.assertNotIn("x-mark", fields)
                self.assertNotIn(b"hello", body)

    def test_lengths_and_codings_that_frame_the_body(self):
        # (name, header text, body the extension writes, body the client gets)
        cases = [
            ("equal lengths count once", r"Content-Length: 5\r\nContent-Length: 5\r\n\r\n",
             "hello", b"hello"),
            ("chunked frames, the length is dropped",
             r"Content-Length: 49\r\nTransfer-Encoding: chunked\r\n\r\n",
             r"5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n", b"hello world"),
            ("bytes after the last chunk are dropped", r"Transfer-Encoding: Chunked\r\n\r\n",
             r"5\r\nhello\r\n0\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nPOISON",
             b"hello"),
            ("bare LF line ends", r"Content-Length: 5\nX-Second: 2\n\n", "hello", b"hello"),
            ("a last line without its end", r"X-Second: 2\r\nContent-Length: 5", "hello",
             b"hello"),
        ]
        for name, head, body, expected in cases:
            with self.subTest(name):
                with socket.create_connection(("127.0.0.1", self.host.port), timeout=10) as sock:
                    for i in range(2):
                        # chunks cut across their size lines and ends
                        sock.sendall(script("/framed/%d" % i, head, body, cuts="1,3,4,9,12",
                                            close=False))
                        reply, extra = self.read_reply(sock)
                        code, fields, got = split_reply(reply)
                        self.assertEqual(code, 200, reply[:300])
                        self.assertEqual(got, expected)
                        self.assertNotEqual(fields.get("content-length"), "49")
                        if "X-Second" in head:
                            self.assertEqual(fields["x-second"], "2")
                        self.assertEqual(extra, b"")
                    # the next request on the connection got its own reply
                    self.assertFalse(is_closed(sock, 0.2))

    def read_reply(self, sock):
        """One reply, framed by its length or its chunked coding."""
        data = b""
        deadline = time.monotonic() + 10
        while True:
            if b"\r\n\r\n" in data:
                head, _, rest = data.partition(b"\r\n\r\n")
                fields = split_reply(head + b"\r\n\r\n")[1]
                if "content-length" in fields and len(rest) >= int(fields["content-length"]):
                    length = int(fields["content-length"])
                    return head + b"\r\n\r\n" + rest[:length], rest[length:]
                if fields.get("transfer-encoding") == "chunked" and rest.endswith(b"0\r\n\r\n"):
                    return head + b"\r\n\r\n" + dechunked(rest), b""
            self.assertLess(time.monotonic(), deadline, data[:300])
            sock.settimeout(max(deadline - time.monotonic(), 0.01))
            chunk = sock.recv(65536)
            self.assertTrue(chunk, data[:300])
            data += chunk

    def test_chunked_body_that_breaks_leaves_the_reply_unfinished(self):
        # The client sees a reply that stops: never the last chunk that
        # would make it look complete, and the connection closes.
        cases = [
            ("a size that is not hexadecimal", r"5\r\nhello\r\nZZ\r\nmore\r\n0\r\n\r\n"),
            ("a chunk without its CR LF", r"5\r\nhelloXX6\r\n world\r\n0\r\n\r\n"),
            ("no last chunk", r"5\r\nhello\r\n"),
        ]
        for name, body in cases:
            with self.subTest(name):
                with socket.create_connection(("127.0.0.1", self.host.port), timeout=10) as sock:
                    sock.sendall(script("/broken", r"Transfer-Encoding: chunked\r\n\r\n", body))
                    reply = read_until_close(sock, 10)
                head, _, rest = reply.partition(b"\r\n\r\n")
                self.assertTrue(head.startswith(b"HTTP/1.1 200"), reply[:300])
                self.assertIn(b"hello", rest)
                self.assertFalse(rest.endswith(b"0\r\n\r\n"), rest)


def read_log(path, pattern, timeout=10.0):
    """The lines of the log file at path that match pattern, once one does."""
    deadline = time.monotonic() + timeout
    while True:
        with open(path, encoding="utf-8", errors="replace") as log:
            lines = [line.rstrip("\n") for line in log if re.search(pattern, line)]
        if lines or time.monotonic() > deadline:
            return lines
        time.sleep(0.05)


class ErrorLog(unittest.TestCase):
    """nginx configured by hand with its error log at info, as an
    administrator would, and $isapi_log_parameter in its access log."""

    @classmethod
    def setUpClass(cls):
        cls.nginx = own_nginx(
            "error_log %(folder)s/error.log info;",
            "log_format params '$request_uri [$isapi_log_parameter]';"
            " access_log %(folder)s/access.log params;",
            "location / { isapi %s; }" % ECHO_MODULE)
        cls.port, cls.folder = cls.nginx.__enter__()
        cls.error_log = os.path.join(cls.folder, "error.log")
        cls.access_log = os.path.join(cls.folder, "access.log")

    @classmethod
    def tearDownClass(cls):
        cls.nginx.__exit__(None, None, None)

    def exchange(self, data):
        with socket.create_connection(("127.0.0.1", self.port), timeout=10) as sock:
            sock.sendall(data)
            return read_until_close(sock, 10)

    def one_line(self, level, message, path):
        """The one error-log line of level for the request of path."""
        pattern = r"\[%s\] .*%s.*request: \"GET %s HTTP/1\.1\"" % (level, message, re.escape(path))
        lines = read_log(self.error_log, pattern)
        self.assertEqual(len(lines), 1, lines or open(self.error_log).read()[-3000:])
        return lines[0]

    def test_refused_reply_is_an_error_naming_request_and_reason(self):
        reply = self.exchange(script("/log/refused", r"Content-Length: 49\r\nContent-Length: 5\r\n\r\n",
                                     "hello"))
        self.assertEqual(split_reply(reply)[0], 502)
        self.one_line("error", "reply refused: Content-Length values that differ", "/log/refused")

    def test_refusal_mid_reply_is_an_error_too(self):
        # What is refused in the middle of a reply is logged the same way.
        self.exchange(script("/log/chunk", r"Transfer-Encoding: chunked\r\n\r\n",
                             r"5\r\nhello\r\nZZ\r\n"))
        self.one_line("error", "reply refused: a malformed chunk", "/log/chunk")

    def test_hse_status_error_is_an_error(self):
        reply = self.exchange(script("/log/failed", ret="error"))
        self.assertEqual(split_reply(reply)[0], 500)
        self.one_line("error", "ISAPI extension returned HSE_STATUS_ERROR", "/log/failed")

    def test_client_gone_mid_reply_is_info(self):
        with socket.create_connection(("127.0.0.1", self.port), timeout=10) as sock:
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 65536)
            sock.sendall(request("GET", "/log/leaves", [("X-Mode", "pieces"),
                                                        ("X-Pieces", "4096"), ("X-Size", "65536")]))
            self.assertTrue(sock.recv(65536).startswith(b"HTTP/1.0 200 OK\r\n"))
        self.one_line("info", "client went away mid-reply", "/log/leaves")

    def test_log_parameter_in_error_log_and_variable(self):
        self.exchange(script("/log/texts", r"Content-Length: 2\r\n\r\n", "ok",
                             logs=r"first|second\twith a tab"))
        self.one_line("warn", 'ISAPI extension log: "first"', "/log/texts")
        self.one_line("warn", 'ISAPI extension log: "second with a tab"', "/log/texts")
        self.exchange(script("/log/none", r"Content-Length: 2\r\n\r\n", "ok"))
        lines = read_log(self.access_log, r"^/log/none ")
        self.assertEqual(lines, ["/log/none [-]"])
        self.assertEqual(read_log(self.access_log, r"^/log/texts "),
                         ["/log/texts [first; second with a tab]"])


if __name__ == "__main__":
    unittest.main()
