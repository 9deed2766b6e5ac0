"""isapi-host as an administrator runs it: started as root, its workers run
as an unprivileged user; started as such a user with standard error on a
file that user may not open, it starts; an option value longer than nginx's
configuration takes is named."""
import os
import pwd
import subprocess
import tempfile
import time
import unittest
from unittest import mock

from echolib import ECHO_MODULE
from harness.hosts import HOST_BINARY, LISTENING, Host
from harness.rawhttp import exchange, request, split_reply

ROOT = os.geteuid() == 0
# Without the suites' own default (harness sets ISAPI_HOST_USER=root).
PLAIN_ENV = {k: v for k, v in os.environ.items() if k != "ISAPI_HOST_USER"}


def processes_of(parent):
    """(pid, user) of each child of parent."""
    out = subprocess.run(["ps", "-o", "pid=,user=", "--ppid", str(parent)],
                         capture_output=True, text=True, timeout=10).stdout
    return [(int(pid), user) for pid, user in (line.split() for line in out.splitlines())]


def url_of(port, path):
    return split_reply(exchange(port, request("GET", path, [("X-Vars", "URL")])))


@unittest.skipUnless(ROOT, "the workers' user is chosen only when started as root")
class WorkersUser(unittest.TestCase):
    def test_workers_run_as_the_user_chosen(self):
        cases = [  # (options, ISAPI_HOST_USER, the workers' user)
            ((), None, "www-data"),
            (("--user", "nobody"), None, "nobody"),
            ((), "nobody", "nobody"),
            (("--user", "root"), "nobody", "root"),
        ]
        for args, variable, user in cases:
            with self.subTest(args=args, variable=variable), \
                    mock.patch.dict(os.environ, {"ISAPI_HOST_USER": variable or ""}):
                if variable is None:
                    del os.environ["ISAPI_HOST_USER"]
                host = Host(*args, "--workers", "2", ECHO_MODULE)
                with host.start():
                    self.assertEqual(url_of(host.port, "/as-user")[2], b"URL ok 9 /as-user\n")
                    [(master, master_user)] = processes_of(host.proc.pid)
                    deadline = time.monotonic() + 10
                    while len(processes_of(master)) < 2 and time.monotonic() < deadline:
                        time.sleep(0.05)
                    workers = processes_of(master)
                self.assertEqual(master_user, "root")
                self.assertEqual(len(workers), 2, workers)
                self.assertEqual({u for _, u in workers}, {user})


class UserErrors(unittest.TestCase):
    def test_a_user_that_does_not_exist_is_named(self):
        done = subprocess.run([HOST_BINARY, "--listen", "127.0.0.1:0", "--user",
                               "no-such-user-here", ECHO_MODULE],
                              capture_output=True, text=True, timeout=30, env=PLAIN_ENV)
        self.assertEqual(done.returncode, 1)
        self.assertIn("isapi-host: --user: no user 'no-such-user-here'", done.stderr)


def reachable_by_others(path):
    """Whether every folder above path lets other users through, as a user
    the host becomes needs to run it from there."""
    folder = os.path.dirname(os.path.abspath(path))
    while True:
        if not os.stat(folder).st_mode & 0o001:
            return False
        parent = os.path.dirname(folder)
        if parent == folder:
            return True
        folder = parent


@unittest.skipUnless(ROOT, "needs root to start the host as another user")
class StandardErrorOnAFileItCannotOpen(unittest.TestCase):
    def setUp(self):
        if not all(reachable_by_others(p) for p in (HOST_BINARY, ECHO_MODULE)):
            self.skipTest("the build lies in a folder other users cannot enter")

    def test_starts_and_logs_through_the_launcher(self):
        # A root shell's redirection, then a change of user (su, setpriv,
        # a service manager): the descriptor is writable, the file is not
        # the user's to open again, as nginx would open /dev/stderr.
        nobody = pwd.getpwnam("nobody")
        folder = tempfile.mkdtemp()
        self.addCleanup(os.rmdir, folder)
        log = os.path.join(folder, "host.log")
        self.addCleanup(os.remove, log)

        def become_nobody():
            os.setgroups([])
            os.setgid(nobody.pw_gid)
            os.setuid(nobody.pw_uid)

        with open(log, "wb") as err:
            os.chmod(log, 0o600)
            proc = subprocess.Popen([HOST_BINARY, "--listen", "127.0.0.1:0", ECHO_MODULE],
                                    stdout=subprocess.PIPE, stderr=err, env=PLAIN_ENV,
                                    preexec_fn=become_nobody)
        try:
            line = proc.stdout.readline().decode()
            while line and not LISTENING.search(line):
                line = proc.stdout.readline().decode()
            with open(log) as f:
                self.assertTrue(line, "the host did not start: " + f.read())
            port = int(LISTENING.search(line).group(1))
            self.assertEqual(url_of(port, "/unprivileged")[2], b"URL ok 14 /unprivileged\n")
            deadline = time.monotonic() + 10
            while True:
                with open(log) as f:
                    text = f.read()
                if " GET /unprivileged 200 " in text:
                    break
                self.assertLess(time.monotonic(), deadline, text)
                time.sleep(0.05)
        finally:
            proc.terminate()
            code = proc.wait(15)
            proc.stdout.close()
        self.assertEqual(code, 0)


class TooLongForNginx(unittest.TestCase):
    def run_host(self, *args):
        return subprocess.run([HOST_BINARY, "--listen", "127.0.0.1:0", *args],
                              capture_output=True, text=True, timeout=30)

    def test_values_longer_than_nginx_takes_are_named(self):
        cases = [  # (options, the option named)
            (("--script-name", "/" + "a" * 4092, ECHO_MODULE), "--script-name"),
            # "$" is escaped: 2047 characters take 4094 in the configuration
            (("--script-name", "/" + "$" * 2046, ECHO_MODULE), "--script-name"),
            (("/" + "m" * 4100 + ".so",), "MODULE"),
        ]
        for args, name in cases:
            with self.subTest(name=name, length=len(args[-1] if name == "MODULE" else args[1])):
                done = self.run_host(*args)
                self.assertEqual(done.returncode, 2, done.stderr[-500:])
                self.assertIn("isapi-host: %s is too long for nginx's configuration" % name,
                              done.stderr)
                self.assertNotIn("terminating", done.stderr)

    def test_the_longest_value_nginx_takes_still_serves(self):
        prefix = "/" + "a" * 4091
        with Host("--script-name", prefix, ECHO_MODULE) as host:
            status, _, body = url_of(host.port, prefix + "/x")
        self.assertEqual((status, body), (200, b"URL ok %d %s/x\n" % (len(prefix) + 3,
                                                                       prefix.encode())))


if __name__ == "__main__":
    unittest.main()
