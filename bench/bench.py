"""bench/run: the gateway against nginx and haproxy, on loopback, in one run.

Starts a target nginx and, in front of it, nginx (stock and 64 KiB proxy
buffers), haproxy and isapi-host with the module in each reply mode; checks
that each returns every file byte for byte and keeps client connections as it
should; then drives them with wrk in alternating rounds and prints one table
with the best figure of each system and the spread of the rounds, a table of
the ratios of ours to each peer, and the verdicts on the goals.
"""

import argparse
import os
import platform
import signal
import subprocess
import sys
import time

import drive
import report
import slow
import systems
import upstreams

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def ParseArgs():
    parser = argparse.ArgumentParser(prog="bench/run", description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true", help="one round of 1 s runs (under a minute)")
    parser.add_argument("--smoke", action="store_true",
                        help="only check: every file byte for byte, and short wrk runs that check each reply")
    parser.add_argument("--systems", default=",".join(systems.GATEWAYS),
                        help="comma-separated, of %s; 'target' measures the target directly on every row "
                             "(it is always measured for the latency rows)" % ",".join(["target"] + systems.GATEWAYS))
    parser.add_argument("--rows", default=",".join(m[0] for m in report.MEASURES),
                        help="comma-separated measures, of %s" % ",".join(m[0] for m in report.MEASURES))
    parser.add_argument("--rounds", type=int, help="rounds (default 3, --quick 1)")
    parser.add_argument("--duration", type=int, help="seconds per wrk run (default 2, --quick 1)")
    parser.add_argument("--host-binary", default=os.path.join(REPO, "build", "isapi-host"),
                        help="isapi-host, the launcher of nginx with the module")
    parser.add_argument("--module", default=os.path.join(REPO, "build", "DralinISAPI.so"))
    parser.add_argument("--host-threads", type=int, default=16,
                        help="isapi-host --threads (default 16: on two CPUs, fewer idle workers mean fewer wake-ups)")
    parser.add_argument("--slow", action="store_true",
                        help="instead of the table: slow targets and long-lived replies (event streams, "
                             "clients that leave, slow readers), ratios against nginx and haproxy kept")
    parser.add_argument("--slow-cases", default=",".join(slow.CASES),
                        help="with --slow, comma-separated, of %s" % ",".join(slow.CASES))
    parser.add_argument("--delays", default="50,500", help="with --slow: the target's delays in ms")
    parser.add_argument("--connections", default="512,2048", help="with --slow: wrk's connections per delay")
    parser.add_argument("--slow-seconds", type=int, default=8, help="with --slow: seconds per wrk run")
    parser.add_argument("--upstreams", action="store_true",
                        help="instead of the table: an HTTPS target, three targets, and one of three killed "
                             "during a run, ratios against nginx and haproxy kept")
    parser.add_argument("--upstream-cases", default=",".join(upstreams.CASES),
                        help="with --upstreams, comma-separated, of %s" % ",".join(upstreams.CASES))
    parser.add_argument("--failover-seconds", type=int, default=6,
                        help="with --upstreams: seconds of the failover run (the target dies at a third of it)")
    parser.add_argument("--keep", action="store_true", help="keep the temp dir (configs, logs) and print it")
    parser.add_argument("-v", "--verbose", action="store_true", help="print every wrk run")
    args = parser.parse_args()
    args.systems = [s for s in args.systems.split(",") if s]
    args.rows = [r for r in args.rows.split(",") if r]
    args.slow_cases = [c for c in args.slow_cases.split(",") if c]
    args.upstream_cases = [c for c in args.upstream_cases.split(",") if c]
    for cases, known, what in ((args.slow_cases, slow.CASES, "slow"),
                               (args.upstream_cases, upstreams.CASES, "upstream")):
        for c in cases:
            if c not in known:
                parser.error("unknown %s case '%s'" % (what, c))
    args.delays = [int(d) for d in args.delays.split(",") if d]
    args.connections = [int(c) for c in args.connections.split(",") if c]
    for s in args.systems:
        if s not in ["target"] + systems.GATEWAYS:
            parser.error("unknown system '%s'" % s)
    for r in args.rows:
        if r not in [m[0] for m in report.MEASURES]:
            parser.error("unknown row '%s'" % r)
    if args.rounds is None:
        args.rounds = 1 if args.quick or args.smoke else 3
    if args.duration is None:
        args.duration = 1 if args.quick or args.smoke else 2
    return args


def EnsureHostBuilt(args):
    """Builds with scripts/build when the module or the host is missing."""
    paths = [args.host_binary, args.module]
    if all(os.path.exists(path) for path in paths):
        return
    if all(os.path.dirname(path) == os.path.join(REPO, "build") for path in paths):
        print("building with scripts/build ...", flush=True)
        subprocess.run([os.path.join(REPO, "scripts", "build")], check=False)
    for path in paths:
        if not os.path.exists(path):
            raise drive.Failure("%s is missing (scripts/build builds it)" % path)


def LoadText():
    """The load averages: other work on the machine makes the figures noisier."""
    with open("/proc/loadavg") as f:
        return "load average %s" % " ".join(f.read().split()[:3])


def MachineLines(layout):
    target, gateways, wrk, note = layout
    model = "unknown CPU"
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    versions = []
    for argv in (["nginx", "-v"], ["haproxy", "-v"], ["wrk", "-v"]):
        out = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT).stdout.decode(errors="replace")
        versions.append(out.strip().splitlines()[0] if out.strip() else argv[0])
    lines = ["machine: %d CPUs (%s), %s, kernel %s, %s" % (os.cpu_count(), model, platform.machine(),
                                                          platform.release(), LoadText()),
             "versions: " + "; ".join(versions),
             "CPUs: target %s, gateways %s, wrk %s" % tuple(systems.CpuList(c) for c in (target, gateways, wrk))]
    if note:
        lines.append("NOTE: " + note + "; the figures are less comparable than with 6 CPUs")
    return lines


def StartAll(args, session, www, layout):
    target_cpus, gateway_cpus, _, _ = layout
    servers = {"target": session.Track(systems.StartTarget(session.root, www, target_cpus))}
    for name in systems.GATEWAYS:
        if name in args.systems:
            servers[name] = session.Track(systems.StartGateway(
                session.root, name, servers["target"].port, gateway_cpus, args.host_binary, args.module,
                args.host_threads))
    return servers


def Measure(server, measure, seconds, wrk_cpus):
    key, name, connections, close = measure
    big = key in report.BIG
    if big:
        server.ResetPeak()
        seconds = max(seconds, 3)  # a few replies of 1 GiB
    before = server.CpuTicks()
    run = drive.RunWrk(server, name, connections, seconds, close, wrk_cpus)
    if server.name != "target":
        run.cpu_ticks = server.CpuTicks() - before
        if big:
            run.peak_kib = server.PeakRssKiB(since_reset=True)
    return run


def Smoke(servers, order, wrk_cpus):
    """Short wrk runs through every gateway that check each reply's status and
    length; kept-alive and with client close."""
    for name in order:
        for file, close in (("1k", False), ("1k", True), ("64k", False), ("4m", True)):
            run = drive.RunWrk(servers[name], file, 4, 1, close, wrk_cpus, check_bodies=True)
            print("smoke %-13s %-4s %-10s %6d replies checked" % (
                systems.LABELS[name], file, "close" if close else "keep-alive", run.requests), flush=True)


def Benchmark(args, servers, order, layout):
    wrk_cpus = layout[2]
    measures = [m for m in report.MEASURES if m[0] in args.rows]
    results = {m[0]: {} for m in measures}
    ours = [name for name in systems.OURS if name in servers]
    idle = {name: servers[name].PeakRssKiB() for name in ours}
    # A warm-up run per system, not counted.
    for name in order:
        drive.RunWrk(servers[name], "1k", 64, 1, False, wrk_cpus)
    after_first = {}
    for rnd in range(args.rounds):
        started = time.monotonic()
        for measure in measures:
            key = measure[0]
            names = order if key != "lat" or "target" in order else ["target"] + order
            if key in report.OURS_ONLY:
                names = [name for name in names if name in systems.OURS]
            if not names:
                continue
            names = names[rnd % len(names):] + names[:rnd % len(names)]
            line = []
            for name in names:
                run = Measure(servers[name], measure, args.duration, wrk_cpus)
                results[key].setdefault(name, []).append(run)
                if key == "lat":
                    line.append("%s p50 %dus" % (systems.LABELS[name], run.p50))
                elif key.startswith("4m") or key in report.BIG:
                    line.append("%s %.0f MiB/s" % (systems.LABELS[name], run.MiBps()))
                else:
                    line.append("%s %.0f/s" % (systems.LABELS[name], run.Rate()))
                time.sleep(0.1)
            if args.verbose:
                print("  round %d %-9s %s" % (rnd + 1, key, ", ".join(line)), flush=True)
        if rnd == 0:
            after_first = {name: servers[name].PeakRssKiB() for name in ours}
        print("round %d/%d done in %.0f s" % (rnd + 1, args.rounds, time.monotonic() - started), flush=True)
    return results, idle, after_first


def Run(args, session, layout, started):
    gateways = [s for s in systems.GATEWAYS if s in args.systems]
    big = [key for key in args.rows if key in report.BIG and not args.smoke]
    www = systems.MakeFiles(session.root, big)
    servers = StartAll(args, session, www, layout)
    order = (["target"] if "target" in args.systems else []) + gateways
    for name in ["target"] + gateways:
        drive.CheckFiles(servers[name], www)
        drive.CheckClientKept(servers[name], systems.KeepsClients(name))
        if name != "target":
            drive.CheckTargetKept(servers[name], servers["target"], systems.KeepsTargets(name))
        for file in big:
            drive.CheckBigFile(servers[name], www, file)
    print("byte-for-byte: every file through %s matches" % ", ".join(systems.LABELS[n] for n in ["target"] + gateways))
    print("client connections: kept by %s; closed after every reply by %s" % (
        ", ".join(systems.LABELS[n] for n in ["target"] + gateways if systems.KeepsClients(n)) or "none",
        ", ".join(systems.LABELS[n] for n in gateways if not systems.KeepsClients(n)) or "none"))
    print("target connections: kept by %s; one per request for %s" % (
        ", ".join(systems.LABELS[n] for n in gateways if systems.KeepsTargets(n)) or "none",
        ", ".join(systems.LABELS[n] for n in gateways if not systems.KeepsTargets(n)) or "none"))
    if args.smoke:
        Smoke(servers, ["target"] + gateways, layout[2])
        for server in servers.values():
            systems.Stop(server)
        session.servers = []
        if upstreams.Run(args, session, layout, smoke=True):
            raise drive.Failure("%s failed GETs while one of its three targets died"
                                % systems.LABELS[upstreams.OURS])
        print("smoke: passed in %.0f s" % (time.monotonic() - started))
        return 0
    results, idle, after_first = Benchmark(args, servers, order, layout)
    for name, server in servers.items():
        if not server.Alive():
            raise drive.Failure("%s exited during the benchmark" % name)
    shown = (["target"] if "lat" in results or "target" in order else []) + gateways
    table = report.Figures(results, shown)
    memory = {name: (servers[name].PeakRssKiB() / 1024, None) for name in gateways}
    print()
    report.PrintTable(table, shown, memory, sys.stdout)
    print()
    ours = [name for name in systems.OURS if name in servers]
    for name in ours:
        print("%s peak RSS: %.1f MiB idle, %.1f MiB after round 1, %.1f MiB at the end"
              % (systems.LABELS[name], idle[name] / 1024, after_first[name] / 1024, memory[name][0]))
    if ours:
        bounds = {}
        if "4m" in args.rows:
            bounds = {name: (memory[name][0], idle[name] / 1024 + 2 * 16 * 4, idle[name] / 1024) for name in ours}
        misses = report.Verdicts(table, bounds, sys.stdout)
        print("goals: %s" % ("all met" if misses == 0 else "%d missed" % misses))
    print("benchmark: %d round(s) of %d s runs, %.0f s in all; %s" % (
        args.rounds, args.duration, time.monotonic() - started, LoadText()))
    return 0


def Main():
    args = ParseArgs()
    layout = systems.CpuLayout()
    started = time.monotonic()
    for line in MachineLines(layout):
        print(line, flush=True)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    if args.slow or args.upstreams or any(name in args.systems for name in systems.OURS):
        failed = drive.Reported(lambda: EnsureHostBuilt(args))
        if failed:
            return failed
    with systems.Session("dralin-bench-", args.keep) as session:
        if args.slow:
            code = drive.Reported(lambda: slow.Run(args, session, layout))
            print("slow targets: %.0f s in all; %s" % (time.monotonic() - started, LoadText()))
            return code
        if args.upstreams:
            code = drive.Reported(lambda: upstreams.Run(args, session, layout) and 0)
            print("upstreams: %.0f s in all; %s" % (time.monotonic() - started, LoadText()))
            return code
        return drive.Reported(lambda: Run(args, session, layout, started))


if __name__ == "__main__":
    sys.exit(Main())
