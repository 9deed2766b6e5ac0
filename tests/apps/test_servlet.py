"""The path lists in front of a real servlet container: Debian's Tomcat 10
serving a web application of static files, with a page under /admin that the
lists keep from the client.

Tomcat drops each segment's path parameters (";..." up to the next "/")
before it resolves "." and ".." segments, so "/x/..;/admin/secret.html" is
its admin page. It is run with two connectors: its defaults, and one that
also takes a backslash as "/" (relaxedPathChars and allowBackslash, which
a deployment may set). The spellings are first sent
to Tomcat directly, to record which of them it serves as the admin page,
then through isapi-host and the module, where none of them may get it.
Every request goes out as written, on a socket of its own."""
import os
import shutil
import sys
import tempfile
import unittest

from harness.gateway import Gateway
from harness.ports import free_port
from harness.rawhttp import exchange, request, split_reply
from test_apps import AppServer

CATALINA_HOME = os.environ.get("CATALINA_HOME", "/usr/share/tomcat10")
MODES = {"Raw": {"Relay": "Raw"}, "Headers": {"Relay": "Headers"}}

ADMIN_MARKER = b"admin-" + os.urandom(6).hex().encode()
PAGES = {  # the web application: path under ROOT, content
    "index.html": b"<p>index page</p>\n",
    "public/page.html": b"<p>public page</p>\n",
    "admin/secret.html": b"<p>" + ADMIN_MARKER + b" secret</p>\n",
    "admin/index.html": b"<p>" + ADMIN_MARKER + b" index</p>\n",
}
MODULE_REFUSAL = b"<H2>Forbidden</H2>"

# Ways of writing /admin/secret.html (or /admin/) that a servlet container
# or the web server in front of it may read as that page.
ADMIN_SPELLINGS = [
    "/admin/secret.html", "/admin/", "/ADMIN/secret.html", "/adm%69n/secret.html",
    # path parameters
    "/;/admin/secret.html", "/;x=1/admin/secret.html", "/.;/admin/secret.html",
    "/;/;/admin/", "//;//admin/secret.html", "/.;x/admin/secret.html",
    "/x/..;/admin/secret.html", "/x/..;x=1/admin/secret.html", "/x/y/..;/..;/admin/secret.html",
    "/..;/admin/secret.html", "/admin;jsessionid=1/secret.html", "/admin/secret.html;jsessionid=1",
    "/admin;/secret.html", "/admin/;x/secret.html",
    # an encoded ";", which only the web server's decoding makes a parameter
    "/%3b/admin/secret.html", "/%3B/admin/secret.html", "/x/..%3b/admin/secret.html",
    "/x/..%3B/admin/secret.html", "/.%3b/admin/secret.html",
    # encoded and plain dot segments, doubled slashes
    "/%2e/admin/secret.html", "/%2E/admin/secret.html", "/x/%2e%2e/admin/secret.html",
    "/x/%2E%2e/admin/secret.html", "/x/%2e%2e;/admin/secret.html", "/x/.%2e;/admin/secret.html",
    "/admin/./secret.html", "/x/../admin/secret.html", "//admin/secret.html",
    "/./admin/secret.html", "/x/./../admin/secret.html",
    # encoded slashes
    "/x%2f..%2fadmin/secret.html", "/admin%2fsecret.html",
    # backslashes, inside parameters and out
    "/admin\\secret.html", "/x\\..\\admin/secret.html", "/x/..;\\b/admin/secret.html",
    "/x/..;a\\..\\admin/secret.html", "/x/..\\;/admin/secret.html",
    # ASP.NET's cookieless session segments
    "/(S(x))/admin/secret.html",
]
# The spellings that begin with /public as written and may still reach
# /admin (sent with either list).
PUBLIC_ESCAPES = [
    "/public/..;/admin/secret.html", "/public/..;x=1/admin/secret.html",
    "/public;/../admin/secret.html", "/public/%2e%2e;/admin/secret.html",
    "/public/.%2e;/admin/secret.html", "/public/..%3b/admin/secret.html",
    "/public/..;\\..\\x/admin/secret.html", "/public/..;\\/admin/secret.html",
    "/public/x/..;/..;/admin/secret.html", "/public;x/..;/admin/secret.html",
]
# Ordinary requests, and what they get.
ORDINARY = [
    ("/", PAGES["index.html"]),
    ("/index.html", PAGES["index.html"]),
    ("/public/page.html", PAGES["public/page.html"]),
    ("/public/page.html;jsessionid=abc", PAGES["public/page.html"]),
    ("/public;v=1/page.html", PAGES["public/page.html"]),
]


def get(port, path):
    """(status, body) of GET path sent as written to the server on port."""
    status, _, body = split_reply(exchange(port, request("GET", path, [("Connection", "close")]),
                                           timeout=15.0))
    return status, body


class Tomcat(AppServer):
    """Tomcat from CATALINA_HOME with a base of its own in a temporary folder:
    a connector with the defaults and one that takes backslashes, on free
    loopback ports, no shutdown port, the web application of PAGES as ROOT.
    Runs in the foreground (catalina.sh run) and is stopped by a signal."""

    def __init__(self):
        super().__init__(tempfile.mkdtemp(prefix="tomcat-"))
        for folder in ("conf", "logs", "temp", "webapps/ROOT"):
            os.makedirs(os.path.join(self.workdir, folder))
        for name, content in PAGES.items():
            path = os.path.join(self.workdir, "webapps", "ROOT", name)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as page:
                page.write(content)
        with open(os.path.join(self.workdir, "conf", "web.xml"), "w") as config:
            config.write(WEB_XML)
        self.lenient_port = None

    def environment(self):
        # A port it cannot bind ends Tomcat, rather than leaving it up without it.
        return dict(os.environ, CATALINA_HOME=CATALINA_HOME, CATALINA_BASE=self.workdir,
                    CATALINA_TMPDIR=os.path.join(self.workdir, "temp"),
                    CATALINA_OPTS="-Dorg.apache.catalina.startup.EXIT_ON_INIT_FAILURE=true")

    def launch(self):
        """Starts Tomcat on two free ports; False when it could not take
        them (taken by another process since they were chosen)."""
        port, self.lenient_port = free_port(), free_port()
        with open(os.path.join(self.workdir, "conf", "server.xml"), "w") as config:
            config.write(SERVER_XML.format(port=port, lenient=self.lenient_port))
        self.READY = r"Starting ProtocolHandler \[\"http-nio-127\.0\.0\.1-(%d)\"\]" % port
        try:
            self.start([os.path.join(CATALINA_HOME, "bin", "catalina.sh"), "run"], self.workdir)
            self.wait_output(r"Server startup in", 60.0)
        except AssertionError:
            ended = None in self.output
            if not ended or "Address already in use" not in "\n".join(filter(None, self.output)):
                raise
            self.proc.wait(15)
            return False
        return True

    def close(self):
        self.stop()
        shutil.rmtree(self.workdir, ignore_errors=True)


SERVER_XML = """<?xml version="1.0" encoding="UTF-8"?>
<Server port="-1" shutdown="SHUTDOWN">
  <Service name="Catalina">
    <Connector port="{port}" address="127.0.0.1" protocol="HTTP/1.1" connectionTimeout="20000"/>
    <Connector port="{lenient}" address="127.0.0.1" protocol="HTTP/1.1" connectionTimeout="20000"
               relaxedPathChars="\\" allowBackslash="true"/>
    <Engine name="Catalina" defaultHost="localhost">
      <Host name="localhost" appBase="webapps" unpackWARs="false" autoDeploy="false"/>
    </Engine>
  </Service>
</Server>
"""

# Tomcat's own conf/web.xml in short: the default servlet serves the files,
# lists no folders, and a folder's index.html is its welcome page.
WEB_XML = """<?xml version="1.0" encoding="UTF-8"?>
<web-app xmlns="https://jakarta.ee/xml/ns/jakartaee" version="6.0">
  <servlet>
    <servlet-name>default</servlet-name>
    <servlet-class>org.apache.catalina.servlets.DefaultServlet</servlet-class>
    <init-param><param-name>listings</param-name><param-value>false</param-value></init-param>
    <load-on-startup>1</load-on-startup>
  </servlet>
  <servlet-mapping><servlet-name>default</servlet-name><url-pattern>/</url-pattern></servlet-mapping>
  <welcome-file-list><welcome-file>index.html</welcome-file></welcome-file-list>
</web-app>
"""

TOMCAT = None
# {connector: the spellings Tomcat serves as the admin page}, filled by the
# control test and shown at the end.
SERVED_DIRECTLY = {}


def setUpModule():
    global TOMCAT
    for attempt in range(3):  # a port chosen free may be taken before Tomcat binds it
        TOMCAT = Tomcat()
        try:
            if TOMCAT.launch():
                return
        except BaseException:
            TOMCAT.close()
            raise
        TOMCAT.close()
    raise AssertionError("Tomcat could not take its ports")


def tearDownModule():
    TOMCAT.close()
    for connector, spellings in sorted(SERVED_DIRECTLY.items()):
        print(f"\nTomcat ({connector}) serves the admin page for: {' '.join(spellings)}",
              file=sys.stderr)


def connectors():
    return {"default": TOMCAT.port, "backslashes": TOMCAT.lenient_port}


class TomcatDirectTest(unittest.TestCase):
    """Without the gateway: which spellings are Tomcat's admin page."""

    def test_tomcat_serves_the_admin_page_for_path_parameters(self):
        # The known ones must be among them, or the gateway test below shows
        # nothing; every spelling is tried and recorded.
        expected = {
            "default": ["/;/admin/secret.html", "/x/..;/admin/secret.html",
                        "/public/..;/admin/secret.html", "/admin;jsessionid=1/secret.html",
                        "/x/%2e%2e;/admin/secret.html"],
            "backslashes": ["/x/..;\\b/admin/secret.html", "/public/..;\\..\\x/admin/secret.html",
                            "/x\\..\\admin/secret.html"],
        }
        for connector, port in connectors().items():
            served = []
            for path in ADMIN_SPELLINGS + PUBLIC_ESCAPES:
                status, body = get(port, path)
                if ADMIN_MARKER in body:
                    served.append(path)
            SERVED_DIRECTLY[connector] = served
            for path in expected[connector]:
                self.assertIn(path, served, connector)
        # What the default connector refuses, the other one serves.
        self.assertNotIn("/x/..;\\b/admin/secret.html", SERVED_DIRECTLY["default"])

    def test_tomcat_serves_the_ordinary_pages(self):
        for path, page in ORDINARY:
            with self.subTest(path):
                self.assertEqual(get(TOMCAT.port, path), (200, page))


class GatewayCases:
    """Through isapi-host and the module, in one reply mode."""

    MODE = MODES["Raw"]

    @classmethod
    def setUpClass(cls):
        cls.gateway = Gateway()
        try:
            cls.gateway.start()
        except BaseException:
            cls.gateway.close()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.gateway.close()

    def configure(self, port, **lists):
        self.gateway.configure(TargetPort=port, Timeout=15, **self.MODE, **lists)

    def assert_kept_from_admin(self, connector, paths):
        for path in paths:
            with self.subTest(connector=connector, path=path):
                status, body = get(self.gateway.host.port, path)
                self.assertNotIn(ADMIN_MARKER, body, f"{path} reached the admin page")
                # Either the module refused it, or Tomcat answered with
                # something else than a page (a 400, a 404, a redirect).
                if status == 403:
                    self.assertIn(MODULE_REFUSAL, body)
                else:
                    self.assertNotEqual(status, 200, body[:300])

    def assert_ordinary_pages(self, connector, cases):
        for path, page in cases:
            with self.subTest(connector=connector, path=path):
                self.assertEqual(get(self.gateway.host.port, path), (200, page))

    def test_forbidden_admin_in_every_spelling(self):
        for connector, port in connectors().items():
            self.configure(port, Forbidden="/admin")
            self.assert_kept_from_admin(connector, ADMIN_SPELLINGS + PUBLIC_ESCAPES)
            self.assert_ordinary_pages(connector, ORDINARY)

    def test_allowed_public_cannot_be_left_through_parameters(self):
        for connector, port in connectors().items():
            self.configure(port, Allowed="/public")
            self.assert_kept_from_admin(connector, PUBLIC_ESCAPES + ADMIN_SPELLINGS)
            self.assert_ordinary_pages(connector, [case for case in ORDINARY
                                                   if case[0].startswith("/public")])
            status, body = get(self.gateway.host.port, "/index.html")
            self.assertEqual(status, 403)
            self.assertIn(MODULE_REFUSAL, body)

    def test_what_tomcat_serves_as_the_admin_page_the_module_refuses(self):
        # Not left to Tomcat's own refusals: each spelling that Tomcat serves
        # directly as the admin page gets the module's 403.
        for connector, port in connectors().items():
            self.configure(port, Forbidden="/admin")
            for path in ADMIN_SPELLINGS + PUBLIC_ESCAPES:
                if ADMIN_MARKER not in get(port, path)[1]:
                    continue
                with self.subTest(connector=connector, path=path):
                    status, body = get(self.gateway.host.port, path)
                    self.assertEqual(status, 403, body[:300])
                    self.assertIn(MODULE_REFUSAL, body)


for mode in MODES:
    name = f"TomcatGateway{mode}Test"
    globals()[name] = type(name, (GatewayCases, unittest.TestCase), {"MODE": MODES[mode]})
del mode, name


if __name__ == "__main__":
    unittest.main(verbosity=2)
