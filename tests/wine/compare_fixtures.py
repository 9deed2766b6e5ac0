"""Runs the request fixtures through the Linux module and both DLLs (under
Wine) against one scripted target, and checks that they behave alike: the
same status and reply bytes, the same callback traffic, the same bytes at the
target and the same request log but for line ends. Each fixture's own
expectations are checked on every platform. Every fixture runs in both reply
modes and with Relay=Headers over kept target connections; the Relay=Headers
reply is compared with the Relay=Raw one: the same status, the same headers
but the hop-by-hop ones and Date and Server, the same body (decoded, where
the target sent it chunked), the same bytes at the target; the reply over
kept connections is that of Relay=Headers. Then: renamed copies read the
settings of their new name, the DLL's version text comes from its version
resource, concurrent requests keep every log line whole, a module at a
path too long for its settings forwards nothing, a reply past BufferLimit is
relayed as it arrives with memory bounded, and requests over kept target
connections (TargetKeepAlive) share few connections.

    python3 compare_fixtures.py BUILD_DIR FIXTURE_DIR
"""

import calendar
import os
import re
import shutil
import sys
import time

from harness import driver
from fixture_target import KEPT_BODY, FixtureTarget
from winetools import Failures, platforms, read_expectations

VERSION_LINE = re.compile(rb"^(Sun|Mon|Tue|Wed|Thu|Fri|Sat) (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) "
                          rb"(\d\d) (\d\d):(\d\d):(\d\d) (\d{4})$")
MONTHS = [b"Jan", b"Feb", b"Mar", b"Apr", b"May", b"Jun", b"Jul", b"Aug", b"Sep", b"Oct", b"Nov", b"Dec"]

# The systems' own numbers for the same socket errors, which the log shows.
ERROR_NAMES = {
    "linux": {b"111": b"<refused>", b"104": b"<reset>", b"110": b"<timed out>"},
    "win": {b"10061": b"<refused>", b"10054": b"<reset>", b"10060": b"<timed out>"},
}
ERROR_LINE = re.compile(rb"^((?:Connection|Send) error: |No socket: )(-?\d+)$")


# The reply of the streaming phase (WINE_STREAM_BYTES, default 1 GiB), and how
# much the process's peak memory may grow while it is relayed.
STREAM_BYTES = int(os.environ.get("WINE_STREAM_BYTES", str(1 << 30)))
STREAM_GROWTH_KB = 32 * 1024


def normalised_log(platform, log, failures, started):
    """The log with LF line ends, time stamps checked and masked, and error
    codes by meaning; checks the line ends that the platform must write."""
    if platform.wine:
        failures.check(log.count(b"\n") == log.count(b"\r\n"),
                       "%s: the log has a line end without CR" % platform.name)
        log = log.replace(b"\r\n", b"\n")
    else:
        failures.check(b"\r" not in log, "linux: the log has a CR")
    names = ERROR_NAMES["win" if platform.wine else "linux"]
    lines = []
    for line in log.split(b"\n"):
        stamp = VERSION_LINE.match(line)
        if stamp:
            when = calendar.timegm((int(stamp.group(7)), MONTHS.index(stamp.group(2)) + 1, int(stamp.group(3)),
                                    int(stamp.group(4)), int(stamp.group(5)), int(stamp.group(6))))
            weekday = time.strftime("%a", time.gmtime(when)).encode()
            failures.check(started - 5 <= when <= time.time() + 5 and weekday == stamp.group(1),
                           "%s: time stamp %r is not the UTC time of the run" % (platform.name, line))
            line = b"<time stamp>"
        error = ERROR_LINE.match(line)
        if error:
            failures.check(error.group(2) in names,
                           "%s: unexpected error code in %r" % (platform.name, line))
            line = error.group(1) + names.get(error.group(2), error.group(2))
        lines.append(line)
    return b"\n".join(lines)


# A path of the module's folder, which each platform names its own way.
MODULE_SIDE_PATH = re.compile(rb"(?:[A-Za-z]:\\|/)[^ <\n\"]*?[\\/](DralinISAPI|Other)\.(ini|txt)\b")
SERVER_LOG_TIME = re.compile(rb" \(\d+ ms\)$", re.M)
SERVER_LOG_ERROR = re.compile(rb"(: (?:Connection|Send) error: |: No socket: )(-?\d+)( \()")


def normalised_server_log(platform, text, failures):
    """The web server's log lines with the module's paths, the times taken
    and the socket error codes (by meaning) masked."""
    names = ERROR_NAMES["win" if platform.wine else "linux"]
    text = MODULE_SIDE_PATH.sub(lambda m: b"<folder>/" + m.group(1) + b"." + m.group(2), text)
    text = SERVER_LOG_TIME.sub(b" (<ms>)", text)

    def code(m):
        failures.check(m.group(2) in names, "%s: unexpected error code in %r" % (platform.name, m.group(0)))
        return m.group(1) + names.get(m.group(2), m.group(2)) + m.group(3)
    return SERVER_LOG_ERROR.sub(code, text)


SETTINGS_LINES = re.compile(rb"(<B>Settings file:</B> )[^<]*?( \((?:found|not found)[^<]*\)<BR>)|"
                            rb"(<B>Log:</B> \d+ \()[^<]*(\)<BR>)")
PAGE_LENGTH = re.compile(rb"(\r\nContent-length: )\d+(\r\n)")
RELAY_LINE = re.compile(rb"<B>Relay:</B> \w+<BR>")
# The --setting line put first in the file moves the lines of its warnings.
WARNING_LINE = re.compile(rb"line \d+: ")


def normalised_reply(reply):
    """The reply with the information page's file paths masked, which name
    each platform's own folder, and the page's length with them."""
    if b"<H2>Settings in effect</H2>" not in reply:
        return reply
    masked = SETTINGS_LINES.sub(lambda m: (m.group(1) or m.group(3)) + b"<path>" + (m.group(2) or m.group(4)),
                                reply)
    masked = MODULE_SIDE_PATH.sub(lambda m: b"<folder>/" + m.group(1) + b"." + m.group(2), masked)
    return PAGE_LENGTH.sub(lambda m: m.group(1) + b"<length>" + m.group(2), masked, 1)


DATE_LINE = re.compile(rb"\r\nDate: [A-Z][a-z]{2}, \d\d [A-Z][a-z]{2} \d{4} \d\d:\d\d:\d\d GMT\r\n")
# What Relay=Headers leaves out of the target's head, and what the web server
# writes itself instead.
REMOVED = {b"connection", b"keep-alive", b"proxy-connection", b"transfer-encoding", b"te",
           b"trailer", b"upgrade", b"date", b"server"}


def reply_parts(reply):
    """(status text, [(lower-case name, value)], body) of a reply, or None."""
    head, found, body = reply.partition(b"\r\n\r\n")
    lines = head.split(b"\r\n")
    if not found or not re.match(rb"^HTTP/1\.[01] \d{3}", lines[0]):
        return None
    fields = []
    for line in lines[1:]:
        if line[:1] in (b" ", b"\t"):
            fields.append((line, b""))  # a continuation line, kept as it is
            continue
        name, _, value = line.partition(b":")
        fields.append((name.strip().lower(), value.strip()))
    return lines[0].split(b" ", 1)[1].rstrip(b" "), fields, body


def dechunked(fields, body):
    """The body and fields of a reply in chunked coding as Relay=Headers gives
    them: the complete chunks decoded; with the last chunk, the length as the
    last field in place of any the target sent."""
    codings = b",".join(value for name, value in fields if name == b"transfer-encoding")
    if codings.split(b",")[-1].strip().lower() != b"chunked":
        return fields, body
    decoded, rest, ended = b"", body, False
    while True:
        size_line, found, after = rest.partition(b"\r\n")
        size_text = size_line.split(b";")[0].strip()
        if not found or not re.fullmatch(rb"[0-9a-fA-F]+", size_text):
            break
        size = int(size_text, 16)
        if size == 0:
            ended = True
            break
        if len(after) < size + 2 or after[size:size + 2] != b"\r\n":
            break
        decoded += after[:size]
        rest = after[size + 2:]
    if not ended:
        return fields, decoded
    kept = [field for field in fields if field[0] != b"content-length"]
    return kept + [(b"content-length", str(len(decoded)).encode())], decoded


def unfolded(fields):
    """Header fields with continuation lines (a name that begins with a
    blank, as reply_parts reads them) joined to the field before."""
    joined = []
    for name, value in fields:
        if joined and (name[:1] in (b" ", b"\t") or name == b""):
            joined[-1] = (joined[-1][0], joined[-1][1] + b" " + (name.strip() + b":" + value if value else name.strip()))
        else:
            joined.append((name, value))
    return joined


def compare_modes(failures, platform, raw, headers):
    """raw and headers: (records, received) of one platform's runs in the two
    reply modes."""
    (raw_records, raw_received), (header_records, header_received) = raw, headers
    failures.check(raw_received == header_received,
                   "%s: the target received other bytes with Relay=Headers" % platform.name)
    for plain, through in zip(raw_records[1:], header_records[1:]):
        name = "%s %s Relay=Headers" % (platform.name, plain.get("name"))
        if through.get("settings-file") == b"0":
            # No settings file, no Relay=Headers: both runs are the same.
            failures.check(through.get("reply") == plain.get("reply") and
                           through.get("result") == plain.get("result"), "%s: differs without settings" % name)
            continue
        failures.check(plain.get("status") == through.get("status"), "%s: status %r, Raw %r" % (
            name, through.get("status"), plain.get("status")))
        # The information page shows the mode itself.
        expected, got = (reply_parts(WARNING_LINE.sub(b"line <n>: ", RELAY_LINE.sub(
            b"<relay>", normalised_reply(record.get("reply", b""))))) for record in (plain, through))
        if not failures.check(expected is not None and got is not None, "%s: reply %r, Raw %r" % (
                name, through.get("reply", b"")[:200], plain.get("reply", b"")[:200])):
            continue
        connection = b",".join(value for field, value in expected[1] if field == b"connection")
        hop = REMOVED | {token.strip().lower() for token in connection.split(b",")}
        call = through.get("header-call", b"")
        kept = call.endswith(b"keep=1")
        # The web server's own lines come first; what follows is the module's.
        own = [(b"date", b"<date>"), (b"server", b"dralin-driver")] + ([] if kept else [(b"connection", b"close")])
        failures.check(got[1][:len(own)] == own, "%s: the web server's lines %r" % (name, got[1][:3]))
        failures.check(got[0] == expected[0], "%s: status text %r, Raw %r" % (name, got[0], expected[0]))
        fields, body = dechunked(expected[1], expected[2])
        failures.check(got[1][len(own):] == unfolded([f for f in fields if f[0] not in hop]),
                       "%s: headers %r, Raw %r" % (name, got[1], expected[1]))
        failures.check(got[2] == body, "%s: body differs" % name)
        failures.check(call.startswith(b"ex "), "%s: header call %r" % (name, call))
        # A reply cut on its way ends the request in error in both modes.
        result = b"4" if plain.get("result") == b"4" else b"2" if kept else b"1"
        failures.check(through.get("result") == result, "%s: result %r after %r" % (
            name, through.get("result"), call))


def project_version(build):
    """The version the build was configured with."""
    with open(os.path.join(build, "CMakeCache.txt")) as cache:
        for line in cache:
            if line.startswith("CMAKE_PROJECT_VERSION:"):
                return line.split("=", 1)[1].strip()
    return None


def lay_out(work, phase, platform, stem):
    folder = os.path.join(work, phase, platform.name)
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    module = os.path.join(folder, stem + platform.module_suffix)
    shutil.copyfile(platform.module(), module)
    return module


def run_driver(platform, module, fixtures, defines, extra=()):
    """The driver's records; a request that went on asynchronously
    (HSE_STATUS_PENDING) shows the result its session ended with, and is
    marked pending."""
    records, error = driver.run_driver(lambda args: platform.run("dralin-driver", args), module, fixtures,
                                       defines, extra, platform.path)
    for record in records or ():
        if record.get("result") == b"3" and "session-result" in record:
            record["result"] = record.pop("session-result")
            record["pending"] = True
    return records, error


def check_expectations(failures, platform, name, record, expectations):
    for kind, text in expectations:
        where = "%s %s" % (platform.name, name)
        if kind == "status":
            failures.check(record.get("status") == text, "%s: status %r, expected %r" % (where, record.get("status"), text))
        elif kind == "reply-has":
            failures.check(text in record.get("reply", b""), "%s: reply lacks %r" % (where, text))
        elif kind == "reply-lacks":
            failures.check(text not in record.get("reply", b""), "%s: reply has %r" % (where, text))
        elif kind == "log-has":
            log = record.get("log", b"").replace(b"\r\n", b"\n")
            failures.check(text in log, "%s: log lacks %r" % (where, text))
        elif kind == "log-empty":
            failures.check(record.get("log") == b"", "%s: log not empty" % where)
        elif kind == "server-log-has":
            failures.check(text in record.get("server-log", b""), "%s: the web server's log lacks %r in %r" % (
                where, text, record.get("server-log", b"")))
        elif kind == "server-log-empty":
            failures.check(record.get("server-log") == b"", "%s: the web server's log has %r" % (
                where, record.get("server-log")))
        elif kind in ("reads-vary", "writes-vary", "kept-differs"):
            pass  # for the comparisons of the runs
        elif kind == "earlier-status":
            failures.check(record.get("earlier-status") == text, "%s: earlier status %r, expected %r" % (
                where, record.get("earlier-status"), text))
        else:
            failures.check(False, "%s: unknown expectation %r" % (where, kind))


# Over kept connections, whether a fixture found a kept connection alive
# depends on when the target closed the one before: the log's reuse lines and
# a request sent again on a fresh connection are left out of the comparison.
REUSE_LINES = re.compile(rb"^\tReused connection( lost)?\n", re.M)


def compare_runs(failures, runs, label, started, kept=False, varying=(), split=()):
    """runs: {platform: (records, received)}; compares each to the Linux run.
    varying: fixtures whose reads of the body depend on timing (a target that
    answers while the body streams), whose reads and calls are not compared.
    split: fixtures whose replies are relayed as they arrive, in writes that
    follow the target's timing: their bytes are compared, not the writes."""
    reference_platform, (reference, reference_received) = runs[0]
    for platform, (records, received) in runs[1:]:
        if not failures.check(len(records) == len(reference), "%s %s: %d records, linux %d" % (
                platform.name, label, len(records), len(reference))):
            continue
        for mine, theirs in zip(records, reference):
            name = "%s %s" % (platform.name, theirs.get("name", "header"))
            for field in ("result", "status", "writes", "reads", "support-calls", "header-call", "reply",
                          "extension-version", "extension-description", "terminate", "earlier-status"):
                if field in ("reads", "support-calls") and theirs.get("name") in varying:
                    continue
                if field == "writes" and theirs.get("name") in split:
                    continue
                ours, reference_value = mine.get(field), theirs.get(field)
                if field == "reply" and ours is not None and reference_value is not None:
                    ours, reference_value = normalised_reply(ours), normalised_reply(reference_value)
                if field == "writes" and b"<H2>Settings in effect</H2>" in theirs.get("reply", b""):
                    # The page's own length follows its paths.
                    ours = reference_value = b"<page>"
                failures.check(ours == reference_value, "%s: %s differs: %r, linux %r" % (
                    name, field, (ours or b"")[:300], (reference_value or b"")[:300]))
            if "server-log" in theirs:
                failures.check(normalised_server_log(platform, mine.get("server-log", b""), failures) ==
                               normalised_server_log(reference_platform, theirs["server-log"], failures),
                               "%s: the web server's log differs: %r, linux %r" % (
                                   name, mine.get("server-log"), theirs.get("server-log")))
            if "log" in theirs:
                logs = [normalised_log(p, log, failures, started) for p, log in
                        ((platform, mine.get("log", b"")), (reference_platform, theirs["log"]))]
                if kept:
                    logs = [REUSE_LINES.sub(b"", log) for log in logs]
                failures.check(logs[0] == logs[1],
                               "%s: log differs: %r, linux %r" % (name, mine.get("log"), theirs.get("log")))
        if kept:
            received, reference_received = sorted(set(received)), sorted(set(reference_received))
        failures.check(received == reference_received, "%s %s: the target received other bytes than from linux"
                       % (platform.name, label))


def main():
    build, fixture_dir = sys.argv[1], sys.argv[2]
    work = os.path.join(build, "wine-work")
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    failures = Failures("fixtures")
    version = project_version(os.path.join(build, "win64"))
    special = {"renamed.fixture", "concurrent.fixture", "stream.fixture", "keepalive.fixture"}
    fixtures = sorted(os.path.join(fixture_dir, f) for f in os.listdir(fixture_dir)
                      if f.endswith(".fixture") and f not in special)
    started = time.time()
    all_platforms = platforms(build)

    with FixtureTarget() as target:
        defines = {"PORT": str(target.port), "REFUSED": str(target.refused_port),
                   "STREAM_BYTES": str(STREAM_BYTES),
                   "PORT_PLUS_65536": str(target.port + 65536), "VERSION": version or "?"}

        # 1. Every fixture on every platform, in both reply modes, with
        # Relay=Headers over kept target connections, and from a host that
        # refuses HSE_REQ_IO_COMPLETION.
        modes = (("Raw", []), ("Headers", ["--setting", "Relay=Headers"]),
                 ("Kept", ["--setting", "Relay=Headers", "--setting", "TargetKeepAlive=1"]),
                 ("Raw, no async", ["--io-completion", "refuse"]))
        runs = {mode: [] for mode, _ in modes}
        for platform in all_platforms:
            for mode, extra in modes:
                began = time.time()
                records, error = run_driver(platform, lay_out(work, "fixtures-" + re.sub(r"\W+", "-", mode), platform, "DralinISAPI"),
                                            fixtures, defines, extra)
                print("%s Relay=%s: %d fixtures in %.1f s" % (platform.name, mode, len(fixtures), time.time() - began))
                if not failures.check(records is not None, "%s: driver failed: %s" % (platform.name, error)):
                    continue
                runs[mode].append((platform, (records, target.take_received())))
                header = records[0]
                failures.check(header.get("extension-version") == b"1 00040000", "%s: GetExtensionVersion gave %r" % (
                    platform.name, header.get("extension-version")))
                failures.check(header.get("extension-description") == b"Dralin-DralinISAPI ISAPI Extension",
                               "%s: description %r" % (platform.name, header.get("extension-description")))
                failures.check(records[-1].get("terminate") == b"1", "%s: TerminateExtension gave %r" % (
                    platform.name, records[-1].get("terminate")))
                if mode != "Raw":
                    for record in records[1:]:
                        # The web server's own date differs from run to run.
                        record["reply"] = DATE_LINE.sub(b"\r\nDate: <date>\r\n", record.get("reply", b""), 1)
                    continue
                for record, path in zip(records[1:], fixtures):
                    check_expectations(failures, platform, record["name"], record, read_expectations(path, defines))
        varying = {os.path.basename(path) for path in fixtures
                   if any(kind == "reads-vary" for kind, _ in read_expectations(path, defines))}
        split = {os.path.basename(path) for path in fixtures
                 if any(kind == "writes-vary" for kind, _ in read_expectations(path, defines))}
        for mode, _ in modes:
            if len(runs[mode]) == len(all_platforms):
                compare_runs(failures, runs[mode], "fixtures Relay=" + mode, started, kept=mode == "Kept",
                             varying=varying, split=split)
        for (platform, raw), (_, headers) in zip(runs["Raw"], runs["Headers"]):
            compare_modes(failures, platform, raw, headers)
        # Over kept connections the replies are those of Relay=Headers: the
        # same status, and the same body but where it shows the mode itself
        # (an echoed request, which is HTTP/1.1 on a kept connection, and the
        # information page).
        kept_differs = {os.path.basename(path) for path in fixtures
                        if any(kind == "kept-differs" for kind, _ in read_expectations(path, defines))}
        for (platform, (headers, _)), (_, (kept, _)) in zip(runs["Headers"], runs["Kept"]):
            for through, reused in zip(headers[1:], kept[1:]):
                if through.get("name") in kept_differs:
                    continue
                name = "%s %s TargetKeepAlive=1" % (platform.name, through.get("name"))
                failures.check(through.get("status") == reused.get("status"), "%s: status %r, without %r" % (
                    name, reused.get("status"), through.get("status")))
                body = through.get("reply", b"").partition(b"\r\n\r\n")[2]
                if b" HTTP/1.0\r\n" in body or b"<H2>Settings in effect</H2>" in body:
                    continue
                failures.check(body == reused.get("reply", b"").partition(b"\r\n\r\n")[2],
                               "%s: reply %r, without %r" % (name, reused.get("reply", b"")[:200],
                                                             through.get("reply", b"")[:200]))

        # The two drivers give the same bytes: the loop driver (the host takes
        # the completion callback) and the blocking one (it refuses it).
        for (platform, (loop, _)), (_, (blocking, _)) in zip(runs["Raw"], runs["Raw, no async"]):
            failures.check(any(r.get("pending") for r in loop[1:]),
                           "%s: no request went on asynchronously" % platform.name)
            failures.check(not any(r.get("pending") for r in blocking[1:]),
                           "%s: a request went on asynchronously on a host that refused it" % platform.name)
            for on_loop, on_thread in zip(loop[1:], blocking[1:]):
                name = "%s %s, both drivers" % (platform.name, on_loop.get("name"))
                for field in ("result", "status"):
                    failures.check(on_loop.get(field) == on_thread.get(field), "%s: %s %r, blocking %r" % (
                        name, field, on_loop.get(field), on_thread.get(field)))
                replies = [normalised_reply(DATE_LINE.sub(b"\r\nDate: <date>\r\n", r.get("reply", b""), 1))
                           for r in (on_loop, on_thread)]
                failures.check(replies[0] == replies[1], "%s: reply %r, blocking %r" % (
                    name, replies[0][:300], replies[1][:300]))
                logs = [normalised_log(platform, r.get("log", b""), failures, started) for r in (on_loop, on_thread)]
                failures.check(logs[0] == logs[1], "%s: log %r, blocking %r" % (name, logs[0], logs[1]))
                texts = [normalised_server_log(platform, r.get("server-log", b""), failures)
                         for r in (on_loop, on_thread)]
                failures.check(texts[0] == texts[1], "%s: web server's log %r, blocking %r" % (
                    name, texts[0], texts[1]))

        print("phase fixtures: %.1f s" % (time.time() - started))

        # 2. A renamed copy reads the settings file of its own name.
        renamed = os.path.join(fixture_dir, "renamed.fixture")
        runs = []
        for platform in all_platforms:
            module = lay_out(work, "renamed", platform, "Other")
            records, error = run_driver(platform, module, [renamed], defines)
            if not failures.check(records is not None, "%s renamed: driver failed: %s" % (platform.name, error)):
                continue
            runs.append((platform, (records, target.take_received())))
            check_expectations(failures, platform, "renamed", records[1], read_expectations(renamed, defines))
            folder = os.path.dirname(module)
            failures.check(not os.path.exists(os.path.join(folder, "DralinISAPI.txt")),
                           "%s renamed: wrote DralinISAPI.txt" % platform.name)
        if len(runs) == len(all_platforms):
            compare_runs(failures, runs, "renamed", started)

        print("phase renamed: %.1f s" % (time.time() - started))

        # 3. The version text comes from the DLL's version resource.
        info = os.path.join(fixture_dir, "info.fixture")
        for platform in all_platforms[1:]:
            for label, old, new, shown in (
                    ("FileVersion", "FileVersion", None, "9.8.7"),
                    ("translation", "000004b0", "040904b0", "")):
                module = lay_out(work, "version-" + label, platform, "DralinISAPI")
                with open(module, "rb") as dll:
                    image = bytearray(dll.read())
                if new is None:
                    # Replace the value that follows the FileVersion key with another of the same length.
                    key = image.find(old.encode("utf-16-le") + b"\0\0")
                    at = image.find((version or "?").encode("utf-16-le"), key)
                    replacement = "9.8.7".ljust(len(version or "?"), "\0")[:len(version or "?")]
                    ok = key >= 0 and at > key
                    if ok:
                        image[at:at + 2 * len(replacement)] = replacement.encode("utf-16-le")
                else:
                    at = image.find(old.encode("utf-16-le"))
                    ok = at >= 0
                    if ok:
                        image[at:at + 2 * len(new)] = new.encode("utf-16-le")
                if not failures.check(ok, "%s: no %s in the version resource" % (platform.name, label)):
                    continue
                with open(module, "wb") as dll:
                    dll.write(image)
                records, error = run_driver(platform, module, [info], defines)
                if failures.check(records is not None, "%s %s: driver failed: %s" % (platform.name, label, error)):
                    reply = records[1].get("reply", b"")
                    failures.check(b"/scripts/DralinISAPI.dll (" + shown.encode() + b")<BR>" in reply,
                                   "%s: with the %s changed the page shows %r" % (platform.name, label, reply[:400]))
        target.take_received()

        print("phase version: %.1f s" % (time.time() - started))

        # 4. Concurrent requests through one module append whole lines to one log.
        concurrent = os.path.join(fixture_dir, "concurrent.fixture")
        threads, repeat = 8, 25
        for platform in all_platforms:
            module = lay_out(work, "concurrent", platform, "DralinISAPI")
            began = time.time()
            records, error = run_driver(platform, module, [concurrent], defines,
                                        ["--threads", str(threads), "--repeat", str(repeat)])
            print("%s: %d concurrent requests in %.1f s" % (platform.name, threads * repeat, time.time() - began))
            if not failures.check(records is not None, "%s concurrent: driver failed: %s" % (platform.name, error)):
                continue
            record = records[1]
            total = threads * repeat
            failures.check(record.get("requests") == str(total).encode(), "%s concurrent: %r requests" % (
                platform.name, record.get("requests")))
            failures.check(record.get("distinct-replies") == b"1" and record.get("status") == b"200",
                           "%s concurrent: replies differ or failed: %r %r" % (
                               platform.name, record.get("distinct-replies-all"), record.get("status-all")))
            log = normalised_log(platform, record.get("log", b""), failures, started)
            lines = log.split(b"\n")
            failures.check(lines[-1] == b"", "%s concurrent: the log does not end with a line end" % platform.name)
            counts = {}
            for line in lines[:-1]:
                counts[line] = counts.get(line, 0) + 1
            expected = {b"------------------------ LOG ------------------------": total, b"<time stamp>": total,
                        b"\tConnected": total, b"\tData sent": total, b"Reply sent back to browser": total}
            failures.check(counts == expected, "%s concurrent: log lines %r, expected %r" % (
                platform.name, {k: v for k, v in counts.items() if expected.get(k) != v}, total))
            # Each request's block reaches the file whole, never split by another's.
            block = [b"------------------------ LOG ------------------------", b"<time stamp>", b"\tConnected",
                     b"\tData sent", b"Reply sent back to browser"]
            split = [i for i in range(0, len(lines) - 1, len(block)) if lines[i:i + len(block)] != block]
            failures.check(not split, "%s concurrent: %d blocks split, the first at line %d" % (
                platform.name, len(split), split[0] if split else 0))
            received = target.take_received()
            failures.check(len(received) == total, "%s concurrent: the target got %d requests" % (
                platform.name, len(received)))

        print("phase concurrent: %.1f s" % (time.time() - started))

        # 5. A module whose settings path would be longer than 255 characters
        # (the DLL's own path of 258, within what Windows loads) forwards
        # nothing, and its information page says why.
        forward = os.path.join(fixture_dir, "forward-get-query.fixture")
        for platform in all_platforms:
            base = os.path.join(work, "long-path", platform.name)
            shutil.rmtree(base, ignore_errors=True)
            short = len(platform.path(os.path.join(base, "x", "DralinISAPI" + platform.module_suffix)))
            folder = os.path.join(base, "x" * (258 - short + 1))
            os.makedirs(folder)
            module = os.path.join(folder, "DralinISAPI" + platform.module_suffix)
            shutil.copyfile(platform.module(), module)
            if not failures.check(len(platform.path(module)) == 258, "%s long path: %d characters" % (
                    platform.name, len(platform.path(module)))):
                continue
            records, error = run_driver(platform, module, [forward, info], defines)
            if not failures.check(records is not None, "%s long path: driver failed: %s" % (platform.name, error)):
                continue
            refused, page = records[1], records[2]
            failures.check(refused.get("status") == b"500" and refused.get("reply", b"").endswith(
                b"\r\n\r\n<H2>CGI Error</H2>"), "%s long path: forwarded %r" % (platform.name, refused.get("reply")))
            failures.check(b"path would be longer than 255 characters. Nothing is forwarded" in page.get("reply", b""),
                           "%s long path: the page shows %r" % (platform.name, page.get("reply", b"")[-600:]))
            failures.check(target.take_received() == [], "%s long path: the target was reached" % platform.name)

        print("phase long path: %.1f s" % (time.time() - started))

        # 6. A reply past BufferLimit is relayed as it arrives, in both reply
        # modes, byte-exact and with the process's memory bounded.
        stream = os.path.join(fixture_dir, "stream.fixture")
        for platform in all_platforms:
            for mode, extra in modes:
                module = lay_out(work, "stream-" + re.sub(r"\W+", "-", mode), platform, "DralinISAPI")
                began = time.time()
                records, error = run_driver(platform, module, [stream], defines,
                                            ["--stream-check", "1"] + extra)
                where = "%s stream Relay=%s" % (platform.name, mode)
                if not failures.check(records is not None, "%s: driver failed: %s" % (where, error)):
                    continue
                seconds = time.time() - began
                record = records[1]
                check_expectations(failures, platform, "stream", record, read_expectations(stream, defines))
                failures.check(record.get("result") in (b"1", b"2"), "%s: result %r" % (where, record.get("result")))
                failures.check(record.get("body-bytes") == str(STREAM_BYTES).encode(), "%s: %r body bytes" % (
                    where, record.get("body-bytes")))
                failures.check(record.get("pattern-mismatches") == b"0", "%s: %r bytes differ" % (
                    where, record.get("pattern-mismatches")))
                before, after = (int(v) for v in record.get("peak-memory-kb", b"0 0").split())
                failures.check(0 < before and after - before <= STREAM_GROWTH_KB, "%s: peak memory %d KiB, %d before" % (
                    where, after, before))
                print("%s: %d MiB in %.1f s (%.0f MiB/s), peak memory %d MiB, %d MiB before" % (
                    where, STREAM_BYTES >> 20, seconds, (STREAM_BYTES >> 20) / seconds, after >> 10, before >> 10))
                target.take_received()

        print("phase stream: %.1f s" % (time.time() - started))

        # 7. Kept connections to the target: many requests over few
        # connections, each chunked reply decoded and framed by its length.
        kept = os.path.join(fixture_dir, "keepalive.fixture")
        threads, repeat = 4, 25
        total = threads * repeat
        for platform in all_platforms:
            module = lay_out(work, "keepalive", platform, "DralinISAPI")
            target.take_received()
            target.take_connections()
            records, error = run_driver(platform, module, [kept], defines,
                                        ["--threads", str(threads), "--repeat", str(repeat)])
            if not failures.check(records is not None, "%s keepalive: driver failed: %s" % (platform.name, error)):
                continue
            record = records[1]
            failures.check(record.get("requests") == str(total).encode(), "%s keepalive: %r requests" % (
                platform.name, record.get("requests")))
            replies = record.get("replys") or [record.get("reply", b"")]
            for reply in replies:
                failures.check(reply.endswith(b"\r\n\r\n" + KEPT_BODY) and
                               b"\r\nContent-Length: %d\r\n" % len(KEPT_BODY) in reply and
                               b"chunked" not in reply.lower(),
                               "%s keepalive: reply %r" % (platform.name, reply[:300]))
            failures.check(set(record.get("status-all", [record.get("status")])) == {b"200"},
                           "%s keepalive: status %r" % (platform.name, record.get("status-all")))
            connections = target.take_connections()
            received = target.take_received()
            failures.check(len(received) == total and
                           all(r.startswith(b"GET /t/kept HTTP/1.1\r\n") for r in received),
                           "%s keepalive: the target got %d requests" % (platform.name, len(received)))
            failures.check(1 <= connections <= threads, "%s keepalive: %d connections for %d requests" % (
                platform.name, connections, total))
            log = normalised_log(platform, record.get("log", b""), failures, started)
            counts = {}
            for line in log.split(b"\n")[:-1]:
                counts[line] = counts.get(line, 0) + 1
            failures.check((counts.get(b"\tConnected"), counts.get(b"\tReused connection"),
                            counts.get(b"\tData sent")) == (connections, total - connections, total),
                           "%s keepalive: log lines %r with %d connections" % (platform.name, counts, connections))
            print("%s: %d requests over %d kept connections" % (platform.name, total, connections))

        print("phase keepalive: %.1f s" % (time.time() - started))
    print("target stopped: %.1f s" % (time.time() - started))
    failures.finish()


if __name__ == "__main__":
    main()
