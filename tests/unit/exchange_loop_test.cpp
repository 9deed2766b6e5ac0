// The exchange on the request's event loop: what only the loop driver does.
// Many exchanges wait for their targets at once on one loop thread; a kept
// connection goes back to the loop's pool and serves the next request; a
// client that leaves while its request waits for the target ends the
// exchange and the target connection.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "forward/exchange_async.h"
#include "support/exchange_run.h"
#include "support/fake_request.h"
#include "support/loop_channel.h"
#include "support/scripted_target.h"

namespace {

const char Get[] = "GET / HTTP/1.1\r\nHost: t\r\n\r\n";
const std::string Reply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";

double SecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

// 200 requests to a target that answers each after 300 ms all end in about
// that time on the one loop thread of these tests: none holds a thread while
// it waits.
TEST(ExchangeOnLoop, ManyExchangesWaitTogetherOnOneLoopThread) {
  const int count = 200;
  ScriptedTarget target({ReadRequest(), Pause(300), SendBytes(Reply)}, count);
  ForwardSettings settings = TestSettings(target.Port(), 30);
  struct Ended {
    std::mutex Lock;
    std::condition_variable Changed;
    int Count = 0;
    int Replies = 0;
  } ended;
  std::vector<std::unique_ptr<LoopChannel<FakeRequest>>> clients;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < count; ++i) {
    clients.emplace_back(new LoopChannel<FakeRequest>(&settings));
    ASSERT_TRUE(clients.back()->StartAsync());
    ASSERT_TRUE(StartExchangeAsync(clients.back().get(), Get, sizeof Get - 1, 0,
                                   [](void* context, ExchangeResult* result) {
                                     Ended* const e = static_cast<Ended*>(context);
                                     const bool ok = result->Outcome == ExchangeHeld &&
                                                     std::string(result->Reply,
                                                                 result->ReplyLength) == Reply;
                                     ReleaseExchange(result);
                                     std::lock_guard<std::mutex> hold(e->Lock);
                                     ++e->Count;
                                     if (ok) ++e->Replies;
                                     e->Changed.notify_all();
                                   },
                                   &ended));
  }
  {
    std::unique_lock<std::mutex> hold(ended.Lock);
    ASSERT_TRUE(ended.Changed.wait_for(hold, std::chrono::seconds(30),
                                       [&] { return ended.Count == count; }));
  }
  const double seconds = SecondsSince(start);
  EXPECT_EQ(ended.Replies, count);
  // One after another they would take a minute; together, about 0.3 s and
  // the cost of 200 target threads (far more under ThreadSanitizer on two
  // cores).
  EXPECT_LT(seconds, 20.0);
  target.Finish();
  EXPECT_EQ(target.Accepted(), static_cast<size_t>(count));
}

// With TargetKeepAlive the connection of a reply read to its end goes back
// to the loop's pool, and the next request on the same loop takes it (the
// target, which answers once, leaves the second to its deadline).
TEST(ExchangeOnLoop, KeptConnectionServesTheNextRequest) {
  ScriptedTarget target({ReadRequest(), SendBytes(Reply), WaitForClose(5000)}, 2);
  ForwardSettings settings = TestSettings(target.Port(), 1);
  settings.Relay = RelayHeaders;
  settings.TargetKeepAlive = 1;
  ExchangesOnLoop = true;
  const ExchangeRun first = RunExchange(&settings, Get);
  const ExchangeRun second = RunExchange(&settings, Get);
  ExchangesOnLoop = false;
  CloseLoopConnections();
  target.Finish();
  EXPECT_EQ(first.Reply, Reply);
  EXPECT_EQ(first.Log, "\tConnected\n\tData sent\n");
  EXPECT_EQ(second.Log, "\tReused connection\n\tData sent\n\tTimeout\n");
  EXPECT_EQ(target.Accepted(), 1u);
  EXPECT_EQ(target.Received(), std::string(Get) + Get);
}

// A client that leaves while its request waits for a slow target is found
// out by the regular question whether it is still connected: the exchange
// ends within about one check, and the target sees its connection closed.
TEST(ExchangeOnLoop, ClientThatLeavesWhileTheTargetThinksEndsTheExchange) {
  ScriptedTarget target({ReadRequest(), WaitForClose(20000)});
  ForwardSettings settings = TestSettings(target.Port(), 30);
  LoopChannel<FakeRequest> client(&settings);
  client.Gone = true;
  const auto start = std::chrono::steady_clock::now();
  ExchangeResult result = ExchangeOnLoop(&client, Get, sizeof Get - 1);
  const double seconds = SecondsSince(start);
  EXPECT_EQ(result.Outcome, ExchangeFailed);
  EXPECT_STREQ(client.FailureCause, "Client gone");  // for the web server's log
  EXPECT_GE(client.ConnectedAsked.load(), 1);
  EXPECT_LT(seconds, ClientCheckMilliseconds / 1000.0 + 1.0);
  ReleaseExchange(&result);
  const auto finishing = std::chrono::steady_clock::now();
  target.Finish();  // the target's wait for the close ends at once
  EXPECT_LT(SecondsSince(finishing), 2.0);
  EXPECT_EQ(client.Written(), "");
}
