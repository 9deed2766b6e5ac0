"""bench/profile: where a gateway spends its time, on the benchmark's setup.

perf (default): samples the gateway's processes on cpu-clock (this machine's
virtual CPUs count no instructions) while wrk drives one row of the
benchmark, and prints the share of each shared object and the top symbols,
with the CPU time and the context switches per request.

callgrind (--callgrind N): runs the gateway under valgrind, sends N requests
one after another after a warm-up, and prints the instructions per request
of the top functions, inclusive and self. The counts repeat exactly from run
to run, but leave out the kernel.

syscalls (--syscalls N): strace -c over N requests one after another: the
system calls per request.
"""

import argparse
import glob
import http.client
import os
import re
import subprocess
import sys
import time

import bench
import drive
import report
import systems
import upstreams


def ParseArgs():
    parser = argparse.ArgumentParser(prog="bench/profile", description=__doc__.split("\n\n")[0])
    parser.add_argument("--system", default="nhost", choices=systems.GATEWAYS + ["host-static"],
                        help="host-static: isapi-host serving the files itself, without module and target")
    parser.add_argument("--row", default="1k", choices=[m[0] for m in report.MEASURES if m[0] not in report.BIG],
                        help="the benchmark's measure to drive (perf)")
    parser.add_argument("--seconds", type=int, default=4, help="seconds sampled (perf)")
    parser.add_argument("--callgrind", type=int, metavar="N", help="count instructions over N requests")
    parser.add_argument("--syscalls", type=int, metavar="N", help="count system calls (strace) over N requests")
    parser.add_argument("--file", default="1k", choices=list(systems.FILES), help="file fetched (callgrind)")
    parser.add_argument("--top", type=int, default=30, help="symbols shown")
    parser.add_argument("--host-binary", default=os.path.join(bench.REPO, "build", "isapi-host"))
    parser.add_argument("--module", default=os.path.join(bench.REPO, "build", "DralinISAPI.so"))
    parser.add_argument("--host-threads", type=int, default=64)
    parser.add_argument("--upstream", choices=["https", "three"],
                        help="the targets of bench/run --upstreams: one over HTTPS, or three (with --system "
                             "%s)" % ", ".join(upstreams.NAMES))
    parser.add_argument("--keep", action="store_true", help="keep the temp dir with the raw profiles")
    return parser.parse_args()


def PerfReport(data, sort, top, children=False, pattern=None):
    """Lines of perf report: self or inclusive (children) shares, without
    the call chains, optionally only the symbols matching pattern."""
    result = subprocess.run(["perf", "report", "-i", data, "--stdio", "-g", "none",
                             "--children" if children else "--no-children", "--sort", sort,
                             "--percent-limit", "0.3"], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    lines = [l for l in result.stdout.decode(errors="replace").splitlines() if l.strip() and not l.startswith("#")]
    if pattern:
        lines = [l for l in lines if re.search(pattern, l)]
    return lines[:top]


def ProfilePerf(args, server, root, wrk_cpus):
    key, name, connections, close = next(m for m in report.MEASURES if m[0] == args.row)
    data = os.path.join(root, "perf.data")
    wrk_seconds = args.seconds + 3
    argv = ["taskset", "-c", systems.CpuList(wrk_cpus), "wrk", "-t", str(max(1, min(len(wrk_cpus), connections, 4))),
            "-c", str(connections), "-d", "%ds" % wrk_seconds, "--timeout", "10s", "-s", drive.WRK_SCRIPT]
    if close:
        argv += ["-H", "Connection: close"]
    argv.append("http://127.0.0.1:%d%s" % (server.port, drive.PAGES.get(name, "/%s.bin" % name)))
    wrk = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    time.sleep(1)
    pids = ",".join(str(p) for p in server.Pids())
    ticks = server.CpuTicks()
    switches = server.ContextSwitches()
    started = time.monotonic()
    subprocess.run(["perf", "record", "-q", "-g", "-e", "cpu-clock", "-F", "4000", "-p", pids, "-o", data,
                    "--", "sleep", str(args.seconds)], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    seconds = time.monotonic() - started
    cpu = (server.CpuTicks() - ticks) / report.CLK_TCK
    switched = [after - before for after, before in zip(server.ContextSwitches(), switches)]
    output = wrk.communicate(timeout=wrk_seconds + 30)[0].decode(errors="replace")
    match = re.search(r"requests=(\d+) duration_us=(\d+)", output)
    if not match:
        raise drive.Failure("wrk failed:\n" + output)
    rate = int(match.group(1)) / (int(match.group(2)) / 1e6)
    served = rate * seconds
    print("%s, row %s: %.0f req/s; the gateway used %.2f CPU s in %.1f s sampled = %.1f us CPU per request;"
          " %.2f voluntary and %.2f involuntary context switches per request"
          % (systems.LABELS[server.name], key, rate, cpu, seconds, cpu / served * 1e6,
             switched[0] / served, switched[1] / served))
    print("\nshare of samples by shared object:")
    for line in PerfReport(data, "dso", args.top):
        print("  " + line.strip())
    print("\ntop symbols (self):")
    for line in PerfReport(data, "dso,sym", args.top):
        print("  " + line.strip())
    print("\nsystem calls and kernel paths (inclusive: children, self):")
    for line in PerfReport(data, "sym", args.top, True, r"__x64_sys_|do_writev|do_readv|schedule$|asm_|ret_from_fork|tcp_v4_connect|inet_csk_accept|__fput"):
        print("  " + line.strip())


def Fetch(port, name, count):
    """count requests for name, one after another, each on a fresh connection."""
    for _ in range(count):
        connection = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
        connection.request("GET", "/%s.bin" % name)
        reply = connection.getresponse()
        body = reply.read()
        connection.close()
        if reply.status != 200 or len(body) != systems.FILES[name]:
            raise drive.Failure("status %d, %d bytes" % (reply.status, len(body)))


def ProfileCallgrind(args, server):
    pids = [str(p) for p in server.Pids()]
    Fetch(server.port, args.file, 50)
    subprocess.run(["callgrind_control", "-z"] + pids, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=False)
    Fetch(server.port, args.file, args.callgrind)
    subprocess.run(["callgrind_control", "-d", "measured"] + pids, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                   check=False)
    time.sleep(1)
    dumps = [f for f in glob.glob(os.path.join(server.folder, "callgrind.out.*.*")) if os.path.getsize(f) > 0]
    totals = {dump: Annotate(dump, True) for dump in dumps}
    totals = {dump: text for dump, text in totals.items() if TotalOf(text)}
    if not totals:
        raise drive.Failure("callgrind wrote no profile")
    per_request = sum(TotalOf(text) for text in totals.values()) / args.callgrind
    print("%s: %d requests for /%s.bin, one after another: %.0f instructions per request in user space"
          % (systems.LABELS[server.name], args.callgrind, args.file, per_request))
    busiest = max(totals, key=lambda dump: TotalOf(totals[dump]))
    share = TotalOf(totals[busiest]) / (per_request * args.callgrind)
    print("the busiest process (%s, %.0f%% of them), per request:" % (os.path.basename(busiest), share * 100))
    inclusive_counts = {}
    for inclusive in (True, False):
        text = totals[busiest] if inclusive else Annotate(busiest, False)
        total = TotalOf(text)
        print("  %s:" % ("inclusive" if inclusive else "self"))
        shown = 0
        for line in text.splitlines():
            m = re.match(r"^\s*([\d,]+) \([^)]*\)\s+(\S.*)$", line)
            if not m or "PROGRAM TOTALS" in line:
                continue
            count = int(m.group(1).replace(",", ""))
            if inclusive:
                inclusive_counts[m.group(2)] = count
            # Among the self costs callgrind_annotate also lists the functions
            # that were on the stack when counting began (a thread's start, an
            # event loop), each with all that ran below it: a self cost equal
            # to the inclusive one, like a leaf's, but of a quarter or more.
            elif count >= total * 0.25 and inclusive_counts.get(m.group(2)) == count:
                continue
            print("  %10.0f  %s" % (count / args.callgrind, m.group(2)[:120]))
            shown += 1
            if shown >= args.top:
                break


def ProfileSyscalls(args, server, root):
    """strace -c over N requests sent one after another, per request."""
    Fetch(server.port, args.file, 50)
    out = os.path.join(root, "strace.txt")
    argv = ["strace", "-f", "-c", "-o", out]
    for pid in server.Pids():
        argv += ["-p", str(pid)]
    tracer = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    time.sleep(1.5)  # strace attaches to every thread
    Fetch(server.port, args.file, args.syscalls)
    time.sleep(0.5)
    tracer.terminate()
    tracer.wait(timeout=30)
    rows = []
    for line in open(out):
        fields = line.split()
        if len(fields) >= 5 and fields[0][0].isdigit() and fields[-1] != "total":
            errors = int(fields[4]) if len(fields) == 6 else 0
            rows.append((int(fields[3]), errors, fields[-1]))
    total = sum(r[0] for r in rows)
    print("%s: %d requests for /%s.bin, one after another: %.1f system calls per request"
          % (systems.LABELS[server.name], args.syscalls, args.file, total / args.syscalls))
    for calls, errors, name in sorted(rows, reverse=True):
        print("  %6.2f  %s%s" % (calls / args.syscalls, name,
                                 " (%.2f failed)" % (errors / args.syscalls) if errors else ""))


def Annotate(dump, inclusive):
    argv = ["callgrind_annotate", "--threshold=100", "--inclusive=%s" % ("yes" if inclusive else "no"), dump]
    return subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL).stdout.decode(errors="replace")


def TotalOf(text):
    total = re.search(r"^\s*([\d,]+).*PROGRAM TOTALS", text, re.M)
    return int(total.group(1).replace(",", "")) if total else 0


def Run(args, session):
    target_cpus, gateway_cpus, wrk_cpus, note = systems.CpuLayout()
    if note:
        print("NOTE: " + note)
    www = systems.MakeFiles(session.root)
    if args.upstream:
        if args.system not in upstreams.NAMES or args.callgrind:
            raise drive.Failure("--upstream profiles one of %s with perf or strace" % ", ".join(upstreams.NAMES))
        tls = upstreams.MakeTls(session.root) if args.upstream == "https" else None
        targets = upstreams.StartTargets(session, session.root, www, target_cpus, 1 if tls else 3, tls)
        server = upstreams.StartSystem(session, session.root, args.system, targets, gateway_cpus, args, tls)
        return Profile(args, server, session.root, wrk_cpus, www)
    target = session.Track(systems.StartTarget(session.root, www, target_cpus))
    wrap = ()
    if args.callgrind:
        folder = os.path.join(session.root, args.system)
        wrap = ["valgrind", "--tool=callgrind", "--trace-children=yes",
                "--callgrind-out-file=%s/callgrind.out.%%p" % folder]
    if args.system == "host-static":
        server = session.Track(systems.StartHostStatic(session.root, args.host_binary, www, gateway_cpus,
                                                       args.host_threads, wrap))
    else:
        server = session.Track(systems.StartGateway(session.root, args.system, target.port, gateway_cpus,
                                                    args.host_binary, args.module, args.host_threads, wrap))
    return Profile(args, server, session.root, wrk_cpus, www)


def Profile(args, server, root, wrk_cpus, www):
    drive.CheckFiles(server, www)
    if args.callgrind:
        ProfileCallgrind(args, server)
    elif args.syscalls:
        ProfileSyscalls(args, server, root)
    else:
        drive.RunWrk(server, "1k", 64, 1, False, wrk_cpus)
        ProfilePerf(args, server, root, wrk_cpus)
    return 0


def Main():
    args = ParseArgs()
    if args.system in systems.OURS + ["host-static"]:
        failed = drive.Reported(lambda: bench.EnsureHostBuilt(args))
        if failed:
            return failed
    with systems.Session("dralin-profile-", args.keep) as session:
        return drive.Reported(lambda: Run(args, session))


if __name__ == "__main__":
    sys.exit(Main())
