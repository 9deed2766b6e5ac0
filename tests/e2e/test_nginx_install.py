"""The README's nginx part, run as written against Debian's own nginx and
its own nginx.conf, and the upgrade of the extension while that nginx
serves under load.

The steps are taken from the README itself, so that they cannot drift from
what is tested. They run on this machine's Debian nginx with a private copy
of /etc/nginx; only paths and ports are replaced: /etc/nginx,
/usr/lib/nginx/modules, /srv/gw, the pid file and the log folder by folders
of a private root, port 80 and the target's 8080 by free loopback ports,
`nginx` by Debian's nginx told the private nginx.conf, and `apt-get install
nginx` by a check that the package is installed. The one addition is a
conf.d file with the temporary folders, which Debian's nginx has compiled in
below /var/lib/nginx."""
import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time
import unittest

from echolib import ECHO_MODULE
from harness.hosts import HOST_BINARY, NGINX_BINARY
from harness.ports import free_port
from harness.rawhttp import read_until_close, request, split_reply
from harness.targets import ScriptedTarget, ok_reply

README = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "README.md")
BUILD = os.path.dirname(os.path.abspath(HOST_BINARY))
GATEWAY = os.path.join(BUILD, "DralinISAPI.so")
TARGET_BODY = b"the target behind the README's nginx"
ECHOED = b"URL ok 8 /~~echo\n"  # what the echo module answers to the load
LOAD_CLIENTS = 4


def readme_steps():
    """The shell blocks of the README's nginx part: installing, upgrading."""
    with open(README) as readme:
        text = readme.read()
    section = text[text.index("## On Linux: nginx\n"):]
    section = section[:section.index("\n## ", 1)]
    return re.findall(r"```sh\n(.*?)```", section, re.S)


def get(port, path="/", timeout=10.0):
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as sock:
        sock.sendall(request("GET", path, [("X-Vars", "URL"), ("Connection", "close")]))
        return split_reply(read_until_close(sock, timeout))


class Load(threading.Thread):
    """One client asking for /~~echo over and over, noting which extension
    answered (the echo module or the gateway) and every failure."""

    def __init__(self, port):
        super().__init__(daemon=True)
        self.port = port
        self.seen = []        # "echo" or "gateway", in order
        self.failures = []
        self.done = threading.Event()

    def run(self):
        deadline = time.monotonic() + 60
        while not self.done.is_set() and time.monotonic() < deadline:
            try:
                status, _, body = get(self.port, "/~~echo", timeout=5)
            except (OSError, AssertionError) as error:
                self.failures.append(repr(error))
                continue
            if status != 200:
                self.failures.append((status, body[:200]))
            elif body == ECHOED:
                self.seen.append("echo")
            elif b"GET /~~echo HTTP/1.0" in body:
                self.seen.append("gateway")
            else:
                self.failures.append((status, body[:200]))


class DebianNginx(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="debian-root.")
        os.chmod(cls.root, 0o755)  # Debian's workers run as www-data
        cls.port = free_port()
        cls.welcome = free_port()
        cls.target = ScriptedTarget(reply=lambda raw: ok_reply(TARGET_BODY))
        cls.paths = {"/etc/nginx": cls.under("/etc/nginx"),
                     "/usr/lib/nginx/modules": cls.under("/usr/lib/nginx/modules"),
                     "/srv/gw": cls.under("/srv/gw"),
                     "/run/nginx.pid": cls.under("/run/nginx.pid"),
                     "/var/log/nginx": cls.under("/var/log/nginx")}
        cls.make_root()
        cls.start_nginx()

    @classmethod
    def tearDownClass(cls):
        try:
            cls.stop_nginx()
        finally:
            cls.target.close()
            shutil.rmtree(cls.root)

    @classmethod
    def under(cls, path):
        return cls.root + path

    @classmethod
    def replace(cls, text):
        """text with the system's paths and ports replaced by the private ones."""
        for path, private in cls.paths.items():
            text = text.replace(path, private)
        text = text.replace("TargetPort=8080", "TargetPort=%d" % cls.target.port)
        return text.replace("listen 80;", "listen 127.0.0.1:%d;" % cls.port)

    @classmethod
    def make_root(cls):
        """A copy of Debian's /etc/nginx (its welcome site moved to a free
        loopback port), the folders a fresh system has, and the commands
        the steps call."""
        shutil.copytree("/etc/nginx", cls.under("/etc/nginx"), symlinks=True)
        for folder in ("/run", "/var/log/nginx", "/var/lib/nginx", "/bin", "/work"):
            os.makedirs(cls.under(folder), exist_ok=True)
        conf = cls.under("/etc/nginx/nginx.conf")
        with open(conf) as f:
            text = cls.replace(f.read())
        with open(conf, "w") as f:
            f.write(text)
        welcome = cls.under("/etc/nginx/sites-available/default")
        with open(welcome) as f:
            lines = [line for line in f.read().split("\n") if "[::]:80" not in line]
        with open(welcome, "w") as f:
            f.write("\n".join(lines).replace("listen 80 ", "listen 127.0.0.1:%d " % cls.welcome))
        link = cls.under("/etc/nginx/sites-enabled/default")
        os.remove(link)
        os.symlink(welcome, link)
        with open(cls.under("/etc/nginx/conf.d/temp-paths.conf"), "w") as f:
            for kind in ("client_body", "proxy", "fastcgi", "uwsgi", "scgi"):
                f.write("%s_temp_path %s/%s;\n" % (kind, cls.under("/var/lib/nginx"), kind))
        commands = {
            "nginx": 'exec %s -e %s -c %s "$@"\n' % (
                NGINX_BINARY, cls.under("/var/log/nginx/error.log"), conf),
            "apt-get": '[ "$*" = "install -y nginx" ] && dpkg-query -W nginx\n'}
        for name, body in commands.items():
            path = cls.under("/bin/" + name)
            with open(path, "w") as f:
                f.write("#!/bin/sh\n" + body)
            os.chmod(path, 0o755)
        # The steps run in a folder whose build/ is this build.
        os.symlink(BUILD, cls.under("/work/build"))

    @classmethod
    def run_steps(cls, script):
        env = dict(os.environ, PATH=cls.under("/bin") + ":" + os.environ["PATH"])
        done = subprocess.run(["sh", "-ec", script], cwd=cls.under("/work"), env=env,
                              capture_output=True, text=True, timeout=120)
        if done.returncode != 0:
            raise AssertionError("the steps failed (%d): %s\n%s\n%s" % (
                done.returncode, script, done.stdout, done.stderr + cls.error_log()))
        return done

    @classmethod
    def error_log(cls):
        try:
            with open(cls.under("/var/log/nginx/error.log")) as f:
                return f.read()[-3000:]
        except OSError:
            return ""

    @classmethod
    def master(cls):
        with open(cls.under("/run/nginx.pid")) as f:
            return int(f.read())

    @classmethod
    def start_nginx(cls):
        """nginx running as after its package's installation (it daemonizes)."""
        cls.run_steps("nginx")
        deadline = time.monotonic() + 10
        while True:
            try:
                socket.create_connection(("127.0.0.1", cls.welcome), timeout=1).close()
                # The daemon leads a process group of its own, which its
                # workers keep even if the master dies: the group is what
                # the end of the tests stops.
                cls.group = os.getpgid(cls.master())
                return
            except OSError:
                if time.monotonic() > deadline:
                    raise AssertionError("nginx did not start: " + cls.error_log())
                time.sleep(0.05)

    @classmethod
    def stop_nginx(cls):
        group = getattr(cls, "group", None)
        try:
            pid = cls.master()
            os.kill(pid, signal.SIGTERM)
        except (OSError, ValueError):
            pid = None
        try:
            for _ in range(200):
                if pid is None or not os.path.exists("/proc/%d" % pid):
                    return
                time.sleep(0.05)
            raise AssertionError("nginx did not stop within 10 s")
        finally:
            # Whatever is left of the group (workers of a master that died)
            # goes too.
            if group is not None and group != os.getpgrp():
                try:
                    os.killpg(group, signal.SIGKILL)
                except ProcessLookupError:
                    pass

    def install_and_reload(self, module):
        """The README's upgrade, with module as the new file."""
        upgrade = readme_steps()[1].replace("build/DralinISAPI.so", module)
        return self.run_steps(self.replace(upgrade))

    def wait_for(self, port, body_test, seconds=10, path="/~~echo"):
        deadline = time.monotonic() + seconds
        while True:
            try:
                reply = get(port, path)
            except OSError as error:
                reply = (0, {}, repr(error).encode())
            if body_test(reply[2]):
                return
            self.assertLess(time.monotonic(), deadline, reply)
            time.sleep(0.05)

    def under_load(self, action):
        """Runs action while LOAD_CLIENTS clients ask; returns the clients."""
        clients = [Load(self.port) for _ in range(LOAD_CLIENTS)]
        for client in clients:
            client.start()
        time.sleep(0.5)
        try:
            action()
            time.sleep(1.0)
        finally:
            for client in clients:
                client.done.set()
            for client in clients:
                client.join(15)
        failures = [f for client in clients for f in client.failures]
        self.assertEqual(failures, [], self.error_log())
        return clients

    def setUp(self):
        self.run_steps(self.replace(readme_steps()[0]))
        # nginx -s reload only signals the master.
        self.wait_for(self.port, lambda body: body == TARGET_BODY, path="/page")

    def test_readme_steps_serve_the_gateway_from_debians_layout(self):
        self.assertFalse(os.path.lexists(self.under("/etc/nginx/sites-enabled/default")))
        status, _, body = get(self.port, "/page")
        self.assertEqual((status, body), (200, TARGET_BODY))
        self.assertIn(b"GET /page HTTP/1.0", self.target.requests()[-1])
        # The extension finds its settings beside the installed file, not
        # beside the private copy nginx runs.
        status, _, info = get(self.port, "/~~info")
        self.assertIn((self.under("/srv/gw/DralinISAPI.ini") + " (found)").encode(), info)
        if os.geteuid() == 0:
            workers = subprocess.run(["ps", "-o", "user=", "--ppid", str(self.master())],
                                     capture_output=True, text=True, timeout=10).stdout.split()
            self.assertTrue(workers)
            self.assertEqual(set(workers), {"www-data"})

    def test_new_file_and_reload_under_load_fail_no_request(self):
        clients = self.under_load(lambda: self.install_and_reload(ECHO_MODULE))
        # Every client went from the old extension to the new one.
        for client in clients:
            self.assertEqual((client.seen[0], client.seen[-1]), ("gateway", "echo"))

    def test_copy_over_the_loaded_file_leaves_the_workers_running(self):
        self.install_and_reload(ECHO_MODULE)
        self.wait_for(self.port, lambda body: body == ECHOED)
        installed = self.under("/srv/gw/DralinISAPI.so")
        inode = os.stat(installed).st_ino

        def copy_over():
            for _ in range(3):  # a few times, as an editor or a deploy tool might
                shutil.copyfile(GATEWAY, installed)
                time.sleep(0.2)
                shutil.copyfile(ECHO_MODULE, installed)
                time.sleep(0.2)
            shutil.copyfile(GATEWAY, installed)

        clients = self.under_load(copy_over)
        self.assertEqual(os.stat(installed).st_ino, inode)  # written in place
        self.assertEqual({s for client in clients for s in client.seen}, {"echo"})
        self.assertNotIn("exited on signal", self.error_log())
        # The next reload runs what the file holds now.
        self.run_steps("nginx -t && nginx -s reload")
        self.wait_for(self.port, lambda body: b"GET /~~echo HTTP/1.0" in body)


if __name__ == "__main__":
    unittest.main()
