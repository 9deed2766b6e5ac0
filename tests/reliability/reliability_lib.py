"""What the reliability suites share beyond the harness: the host and the
module as they run them (many request threads, a patient client), targets
that act on the connection, whether the module is built with a sanitizer,
and the host's resources once it has settled."""
import subprocess
import time

from harness.gateway import MODULE, Gateway
from harness.targets import ScriptedTarget


def built_with_sanitizer(path):
    """Whether a program or module is built with a sanitizer (memory figures
    then include the sanitizer's own quarantine and shadow)."""
    with open(path, "rb") as program:
        data = program.read()
    return b"__asan_init" in data or b"__tsan_init" in data


SANITIZED = bool(MODULE) and built_with_sanitizer(MODULE)


def reliability_gateway(settings, threads=64, host_args=()):
    """The module under settings (the text of its settings file), served by
    isapi-host with threads request threads; its client waits 30 s."""
    return Gateway(settings=settings, threads=threads, host_args=host_args, timeout=30.0)


def acting_target(behaviour, body_wait=1.0):
    """A target that hands each request to behaviour(conn, head, body), once
    its body has come or body_wait seconds passed without more of it."""
    return ScriptedTarget(behaviour=behaviour, timeout=30.0, body_timeout=body_wait,
                          join_seconds=10.0)


def reply_with(data):
    """A behaviour that sends data and closes."""
    def behaviour(conn, head, body):
        conn.sendall(data)
    return behaviour


def finish(gateway, *targets):
    """Stops the host and the targets and removes the host's folder; fails
    when the host did not end with status 0 (a sanitizer's report, for one)."""
    try:
        status = gateway.stop()
    except subprocess.TimeoutExpired:
        status = "none: killed, still running after 90 s"
    errors = gateway.errors()
    for each in targets:
        each.close()
    gateway.remove()
    if status != 0:
        raise AssertionError(f"isapi-host ended with status {status}:\n{errors[-4000:]}")


def wait_settled(gateway, baseline, timeout=10.0, rss_tolerance_kb=None):
    """The host's resources once descriptors and threads are back at the
    baseline (and, given a tolerance, resident memory within it of the
    baseline: the host hands freed memory back once idle for a moment), or
    the last sample when they do not come back in time."""
    deadline = time.monotonic() + timeout
    while True:
        now = gateway.resources()
        settled = now.fds <= baseline.fds and now.threads <= baseline.threads
        if settled and rss_tolerance_kb is not None:
            settled = now.rss_kb < baseline.rss_kb + rss_tolerance_kb
        if settled or time.monotonic() > deadline:
            return now
        time.sleep(0.05)
