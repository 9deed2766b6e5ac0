// Health checks of several targets on the module's event loop: a target
// whose check fails is passed over until one passes, one that passes comes
// back before its retry time, and stopping leaves nothing running.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "forward/target_health.h"
#include "forward/target_set.h"
#include "platform/platform.h"
#include "support/fake_request.h"
#include "support/scripted_target.h"

namespace {

// One script for one check: read the request, answer with an empty body, close. ScriptedTarget
// plays it anew for each connection, so every check gets the same status.
std::vector<TargetStep> Answer(const std::string& status) {
  return {ReadRequest(), SendBytes("HTTP/1.0 " + status + "\r\nContent-Length: 0\r\n\r\n"),
          CloseConnection()};
}

// Waits up to five seconds for the record to satisfy done.
template <class Done>
TargetSetState WaitFor(const ForwardSettings& settings, Done done) {
  TargetSetState record;
  // 250 rounds of 20 milliseconds make the five seconds. When done is never satisfied the last
  // copy is still returned, so the caller's expectations fail and show its values.
  for (int i = 0; i < 250; ++i) {
    CopyTargetSet(&settings, &record);
    if (done(record)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return record;
}

// The indexes of the planned targets in the order in which they would be tried: "10" means target
// 1 first, then target 0.
std::string Order(ForwardSettings* settings) {
  ExchangeTarget plan[MaxTargets];
  const int32_t count = PlanTargets(settings, PlatformMonotonicMilliseconds(), 0, plan);
  std::string order;
  for (int32_t i = 0; i < count; ++i) order += std::to_string(plan[i].Index);
  return order;
}

// The checks are stopped before the loops, and the records are forgotten only after both, so that
// no late result can reach the next test's state.
void StopChecks() {
  StopTargetHealth();
  PlatformLoopsStop();
  ForgetTargetHealth();
  ForgetTargetSet();
}

TEST(TargetHealth, AFailedCheckPassesATargetOverUntilOnePasses) {
  // Each check opens a connection of its own, so the script must be playable many times; 20 is
  // more than the checks of this short test need.
  ScriptedTarget failing(Answer("503 Unavailable"), 20);
  ScriptedTarget passing(Answer("200 OK"), 20);
  ForwardSettings settings = FarmSettings({failing.Port(), passing.Port()}, 5);
  strcpy(settings.HealthPath, "/health");
  settings.HealthInterval = 1;
  settings.LoopThreads = 1;
  EXPECT_EQ(Order(&settings), "01");  // the first round has not come yet

  const TargetSetState record =
      WaitFor(settings, [](const TargetSetState& r) { return r.Targets[0].HealthDown; });
  EXPECT_TRUE(record.Targets[0].HealthDown);
  EXPECT_STREQ(record.Targets[0].Why, "Health check: status 503");
  EXPECT_FALSE(record.Targets[1].HealthDown);
  EXPECT_FALSE(record.Targets[1].Down);
  // Passed over by every plan, the requests' own counts untouched.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(Order(&settings), "10");
  EXPECT_EQ(record.Targets[0].Failures, 0u);
  StopChecks();
  // Finish has to come before Received, because a connection's bytes are stored only at the end of
  // its script.
  failing.Finish();
  passing.Finish();
  EXPECT_GE(failing.Accepted(), 1u);
  EXPECT_EQ(failing.Received(0), "GET /health HTTP/1.0\r\nHost: 127.0.0.1:" +
                                     std::to_string(failing.Port()) +
                                     "\r\nUser-Agent: DralinISAPI health check\r\n\r\n");
}

TEST(TargetHealth, APassedCheckBringsBackATargetBeforeItsRetryTime) {
  ScriptedTarget a(Answer("204 No Content"), 20);
  ScriptedTarget b(Answer("302 Found"), 20);
  ForwardSettings settings = FarmSettings({a.Port(), b.Port()}, 5);
  // Far longer than the five seconds of WaitFor, so only a passed check can explain the target's
  // return.
  settings.TargetRetryAfter = 600;
  EXPECT_EQ(Order(&settings), "01");
  // A request failed on a: it is passed over for ten minutes.
  ExchangeAction report{};
  report.Kind = ActionReportTarget;
  report.Target = 0;
  report.Report = TargetBegun;
  ReportTarget(&settings, report, PlatformMonotonicMilliseconds());
  report.Report = TargetFailed;
  ReportTarget(&settings, report, PlatformMonotonicMilliseconds());
  EXPECT_EQ(Order(&settings), "10");

  // The health settings are filled in only now, after the plan above has shown that the request's
  // failure alone puts target 0 last.
  strcpy(settings.HealthPath, "/up");
  settings.HealthInterval = 1;
  settings.LoopThreads = 1;
  Order(&settings);  // starts the checks
  const TargetSetState record =
      WaitFor(settings, [](const TargetSetState& r) { return !r.Targets[0].Down; });
  EXPECT_FALSE(record.Targets[0].Down);
  EXPECT_FALSE(record.Targets[0].HealthDown);
  EXPECT_FALSE(record.Targets[1].HealthDown);
  // Only the length is compared: with both targets usable again, either may be first in turn.
  EXPECT_EQ(Order(&settings).size(), 2u);
  // The passed check lifts Down but leaves the count of failed requests at 1.
  EXPECT_EQ(record.Targets[0].Failures, 1u);
  StopChecks();
  a.Finish();
  b.Finish();
  EXPECT_GE(a.Accepted(), 1u);
  EXPECT_GE(b.Accepted(), 1u);
}

TEST(TargetHealth, ATargetThatDoesNotAnswerFailsItsCheckWithinTheInterval) {
  // The target takes the request and then holds the connection open for up to five seconds, well
  // past the interval of one, so it is the check that has to give up first.
  ScriptedTarget silent({ReadRequest(), WaitForClose(5000)}, 5);
  // The second target refuses at once, which gives a failure of another kind in the same run.
  ForwardSettings settings = FarmSettings({silent.Port(), RefusedLoopbackPort()}, 30);
  strcpy(settings.HealthPath, "/health");
  settings.HealthInterval = 1;
  settings.LoopThreads = 1;
  const auto start = std::chrono::steady_clock::now();
  Order(&settings);
  const TargetSetState record = WaitFor(settings, [](const TargetSetState& r) {
    return r.Targets[0].HealthDown && r.Targets[1].HealthDown;
  });
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_STREQ(record.Targets[0].Why, "Health check: Timeout");
  // rfind from position 0 asks whether the text begins with this prefix; what follows it is not
  // compared.
  EXPECT_EQ(std::string(record.Targets[1].Why).rfind("Health check: Connection error: ", 0), 0u)
      << record.Targets[1].Why;
  // The lower bound shows that the check did wait for an answer, with a little slack below one
  // second. The upper one leaves room for the polling steps and a busy machine.
  EXPECT_GE(seconds, 0.9);
  EXPECT_LE(seconds, 3.0);
  StopChecks();
  silent.Finish();
}

}  // namespace
