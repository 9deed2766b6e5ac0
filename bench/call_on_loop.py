"""The cost of the hand-off to the thread pool: the gateway module's echo page
(/~~echo) through nginx with the module, HttpExtensionProc on the pool and
with isapi_call_on_loop on, in turns, with wrk over kept connections. Prints
the ratio of the rates (not a timed test: the figure for nginx/README.md).

  python3 bench/call_on_loop.py [--rounds N] [--seconds S] [--connections C]
"""
import argparse
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.path.join(ROOT, "build")


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def start_nginx(folder, port, on_loop):
    """nginx in the foreground, one worker, the module at every path."""
    temp = " ".join("%s_temp_path %s/%s;" % (kind, folder, kind)
                    for kind in ("client_body", "proxy", "fastcgi", "uwsgi", "scgi"))
    with open(os.path.join(folder, "nginx.conf"), "w") as conf:
        conf.write("load_module %s/ngx_http_isapi_module.so;\n%s"
                   "daemon off; worker_processes 1; error_log %s/error.log;\n"
                   "pid %s/nginx.pid;\nthread_pool isapi threads=16;\nevents {}\n"
                   "http { access_log off; %s\n"
                   "  server { listen 127.0.0.1:%d; location / {\n"
                   "    isapi %s/DralinISAPI.so; isapi_thread_pool isapi;\n"
                   "    isapi_call_on_loop %s; } } }\n"
                   % (BUILD, "user root;\n" if os.geteuid() == 0 else "", folder, folder, temp,
                      port, folder, "on" if on_loop else "off"))
    nginx = subprocess.Popen(["nginx", "-p", folder, "-c", folder + "/nginx.conf"])
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return nginx
        except OSError:
            time.sleep(0.05)
    nginx.kill()
    nginx.wait(5)
    raise SystemExit("nginx did not start")


def rate(port, seconds, connections):
    """Requests a second of one wrk run on one thread."""
    out = subprocess.run(["wrk", "-t", "1", "-c", str(connections), "-d", "%ds" % seconds,
                          "http://127.0.0.1:%d/~~echo" % port],
                         capture_output=True, text=True, timeout=seconds + 30).stdout
    if "Non-2xx" in out or "Socket errors" in out:
        raise SystemExit("wrk saw errors:\n" + out)
    return float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--seconds", type=int, default=2)
    parser.add_argument("--connections", type=int, default=16)
    args = parser.parse_args()
    if shutil.which("wrk") is None:
        raise SystemExit("wrk is missing (apt-get install wrk)")
    rates = {False: [], True: []}
    folder = tempfile.mkdtemp()
    try:
        shutil.copy(os.path.join(BUILD, "DralinISAPI.so"), folder)
        for _ in range(args.rounds):
            for on_loop in (False, True):
                port = free_port()
                nginx = start_nginx(folder, port, on_loop)
                try:
                    rates[on_loop].append(rate(port, args.seconds, args.connections))
                finally:
                    nginx.terminate()
                    nginx.wait(20)
    finally:
        shutil.rmtree(folder)
    best = {mode: max(values) for mode, values in rates.items()}
    print("echo page, isapi_call_on_loop on / off: %.2f x (best of %d rounds, %d connections)"
          % (best[True] / best[False], args.rounds, args.connections))
    return 0


if __name__ == "__main__":
    sys.exit(main())
