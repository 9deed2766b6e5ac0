// Many exchanges at once, each on a thread of its own as the web server's
// pool runs them: every one gets its own reply, held or relayed, whole.
// Run again under ThreadSanitizer (label "concurrent").
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "support/exchange_run.h"
#include "support/scripted_target.h"

TEST(ExchangeWithTarget, ManyConcurrentExchangesEachGetTheirWholeReply) {
  const int threads = 8;
  const int each = 6;
  std::string body(20000, 'c');
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + i % 26);
  const std::string reply = "HTTP/1.0 200 OK\r\nContent-Length: 20000\r\n\r\n" + body;
  ScriptedTarget target({ReadRequest(), SendBytes(reply.substr(0, 7000)), Pause(5),
                         SendBytes(reply.substr(7000)), WaitForClose(3000)},
                        threads * each);
  std::vector<std::vector<ExchangeRun>> runs(threads);
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      for (int i = 0; i < each; ++i) {
        // Half the threads hold the reply, half relay it as it arrives.
        runs[t].push_back(RunExchange(target.Port(), 30, "GET /" + std::to_string(t) +
                                                             " HTTP/1.0\r\n\r\n",
                                      t % 2 == 0 ? 100000 : 1000));
      }
    });
  }
  for (std::thread& worker : workers) worker.join();
  target.Finish();
  EXPECT_EQ(target.Accepted(), static_cast<size_t>(threads * each));
  for (int t = 0; t < threads; ++t) {
    for (const ExchangeRun& run : runs[t]) {
      SCOPED_TRACE(t);
      EXPECT_EQ(run.Outcome, t % 2 == 0 ? ExchangeHeld : ExchangeRelayed);
      EXPECT_TRUE((t % 2 == 0 ? run.Reply : run.Written) == reply);
      EXPECT_EQ(run.Log, SentLog());
    }
  }
}
