// The exchange with the target: framing of the reply, the deadline, closed
// and reset connections, and the failures of the socket operations, each
// against a scripted target on loopback.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <time.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "exchange/exchange_machine.h"
#include "net/socket_services.h"
#include "support/allocation_watch.h"
#include "support/exchange_run.h"
#include "support/fake_request.h"
#include "support/scripted_target.h"
#include "support/socket_seam.h"

namespace {

// Runs one exchange at a time, or two side by side, against a target that plays a list of steps,
// then compares reply, status, log and duration with what the script should lead to. Faults a real
// target can't produce on demand come from a copied table of socket operations with one or two
// entries replaced, installed for the length of a scope. Durations are part of the proof: they
// show whether an exchange ended by itself or by its deadline. Ok ends after the status line's
// CRLF, so a test must add the empty line itself; sent alone it is an unfinished header.
const std::string Ok = "HTTP/1.0 200 OK\r\n";
const char Get[] = "GET / HTTP/1.0\r\n\r\n";
// A reply to this request has no body whatever its Content-Length says, so the cases using it
// announce 100 bytes, send none and still expect a complete reply.
const char Head[] = "HEAD / HTTP/1.0\r\n\r\n";

// Long enough that a test which waited for it would show in its duration.
const int HoldOpen = 3000;
// The bound for an exchange that must end without waiting for anything.
const double Prompt = 1.5;

// What an exchange is to end with: a reply and its status, or a failure
// with the log's last event ("" for none).
// streamed: the reply went to the client as it arrived instead of coming
// back held (its body is longer than the client's buffer); cut: the target
// failed after part of it had gone.
struct Outcome {
  bool replied;
  std::string reply;
  int32_t status;
  std::string event;
  bool streamed = false;
  bool cut = false;
};

// The event is empty because a reply that is taken adds no failure to the log. Cases whose status
// line is not a 200 pass their status, down to 0 for one without a number in its place.
Outcome Relayed(const std::string& reply, int32_t status = 200) {
  return {true, reply, status, ""};
}

Outcome Streamed(const std::string& reply) { return {false, reply, 200, "", true}; }

Outcome CutAfter(const std::string& written, const char* event) {
  return {false, written, 200, event, true, true};
}

// An empty event is a real expectation here: the exchange fails, yet the log looks the same as
// after a success. The negative Content-Length case relies on it.
Outcome Failed(const char* event) { return {false, "", 0, event}; }

// A reply the reader refuses: the reason, then the failure.
Outcome Refused(const char* fault) {
  return {false, "", 0, std::string("Reply refused: ") + fault + "\n\tNetwork error"};
}

// The request is part of the case because the method takes part in the framing: the same header
// ends the reply to HEAD but leaves a GET waiting for a body.
struct FramingCase {
  const char* name;
  const char* request;
  std::vector<TargetStep> script;
  Outcome expected;
};

// The count includes the entries for the directory itself and its parent, and the descriptor
// opened to read it. That surplus is the same in each call, so only the difference between two
// counts means anything.
int OpenDescriptors() {
  int count = 0;
  if (DIR* dir = opendir("/proc/self/fd")) {
    while (readdir(dir) != nullptr) ++count;
    // Left open, this descriptor would raise the next count by one and look like a leaked socket.
    closedir(dir);
  }
  return count;
}

// An exchange with the target on port, with the sizes the core asked the
// allocator for meanwhile.
ExchangeRun RunWatched(uint16_t port, std::vector<size_t>* sizes) {
  // The watch has to exist before the exchange starts and be read before it goes out of scope, so
  // the sizes are copied out while it is still alive.
  AllocationWatch watch;
  ExchangeRun run = RunExchange(port, 30);
  *sizes = watch.Sizes();
  return run;
}

double ThreadCpuSeconds() {
  timespec now;
  // This clock counts only the calling thread, so time spent waiting or used by other threads does
  // not show. A reading of 1 s and 500000000 ns becomes 1.5.
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

}  // namespace

// Every case here ends without waiting for the deadline (Timeout 30) and
// without waiting for a target that keeps its connection open.
TEST(ExchangeWithTarget, ReplyFramingCases) {
  const std::string big(300000, 'b');
  const std::string cl2 = Ok + "Content-Length: 2\r\n\r\n";
  const FramingCase cases[] = {
      {"no Content-Length: the body runs until the target closes",
       Get,
       {ReadRequest(), SendBytes(Ok + "Content-Type: text/plain\r\n\r\npart1"), Pause(50),
        SendBytes(std::string(5000, 'x')), Pause(50), SendBytes("end"), CloseConnection()},
       Relayed(Ok + "Content-Type: text/plain\r\n\r\npart1" + std::string(5000, 'x') + "end")},
      {"no Content-Length and no body: the header alone once closed",
       Get,
       {ReadRequest(), SendBytes(Ok + "\r\n"), CloseConnection()},
       Relayed(Ok + "\r\n")},
      {"Content-Length 0 is the header alone, more bytes dropped",
       Get,
       {ReadRequest(), SendBytes(Ok + "Content-Length: 0\r\n\r\nEXTRA"), WaitForClose(HoldOpen)},
       Relayed(Ok + "Content-Length: 0\r\n\r\n")},
      {"more bytes than Content-Length are cut",
       Get,
       {ReadRequest(), SendBytes(Ok + "Content-Length: 5\r\n\r\nhelloEXTRA"),
        WaitForClose(HoldOpen)},
       Relayed(Ok + "Content-Length: 5\r\n\r\nhello")},
      {"body in pieces is complete at its Content-Length",
       Get,
       {ReadRequest(), SendBytes(Ok + "Content-Length: 5\r\n\r\nhe"), Pause(50), SendBytes("l"),
        Pause(50), SendBytes("lo"), WaitForClose(HoldOpen)},
       Relayed(Ok + "Content-Length: 5\r\n\r\nhello")},
      {"end of header split after its CR",
       Get,
       {ReadRequest(), SendBytes(Ok + "Content-Length: 2\r\n\r"), Pause(50), SendBytes("\nok"),
        WaitForClose(HoldOpen)},
       Relayed(cl2 + "ok")},
      {"end of header split in the middle",
       Get,
       {ReadRequest(), SendBytes(Ok + "Content-Length: 2\r\n"), Pause(50), SendBytes("\r\nok"),
        WaitForClose(HoldOpen)},
       Relayed(cl2 + "ok")},
      {"header sent byte by byte",
       Get,
       {ReadRequest(), SendBytes("HTTP/1.0 2"), Pause(20), SendBytes("01 Created\r"), Pause(20),
        SendBytes("\n"), Pause(20), SendBytes("Content-Length: 1\r\n"), Pause(20), SendBytes("\r"),
        Pause(20), SendBytes("\n"), Pause(20), SendBytes("!"), WaitForClose(HoldOpen)},
       Relayed("HTTP/1.0 201 Created\r\nContent-Length: 1\r\n\r\n!", 201)},
      {"Content-Length in lower case",
       Get,
       {ReadRequest(), SendBytes(Ok + "content-length: 2\r\n\r\nokEXTRA"), WaitForClose(HoldOpen)},
       Relayed(Ok + "content-length: 2\r\n\r\nok")},
      {"blanks after the colon are skipped",
       Get,
       {ReadRequest(), SendBytes(Ok + "CONTENT-LENGTH: \t 2\r\n\r\nokEXTRA"),
        WaitForClose(HoldOpen)},
       Relayed(Ok + "CONTENT-LENGTH: \t 2\r\n\r\nok")},
      {"a blank before the colon: refused",
       Get,
       {ReadRequest(), SendBytes(Ok + "Content-Length : 2\r\n\r\nabcdef"), CloseConnection()},
       Refused("blank before a header's colon")},
      {"differing Content-Length values: refused, whatever follows",
       Get,
       {ReadRequest(),
        SendBytes("HTTP/1.1 200 OK\r\nContent-Length: 49\r\nContent-Length: 5\r\n\r\nhello"
                  "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nPOISON"),
        WaitForClose(HoldOpen)},
       Refused("differing Content-Length values")},
      {"differing Content-Length values, the other order",
       Get,
       {ReadRequest(), SendBytes(Ok + "Content-Length: 5\r\nContent-Length: 50\r\n\r\nhello"),
        WaitForClose(HoldOpen)},
       Refused("differing Content-Length values")},
      {"equal Content-Length values count once",
       Get,
       {ReadRequest(), SendBytes(Ok + "Content-Length: 2\r\ncontent-length: 2, 2\r\n\r\nabcdef"),
        WaitForClose(HoldOpen)},
       Relayed(Ok + "Content-Length: 2\r\ncontent-length: 2, 2\r\n\r\nab")},
      {"Transfer-Encoding frames, not Content-Length",
       Get,
       {ReadRequest(),
        SendBytes("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nTransfer-Encoding: chunked\r\n\r\n"
                  "3\r\nabc\r\n0\r\n\r\nEXTRA"),
        WaitForClose(HoldOpen)},
       Relayed("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nTransfer-Encoding: chunked\r\n\r\n"
               "3\r\nabc\r\n0\r\n\r\n")},
      {"a coding other than chunked last: up to the close",
       Get,
       {ReadRequest(),
        SendBytes("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nTransfer-Encoding: chunked, gzip\r\n\r\n"
                  "abcdef"),
        CloseConnection()},
       Relayed("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nTransfer-Encoding: chunked, gzip\r\n\r\n"
               "abcdef")},
      {"a malformed chunk: refused while the reply is held",
       Get,
       {ReadRequest(),
        SendBytes("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n0\r\n\r\n"),
        WaitForClose(HoldOpen)},
       Refused("bad chunked coding")},
      {"a chunked body cut by the close",
       Get,
       {ReadRequest(), SendBytes("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n"),
        CloseConnection()},
       Failed("Network error")},
      {"a Content-Length in the body is not taken",
       Get,
       {ReadRequest(), SendBytes(Ok + "\r\nx\r\nContent-Length: 1\r\n\r\nmore"), CloseConnection()},
       Relayed(Ok + "\r\nx\r\nContent-Length: 1\r\n\r\nmore")},
      {"NUL bytes in the body are relayed",
       Get,
       {ReadRequest(), SendBytes(Ok + "Content-Length: 3\r\n\r\n" + std::string("a\0b", 3)),
        WaitForClose(HoldOpen)},
       Relayed(Ok + "Content-Length: 3\r\n\r\n" + std::string("a\0b", 3))},
      {"a body of known length past the client's buffer goes as it arrives",
       Get,
       {ReadRequest(), SendBytes(Ok + "Content-Length: 300000\r\n\r\n" + big),
        WaitForClose(HoldOpen)},
       Streamed(Ok + "Content-Length: 300000\r\n\r\n" + big)},
      {"one byte more than the client's buffer goes as it arrives",
       Get,
       {ReadRequest(), SendBytes(Ok + "Content-Length: 65537\r\n\r\n" + big.substr(0, 65537)),
        WaitForClose(HoldOpen)},
       Streamed(Ok + "Content-Length: 65537\r\n\r\n" + big.substr(0, 65537))},
      {"a body that fills the client's buffer exactly is held",
       Get,
       {ReadRequest(), SendBytes(Ok + "Content-Length: 65536\r\n\r\n" + big.substr(0, 65536)),
        WaitForClose(HoldOpen)},
       Relayed(Ok + "Content-Length: 65536\r\n\r\n" + big.substr(0, 65536))},
      {"a body of known length cut short once it has begun to go",
       Get,
       {ReadRequest(), SendBytes(Ok + "Content-Length: 300000\r\n\r\n" + big.substr(0, 1000)),
        Pause(50), CloseConnection()},
       CutAfter(Ok + "Content-Length: 300000\r\n\r\n" + big.substr(0, 1000), "Network error")},
      {"a body until the close that passes the client's buffer goes as it arrives",
       Get,
       {ReadRequest(), SendBytes(Ok + "\r\n" + big), CloseConnection()},
       Streamed(Ok + "\r\n" + big)},
      {"a chunked body that passes the client's buffer goes as it arrives, coded",
       Get,
       {ReadRequest(),
        SendBytes("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n493E0\r\n" + big +
                  "\r\n0\r\n\r\n"),
        WaitForClose(HoldOpen)},
       Streamed("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n493E0\r\n" + big +
                "\r\n0\r\n\r\n")},
      {"a body until the close that fits the client's buffer is held",
       Get,
       {ReadRequest(), SendBytes(Ok + "\r\n" + big.substr(0, 65536)), CloseConnection()},
       Relayed(Ok + "\r\n" + big.substr(0, 65536))},
      {"204 ends with its header",
       Get,
       {ReadRequest(), SendBytes("HTTP/1.0 204 No Content\r\nContent-Length: 9\r\n\r\nxx"),
        WaitForClose(HoldOpen)},
       Relayed("HTTP/1.0 204 No Content\r\nContent-Length: 9\r\n\r\n", 204)},
      {"304 ends with its header",
       Get,
       {ReadRequest(), SendBytes("HTTP/1.0 304 Not Modified\r\n\r\n"), WaitForClose(HoldOpen)},
       Relayed("HTTP/1.0 304 Not Modified\r\n\r\n", 304)},
      {"101 ends with its header",
       Get,
       {ReadRequest(), SendBytes("HTTP/1.1 101 Switching Protocols\r\n\r\n"),
        WaitForClose(HoldOpen)},
       Relayed("HTTP/1.1 101 Switching Protocols\r\n\r\n", 101)},
      // Interim replies are not relayed: the reply is what follows them.
      {"100 Continue, then the reply",
       Get,
       {ReadRequest(), SendBytes("HTTP/1.1 100 Continue\r\n\r\n"), Pause(50),
        SendBytes(cl2 + "ok"), WaitForClose(HoldOpen)},
       Relayed(cl2 + "ok")},
      {"several interim replies, then one until the close",
       Get,
       {ReadRequest(), SendBytes("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 102 Processing\r\n\r\n"),
        Pause(50), SendBytes("HTTP/1.1 103 Early Hints\r\nLink: </s.css>\r\n\r\n" + Ok + "\r\nbody"),
        CloseConnection()},
       Relayed(Ok + "\r\nbody")},
      {"100 Continue, then closed",
       Get,
       {ReadRequest(), SendBytes("HTTP/1.1 100 Continue\r\n\r\n"), CloseConnection()},
       Failed("Network error")},
      {"the reply to HEAD ends with its header",
       Head,
       {ReadRequest(), SendBytes(Ok + "Content-Length: 100\r\n\r\n"), WaitForClose(HoldOpen)},
       Relayed(Ok + "Content-Length: 100\r\n\r\n")},
      {"the reply to HEAD without Content-Length",
       Head,
       {ReadRequest(), SendBytes(Ok + "Content-Type: text/html\r\n\r\n"), WaitForClose(HoldOpen)},
       Relayed(Ok + "Content-Type: text/html\r\n\r\n")},
      {"no code after the version: refused",
       Get,
       {ReadRequest(), SendBytes("HTTP/1.0 OK 200\r\nContent-Length: 0\r\n\r\n"),
        WaitForClose(HoldOpen)},
       Refused("bad status line")},
      {"reply sent before the request was read",
       Get,
       {SendBytes(cl2 + "ok"), ReadRequest(), WaitForClose(HoldOpen)},
       Relayed(cl2 + "ok")},
      // Closed before complete: a failure at once, not at the deadline.
      {"closed before the Content-Length arrived",
       Get,
       {ReadRequest(), SendBytes(Ok + "Content-Length: 10\r\n\r\nabc"), CloseConnection()},
       Failed("Network error")},
      {"closed inside the header",
       Get,
       {ReadRequest(), SendBytes(Ok + "Server: x"), CloseConnection()},
       Failed("Network error")},
      {"closed without a byte", Get, {ReadRequest(), CloseConnection()}, Failed("Network error")},
      {"head of bare line feeds: refused at once",
       Get,
       {ReadRequest(), SendBytes("HTTP/1.0 200 OK\nContent-Length: 0\n\nbody"), WaitForClose(HoldOpen)},
       Refused("bad line end or NUL in the head")},
      {"NUL before the end of the head: refused at once",
       Get,
       {ReadRequest(), SendBytes(Ok + "X: a" + std::string(1, '\0') + "b\r\n\r\nbody"),
        WaitForClose(HoldOpen)},
       Refused("bad line end or NUL in the head")},
      {"a folded line: refused",
       Get,
       {ReadRequest(), SendBytes(Ok + "X: a\r\n b\r\nContent-Length: 0\r\n\r\n"), WaitForClose(HoldOpen)},
       Refused("folded header line")},
      {"a head longer than the limit: refused",
       Get,
       {ReadRequest(), SendBytes(Ok + "X: " + std::string(70 * 1024, 'x')), WaitForClose(HoldOpen)},
       Refused("head too large")},
      {"reset after part of the reply",
       Get,
       {ReadRequest(), SendBytes(Ok + "Content-Length: 10\r\n\r\nabc"), Pause(50),
        ResetConnection()},
       Failed("Network error")},
      {"reset before any reply", Get, {ReadRequest(), ResetConnection()}, Failed("Network error")},
      {"negative Content-Length",
       Get,
       {ReadRequest(), SendBytes(Ok + "Content-Length: -5\r\n\r\nabc"), WaitForClose(HoldOpen)},
       Refused("bad Content-Length")},
  };
  ForEachDriver([&](const char* driver) {
    SCOPED_TRACE(driver);
    for (const FramingCase& c : cases) {
      SCOPED_TRACE(c.name);
      ScriptedTarget target(c.script);
      const ExchangeRun run = RunExchange(target.Port(), 30, c.request);
      const Outcome& e = c.expected;
      EXPECT_EQ(run.Replied, e.replied);
      if (e.streamed) {
        EXPECT_EQ(run.Outcome, e.cut ? ExchangeCut : ExchangeRelayed);
        EXPECT_TRUE(run.Written == e.reply) << run.Written.size() << " bytes written";
      } else if (e.replied) {
        EXPECT_EQ(run.Reply, e.reply);
        EXPECT_EQ(run.Length, static_cast<int32_t>(e.reply.size()));
        EXPECT_TRUE(run.Terminated);
        EXPECT_EQ(run.Status, e.status);
      } else {
        EXPECT_EQ(run.Length, 0);
      }
      EXPECT_EQ(run.Log, SentLog(e.event));
      EXPECT_LT(run.Seconds, Prompt);
      target.Finish();
      EXPECT_EQ(target.Received(), c.request);
    }
  });
}

// The deadline: Timeout seconds from the end of sending, however the target
// behaves meanwhile.
TEST(ExchangeWithTarget, DeadlineCases) {
  struct Case {
    const char* name;
    std::vector<TargetStep> script;
  };
  std::vector<TargetStep> trickle = {ReadRequest(), SendBytes(Ok)};
  for (int i = 0; i < 10; ++i) {
    trickle.push_back(Pause(250));
    trickle.push_back(SendBytes("X-Slow: " + std::to_string(i) + "\r\n"));
  }
  trickle.push_back(WaitForClose(HoldOpen));
  const Case cases[] = {
      {"silent target", {ReadRequest(), WaitForClose(HoldOpen)}},
      {"slow target: arriving data does not extend the deadline", trickle},
  };
  ForEachDriver([&](const char* driver) {
    SCOPED_TRACE(driver);
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      ScriptedTarget target(c.script);
      const ExchangeRun run = RunExchange(target.Port(), 1);
      EXPECT_FALSE(run.Replied);
      EXPECT_EQ(run.Length, 0);
      EXPECT_EQ(run.Log, SentLog("Timeout"));
      EXPECT_GE(run.Seconds, 0.9);
      EXPECT_LE(run.Seconds, 1.8);
    }
  });
}

// With the poll replaced by a wait for readability, a silent target costs
// the thread no processor time and only a few receive calls.
std::atomic<int> ReceiveCalls{0};

TEST(ExchangeWithTarget, WaitingForTheReplyDoesNotSpin) {
  // Starting from a copy of the platform's table keeps the other operations real. The replacement
  // is a lambda without captures, which is why its counter lives outside the test.
  SocketServices counting = PlatformSocketServices;
  counting.Receive = [](PlatformSocket socket, void* buffer, int32_t size) {
    ++ReceiveCalls;
    return PlatformSocketReceive(socket, buffer, size);
  };
  // The table is passed by address, so it is declared first and thereby outlives this object,
  // which keeps it installed until the end of the test.
  ScopedSocketServices installed(&counting);
  for (const bool closes : {false, true}) {
    SCOPED_TRACE(closes ? "target closes after part of the header" : "silent target");
    ScriptedTarget target(closes ? std::vector<TargetStep>{ReadRequest(), SendBytes(Ok), Pause(300),
                                                           CloseConnection()}
                                 : std::vector<TargetStep>{ReadRequest(), WaitForClose(HoldOpen)});
    // The counter is shared by both rounds, so it is cleared before each one.
    ReceiveCalls = 0;
    const double cpuBefore = ThreadCpuSeconds();
    const ExchangeRun run = RunExchange(target.Port(), 1);
    const double cpu = ThreadCpuSeconds() - cpuBefore;
    EXPECT_FALSE(run.Replied);
    EXPECT_EQ(run.Log, SentLog(closes ? "Network error" : "Timeout"));
    // The exchange lasts up to a second. A loop that kept asking an empty socket would pass eight
    // calls almost at once and use most of that second as processor time.
    EXPECT_LE(ReceiveCalls.load(), 8);
    EXPECT_LT(cpu, 0.2);
  }
}

TEST(ExchangeWithTarget, ReplyWithoutContentLengthIsReadUntilTheTargetCloses) {
  // More than one receive buffer of the old 2047-byte polls, in pieces.
  std::vector<TargetStep> script = {ReadRequest(),
                                    SendBytes(Ok + "Content-Type: text/plain\r\n\r\n")};
  std::string body;
  for (int i = 0; i < 5; ++i) {
    // Each piece has its own letter, 'a' to 'e', so a lost, repeated or swapped piece among the
    // 7500 bytes changes the comparison below.
    const std::string piece(1500, static_cast<char>('a' + i));
    body += piece;
    script.push_back(Pause(30));
    script.push_back(SendBytes(piece));
  }
  script.push_back(CloseConnection());
  ScriptedTarget target(script);
  const ExchangeRun run = RunExchange(target.Port(), 30);
  ASSERT_TRUE(run.Replied);
  EXPECT_EQ(run.Reply, Ok + "Content-Type: text/plain\r\n\r\n" + body);
  EXPECT_EQ(run.Status, 200);
}

TEST(ExchangeWithTarget, TargetClosingBeforeTheReplyIsCompleteFailsAtOnce) {
  ScriptedTarget target({ReadRequest(), SendBytes(Ok + "Content-Length: 100\r\n\r\nshort"),
                         Pause(100), CloseConnection()});
  // With a Timeout of 300 s, ending within 1.5 s can only come from noticing the close, which
  // follows 5 of the 100 announced bytes.
  const ExchangeRun run = RunExchange(target.Port(), 300);
  EXPECT_FALSE(run.Replied);
  EXPECT_EQ(run.Log, SentLog("Network error"));
  EXPECT_LT(run.Seconds, Prompt);
}

TEST(ExchangeWithTarget, TimeoutZeroStillTakesAReplyThatIsAlreadyComplete) {
  // The reply is on its way before the request is read; sending waits until
  // it has arrived, so that the first receive finds it whole.
  SocketServices patient = PlatformSocketServices;
  patient.Send = [](PlatformSocket socket, const void* data, int32_t length) {
    // The wait comes after the real send and its result is dropped, so the caller still sees the
    // true number of bytes sent.
    const int32_t sent = PlatformSocketSend(socket, data, length);
    PlatformSocketWait(socket, PlatformSocketReadable, 2000);
    return sent;
  };
  ScopedSocketServices installed(&patient);
  const std::string reply = Ok + "Content-Length: 2\r\n\r\nok";
  ScriptedTarget target({SendBytes(reply), ReadRequest(), WaitForClose(HoldOpen)});
  const ExchangeRun run = RunExchange(target.Port(), 0);
  ASSERT_TRUE(run.Replied);
  EXPECT_EQ(run.Reply, reply);
  EXPECT_EQ(run.Log, SentLog());
}

TEST(ExchangeWithTarget, TimeoutZeroOrLessFailsAtTheFirstEmptyPoll) {
  // A negative Timeout has to act like 0 and not like an endless or wrapped-around wait.
  for (const int32_t timeout : {0, -5}) {
    SCOPED_TRACE(timeout);
    ScriptedTarget target({ReadRequest(), Pause(500), SendBytes(Ok + "\r\n")});
    const ExchangeRun run = RunExchange(target.Port(), timeout);
    EXPECT_FALSE(run.Replied);
    EXPECT_EQ(run.Log, SentLog("Timeout"));
    // The reply leaves the target only after 500 ms, so ending below 0.4 s proves that the
    // exchange did not wait for it.
    EXPECT_LT(run.Seconds, 0.4);
  }
}

TEST(ExchangeWithTarget, HugeContentLengthAllocatesOnlyForWhatArrives) {
  // The length still fits a signed 32-bit number (at most 2147483647), so it is not refused as
  // malformed. The close after three body bytes is what ends the exchange.
  ScriptedTarget target({ReadRequest(), SendBytes(Ok + "Content-Length: 2000000000\r\n\r\nabc"),
                         Pause(100), CloseConnection()});
  std::vector<size_t> sizes;
  const ExchangeRun run = RunWatched(target.Port(), &sizes);
  EXPECT_FALSE(run.Replied);
  EXPECT_EQ(run.Log, SentLog("Network error"));
  // Reserving the announced length would show up as a single request about 1900 times this bound
  // of 1048576 bytes.
  for (const size_t size : sizes) EXPECT_LT(size, 1u << 20);
}

// A reply whose head gives a body longer than the client's buffer goes to
// the client as it arrives, through that buffer: what the exchange asks of
// the allocator does not grow with the reply, so memory does not follow
// what a slow client has not yet read.
TEST(ExchangeWithTarget, RelayedReplyOfKnownLengthTakesOnlyTheClientsBuffer) {
  ForEachDriver([](const char* driver) {
    SCOPED_TRACE(driver);
    for (const size_t length : {size_t{200} * 1024, size_t{1} << 20, size_t{8} << 20}) {
      SCOPED_TRACE(length);
      const std::string head = Ok + "Content-Length: " + std::to_string(length) + "\r\n\r\n";
      const std::string body(length, 'r');
      ScriptedTarget target(
          {ReadRequest(), SendBytes(head), Pause(50), SendBytes(body), WaitForClose(HoldOpen)});
      std::vector<size_t> sizes;
      const ExchangeRun run = RunWatched(target.Port(), &sizes);
      EXPECT_EQ(run.Outcome, ExchangeRelayed);
      EXPECT_TRUE(run.Written == head + body) << run.Written.size() << " bytes written";
      // The buffer may grow to its largest size on the way, once.
      size_t asked = 0;
      for (const size_t size : sizes) asked += size;
      EXPECT_LT(asked, size_t{2} * MaxClientBufferBytes + 256 * 1024);
    }
  });
}

// Where the reply may not be relayed (the target test reads it only to see
// that one came), it is held; once the head has announced a length within
// the limit, the buffer takes that length at once: growing it step by step
// copied the reply held so far at every step (about the reply's size again
// in all) and left blocks of every size behind in the allocator.
TEST(ExchangeWithTarget, AnnouncedLengthIsReservedOnceAfterTheHeader) {
  for (const size_t length : {size_t{100} * 1024, size_t{1} << 20, size_t{8} << 20}) {
    SCOPED_TRACE(length);
    const std::string head = Ok + "Content-Length: " + std::to_string(length) + "\r\n\r\n";
    const std::string body(length, 'r');
    ScriptedTarget target(
        {ReadRequest(), SendBytes(head), Pause(50), SendBytes(body), WaitForClose(HoldOpen)});
    ForwardSettings settings = TestSettings(target.Port(), 30);
    FakeRequest channel(&settings);
    std::vector<size_t> sizes;
    ExchangeResult result;
    {
      AllocationWatch watch;
      result = ExchangeWithTarget(&channel, Get, static_cast<int32_t>(strlen(Get)), false);
      sizes = watch.Sizes();
    }
    ASSERT_EQ(result.Outcome, ExchangeHeld);
    EXPECT_TRUE(std::string(result.Reply, static_cast<size_t>(result.ReplyLength)) == head + body);
    ReleaseExchange(&result);
    size_t asked = 0;
    for (const size_t size : sizes) asked += size;
    EXPECT_LT(asked, length + 64 * 1024);
  }
}

TEST(ExchangeWithTarget, ReplyThatCannotGrowFailsWithoutALogLine) {
  ScriptedTarget target(
      {ReadRequest(), SendBytes(Ok + "Content-Length: 2\r\n\r\nok"), WaitForClose(HoldOpen)});
  ExchangeRun run;
  int refused;
  {
    // Results are carried out of this block, so that the refusal of memory is over before they are
    // checked.
    AllocationWatch noMemory(0);
    run = RunExchange(target.Port(), 30);
    refused = noMemory.Refused();
  }
  // Without this check the test could pass on a failure that had nothing to do with memory.
  EXPECT_GT(refused, 0);
  EXPECT_FALSE(run.Replied);
  EXPECT_EQ(run.Length, 0);
  EXPECT_EQ(run.Log, SentLog());
  EXPECT_LT(run.Seconds, Prompt);
}

TEST(ExchangeWithTarget, RefusedConnectionLogsTheSystemErrorCode) {
  const ExchangeRun run = RunExchange(RefusedLoopbackPort(), 30);
  EXPECT_FALSE(run.Replied);
  EXPECT_EQ(run.Length, 0);
  // The whole log is compared, so a "Connected" line or a second event after the refusal would
  // fail the test too.
  EXPECT_EQ(run.Log, "Connection error: " + std::to_string(ECONNREFUSED) + "\n");
}

TEST(ExchangeWithTarget, NoSocketLogsTheCodeAndAnEmptyLine) {
  SocketServices noSockets = PlatformSocketServices;
  noSockets.Open = [](uint8_t) -> PlatformSocket {
    errno = EMFILE;
    return PlatformInvalidSocket;
  };
  ScopedSocketServices installed(&noSockets);
  const ExchangeRun run = RunExchange(RefusedLoopbackPort(), 30);
  EXPECT_FALSE(run.Replied);
  EXPECT_EQ(run.Log, "No socket: " + std::to_string(EMFILE) + "\n\n");
}

// A send that fails ends sending; with no reply the log names that send's
// own code, not one left by an earlier call.
std::atomic<int> SendCalls{0};

TEST(ExchangeWithTarget, FailedSendLogsItsOwnCodeAndSendsNoMore) {
  SocketServices failing = PlatformSocketServices;
  failing.Send = [](PlatformSocket socket, const void* data, int32_t length) -> int32_t {
    // The short count tells the exchange that half is still to go, so it has to call again; that
    // second call is the one that fails.
    if (SendCalls++ == 0) return PlatformSocketSend(socket, data, length / 2);
    errno = EPIPE;
    return -1;
  };
  ScopedSocketServices installed(&failing);
  // Cleared here as well as at its definition, so that the test also holds when it is repeated in
  // one process.
  SendCalls = 0;
  // These are 36 bytes, so the target ends up with the first 18: the request line up to and
  // including its CR.
  const std::string request = "GET /abc HTTP/1.0\r\nX: 1234567890\r\n\r\n";
  ScriptedTarget target({ReadRequest(300)});
  const ExchangeRun run = RunExchange(target.Port(), 30, request);
  EXPECT_FALSE(run.Replied);
  EXPECT_EQ(run.Log, "\tConnected\nSend error: " + std::to_string(EPIPE) + "\n");
  // Exactly two calls: one that sent half and one that failed. A third would mean the exchange
  // kept sending after the error.
  EXPECT_EQ(SendCalls.load(), 2);
  EXPECT_LT(run.Seconds, Prompt);
  target.Finish();
  EXPECT_EQ(target.Received(), request.substr(0, request.size() / 2));
}

TEST(ExchangeWithTarget, EveryPathClosesItsSocket) {
  SocketServices shortSend = PlatformSocketServices;
  // A request sent this way never gets out whole: of 18 bytes the first call sends 17, and a call
  // for the last one asks the system to send 0.
  shortSend.Send = [](PlatformSocket socket, const void* data, int32_t length) {
    return PlatformSocketSend(socket, data, length - 1);
  };
  const uint16_t refused = RefusedLoopbackPort();  // its socket is held for good
  // Taken after the refused port is set up, whose socket stays open and would otherwise count as a
  // leak. The paths that follow are a reply, a refused connection, a reset, an expired deadline,
  // an impossible length and a failed send.
  const int before = OpenDescriptors();
  {
    // Each target lives in its own block so that its sockets are gone before the final count.
    ScriptedTarget target({ReadRequest(), SendBytes(Ok + "Content-Length: 2\r\n\r\nok")});
    EXPECT_TRUE(RunExchange(target.Port(), 30).Replied);
  }
  EXPECT_FALSE(RunExchange(refused, 30).Replied);
  {
    ScriptedTarget target({ReadRequest(), ResetConnection()});
    EXPECT_FALSE(RunExchange(target.Port(), 30).Replied);
  }
  {
    ScriptedTarget target({ReadRequest(), WaitForClose(HoldOpen)});
    EXPECT_FALSE(RunExchange(target.Port(), 0).Replied);
  }
  {
    ScriptedTarget target(
        {ReadRequest(), SendBytes(Ok + "Content-Length: -1\r\n\r\n"), WaitForClose(HoldOpen)});
    EXPECT_FALSE(RunExchange(target.Port(), 30).Replied);
  }
  {
    ScopedSocketServices installed(&shortSend);
    ScriptedTarget target({ReadRequest(300)});
    EXPECT_FALSE(RunExchange(target.Port(), 30).Replied);
  }
  EXPECT_EQ(OpenDescriptors(), before);
}

TEST(ExchangeWithTarget, ConcurrentExchangesEachGetTheirOwnReply) {
  const std::string reply = Ok + "Content-Length: 5\r\n\r\nhello";
  // The target takes two connections. The 200 ms before each reply keep both exchanges under way
  // at the same time.
  ScriptedTarget target({ReadRequest(), Pause(200), SendBytes(reply), WaitForClose(HoldOpen)}, 2);
  ExchangeRun runs[2];
  // Each thread writes only its own element, and the join comes before either is read, so the
  // results need no lock.
  std::thread other([&] { runs[1] = RunExchange(target.Port(), 30, "GET /1 HTTP/1.0\r\n\r\n"); });
  runs[0] = RunExchange(target.Port(), 30, "GET /0 HTTP/1.0\r\n\r\n");
  other.join();
  for (const ExchangeRun& run : runs) {
    EXPECT_EQ(run.Reply, reply);
    EXPECT_EQ(run.Log, SentLog());
    EXPECT_LT(run.Seconds, Prompt);  // neither waited for the other
  }
  target.Finish();
  EXPECT_EQ(target.Accepted(), 2u);
}

// A socket the system will not switch to non-blocking (a refused FIONBIO on
// Windows) receives by waiting for data. The exchange then waits for
// readability before every receive, so a target that stops sending after
// part of its reply still meets the deadline instead of holding a receive.
TEST(ExchangeWithTarget, SocketThatStaysBlockingStillMeetsTheDeadline) {
  SocketServices blocking = PlatformSocketServices;
  // Reports the refusal and leaves the socket untouched, so it really is in blocking mode for the
  // rest of the exchange.
  blocking.SetNonBlocking = [](PlatformSocket, bool) { return false; };
  blocking.Receive = [](PlatformSocket socket, void* buffer, int32_t size) {
    ssize_t received;
    do {
      // With no flags this receive sleeps until data comes, so calling it without first waiting
      // for readability would hang past the deadline. An interruption by a signal is repeated, so
      // that it is not taken for a failed connection.
      received = recv(static_cast<int>(socket), buffer, static_cast<size_t>(size), 0);
    } while (received < 0 && errno == EINTR);
    return received < 0 ? -1 : static_cast<int32_t>(received);
  };
  ScopedSocketServices installed(&blocking);
  // One target stops inside the body, after 4 of 10 bytes, the other inside the header. Both leave
  // a partly received reply, where one receive too many would block.
  const std::vector<TargetStep> scripts[] = {
      {ReadRequest(), SendBytes(Ok + "Content-Length: 10\r\n\r\nhalf"), WaitForClose(HoldOpen)},
      {ReadRequest(), SendBytes(Ok), Pause(100), SendBytes("X-More: 1\r\n"),
       WaitForClose(HoldOpen)},
  };
  for (const std::vector<TargetStep>& script : scripts) {
    // The step at index 1 must be one that sends, since its bytes name the case.
    SCOPED_TRACE(script[1].Bytes);
    ScriptedTarget target(script);
    const ExchangeRun run = RunExchange(target.Port(), 1);
    EXPECT_FALSE(run.Replied);
    EXPECT_EQ(run.Log, SentLog("Timeout"));
    EXPECT_GE(run.Seconds, 0.9);
    EXPECT_LE(run.Seconds, 1.8);
  }
  // And a reply that arrives whole is still taken.
  ScriptedTarget target(
      {ReadRequest(), SendBytes(Ok + "Content-Length: 2\r\n\r\nok"), WaitForClose(HoldOpen)});
  // The target holds the connection for up to 3 s after the reply, so ending within 1.5 s shows
  // that no further receive is tried once the length is reached.
  const ExchangeRun run = RunExchange(target.Port(), 5);
  EXPECT_EQ(run.Reply, Ok + "Content-Length: 2\r\n\r\nok");
  EXPECT_LT(run.Seconds, Prompt);
}

// A wait that keeps saying the socket is ready while a receive finds
// nothing (a spurious wake-up) brings no more time: the deadline holds.
TEST(ExchangeWithTarget, WaitThatKeepsWakingStillMeetsTheDeadline) {
  SocketServices waking = PlatformSocketServices;
  waking.Wait = [](PlatformSocket, uint32_t events, int32_t milliseconds) {
    struct timespec pause = {0, (milliseconds > 5 ? 5 : milliseconds) * 1000000L};
    nanosleep(&pause, nullptr);
    return events;
  };
  ScopedSocketServices installed(&waking);
  ScriptedTarget target(
      {ReadRequest(), SendBytes(Ok + "Content-Length: 10\r\n\r\nhalf"), WaitForClose(HoldOpen)});
  const ExchangeRun run = RunExchange(target.Port(), 1);
  EXPECT_FALSE(run.Replied);
  EXPECT_EQ(run.Log, SentLog("Timeout"));
  EXPECT_GE(run.Seconds, 0.9);
  EXPECT_LE(run.Seconds, 1.8);
}

// Only the system's would-block number is folded; every other code, the
// system's "no error" included, reaches the poll decision and the log as the
// system numbers it. (Here the system's would-block number is already 11;
// the fold of Windows' own number shows under Wine, where a reply that
// arrives in pieces polls into it.)
TEST(SocketErrorCode, EveryCodeButWouldBlockPassesUnchanged) {
  // Static because the lambda below captures nothing and so can only reach a variable with static
  // storage.
  static int32_t code;
  SocketServices fixed = PlatformSocketServices;
  fixed.LastError = []() { return code; };
  ScopedSocketServices installed(&fixed);
  // 10035 is the would-block number of Windows. On this system it is just another code, so it has
  // to come through unchanged like the rest.
  for (const int32_t system : {0, ECONNRESET, ECONNREFUSED, ETIMEDOUT, EPIPE, 10035}) {
    SCOPED_TRACE(system);
    code = system;
    // Asked with 0 and with 1, since the argument must make no difference to these codes.
    EXPECT_EQ(SocketErrorCode(0), system);
    EXPECT_EQ(SocketErrorCode(1), system);
  }
}
