// The information page's account of the settings in effect.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "dispatch/process_request.h"
#include "support/fake_request.h"

namespace {

// The page's settings section, from its heading to the end of the body.
std::string SettingsSection(ForwardSettings* settings) {
  // The request only borrows the caller's settings through the pointer, so a test must finish
  // filling them in before it calls this helper.
  FakeRequest request(settings);
  request.SetVariable("PATH_INFO", "/~~info");
  request.SetVariable("REMOTE_ADDR", "127.0.0.1");
  // A wrong status is recorded but does not stop the helper: gtest's fatal ASSERT macros cannot be
  // used in a function that returns a value.
  EXPECT_EQ(ProcessRequest(&request, "1.0"), 200);
  const std::string page = request.Written();
  const size_t start = page.find("<H2>Settings in effect</H2>");
  // When the heading is missing the whole page comes back, so the caller's failed comparison
  // prints what was really sent.
  return start == std::string::npos ? page : page.substr(start);
}

}  // namespace

TEST(InformationPage, ShowsEverySettingInEffect) {
  ForwardSettings settings = TestSettings(81, 7);
  strcpy(settings.SettingsPath, "/srv/gw/fwd.ini");
  settings.State = SettingsFound;
  strcpy(settings.TargetServer, "backend.example");
  settings.TargetAddress = IPv4Address(0xC000020A);
  strcpy(settings.Allowed, "/a,/b");
  settings.Log = 1;
  strcpy(settings.LogPath, "/srv/gw/fwd.txt");
  settings.ChunkedBodyLimit = 1000;
  settings.PassHeaders = PassHeadersAll;
  settings.XForwarded = 1;
  settings.PreserveHost = 1;
  settings.Diagnostics = DiagnosticsLocal;
  settings.Relay = RelayHeaders;
  settings.BufferLimit = 2000;
  settings.TargetKeepAlive = 1;
  settings.TargetIdleConnections = 4;
  EXPECT_EQ(SettingsSection(&settings),
            "<H2>Settings in effect</H2>\r\n"
            "<B>Settings file:</B> /srv/gw/fwd.ini (found)<BR>\r\n"
            "<B>TargetServer:</B> backend.example (address 192.0.2.10)<BR>\r\n"
            "<B>TargetPort:</B> 81<BR>\r\n"
            "<B>Timeout:</B> 7 s<BR>\r\n"
            "<B>Allowed:</B> /a,/b<BR>\r\n"
            "<B>Forbidden:</B> <I>empty</I><BR>\r\n"
            "<B>Log:</B> 1 (/srv/gw/fwd.txt)<BR>\r\n"
            "<B>ChunkedBodyLimit:</B> 1000 bytes<BR>\r\n"
            "<B>PassHeaders:</B> All<BR>\r\n"
            "<B>XForwarded:</B> 1<BR>\r\n"
            "<B>PreserveHost:</B> 1<BR>\r\n"
            "<B>Diagnostics:</B> Local<BR>\r\n"
            "<B>Relay:</B> Headers<BR>\r\n"
            "<B>BufferLimit:</B> 2000 bytes<BR>\r\n"
            "<B>TargetKeepAlive:</B> 1<BR>\r\n"
            "<B>TargetIdleConnections:</B> 4<BR>\r\n"
            "<B>TargetTls:</B> 0<BR>\r\n"
            "<B>TargetTlsName:</B> 127.0.0.1 (from TargetServer)<BR>\r\n"
            "<B>TargetTlsVerify:</B> 1<BR>\r\n"
            "<B>TargetTlsCa:</B> <I>empty</I> (the system's roots)<BR>\r\n"
            "<H2>TLS to the target</H2>\r\n"
            "<B>TLS:</B> off<BR>\r\n"
            "</BODY></HTML>\r\n");
}

TEST(InformationPage, NotesWhatDoesNotApply) {
  ForwardSettings settings = TestSettings();
  strcpy(settings.SettingsPath, "/srv/gw/fwd.ini");
  settings.State = SettingsFileMissing;
  settings.TargetKeepAlive = 1;
  strcpy(settings.TargetServer, "nowhere.invalid");
  settings.TargetAddress = PlatformAddress{};
  const std::string section = SettingsSection(&settings);
  EXPECT_NE(section.find("<B>TargetServer:</B> nowhere.invalid (does not resolve: nothing is "
                         "forwarded)<BR>"),
            std::string::npos);
  EXPECT_NE(section.find("<B>Settings file:</B> /srv/gw/fwd.ini (not found: every key has its "
                         "default)<BR>"),
            std::string::npos);
  EXPECT_NE(section.find("<B>TargetKeepAlive:</B> 1 (ignored: only Relay=Headers keeps target "
                         "connections)<BR>"),
            std::string::npos);
  EXPECT_NE(section.find("<B>Relay:</B> Raw<BR>"), std::string::npos);
  EXPECT_NE(section.find("<B>Log:</B> 0<BR>"), std::string::npos);
}

TEST(InformationPage, EscapesTheSettings) {
  ForwardSettings settings = TestSettings();
  strcpy(settings.SettingsPath, "/srv/<b>/fwd.ini");
  strcpy(settings.Allowed, "/<script>alert('x')</script>");
  strcpy(settings.Forbidden, "/a&b,\"q\"");
  strcpy(settings.TargetServer, "<img src=x>");
  const std::string section = SettingsSection(&settings);
  EXPECT_NE(section.find("/srv/&lt;b&gt;/fwd.ini"), std::string::npos);
  EXPECT_NE(section.find("<B>Allowed:</B> /&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt;<BR>"),
            std::string::npos);
  EXPECT_NE(section.find("<B>Forbidden:</B> /a&amp;b,&quot;q&quot;<BR>"), std::string::npos);
  // The match stops at "(address" because this test does not set the address itself.
  EXPECT_NE(section.find("<B>TargetServer:</B> &lt;img src=x&gt; (address"), std::string::npos);
  EXPECT_EQ(section.find("<script"), std::string::npos);
  EXPECT_EQ(section.find("<img"), std::string::npos);
  // The search is case-sensitive, so the page's own uppercase <B> tags do not match; only the
  // unescaped directory name from SettingsPath would.
  EXPECT_EQ(section.find("<b>"), std::string::npos);
}

TEST(InformationPage, ShowsTlsToTheTargetAndAnUncheckedCertificate) {
  ForwardSettings settings = TestSettings();
  settings.TargetTls = 1;
  strcpy(settings.TargetTlsName, "<api>.test");
  settings.TargetTlsNameGiven = true;
  settings.TargetTlsVerify = 0;
  strcpy(settings.TargetTlsCa, "/etc/roots.pem");
  const std::string section = SettingsSection(&settings);
  for (const char* line : {"<B>TargetTls:</B> 1 (HTTPS)<BR>", "<B>TargetTlsName:</B> &lt;api&gt;.test<BR>",
                           "<B>TargetTlsVerify:</B> 0 (any certificate is taken)<BR>",
                           "<B>TargetTlsCa:</B> /etc/roots.pem<BR>",
                           "<B>TLS:</B> on, the certificate is not checked<BR>"}) {
    EXPECT_NE(section.find(line), std::string::npos) << line << "\n" << section;
  }
}
