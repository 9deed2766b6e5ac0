"""The servers of the benchmark: the target and the gateways in front of it.

Each server runs from a folder of its own under the run's temp dir, listens on
a free loopback port, is pinned to its CPU set with taskset and is stopped at
the end. A gateway is known by its processes, so that its CPU time and its
peak resident memory can be read from /proc.
"""

import ctypes
import shutil
import tempfile
import os
import signal
import socket
import subprocess
import time

from harness.ports import free_port
from harness.processes import peak_rss_kb, process_tree, reset_peak
from harness.settings import settings_text

FILES = {"1k": 1024, "64k": 64 * 1024, "4m": 4 * 1024 * 1024}
# Files too large to hold, written only for the rows that fetch them and
# checked by hash.
BIG_FILES = {"1g": 1 << 30}

# Peer gateways in a fixed order, then ours: the module in isapi-host (nginx
# with ngx_http_isapi_module, "nhost") in each reply mode, and with its target
# connections kept; "target" is the target reached directly.
PEERS = ["nginx", "nginx64k", "haproxy", "nginx-ka", "haproxy-reuse"]
OURS = ["nhost", "nhost-hdr", "nhost-ka"]
GATEWAYS = PEERS + OURS
LABELS = {
    "target": "target",
    "nginx": "nginx",
    "nginx64k": "nginx-64k",
    "haproxy": "haproxy",
    "nginx-ka": "nginx kept",
    "haproxy-reuse": "haproxy reuse",
    "nhost": "ngxhost Raw",
    "nhost-hdr": "ngxhost Hdr",
    "nhost-ka": "ngxhost Kept",
    "host-static": "ngxhost static",
}
# Short names for the ratio columns.
SHORT = {"nginx": "nginx", "nginx64k": "ngx64k", "haproxy": "haproxy", "nginx-ka": "ngxKA",
         "haproxy-reuse": "hapReuse", "nhost": "nRaw", "nhost-hdr": "nHdr", "nhost-ka": "nKept"}
# The module's settings of each reply mode, beside the target's address.
_MODES = {"": {"Relay": "Raw"}, "-hdr": {"Relay": "Headers"},
          "-ka": {"Relay": "Headers", "TargetKeepAlive": 1}}


def ModuleSettings(name):
    """The module's reply-mode keys for one of OURS."""
    return _MODES[name[name.index("-"):] if "-" in name else ""]


def KeepsTargets(name):
    """Whether the system keeps its connections to the target between requests."""
    return name in ("nginx-ka", "haproxy-reuse", "nhost-ka")


def KeepsClients(name):
    """Whether the system keeps a client connection that asks for it: all but
    the module in Raw mode, whose unframed replies end with the connection."""
    return name != "nhost"

_PR_SET_PDEATHSIG = 1


def CpuLayout():
    """Splits the CPUs this process may use into disjoint sets for the target,
    the gateways and wrk. Returns (target, gateways, wrk, note); the note says
    how the layout falls short of 2 + 2 + 2 CPUs, or is empty."""
    cpus = sorted(os.sched_getaffinity(0))
    n = len(cpus)
    if n >= 6:
        return cpus[0:2], cpus[2:4], cpus[4:8], ""
    if n == 5:
        return cpus[0:1], cpus[1:3], cpus[3:5], "only 5 CPUs: the target gets 1 CPU"
    if n == 4:
        return cpus[0:1], cpus[1:3], cpus[3:4], "only 4 CPUs: the target and wrk get 1 CPU each"
    if n == 3:
        return cpus[0:1], cpus[1:2], cpus[2:3], "only 3 CPUs: 1 CPU each, the gateways on one"
    return cpus, cpus, cpus, "only %d CPU(s): no pinning, everything shares them" % n


def CpuList(cpus):
    return ",".join(str(c) for c in cpus)


def DieWithParent():
    # Runs in the child before exec: the server gets SIGTERM if the benchmark
    # dies without its clean-up.
    libc = ctypes.CDLL(None, use_errno=True)
    libc.prctl(_PR_SET_PDEATHSIG, signal.SIGTERM)


def _ProcText(pid, name):
    """/proc/<pid>/<name>, or "" once the process is gone."""
    try:
        with open("/proc/%s/%s" % (pid, name)) as f:
            return f.read()
    except OSError:
        return ""


def _StatFields(pid):
    """The fields of /proc/<pid>/stat after the command name: [0] is the
    state, [1] the parent, [11] and [12] utime and stime; [] once gone."""
    text = _ProcText(pid, "stat")
    return text.rsplit(")", 1)[1].split() if text else []


class Server:
    """One started server: its name, port, main process and folder."""

    def __init__(self, name, port, process, folder):
        self.name = name
        self.port = port
        self.process = process
        self.folder = folder
        self.earlier_peak_kib = 0  # the peak before the last ResetPeak
        self.tls = None  # a target that speaks HTTPS: its Tls
        self.log = None  # a target's log of connections (HANDSHAKE_LOG)

    def Url(self, path):
        return "%s://127.0.0.1:%d%s" % ("https" if self.tls else "http", self.port, path)

    def CurlOptions(self):
        """What curl needs to trust the server: the roots of its certificate."""
        return ["--cacert", self.tls.ca] if self.tls else []

    def Pids(self):
        """The main process and all its descendants (nginx's workers, the
        nginx that a launcher runs)."""
        return process_tree(self.process.pid)

    def CpuTicks(self):
        """User plus system clock ticks of all the server's processes."""
        fields = [_StatFields(pid) for pid in self.Pids()]
        return sum(int(f[11]) + int(f[12]) for f in fields if f)  # utime, stime

    def PeakRssKiB(self, since_reset=False):
        """VmHWM summed over the server's processes, in KiB: over the whole
        run, or since the last ResetPeak."""
        total = peak_rss_kb(self.process.pid)
        return total if since_reset else max(total, self.earlier_peak_kib)

    def ResetPeak(self):
        """Starts the peak of each process afresh from its present resident
        memory, keeping the whole run's peak for PeakRssKiB."""
        self.earlier_peak_kib = self.PeakRssKiB()
        reset_peak(self.process.pid)

    def ContextSwitches(self):
        """Voluntary and involuntary context switches of all the server's
        threads so far."""
        counts = [0, 0]
        for pid in self.Pids():
            for task in os.listdir("/proc/%d/task" % pid) if os.path.isdir("/proc/%d/task" % pid) else []:
                for line in _ProcText("%d/task/%s" % (pid, task), "status").splitlines():
                    if line.startswith("voluntary_ctxt_switches:"):
                        counts[0] += int(line.split()[1])
                    elif line.startswith("nonvoluntary_ctxt_switches:"):
                        counts[1] += int(line.split()[1])
        return counts

    def Alive(self):
        return self.process.poll() is None


def _Start(name, argv, cpus, folder, port, wrap=()):
    """Starts argv pinned to cpus (behind wrap, a profiler's command line, if
    given) with its output in folder/console.log, and waits until it accepts
    connections on port."""
    log = open(os.path.join(folder, "console.log"), "wb")
    process = subprocess.Popen(["taskset", "-c", CpuList(cpus)] + list(wrap) + argv, stdin=subprocess.DEVNULL,
                               stdout=log, stderr=subprocess.STDOUT, cwd=folder,
                               preexec_fn=DieWithParent)
    log.close()
    server = Server(name, port, process, folder)
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        if process.poll() is not None:
            break
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1):
                return server
        except OSError:
            time.sleep(0.05)
    Stop(server)
    with open(os.path.join(folder, "console.log"), errors="replace") as f:
        output = f.read()[-2000:]
    raise RuntimeError("%s did not start listening on port %d; its output:\n%s" % (name, port, output))


def Stop(server):
    """Stops the server and waits for it: SIGTERM, then SIGKILL after 5 s."""
    if server.process.poll() is None:
        server.process.terminate()
        try:
            server.process.wait(timeout=5)
        except subprocess.TimeoutExpired:
            server.process.kill()
            server.process.wait(timeout=5)


# The worker processes of every nginx, the peers and the host on nginx alike.
NGINX_WORKERS = 2


def _StartNginx(root, name, cpus, http_lines, location_lines, wrap=(), server_lines="", workers=NGINX_WORKERS,
                listen=""):
    """Writes an nginx configuration with workers workers, no access log (unless
    server_lines sets one) and the temp paths in the server's folder,
    listening on a free port (with listen's options, " ssl" say), and starts
    nginx in the foreground."""
    folder, port, conf = _Prepare(root, name, "nginx.conf")
    user = "user root;\n" if os.geteuid() == 0 else ""
    with open(conf, "w") as f:
        f.write("daemon off;\nmaster_process on;\n{user}worker_processes {workers};\n"
                "pid {d}/nginx.pid;\nerror_log {d}/error.log warn;\n"
                "events {{ worker_connections 8192; }}\n"
                "http {{\n  access_log off;\n  keepalive_requests 100000000;\n"
                "  client_body_temp_path {d}/body;\n  proxy_temp_path {d}/proxy;\n"
                "  fastcgi_temp_path {d}/fastcgi;\n  uwsgi_temp_path {d}/uwsgi;\n"
                "  scgi_temp_path {d}/scgi;\n{http}"
                "  server {{\n    listen 127.0.0.1:{port}{listen} backlog=4096;\n"
                "{server}    location / {{\n{location}    }}\n  }}\n}}\n".format(
                    user=user, workers=workers, d=folder, http=http_lines, port=port, listen=listen,
                    location=location_lines,
                    server=server_lines))
    return _Start(name, ["nginx", "-p", folder, "-c", conf], cpus, folder, port, wrap)


def _Folder(root, name):
    folder = os.path.join(root, name)
    os.makedirs(folder, exist_ok=True)
    return folder


def _Prepare(root, name, file):
    """The server's folder, a free port for it, and the path of file there."""
    folder = _Folder(root, name)
    return folder, free_port(), os.path.join(folder, file)


def MakeFiles(root, big=()):
    """Writes the served files (random bytes) into root/www, and the named
    ones of BIG_FILES (a random MiB that changes with every repeat); returns
    that folder."""
    www = _Folder(root, "www")
    for name, size in FILES.items():
        with open(os.path.join(www, name + ".bin"), "wb") as f:
            f.write(os.urandom(size))
    block = bytearray(os.urandom(1 << 20))
    for name in big:
        with open(os.path.join(www, name + ".bin"), "wb") as f:
            for number in range(BIG_FILES[name] >> 20):
                block[:8] = number.to_bytes(8, "little")
                f.write(block)
    return www


STATUS_PATH = "/~status"


class Tls:
    """An HTTPS target's certificate and key, and what a gateway checks it
    with: the roots (ca, a PEM file) and the name it must carry."""

    def __init__(self, cert, key, ca, name):
        self.cert, self.key, self.ca, self.name = cert, key, ca, name


# Each line of a target's connection log: the connection's serial number, the
# number of the request on it, and "r" when its TLS session was resumed ("."
# for a full handshake). A line with request number 1 is a new connection,
# and so one handshake.
HANDSHAKE_LOG = "$connection $connection_requests $ssl_session_reused"


def StartTarget(root, www, cpus, name="target", workers=NGINX_WORKERS, tls=None):
    """nginx serving www, kept-alive clients allowed. An HTTP/1.0
    request without keep-alive (what the gateways send) gets Connection: close
    and the target closes first. STATUS_PATH gives its counts of accepted
    connections and of requests. With tls (a Tls) it speaks HTTPS only, with
    a session cache and tickets, and logs every request's connection and
    handshake (HANDSHAKE_LOG) to handshakes.log in its folder."""
    http = ("  sendfile on;\n  tcp_nopush on;\n  keepalive_timeout 75s;\n"
            "  default_type application/octet-stream;\n")
    server = "    location = %s {\n      stub_status;\n    }\n" % STATUS_PATH
    log = os.path.join(root, name, "handshakes.log")
    if tls:
        http += ("  ssl_certificate %s;\n  ssl_certificate_key %s;\n  ssl_protocols TLSv1.2 TLSv1.3;\n"
                 "  ssl_session_cache shared:tls:10m;\n  log_format handshakes '%s';\n"
                 % (tls.cert, tls.key, HANDSHAKE_LOG))
        server += "    access_log %s handshakes buffer=64k flush=1s;\n" % log
    target = _StartNginx(root, name, cpus, http, "      root %s;\n" % www, (), server, workers,
                         " ssl" if tls else "")
    if tls:
        target.tls, target.log = tls, log
    return target


def StartNginx(root, name, target_port, cpus, big_buffers, wrap=()):
    """nginx as a gateway: a fresh HTTP/1.0 target connection per request, no
    upstream keep-alive; stock proxy buffers, or 64 KiB ones."""
    buffers = ("      proxy_buffer_size 64k;\n      proxy_buffers 8 64k;\n"
               "      proxy_busy_buffers_size 128k;\n" if big_buffers else "")
    return _StartNginx(root, name, cpus, "",
                       "      proxy_pass http://127.0.0.1:%d;\n      proxy_http_version 1.0;\n%s"
                       % (target_port, buffers), wrap)


def _Ports(target_ports):
    """A target's port, or a list of them, as a list."""
    return [target_ports] if isinstance(target_ports, int) else list(target_ports)


def StartNginxKept(root, target_ports, cpus, wrap=(), extra="", tls=None):
    """nginx as a gateway that keeps its target connections: HTTP/1.1 to an
    upstream of the target's port (or of each of a list, in turn, nginx's
    default failover: the next server on an error or a timeout) with up to
    32 idle connections per worker, stock buffers; extra: more lines for its
    location. With tls (a Tls): HTTPS to the targets, their certificate
    checked against tls.ca and tls.name, sessions reused."""
    servers = "".join("    server 127.0.0.1:%d;\n" % port for port in _Ports(target_ports))
    if tls:
        extra = ("      proxy_ssl_trusted_certificate %s;\n      proxy_ssl_verify on;\n"
                 "      proxy_ssl_name %s;\n      proxy_ssl_server_name on;\n"
                 "      proxy_ssl_session_reuse on;\n" % (tls.ca, tls.name)) + extra
    return _StartNginx(root, "nginx-ka", cpus,
                       "  upstream target {\n%s    keepalive 32;\n"
                       "    keepalive_requests 100000000;\n  }\n" % servers,
                       "      proxy_pass %s://target;\n      proxy_http_version 1.1;\n"
                       "      proxy_set_header Connection \"\";\n" % ("https" if tls else "http") + extra, wrap)


def StartHaproxy(root, name, target_ports, cpus, wrap=(), tls=None):
    """haproxy in HTTP mode, kept-alive clients allowed, 2 threads: with
    http-server-close (a fresh target connection per request) as "haproxy",
    with its target connections kept and shared (http-reuse always) as
    "haproxy-reuse". target_ports: the target's port or a list of them,
    taken in turn; with several, a request that fails on one (refused,
    reset, no reply) is sent to another (redispatch and retry-on). With tls
    (a Tls): HTTPS to the targets, their certificate checked against tls.ca
    and tls.name (sent as SNI)."""
    folder, port, conf = _Prepare(root, name, "haproxy.cfg")
    mode = "  http-reuse always\n" if name == "haproxy-reuse" else "  option http-server-close\n"
    ports = _Ports(target_ports)
    if len(ports) > 1:
        mode += "  option redispatch 1\n  retries 3\n  retry-on all-retryable-errors\n"
    options = (" ssl verify required ca-file %s sni str(%s) verifyhost %s" % (tls.ca, tls.name, tls.name)
               if tls else "")
    servers = "".join("  server target%d 127.0.0.1:%d%s\n" % (i + 1, p, options) for i, p in enumerate(ports))
    with open(conf, "w") as f:
        f.write("global\n  nbthread 2\n  maxconn 8000\n\n"
                "defaults\n  mode http\n%s"
                "  timeout connect 5s\n  timeout client 30s\n  timeout server 30s\n"
                "  timeout http-keep-alive 30s\n\n"
                "frontend in\n  bind 127.0.0.1:%d\n  default_backend out\n\n"
                "backend out\n%s" % (mode, port, servers))
    return _Start(name, ["haproxy", "-db", "-f", conf], cpus, folder, port, wrap)


def StartHost(root, name, host_binary, module, target_port, cpus, threads, wrap=(), settings=None):
    """isapi-host serving every path
    through a copy of the module, whose settings file next to it points at
    the target, without a log, with the reply mode of the system called name
    (one of OURS); settings: more keys of the file, or others in their place."""
    folder, port, copy = _Prepare(root, name, "DralinISAPI.so")
    with open(module, "rb") as src, open(copy, "wb") as dst:
        dst.write(src.read())
    with open(os.path.join(folder, "DralinISAPI.ini"), "w") as f:
        keys = dict(TargetServer="127.0.0.1", TargetPort=target_port, Log=0, **ModuleSettings(name))
        keys.update(settings or {})
        f.write(settings_text(**keys))
    argv = [host_binary, "--listen", "127.0.0.1:%d" % port, "--threads", str(threads),
            "--workers", str(NGINX_WORKERS), copy]
    return _Start(name, argv, cpus, folder, port, wrap)


def StartDefaultHost(root, name, host_binary, module, target_port, cpus, wrap=()):
    """isapi-host with its defaults (no --threads, no --workers) through a
    copy of the module with Relay=Headers and TargetKeepAlive=1: the
    system of the slow-target and stream measurements."""
    folder, port, copy = _Prepare(root, name, "DralinISAPI.so")
    with open(module, "rb") as src, open(copy, "wb") as dst:
        dst.write(src.read())
    with open(os.path.join(folder, "DralinISAPI.ini"), "w") as f:
        f.write(settings_text(TargetServer="127.0.0.1", TargetPort=target_port, **ModuleSettings("nhost-ka")))
    return _Start(name, [host_binary, "--listen", "127.0.0.1:%d" % port, copy], cpus, folder, port, wrap)


def StartHostStatic(root, host_binary, www, cpus, threads, wrap=()):
    """isapi-host serving the files of www itself (--static): the host's own
    cost per request, without the module and the target."""
    folder, port, _ = _Prepare(root, "host-static", "")
    argv = [host_binary, "--listen", "127.0.0.1:%d" % port, "--threads", str(threads), "--static", www]
    return _Start("host-static", argv, cpus, folder, port, wrap)


def StartGateway(root, name, target_port, cpus, host_binary, module, host_threads, wrap=()):
    """Starts the gateway called name (one of GATEWAYS) in front of the target;
    host_binary is isapi-host."""
    if name in ("nginx", "nginx64k"):
        return StartNginx(root, name, target_port, cpus, name == "nginx64k", wrap)
    if name == "nginx-ka":
        return StartNginxKept(root, target_port, cpus, wrap)
    if name in ("haproxy", "haproxy-reuse"):
        return StartHaproxy(root, name, target_port, cpus, wrap)
    return StartHost(root, name, host_binary, module, target_port, cpus, host_threads, wrap)


class Session:
    """The run's temp dir and the servers started in it: on leaving, every
    server is stopped and the dir removed (or kept and named, with keep)."""

    def __init__(self, prefix, keep):
        self.prefix = prefix
        self.keep = keep
        self.root = None
        self.servers = []

    def __enter__(self):
        self.root = tempfile.mkdtemp(prefix=self.prefix)
        os.chmod(self.root, 0o755)  # nginx's workers may run as another user
        return self

    def Track(self, server):
        self.servers.append(server)
        return server

    def __exit__(self, *_):
        for server in self.servers:
            Stop(server)
        if self.keep:
            print("kept: %s" % self.root)
        else:
            shutil.rmtree(self.root, ignore_errors=True)
        return False
