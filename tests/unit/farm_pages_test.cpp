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
#include "forward/affinity_cookie.h"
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

// Affinity=Cookie on the request's thread (the blocking driver): the
// reply pins the client, the cookie keeps it there and never reaches the
// target, and a cookie of a target that refuses is followed by the next
// target's.
TEST(SeveralTargets, ACookieKeepsAClientToItsTargetAndARefusedOneRepins) {
  ForgetTargetSet();
  ScriptedTarget a({ReadRequest(), SendBytes("HTTP/1.0 200 OK\r\nContent-Length: 1\r\n\r\na")}, 6);
  ForwardSettings settings = FarmSettings({a.Port(), RefusedLoopbackPort()}, 5);
  settings.Affinity = AffinityCookie;
  settings.Relay = RelayHeaders;
  char tokens[2][AffinityTokenSize];
  MakeAffinityToken(&settings, 0, tokens[0]);
  MakeAffinityToken(&settings, 1, tokens[1]);
  const std::string pinA = "Set-Cookie: DralinTarget=" + std::string(tokens[0]) +
                           "; Path=/; HttpOnly\r\n";
  struct Step {
    std::string cookie;  // the request's Cookie line, "" for none
    bool pinned;         // the reply pins the client to a
  };
  const Step steps[] = {
      {"", true},
      {"x=1; DralinTarget=" + std::string(tokens[0]), false},
      {"DralinTarget=" + std::string(tokens[0]) + "; x=1", false},
      {"x=1; DralinTarget=" + std::string(tokens[1]), true},  // its target refuses
      {"x=1; DralinTarget=forged", true},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.cookie);
    auto request = std::make_unique<FakeRequest>(&settings);
    request->SetVariable("REQUEST_METHOD", "GET");
    request->SetVariable("PATH_INFO", "/a");
    if (!step.cookie.empty()) request->SetVariable("HTTP_COOKIE", step.cookie.c_str());
    ProcessRequest(request.get(), "1.0");
    EXPECT_EQ(request->Written(), "a");
    ASSERT_EQ(request->HeaderCalls().size(), 1u);
    EXPECT_EQ(request->HeaderCalls()[0].Headers.find(pinA) != std::string::npos, step.pinned)
        << request->HeaderCalls()[0].Headers;
  }
  a.Finish();
  for (size_t i = 0; i < a.Accepted(); ++i) {
    const std::string received = a.Received(i);
    EXPECT_EQ(received.find("DralinTarget"), std::string::npos) << received;
    EXPECT_EQ(received.find("Cookie: x=1\r\n") != std::string::npos, i > 0) << received;
  }
  ForgetTargetSet();
}

}  // namespace
