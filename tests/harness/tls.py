"""TLS for tests: certificate authorities and certificates made with the
openssl command in a private folder, and scripted HTTPS targets over
Python's ssl module on loopback."""
import os
import socket
import ssl
import subprocess
import tempfile
import threading

from harness.targets import PersistentTarget, Target, read_request

# The smallest configuration with which `openssl ca` signs a request as it
# is, its names and extensions copied, with the dates it is given.
CA_CONFIG = """[ca]
default_ca = test_ca
[test_ca]
database = {folder}/index.txt
new_certs_dir = {folder}
serial = {folder}/serial
default_md = sha256
policy = any
copy_extensions = copy
unique_subject = no
[any]
commonName = supplied
"""


def _openssl(*args, cwd):
    done = subprocess.run(["openssl", *args], cwd=cwd, capture_output=True, text=True,
                          timeout=60)
    if done.returncode != 0:
        raise RuntimeError("openssl %s failed: %s" % (args[0], done.stderr))


class TestCa:
    """A certificate authority of its own in a new folder: ca.pem is its
    root; issue() signs leaf certificates."""

    def __init__(self, name="Dralin Test CA", folder=None, rsa=False):
        self.folder = folder or tempfile.mkdtemp(prefix="dralin-ca-")
        os.makedirs(self.folder, exist_ok=True)
        self.stem = name.replace(" ", "-").lower()
        self.cert = os.path.join(self.folder, self.stem + ".pem")
        self.key = os.path.join(self.folder, self.stem + ".key")
        self.config = os.path.join(self.folder, self.stem + ".cnf")
        with open(self.config, "w") as file:
            file.write(CA_CONFIG.format(folder=self.folder))
        open(os.path.join(self.folder, "index.txt"), "a").close()
        if not os.path.exists(os.path.join(self.folder, "serial")):
            with open(os.path.join(self.folder, "serial"), "w") as file:
                file.write("1000\n")
        # rsa: the CA signs with RSA (its leaves keep their EC keys).
        key = ["rsa:2048"] if rsa else ["ec", "-pkeyopt", "ec_paramgen_curve:prime256v1"]
        _openssl("req", "-x509", "-newkey", *key,
                 "-nodes", "-keyout", self.key, "-out", self.cert, "-days", "30",
                 "-subj", "/CN=" + name,
                 "-addext", "basicConstraints=critical,CA:TRUE",
                 "-addext", "keyUsage=critical,keyCertSign,cRLSign", cwd=self.folder)

    def issue(self, stem, common_name, names=(), expired=False):
        """(certificate, key) files of a leaf for common_name with the
        subjectAltName entries names ("DNS:target.test", "IP:127.0.0.1");
        expired: valid only for a day in 2020."""
        cert = os.path.join(self.folder, stem + ".pem")
        key = os.path.join(self.folder, stem + ".key")
        csr = os.path.join(self.folder, stem + ".csr")
        args = ["req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                "-nodes", "-keyout", key, "-out", csr, "-subj", "/CN=" + common_name]
        if names:
            args += ["-addext", "subjectAltName=" + ",".join(names)]
        _openssl(*args, cwd=self.folder)
        dates = (["-startdate", "20200101000000Z", "-enddate", "20200102000000Z"] if expired
                 else ["-days", "20"])
        _openssl("ca", "-batch", "-config", self.config, "-cert", self.cert, "-keyfile",
                 self.key, "-in", csr, "-out", cert, "-notext", *dates, cwd=self.folder)
        return cert, key


def server_context(cert, key, minimum=None, maximum=None):
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    if minimum is not None:
        context.minimum_version = minimum
    if maximum is not None:
        context.maximum_version = maximum
    return context


class TlsTarget(PersistentTarget):
    """A PersistentTarget behind TLS with cert and key (and, given, the
    versions it allows). It records the name each client asked for (SNI,
    None without one) in server_names, and (version, resumed, ALPN) of each
    handshake in handshakes; handshakes that failed in failures."""

    def __init__(self, reply, cert, key, minimum=None, maximum=None, **kwargs):
        self.context = server_context(cert, key, minimum, maximum)
        self.context.set_alpn_protocols(["http/1.1"])
        self.tls_lock = threading.Lock()
        self.server_names = []
        self.handshakes = []
        self.failures = []
        self.context.sni_callback = self._note_name
        super().__init__(reply, **kwargs)

    def _note_name(self, sock, name, context):
        with self.tls_lock:
            self.server_names.append(name)

    def handshake(self, conn):
        """The TLS session of conn, its handshake recorded, or None when it
        failed (recorded in failures)."""
        conn.settimeout(10)
        try:
            tls = self.context.wrap_socket(conn, server_side=True)
        except (ssl.SSLError, OSError) as error:
            with self.tls_lock:
                self.failures.append(str(error))
            return None
        with self.tls_lock:
            self.handshakes.append((tls.version(), tls.session_reused,
                                    tls.selected_alpn_protocol()))
        return tls

    def serve(self, conn, number):
        tls = self.handshake(conn)
        if tls is None:
            return
        with tls:
            super().serve(tls, number)


class HalfRecordTarget(TlsTarget):
    """A TLS target that reads a request and answers with the first bytes
    of a record that never ends (its header announces 16384 bytes), then
    stays silent until the client leaves."""

    def __init__(self, cert, key):
        super().__init__(None, cert, key)

    def serve(self, conn, number):
        tls = self.handshake(conn)
        if tls is None:
            return
        with tls:
            raw = socket.socket(fileno=os.dup(tls.fileno()))
            with raw:
                read_request(tls, timeout=10)
                raw.sendall(b"\x17\x03\x03\x40\x00" + b"\x00" * 100)
                raw.settimeout(15)
                try:
                    raw.recv(1)
                except OSError:
                    pass


class CutHandshakeTarget(Target):
    """A target that reads the client's first bytes (its ClientHello) and
    closes the connection without answering."""

    def serve(self, conn, number):
        conn.settimeout(5)
        try:
            self.record(conn.recv(4096))
        except OSError:
            pass
