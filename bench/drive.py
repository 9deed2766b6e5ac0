"""Drives the servers: the byte-for-byte check with curl and the wrk runs."""

import hashlib
import os
import re
import subprocess
import tempfile

from systems import BIG_FILES, CpuList, DieWithParent, FILES, STATUS_PATH

HERE = os.path.dirname(os.path.abspath(__file__))
WRK_SCRIPT = os.path.join(HERE, "wrk.lua")


class Failure(Exception):
    """A check that failed: the benchmark reports it and exits non-zero."""


def CheckFiles(server, www):
    """Fetches each file through the server with curl (kept-alive and with
    Connection: close) and compares it byte for byte with the file on disk.
    The reply must also carry Content-Length, so that wrk counts a reply cut
    short as a read error."""
    for name, size in FILES.items():
        with open(os.path.join(www, name + ".bin"), "rb") as f:
            expected = f.read()
        for extra in ([], ["-H", "Connection: close"]):
            with tempfile.NamedTemporaryFile() as body, tempfile.NamedTemporaryFile() as head:
                url = server.Url("/%s.bin" % name)
                result = subprocess.run(
                    ["curl", "-sS", "--max-time", "20", "-o", body.name, "-D", head.name,
                     "-w", "%{http_code}"] + server.CurlOptions() + extra + [url],
                    stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=30)
                what = "%s: GET /%s.bin%s" % (server.name, name, " (Connection: close)" if extra else "")
                if result.returncode != 0:
                    raise Failure("%s: curl failed: %s" % (what, result.stderr.decode(errors="replace").strip()))
                status = result.stdout.decode()
                if status != "200":
                    raise Failure("%s: status %s, not 200" % (what, status))
                got = open(body.name, "rb").read()
                if got != expected:
                    first = next((i for i in range(min(len(got), len(expected))) if got[i] != expected[i]),
                                 min(len(got), len(expected)))
                    raise Failure("%s: body differs from the file (%d bytes, %d expected, first difference at %d)"
                                  % (what, len(got), len(expected), first))
                header = open(head.name, "rb").read().decode("latin-1")
                lengths = re.findall(r"(?im)^content-length:\s*(\d+)\s*$", header)
                if lengths != [str(size)]:
                    raise Failure("%s: Content-Length %s, expected one of %d" % (what, lengths or "missing", size))


def CheckClientKept(server, keeps):
    """Fetches the 1 KiB file twice in one curl and checks that the second
    request went over the first one's connection when the system keeps
    client connections (curl counts no new connect), or over a new one when
    it closes them: the kept-alive rows measure what they claim."""
    url = server.Url("/1k.bin")
    result = subprocess.run(["curl", "-sS", "--max-time", "20", "-o", "/dev/null", "-o", "/dev/null",
                             "-w", "%{http_code} %{num_connects}\\n"] + server.CurlOptions() + [url, url],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=30)
    what = "%s: two requests for /1k.bin on one curl" % server.name
    lines = result.stdout.decode().split()
    if result.returncode != 0 or len(lines) != 4:
        raise Failure("%s: curl failed: %s" % (what, result.stderr.decode(errors="replace").strip()))
    if lines[0] != "200" or lines[2] != "200":
        raise Failure("%s: status %s and %s, not 200" % (what, lines[0], lines[2]))
    if (lines[3] == "0") != keeps:
        raise Failure("%s: the second %s, where the system %s client connections" % (
            what, "reused the connection" if lines[3] == "0" else "needed a new connection",
            "keeps" if keeps else "closes"))


def TargetCounts(target):
    """The target's accepted connections and served requests so far (its
    status page, fetched on a connection of its own)."""
    result = subprocess.run(["curl", "-sS", "--max-time", "10"] + target.CurlOptions() + [target.Url(STATUS_PATH)],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=20)
    numbers = re.search(r"^\s*(\d+)\s+(\d+)\s+(\d+)\s*$", result.stdout.decode(errors="replace"), re.M)
    if result.returncode != 0 or not numbers:
        raise Failure("target: no status page: %s" % result.stderr.decode(errors="replace").strip())
    return int(numbers.group(1)), int(numbers.group(3))


def CheckTargetKept(server, targets, keeps, count=20):
    """Sends count requests through the server on one client connection and
    checks from the target's counts that they reached it on a few kept
    connections when the system keeps them, or each on a fresh one when it
    does not: the rows of a system measure the connections it claims.
    targets: the target, or a list of them, each of which must have served
    some of the requests."""
    targets = targets if isinstance(targets, list) else [targets]
    before = [TargetCounts(target) for target in targets]
    url = server.Url("/1k.bin")
    result = subprocess.run(["curl", "-sS", "--max-time", "30", "-w", "%{http_code}\\n"]
                            + ["-o", "/dev/null"] * count + [url] * count,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
    codes = result.stdout.decode().split()
    if result.returncode != 0 or codes != ["200"] * count:
        raise Failure("%s: %d requests for /1k.bin: curl %d, statuses %s: %s" % (
            server.name, count, result.returncode, " ".join(codes), result.stderr.decode(errors="replace").strip()))
    # The status request itself counts one connection and one request.
    counts = [(accepted - was[0] - 1, served - was[1] - 1)
              for was, (accepted, served) in zip(before, [TargetCounts(target) for target in targets])]
    connections, requests = sum(c for c, _ in counts), sum(r for _, r in counts)
    idle = [target.name for target, (_, served) in zip(targets, counts) if served == 0]
    if idle:
        raise Failure("%s: %d requests, none of them reached %s" % (server.name, count, ", ".join(idle)))
    if requests != count:
        raise Failure("%s: %d requests reached the target for %d sent" % (server.name, requests, count))
    if (connections <= count // 4) != keeps:
        raise Failure("%s: the target accepted %d connections for %d requests, where the system %s" % (
            server.name, connections, count,
            "keeps its target connections" if keeps else "opens one per request"))


def CheckBigFile(server, www, name):
    """Fetches a file of BIG_FILES through the server with curl and compares
    its hash and length with the file's, without holding either."""
    def Digest(chunks):
        digest, count = hashlib.sha256(), 0
        for chunk in chunks:
            digest.update(chunk)
            count += len(chunk)
        return digest.hexdigest(), count

    def Pieces(stream):
        return iter(lambda: stream.read(1 << 20), b"")

    with open(os.path.join(www, name + ".bin"), "rb") as f:
        expected = Digest(Pieces(f))
    url = server.Url("/%s.bin" % name)
    curl = subprocess.Popen(["curl", "-sS", "--max-time", "120"] + server.CurlOptions() + [url], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE)
    got = Digest(Pieces(curl.stdout))
    curl.wait(130)
    if curl.returncode != 0 or got != expected:
        raise Failure("%s: GET /%s.bin: %d bytes, hash %s; expected %d bytes, %s (curl: %s)" % (
            server.name, name, got[1], got[0][:16], expected[1], expected[0][:16],
            curl.stderr.read().decode(errors="replace").strip()))


class Run:
    """The figures of one wrk run."""

    def __init__(self, fields, size):
        self.requests = fields["requests"]
        self.seconds = fields["duration_us"] / 1e6
        self.bytes = fields["bytes"]
        self.p50 = fields["p50_us"]
        self.p99 = fields["p99_us"]
        self.size = size
        self.cpu_ticks = None  # the gateway's, set by the caller
        self.peak_kib = None  # the gateway's peak memory during the run, set by the caller

    def Rate(self):
        return self.requests / self.seconds

    def MiBps(self):
        return self.requests * self.size / self.seconds / (1024 * 1024)


# Paths that are no file of the target: the module's echo page.
PAGES = {"echo": "/~~echo"}


class Wrk:
    """One wrk run against server for file name (or one of PAGES), started
    at once; Fields() waits for it."""

    def __init__(self, server, name, connections, seconds, close, cpus, check_bodies=False):
        size = FILES.get(name, BIG_FILES.get(name, 0))
        path = PAGES.get(name, "/%s.bin" % name)
        threads = max(1, min(len(cpus), connections, 4))
        argv = ["taskset", "-c", CpuList(cpus), "wrk", "-t", str(threads), "-c", str(connections),
                "-d", "%ds" % seconds, "--timeout", "10s", "-s", WRK_SCRIPT]
        if close:
            argv += ["-H", "Connection: close"]
        argv.append(server.Url(path))
        env = dict(os.environ)
        env.pop("BENCH_EXPECT", None)
        if check_bodies:
            env["BENCH_EXPECT"] = str(size)
        self.size, self.seconds = size, seconds
        self.what = "%s: wrk -c %d %s %s%s" % (server.name, connections, "%ds" % seconds, path,
                                                 " Connection: close" if close else "")
        self.process = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=env,
                                        preexec_fn=DieWithParent)

    def Fields(self):
        """The figures of wrk.lua's line, {name: int}, once wrk has ended;
        Failure when it does not end in time or prints none."""
        try:
            output = self.process.communicate(timeout=self.seconds + 30)[0].decode(errors="replace")
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.communicate()
            raise Failure("%s: wrk did not finish" % self.what)
        match = re.search(r"^BENCH (.*)$", output, re.M)
        if self.process.returncode != 0 or not match:
            raise Failure("%s: wrk failed:\n%s" % (self.what, output))
        self.output = output
        return {k: int(v) for k, v in (item.split("=") for item in match.group(1).split())}


# wrk's socket errors (a read error is also a reply cut short).
SOCKET_ERRORS = ("connect", "read", "write", "timeout")


def RunWrk(server, name, connections, seconds, close, cpus, check_bodies=False):
    """One wrk run against server for file name (or one of PAGES). Raises
    Failure on any socket error, non-2xx reply, reply cut short, or too few
    bytes received."""
    wrk = Wrk(server, name, connections, seconds, close, cpus, check_bodies)
    fields, what, output, size = wrk.Fields(), wrk.what, wrk.output, wrk.size
    errors = {k: fields[k] for k in SOCKET_ERRORS if fields[k]}
    if errors:
        raise Failure("%s: socket errors %s (a read error is also a reply cut short)\n%s"
                      % (what, errors, output))
    if fields["status"]:
        raise Failure("%s: %d replies with status 4xx/5xx\n%s" % (what, fields["status"], output))
    if fields["requests"] == 0:
        raise Failure("%s: no request completed\n%s" % (what, output))
    if fields["bytes"] < fields["requests"] * size:
        raise Failure("%s: %d bytes for %d replies of %d bytes\n%s"
                      % (what, fields["bytes"], fields["requests"], size, output))
    if check_bodies and (fields["checked_bad"] or fields["checked_good"] != fields["requests"]):
        raise Failure("%s: %d replies not 200 with %d body bytes, %d good of %d\n%s"
                      % (what, fields["checked_bad"], size, fields["checked_good"], fields["requests"], output))
    return Run(fields, size)


def Reported(run):
    """Calls run(); a failed check or a server that would not start is
    printed and gives 1."""
    try:
        return run()
    except (Failure, RuntimeError) as failure:
        print("FAILED: %s" % failure, flush=True)
        return 1
