"""The reply: WriteClient bytes as they are, the connection closed when the
extension returns, the access log, extension failures and the host's own
answers to malformed requests."""
import re
import socket
import unittest

from echolib import ECHO_MODULE, HostTestCase, module_saw
from harness.rawhttp import is_closed, read_framed_reply, read_until_close, request, split_reply


class Reply(HostTestCase):
    host_args = (ECHO_MODULE,)

    def test_bytes_relayed_unchanged(self):
        for repeat in (1, 40, 400):
            with self.subTest(repeat=repeat):
                reply = self.host.exchange(request("GET", "/raw", [("X-Mode", "raw"),
                                                                   ("X-Repeat", str(repeat))]))
                self.assertEqual(reply, bytes(range(256)) * repeat)

    def test_connection_closes_after_a_raw_reply(self):
        # A keep-alive request on HTTP/1.1: the reply ends with the connection,
        # and a second request on it gets nothing.
        with socket.create_connection(("127.0.0.1", self.host.port), timeout=10) as sock:
            sock.sendall(request("GET", "/", [("X-Vars", "URL"), ("Connection", "keep-alive")]))
            first = read_until_close(sock, 5)
            try:
                sock.sendall(request("GET", "/", [("X-Vars", "URL")]))
                second = read_until_close(sock, 5)
            except (BrokenPipeError, ConnectionResetError):
                second = b""
        self.assertEqual(split_reply(first)[2], b"URL ok 2 /\n")
        self.assertEqual(second, b"")

    def test_server_support_function_answers_false(self):
        reply = self.host.exchange(request("GET", "/", [("X-Mode", "ssf")]))
        self.assertEqual(split_reply(reply)[2], b"ssf=0 error=87\n")

    def test_module_runs_with_a_deep_stack(self):
        reply = self.host.exchange(request("GET", "/", [("X-Mode", "deep")]))
        self.assertEqual(split_reply(reply)[2], b"deep\n")

    def test_access_log(self):
        # (path, headers, logged status, what the client gets)
        cases = [
            ("/logged/ok?q=1", [("X-Vars", "URL")], 200, 200),
            ("/logged/status", [("X-Mode", "raw"), ("X-Status", "404")], 404, None),
            ("/logged/error", [("X-Mode", "error")], 500, 500),
            ("/logged/error-after-write", [("X-Mode", "error"), ("X-Write", "partial")], 500,
             None),
        ]
        for path, headers, logged, answered in cases:
            with self.subTest(path=path):
                start = self.host.count("stderr")
                with socket.create_connection(("127.0.0.1", self.host.port), timeout=10) as sock:
                    client_port = sock.getsockname()[1]
                    sock.sendall(request("GET", path, headers))
                    reply = read_until_close(sock, 10)
                if answered is not None:
                    self.assertEqual(split_reply(reply)[0], answered)
                if path.endswith("after-write"):
                    self.assertEqual(reply, b"partial")
                line = self.host.wait_line("stderr", " GET " + re.escape(path) + " ", start=start)
                self.assertRegex(line, r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ 127\.0\.0\.1:%d GET %s "
                                       r"%d %d \d+\.\d{3}ms$"
                                 % (client_port, re.escape(path), logged, len(reply)))


class HeaderCalls(HostTestCase):
    """HSE_REQ_SEND_RESPONSE_HEADER and _EX: the host's own status line, Date
    and Server before the extension's lines, and the connection kept when the
    extension asks for it, the client allows it and the reply ended where its
    head said."""
    host_args = (ECHO_MODULE,)

    def call(self, sock, path, headers=(), version="HTTP/1.1", method="GET"):
        sock.sendall(request(method, path, [("X-Mode", "header")] + list(headers),
                             version=version))
        reply, extra = read_framed_reply(sock, 10, head_only=method == "HEAD")
        self.assertEqual(extra, b"")
        return reply

    def test_head_written_as_iis_writes_it(self):
        for call in ("ex", "old"):
            with self.subTest(call=call):
                reply = self.host.exchange(request(
                    "GET", "/made", [("X-Mode", "header"), ("X-Call", call),
                                     ("X-Status-Text", "201 Made Here"), ("Connection", "close")]))
                head, _, body = reply.partition(b"\r\n\r\n")
                lines = head.split(b"\r\n")
                self.assertEqual(lines[0], b"HTTP/1.1 201 Made Here")
                # nginx writes its Server line before its Date line.
                server, date = lines[1], lines[2]
                self.assertRegex(date, rb"^Date: (Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d\d "
                                       rb"[A-Z][a-z]{2} \d{4} \d\d:\d\d:\d\d GMT$")
                self.assertEqual(server, b"Server: nginx")
                extension = [b"X-Reply: /made", b"X-Is-Keep: 0", b"Content-Length: 14"]
                # nginx writes the lines it knows (Content-Length) in its own
                # order.
                self.assertEqual(sorted(lines[3:]), sorted([b"Connection: close"] + extension))
                self.assertEqual(body, b"body of /made\n")

    def test_connection_kept_for_the_next_request(self):
        cases = [
            ("HTTP/1.1", [], "ex"),
            ("HTTP/1.1", [("Connection", "keep-alive")], "ex"),
            ("HTTP/1.0", [("Connection", "keep-alive")], "ex"),
            ("HTTP/1.1", [], "old"),
        ]
        for version, headers, call in cases:
            with self.subTest(version=version, headers=headers, call=call):
                with socket.create_connection(("127.0.0.1", self.host.port), timeout=10) as sock:
                    first_port = sock.getsockname()[1]
                    for i in range(3):
                        reply = self.call(sock, "/kept/%d" % i, headers + [("X-Call", call)],
                                          version=version)
                        status, fields, body = split_reply(reply)
                        self.assertEqual(status, 200)
                        self.assertEqual(body, b"body of /kept/%d\n" % i)
                        self.assertEqual(fields["x-is-keep"], "1")
                        self.assertNotIn("close", fields.get("connection", ""))
                        if version == "HTTP/1.0" and call == "ex":
                            self.assertEqual(fields["connection"], "keep-alive")
                    self.assertEqual(sock.getsockname()[1], first_port)

    def test_connection_closed_unless_all_agree(self):
        # Each case: what differs from a kept exchange.
        cases = [
            ("fKeepConn FALSE", [("X-Keep", "0")], "HTTP/1.1"),
            ("return HSE_STATUS_SUCCESS", [("X-Return", "success")], "HTTP/1.1"),
            ("client says close", [("Connection", "close")], "HTTP/1.1"),
            ("HTTP/1.0 client", [], "HTTP/1.0"),
            ("body shorter than its length", [("X-Short", "1")], "HTTP/1.1"),
        ]
        # (nginx frames a reply without a length itself, chunked for
        # HTTP/1.1, so such a connection can stay.)
        for name, headers, version in cases:
            with self.subTest(name):
                with socket.create_connection(("127.0.0.1", self.host.port), timeout=10) as sock:
                    sock.sendall(request("GET", "/closed", [("X-Mode", "header")] + headers,
                                         version=version))
                    reply = read_until_close(sock, 10)
                status, fields, body = split_reply(reply)
                self.assertEqual(status, 200)
                self.assertTrue(body.startswith(b"body of /closed"))

    def test_bodiless_replies_keep_the_connection(self):
        with socket.create_connection(("127.0.0.1", self.host.port), timeout=10) as sock:
            for i in range(2):
                reply = self.call(sock, "/nothing/%d" % i, [("X-Status-Text", "304 Not Modified"),
                                                            ("X-No-Length", "1")])
                self.assertEqual(split_reply(reply)[0], 304)
                reply = self.call(sock, "/head/%d" % i, method="HEAD")
                self.assertEqual(split_reply(reply)[1]["content-length"], "16")
            self.assertFalse(is_closed(sock, 0.3))
        # A body after a head that cannot have one would be read as the next
        # reply: the host closes instead (nginx also drops the body).
        with socket.create_connection(("127.0.0.1", self.host.port), timeout=10) as sock:
            sock.sendall(request("GET", "/forced", [
                ("X-Mode", "header"), ("X-Status-Text", "304 Not Modified"), ("X-No-Length", "1"),
                ("X-Force-Body", "1")]))
            reply = read_until_close(sock, 10)
        self.assertTrue(reply.endswith(b"\r\n\r\n"))

    def test_unread_body_is_never_taken_for_requests(self):
        # The extension reads only the read-ahead; requests inside the rest of
        # the body must not run when the connection is kept.
        body = request("GET", "/smuggled", [("X-Mode", "header")]) * 4000
        start = self.host.count("stderr")
        with socket.create_connection(("127.0.0.1", self.host.port), timeout=10) as sock:
            sock.sendall(request("POST", "/carrier", [("X-Mode", "header"),
                                                      ("Content-Length", str(len(body)))], body))
            self.assertEqual(split_reply(read_framed_reply(sock, 10)[0])[2], b"body of /carrier\n")
            reply = self.call(sock, "/next")
            self.assertEqual(split_reply(reply)[2], b"body of /next\n")
        self.assertFalse(module_saw(self.host, "/smuggled", start))

    def test_refused_header_calls(self):
        reply = self.host.exchange(request("GET", "/twice", [("X-Mode", "header"), ("X-Twice", "1")]))
        self.assertEqual(split_reply(reply)[2], b"again=0 error=87\n")
        reply = self.host.exchange(request("GET", "/bad-status", [
            ("X-Mode", "header"), ("X-Status-Text", "inject")]))
        self.assertNotIn(b"X-Injected", reply)
        self.assertEqual(split_reply(reply)[2], b"refused error=87\n")


class MalformedRequests(HostTestCase):
    host_args = (ECHO_MODULE,)

    def test_malformed_requests_never_reach_the_module(self):
        # Each with a Host header, so that nginx refuses it for its own fault.
        cases = [
            b"NONSENSE\r\n\r\n",
            b"GET /malformed-header HTTP/1.1\r\nHost: h\r\nNo colon here\r\n\r\n",
            b"GET /malformed-version HTTP/9.9\r\nHost: h\r\n\r\n",
            b"GET /malformed-length HTTP/1.1\r\nHost: h\r\nContent-Length: abc\r\n\r\n",
            b"POST /malformed-both HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n"
            b"Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
            b"POST /malformed-coding HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip\r\n\r\n",
            b"POST /malformed-lengths HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n"
            b"Content-Length: 5\r\n\r\nabcde",
            b"GET /malformed-escape%g0 HTTP/1.1\r\nHost: h\r\n\r\n",
            b"GET /../malformed-above HTTP/1.1\r\nHost: h\r\n\r\n",
            b"GET /" + b"malformed-long" * 2000 + b" HTTP/1.1\r\nHost: h\r\n\r\n",
        ]
        start = self.host.count("stderr")
        for data in cases:
            with self.subTest(request=data[:40]):
                status = split_reply(self.host.exchange(data))[0]
                self.assertGreaterEqual(status, 400)
                # nginx answers a transfer coding it does not know with 501.
                self.assertLess(status, 506 if b"HTTP/9.9" in data or b"gzip" in data else 500)
        self.assertFalse(module_saw(self.host, "malformed", start))

    def test_many_headers_all_reach_the_module(self):
        # nginx limits the size of a head, not the number of its lines: all
        # 70 reach the module.
        many = b"".join(b"X-H%d: v\r\n" % i for i in range(70))
        reply = self.host.exchange(b"GET /many HTTP/1.1\r\nHost: h\r\nX-Vars: HTTP_X_H69\r\n" +
                                   many + b"\r\n")
        self.assertEqual(split_reply(reply)[2], b"HTTP_X_H69 ok 2 v\n")

    def test_repeated_lengths_are_refused(self):
        # nginx refuses any repeated Content-Length, equal or not.
        reply = self.host.exchange(b"POST / HTTP/1.1\r\nHost: h\r\nX-Vars: CONTENT_LENGTH\r\n"
                                   b"Content-Length: 3\r\nContent-Length: 3\r\n\r\nabc")
        self.assertEqual(split_reply(reply)[0], 400)


if __name__ == "__main__":
    unittest.main()
