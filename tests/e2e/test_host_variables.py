"""Server variables and the control block, as the echo module sees them."""
import socket
import struct
import unittest

from echolib import ECHO_MODULE, HostTestCase, echo_variables, module_saw
from harness.hosts import software_name
from harness.rawhttp import CLOSE, request, split_reply


class Variables(HostTestCase):
    host_args = (ECHO_MODULE,)

    def test_request_and_server_variables(self):
        names = ["REQUEST_METHOD", "QUERY_STRING", "SCRIPT_NAME", "PATH_INFO", "URL",
                 "SERVER_PORT", "SERVER_PROTOCOL", "SERVER_SOFTWARE", "GATEWAY_INTERFACE",
                 "REMOTE_ADDR", "CONTENT_LENGTH", "CONTENT_TYPE"]
        got = echo_variables(self.host, names, path="/dir/page.html?a=%20b&c",
                             method="POST", body=b"x=1",
                             headers=[("Content-Type", "application/x-www-form-urlencoded")])
        expected = {
            "REQUEST_METHOD": "POST", "QUERY_STRING": "a=%20b&c", "SCRIPT_NAME": "",
            "PATH_INFO": "/dir/page.html", "URL": "/dir/page.html",
            "SERVER_PORT": str(self.host.port), "SERVER_PROTOCOL": "HTTP/1.1",
            "SERVER_SOFTWARE": software_name(), "GATEWAY_INTERFACE": "CGI/1.1",
            "REMOTE_ADDR": "127.0.0.1", "CONTENT_LENGTH": "3",
            "CONTENT_TYPE": "application/x-www-form-urlencoded"}
        for name, value in expected.items():
            with self.subTest(name=name):
                self.assertEqual(got[name], ("ok", len(value) + 1, value))

    def test_remote_port_is_the_clients(self):
        with socket.create_connection(("127.0.0.1", self.host.port), timeout=10) as sock:
            port = sock.getsockname()[1]
            sock.sendall(request("GET", "/", [("X-Vars", "REMOTE_PORT")]))
            data = b""
            while chunk := sock.recv(65536):
                data += chunk
        self.assertIn(f"REMOTE_PORT ok {len(str(port)) + 1} {port}\n".encode(), data)

    def test_absent_variables_fail_with_invalid_index(self):
        # No body, no authentication: these do not exist; nor do unknown names.
        names = ["CONTENT_LENGTH", "CONTENT_TYPE", "REMOTE_USER", "AUTH_TYPE", "NO_SUCH_VAR",
                 "HTTP_NOT_SENT"]
        for buffer in (4096, 1, 0):
            got = echo_variables(self.host, names, buffer=buffer)
            for name in names:
                with self.subTest(name=name, buffer=buffer):
                    self.assertEqual(got[name][:2], ("fail", 1413))

    def test_buffer_sizes(self):
        # QUERY_STRING "abcdef" needs 7 bytes with its NUL.
        cases = [
            (4096, ("ok", 7, "abcdef")),
            (7, ("ok", 7, "abcdef")),
            (6, ("fail", 122, 7)),
            (1, ("fail", 122, 7)),
            (0, ("fail", 122, 7)),
        ]
        for buffer, expected in cases:
            with self.subTest(buffer=buffer):
                got = echo_variables(self.host, ["QUERY_STRING"], path="/?abcdef", buffer=buffer)
                self.assertEqual(got["QUERY_STRING"], expected)

    def test_empty_variables_succeed_with_size_one(self):
        for buffer in (1, 4096):
            got = echo_variables(self.host, ["QUERY_STRING", "SCRIPT_NAME", "HTTP_X_EMPTY"],
                                 headers=[("X-Empty", "")], buffer=buffer)
            for name in ("QUERY_STRING", "SCRIPT_NAME", "HTTP_X_EMPTY"):
                with self.subTest(name=name, buffer=buffer):
                    self.assertEqual(got[name], ("ok", 1, ""))

    def test_header_variables(self):
        headers = [("User-Agent", "probe/1.0"), ("X-Repeated", "one"), ("accept-language", "de"),
                   ("X-Repeated", "two"), ("X-Repeated", "three")]
        got = echo_variables(self.host, ["HTTP_USER_AGENT", "HTTP_X_REPEATED",
                                         "HTTP_ACCEPT_LANGUAGE", "http_user_agent"],
                             headers=headers)
        self.assertEqual(got["HTTP_USER_AGENT"][2], "probe/1.0")
        self.assertEqual(got["http_user_agent"][2], "probe/1.0")
        self.assertEqual(got["HTTP_X_REPEATED"][2], "one, two, three")
        self.assertEqual(got["HTTP_ACCEPT_LANGUAGE"][2], "de")

    def test_values_with_tabs_and_high_bytes_reach_the_module_as_sent(self):
        # Field values may hold tabs and bytes above 0x7F (the old host
        # refused a tab with 400).
        headers = [("X-Tab", "a\tb"), ("X-Obs", "caf\xe9 \xff")]
        got = echo_variables(self.host, ["HTTP_X_TAB", "HTTP_X_OBS", "ALL_RAW"], headers=headers)
        self.assertEqual(got["HTTP_X_TAB"][2], "a\tb")
        self.assertEqual(got["HTTP_X_OBS"][2], "caf\xe9 \xff")
        self.assertIn("X-Tab: a\tb\r\nX-Obs: caf\xe9 \xff\r\n", got["ALL_RAW"][2])

    def test_names_in_any_case_among_many_headers(self):
        # Enough headers that the variables outgrow any small fixed table;
        # names that are prefixes of others, and others differing only in case.
        headers = [(f"X-H{i}", f"v{i}") for i in range(120)] + [("X-H", "short")]
        asked = {"HTTP_X_H7": "v7", "http_x_h7": "v7", "Http_X_H119": "v119",
                 "HTTP_X_H": "short", "http_x_h": "short", "HTTP_X_H11": "v11",
                 "request_method": "GET", "Server_Protocol": "HTTP/1.1"}
        unknown = ["HTTP_X_H120", "HTTP_X_", "HTTP_X_H7_", "X_H7", "HTTP", "", "ALL_HTTPS"]
        got = echo_variables(self.host, list(asked) + unknown + ["all_raw", "All_Http"],
                             headers=headers, buffer=65536)
        for name, value in asked.items():
            with self.subTest(name=name):
                self.assertEqual(got[name], ("ok", len(value) + 1, value))
        for name in unknown:
            with self.subTest(name=name):
                self.assertEqual(got[name][:2], ("fail", 1413))
        self.assertTrue(got["all_raw"][2].startswith("Host: 127.0.0.1\r\nX-H0: v0\r\n"))
        self.assertIn("\nHTTP_X_H119:v119\nHTTP_X_H:short\n", got["All_Http"][2])

    def test_all_http(self):
        headers = [("Host", "example.org"), ("X-Repeated", "one"), ("Accept", "*/*"),
                   ("X-Repeated", "two")]
        got = echo_variables(self.host, ["ALL_HTTP"], headers=headers)
        # X-Vars itself is a header of the request too.
        value = got["ALL_HTTP"][2]
        self.assertEqual(value, "HTTP_HOST:example.org\nHTTP_X_REPEATED:one, two\n"
                                "HTTP_ACCEPT:*/*\nHTTP_X_VARS:ALL_HTTP\n")
        self.assertEqual(got["ALL_HTTP"][1], len(value) + 1)
        small = echo_variables(self.host, ["ALL_HTTP"], headers=headers, buffer=10)
        needed = len(value) + len("HTTP_X_BUFFER:10\n") + 1
        self.assertEqual(small["ALL_HTTP"], ("fail", 122, needed))

    def test_all_raw(self):
        # The headers as sent: names in their own spelling, repeated ones on
        # lines of their own, in order.
        headers = [("Host", "example.org"), ("x-Mixed-Case", "v 1"), ("Cookie", "a=1"),
                   ("Accept", "*/*"), ("Cookie", "b=2"), ("X-Empty", "")]
        got = echo_variables(self.host, ["ALL_RAW"], headers=headers)
        value = got["ALL_RAW"][2]
        self.assertEqual(value, "Host: example.org\r\nx-Mixed-Case: v 1\r\nCookie: a=1\r\n"
                                "Accept: */*\r\nCookie: b=2\r\nX-Empty: \r\n"
                                "X-Vars: ALL_RAW\r\n")
        self.assertEqual(got["ALL_RAW"][1], len(value) + 1)
        small = echo_variables(self.host, ["ALL_RAW"], headers=headers, buffer=10)
        self.assertEqual(small["ALL_RAW"], ("fail", 122, len(value) + len("X-Buffer: 10\r\n") + 1))

    def test_repeated_cookie_headers_join_with_semicolons(self):
        headers = [("Cookie", "a=1"), ("X-Other", "x"), ("Cookie", "b=2; c=3"), ("X-Other", "y")]
        got = echo_variables(self.host, ["HTTP_COOKIE", "HTTP_X_OTHER", "ALL_HTTP"],
                             headers=headers)
        self.assertEqual(got["HTTP_COOKIE"][2], "a=1; b=2; c=3")
        self.assertEqual(got["HTTP_X_OTHER"][2], "x, y")
        self.assertIn("HTTP_COOKIE:a=1; b=2; c=3\n", got["ALL_HTTP"][2])

    def test_header_names_with_an_underscore_are_dropped(self):
        # "Transfer_Encoding" would read as HTTP_TRANSFER_ENCODING; IIS maps it
        # so, and a module would take it for the framing header.
        headers = [("Transfer_Encoding", "chunked"), ("X_Dup", "under"), ("X-Dup", "dash"),
                   ("Content_Length", "5"), ("X_Only", "1")]
        names = ["HTTP_TRANSFER_ENCODING", "HTTP_X_DUP", "HTTP_CONTENT_LENGTH", "CONTENT_LENGTH",
                 "HTTP_X_ONLY", "ALL_HTTP", "ALL_RAW"]
        got = echo_variables(self.host, names, headers=headers)
        for name in ("HTTP_TRANSFER_ENCODING", "HTTP_CONTENT_LENGTH", "CONTENT_LENGTH",
                     "HTTP_X_ONLY"):
            with self.subTest(name=name):
                self.assertEqual(got[name][:2], ("fail", 1413))
        self.assertEqual(got["HTTP_X_DUP"][2], "dash")
        self.assertEqual(got["ALL_HTTP"][2], "HTTP_HOST:127.0.0.1\nHTTP_X_DUP:dash\nHTTP_X_VARS:" +
                         ",".join(names) + "\n")
        self.assertEqual(got["ALL_RAW"][2], "Host: 127.0.0.1\r\nX-Dup: dash\r\nX-Vars: " +
                         ",".join(names) + "\r\n")

    def test_server_name(self):
        cases = [
            ([("Host", "example.com:8123")], "HTTP/1.1", "example.com"),
            ([("Host", "example.com")], "HTTP/1.1", "example.com"),
            ([("Host", "[::1]:8000")], "HTTP/1.1", "[::1]"),
            ([], "HTTP/1.0", "127.0.0.1"),
        ]
        for headers, version, expected in cases:
            with self.subTest(headers=headers):
                got = echo_variables(self.host, ["SERVER_NAME", "SERVER_PROTOCOL"],
                                     headers=headers, version=version)
                self.assertEqual(got["SERVER_NAME"][2], expected)
                self.assertEqual(got["SERVER_PROTOCOL"][2], version)

    def test_control_block(self):
        reply = self.host.exchange(request("POST", "/p/q?x=1", [
            ("X-Mode", "ecb"), ("Content-Type", "text/plain"), ("Content-Length", "4")], b"abcd"))
        status, _, body = split_reply(reply)
        self.assertEqual(status, 200)
        fields = dict(line.split("=", 1) for line in body.decode().splitlines())
        expected = {"cbSize": str(192 if struct.calcsize("P") == 8 else 144),
                    "dwVersion": "00040000", "method": "POST", "query": "x=1",
                    "pathInfo": "/p/q", "pathTranslated": "", "contentType": "text/plain",
                    "total": "4", "available": "4", "status": "200"}
        self.assertEqual(fields, expected)


class PathInfo(HostTestCase):
    """The path as the module gets it: decoded, dot segments resolved."""

    host_args = (ECHO_MODULE,)

    def test_decoding_and_dot_segments(self):
        cases = [
            ("/", "/"),
            ("/a%20b/c", "/a b/c"),
            ("/%41%62%2d", "/Ab-"),
            ("/a+b", "/a+b"),
            ("/a%2Fb", "/a/b"),
            ("/a%25b", "/a%b"),
            ("/a/./b", "/a/b"),
            ("/a/b/../c", "/a/c"),
            ("/a/%2e%2e/c", "/c"),
            ("/a/%2E/c", "/a/c"),
            ("/a/b/..", "/a/"),
            ("/a/.", "/a/"),
            ("/a/b/../../", "/"),
            ("/..a/b..", "/..a/b.."),
            ("/a//b", "/a//b"),
            ("/a/b/", "/a/b/"),
        ]
        for raw, expected in cases:
            with self.subTest(raw=raw):
                got = echo_variables(self.host, ["PATH_INFO", "URL", "QUERY_STRING"],
                                     path=raw + "?q=%2e%2e")
                self.assertEqual(got["PATH_INFO"][2], expected)
                self.assertEqual(got["URL"][2], expected)
                self.assertEqual(got["QUERY_STRING"][2], "q=%2e%2e")

    def test_bad_paths_get_400_and_never_reach_the_module(self):
        cases = ["/../bad-above", "/a/../../bad-above2", "/bad-escape%zz", "/bad-short%4",
                 "/bad-end%", "/bad-nul%00x"]
        start = self.host.count("stderr")
        for raw in cases:
            with self.subTest(raw=raw):
                status, _, _ = split_reply(self.host.exchange(request("GET", raw)))
                self.assertEqual(status, 400)
        self.assertFalse(module_saw(self.host, "bad-", start))


class ScriptName(HostTestCase):
    host_args = ("--script-name", "/gw/", ECHO_MODULE)

    def test_split(self):
        cases = [
            ("/gw", "/gw", ""),
            ("/gw/", "/gw", "/"),
            ("/gw/x/y", "/gw", "/x/y"),
            ("/gw/x/../y", "/gw", "/y"),
            ("/other/../gw/z", "/gw", "/z"),
            ("/g%77/a%20b", "/gw", "/a b"),
        ]
        for raw, script, info in cases:
            with self.subTest(raw=raw):
                got = echo_variables(self.host, ["SCRIPT_NAME", "PATH_INFO", "URL"], path=raw)
                self.assertEqual(got["SCRIPT_NAME"][2], script)
                self.assertEqual(got["PATH_INFO"][2], info)
                self.assertEqual(got["URL"][2], script + info)

    def test_paths_outside_the_prefix_get_404(self):
        start = self.host.count("stderr")
        for raw in ("/gwx-outside", "/outside", "/", "/gw/../outside"):
            with self.subTest(raw=raw):
                status, _, _ = split_reply(self.host.exchange(request("GET", raw, CLOSE)))
                self.assertEqual(status, 404)
        self.assertFalse(module_saw(self.host, "outside", start, prefix="/gw"))


if __name__ == "__main__":
    unittest.main()
