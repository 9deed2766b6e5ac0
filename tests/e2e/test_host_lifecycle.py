"""Start and stop: the module's version at start, TerminateExtension at a
clean stop, refusal of modules that cannot be used, the command line."""
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time
import unittest

from echolib import ECHO_MODULE, NO_ENTRY_MODULE
from harness.hosts import HOST_BINARY, Host
from harness.rawhttp import request, split_reply


def run_host(*args, env=None):
    """Runs the host to its end: (exit status, stdout, stderr)."""
    done = subprocess.run([HOST_BINARY, *args], capture_output=True, text=True, timeout=30,
                          env=dict(os.environ, **(env or {})))
    return done.returncode, done.stdout, done.stderr


def read_proc(pid, name):
    """/proc/PID/NAME, or b"" once the process is gone."""
    try:
        with open(f"/proc/{pid}/{name}", "rb") as file:
            return file.read()
    except OSError:
        return b""


def descendants(pid):
    """The processes descended from pid (nginx's master and workers)."""
    children = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            stat = read_proc(entry, "stat")
            if stat:
                children.setdefault(int(stat.rsplit(b")", 1)[1].split()[1]), []).append(int(entry))
    found, waiting = [], list(children.get(pid, ()))
    while waiting:
        found.append(waiting.pop())
        waiting.extend(children.get(found[-1], ()))
    return found


class Lifecycle(unittest.TestCase):
    def test_start_prints_the_module_description_and_version(self):
        with Host(ECHO_MODULE) as host:
            line = host.wait_line("stdout", "module")
        self.assertIn(ECHO_MODULE, line)
        self.assertIn('"isapi-host echo test module"', line)
        self.assertIn("version 4.2", line)

    def test_signals_stop_cleanly_after_requests_in_progress(self):
        for sig in (signal.SIGTERM, signal.SIGINT):
            with self.subTest(signal=sig.name):
                host = Host(ECHO_MODULE).start()
                replies = []

                def held_request():
                    replies.append(host.exchange(request("GET", "/held", [("X-Mode", "hold"),
                                                                         ("X-Ms", "600")])))

                client = threading.Thread(target=held_request)
                client.start()
                host.wait_line("stderr", "HttpExtensionProc /held")
                host.proc.send_signal(sig)
                host.wait_line("stdout", "stopping")
                # nginx stops listening at once; the held request goes on.
                deadline = time.monotonic() + 5
                while True:
                    try:
                        socket.create_connection(("127.0.0.1", host.port), timeout=2).close()
                    except OSError:
                        break
                    self.assertLess(time.monotonic(), deadline)
                    time.sleep(0.05)
                self.assertEqual(host.wait_exit(), 0)
                client.join(10)
                self.assertEqual(split_reply(replies[0])[2], b"held\n")
                stderr = host.text("stderr").splitlines()
                # TerminateExtension ran once, after the held request was served.
                terminate = [i for i, line in enumerate(stderr)
                             if line == "echo-module: TerminateExtension 2"]
                served = [i for i, line in enumerate(stderr) if " GET /held 200 " in line]
                self.assertEqual(len(terminate), 1, stderr)
                self.assertLess(served[0], terminate[0])
                self.assertIn("isapi-host: stopped", host.text("stdout"))
                with self.assertRaises(OSError):
                    socket.create_connection(("127.0.0.1", host.port), timeout=2).close()

    def test_a_worker_that_dies_makes_the_stop_fail(self):
        # A worker that ends by a signal (a crash, a sanitizer's abort) lost
        # the requests it had: nginx starts another, and the host still
        # serves, but its exit status says so.
        host = Host(ECHO_MODULE).start()
        try:
            workers = [pid for pid in descendants(host.proc.pid)
                       if read_proc(pid, "cmdline").startswith(b"nginx: worker process")]
            self.assertEqual(len(workers), 1, workers)
            os.kill(workers[0], signal.SIGKILL)
            host.wait_line("stderr", f"worker process {workers[0]} exited on signal 9")
            reply = host.exchange(request("GET", "/after", [("X-Vars", "URL")]))
            self.assertEqual(split_reply(reply)[2], b"URL ok 7 /after\n")
        finally:
            code = host.stop()
        self.assertEqual(code, 1)
        self.assertIn("a worker process ended abnormally", host.text("stderr"))

    def test_modules_that_cannot_be_used(self):
        folder = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, folder)
        not_a_module = os.path.join(folder, "text.so")
        with open(not_a_module, "w") as f:
            f.write("not a shared object\n")
        missing = os.path.join(folder, "missing.so")
        cases = [
            (NO_ENTRY_MODULE, {}, ["HttpExtensionProc"]),
            (missing, {}, []),
            (not_a_module, {}, []),
            (ECHO_MODULE, {"ECHO_MODULE_REFUSE": "1"}, ["GetExtensionVersion"]),
        ]
        for module, env, names in cases:
            with self.subTest(module=os.path.basename(module), env=env):
                code, stdout, stderr = run_host("--listen", "127.0.0.1:0", module, env=env)
                self.assertNotEqual(code, 0)
                self.assertIn(module, stderr)
                for name in names:
                    self.assertIn(name, stderr)
                self.assertNotIn("listening", stdout)

    def test_a_busy_port_is_an_error(self):
        with socket.socket() as busy:
            busy.bind(("127.0.0.1", 0))
            busy.listen(1)
            port = busy.getsockname()[1]
            code, _, stderr = run_host("--listen", f"127.0.0.1:{port}", ECHO_MODULE)
        self.assertNotEqual(code, 0)
        self.assertIn(f"cannot listen on 127.0.0.1:{port}", stderr)
        # The host binds before anything loads the module.
        self.assertNotIn("GetExtensionVersion", stderr)

    def test_help(self):
        code, stdout, _ = run_host("--help")
        self.assertEqual(code, 0)
        for option in ("--listen ADDR:PORT", "--script-name PREFIX", "--threads N",
                       "--static DIR", "--max-body BYTES", "MODULE"):
            self.assertIn(option, stdout)

    def test_bad_command_lines(self):
        cases = [
            ([], "no MODULE"),
            (["--threads", "0", ECHO_MODULE], "--threads"),
            (["--threads", "many", ECHO_MODULE], "--threads"),
            (["--workers", "0", ECHO_MODULE], "--workers"),
            (["--listen", "8000", ECHO_MODULE], "--listen"),
            (["--listen", "[::1", ECHO_MODULE], "--listen"),
            (["--listen", "127.0.0.1:70000", ECHO_MODULE], "--listen"),
            (["--max-body", "-1", ECHO_MODULE], "--max-body"),
            (["--script-name", "gw", ECHO_MODULE], "--script-name"),
            (["--bogus", ECHO_MODULE], "--bogus"),
            (["--static", "/tmp", ECHO_MODULE], "--static"),
            ([ECHO_MODULE, ECHO_MODULE], "more than one"),
            (["--listen"], "needs a value"),
        ]
        for args, reason in cases:
            with self.subTest(args=args):
                code, stdout, stderr = run_host(*args)
                self.assertEqual(code, 2)
                self.assertIn(reason, stderr)
                self.assertIn("usage:", stderr)

    def test_threads_serve_requests_side_by_side(self):
        # Four requests that each take 400 ms finish together on four threads.
        with Host("--threads", "4", ECHO_MODULE) as host:
            replies = []
            clients = [threading.Thread(target=lambda: replies.append(host.exchange(
                request("GET", "/", [("X-Mode", "hold"), ("X-Ms", "400")])))) for _ in range(4)]
            started = time.monotonic()
            for client in clients:
                client.start()
            for client in clients:
                client.join(10)
            elapsed = time.monotonic() - started
        self.assertEqual([split_reply(r)[2] for r in replies], [b"held\n"] * 4)
        self.assertLess(elapsed, 1.2)


if __name__ == "__main__":
    unittest.main()
