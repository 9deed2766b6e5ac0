"""HTTPS to the target (TargetTls=1) through both Windows DLLs under Wine
(Schannel) and through the Linux module (OpenSSL), against targets whose
certificates the test makes with openssl (harness.tls): Python's ssl
module serving a good certificate, one for another name, an expired one,
one of a CA nobody trusts; TargetTlsVerify=0; the system's roots; a target
that speaks plain HTTP; one that closes in the middle of the handshake; one
whose reply ends with close_notify; TLS 1.1, 1.2 and 1.3 alone; a roots
file that is not there. Each case is a forward on the module's event loop
(the host takes HSE_REQ_IO_COMPLETION), the same forward from a host that
refuses it (the blocking driver) and the target test page (/~~target),
with its handshake's facts, and the name sent (SNI). Then kept connections
(TargetKeepAlive=1) over TLS, many requests at once over them, a record of
another reply after a reply (the connection is not kept), and sessions
resumed on fresh connections.

Where Wine's Schannel differs from Windows's, the case says what Wine does
and why it is Wine's limit (docs/schannel.md); the module's own checks
(names, dates, issuers, the causes it logs) are held to the same texts on
every platform.

    python3 check_tls.py BUILD_DIR
"""

import os
import re
import shutil
import ssl
import sys
import tempfile
import time
import warnings

from harness import driver
from harness.targets import Target, read_request
from harness.tls import CutHandshakeTarget, TestCa, TlsTarget
from winetools import Failures, platforms

NAME = "target.test"
BODY = b"hello over TLS\n"


def length_reply(body):
    return b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: %d\r\n\r\n%s" % (
        len(body), body)


class PlainHttpTarget(Target):
    """A target that speaks plain HTTP: whatever comes first (a ClientHello)
    gets a 400 reply, as nginx gives, and the connection closes."""

    def serve(self, conn, number):
        conn.settimeout(5)
        try:
            self.record(conn.recv(4096))
            conn.sendall(b"HTTP/1.1 400 Bad Request\r\nContent-Type: text/html\r\n"
                         b"Content-Length: 11\r\nConnection: close\r\n\r\nbad request")
        except OSError:
            pass


class CloseNotifyTarget(TlsTarget):
    """A TLS target whose reply ends where its session does: a reply
    without a length, then close_notify, the TCP connection held open for
    hold seconds after (longer than the module's Timeout), so that only a
    module that reads close_notify as the end sees the reply whole in
    time."""

    def __init__(self, cert, key, hold=8.0):
        self.hold = hold
        super().__init__(None, cert, key)

    def serve(self, conn, number):
        tls = self.handshake(conn)
        if tls is None:
            return
        try:
            self.record(read_request(tls, timeout=10))
            tls.sendall(b"HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\n" + BODY)
            tls.settimeout(self.hold)
            try:
                raw = tls.unwrap()  # sends close_notify; waits for the client's
            except (ssl.SSLError, OSError):
                return
            raw.settimeout(self.hold)
            try:
                raw.recv(1)
            except OSError:
                pass
        finally:
            conn.close()


class Certificates:
    """The test's CA and its leaves (as tests/gateway/test_tls.py). The CAs
    sign with RSA: Wine's crypt32 refuses the ECDSA signatures of some
    certificates ("certificate signature failure"), a different few in each
    run (docs/schannel.md); the leaves keep their EC keys."""

    def __init__(self, folder):
        self.ca = TestCa(folder=folder, rsa=True)
        self.good = self.ca.issue("good", NAME, ["DNS:" + NAME, "IP:127.0.0.1"])
        self.wrong_name = self.ca.issue("wrong-name", "other.test", ["DNS:other.test"])
        self.expired = self.ca.issue("expired", NAME, ["DNS:" + NAME], expired=True)
        self.name_only = self.ca.issue("name-only", NAME, ["DNS:" + NAME])
        stranger = TestCa("Stranger CA", folder=os.path.join(folder, "stranger"), rsa=True)
        self.unknown_issuer = stranger.issue("unknown", NAME, ["DNS:" + NAME])


# Wine 8's Schannel offers TLS 1.2 at most: a target of TLS 1.3 alone
# refuses its ClientHello with a protocol_version alert (docs/schannel.md).
WINE_NO_TLS13 = "handshake failure: tlsv1 alert protocol version \\(SECURITY_STATUS 0x[0-9A-F]{8}\\)"


class Case:
    """One target and the settings that reach it; cause: None when the
    forward succeeds, else the pattern of the failure's cause; wine_cause:
    what Wine does instead where that is Wine's limit."""

    def __init__(self, name, target, settings=(), cause=None, linux_cause=None, wine_cause=None,
                 protocol=None, sni="same", subject=NAME):
        self.name = name
        self.target = target
        self.settings = dict(settings)
        self.cause = cause
        self.linux_cause = linux_cause
        self.wine_cause = wine_cause
        self.protocol = protocol
        self.sni = sni
        self.subject = subject

    def expected_cause(self, platform):
        if platform.wine and self.wine_cause is not None:
            return self.wine_cause
        if not platform.wine and self.linux_cause is not None:
            return self.linux_cause
        return self.cause

    def stem(self):
        return re.sub(r"\W+", "-", self.name).strip("-")


def fixture_text(case, port, platform, certs, path_info):
    settings = {"TargetServer": "127.0.0.1", "TargetPort": str(port), "Timeout": "5", "Log": "1",
                "TargetTls": "1", "TargetTlsName": NAME, "TargetTlsCa": platform.path(certs.ca.cert)}
    for key, value in case.settings.items():
        if value is None:
            settings.pop(key, None)
        else:
            settings[key] = platform.path(value) if key == "TargetTlsCa" and value.startswith("/") else value
    lines = ["include iis-anonymous.inc", "settings [Forward]"]
    # The fixture format reads a backslash as an escape.
    lines += ["settings %s=%s" % (key, value.replace("\\", "\\\\")) for key, value in settings.items()]
    lines.append("var PATH_INFO=%s" % path_info)
    return "\n".join(lines) + "\n"


FIXTURES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fixtures")


def lay_out(work, label, platform):
    folder = os.path.join(work, label, platform.name)
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    module = os.path.join(folder, "DralinISAPI" + platform.module_suffix)
    shutil.copyfile(platform.module(), module)
    shutil.copyfile(os.path.join(FIXTURES, "iis-anonymous.inc"), os.path.join(folder, "iis-anonymous.inc"))
    return folder, module


def run(platform, module, fixtures, extra=()):
    records, error = driver.run_driver(lambda args: platform.run("dralin-driver", args), module,
                                       fixtures, {}, extra, platform.path)
    for record in records or ():
        if record.get("result") == b"3" and "session-result" in record:
            record["result"] = record.pop("session-result")
            record["pending"] = True
    return records, error


def text(record, field):
    return record.get(field, b"").replace(b"\r\n", b"\n").decode("latin-1")


def check_forward(failures, where, case, cause, record):
    if cause is None:
        failures.check(record.get("status") == b"200" and record.get("reply", b"").endswith(BODY),
                       "%s: status %r, reply %r" % (where, record.get("status"), record.get("reply", b"")[-300:]))
        failures.check("TLS error" not in text(record, "server-log"), "%s: the web server's log has %r" % (
            where, text(record, "server-log")))
        # In time: a reply that close_notify ends is not one that the
        # module's Timeout cut.
        failures.check("\tConnected\n\tData sent\nReply sent back to browser\n" in text(record, "log"),
                       "%s: the request log %r" % (where, text(record, "log")))
        return
    failures.check(record.get("status") == b"500" and b"<H2>CGI Error</H2>" in record.get("reply", b""),
                   "%s: status %r, reply %r" % (where, record.get("status"), record.get("reply", b"")[:300]))
    failures.check(re.search(r"DralinISAPI: target 127\.0\.0\.1:\d+: TLS error: (%s) \(\d+ ms\)" % cause,
                             text(record, "server-log")),
                   "%s: the web server's log %r lacks the cause %r" % (where, text(record, "server-log"), cause))
    failures.check(re.search(r"\tTLS error: (%s)\n" % cause, text(record, "log")),
                   "%s: the request log %r lacks the cause %r" % (where, text(record, "log"), cause))


def check_target_page(failures, where, case, cause, record):
    page = record.get("reply", b"").decode("latin-1")
    failures.check(record.get("status") == b"200", "%s: status %r" % (where, record.get("status")))
    if cause is not None:
        failures.check("<B>Bad:</B> target server not reached." in page, "%s: no Bad line in %r" % (
            where, page[-1500:]))
        failures.check(re.search(r"<B>Last failure:</B> [^<]*(%s)" % cause, page),
                       "%s: no last failure %r in %r" % (where, cause, page[-1500:]))
        failures.check(re.search(r"\tTLS error: (%s)\n" % cause, text(record, "log")),
                       "%s: the request log %r lacks the cause %r" % (where, text(record, "log"), cause))
        return
    failures.check("<B>Good:</B> target server reached." in page, "%s: no Good line in %r" % (
        where, page[-1500:]))
    failures.check("<B>TLS:</B> on" in page, "%s: TLS not on in %r" % (where, page[-1500:]))
    protocol = re.search(r"<B>Protocol:</B> (TLSv1\.[23])", page)
    failures.check(protocol and (case.protocol is None or protocol.group(1) == case.protocol),
                   "%s: protocol %r, expected %s" % (where, protocol and protocol.group(1),
                                                    case.protocol or "TLSv1.2 or 1.3"))
    failures.check(re.search(r"<B>Cipher:</B> [A-Z0-9_-]{8,}<BR>", page), "%s: no cipher in %r" % (
        where, page[-1500:]))
    failures.check("<B>ALPN:</B> http/1.1<BR>" in page, "%s: no ALPN in %r" % (where, page[-1500:]))
    failures.check("<B>Certificate subject:</B> /CN=%s<BR>" % case.subject in page, "%s: no subject in %r" % (
        where, page[-1500:]))
    failures.check(re.search(r"<B>Certificate expires:</B> \w{3} +\d+ [\d:]+ \d{4} GMT<BR>", page),
                   "%s: no expiry in %r" % (where, page[-1500:]))


def tls_target(cert_key, **kwargs):
    return TlsTarget(lambda raw, index: length_reply(BODY), *cert_key, **kwargs)


def main():
    build = sys.argv[1]
    work = os.path.join(build, "wine-tls")
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    failures = Failures("tls")
    folder = tempfile.mkdtemp(prefix="dralin-wine-tls-")
    certs = Certificates(folder)
    targets = []

    def target(made):
        targets.append(made)
        return made
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", DeprecationWarning)  # TLS 1.1 is, rightly
            old = target(tls_target(certs.good, minimum=ssl.TLSVersion.TLSv1_1,
                                    maximum=ssl.TLSVersion.TLSv1_1))
            # Debian's OpenSSL takes TLS 1.1 only at security level 0: a
            # target that really speaks it, which the module must refuse.
            old.context.set_ciphers("DEFAULT:@SECLEVEL=0")
        cases = [
            Case("good certificate", target(tls_target(certs.good))),
            Case("TLS 1.2 alone", target(tls_target(certs.good, minimum=ssl.TLSVersion.TLSv1_2,
                                                    maximum=ssl.TLSVersion.TLSv1_2)),
                 protocol="TLSv1.2"),
            Case("TLS 1.3 alone", target(tls_target(certs.good, minimum=ssl.TLSVersion.TLSv1_3,
                                                    maximum=ssl.TLSVersion.TLSv1_3)),
                 protocol="TLSv1.3", wine_cause=WINE_NO_TLS13),
            Case("address in the certificate", target(tls_target(certs.good)),
                 {"TargetTlsName": None}, sni=None),
            Case("wrong name", target(tls_target(certs.wrong_name)),
                 cause="certificate refused: hostname mismatch"),
            Case("expired", target(tls_target(certs.expired)),
                 cause="certificate refused: certificate has expired"),
            Case("unknown issuer", target(tls_target(certs.unknown_issuer)),
                 cause="certificate refused: unable to get local issuer certificate"),
            Case("address not in the certificate", target(tls_target(certs.name_only)),
                 {"TargetTlsName": None}, cause="certificate refused: IP address mismatch"),
            Case("system roots do not know the test CA", target(tls_target(certs.good)),
                 {"TargetTlsCa": None},
                 cause="certificate refused: unable to get local issuer certificate"),
            Case("TargetTlsVerify=0 takes any certificate", target(tls_target(certs.unknown_issuer)),
                 {"TargetTlsVerify": "0", "TargetTlsCa": None}),
            Case("TargetTlsVerify=0 takes a wrong name", target(tls_target(certs.wrong_name)),
                 {"TargetTlsVerify": "0", "TargetTlsCa": None}, subject="other.test"),
            Case("plain HTTP target", target(PlainHttpTarget()),
                 cause="wrong version number", linux_cause="wrong version number|packet length too long"),
            Case("closed in the handshake", target(CutHandshakeTarget()),
                 cause="the target closed the connection during the handshake"),
            Case("TLS 1.1 target", old,
                 cause="handshake failure: unsupported protocol \\(SECURITY_STATUS 0x[0-9A-F]{8}\\)",
                 # OpenSSL offers TLS 1.3 too, in supported_versions, which
                 # makes the target refuse at once; Wine's Schannel offers
                 # TLS 1.2 alone, which the target answers with TLS 1.1.
                 linux_cause="tlsv1 alert protocol version"),
            Case("a reply that ends with close_notify", target(CloseNotifyTarget(*certs.good))),
            Case("roots file missing", target(tls_target(certs.good)),
                 {"TargetTlsCa": os.path.join(folder, "missing.pem")},
                 cause="cannot read TargetTlsCa [^<\n]*missing\\.pem"),
        ]

        # 1. Every case: a forward on the loop, a forward on the request's
        # thread, the target test page.
        for platform in platforms(build):
            for mode, extra in (("loop", []), ("blocking", ["--io-completion", "refuse"])):
                case_folder, module = lay_out(work, "cases-" + mode, platform)
                fixtures = []
                for case in cases:
                    for what, path_info in (("forward", "/index.html"), ("page", "/~~target")):
                        if what == "page" and mode != "loop":
                            continue
                        path = os.path.join(case_folder, "%s-%s.fixture" % (case.stem(), what))
                        with open(path, "w") as file:
                            file.write(fixture_text(case, case.target.port, platform, certs, path_info))
                        fixtures.append((case, what, path))
                before = {id(case): len(getattr(case.target, "server_names", [])) for case in cases}
                began = time.time()
                records, error = run(platform, module, [path for _, _, path in fixtures], extra)
                print("%s %s: %d requests in %.1f s" % (platform.name, mode, len(fixtures), time.time() - began))
                if not failures.check(records is not None, "%s %s: driver failed: %s" % (
                        platform.name, mode, error)):
                    continue
                for (case, what, _), record in zip(fixtures, records[1:]):
                    where = "%s %s %s: %s" % (platform.name, mode, what, case.name)
                    cause = case.expected_cause(platform)
                    if what == "forward":
                        check_forward(failures, where, case, cause, record)
                        if mode == "loop":
                            failures.check(record.get("pending"), "%s: not on the loop" % where)
                        else:
                            failures.check(not record.get("pending"), "%s: went on asynchronously" % where)
                    else:
                        check_target_page(failures, where, case, cause, record)
                # The name sent (SNI): the TLS name, none for an address.
                for case in cases:
                    names = getattr(case.target, "server_names", None)
                    if names is None or case.expected_cause(platform) is not None:
                        continue
                    sent = names[before[id(case)]:]
                    expected = NAME if case.sni == "same" else case.sni
                    failures.check(sent and set(sent) == {expected}, "%s %s %s: names sent %r, expected %r" % (
                        platform.name, mode, case.name, sent, expected))

        # 2. Kept connections: eight requests over one TLS connection on
        # the loop; the blocking driver keeps no TLS connection (exchange.cpp),
        # so there each request has its own. Then sessions resumed.
        for platform in platforms(build):
            for mode, extra in (("loop", []), ("blocking", ["--io-completion", "refuse"])):
                kept = tls_target(certs.good)
                targets.append(kept)
                case_folder, module = lay_out(work, "kept-" + mode, platform)
                path = os.path.join(case_folder, "kept.fixture")
                kept_case = Case("kept", kept, {"TargetKeepAlive": "1", "Relay": "Headers"})
                with open(path, "w") as file:
                    file.write(fixture_text(kept_case, kept.port, platform, certs, "/kept"))
                records, error = run(platform, module, [path], ["--threads", "1", "--repeat", "8"] + extra)
                where = "%s %s kept connections" % (platform.name, mode)
                if failures.check(records is not None, "%s: driver failed: %s" % (where, error)):
                    concurrent = records[-1]
                    # The replies differ in their Date lines alone.
                    replies = concurrent.get("replies", [concurrent.get("reply", b"")])
                    failures.check(concurrent.get("requests") == b"8" and
                                   set(concurrent.get("status-all", [])) == {b"200"} and
                                   all(reply.endswith(b"\r\n\r\n" + BODY) for reply in replies),
                                   "%s: %r" % (where, {k: v[:200] for k, v in concurrent.items()
                                                       if isinstance(v, bytes)}))
                    connections = 1 if mode == "loop" else 8
                    failures.check(kept.counts() == (connections, 8), "%s: connections and requests %r, expected %r" % (
                        where, kept.counts(), (connections, 8)))
                    failures.check(len(kept.handshakes) == connections, "%s: %d handshakes" % (
                        where, len(kept.handshakes)))
                    reuses = concurrent.get("log", b"").count(b"Reused connection")
                    failures.check(reuses == 8 - connections, "%s: the log tells %d reuses" % (where, reuses))

        # Many requests at once over the kept TLS connections of the loop
        # (each of its sessions used by one thread at a time, many at once).
        for platform in platforms(build):
            shared = TlsTarget(lambda raw, index: length_reply(raw.split(b" ", 2)[1]), *certs.good)
            targets.append(shared)
            case_folder, module = lay_out(work, "many", platform)
            path = os.path.join(case_folder, "many.fixture")
            with open(path, "w") as file:
                file.write(fixture_text(Case("many", shared, {"TargetKeepAlive": "1", "Relay": "Headers",
                                                              "Log": "0"}),
                                        shared.port, platform, certs, "/c@REQUEST@"))
            records, error = run(platform, module, [path], ["--threads", "8", "--repeat", "10"])
            where = "%s many clients" % platform.name
            if failures.check(records is not None, "%s: driver failed: %s" % (where, error)):
                concurrent = records[-1]
                replies = concurrent.get("replies", [concurrent.get("reply", b"")])
                statuses = concurrent.get("status-all", [])
                failures.check(concurrent.get("requests") == b"80" and concurrent.get("distinct-replies") == b"80"
                               and set(statuses) == {b"200"} and
                               all(re.search(rb"\r\n\r\n/c\d{9}$", reply) for reply in replies),
                               "%s: requests %r, distinct %r, statuses %r" % (
                                   where, concurrent.get("requests"), concurrent.get("distinct-replies"),
                                   sorted(set(statuses))))
                connections, requests = shared.counts()
                failures.check(requests == 80 and connections <= 16 and len(shared.handshakes) == connections,
                               "%s: %d connections, %d requests, %d handshakes" % (
                                   where, connections, requests, len(shared.handshakes)))

        # A reply of exactly one record and, in the same write, a record of
        # another reply: the module may read that record into its session
        # with the reply's last bytes, and must not keep the connection.
        big = BODY * 2000
        big = big[:len(big) - (len(length_reply(big)) - 16384)]
        for platform in platforms(build):
            calls = []

            def reply(raw, index, calls=calls):
                calls.append(index)
                return length_reply(big) + (length_reply(b"smuggled") if len(calls) == 1 else b"")
            smuggler = TlsTarget(reply, *certs.good)
            targets.append(smuggler)
            case_folder, module = lay_out(work, "smuggled", platform)
            path = os.path.join(case_folder, "smuggled.fixture")
            with open(path, "w") as file:
                file.write(fixture_text(Case("smuggled", smuggler, {"TargetKeepAlive": "1", "Relay": "Headers"}),
                                        smuggler.port, platform, certs, "/s"))
            records, error = run(platform, module, [path], ["--threads", "1", "--repeat", "3"])
            where = "%s a record after the reply" % platform.name
            if failures.check(records is not None, "%s: driver failed: %s" % (where, error)):
                concurrent = records[-1]
                failures.check(concurrent.get("distinct-replies") == b"1" and
                               concurrent.get("reply", b"").endswith(b"\r\n\r\n" + big),
                               "%s: distinct replies %r" % (where, concurrent.get("distinct-replies")))
                failures.check(smuggler.counts() == (2, 3), "%s: connections and requests %r, expected (2, 3)" % (
                    where, smuggler.counts()))

        for platform in platforms(build):
            fresh = tls_target(certs.good)
            targets.append(fresh)
            case_folder, module = lay_out(work, "resumed", platform)
            path = os.path.join(case_folder, "resumed.fixture")
            with open(path, "w") as file:
                file.write(fixture_text(Case("resumed", fresh), fresh.port, platform, certs, "/fresh"))
            records, error = run(platform, module, [path], ["--threads", "1", "--repeat", "3"])
            where = "%s resumed sessions" % platform.name
            if failures.check(records is not None, "%s: driver failed: %s" % (where, error)):
                failures.check(records[-1].get("status") == b"200", "%s: status %r" % (
                    where, records[-1].get("status")))
                resumed = [handshake[1] for handshake in fresh.handshakes]
                # Wine's Schannel keeps no sessions: each handshake is a
                # full one there (docs/schannel.md); Windows's resumes
                # through its own cache, OpenSSL through the kept ticket.
                expected = [False, False, False] if platform.wine else [False, True, True]
                failures.check(resumed == expected, "%s: resumed %r, expected %r" % (where, resumed, expected))
    finally:
        for made in targets:
            made.close()
        shutil.rmtree(folder, ignore_errors=True)
    failures.finish()


if __name__ == "__main__":
    main()
