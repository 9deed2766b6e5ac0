"""The reply: WriteClient bytes as they are, the connection closed when the
extension returns, the access log, extension failures and the host's own
answers to malformed requests."""
import re
import socket
import unittest

from hostlib import (ECHO_MODULE, HostTestCase, module_saw, read_until_close, request,
                     split_reply)


class Reply(HostTestCase):
    host_args = (ECHO_MODULE,)

    def test_bytes_relayed_unchanged(self):
        for repeat in (1, 40, 400):
            with self.subTest(repeat=repeat):
                reply = self.host.exchange(request("GET", "/raw", [("X-Mode", "raw"),
                                                                   ("X-Repeat", str(repeat))]))
                self.assertEqual(reply, bytes(range(256)) * repeat)

    def test_connection_closes_when_the_extension_returns(self):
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


class MalformedRequests(HostTestCase):
    host_args = (ECHO_MODULE,)

    def test_malformed_requests_never_reach_the_module(self):
        cases = [
            b"NONSENSE\r\n\r\n",
            b"GET /malformed-header HTTP/1.1\r\nNo colon here\r\n\r\n",
            b"GET /malformed-version HTTP/9.9\r\n\r\n",
            b"GET /malformed-length HTTP/1.1\r\nContent-Length: abc\r\n\r\n",
            b"POST /malformed-both HTTP/1.1\r\nContent-Length: 5\r\n"
            b"Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
            b"POST /malformed-coding HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n",
            b"POST /malformed-lengths HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: 5\r\n"
            b"\r\nabcde",
            b"GET /malformed-many HTTP/1.1\r\n" +
            b"".join(b"X-H%d: v\r\n" % i for i in range(70)) + b"\r\n",
            b"GET /malformed-escape%g0 HTTP/1.1\r\n\r\n",
            b"GET /../malformed-above HTTP/1.1\r\n\r\n",
            b"GET /" + b"malformed-long" * 2000 + b" HTTP/1.1\r\n\r\n",
        ]
        start = self.host.count("stderr")
        for data in cases:
            with self.subTest(request=data[:40]):
                status = split_reply(self.host.exchange(data))[0]
                self.assertGreaterEqual(status, 400)
                self.assertLess(status, 500 if b"HTTP/9.9" not in data else 506)
        self.assertFalse(module_saw(self.host, "malformed", start))

    def test_repeated_equal_lengths_are_one_length(self):
        reply = self.host.exchange(b"POST / HTTP/1.1\r\nX-Vars: CONTENT_LENGTH\r\n"
                                   b"Content-Length: 3\r\nContent-Length: 3\r\n\r\nabc")
        self.assertEqual(split_reply(reply)[2], b"CONTENT_LENGTH ok 2 3\n")


if __name__ == "__main__":
    unittest.main()
