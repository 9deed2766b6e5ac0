"""scripts/run on ports of its command line: it says which it uses, serves
the demonstration site through the gateway there, and stops all it started."""
import os
import queue
import signal
import socket
import subprocess
import threading
import time
import unittest

from harness.hosts import HOST_BINARY
from harness.ports import free_port
from harness.rawhttp import exchange, request, split_reply

REPO = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
RUN = os.path.join(REPO, "scripts", "run")
SETTINGS = os.path.join(REPO, "build", "DralinISAPI.ini")
# scripts/run serves what scripts/build leaves in build/: only that build.
SAME_BUILD = os.path.dirname(os.path.abspath(HOST_BINARY)) == os.path.join(REPO, "build")


def answers(port):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=1).close()
        return True
    except OSError:
        return False


class RunScript(unittest.TestCase):
    def test_bad_ports_are_refused_before_anything_starts(self):
        cases = [("--port",), ("--port", "0"), ("--target-port", "70000"), ("--port", "x1"),
                 ("--bogus",), ("--port", "9001", "--target-port", "9001")]
        for args in cases:
            with self.subTest(args=args):
                done = subprocess.run([RUN, *args], capture_output=True, text=True, timeout=30)
                self.assertEqual(done.returncode, 2, done.stderr)
                self.assertIn("run: ", done.stderr)
                self.assertNotIn("the gateway on port", done.stdout)

    @unittest.skipUnless(SAME_BUILD, "scripts/run serves build/, not this build")
    def test_serves_on_the_ports_given_and_stops_all_it_started(self):
        port, target = free_port(), free_port()
        saved = open(SETTINGS, "rb").read() if os.path.exists(SETTINGS) else None
        self.addCleanup(self.restore, saved)
        proc = subprocess.Popen([RUN, "--port", str(port), "--target-port", str(target)],
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                start_new_session=True)
        lines = queue.Queue()
        reader = threading.Thread(target=lambda: [lines.put(l.decode()) for l in proc.stdout],
                                  daemon=True)
        reader.start()
        seen = []
        try:
            deadline = time.monotonic() + 240  # includes scripts/build
            while not any("Ctrl-C stops" in line for line in seen):
                left = deadline - time.monotonic()
                self.assertGreater(left, 0, "".join(seen))
                try:
                    seen.append(lines.get(timeout=left))
                except queue.Empty:
                    pass
                self.assertIsNone(proc.poll(), "".join(seen))
            text = "".join(seen)
            self.assertIn("run: the gateway on port %d, the target on port %d\n" % (port, target),
                          text)
            self.assertIn("http://127.0.0.1:%d/~~info" % port, text)
            self.assertIn("http://127.0.0.1:%d/ " % target, text)
            status, _, body = split_reply(exchange(port, request("GET", "/")))
            self.assertEqual(status, 200)
            self.assertIn(b"<title>DralinISAPI demonstration site", body)
        finally:
            proc.send_signal(signal.SIGTERM)
            proc.wait(30)
            reader.join(5)
            proc.stdout.close()
        for p in (port, target):
            self.assertFalse(answers(p), "port %d still answers" % p)

    @staticmethod
    def restore(saved):
        if saved is None:
            if os.path.exists(SETTINGS):
                os.remove(SETTINGS)
        else:
            with open(SETTINGS, "wb") as f:
                f.write(saved)


if __name__ == "__main__":
    unittest.main()
