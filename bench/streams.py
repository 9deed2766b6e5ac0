"""Long-lived replies through the gateways (bench/run --slow): event
streams, clients that leave a slow request at once, and slow readers of a
large reply, through nginx and haproxy with kept target connections and
the module in isapi-host with its defaults. Each system has a target of
its own (tests/harness/event_target.py), so that its open connections are
the system's alone. Figures are printed with ratios of ours to each peer
measured in the same run."""
import json
import os
import socket
import subprocess
import sys
import time

import systems
from harness.ports import free_port

HERE = os.path.dirname(os.path.abspath(__file__))
TESTS = os.path.join(os.path.dirname(HERE), "tests")
NAMES = ["nginx-ka", "haproxy-reuse", "nhost-ka"]
PEERS = ["nginx-ka", "haproxy-reuse"]
OURS = "nhost-ka"

FIRST_BOUND = 2.0  # s from a stream's request to its first event
LATE_BOUND = 0.5   # s from an event's writing to its arrival
BIG = 32 << 20     # the slow readers' reply
READ_RATE = 64 * 1024  # bytes a second that each slow reader takes
PROBES = 5


def Threads(server):
    """Threads of all the server's processes."""
    count = 0
    for pid in server.Pids():
        try:
            count += len(os.listdir("/proc/%d/task" % pid))
        except OSError:
            pass
    return count


def Established(port):
    """Established TCP connections whose local port is port (the target's
    side of the gateway's connections), from /proc/net/tcp."""
    count = 0
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table) as f:
                next(f)
                for line in f:
                    fields = line.split()
                    if int(fields[1].rsplit(":", 1)[1], 16) == port and fields[3] == "01":
                        count += 1
        except OSError:
            pass
    return count


def Probe(port):
    """Seconds for a fresh client to get a quick reply (connect to close);
    None when it failed or took over 10 s."""
    started = time.monotonic()
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=10) as sock:
            sock.sendall(b"GET /fast HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
            reply = b""
            while True:
                data = sock.recv(65536)
                if not data:
                    break
                reply += data
    except OSError:
        return None
    if not reply.startswith(b"HTTP/1.1 200") or not reply.endswith(b"ok"):
        return None
    return time.monotonic() - started


def MedianProbe(port):
    """The median of PROBES probes, a failed one counted as 10 s; and how
    many failed."""
    times = []
    for _ in range(PROBES):
        took = Probe(port)
        times.append(10.0 if took is None else took)
        time.sleep(0.05)
    return sorted(times)[len(times) // 2], sum(1 for t in times if t >= 10.0)


def Clients(kind, port, count, cpus, args):
    """Starts count clients of kind split over up to 4 processes on cpus."""
    processes = max(1, min(4, len(cpus), count // 250 or 1))
    shares = [count // processes + (1 if i < count % processes else 0) for i in range(processes)]
    env = dict(os.environ, PYTHONPATH=TESTS)
    return [subprocess.Popen(["taskset", "-c", systems.CpuList(cpus), sys.executable,
                              os.path.join(HERE, "stream_clients.py"), kind, str(port), str(share)]
                             + [str(a) for a in args], stdout=subprocess.PIPE, env=env)
            for share in shares]


def Collect(clients, limit):
    totals = {}
    for client in clients:
        out, _ = client.communicate(timeout=limit)
        for key, value in json.loads(out.decode() or "{}").items():
            totals[key] = totals.get(key, 0) + value
    return totals


def SampleWhile(clients, server, seconds):
    """The most threads of server seen while the clients run, sampled every
    quarter second for at most seconds."""
    most = 0
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline and any(c.poll() is None for c in clients):
        most = max(most, Threads(server))
        time.sleep(0.25)
    return most


def Streams(server, count, cpus):
    ramp = max(1.0, count / 2000.0)
    hold = 6.0
    server.ResetPeak()
    clients = Clients("events", server.port, count, cpus, [ramp, hold, FIRST_BOUND, LATE_BOUND])
    threads = SampleWhile(clients, server, ramp + hold + 30)
    totals = Collect(clients, 60)
    return {"on time": totals.get("on_time", 0) / count, "late events": totals.get("late", 0),
            "events": totals.get("events", 0), "failed": totals.get("failed", 0), "threads": threads,
            "peak MiB": server.PeakRssKiB(since_reset=True) / 1024.0}


def Leavers(server, target_port, count):
    before = Established(target_port)
    threads = Threads(server)
    for _ in range(count):
        try:
            with socket.create_connection(("127.0.0.1", server.port), timeout=5) as sock:
                sock.sendall(b"GET /poll?delay=30000 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
        except OSError:
            pass
    left = time.monotonic()
    time.sleep(0.5)
    probe, failed = MedianProbe(server.port)
    time.sleep(max(0.0, left + 3.0 - time.monotonic()))
    open_after = Established(target_port) - before
    threads = max(threads, Threads(server))
    # Lets the gateway finish with them before the next case.
    deadline = time.monotonic() + 35
    while Established(target_port) > before and time.monotonic() < deadline:
        time.sleep(0.5)
    return {"probe": probe, "probe failed": failed, "target conns 3 s after": open_after, "threads": threads}


def Readers(server, count, cpus):
    hold = 6.0
    server.ResetPeak()
    clients = Clients("readers", server.port, count, cpus, [BIG, READ_RATE, hold])
    time.sleep(2.0)
    probe, failed = MedianProbe(server.port)
    threads = SampleWhile(clients, server, hold + 30)
    totals = Collect(clients, 60)
    return {"probe": probe, "probe failed": failed, "threads": threads, "failed": totals.get("failed", 0),
            "peak MiB": server.PeakRssKiB(since_reset=True) / 1024.0}


def Idle(server, target_port, limit=40):
    """Waits until the system holds no target connection but kept idle ones."""
    deadline = time.monotonic() + limit
    while Established(target_port) > 64 and time.monotonic() < deadline:
        time.sleep(0.5)


def Print(case, figures, ratios):
    """One line per system, then ours against each peer on the keys of
    ratios (lower is better for each)."""
    for name in NAMES:
        f = figures[name]
        print("  %-22s %-14s %s" % (case, systems.LABELS[name], "  ".join(
            ("%s %.1f ms" % (k, v * 1000) if k == "probe" else
             "%s %.0f%%" % (k, v * 100) if k == "on time" else
             "%s %.1f" % (k, v) if isinstance(v, float) else "%s %d" % (k, v)) for k, v in f.items())))
    line = []
    for key in ratios:
        for peer in PEERS:
            mine, theirs = figures[OURS][key], figures[peer][key]
            line.append("%s %s/%s %s" % (key, systems.SHORT[OURS], systems.SHORT[peer],
                                        "%.2f" % (mine / theirs) if theirs else "-"))
    print("  %-22s ratios: %s" % (case, ", ".join(line)), flush=True)


def Run(session, layout, host_binary, module, cases):
    """Runs the named cases of "sse", "leave" and "readers"."""
    target_cpus, gateway_cpus, client_cpus, _ = layout
    targets, servers = {}, {}
    try:
        for name in NAMES:
            port = free_port()
            targets[name] = (port, subprocess.Popen(
                ["taskset", "-c", systems.CpuList(target_cpus), sys.executable,
                 os.path.join(TESTS, "harness", "event_target.py"), str(port), str(max(1, len(target_cpus)))],
                preexec_fn=systems.DieWithParent))
        time.sleep(1.0)
        for name in NAMES:
            port = targets[name][0]
            if name == OURS:
                server = systems.StartDefaultHost(session.root, name, host_binary, module, port, gateway_cpus)
            elif name == "nginx-ka":
                # Without temp files: the slow readers' replies would go to disk, 32 MiB each.
                server = systems.StartNginxKept(session.root, port, gateway_cpus,
                                                extra="      proxy_max_temp_file_size 0;\n")
            else:
                server = systems.StartGateway(session.root, name, port, gateway_cpus, host_binary, module, 0)
            servers[name] = session.Track(server)
        print("long-lived replies: %s with its defaults, %s; %d CPUs" % (
            systems.LABELS[OURS], ", ".join(systems.LABELS[p] for p in PEERS), os.cpu_count()), flush=True)
        for count in (1000, 4000) if "sse" in cases else ():
            figures = {}
            for name in NAMES:
                figures[name] = Streams(servers[name], count, client_cpus)
                Idle(servers[name], targets[name][0])
            Print("%d event streams" % count, figures, ["threads", "peak MiB"])
            print("  %-22s ratios: %s" % ("%d event streams" % count, ", ".join(
                "on time %s/%s %s" % (systems.SHORT[OURS], systems.SHORT[peer], "%.2f" % (
                    figures[OURS]["on time"] / figures[peer]["on time"]) if figures[peer]["on time"] else "-")
                for peer in PEERS)), flush=True)
        for count in (64, 1000) if "leave" in cases else ():
            figures = {name: Leavers(servers[name], targets[name][0], count) for name in NAMES}
            Print("%d clients leave" % count, figures, ["probe", "threads"])
        for count in (64, 1000) if "readers" in cases else ():
            figures = {}
            for name in NAMES:
                figures[name] = Readers(servers[name], count, client_cpus)
                Idle(servers[name], targets[name][0])
            Print("%d slow readers" % count, figures, ["probe", "peak MiB", "threads"])
    finally:
        for name, server in servers.items():
            systems.Stop(server)
        session.servers = [s for s in session.servers if s not in servers.values()]
        for _, target in targets.values():
            target.terminate()
            try:
                target.wait(timeout=10)
            except subprocess.TimeoutExpired:
                target.kill()
