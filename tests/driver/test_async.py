"""The driver's asynchronous calls, through the asynchronous test extension
(tests/e2e/modules/async_module.cpp): HSE_STATUS_PENDING ended with
HSE_REQ_DONE_WITH_SESSION from the extension's own thread, async writes and
reads with completions that come after the call returned and (with
--completions early) before, a client that leaves mid-reply, and with
--io-completion refuse the same bytes answered synchronously.

    DRALIN_DRIVER=... ASYNC_MODULE=... python3 test_async.py
"""
import os
import re
import shutil
import subprocess
import tempfile
import unittest

from harness.driver import parse_driver_output

DRIVER = os.environ.get("DRALIN_DRIVER", "")
ASYNC_MODULE = os.environ.get("ASYNC_MODULE", "")
ENDED = re.compile(rb"async-module: (\S+) wrote=(\d+) error=(\d+) connected=(\d) on-loop=\d+ early=(\d+)")


def pattern(size):
    block = bytes(range(251))
    return (block * (size // 251 + 1))[:size]


class AsyncDriver(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp()
        self.module = os.path.join(self.folder, "async_module.so")
        shutil.copy(ASYNC_MODULE, self.module)

    def tearDown(self):
        shutil.rmtree(self.folder)

    def run_fixture(self, lines, *flags):
        """(the request's record, {url: (wrote, error, connected, early)})."""
        fixture = os.path.join(self.folder, "request.fixture")
        with open(fixture, "w") as out:
            out.write("\n".join(lines) + "\n")
        output = os.path.join(self.folder, "out")
        done = subprocess.run([DRIVER, *flags, self.module, output, fixture], capture_output=True,
                              timeout=120)
        self.assertEqual(done.returncode, 0, done.stderr[-2000:])
        with open(output, "rb") as data:
            record = parse_driver_output(data.read())[1]
        ends = {m.group(1).decode(): tuple(int(n) for n in m.groups()[1:])
                for m in ENDED.finditer(done.stderr)}
        return record, ends

    def body_of(self, record):
        return record["reply"].partition(b"\r\n\r\n")[2]

    def test_replies_in_each_completion_order_and_synchronously(self):
        body = bytes(os.urandom(150000).hex(), "ascii")[:150000]
        cases = [  # name, fixture lines, expected body
            ("echo", ["var URL=/echo", "var HTTP_X_MODE=echo", "var HTTP_X_PIECE=7000",
                      "body " + body.decode(), "chunks 5000 9000"], body),
            ("echo of no body", ["var URL=/empty", "var HTTP_X_MODE=echo"], b""),
            ("stream", ["var URL=/stream", "var HTTP_X_MODE=stream", "var HTTP_X_SIZE=300000",
                        "var HTTP_X_PIECE=65536"], pattern(300000)),
        ]
        for order in ("late", "early"):
            for name, lines, expected in cases:
                with self.subTest(case=name, completions=order):
                    record, ends = self.run_fixture(lines, "--completions", order)
                    self.assertEqual(self.body_of(record), expected)
                    # PENDING, then the session ended from another thread with
                    # HSE_STATUS_SUCCESS_AND_KEEP_CONN
                    self.assertEqual((record["result"], record["session-result"]), (b"3", b"2"))
                    url = lines[0].split("=", 1)[1]
                    wrote, error, connected, early = ends[url]
                    self.assertEqual((wrote, error, connected), (len(expected), 0, 1))
                    # every completion came before its call returned, or none
                    self.assertEqual(early > 0, order == "early" and len(expected) > 0)
            for name, lines, expected in cases:
                with self.subTest(case=name, io_completion="refuse"):
                    record, _ = self.run_fixture(lines, "--io-completion", "refuse")
                    self.assertEqual(self.body_of(record), expected)
                    self.assertEqual(record["result"], b"2")
                    self.assertNotIn("session-result", record)

    def test_a_second_operation_is_refused_while_one_is_outstanding(self):
        record, _ = self.run_fixture(["var URL=/twice", "var HTTP_X_MODE=twice",
                                      "var HTTP_X_SIZE=1000"])
        self.assertEqual(record["reply"], pattern(1000) + b"second write refused with 87\n")

    def test_a_client_that_leaves_completes_the_write_with_an_error(self):
        for order in ("late", "early"):
            with self.subTest(completions=order):
                record, ends = self.run_fixture(
                    ["var URL=/leave", "var HTTP_X_MODE=stream", "var HTTP_X_SIZE=1000000",
                     "var HTTP_X_PIECE=65536", "client-leaves-after 200000"], "--completions", order)
                wrote, error, connected, _ = ends["/leave"]
                self.assertEqual((error, connected), (64, 0))
                self.assertEqual(len(record["reply"]), 200000)
                self.assertEqual(record["session-result"], b"4")  # HSE_STATUS_ERROR

    def test_is_connected_answers_false_once_the_client_has_left(self):
        # The watch stops at once when IS_CONNECTED is FALSE, else after 10 s.
        record, ends = self.run_fixture(["var URL=/watch", "var HTTP_X_MODE=watch",
                                         "client-leaves-after 0"])
        self.assertEqual(ends["/watch"][:3], (0, 64, 0))


if __name__ == "__main__":
    unittest.main()
