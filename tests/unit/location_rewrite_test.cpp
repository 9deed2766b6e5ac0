// RewriteLocation: redirects that point at a target are turned toward the
// client's origin, anything else is left as it came.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "dispatch/process_request.h"
#include "forward/location_rewrite.h"
#include "support/fake_request.h"
#include "support/scripted_target.h"

namespace {

ForwardSettings Targets() {
  ForwardSettings settings = FarmSettings({8081, 80, 8443}, 5);
  strcpy(settings.Targets[1].Name, "app.internal");
  settings.Targets[1].Address = IPv4Address(0x0A000007);  // 10.0.0.7
  strcpy(settings.Targets[2].Name, "::1");
  settings.Targets[2].Address = PlatformAddress{PlatformIPv6, {}};
  settings.Targets[2].Address.Bytes[15] = 1;
  settings.Targets[2].IPv6 = true;
  return settings;
}

TEST(RewriteTargetLocations, TurnsATargetsOwnAddressesTowardTheOrigin) {
  const ForwardSettings settings = Targets();
  struct Case {
    const char* headers;
    const char* rewritten;  // nullptr: nothing rewritten
  };
  const Case cases[] = {
      {"Location: http://127.0.0.1:8081/login?next=/\r\n\r\n",
       "Location: https://www.example/login?next=/\r\n\r\n"},
      {"Content-Type: text/html\r\nlocation:http://127.0.0.1:8081\r\nX: 1\r\n\r\n",
       "Content-Type: text/html\r\nlocation:https://www.example\r\nX: 1\r\n\r\n"},
      {"Content-Location: HTTP://APP.internal/a#b\r\n\r\n",
       "Content-Location: https://www.example/a#b\r\n\r\n"},
      {"Location: http://app.internal:80?x\r\n\r\n", "Location: https://www.example?x\r\n\r\n"},
      {"Location: http://10.0.0.7/x\r\n\r\n", "Location: https://www.example/x\r\n\r\n"},
      {"Location: http://[::1]:8443/x\r\n\r\n", "Location: https://www.example/x\r\n\r\n"},
      // Not a target's: another port, a longer name, another scheme, a
      // relative path, a target named in the path, another field.
      {"Location: http://127.0.0.1:8082/\r\n\r\n", nullptr},
      {"Location: http://127.0.0.1:80811/\r\n\r\n", nullptr},
      {"Location: http://::1:8443/x\r\n\r\n", nullptr},  // not an authority
      {"Location: http://[::1]:8081/x\r\n\r\n", nullptr},
      {"Location: http://app.internal.evil/\r\n\r\n", nullptr},
      {"Location: http://app.internal@evil/\r\n\r\n", nullptr},
      {"Location: https://127.0.0.1:8081/\r\n\r\n", nullptr},
      {"Location: /login\r\n\r\n", nullptr},
      {"Location: http://other/http://127.0.0.1:8081/\r\n\r\n", nullptr},
      {"Refresh: 0; url=http://127.0.0.1:8081/\r\n\r\n", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.headers);
    char out[512];
    const int64_t length = RewriteTargetLocations(c.headers, strlen(c.headers), &settings,
                                                  "https://www.example", out, sizeof out);
    if (c.rewritten == nullptr) {
      EXPECT_EQ(length, -1);
    } else {
      ASSERT_EQ(length, static_cast<int64_t>(strlen(c.rewritten)));
      EXPECT_STREQ(out, c.rewritten);
    }
  }
  // A result that does not fit is not written.
  const char* const headers = "Location: http://127.0.0.1:8081/\r\n\r\n";
  char small[20];
  EXPECT_EQ(RewriteTargetLocations(headers, strlen(headers), &settings, "https://www.example",
                                   small, sizeof small),
            -1);
}

// Through the dispatcher with Relay=Headers: the header call gets the
// rewritten location, for the client's scheme and Host; without the key,
// or without a usable Host, the target's own.
TEST(RewriteLocation, TheHeaderCallGetsTheClientsOrigin) {
  struct Case {
    uint8_t rewrite;
    const char* host;  // nullptr: none
    const char* https;
    std::string location;  // what the header call gets, the port put in for "PORT"
  };
  const Case cases[] = {
      {1, "www.example:8443", "on", "Location: https://www.example:8443/next\r\n"},
      {1, "www.example", "off", "Location: http://www.example/next\r\n"},
      {0, "www.example", "on", "Location: http://127.0.0.1:PORT/next\r\n"},
      {1, nullptr, "on", "Location: http://127.0.0.1:PORT/next\r\n"},
      {1, "evil/x", "on", "Location: http://127.0.0.1:PORT/next\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.host != nullptr ? c.host : "(no host)") + " " +
                 std::to_string(c.rewrite));
    ScriptedTarget target({ReadRequest(), SendBytes("HTTP/1.0 302 Found\r\nLocation: http://"
                                                    "127.0.0.1:" +
                                                    std::to_string(RefusedLoopbackPort()) +
                                                    "/next\r\nContent-Length: 0\r\n\r\n")});
    ForwardSettings settings = FarmSettings({RefusedLoopbackPort(), target.Port()}, 5);
    settings.Relay = RelayHeaders;
    settings.RewriteLocation = c.rewrite;
    FakeRequest request(&settings);
    request.SetVariable("REQUEST_METHOD", "GET");
    request.SetVariable("PATH_INFO", "/a");
    if (c.host != nullptr) request.SetVariable("HTTP_HOST", c.host);
    request.SetVariable("HTTPS", c.https);
    EXPECT_EQ(ProcessRequest(&request, "1.0"), 302);
    target.Finish();
    ASSERT_EQ(request.HeaderCalls().size(), 1u);
    std::string want = c.location;
    const size_t port = want.find("PORT");
    if (port != std::string::npos) want.replace(port, 4, std::to_string(RefusedLoopbackPort()));
    EXPECT_NE(request.HeaderCalls()[0].Headers.find(want), std::string::npos)
        << request.HeaderCalls()[0].Headers;
  }
}

}  // namespace
