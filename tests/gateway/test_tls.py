"""HTTPS to the target (TargetTls=1) through isapi-host, against targets
whose certificates the test makes with openssl: nginx serving files over
TLS, and Python's ssl module for the versions, the names it is asked for,
a close in the middle of the handshake and kept connections. Forwards run
on the host's event loop, /~~target on the request's thread: each case
goes through both."""
import os
import re
import shutil
import ssl
import tempfile
import threading
import time
import unittest
import warnings

from harness.gateway import Gateway
from harness.hosts import Host
from harness.ports import ipv6_loopback
from harness.processes import process_tree
from harness.rawhttp import request, split_reply
from harness.tls import CutHandshakeTarget, HalfRecordTarget, TestCa, TlsTarget

NAME = "target.test"
BODY = b"hello over TLS\n"


def length_reply(body):
    return b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: %d\r\n\r\n%s" % (
        len(body), body)


class Certificates:
    """The test's CA and its leaves: good (target.test and 127.0.0.1),
    wrong name, expired; and a leaf of a CA nobody trusts."""

    def __init__(self):
        self.folder = tempfile.mkdtemp(prefix="dralin-tls-")
        self.ca = TestCa(folder=self.folder)
        self.good = self.ca.issue("good", NAME, ["DNS:" + NAME, "IP:127.0.0.1"])
        self.wrong_name = self.ca.issue("wrong-name", "other.test", ["DNS:other.test"])
        self.expired = self.ca.issue("expired", NAME, ["DNS:" + NAME], expired=True)
        self.name_only = self.ca.issue("name-only", NAME, ["DNS:" + NAME])
        # One name each, for several targets of one list.
        self.localhost = self.ca.issue("localhost", "localhost", ["DNS:localhost"])
        self.loopback = self.ca.issue("loopback", "127.0.0.1", ["IP:127.0.0.1"])
        self.six = self.ca.issue("six", "::1", ["IP:::1"])
        stranger = TestCa("Stranger CA", folder=os.path.join(self.folder, "stranger"))
        self.unknown_issuer = stranger.issue("unknown", NAME, ["DNS:" + NAME])

    def remove(self):
        shutil.rmtree(self.folder, ignore_errors=True)


CERTS = None


def setUpModule():
    global CERTS
    CERTS = Certificates()


def tearDownModule():
    CERTS.remove()


def cpu_seconds(pid):
    """User and system CPU seconds of pid and the processes below it."""
    total = 0
    for member in process_tree(pid):
        try:
            with open("/proc/%d/stat" % member) as stat:
                fields = stat.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        total += int(fields[11]) + int(fields[12])
    return total / os.sysconf("SC_CLK_TCK")


def nginx_target(cert, key, folder):
    """nginx (isapi-host serving files) over HTTPS with cert and key."""
    with open(os.path.join(folder, "index.html"), "wb") as file:
        file.write(BODY)
    return Host("--static", folder, "--tls", cert, key).start()


class TlsTestCase(unittest.TestCase):
    def setUp(self):
        self.gateway = Gateway(timeout=15)
        self.gateway.configure()
        self.gateway.start()
        self.closers = []

    def tearDown(self):
        for close in reversed(self.closers):
            close()
        # A sanitizer's report, or any other fault, shows in the status.
        try:
            self.assertEqual(self.gateway.stop(), 0, self.gateway.errors()[-3000:])
        finally:
            self.gateway.remove()

    def configure(self, port, **keys):
        settings = dict(TargetPort=port, Timeout=5, TargetTls=1, TargetTlsName=NAME,
                        TargetTlsCa=CERTS.ca.cert, Log=1)
        settings.update({k: v for k, v in keys.items() if v is not None})
        for key in [k for k, v in keys.items() if v is None]:
            settings.pop(key, None)
        self.gateway.configure(**settings)

    def nginx(self, cert_key):
        folder = tempfile.mkdtemp(prefix="dralin-tls-site-")
        host = nginx_target(*cert_key, folder)
        self.closers.append(lambda: (host.stop(), shutil.rmtree(folder, ignore_errors=True)))
        return host

    def python_target(self, cert_key=None, **kwargs):
        target = TlsTarget(lambda raw, index: length_reply(BODY), *(cert_key or CERTS.good),
                           **kwargs)
        self.closers.append(target.close)
        return target

    def get(self, path="/index.html", headers=()):
        return split_reply(self.gateway.send(request("GET", path, [("Connection", "close"),
                                                                   *headers])))

    def target_page(self):
        status, _, body = self.get("/~~target")
        self.assertEqual(status, 200)
        return body

    def info(self):
        return self.get("/~~info")[2].decode("latin-1")

    def server_log(self, pattern, start=0):
        """The first line of the web server's log from line start on that
        matches pattern."""
        return self.gateway.host.wait_line("stderr", pattern, timeout=5, start=start)

    def module_log(self):
        with open(self.gateway.log, encoding="latin-1") as file:
            return file.read()


class Handshakes(TlsTestCase):
    def test_nginx_target_serves_through_both_drivers_and_info_shows_the_handshake(self):
        target = self.nginx(CERTS.good)
        for relay in ("Raw", "Headers"):
            with self.subTest(relay=relay):
                self.configure(target.port, Relay=relay)
                status, headers, body = self.get()
                self.assertEqual((status, body), (200, BODY))
        target_page = self.target_page()
        self.assertIn(b"<B>Good:</B> target server reached.", target_page)
        self.assertIn(b"<B>TLS:</B> on", target_page)
        self.assertIn(b"<B>Certificate subject:</B> /CN=%s" % NAME.encode(), target_page)
        page = self.info()
        self.assertIn("<B>TLS:</B> on", page)
        self.assertRegex(page, r"<B>Protocol:</B> TLSv1\.[23]")
        self.assertRegex(page, r"<B>Cipher:</B> [A-Z0-9_-]{8,}<BR>")
        self.assertIn("<B>ALPN:</B> http/1.1", page)
        self.assertIn("<B>Certificate subject:</B> /CN=%s" % NAME, page)
        self.assertRegex(page, r"<B>Certificate expires:</B> \w{3} +\d+ [\d:]+ \d{4} GMT")
        self.assertIn("<B>TargetTlsName:</B> %s<BR>" % NAME, page)

    def test_plain_settings_still_speak_plain_http(self):
        target = self.nginx(CERTS.good)
        self.configure(target.port, TargetTls=0)
        status, _, body = self.get()
        # nginx answers plain HTTP on its TLS port with its own 400.
        self.assertEqual(status, 400, body)
        self.assertIn("<B>TLS:</B> off", self.info())

    def test_refused_targets_fail_with_their_cause_in_both_logs(self):
        plain_folder = tempfile.mkdtemp(prefix="dralin-plain-site-")
        plain = Host("--static", plain_folder).start()
        self.closers.append(lambda: (plain.stop(), shutil.rmtree(plain_folder, True)))
        cut = CutHandshakeTarget()
        self.closers.append(cut.close)
        cases = [
            ("wrong name", self.nginx(CERTS.wrong_name).port, {},
             "certificate refused: hostname mismatch"),
            ("expired", self.nginx(CERTS.expired).port, {},
             "certificate refused: certificate has expired"),
            ("unknown issuer", self.nginx(CERTS.unknown_issuer).port, {},
             "certificate refused: unable to get local issuer certificate"),
            ("address not in the certificate", self.nginx(CERTS.name_only).port,
             {"TargetTlsName": None}, "certificate refused: IP address mismatch"),
            ("system roots do not know the test CA", self.nginx(CERTS.good).port,
             {"TargetTlsCa": None}, "certificate refused: unable to get local issuer certificate"),
            ("plain HTTP target", plain.port, {}, "wrong version number|packet length too long"),
            ("closed in the handshake", cut.port, {},
             "the target closed the connection during the handshake"),
            ("roots file missing", self.nginx(CERTS.good).port,
             {"TargetTlsCa": "/nonexistent/ca.pem"}, "cannot read TargetTlsCa /nonexistent/ca.pem"),
        ]
        for what, port, keys, cause in cases:
            with self.subTest(what):
                self.configure(port, **keys)
                open(self.gateway.log, "w").close()
                start = self.gateway.host.count("stderr")
                status, _, body = self.get()
                self.assertEqual(status, 500)
                self.assertIn(b"<H2>CGI Error</H2>", body)
                self.server_log(r"DralinISAPI: target 127\.0\.0\.1:%d: TLS error: (%s) \(\d+ ms\)"
                                % (port, cause), start)
                self.assertIn(b"<B>Bad:</B> target server not reached.", self.target_page())
                log = self.module_log()
                # Once for the forward, once for the target test.
                self.assertEqual(len(re.findall(r"\tTLS error: (%s)\n" % cause, log)), 2, log)
                self.assertRegex(self.info(), r"<B>Last failure:</B> [^<]*(%s)" % cause)

    def test_a_record_that_never_ends_times_out_without_spinning(self):
        target = HalfRecordTarget(*CERTS.good)
        self.closers.append(target.close)
        self.configure(target.port, Timeout=1)
        for path in ("/index.html", "/~~target"):
            with self.subTest(path):
                cpu = cpu_seconds(self.gateway.proc.pid)
                started = time.monotonic()
                status, _, body = self.get(path)
                took = time.monotonic() - started
                self.assertEqual(status, 500 if path != "/~~target" else 200)
                if path == "/~~target":
                    self.assertIn(b"<B>Bad:</B>", body)
                self.assertGreater(took, 0.9)
                self.assertLess(took, 5)
                # A wait, not a loop: the host's processes used little CPU.
                self.assertLess(cpu_seconds(self.gateway.proc.pid) - cpu, 0.5)
        self.assertEqual(self.module_log().count("\tTimeout\n"), 2, self.module_log())

    def test_versions_one_point_two_and_one_point_three_alone(self):
        for version in (ssl.TLSVersion.TLSv1_2, ssl.TLSVersion.TLSv1_3):
            with self.subTest(version.name):
                target = self.python_target(minimum=version, maximum=version)
                self.configure(target.port)
                self.assertEqual(self.get()[::2], (200, BODY))
                self.assertIn(b"<B>Good:</B> target server reached.", self.target_page())
                name = version.name.replace("_", ".")
                self.assertEqual([h[0] for h in target.handshakes], [name, name])
                self.assertEqual({h[2] for h in target.handshakes}, {"http/1.1"})
                self.assertIn("<B>Protocol:</B> %s" % name, self.info())

    def test_a_target_below_one_point_two_is_refused(self):
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", DeprecationWarning)  # TLS 1.1 is, rightly
            target = self.python_target(maximum=ssl.TLSVersion.TLSv1_1)
        self.configure(target.port)
        self.assertEqual(self.get()[0], 500)
        self.server_log(r"TLS error: ")
        self.assertEqual(target.handshakes, [])

    def test_sni_is_the_tls_name_and_an_address_sends_none(self):
        target = self.python_target()
        for keys, sent in (({}, NAME), ({"TargetTlsName": None}, None),
                           ({"TargetServer": "localhost", "TargetTlsName": None}, "localhost")):
            with self.subTest(keys=keys):
                self.configure(target.port, **keys)
                before = len(target.server_names)
                status = self.get()[0]
                self.assertEqual(target.server_names[before:], [sent])
                # localhost is not in the certificate: the name is checked.
                self.assertEqual(status, 200 if sent != "localhost" else 500)

    def test_verify_off_takes_any_certificate_and_warns(self):
        target = self.nginx(CERTS.unknown_issuer)
        start = self.gateway.host.count("stderr")
        self.configure(target.port, TargetTlsVerify=0, TargetTlsCa=None)
        self.assertEqual(self.get()[::2], (200, BODY))
        self.server_log(r"DralinISAPI: settings file .* line \d+: TargetTlsVerify=0: the "
                        r"target's certificate is not checked", start)
        page = self.info()
        self.assertIn("TargetTlsVerify=0: the target&#39;s certificate is not checked", page)
        self.assertIn("<B>TLS:</B> on, the certificate is not checked", page)
        # Told once per change of the file: not again for the same file,
        # again once it has been written anew.
        warning = r"TargetTlsVerify=0: the target's certificate is not checked"
        told = lambda: len(re.findall(warning, self.gateway.errors()))
        self.assertEqual(told(), 1)
        self.assertEqual(self.get()[0], 200)
        self.assertEqual(told(), 1)
        time.sleep(0.05)
        self.configure(target.port, TargetTlsVerify=0, TargetTlsCa=None, Timeout=6)
        start = self.gateway.host.count("stderr")
        self.assertEqual(self.get()[0], 200)
        self.server_log(warning, start)
        self.assertEqual(told(), 2)
        # A word that is not 0 keeps the check on.
        self.configure(target.port, TargetTlsVerify="no", TargetTlsCa=None)
        self.assertEqual(self.get()[0], 500)


class SeveralTargets(TlsTestCase):
    """Each target of a list is checked against its own name unless
    TargetTlsName names one for all."""

    def targets(self):
        named = [(self.python_target(CERTS.localhost), "localhost"),
                 (self.python_target(CERTS.loopback), "127.0.0.1")]
        if ipv6_loopback():
            named.append((self.python_target(CERTS.six, host="::1"), "[::1]"))
        return named

    def listed(self, named):
        return ",".join("%s:%d" % (name, target.port) for target, name in named)

    def test_each_target_is_checked_against_its_own_name(self):
        named = self.targets()
        for relay in ("Raw", "Headers"):
            with self.subTest(relay=relay):
                self.configure(named[0][0].port, TargetServer=self.listed(named), TargetTlsName=None,
                               Relay=relay, TargetKeepAlive=1)
                statuses = [self.get("/r%d" % i)[0] for i in range(2 * len(named))]
                self.assertEqual(statuses, [200] * len(statuses))
        # A name sent as SNI, an address checked without one; each target asked.
        self.assertEqual(set(named[0][0].server_names), {"localhost"})
        for target, _ in named[1:]:
            self.assertEqual(set(target.server_names), {None})
        page = self.target_page().decode("latin-1")
        for target, name in named:
            # localhost is shown at its address, as TargetServer would be.
            shown = "127.0.0.1" if name == "localhost" else name
            self.assertIn("<B>Good:</B> %s:%d reached." % (shown, target.port), page)
        self.assertIn("<B>TargetTlsName:</B> (the name of each target)", self.info())

    def test_a_tls_name_given_serves_for_every_target(self):
        named = self.targets()
        self.configure(named[0][0].port, TargetServer=self.listed(named), TargetTlsName="localhost")
        statuses = [self.get("/g%d" % i)[0] for i in range(2 * len(named))]
        # Only the certificate for localhost passes; the others are passed over.
        self.assertEqual(statuses, [200] * len(statuses))
        for target, _ in named:
            self.assertEqual(set(target.server_names), {"localhost"})
        page = self.target_page().decode("latin-1")
        self.assertIn("<B>Good:</B> 127.0.0.1:%d reached." % named[0][0].port, page)
        self.assertRegex(page, r"<B>Bad:</B> 127\.0\.0\.1:%d not reached: .*certificate"
                         % named[1][0].port)


class KeptConnections(TlsTestCase):
    def test_a_kept_tls_connection_serves_the_next_requests(self):
        target = self.python_target()
        self.configure(target.port, Relay="Headers", TargetKeepAlive=1)
        for i in range(8):
            self.assertEqual(self.get("/k%d" % i)[::2], (200, BODY))
        self.assertEqual(target.counts(), (1, 8))
        self.assertEqual(len(target.handshakes), 1)
        # TLS with another name never goes over it, nor plain HTTP, which
        # this target cannot answer.
        self.configure(target.port, Relay="Headers", TargetKeepAlive=1, TargetTlsName="127.0.0.1")
        self.assertEqual(self.get("/other-name")[0], 200)
        self.assertEqual(target.counts(), (2, 9))
        self.assertEqual(target.server_names[-1], None)
        self.configure(target.port, Relay="Headers", TargetKeepAlive=1, TargetTls=0)
        self.assertEqual(self.get("/plain")[0], 500)
        self.assertEqual(target.counts(), (3, 9))

    def test_many_clients_at_once_share_the_kept_tls_connections(self):
        target = TlsTarget(lambda raw, index: length_reply(raw.split(b" ", 2)[1]), *CERTS.good)
        self.closers.append(target.close)
        self.configure(target.port, Relay="Headers", TargetKeepAlive=1, Log=0)
        clients, rounds = 12, 10
        results = {}

        def client(number):
            results[number] = [self.get("/c%d-%d" % (number, i))[::2] for i in range(rounds)]
        threads = [threading.Thread(target=client, args=(n,)) for n in range(clients)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join(60)
        for number in range(clients):
            self.assertEqual(results.get(number),
                             [(200, b"/c%d-%d" % (number, i)) for i in range(rounds)])
        connections, requests = target.counts()
        self.assertEqual(requests, clients * rounds)
        # Each of the two loops keeps its own: at most one per client on each.
        self.assertLessEqual(connections, clients * 2)
        self.assertEqual(len(target.handshakes), connections)

    def test_a_record_after_the_reply_is_never_taken_for_the_next_reply(self):
        # A reply of exactly one record's 16384 bytes, and in the same write
        # the start of another reply in a record of its own, which the
        # module may read into its session with the reply's last bytes.
        big = BODY * 2000
        big = big[:len(big) - (len(length_reply(big)) - 16384)]
        self.assertEqual(len(length_reply(big)), 16384)
        calls = []

        def reply(raw, index):
            calls.append(index)
            extra = length_reply(b"smuggled") if len(calls) == 1 else b""
            return length_reply(big) + extra
        target = TlsTarget(reply, *CERTS.good)
        self.closers.append(target.close)
        self.configure(target.port, Relay="Headers", TargetKeepAlive=1)
        for i in range(3):
            self.assertEqual(self.get("/s%d" % i)[::2], (200, big))
        # The first connection is not kept; the second serves the rest.
        self.assertEqual(target.counts(), (2, 3))

    def test_a_fresh_connection_resumes_the_last_session(self):
        target = self.python_target()
        self.configure(target.port)
        for _ in range(3):
            self.assertEqual(self.get()[0], 200)
        self.assertEqual([h[1] for h in target.handshakes], [False, True, True])
        self.assertIn("(session resumed)", self.info())


if __name__ == "__main__":
    unittest.main()
