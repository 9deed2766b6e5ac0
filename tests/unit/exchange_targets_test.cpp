// Exchanges with several targets, through both drivers: a target that
// refuses, resets or stays silent before any byte of a reply is passed
// over and the request goes to the next, a request already sent only when
// it may be sent twice, a reply begun never; the record counts each.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "forward/target_set.h"
#include "support/exchange_run.h"
#include "support/fake_request.h"
#include "support/scripted_target.h"

namespace {

// Runs whole exchanges against scripted loopback targets and checks four views of each: the
// outcome and reply, the log text, what the targets received and, in most tests, the per-target
// record. A test builds its targets first, lists their ports in a ForwardSettings, runs the
// exchange under each driver and calls Finish on the targets before reading their counts or bytes.
// The record outlives a single exchange, so runs are kept apart by ForgetTargetSet; only the
// round-robin test lets several exchanges share it on purpose.
const char Get[] = "GET / HTTP/1.0\r\n\r\n";
const char Post[] = "POST / HTTP/1.0\r\nContent-Length: 1\r\n\r\nx";
// Content-Length matches the two bytes of "hi", so the reply is complete by its own framing and
// the exchange can end as held.
const std::string Ok = "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nhi";

// The log line that opens each attempt at an IPv4 target, with its leading tab and line end. The
// logs are compared whole, so both must match exactly.
std::string Named(uint16_t port) { return "\tTarget: 127.0.0.1:" + std::to_string(port) + "\n"; }

std::unique_ptr<ScriptedTarget> Answering(int connections = 1) {
  return std::make_unique<ScriptedTarget>(
      std::vector<TargetStep>{ReadRequest(), SendBytes(Ok), CloseConnection()}, connections);
}

TEST(ExchangeWithTargets, PassesOverATargetThatFailsBeforeAnyReplyByte) {
  // A refused attempt logs this line in place of SentLog's text, since nothing was connected or
  // sent. The record keeps the same words without the line end, hence the substr in the cases.
  const std::string refusedLine = "Connection error: " + std::to_string(ECONNREFUSED) + "\n";
  struct Case {
    const char* name;
    const char* request;
    std::vector<TargetStep> first;  // empty: nothing listens there
    int32_t timeout;
    // Decides nearly every expectation below: the second Target line in the log, the outcome, the
    // reply and the second target's counts.
    bool secondServes;
    std::string firstLog;  // the first target's lines after its Target line
    std::string firstWhy;  // its cause in the record ("" : it did not fail)
  };
  // The last case differs from the others in the record: 2 of 9 announced body bytes arrive before
  // the close, so the exchange fails, yet the target is charged with no failure and is not marked
  // down. The silent case holds its connection for 4000 ms against a Timeout of 1 second, so the
  // deadline comes first.
  const Case cases[] = {
      {"refused", Get, {}, 5, true, refusedLine, refusedLine.substr(0, refusedLine.size() - 1)},
      {"refused, a POST too: nothing of it was sent", Post, {}, 5, true, refusedLine,
       refusedLine.substr(0, refusedLine.size() - 1)},
      {"reset after reading a GET", Get, {ReadRequest(), ResetConnection()}, 5, true,
       SentLog("Network error"), "Network error"},
      {"closed without a reply to a GET", Get, {ReadRequest(), CloseConnection()}, 5, true,
       SentLog("Network error"), "Network error"},
      {"silent past Timeout for a GET", Get, {ReadRequest(), WaitForClose(4000)}, 1, true,
       SentLog("Timeout"), "Timeout"},
      {"reset after reading a POST: not sent again", Post, {ReadRequest(), ResetConnection()}, 5,
       false,
       SentLog("Network error") +
           "\tNot sent again: the target may have acted on the request\n",
       "Network error"},
      {"a reply begun is never retried", Get,
       {ReadRequest(), SendBytes("HTTP/1.0 200 OK\r\nContent-Length: 9\r\n\r\nab"),
        CloseConnection()},
       5, false, SentLog("Network error"), ""},
  };
  for (const Case& c : cases) {
    ForEachDriver([&](const char* driver) {
      SCOPED_TRACE(std::string(driver) + ": " + c.name);
      // A target marked down by an earlier run, or a rotation already advanced, would change which
      // target is tried first, and Targets[0] has to be that one.
      ForgetTargetSet();
      std::unique_ptr<ScriptedTarget> first;
      if (!c.first.empty()) first = std::make_unique<ScriptedTarget>(c.first);
      std::unique_ptr<ScriptedTarget> second = Answering();
      // The port is kept apart from the target because first is null in the refused cases, while
      // the log still names the port.
      const uint16_t firstPort = first ? first->Port() : RefusedLoopbackPort();
      ForwardSettings settings = FarmSettings({firstPort, second->Port()}, c.timeout);
      const ExchangeRun run = RunExchange(&settings, c.request);
      second->Finish();
      if (first) first->Finish();

      std::string log = Named(firstPort) + c.firstLog;
      if (c.secondServes) log += Named(second->Port()) + SentLog();
      EXPECT_EQ(run.Log, log);
      EXPECT_EQ(run.Outcome, c.secondServes ? ExchangeHeld : ExchangeFailed);
      EXPECT_EQ(run.Reply, c.secondServes ? Ok : "");
      EXPECT_EQ(second->Accepted(), c.secondServes ? 1u : 0u);
      if (c.secondServes) {
        EXPECT_EQ(second->Received(), c.request);
      }
      // Matches on the start of the case's name, so renaming that case would silently drop the
      // time checks. The lower bound shows that the one-second Timeout was waited out, the upper
      // one that it was not waited out again for the second target.
      if (std::string(c.name).rfind("silent", 0) == 0) {
        EXPECT_GE(run.Seconds, 0.9);
        EXPECT_LE(run.Seconds, 2.5);
      }

      TargetSetState record;
      CopyTargetSet(&settings, &record);
      // An attempt counts as a request even when it is refused. Active must be back at 0 for both
      // targets, however the attempt ended.
      EXPECT_EQ(record.Targets[0].Requests, 1u);
      EXPECT_EQ(record.Targets[0].Failures, c.firstWhy.empty() ? 0u : 1u);
      EXPECT_EQ(record.Targets[0].Down, !c.firstWhy.empty());
      EXPECT_STREQ(record.Targets[0].Why, c.firstWhy.c_str());
      EXPECT_EQ(record.Targets[0].Active, 0);
      EXPECT_EQ(record.Targets[1].Requests, c.secondServes ? 1u : 0u);
      EXPECT_EQ(record.Targets[1].Failures, 0u);
      EXPECT_EQ(record.Targets[1].Active, 0);
    });
  }
  ForgetTargetSet();
}

TEST(ExchangeWithTargets, EveryTargetFailingFailsTheExchangeAndTheLogNamesEach) {
  ForEachDriver([&](const char* driver) {
    SCOPED_TRACE(driver);
    ForgetTargetSet();
    ScriptedTarget resetting({ReadRequest(), ResetConnection()});
    ForwardSettings settings = FarmSettings({RefusedLoopbackPort(), resetting.Port()}, 5);
    const ExchangeRun run = RunExchange(&settings, Get);
    resetting.Finish();
    EXPECT_EQ(run.Outcome, ExchangeFailed);
    // RefusedLoopbackPort is called again here, so the test relies on it giving the same port on
    // each call.
    EXPECT_EQ(run.Log, Named(RefusedLoopbackPort()) + "Connection error: " +
                           std::to_string(ECONNREFUSED) + "\n" + Named(resetting.Port()) +
                           SentLog("Network error"));
    TargetSetState record;
    CopyTargetSet(&settings, &record);
    EXPECT_TRUE(record.Targets[0].Down);
    EXPECT_TRUE(record.Targets[1].Down);
  });
  ForgetTargetSet();
}

TEST(ExchangeWithTargets, NamesThatDoNotResolveArePassedOverWithALineEach) {
  ForEachDriver([&](const char* driver) {
    SCOPED_TRACE(driver);
    ForgetTargetSet();
    std::unique_ptr<ScriptedTarget> answering = Answering();
    // Only the last entry keeps a usable address; the loop below turns the others into names under
    // .invalid, a domain reserved so that it never resolves.
    std::vector<uint16_t> ports(MaxTargets, 9);
    ports.back() = answering->Port();
    ForwardSettings settings = FarmSettings(ports, 5);
    std::string log;
    for (int i = 0; i + 1 < MaxTargets; ++i) {
      snprintf(settings.Targets[i].Name, TargetNameSize, "missing%d.invalid", i);
      // With the address cleared as well, the entry has nothing but its name to go by.
      settings.Targets[i].Address = PlatformAddress{};
    }
    // Those that resolve come first: the one answering is tried at once.
    const ExchangeRun run = RunExchange(&settings, Get);
    answering->Finish();
    EXPECT_EQ(run.Outcome, ExchangeHeld);
    EXPECT_EQ(run.Log, Named(answering->Port()) + SentLog());

    // With it refusing too, each is named, the unresolved last.
    ForgetTargetSet();
    settings.Targets[MaxTargets - 1].Port = RefusedLoopbackPort();
    const ExchangeRun failed = RunExchange(&settings, Get);
    EXPECT_EQ(failed.Outcome, ExchangeFailed);
    std::string want = Named(RefusedLoopbackPort()) + "Connection error: " +
                       std::to_string(ECONNREFUSED) + "\n";
    // An unresolved name gets no Target line, only its lookup error, and these follow list order
    // from missing0 upwards.
    for (int i = 0; i + 1 < MaxTargets; ++i) {
      want += "Name lookup error: missing" + std::to_string(i) + ".invalid\n";
    }
    EXPECT_EQ(failed.Log, want);
  });
  ForgetTargetSet();
}

// A list of IPv4 and IPv6 targets: each family is reached, a refusing
// target of one family passes the request to the other, and the log names
// the IPv6 target in brackets. Without an IPv6 loopback it cannot be tried.
TEST(ExchangeWithTargets, ReachesIPv6TargetsAndFailsOverAcrossFamilies) {
  // Opened only to learn whether ::1 can be listened on; it has no script and serves no
  // connection.
  ScriptedTarget probe({}, 0, true);
  if (!probe.Listening()) GTEST_SKIP() << "this machine has no IPv6 loopback (::1)";
  probe.Finish();
  // Fifteen zero bytes and a final 1 are ::1 in network byte order.
  const PlatformAddress six = {PlatformIPv6, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}};
  const std::string refusedLine = "Connection error: " + std::to_string(ECONNREFUSED) + "\n";
  struct Case {
    const char* name;
    bool sixFirst;      // the IPv6 target is listed first
    bool firstRefuses;  // nothing listens at the first target's port
  };
  const Case cases[] = {
      {"IPv6 first, reached", true, false},
      {"IPv6 refuses, IPv4 serves", true, true},
      {"IPv4 refuses, IPv6 serves", false, true},
  };
  for (const Case& c : cases) {
    ForEachDriver([&](const char* driver) {
      SCOPED_TRACE(std::string(driver) + ": " + c.name);
      ForgetTargetSet();
      std::unique_ptr<ScriptedTarget> first;
      if (!c.firstRefuses) {
        first = std::make_unique<ScriptedTarget>(
            std::vector<TargetStep>{ReadRequest(), SendBytes(Ok), CloseConnection()}, 1,
            c.sixFirst);
      }
      // Takes the family the first target does not have, so each case pairs one IPv6 target with
      // one IPv4 target.
      ScriptedTarget second({ReadRequest(), SendBytes(Ok), CloseConnection()}, 1, !c.sixFirst);
      const uint16_t firstPort = first ? first->Port() : RefusedLoopbackPort();
      ForwardSettings settings = FarmSettings({firstPort, second.Port()}, 5);
      // FarmSettings gives IPv4 loopback entries, so the one at the IPv6 target's place is
      // rewritten. Name, address and flag have to change together: the log prints the name, in
      // brackets.
      TargetEntry& v6 = settings.Targets[c.sixFirst ? 0 : 1];
      strcpy(v6.Name, "::1");
      v6.Address = six;
      v6.IPv6 = true;
      const ExchangeRun run = RunExchange(&settings, Get);
      second.Finish();
      if (first) first->Finish();
      EXPECT_EQ(run.Outcome, ExchangeHeld);
      EXPECT_EQ(run.Reply, Ok);
      auto named = [&](bool isSix, uint16_t port) {
        return std::string("\tTarget: ") + (isSix ? "[::1]:" : "127.0.0.1:") +
               std::to_string(port) + "\n";
      };
      std::string log = named(c.sixFirst, firstPort);
      if (c.firstRefuses) {
        log += refusedLine + named(!c.sixFirst, second.Port());
        EXPECT_EQ(second.Received(), Get);
      } else {
        EXPECT_EQ(first->Received(), Get);
      }
      EXPECT_EQ(run.Log, log + SentLog());
    });
  }
  ForgetTargetSet();
}

TEST(ExchangeWithTargets, RoundRobinSpreadsAndATargetPassedOverWaitsItsTime) {
  ForEachDriver([&](const char* driver) {
    SCOPED_TRACE(driver);
    ForgetTargetSet();
    // Room for three connections where two are expected, so that one too many can show in
    // Accepted.
    std::unique_ptr<ScriptedTarget> a = Answering(3);
    std::unique_ptr<ScriptedTarget> b = Answering(3);
    ForwardSettings settings = FarmSettings({a->Port(), RefusedLoopbackPort(), b->Port()}, 5);
    std::vector<std::string> logs;
    // The record is not cleared between these four runs: both the turn and the mark on the
    // refusing target must carry over from one to the next.
    for (int i = 0; i < 4; ++i) {
      const ExchangeRun run = RunExchange(&settings, Get);
      EXPECT_EQ(run.Outcome, ExchangeHeld);
      logs.push_back(run.Log);
    }
    a->Finish();
    b->Finish();
    // The first goes to a; the second to the refusing one, then on to b;
    // from then on a and b in turn, the refusing one never tried again.
    EXPECT_EQ(logs[0], Named(a->Port()) + SentLog());
    EXPECT_EQ(logs[1], Named(RefusedLoopbackPort()) + "Connection error: " +
                           std::to_string(ECONNREFUSED) + "\n" + Named(b->Port()) + SentLog());
    EXPECT_EQ(logs[2], Named(a->Port()) + SentLog());
    EXPECT_EQ(logs[3], Named(b->Port()) + SentLog());
    EXPECT_EQ(a->Accepted(), 2u);
    EXPECT_EQ(b->Accepted(), 2u);
    TargetSetState record;
    CopyTargetSet(&settings, &record);
    // Four exchanges make five requests, 2 + 1 + 2, because the second exchange counts once for
    // the refusing target and once for b.
    EXPECT_EQ(record.Targets[0].Requests, 2u);
    EXPECT_EQ(record.Targets[1].Requests, 1u);
    EXPECT_EQ(record.Targets[1].Failures, 1u);
    EXPECT_EQ(record.Targets[2].Requests, 2u);
  });
  // Leaves no marks behind for tests that run later in the same process.
  ForgetTargetSet();
}

}  // namespace
