"""Slow targets (bench/run --slow): a target that answers after a delay, at
many connections, then the long-lived replies of bench/streams.py, through
nginx and haproxy with kept target connections and through the module in
isapi-host with its defaults (TargetKeepAlive on). Prints, per delay and
connection count, each system's replies a second as a ratio of nginx's
measured in the same run, the threads the gateway ran and its peak memory.
Not a test: the figures are for reading."""

import os
import subprocess
import sys
import time

import streams
import systems
from harness.ports import free_port

HERE = os.path.dirname(os.path.abspath(__file__))
CASES = ["delays", "sse", "leave", "readers"]


def Wrk(port, delay, connections, seconds, cpus):
    threads = max(1, min(len(cpus), 4))
    argv = ["taskset", "-c", systems.CpuList(cpus), "wrk", "-t", str(threads), "-c", str(connections),
            "-d", "%ds" % seconds, "--timeout", "20s", "http://127.0.0.1:%d/poll?delay=%d" % (port, delay)]
    output = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                            timeout=seconds + 60).stdout.decode(errors="replace")
    rate = 0.0
    non2xx = 0
    for line in output.splitlines():
        if line.startswith("Requests/sec:"):
            rate = float(line.split()[1])
        if "Non-2xx" in line:
            non2xx = int(line.split()[-1])
    return rate, non2xx


def Delays(session, layout, host, module, delays, connection_counts, seconds):
    target_cpus, gateway_cpus, wrk_cpus, _ = layout
    names = streams.NAMES
    for delay in delays:
        port = free_port()
        target = subprocess.Popen(["taskset", "-c", systems.CpuList(target_cpus), sys.executable,
                                   os.path.join(streams.TESTS, "harness", "event_target.py"), str(port),
                                   str(max(1, len(target_cpus)))], preexec_fn=systems.DieWithParent)
        time.sleep(1.0)
        servers = {}
        try:
            for name in names:
                if name == streams.OURS:
                    server = systems.StartDefaultHost(session.root, "%s-%d" % (name, delay), host, module, port,
                                                      gateway_cpus)
                else:
                    server = systems.StartGateway(os.path.join(session.root, str(delay)), name, port,
                                                  gateway_cpus, host, module, 0)
                servers[name] = session.Track(server)
            for connections in connection_counts:
                rates = {}
                for name in names:
                    server = servers[name]
                    server.ResetPeak()
                    rate, non2xx = Wrk(server.port, delay, connections, seconds, wrk_cpus)
                    rates[name] = rate
                    print("  %dms %5d conns %-14s %9.0f req/s  %5.2f x nginx  non-2xx %d  threads %d  "
                          "peak %d MiB" % (delay, connections, systems.LABELS[name], rate,
                                           rate / rates["nginx-ka"] if rates["nginx-ka"] else 0, non2xx,
                                           streams.Threads(server), server.PeakRssKiB(since_reset=True) // 1024),
                          flush=True)
        finally:
            for server in servers.values():
                systems.Stop(server)
            session.servers = [s for s in session.servers if s not in servers.values()]
            target.terminate()
            target.wait(timeout=10)


def Run(args, session, layout):
    """The cases of args.slow_cases, with args.host_binary and args.module."""
    cases = args.slow_cases
    if "delays" in cases:
        print("slow targets: the reply after a delay, wrk for %d s per system" % args.slow_seconds, flush=True)
        Delays(session, layout, args.host_binary, args.module, args.delays, args.connections, args.slow_seconds)
    if set(cases) - {"delays"}:
        streams.Run(session, layout, args.host_binary, args.module, cases)
    return 0
