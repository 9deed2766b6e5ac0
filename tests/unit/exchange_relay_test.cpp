// The exchange beyond a plain request and reply: replies too large to hold,
// relayed as they arrive; a target that answers before it has taken the
// whole request; kept connections that are stale or may not be kept; and the
// time bounds of connecting and sending.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "exchange/exchange_machine.h"
#include "forward/exchange_async.h"
#include "forward/keep_alive.h"
#include "net/connection_pool.h"
#include "net/socket_services.h"
#include "support/allocation_watch.h"
#include "support/exchange_run.h"
#include "support/fake_request.h"
#include "support/loop_channel.h"
#include "support/scripted_target.h"
#include "support/socket_seam.h"

namespace {

const std::string Ok = "HTTP/1.0 200 OK\r\n";
const char Get[] = "GET / HTTP/1.0\r\n\r\n";
const int HoldOpen = 3000;
const double Prompt = 1.5;
const uint32_t Limit = 1000;

std::string Bytes(size_t count, char first) {
  std::string text(count, first);
  for (size_t i = 0; i < count; ++i) text[i] = static_cast<char>(first + i % 23);
  return text;
}

std::string WithLength(size_t length) {
  return Ok + "Content-Length: " + std::to_string(length) + "\r\n\r\n";
}

// A client that takes the reply's bytes without keeping them: it counts,
// hashes and keeps only the first ones, and can leave after a number of
// bytes (its writes then fail).
class CountingClient : public ForwardRequest {
 public:
  explicit CountingClient(ForwardSettings* settings) : ForwardRequest(settings) {}
  int32_t WriteData(const void* bytes, int32_t length) override {
    if (Count >= LeaveAfter) return 0;
    const auto* p = static_cast<const unsigned char*>(bytes);
    for (int32_t i = 0; i < length; ++i) Hash = (Hash ^ p[i]) * 1099511628211ull;
    if (First.size() < 64)
      First.append(reinterpret_cast<const char*>(p), std::min<size_t>(64, length));
    Count += length;
    ++Writes;
    return length;
  }
  int64_t Count = 0;
  int64_t LeaveAfter = INT64_MAX;
  uint64_t Hash = 14695981039346656037ull;
  std::string First;
  int Writes = 0;
};

uint64_t HashOf(const std::string& text) {
  uint64_t hash = 14695981039346656037ull;
  for (const unsigned char c : text) hash = (hash ^ c) * 1099511628211ull;
  return hash;
}

// A listener whose queue of connections is full, so that the system drops
// every further connection attempt unanswered, as a host that drops packets
// does. Holds the connections that fill it.
class FullListener {
 public:
  FullListener() {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address;
    memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
    listen(listener_, 0);
    // Connect until one attempt is left waiting.
    for (int i = 0; i < 16 && !full_; ++i) {
      const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address);
      pollfd watched = {s, POLLOUT, 0};
      full_ = poll(&watched, 1, 200) == 0;
      held_.push_back(s);
    }
  }
  ~FullListener() {
    for (const int s : held_) close(s);
    close(listener_);
  }
  bool Full() const { return full_; }
  uint16_t Port() const { return port_; }

 private:
  int listener_ = -1;
  uint16_t port_ = 0;
  bool full_ = false;
  std::vector<int> held_;
};

}  // namespace

// A reply whose length passes BufferLimit goes to the client as it arrives:
// exactly the announced bytes, or all of it until the close; a failure after
// the first byte cuts the client connection.
TEST(ExchangeWithTarget, LargeRepliesAreRelayedAsTheyArrive) {
  struct Case {
    const char* name;
    RelayMode relay;
    std::vector<TargetStep> script;
    ExchangeOutcome outcome;
    std::string written;  // what the client gets (a held reply: nothing yet)
    const char* event;
    const char* headerStatus;
  };
  const std::string body = Bytes(3000, 'a');
  const size_t atLimitBody = Limit - WithLength(999).size();  // a three-digit length
  const std::string atLimit = WithLength(atLimitBody) + Bytes(atLimitBody, 'h');
  const Case cases[] = {
      {"announced past the limit: exactly its length, the rest unread",
       RelayRaw,
       {ReadRequest(), SendBytes(WithLength(3000) + body.substr(0, 1000)), Pause(50),
        SendBytes(body.substr(1000) + "EXTRA"), WaitForClose(HoldOpen)},
       ExchangeRelayed,
       WithLength(3000) + body,
       "",
       ""},
      {"grown past the limit without a length: all of it until the close",
       RelayRaw,
       {ReadRequest(), SendBytes(Ok + "\r\n" + body.substr(0, 600)), Pause(50),
        SendBytes(body.substr(600)), CloseConnection()},
       ExchangeRelayed,
       Ok + "\r\n" + body,
       "",
       ""},
      {"a reply of the limit's size is held whole",
       RelayRaw,
       {ReadRequest(), SendBytes(atLimit), WaitForClose(HoldOpen)},
       ExchangeHeld,
       "",
       "",
       ""},
      {"a length beyond 32 bits is relayed too, then cut by the close",
       RelayRaw,
       {ReadRequest(), SendBytes(WithLength(6000000000) + "abc"), Pause(50), CloseConnection()},
       ExchangeCut,
       WithLength(6000000000) + "abc",
       "Network error",
       ""},
      {"closed before the announced length: cut",
       RelayRaw,
       {ReadRequest(), SendBytes(WithLength(3000) + body.substr(0, 2000)), Pause(50),
        CloseConnection()},
       ExchangeCut,
       WithLength(3000) + body.substr(0, 2000),
       "Network error",
       ""},
      {"reset in the middle: cut",
       RelayRaw,
       {ReadRequest(), SendBytes(WithLength(3000) + body.substr(0, 2000)), Pause(50),
        ResetConnection()},
       ExchangeCut,
       WithLength(3000) + body.substr(0, 2000),
       "Network error",
       ""},
      {"Relay=Headers: the header through the header call, then the body",
       RelayHeaders,
       {ReadRequest(), SendBytes(WithLength(3000) + body.substr(0, 10)), Pause(50),
        SendBytes(body.substr(10)), WaitForClose(HoldOpen)},
       ExchangeRelayed,
       body,
       "",
       "200 OK"},
      {"Relay=Headers: a head that is no HTTP reply's fails before any byte",
       RelayHeaders,
       {ReadRequest(), SendBytes("NOT HTTP\r\nContent-Length: 3000\r\n\r\n" + body),
        WaitForClose(HoldOpen)},
       ExchangeFailed,
       "",
       "Reply refused: bad status line\n\tNetwork error",
       ""},
  };
  ForEachDriver([&](const char* driver) {
    SCOPED_TRACE(driver);
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      ScriptedTarget target(c.script);
      const ExchangeRun run = RunExchange(target.Port(), 30, Get, Limit, c.relay);
      EXPECT_EQ(run.Outcome, c.outcome);
      EXPECT_EQ(run.Written, c.written);
      EXPECT_EQ(run.HeaderStatus, c.headerStatus);
      EXPECT_EQ(run.Log, SentLog(c.event));
      EXPECT_EQ(run.End, c.outcome == ExchangeCut ? ConnectionAbort : ConnectionClose);
      if (c.outcome == ExchangeHeld) {
        EXPECT_EQ(run.Reply, atLimit);
      }
      EXPECT_EQ(run.Status, c.outcome == ExchangeFailed ? 0 : 200);
      EXPECT_LT(run.Seconds, Prompt);
    }
  });
}

// For a relayed reply Timeout bounds each wait for more bytes, not the
// whole transfer.
TEST(ExchangeWithTarget, RelayedReplyTimeoutBoundsEachSilence) {
  const std::string piece = Bytes(600, 'p');
  std::vector<TargetStep> trickle = {ReadRequest(), SendBytes(WithLength(6 * 600))};
  for (int i = 0; i < 6; ++i) {
    trickle.push_back(Pause(400));
    trickle.push_back(SendBytes(piece));
  }
  trickle.push_back(WaitForClose(HoldOpen));
  {
    SCOPED_TRACE("pieces 0.4 s apart over 2.4 s, Timeout 1");
    ScriptedTarget target(trickle);
    const ExchangeRun run = RunExchange(target.Port(), 1, Get, Limit);
    EXPECT_EQ(run.Outcome, ExchangeRelayed);
    EXPECT_EQ(run.Written.size(), WithLength(3600).size() + 3600);
    EXPECT_GE(run.Seconds, 2.0);
  }
  {
    SCOPED_TRACE("silent for longer than Timeout in the middle");
    ScriptedTarget target({ReadRequest(), SendBytes(WithLength(3000) + piece + piece), Pause(2500),
                           SendBytes(piece), WaitForClose(HoldOpen)});
    const ExchangeRun run = RunExchange(target.Port(), 1, Get, Limit);
    EXPECT_EQ(run.Outcome, ExchangeCut);
    EXPECT_EQ(run.Log, SentLog("Timeout"));
    EXPECT_EQ(run.End, ConnectionAbort);
    EXPECT_GE(run.Seconds, 0.9);
    EXPECT_LE(run.Seconds, 1.8);
  }
}

// Memory stays at the limit and a piece, whatever the reply's size: no
// allocation is larger, the bytes arrive whole and in order.
TEST(ExchangeWithTarget, RelayedReplyAllocatesNoMoreThanTheLimit) {
  const size_t size = 48u << 20;
  const uint32_t limit = 1u << 20;
  for (const bool announced : {true, false}) {
    SCOPED_TRACE(announced ? "announced length" : "until the close");
    const std::string reply = (announced ? WithLength(size) : Ok + "\r\n") + Bytes(size, 'm');
    ScriptedTarget target({ReadRequest(), SendBytes(reply), CloseConnection()});
    ForwardSettings settings = TestSettings(target.Port(), 30);
    settings.BufferLimit = limit;
    CountingClient client(&settings);
    ExchangeResult result;
    size_t largest = 0;
    {
      AllocationWatch watch;
      result = ExchangeWithTarget(&client, Get, sizeof Get - 1);
      EXPECT_EQ(result.Reply, nullptr);
      for (const size_t s : watch.Sizes()) largest = std::max(largest, s);
      EXPECT_EQ(watch.Live(), 0u);
    }
    EXPECT_EQ(result.Outcome, ExchangeRelayed);
    EXPECT_EQ(client.Count, static_cast<int64_t>(reply.size()));
    EXPECT_EQ(client.Hash, HashOf(reply));
    EXPECT_LE(largest, limit + 2);
  }
}

// A client that leaves ends the relay at once: the rest is not read.
TEST(ExchangeWithTarget, ClientLeavingEndsTheRelay) {
  ForEachDriver([&](const char* driver) {
    SCOPED_TRACE(driver);
    const std::string reply = WithLength(8u << 20) + Bytes(8u << 20, 'c');
    ScriptedTarget target({ReadRequest(), SendBytes(reply), WaitForClose(HoldOpen)});
    ForwardSettings settings = TestSettings(target.Port(), 30);
    settings.BufferLimit = Limit;
    LoopChannel<CountingClient> client(&settings);
    client.LeaveAfter = 100000;
    const auto start = std::chrono::steady_clock::now();
    const ExchangeResult result = ExchangesOnLoop ? ExchangeOnLoop(&client, Get, sizeof Get - 1)
                                                  : ExchangeWithTarget(&client, Get, sizeof Get - 1);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(result.Outcome, ExchangeCut);
    EXPECT_EQ(client.EndOfConnection, ConnectionAbort);
    EXPECT_LT(client.Count, 200000);
    EXPECT_LT(seconds, Prompt);
  });
}

// Without leave to relay (the target test), a reply past the limit ends the
// exchange with nothing written.
TEST(ExchangeWithTarget, LargeReplyWithoutLeaveToRelayIsUnheld) {
  ScriptedTarget target(
      {ReadRequest(), SendBytes(WithLength(5000) + Bytes(5000, 'u')), WaitForClose(HoldOpen)});
  ForwardSettings settings = TestSettings(target.Port(), 30);
  settings.BufferLimit = Limit;
  FakeRequest client(&settings);
  const ExchangeResult result = ExchangeWithTarget(&client, Get, sizeof Get - 1, false);
  EXPECT_EQ(result.Reply, nullptr);
  EXPECT_EQ(result.Outcome, ExchangeUnheld);
  EXPECT_EQ(client.Written(), "");
  EXPECT_EQ(client.EndOfConnection, ConnectionClose);
}

// A target that answers before it has taken the whole request: its complete
// answer is relayed; with no answer it is "Send error" with the code of the
// call that failed.
TEST(ExchangeWithTarget, EarlyAnswerCases) {
  const std::string body = Bytes(16u << 20, 'u');
  const std::string upload =
      "POST /up HTTP/1.0\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  const std::string refusal = "HTTP/1.1 413 Too Large\r\nContent-Length: 4\r\n\r\nbig!";
  struct Case {
    const char* name;
    std::vector<TargetStep> script;
    std::string reply;  // empty: none
  };
  const Case cases[] = {
      {"answer with a length, closed unread",
       {ReadHead(), SendBytes(refusal), CloseUnread()},
       refusal},
      // Without a length only the target's close ends the answer; a reset
      // (what a close with the body unread may send) would leave it cut.
      {"answer until the close, its side shut, the body unread",
       {ReadHead(), SendBytes("HTTP/1.0 400 Bad\r\n\r\nno"), ShutdownWrite(), Pause(HoldOpen)},
       "HTTP/1.0 400 Bad\r\n\r\nno"},
      {"answer, the connection held open unread",
       {ReadHead(), SendBytes(refusal), Pause(HoldOpen)},
       refusal},
      {"no answer, closed unread", {ReadHead(), CloseUnread()}, ""},
  };
  ForEachDriver([&](const char* driver) {
    SCOPED_TRACE(driver);
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      ScriptedTarget target(c.script);
      const ExchangeRun run = RunExchange(target.Port(), 30, upload);
      EXPECT_LT(run.Seconds, Prompt);
      if (!c.reply.empty()) {
        EXPECT_EQ(run.Outcome, ExchangeHeld);
        EXPECT_EQ(run.Reply, c.reply);
        EXPECT_EQ(run.Log, "\tConnected\n");  // relayed as usual, the body never sent whole
      } else {
        EXPECT_EQ(run.Outcome, ExchangeFailed);
        EXPECT_TRUE(run.Log == "\tConnected\nSend error: " + std::to_string(ECONNRESET) + "\n" ||
                    run.Log == "\tConnected\nSend error: " + std::to_string(EPIPE) + "\n")
            << run.Log;
      }
    }
  });
}

// On a kept connection, an answer that allows reuse but came before the
// target took the whole request leaves the connection out of the pool: the
// target reads what comes next as the rest of the body.
TEST(ExchangeWithTarget, EarlyAnswerOnAKeptConnectionIsNotKept) {
  const std::string body = Bytes(16u << 20, 'u');
  const std::string upload =
      "POST /up HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  const std::string refusal = "HTTP/1.1 413 Too Large\r\nContent-Length: 4\r\n\r\nbig!";
  ScriptedTarget target({ReadHead(), SendBytes(refusal), Pause(HoldOpen)});
  ForwardSettings settings = TestSettings(target.Port(), 30);
  settings.Relay = RelayHeaders;
  settings.TargetKeepAlive = 1;
  {
    FakeRequest client(&settings);
    ExchangeResult result =
        ExchangeWithTarget(&client, upload.data(), static_cast<int32_t>(upload.size()), true);
    ASSERT_NE(result.Reply, nullptr);
    EXPECT_EQ(result.Outcome, ExchangeHeld);
    EXPECT_EQ(std::string(result.Reply, result.ReplyLength), refusal);
    ReleaseExchange(&result);
  }
  EXPECT_EQ(TakeTargetConnection(&settings, nullptr), PlatformInvalidSocket);
  CloseProcessConnectionPool();
}

// A kept connection that its target ends when the next request comes, before
// any byte of a reply, is stale: an idempotent request goes once more, whole,
// on a fresh connection, and only once; any other fails, since the target may
// have acted on it. The kept connection is one to a second target that ends
// it, pooled under the address of the one that answers.
TEST(ExchangeWithTarget, StaleKeptConnectionIsRetriedFreshOnlyForIdempotentMethods) {
  const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
  const std::string retriedLog =
      "\tReused connection\n\tData sent\n\tReused connection lost\n\tConnected\n\tData sent\n";
  const std::string failedLog =
      "\tReused connection\n\tData sent\n\tReused connection lost\n\tNetwork error\n";
  struct Case {
    const char* name;
    std::string request;
    TargetStep end;  // how the kept connection's target ends it
    bool retried;
  };
  const Case cases[] = {
      {"GET, closed", "GET /a HTTP/1.1\r\nHost: t\r\n\r\n", CloseConnection(), true},
      {"PUT, reset", "PUT /a HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc", ResetConnection(), true},
      {"POST, closed", "POST /a HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc", CloseConnection(),
       false},
      {"POST, reset", "POST /a HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc", ResetConnection(),
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedTarget answering({ReadRequest(), SendBytes(reply)});
    ScriptedTarget ending({ReadRequest(), c.end});
    ForwardSettings settings = TestSettings(answering.Port(), 30);
    settings.Relay = RelayHeaders;
    settings.TargetKeepAlive = 1;
    settings.TargetIdleConnections = 1;
    const PlatformSocket kept = PlatformSocketOpen();
    ASSERT_EQ(PlatformSocketConnect(kept, LoopbackAddress, ending.Port(), 2000), 0);
    EndTargetConnection(&settings, kept, true);

    const ExchangeRun run = RunExchange(&settings, c.request);
    CloseProcessConnectionPool();
    answering.Finish();
    ending.Finish();

    EXPECT_EQ(ending.Received(), c.request);
    if (c.retried) {
      EXPECT_EQ(run.Outcome, ExchangeHeld);
      EXPECT_EQ(run.Reply, reply);
      EXPECT_EQ(run.Log, retriedLog);
      ASSERT_EQ(answering.Accepted(), 1u);
      EXPECT_EQ(answering.Received(), c.request);
    } else {
      EXPECT_EQ(run.Outcome, ExchangeFailed);
      EXPECT_EQ(run.Log, failedLog);
      EXPECT_EQ(answering.Accepted(), 0u);
    }
  }
}

// Sending is bounded by Timeout from the start of the exchange: a target
// that accepts and never reads costs Timeout, logged with the system's
// time-out code.
TEST(ExchangeWithTarget, TargetThatNeverReadsEndsSendingAtTheDeadline) {
  const std::string upload =
      "POST / HTTP/1.0\r\nContent-Length: 33554432\r\n\r\n" + std::string(32u << 20, 'n');
  ForEachDriver([&](const char* driver) {
    SCOPED_TRACE(driver);
    ScriptedTarget target({ReadHead(), Pause(HoldOpen)});
    const ExchangeRun run = RunExchange(target.Port(), 1, upload);
    EXPECT_EQ(run.Outcome, ExchangeFailed);
    EXPECT_EQ(run.Log, "\tConnected\nSend error: " + std::to_string(ETIMEDOUT) + "\n");
    EXPECT_GE(run.Seconds, 0.9);
    EXPECT_LE(run.Seconds, 1.8);
  });
}

// Connecting is bounded the same way, against a target that never answers.
TEST(ExchangeWithTarget, ConnectThatIsNeverAnsweredEndsAtTheDeadline) {
  FullListener silent;
  if (!silent.Full()) GTEST_SKIP() << "this system answers every connection attempt";
  ForEachDriver([&](const char* driver) {
    SCOPED_TRACE(driver);
    const ExchangeRun run = RunExchange(silent.Port(), 1);
    EXPECT_EQ(run.Outcome, ExchangeFailed);
    EXPECT_EQ(run.Log, "Connection error: " + std::to_string(ETIMEDOUT) + "\n");
    EXPECT_GE(run.Seconds, 0.9);
    EXPECT_LE(run.Seconds, 1.8);
  });
}

// The bound handed to the connect is what is left of Timeout.
std::atomic<int32_t> ConnectBound{-1};

TEST(ExchangeWithTarget, ConnectIsGivenTheTimeoutAsItsBound) {
  SocketServices timing = PlatformSocketServices;
  timing.Connect = [](PlatformSocket, const PlatformAddress&, uint16_t, int32_t milliseconds) {
    ConnectBound = milliseconds;
    errno = ETIMEDOUT;
    return -1;
  };
  ScopedSocketServices installed(&timing);
  const ExchangeRun run = RunExchange(RefusedLoopbackPort(), 7);
  EXPECT_GT(ConnectBound.load(), 6900);
  EXPECT_LE(ConnectBound.load(), 7000);
  EXPECT_EQ(run.Log, "Connection error: " + std::to_string(ETIMEDOUT) + "\n");
}

// A stream of events (Content-Type: text/event-stream) goes to the client as
// it arrives, each event when the target sends it, not when the stream
// ends or the buffer fills. Any other reply is held while it arrives, and
// relayed from the moment its target pauses for RelayAfterPauseMs before
// its end; a shorter pause leaves it held whole.
TEST(ExchangeWithTarget, EventStreamIsRelayedAsItArrives) {
  class TimedClient : public FakeRequest {
   public:
    using FakeRequest::FakeRequest;
    int32_t WriteData(const void* bytes, int32_t length) override {
      if (FirstWrite < 0) FirstWrite = SecondsSince(Start);
      return FakeRequest::WriteData(bytes, length);
    }
    static double SecondsSince(std::chrono::steady_clock::time_point start) {
      return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    std::chrono::steady_clock::time_point Start = std::chrono::steady_clock::now();
    double FirstWrite = -1;
  };
  const double pause = RelayAfterPauseMs / 1000.0;
  struct Case {
    const char* name;
    const char* type;
    int pauseMs;          // between the two pieces the target sends
    bool relayed;
    double firstAtLeast;  // seconds from the start to the first write
    double firstBefore;
  };
  const Case cases[] = {
      {"event stream", "text/event-stream", 600, true, 0.0, pause - 0.05},
      {"event stream with a charset", "Text/Event-Stream; charset=utf-8", 600, true, 0.0,
       pause - 0.05},
      {"plain text, a long pause", "text/plain", 600, true, pause, 0.55},
      {"plain text, a short pause", "text/plain", 50, false, 0.0, 0.0},
  };
  ForEachDriver([&](const char* driver) {
    SCOPED_TRACE(driver);
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      const std::string head = std::string("HTTP/1.1 200 OK\r\nContent-Type: ") + c.type +
                               "\r\nCache-Control: no-cache\r\n\r\n";
      for (const RelayMode relay : {RelayRaw, RelayHeaders}) {
        SCOPED_TRACE(relay == RelayRaw ? "Relay=Raw" : "Relay=Headers");
        ScriptedTarget target({ReadRequest(), SendBytes(head + "data: 1\n\n"), Pause(c.pauseMs),
                               SendBytes("data: 2\n\n"), CloseConnection()});
        ForwardSettings settings = TestSettings(target.Port(), 30);
        settings.Relay = relay;
        LoopChannel<TimedClient> client(&settings);
        ExchangeResult result = ExchangesOnLoop ? ExchangeOnLoop(&client, Get, sizeof Get - 1)
                                                : ExchangeWithTarget(&client, Get, sizeof Get - 1);
        if (c.relayed) {
          EXPECT_EQ(result.Outcome, ExchangeRelayed);
          EXPECT_GE(client.FirstWrite, c.firstAtLeast);
          EXPECT_LT(client.FirstWrite, c.firstBefore);
          EXPECT_EQ(client.Written(), (relay == RelayRaw ? head : std::string()) +
                                          "data: 1\n\ndata: 2\n\n");
        } else {
          EXPECT_EQ(result.Outcome, ExchangeHeld);
          EXPECT_EQ(client.Written(), "");
        }
        ReleaseExchange(&result);
      }
    }
  });
}

// A request body of announced length goes to the target piece by piece as
// the client's reads bring it, never held whole; one that stops short of its
// length ends the exchange, the target having had what arrived.
TEST(ExchangeWithTarget, RequestBodyGoesOutAsItArrives) {
  const std::string body = Bytes(4u << 20, 'b');
  const std::string head =
      "POST /up HTTP/1.0\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  const std::string reply = WithLength(2) + "ok";
  struct Case {
    const char* name;
    size_t sent;
  };
  const Case cases[] = {{"the whole body", body.size()}, {"a client that stops half way", 2u << 20}};
  ForEachDriver([&](const char* driver) {
    SCOPED_TRACE(driver);
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      ScriptedTarget target({ReadRequest(5000), SendBytes(reply), WaitForClose(HoldOpen)});
      ForwardSettings settings = TestSettings(target.Port(), 30);
      LoopChannel<FakeRequest> client(&settings);
      client.SetBody(body.substr(0, c.sent), {10000});
      std::vector<size_t> sizes;
      ExchangeResult result;
      {
        AllocationWatch watch;
        const int32_t length = static_cast<int32_t>(head.size());
        result = ExchangesOnLoop
                     ? ExchangeOnLoop(&client, head.data(), length, body.size())
                     : ExchangeWithTarget(&client, head.data(), length, true, body.size());
        sizes = watch.Sizes();
      }
      const bool whole = c.sent == body.size();
      EXPECT_EQ(result.Outcome, whole ? ExchangeHeld : ExchangeFailed);
      if (whole) {
        ASSERT_NE(result.Reply, nullptr);
        EXPECT_EQ(std::string(result.Reply, result.ReplyLength), reply);
      }
      ReleaseExchange(&result);
      EXPECT_EQ(client.BodyTaken(), c.sent);
      size_t largest = 0;
      for (const size_t size : sizes) largest = std::max(largest, size);
      EXPECT_LT(largest, size_t{1} << 20);
      target.Finish();
      EXPECT_EQ(target.Received(), head + body.substr(0, c.sent));
    }
  });
}

// A body of unknown length streamed to an HTTP/1.1 target goes as chunks,
// one per piece the client's reads bring, then the last chunk; a client that
// fails midway ends the exchange without the last chunk, so the target never
// takes the body for whole.
TEST(ExchangeWithTarget, BodyOfUnknownLengthGoesChunked) {
  const std::string body = Bytes(25000, 'k');
  const std::string head = "POST /up HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
  const std::string chunked = "2710\r\n" + body.substr(0, 10000) + "\r\n2710\r\n" +
                              body.substr(10000, 10000) + "\r\n1388\r\n" + body.substr(20000) +
                              "\r\n0\r\n\r\n";
  ForEachDriver([&](const char* driver) {
    SCOPED_TRACE(driver);
    for (const bool fails : {false, true}) {
      SCOPED_TRACE(fails ? "the client fails after its body" : "the whole body");
      ScriptedTarget target({ReadHead(), Pause(300), SendBytes(reply), WaitForClose(HoldOpen)});
      ForwardSettings settings = TestSettings(target.Port(), 30);
      settings.Relay = RelayHeaders;
      settings.TargetKeepAlive = 1;
      LoopChannel<FakeRequest> client(&settings);
      client.SetLengthUnknown(true);
      client.SetBody(body, {10000});
      client.SetClientFailsAtEnd(fails);
      client.Log = tmpfile();
      const int32_t length = static_cast<int32_t>(head.size());
      ExchangeResult result =
          ExchangesOnLoop ? ExchangeOnLoop(&client, head.data(), length, -1)
                          : ExchangeWithTarget(&client, head.data(), length, true, -1);
      EXPECT_EQ(result.Outcome, fails ? ExchangeFailed : ExchangeHeld);
      ReleaseExchange(&result);
      std::string log;
      rewind(client.Log);
      char chunk[512];
      for (size_t n; (n = fread(chunk, 1, sizeof chunk, client.Log)) > 0;) log.append(chunk, n);
      fclose(client.Log);
      client.Log = nullptr;
      CloseProcessConnectionPool();  // the kept connection, for the target's end
      CloseLoopConnections();
      target.Finish();
      if (fails) {
        EXPECT_EQ(target.Received(), head + chunked.substr(0, chunked.size() - 5));
        EXPECT_NE(log.find("\tBody cut short: the client failed after 25000 bytes\n"),
                  std::string::npos) << log;
      } else {
        EXPECT_EQ(target.Received(), head + chunked);
        EXPECT_EQ(log, "\tConnected\n\tData sent\n");
      }
    }
  });
}
