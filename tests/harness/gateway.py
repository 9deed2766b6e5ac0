"""The module served through isapi-host: a copy under a file name of its
own, in a private folder beside its settings file and its log."""
import os
import re
import shutil
import tempfile

from harness.hosts import Host
from harness.processes import Resources
from harness.rawhttp import exchange, request
from harness.settings import settings_text, write_settings

# The module under test, and the version the build was configured with.
MODULE = os.environ.get("DRALIN_MODULE", "")
VERSION = os.environ.get("DRALIN_VERSION", "")


class Gateway:
    """A copy of MODULE named name in a folder of its own (settings: the
    text of its settings file, if given now), served by a host of its own
    with threads request threads and host_args before the module. send() and
    get() wait timeout seconds for a reply."""

    def __init__(self, name="DralinISAPI.so", settings=None, threads=None, host_args=(),
                 env=None, timeout=10.0):
        if not MODULE:
            raise RuntimeError("DRALIN_MODULE must name the module")
        self.folder = tempfile.mkdtemp(prefix="dralin-gateway-")
        self.module = os.path.join(self.folder, name)
        shutil.copyfile(MODULE, self.module)
        stem = os.path.splitext(self.module)[0]
        self.settings = stem + ".ini"
        self.log = stem + ".txt"
        self.timeout = timeout
        if settings is not None:
            self.write_settings(settings)
        args = (["--threads", str(threads)] if threads else []) + list(host_args)
        self.host = Host(*args, self.module, env=env)

    @property
    def port(self):
        return self.host.port

    @property
    def proc(self):
        return self.host.proc

    def write_settings(self, text):
        """Replaces the settings file at once with text."""
        write_settings(self.settings, text)

    def configure(self, **keys):
        """Replaces the settings file with one of these keys."""
        self.write_settings(settings_text(**keys))

    def start(self, timeout=20.0):
        self.host.start(timeout)
        return self

    def send(self, data, **kwargs):
        """The reply to data, up to the close."""
        kwargs.setdefault("timeout", self.timeout)
        return exchange(self.port, data, **kwargs)

    def get(self, path, headers=(), **kwargs):
        """The reply to an HTTP/1.0 GET of path."""
        return self.send(request("GET", path, headers, version="HTTP/1.0"), **kwargs)

    def recorded_status(self, url, start=0):
        """The status that the host's access log records for url."""
        line = self.host.wait_line("stderr", r" \S+ " + re.escape(url) + r" \d+ \d+ ", start=start)
        return int(line.split()[4])

    def output(self):
        return self.host.text("stdout")

    def errors(self):
        return self.host.text("stderr")

    def alive(self):
        return self.proc.poll() is None

    def resources(self):
        """The resources of the host and the processes it started (nginx's
        master and worker, where the module runs)."""
        return Resources(self.proc.pid)

    def stop(self, timeout=90.0):
        """Stops the host with SIGTERM; returns its exit status. A status other
        than 0 (a sanitizer's report, for one) fails the caller's check."""
        return self.host.stop(timeout=timeout)

    def remove(self):
        shutil.rmtree(self.folder, ignore_errors=True)

    def close(self):
        """Stops the host and removes the folder."""
        try:
            self.stop()
        finally:
            self.remove()
