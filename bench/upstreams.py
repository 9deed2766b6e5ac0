"""Other targets (bench/run --upstreams): an HTTPS target, three targets,
and three targets of which one is killed during a run, each through nginx
and haproxy keeping their target connections and the module in isapi-host
with TargetKeepAlive=1. Prints each system's figures and the ratios of ours
to the peers measured in the same run; --smoke runs only the checks and
short runs of each case. Not a test: the figures are for reading."""

import os
import signal
import time

import drive
import systems
from harness.tls import TestCa

CASES = ["https", "three", "failover"]
NAMES = ["nginx-ka", "haproxy-reuse", "nhost-ka"]
PEERS = ["nginx-ka", "haproxy-reuse"]
OURS = "nhost-ka"
# The name in the HTTPS target's certificate, which every gateway sends as
# SNI and checks; it is never looked up (every target is 127.0.0.1).
TLS_NAME = "target.bench"
CONNECTIONS = 64
LOG_FLUSH = 1.2  # s: a target's connection log is written at least once a second
KILLED = 1  # the target killed in the failover case: the second of the list


def MakeTls(root):
    """A CA of the run's own, made with openssl, and the HTTPS target's
    certificate from it for TLS_NAME and 127.0.0.1."""
    ca = TestCa("Bench CA", folder=os.path.join(root, "ca"))
    cert, key = ca.issue("target", TLS_NAME, ["DNS:" + TLS_NAME, "IP:127.0.0.1"])
    return systems.Tls(cert, key, ca.cert, TLS_NAME)


def StartTargets(session, root, www, cpus, count, tls=None):
    """count target nginx servers on the target CPUs: one has their 2
    workers; of several, each has one."""
    workers = systems.NGINX_WORKERS if count == 1 else 1
    return [session.Track(systems.StartTarget(root, www, cpus, "target%d" % (i + 1), workers, tls))
            for i in range(count)]


def StartSystem(session, root, name, targets, cpus, args, tls=None):
    """One of NAMES in front of targets, keeping its connections to them."""
    ports = [target.port for target in targets]
    if name == "nginx-ka":
        return session.Track(systems.StartNginxKept(root, ports, cpus, tls=tls))
    if name == "haproxy-reuse":
        return session.Track(systems.StartHaproxy(root, name, ports, cpus, tls=tls))
    settings = {"TargetServer": ",".join("127.0.0.1:%d" % port for port in ports)} if len(ports) > 1 else {}
    if tls:
        settings.update(TargetTls=1, TargetTlsName=tls.name, TargetTlsCa=tls.ca)
    return session.Track(systems.StartHost(root, name, args.host_binary, args.module, ports[0], cpus,
                                           args.host_threads, settings=settings))


def Check(servers, targets, www):
    """Every file byte for byte from each target and through each system,
    client connections kept, and the targets reached on a few kept
    connections, each target with its share."""
    for target in targets:
        drive.CheckFiles(target, www)
    for server in servers.values():
        drive.CheckFiles(server, www)
        drive.CheckClientKept(server, True)
        drive.CheckTargetKept(server, targets, True)
    print("  byte-for-byte, kept client connections and kept target connections: %s" % ", ".join(
        systems.LABELS[name] for name in servers), flush=True)


def Stopped(session, servers):
    """Stops servers (a list) now rather than at the end of the session."""
    for server in servers:
        systems.Stop(server)
    session.servers = [s for s in session.servers if s not in servers]


class Handshakes:
    """The new connections, full handshakes and requests in a target's
    connection log (systems.HANDSHAKE_LOG) between Mark() and Count(): a
    connection's first request (request number 1) marks its handshake,
    "r" a resumed session. A TLS connection makes one handshake (nginx
    allows no renegotiation), so this counts them all, at the target."""

    def __init__(self, target):
        self.target = target
        self.offset = 0

    def _Size(self):
        time.sleep(LOG_FLUSH)  # until the workers' buffers are written out
        return os.path.getsize(self.target.log)

    def Mark(self):
        self.offset = self._Size()

    def Count(self):
        """(requests, handshakes, full handshakes) since Mark()."""
        end = self._Size()
        with open(self.target.log, "rb") as f:
            f.seek(self.offset)
            lines = f.read(end - self.offset).split(b"\n")
        requests = handshakes = full = 0
        for line in lines:
            fields = line.split()
            if len(fields) != 3:
                continue
            requests += 1
            if fields[1] == b"1":
                handshakes += 1
                full += fields[2] != b"r"
        return requests, handshakes, full


def Rounds(servers, rounds, seconds, cpus, check, before=None, after=None):
    """Each system's 1 KiB runs at CONNECTIONS connections, the order rotated
    from round to round (with check, each reply checked: the smoke runs).
    before(name) and after(name, run) frame each run. Returns {name: [runs]}."""
    names = list(servers)
    results = {name: [] for name in names}
    for rnd in range(rounds):
        for name in names[rnd % len(names):] + names[:rnd % len(names)]:
            if before:
                before(name)
            run = drive.RunWrk(servers[name], "1k", CONNECTIONS, seconds, False, cpus, check_bodies=check)
            results[name].append(run)
            if after:
                after(name, run)
            time.sleep(0.1)
    return results


def PrintRatios(best):
    """Ours against the faster peer and against each, from {name: req/s}."""
    faster = max(PEERS, key=lambda name: best[name])
    print("  ratios: %s / the faster peer (%s) %.2f; / %s" % (
        systems.LABELS[OURS], systems.LABELS[faster], best[OURS] / best[faster],
        ", / ".join("%s %.2f" % (systems.LABELS[p], best[OURS] / best[p]) for p in PEERS)), flush=True)


def RateLines(results, extra=lambda name: ""):
    """One line per system: its best rate and the rounds' spread; returns
    {name: best rate}."""
    best = {}
    for name, runs in results.items():
        rates = [run.Rate() for run in runs]
        best[name] = max(rates)
        print("  %-14s %8.0f req/s (%2.0f%%)%s" % (systems.LABELS[name], best[name],
                                                  (best[name] - min(rates)) / best[name] * 100, extra(name)),
              flush=True)
    return best


def Https(args, session, www, layout, smoke):
    target_cpus, gateway_cpus, wrk_cpus, _ = layout
    root = os.path.join(session.root, "https")
    tls = MakeTls(root)
    targets = StartTargets(session, root, www, target_cpus, 1, tls)
    servers = {name: StartSystem(session, root, name, targets, gateway_cpus, args, tls) for name in NAMES}
    print("https target: 1 KiB, %d conns, TLS to the target (nginx, session cache and tickets), "
          "its certificate checked against the run's own CA" % CONNECTIONS, flush=True)
    Check(servers, targets, www)
    log = Handshakes(targets[0])
    counts = {name: [0, 0, 0] for name in NAMES}

    def After(name, run):
        for i, value in enumerate(log.Count()):
            counts[name][i] += value

    if not smoke:
        Rounds(servers, 1, 1, wrk_cpus, False)  # warm-up, not counted
    rounds, seconds = (1, 1) if smoke else (args.rounds, args.duration)
    results = Rounds(servers, rounds, seconds, wrk_cpus, smoke, lambda name: log.Mark(), After)
    for name, (requests, handshakes, _) in counts.items():
        # The log has every request the system sent: as many as wrk completed.
        completed = sum(run.requests for run in results[name])
        if requests < completed:
            raise drive.Failure("%s: the target logged %d requests for %d replies" % (name, requests, completed))
    best = RateLines(results, lambda name: "  handshakes/request %.5f (%d, %d of them full, for %d requests)" % (
        counts[name][1] / counts[name][0], counts[name][1], counts[name][2], counts[name][0]))
    if not smoke:
        PrintRatios(best)
    Stopped(session, list(servers.values()) + targets)


def Three(args, session, www, layout, smoke):
    target_cpus, gateway_cpus, wrk_cpus, _ = layout
    root = os.path.join(session.root, "three")
    targets = StartTargets(session, root, www, target_cpus, 3)
    servers = {name: StartSystem(session, root, name, targets, gateway_cpus, args) for name in NAMES}
    print("three targets: 1 KiB, %d conns, the requests shared among three target nginx servers "
          "(1 worker each)" % CONNECTIONS, flush=True)
    Check(servers, targets, www)
    shares = {name: [0] * len(targets) for name in NAMES}
    before = {}

    def Before(name):
        before[name] = [drive.TargetCounts(target)[1] for target in targets]

    def After(name, run):
        for i, target in enumerate(targets):
            shares[name][i] += drive.TargetCounts(target)[1] - before[name][i] - 1

    if not smoke:
        Rounds(servers, 1, 1, wrk_cpus, False)
    rounds, seconds = (1, 1) if smoke else (args.rounds, args.duration)
    results = Rounds(servers, rounds, seconds, wrk_cpus, smoke, Before, After)
    best = RateLines(results, lambda name: "  shares of the targets %s" % " / ".join(
        "%.0f%%" % (100.0 * n / max(1, sum(shares[name]))) for n in shares[name]))
    if not smoke:
        PrintRatios(best)
    Stopped(session, list(servers.values()) + targets)


def Kill(server):
    """SIGKILL to all the server's processes at once (nginx's workers too,
    which would go on serving without their master)."""
    pids = server.Pids()
    for pid in pids:
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
    server.process.wait(timeout=10)


def Failover(args, session, www, layout, smoke):
    """Per system, three fresh targets; wrk GETs for a fixed time, each reply
    checked, and the second target killed at a fixed point of it. Returns the
    failed GETs of ours."""
    target_cpus, gateway_cpus, wrk_cpus, _ = layout
    seconds, kill_at = (3, 1.0) if smoke else (args.failover_seconds, args.failover_seconds / 3.0)
    print("failover: 1 KiB GETs, %d conns, %d s, each reply checked; target 2 of 3 killed (SIGKILL) at %.1f s"
          % (CONNECTIONS, seconds, kill_at), flush=True)
    failed = {}
    for name in NAMES:
        root = os.path.join(session.root, "failover", name)
        targets = StartTargets(session, root, www, target_cpus, 3)
        server = StartSystem(session, root, name, targets, gateway_cpus, args)
        try:
            drive.CheckFiles(server, www)
            drive.RunWrk(server, "1k", CONNECTIONS, 1, False, wrk_cpus)  # every target connection opened
            wrk = drive.Wrk(server, "1k", CONNECTIONS, seconds, False, wrk_cpus, check_bodies=True)
            started = time.monotonic()
            try:
                time.sleep(kill_at)
                Kill(targets[KILLED])
                killed = time.monotonic() - started
            except BaseException:
                wrk.process.kill()
                wrk.process.wait()
                raise
            fields = wrk.Fields()
            errors = {k: fields[k] for k in drive.SOCKET_ERRORS if fields[k]}
            failed[name] = fields["checked_bad"] + sum(errors.values())
            after = [drive.TargetCounts(t)[1] for i, t in enumerate(targets) if i != KILLED]
            print("  %-14s %6d GETs, %d failed: %d not 200 with the whole body, socket errors %s"
                  " (target killed at %.1f s; the others served %s requests in all)" % (
                      systems.LABELS[name], fields["requests"] + sum(errors.values()), failed[name],
                      fields["checked_bad"], errors or "none", killed, " and ".join(str(n) for n in after)),
                  flush=True)
        finally:
            Stopped(session, [server] + targets)
    print("%s  %-14s failed GETs when a target dies: %d; goal 0 (nginx kept %d, haproxy reuse %d)" % (
        "PASS" if failed[OURS] == 0 else "MISS", systems.LABELS[OURS], failed[OURS], failed["nginx-ka"],
        failed["haproxy-reuse"]), flush=True)
    return failed[OURS]


def Run(args, session, layout, smoke=False):
    """The cases of args.upstream_cases (all of them with smoke, shortened to
    checks and checked runs). Returns the failed GETs of ours in the failover
    case."""
    www = systems.MakeFiles(os.path.join(session.root, "upstreams"))
    cases = CASES if smoke else args.upstream_cases
    if "https" in cases:
        Https(args, session, www, layout, smoke)
    if "three" in cases:
        Three(args, session, www, layout, smoke)
    if "failover" in cases:
        return Failover(args, session, www, layout, smoke)
    return 0
