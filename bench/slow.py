"""Slow back ends: a target that answers after a delay, many connections at
once, through nginx and haproxy with their target connections kept and
through the module in isapi-host with its defaults (TargetKeepAlive on).
Prints, per delay and connection count, each system's replies a second as
a ratio of nginx's measured in the same run, the threads the gateway ran
and its peak memory. Not a test: the figures are for reading.

    PYTHONPATH=tests python3 bench/slow.py [--delays 50,500] [--connections 512,2048]
"""

import argparse
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import systems  # noqa: E402
from harness.ports import free_port  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)


def Threads(server):
    count = 0
    for pid in server.Pids():
        try:
            with open("/proc/%d/status" % pid) as f:
                for line in f:
                    if line.startswith("Threads:"):
                        count += int(line.split()[1])
        except OSError:
            pass
    return count


def Wrk(port, connections, seconds, cpus):
    threads = max(1, min(len(cpus), 4))
    argv = ["taskset", "-c", systems.CpuList(cpus), "wrk", "-t", str(threads), "-c", str(connections),
            "-d", "%ds" % seconds, "--timeout", "20s", "http://127.0.0.1:%d/slow" % port]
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


def Main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--delays", default="50,500")
    parser.add_argument("--connections", default="512,2048")
    parser.add_argument("--seconds", type=int, default=8)
    args = parser.parse_args()
    ncpu = os.cpu_count() or 2
    half = max(1, ncpu // 2)
    gateway_cpus = list(range(0, max(1, half // 2)))
    target_cpus = list(range(max(1, half // 2), half))
    wrk_cpus = list(range(half, ncpu))
    module = os.path.join(ROOT, "build", "DralinISAPI.so")
    host = os.path.join(ROOT, "build", "isapi-host")
    names = ["nginx-ka", "haproxy-reuse", "nhost-ka"]
    print("slow targets: gateways on CPUs %s, target on %s, wrk on %s" % (
        systems.CpuList(gateway_cpus), systems.CpuList(target_cpus), systems.CpuList(wrk_cpus)))
    with systems.Session("dralin-slow-", False) as session:
        for delay in [int(d) for d in args.delays.split(",")]:
            port = free_port()
            target = subprocess.Popen(["taskset", "-c", systems.CpuList(target_cpus), sys.executable,
                                       os.path.join(HERE, "slow_target.py"), str(port), str(delay),
                                       str(max(1, len(target_cpus)))])
            time.sleep(1.0)
            try:
                servers = {}
                for name in names:
                    if name == "nhost-ka":
                        # isapi-host with its defaults: no --threads.
                        folder, gport, copy = systems._Prepare(session.root, "%s-%d" % (name, delay),
                                                               "DralinISAPI.so")
                        with open(module, "rb") as src, open(copy, "wb") as dst:
                            dst.write(src.read())
                        with open(os.path.join(folder, "DralinISAPI.ini"), "w") as f:
                            f.write("[Forward]\nTargetServer=127.0.0.1\nTargetPort=%d\nRelay=Headers\n"
                                    "TargetKeepAlive=1\n" % port)
                        servers[name] = session.Track(systems._Start(
                            name, [host, "--listen", "127.0.0.1:%d" % gport, copy], gateway_cpus,
                            folder, gport))
                    else:
                        servers[name] = session.Track(systems.StartGateway(
                            os.path.join(session.root, str(delay)), name, port, gateway_cpus, host, module, 16))
                for connections in [int(c) for c in args.connections.split(",")]:
                    rates = {}
                    for name in names:
                        server = servers[name]
                        server.ResetPeak()
                        rate, non2xx = Wrk(server.port, connections, args.seconds, wrk_cpus)
                        rates[name] = rate
                        print("  %dms %5d conns %-14s %9.0f req/s  %5.2f x nginx  non-2xx %d  threads %d  "
                              "peak %d MiB" % (delay, connections, systems.LABELS[name], rate,
                                               rate / rates["nginx-ka"] if rates["nginx-ka"] else 0, non2xx,
                                               Threads(server), server.PeakRssKiB(since_reset=True) // 1024))
                        sys.stdout.flush()
                for server in servers.values():
                    systems.Stop(server)
                session.servers = []
            finally:
                target.terminate()
                target.wait(timeout=10)
                subprocess.run(["pkill", "-f", "slow_target.py %d " % port])


if __name__ == "__main__":
    Main()
