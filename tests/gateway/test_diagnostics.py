"""The diagnostic paths by the Diagnostics setting, the information page's
account of the settings in effect, and a module that cannot find its
settings: it forwards nothing."""
import os
import shutil
import tempfile
import unittest

from harness.gateway import MODULE
from harness.hosts import Host
from harness.rawhttp import CLOSE, request, split_reply
from harness.targets import ScriptedTarget, ok_reply
from test_gateway import GatewayTestCase


class DiagnosticsSetting(GatewayTestCase):
    def test_each_mode(self):
        # The test's client is on loopback, so Local answers like 1.
        for mode, answered in (("1", True), ("Local", True), ("0", False)):
            for path in ("/~~echo", "/~~info", "/~~target"):
                with self.subTest(mode=mode, path=path):
                    self.gateway.configure(TargetPort=self.target.port, Diagnostics=mode)
                    status, _, body = split_reply(self.gateway.send(request("GET", path)))
                    self.assertEqual(status, 200)
                    self.assertEqual(body == b"target says hi", not answered)
                    if not answered:
                        self.assertTrue(self.target.requests()[-1].startswith(
                            b"GET " + path.encode() + b" HTTP/1.0\r\n"))
        # Off, the paths are ordinary ones: the lists apply.
        self.gateway.configure(TargetPort=self.target.port, Diagnostics=0, Forbidden="/~~")
        self.assertEqual(split_reply(self.gateway.send(request("GET", "/~~info")))[0], 403)

    def test_information_page_shows_the_settings_file_and_keys(self):
        self.gateway.configure(TargetPort=self.target.port, Forbidden="/a<b>", Relay="Headers")
        body = split_reply(self.gateway.send(request("GET", "/~~info", CLOSE)))[2].decode()
        self.assertIn("<B>Settings file:</B> %s (found)<BR>" % self.gateway.settings, body)
        self.assertIn("<B>TargetServer:</B> 127.0.0.1 (address 127.0.0.1)<BR>", body)
        self.assertIn("<B>TargetPort:</B> %d<BR>" % self.target.port, body)
        self.assertIn("<B>Forbidden:</B> /a&lt;b&gt;<BR>", body)
        self.assertIn("<B>Relay:</B> Headers<BR>", body)
        # Gone after it was read: the settings read from it stay, and the
        # page says why.
        os.remove(self.gateway.settings)
        body = split_reply(self.gateway.send(request("GET", "/~~info", CLOSE)))[2].decode()
        self.assertIn("<B>Settings file:</B> %s (found before; the last settings read whole are "
                      "kept, see Warnings)<BR>" % self.gateway.settings, body)
        self.assertIn("<B>TargetPort:</B> %d<BR>" % self.target.port, body)
        self.assertIn("<H2>Warnings</H2>\r\n<B>Settings file:</B> %s is gone: the last settings "
                      "read whole are kept<BR>" % self.gateway.settings, body)

    def test_a_module_started_without_settings_takes_the_defaults(self):
        folder = tempfile.mkdtemp(prefix="gateway-")
        try:
            module = os.path.join(folder, "DralinISAPI.so")
            shutil.copy(MODULE, module)
            with Host(module) as host:
                body = split_reply(host.exchange(request("GET", "/~~info", CLOSE)))[2].decode()
            self.assertIn("<B>Settings file:</B> %s (not found: every key has its default)<BR>"
                          % os.path.join(folder, "DralinISAPI.ini"), body)
            self.assertIn("<B>TargetPort:</B> 8080<BR>", body)
            self.assertNotIn("<H2>Warnings</H2>", body)
        finally:
            shutil.rmtree(folder, ignore_errors=True)


class SettingsPathTooLong(unittest.TestCase):
    def test_nothing_is_forwarded_and_the_page_says_why(self):
        with ScriptedTarget(lambda raw: ok_reply(b"from the target")) as target:
            folder = tempfile.mkdtemp(prefix="gateway-")
            try:
                deep = os.path.join(folder, "d" * 200, "e" * 60)
                os.makedirs(deep)
                module = os.path.join(deep, "DralinISAPI.so")
                shutil.copy(MODULE, module)
                # A settings file is there, but its path does not fit: the
                # module must not serve on the defaults, which allow every path.
                with open(os.path.join(deep, "DralinISAPI.ini"), "w") as settings:
                    settings.write("[Forward]\nTargetPort=%d\n" % target.port)
                with Host(module) as host:
                    for path in ("/", "/a", "/~~echo", "/~~target"):
                        with self.subTest(path=path):
                            status, _, body = split_reply(host.exchange(request("GET", path)))
                            self.assertEqual((status, body), (500, b"<H2>CGI Error</H2>"))
                    status, _, body = split_reply(host.exchange(request("GET", "/~~info")))
                    self.assertEqual(status, 200)
                    self.assertIn(b"path would be longer than 255 characters. Nothing is "
                                  b"forwarded; every request gets the error page.", body)
                self.assertEqual(target.requests(), [])
            finally:
                shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    unittest.main(verbosity=2)
