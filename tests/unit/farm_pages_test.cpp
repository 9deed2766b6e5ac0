// With several targets: the target test tries each, the information page
// shows each target's state and counts, and the web server's line for a
// request that every target failed names each target tried.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "dispatch/process_request.h"
#include "forward/target_set.h"
#include "support/fake_request.h"
#include "support/scripted_target.h"

namespace {

const char Ok[] = "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok";

std::string Refused() { return "Connection error: " + std::to_string(ECONNREFUSED); }

// A GET of path, processed.
std::unique_ptr<FakeRequest> Process(ForwardSettings* settings, const char* path) {
  auto request = std::make_unique<FakeRequest>(settings);
  request->SetVariable("REQUEST_METHOD", "GET");
  request->SetVariable("PATH_INFO", path);
  ProcessRequest(request.get(), "1.0");
  return request;
}

TEST(SeveralTargets, TheTargetTestTriesEachAndSaysWhy) {
  ForgetTargetSet();
  ScriptedTarget answering({ReadRequest(), SendBytes(Ok)});
  ForwardSettings settings = FarmSettings({answering.Port(), RefusedLoopbackPort()}, 5);
  const std::string page = Process(&settings, "/~~target")->Written();
  answering.Finish();
  EXPECT_NE(page.find("<B>Good:</B> 127.0.0.1:" + std::to_string(answering.Port()) +
                      " reached.<BR>"),
            std::string::npos)
      << page;
  EXPECT_NE(page.find("<B>Bad:</B> 127.0.0.1:" + std::to_string(RefusedLoopbackPort()) +
                      " not reached: " + Refused() + "<BR>"),
            std::string::npos)
      << page;
  EXPECT_EQ(answering.Accepted(), 1u);
  ForgetTargetSet();
}

TEST(SeveralTargets, TheInformationPageShowsEachTargetsStateAndCounts) {
  ForgetTargetSet();
  ScriptedTarget answering({ReadRequest(), SendBytes(Ok)});
  ForwardSettings settings = FarmSettings({RefusedLoopbackPort(), answering.Port()}, 5);
  EXPECT_EQ(Process(&settings, "/a")->Written().substr(0, 15), "HTTP/1.0 200 OK");
  answering.Finish();
  const std::string page = Process(&settings, "/~~info")->Written();
  const std::string refused = "127.0.0.1:" + std::to_string(RefusedLoopbackPort()) +
                              " (address 127.0.0.1, weight 1): down for 10 s more: " + Refused() +
                              ", 1 requests, 1 failures, 0 in progress<BR>";
  const std::string up = "127.0.0.1:" + std::to_string(answering.Port()) +
                         " (address 127.0.0.1, weight 1): up, 1 requests, 0 failures, 0 in "
                         "progress<BR>";
  EXPECT_NE(page.find(refused), std::string::npos) << page;
  EXPECT_NE(page.find(up), std::string::npos) << page;
  EXPECT_NE(page.find("<B>Balance:</B> RoundRobin<BR>"), std::string::npos) << page;
  ForgetTargetSet();
}

TEST(SeveralTargets, TheWebServersLineNamesEachTargetTried) {
  ForgetTargetSet();
  ScriptedTarget resetting({ReadRequest(), ResetConnection()});
  ForwardSettings settings = FarmSettings({RefusedLoopbackPort(), resetting.Port()}, 5);
  const std::unique_ptr<FakeRequest> request = Process(&settings, "/a");
  resetting.Finish();
  ASSERT_EQ(request->ServerLog().size(), 1u);
  const std::string line = request->ServerLog()[0];
  const std::string want = "targets " + std::string(settings.TargetList) + ": 127.0.0.1:" +
                           std::to_string(RefusedLoopbackPort()) + " " + Refused() +
                           "; 127.0.0.1:" + std::to_string(resetting.Port()) + " Network error (";
  EXPECT_NE(line.find(want), std::string::npos) << line;
  ForgetTargetSet();
}

// Affinity=ClientAddress: a client keeps to one target, another client
// may take another; without it, requests go in turn.
TEST(SeveralTargets, AffinityKeepsAClientToItsTarget) {
  ForgetTargetSet();
  ScriptedTarget a({ReadRequest(), SendBytes("HTTP/1.0 200 OK\r\nContent-Length: 1\r\n\r\na")}, 40);
  ScriptedTarget b({ReadRequest(), SendBytes("HTTP/1.0 200 OK\r\nContent-Length: 1\r\n\r\nb")}, 40);
  ForwardSettings settings = FarmSettings({a.Port(), b.Port()}, 5);
  settings.Affinity = AffinityClientAddress;
  std::string seen;
  for (int client = 0; client < 8; ++client) {
    const std::string address = "192.0.2." + std::to_string(client + 1);
    std::string mine;
    for (int i = 0; i < 3; ++i) {
      auto request = std::make_unique<FakeRequest>(&settings);
      request->SetVariable("REQUEST_METHOD", "GET");
      request->SetVariable("PATH_INFO", "/a");
      request->SetVariable("REMOTE_ADDR", address.c_str());
      ProcessRequest(request.get(), "1.0");
      mine += request->Written().substr(request->Written().size() - 1);
    }
    SCOPED_TRACE(address);
    EXPECT_TRUE(mine == "aaa" || mine == "bbb") << mine;
    seen += mine[0];
  }
  // Eight clients over two targets: both have some (the addresses are
  // fixed, so is the outcome; a fair hash puts one set of eight in 128 all
  // on one target).
  EXPECT_NE(seen.find('a'), std::string::npos) << seen;
  EXPECT_NE(seen.find('b'), std::string::npos) << seen;
  a.Finish();
  b.Finish();
  ForgetTargetSet();
}

}  // namespace
