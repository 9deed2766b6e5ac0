// The exchange's state machine on its own, driven by a fake seam in memory:
// a target that hands out its reply in chosen pieces, a client whose writes
// complete when the test says, a clock that moves only with the events.
// Every case runs without sockets and without sleeping.
#include "exchange/exchange_machine.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "support/fake_request.h"

namespace {

const char Get[] = "GET / HTTP/1.0\r\n\r\n";
const std::string Ok = "HTTP/1.0 200 OK\r\n";

// What the fake seam does, and when.
struct Seam {
  std::string Reply;           // the target's bytes
  std::vector<size_t> Pieces;  // sizes of successive receives (the last repeats); empty: all
  bool Closes = true;          // the target closes after its bytes (else stays silent)
  bool Reused = false;         // the connection comes from the pool
  bool StaleReused = false;    // the pooled connection closes before any byte
  int FailAt = -1;             // the completion of this number (from 0) is turned into...
  enum FailureKind { TargetCloses, TargetResets, TimerFires, ClientLeaves };
  FailureKind Failure = TargetCloses;
  bool ReceiveFirst = false;   // a receive completes before a send that is outstanding
  std::string Body;            // the request body the client sends after the request's bytes
  std::vector<size_t> BodyPieces;
  int64_t BodyLength = -1;     // the length announced (-1: the body's size)
  int ClientStallsAfter = -1;  // client writes after this many never complete (-1: none)
  int64_t ClientWriteMs = 0;   // how long each client write takes, from the write numbered
  int ClientSlowFrom = 0;      // ... this (from 0) on; the ones before end at once
  bool TargetFirst = false;    // a receive completes before a client operation outstanding
};

struct Result {
  MachineOutcome Outcome = MachineFailed;
  ConnectionFate Fate = FateNone;
  std::string Sent;     // what reached the target, over every connection
  std::string Written;  // what reached the client after the head
  std::string Head;     // the head handed to the header call
  std::string Held;     // a held reply
  std::string Log;
  int Connects = 0;
  int Completions = 0;
  int64_t Buffered = 0;  // the most client bytes received and not yet written
  int64_t LargestWrite = 0;
  int32_t LastCapacity = 0;  // the client buffer's size at the last write
  bool Finished = false;
};

// Plays the machine against the seam until it finishes (bounded in steps).
Result Play(const ForwardSettings& settings, const std::string& request, const Seam& seam,
            bool mayRelay = true) {
  Result r;
  ExchangeMachine m;
  ExchangeSetup setup = {&settings, request.data(), static_cast<int32_t>(request.size()),
                         seam.BodyLength >= 0 ? seam.BodyLength : static_cast<int64_t>(seam.Body.size()),
                         mayRelay, nullptr, 0};
  StartExchangeMachine(&m, setup);
  int64_t now = 1000;
  size_t replyAt = 0, receives = 0, bodyAt = 0, bodyReads = 0;
  int writes = 0;
  bool sendOut = false, receiveOut = false, timerOn = false, stale = false, connected = false;
  int64_t sendLength = 0;
  char* receiveBuffer = nullptr;
  int64_t receiveRoom = 0;
  // One client operation at a time: its completion event, ready to go.
  bool clientOut = false;
  ExchangeEvent clientDone = {};
  std::vector<ExchangeEvent> ready;
  ready.push_back({EventBegin, now, 0, false});

  for (int step = 0; step < 200000 && !r.Finished; ++step) {
    ExchangeEvent e;
    const bool stalled = seam.ClientStallsAfter >= 0 && writes > seam.ClientStallsAfter;
    if (!ready.empty()) {
      e = ready.front();
      ready.erase(ready.begin());
    } else {
      // Which outstanding operation completes next.
      const bool targetHasMore = replyAt < seam.Reply.size() || seam.Closes || stale;
      const int number = r.Completions++;
      if (number == seam.FailAt && (connected || seam.Failure == Seam::TimerFires)) {
        switch (seam.Failure) {
          case Seam::TimerFires:
            e = {EventTimerFired, now, 0, false};
            break;
          case Seam::ClientLeaves:
            // The outstanding client operation fails (the header call
            // refused), or the client is seen to go while none is.
            e = {EventClientGone, now, 0, false};
            if (clientOut) {
              e = clientDone;
              e.Result = clientDone.Kind == EventHeadWritten ? 2 : -1;
            }
            clientOut = false;
            break;
          case Seam::TargetCloses:
          case Seam::TargetResets:
            if (!receiveOut) {
              e = {EventTimerFired, now, 0, false};
            } else {
              receiveOut = false;
              e = {EventReceived, now, seam.Failure == Seam::TargetCloses ? 0 : -ECONNRESET,
                   false};
            }
            break;
        }
        if (e.Kind == EventTimerFired && !timerOn) continue;
        if (e.Kind == EventTimerFired) timerOn = false;
      } else if (clientOut && !stalled &&
                 !(seam.TargetFirst && receiveOut && replyAt < seam.Reply.size())) {
        e = clientDone;
        clientOut = false;
        if (e.Kind == EventClientWritten && writes > seam.ClientSlowFrom) now += seam.ClientWriteMs;
      } else if (sendOut && !(seam.ReceiveFirst && receiveOut && targetHasMore)) {
        e = {EventSent, now, sendLength, false};
        sendOut = false;
      } else if (receiveOut && targetHasMore) {
        receiveOut = false;
        ++receives;
        if (stale) {
          e = {EventReceived, now, 0, false};
        } else if (replyAt < seam.Reply.size()) {
          size_t piece = seam.Reply.size() - replyAt;
          if (!seam.Pieces.empty()) {
            const size_t wanted = seam.Pieces[std::min(receives - 1, seam.Pieces.size() - 1)];
            piece = std::min(piece, wanted);
          }
          piece = std::min(piece, static_cast<size_t>(receiveRoom));
          memcpy(receiveBuffer, seam.Reply.data() + replyAt, piece);
          replyAt += piece;
          e = {EventReceived, now, static_cast<int64_t>(piece), false};
        } else {
          e = {EventReceived, now, 0, false};
        }
      } else if (clientOut && stalled) {
        // Nothing else can happen: the stalled client leaves.
        e = {EventClientWritten, now, -1, false};
        clientOut = false;
      } else if (timerOn) {
        timerOn = false;
        now += 100000;
        e = {EventTimerFired, now, 0, false};
      } else {
        ADD_FAILURE() << "nothing outstanding and not finished";
        break;
      }
    }
    now += 1;
    e.Now = now;
    const ExchangeActions actions = ReactToExchangeEvent(&m, e);
    for (int i = 0; i < actions.Count; ++i) {
      const ExchangeAction& a = actions.Items[i];
      switch (a.Kind) {
        case ActionConnect:
          ++r.Connects;
          connected = true;
          stale = a.Reuse && seam.StaleReused && r.Connects == 1;
          ready.push_back({EventConnected, now, 0, a.Reuse && (seam.Reused || stale)});
          break;
        case ActionSend:
          EXPECT_FALSE(sendOut);
          r.Sent.append(a.Data, static_cast<size_t>(a.Length));
          sendOut = true;
          sendLength = a.Length;
          break;
        case ActionReceive:
          EXPECT_FALSE(receiveOut);
          EXPECT_GT(a.Length, 0);
          receiveOut = true;
          receiveBuffer = a.Buffer;
          receiveRoom = a.Length;
          break;
        case ActionStartTimer:
          timerOn = true;
          break;
        case ActionCancelTimer:
          timerOn = false;
          break;
        case ActionWriteClient:
          EXPECT_FALSE(clientOut);
          r.Written.append(a.Data, static_cast<size_t>(a.Length));
          r.LargestWrite = std::max<int64_t>(r.LargestWrite, a.Length);
          r.LastCapacity = m.Capacity;
          ++writes;
          clientOut = true;
          clientDone = {EventClientWritten, now, a.Length, false};
          break;
        case ActionWriteHead:
          EXPECT_FALSE(clientOut);
          r.Head.assign(a.Data, static_cast<size_t>(a.Length));
          clientOut = true;
          clientDone = {EventHeadWritten, now, 0, false};
          break;
        case ActionReadBody: {
          EXPECT_FALSE(clientOut);
          size_t piece = std::min(static_cast<size_t>(a.Length), seam.Body.size() - bodyAt);
          if (!seam.BodyPieces.empty()) {
            piece = std::min(piece,
                             seam.BodyPieces[std::min(bodyReads, seam.BodyPieces.size() - 1)]);
          }
          ++bodyReads;
          memcpy(a.Buffer, seam.Body.data() + bodyAt, piece);
          bodyAt += piece;
          clientOut = true;
          clientDone = {EventBodyRead, now, static_cast<int64_t>(piece), false};
          break;
        }
        case ActionLog:
          r.Log.append(a.Data, static_cast<size_t>(a.Length));
          break;
        case ActionCloseConnection:
          sendOut = receiveOut = stale = false;
          break;
        case ActionReportTarget:
          break;
        case ActionFinish:
          r.Finished = true;
          r.Outcome = a.Outcome;
          r.Fate = a.Fate;
          break;
      }
    }
    // Bytes the machine took from the target and has not yet given the client.
    if (m.Streaming && !m.Draining) r.Buffered = std::max<int64_t>(r.Buffered, m.Used);
  }
  EXPECT_TRUE(r.Finished);
  if (r.Outcome == MachineHeld) {
    int32_t length = 0;
    char* held = ExchangeMachineTakeReply(&m, &length);
    if (held != nullptr) {
      r.Held.assign(held, static_cast<size_t>(length));
      EXPECT_EQ(held[length], '\0');
      free(held);
    }
  }
  EndExchangeMachine(&m);
  return r;
}

ForwardSettings Settings(RelayMode relay, uint32_t limit, bool keep = false) {
  ForwardSettings settings = TestSettings(8080, 30);
  settings.Relay = relay;
  settings.BufferLimit = limit;
  settings.TargetKeepAlive = keep ? 1 : 0;
  return settings;
}

std::string Pattern(size_t count) {
  std::string text(count, 'a');
  for (size_t i = 0; i < count; ++i) text[i] = static_cast<char>('a' + i % 26);
  return text;
}

const std::string SentOnly = "\tConnected\n\tData sent\n";

// A reply, how the machine must end it, and what the client or the caller
// gets, whatever the pieces it arrives in.
struct ReplyCase {
  const char* name;
  RelayMode relay;
  uint32_t limit;
  bool keep;
  const char* request;
  std::string reply;
  bool closes;
  MachineOutcome outcome;
  std::string held;     // MachineHeld: the reply held
  std::string head;     // Relay=Headers relayed: the head given to the header call
  std::string written;  // relayed: what the client got after the head
  ConnectionFate fate;
  std::string log;
  // The pieces at most this long (0: two pieces cut anywhere).
  // A chunked reply that arrives whole is held whatever its size, so the
  // relayed ones come in short pieces.
  size_t most = 0;
  bool writtenPrefix = false;  // written: what the client got is a beginning of it
};

std::vector<ReplyCase> ReplyCases() {
  const std::string body = Pattern(300);
  const std::string withLength = Ok + "Content-Length: 300\r\n\r\n";
  const std::string k11 = "HTTP/1.1 200 OK\r\n";
  const std::string chunkedHead = k11 + "Transfer-Encoding: chunked\r\n\r\n";
  const std::string chunked = "a\r\n" + body.substr(0, 10) + "\r\n122\r\n" + body.substr(10) +
                              "\r\n0\r\n\r\n";
  return {
      {"held with a length, bytes after it dropped", RelayRaw, 100000, false, Get,
       withLength + body + "EXTRA", false, MachineHeld, withLength + body, "", "", FateHold,
       SentOnly},
      {"held until the close", RelayRaw, 100000, false, Get, Ok + "\r\n" + body, true,
       MachineHeld, Ok + "\r\n" + body, "", "", FateHold, SentOnly},
      {"interim replies dropped", RelayRaw, 100000, false, Get,
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early\r\n\r\n" + withLength + body, false,
       MachineHeld, withLength + body, "", "", FateHold, SentOnly},
      {"the reply to HEAD ends with its head", RelayRaw, 100000, false, "HEAD / HTTP/1.0\r\n\r\n",
       withLength, false, MachineHeld, withLength, "", "", FateHold, SentOnly},
      {"held chunked on a kept connection: decoded, framed by its length, pooled", RelayHeaders,
       100000, true, Get, chunkedHead + chunked, false, MachineHeld,
       k11 + "Content-Length: 300\r\n\r\n" + body, "", "", FatePool, SentOnly},
      {"held chunked with Relay=Raw: checked, kept as it came", RelayRaw, 100000, false, Get,
       chunkedHead + chunked + "EXTRA", false, MachineHeld, chunkedHead + chunked, "", "",
       FateHold, SentOnly},
      {"relayed raw with a length, exactly its length", RelayRaw, 100, false, Get,
       withLength + body + "EXTRA", false, MachineRelayed, "", "", withLength + body, FateClose,
       SentOnly},
      {"relayed raw until the close", RelayRaw, 100, false, Get, Ok + "\r\n" + body, true,
       MachineRelayed, "", "", Ok + "\r\n" + body, FateClose, SentOnly},
      {"relayed through the header call on a kept connection, pooled", RelayHeaders, 100, true,
       Get, "HTTP/1.1 200 OK\r\nContent-Length: 300\r\n\r\n" + body, false, MachineRelayed, "",
       "HTTP/1.1 200 OK\r\nContent-Length: 300\r\n\r\n", body, FatePool, SentOnly},
      {"relayed chunked, decoded, pooled", RelayHeaders, 100, true, Get, chunkedHead + chunked,
       false, MachineRelayed, "", chunkedHead, body, FatePool, SentOnly, 50},
      // An event stream is relayed as it comes whatever the limit.
      {"an event stream until the close: relayed, not held", RelayRaw, 100000, false, Get,
       Ok + "Content-Type: text/event-stream\r\n\r\n" + body, true, MachineRelayed, "", "",
       Ok + "Content-Type: text/event-stream\r\n\r\n" + body, FateClose, SentOnly},
      {"a chunked event stream with a parameter: relayed decoded, pooled", RelayHeaders, 100000,
       true, Get, k11 + "Content-Type: Text/Event-Stream; charset=utf-8\r\nTransfer-Encoding: chunked\r\n\r\n" +
       chunked, false, MachineRelayed, "",
       k11 + "Content-Type: Text/Event-Stream; charset=utf-8\r\nTransfer-Encoding: chunked\r\n\r\n", body,
       FatePool, SentOnly, 50},
      {"another type that begins alike is held", RelayRaw, 100000, false, Get,
       Ok + "Content-Type: text/event-streams\r\n\r\n" + body, true, MachineHeld,
       Ok + "Content-Type: text/event-streams\r\n\r\n" + body, "", "", FateHold, SentOnly},
      {"too large without leave to relay", RelayRaw, 100, false, Get, withLength + body, false,
       MachineUnheld, "", "", "", FateClose, SentOnly},
      {"cut by the close while relayed", RelayRaw, 100, false, Get,
       withLength + body.substr(0, 200), true, MachineCut, "", "", withLength + body.substr(0, 200),
       FateClose, SentOnly + "\tNetwork error\n"},
      // What of the last chunk reached the client depends on the pieces:
      // never more than came before the fault.
      {"a malformed chunk while relayed: cut, the piece not relayed", RelayHeaders, 100, false,
       Get, chunkedHead + "c8\r\n" + body.substr(0, 200) + "\r\nzz\r\n", false, MachineCut, "",
       chunkedHead, body.substr(0, 200), FateClose,
       SentOnly + "\tReply refused: bad chunked coding\n\tNetwork error\n", 50, true},
      {"a refused head", RelayRaw, 100000, false, Get, "HTTP/1.0 200 OK\nX: 1\n\n", false,
       MachineFailed, "", "", "", FateClose,
       SentOnly + "\tReply refused: bad line end or NUL in the head\n\tNetwork error\n"},
      {"closed inside the head", RelayRaw, 100000, false, Get, Ok + "X: 1\r\n", true,
       MachineFailed, "", "", "", FateClose, SentOnly + "\tNetwork error\n"},
  };
}

// The outcome, bytes and log of a reply do not depend on how it is cut
// into receives: two pieces cut at every place, and byte by byte.
TEST(ExchangeMachine, EveryByteSplitOfTheReplyEndsTheSame) {
  for (const ReplyCase& c : ReplyCases()) {
    SCOPED_TRACE(c.name);
    const ForwardSettings settings = Settings(c.relay, c.limit, c.keep);
    std::vector<std::vector<size_t>> splits = {{1}};
    if (c.most == 0) splits.push_back({});
    const size_t firstMost = c.most != 0 ? c.most : c.reply.size() - 1;
    for (size_t at = 1; at <= firstMost; ++at) {
      splits.push_back({at, c.most != 0 ? c.most : c.reply.size()});
    }
    for (const std::vector<size_t>& pieces : splits) {
      SCOPED_TRACE(pieces.empty() ? 0 : pieces[0]);
      Seam seam;
      seam.Reply = c.reply;
      seam.Pieces = pieces;
      seam.Closes = c.closes;
      const Result r = Play(settings, c.request, seam, c.outcome != MachineUnheld);
      ASSERT_EQ(r.Outcome, c.outcome);
      EXPECT_EQ(r.Held, c.held);
      if (c.writtenPrefix) {
        EXPECT_EQ(r.Written, c.written.substr(0, r.Written.size()));
      } else {
        EXPECT_EQ(r.Written, c.written);
      }
      EXPECT_EQ(r.Head, c.head);
      EXPECT_EQ(r.Fate, c.fate);
      EXPECT_EQ(r.Log, c.log);
      EXPECT_EQ(r.Sent, c.request);
    }
  }
}

// A failure at each completion of the exchange in turn: the timer, the
// target's close or reset, the client's departure. Whatever the step, the
// exchange finishes; a connection is never pooled after a failure; nothing
// is written after the client has gone; and a failure once relaying began
// cuts the client connection.
TEST(ExchangeMachine, FailureAtEachStepEndsTheExchange) {
  const std::string body = Pattern(5000);
  const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 5000\r\n\r\n" + body;
  const Seam::FailureKind failures[] = {Seam::TimerFires, Seam::TargetCloses, Seam::TargetResets,
                                    Seam::ClientLeaves};
  for (const uint32_t limit : {100000u, 100u}) {
    for (const Seam::FailureKind failure : failures) {
      SCOPED_TRACE(static_cast<int>(failure));
      SCOPED_TRACE(limit);
      const ForwardSettings settings = Settings(RelayHeaders, limit, true);
      for (int at = 0; at < 40; ++at) {
        SCOPED_TRACE(at);
        SCOPED_TRACE(failure);
        Seam seam;
        seam.Reply = reply;
        seam.Pieces = {700};
        seam.Closes = false;
        seam.FailAt = at;
        seam.Failure = failure;
        const Result r = Play(settings, Get, seam);
        ASSERT_TRUE(r.Finished);
        const bool whole = r.Outcome == MachineHeld || r.Outcome == MachineRelayed;
        if (whole) {
          EXPECT_EQ(r.Log, SentOnly);
          EXPECT_EQ(r.Outcome == MachineHeld ? r.Held : r.Written,
                    r.Outcome == MachineHeld ? reply : body);
          continue;
        }
        EXPECT_NE(r.Fate, FatePool);
        if (failure == Seam::ClientLeaves) {
          // The client's departure only counts once the client is written to.
          EXPECT_TRUE(r.Outcome == MachineCut || r.Outcome == MachineFailed);
          EXPECT_EQ(r.Log.find("Timeout"), std::string::npos);
        } else if (failure == Seam::TimerFires) {
          EXPECT_TRUE(r.Log == "Connection error: " + std::to_string(PlatformTimedOut) + "\n" ||
                      r.Log == "\tConnected\nSend error: " + std::to_string(PlatformTimedOut) + "\n" ||
                      r.Log == SentOnly + "\tTimeout\n")
              << r.Log;
        } else {
          // A reset seen before the request is all sent is a failure to send.
          EXPECT_TRUE(r.Log == SentOnly + "\tNetwork error\n" ||
                      (failure == Seam::TargetResets &&
                       r.Log == "\tConnected\nSend error: " + std::to_string(ECONNRESET) + "\n"))
              << r.Log;
        }
        EXPECT_EQ(r.Outcome == MachineCut, !r.Head.empty() && limit == 100u);
        EXPECT_EQ(r.Written, body.substr(0, r.Written.size()));
      }
    }
  }
}

// A target that answers before it has taken the whole request: its reply is
// held, and the connection is not pooled, since the target would read the
// next request as the rest of this one.
TEST(ExchangeMachine, ReplyBeforeTheRequestIsSentIsHeldAndNotPooled) {
  const std::string reply = "HTTP/1.1 413 Too Large\r\nContent-Length: 4\r\n\r\nbig!";
  const ForwardSettings settings = Settings(RelayHeaders, 100000, true);
  Seam seam;
  seam.Reply = reply;
  seam.Closes = false;
  seam.ReceiveFirst = true;
  const Result r = Play(settings, "POST / HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc", seam);
  EXPECT_EQ(r.Outcome, MachineHeld);
  EXPECT_EQ(r.Held, reply);
  EXPECT_EQ(r.Fate, FateHold);
  EXPECT_EQ(r.Log, "\tConnected\n");
  // Sent in the other order, the same reply lets the connection be pooled.
  seam.ReceiveFirst = false;
  EXPECT_EQ(Play(settings, "POST / HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc", seam).Fate, FatePool);
}

// A kept connection that closes before any byte of a reply: a GET goes once
// more on a fresh connection, a POST fails.
TEST(ExchangeMachine, StaleKeptConnectionIsRetriedOnlyForIdempotentRequests) {
  const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
  const ForwardSettings settings = Settings(RelayHeaders, 100000, true);
  for (const bool idempotent : {true, false}) {
    SCOPED_TRACE(idempotent);
    const std::string request =
        idempotent ? "GET / HTTP/1.1\r\n\r\n" : "POST / HTTP/1.1\r\nContent-Length: 1\r\n\r\nx";
    Seam seam;
    seam.Reply = reply;
    seam.Closes = false;
    seam.StaleReused = true;
    const Result r = Play(settings, request, seam);
    if (idempotent) {
      EXPECT_EQ(r.Outcome, MachineHeld);
      EXPECT_EQ(r.Connects, 2);
      EXPECT_EQ(r.Sent, request + request);
      EXPECT_EQ(r.Log,
                "\tReused connection\n\tData sent\n\tReused connection lost\n\tConnected\n\tData "
                "sent\n");
    } else {
      EXPECT_EQ(r.Outcome, MachineFailed);
      EXPECT_EQ(r.Connects, 1);
      EXPECT_EQ(r.Fate, FateNone);
      EXPECT_EQ(r.Log, "\tReused connection\n\tData sent\n\tReused connection lost\n\tNetwork error\n");
    }
  }
}

// A client that does not take what is written: the machine stops reading
// the target once its client buffer is full, with one write outstanding.
TEST(ExchangeMachine, StalledClientStopsTheReadingOfTheTarget) {
  const std::string reply = Ok + "Content-Length: 4000000\r\n\r\n" + Pattern(4000000);
  const ForwardSettings settings = Settings(RelayRaw, 1000);
  Seam seam;
  seam.Reply = reply;
  seam.Pieces = {1000};
  seam.Closes = false;
  seam.ClientStallsAfter = 1;  // the held bytes' write, then none
  const Result r = Play(settings, Get, seam);
  EXPECT_EQ(r.Outcome, MachineCut);
  EXPECT_EQ(r.Fate, FateClose);
  EXPECT_EQ(r.Buffered, ClientBufferBytes);
  // The target was read up to the limit held, then one client buffer more
  // (a piece is written, then the client stalls): not on to its end.
  EXPECT_LT(r.Completions, 2 * (1000 + ClientBufferBytes) / 1000);
}

// A reply held while it arrives goes to the client once its target pauses
// (the timer fires before the deadline), whatever step it has reached; the
// receive under way then may bring bytes past the reply's length, which the
// client never gets and which keep the connection from the pool.
TEST(ExchangeMachine, PauseRelaysTheHeldReplyAndBytesPastItsLengthStayOut) {
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n";
  const std::string reply = head + "0123456789";
  const ForwardSettings settings = Settings(RelayHeaders, 100000, true);
  int relayedOnPause = 0;
  for (int at = 0; at < 12; ++at) {
    SCOPED_TRACE(at);
    Seam seam;
    seam.Reply = reply + "EXTRA";
    seam.Pieces = {head.size(), 100};
    seam.Closes = false;
    seam.FailAt = at;
    seam.Failure = Seam::TimerFires;
    const Result r = Play(settings, Get, seam);
    ASSERT_TRUE(r.Finished);
    EXPECT_EQ(r.Written.find("EXTRA"), std::string::npos) << r.Written;
    EXPECT_EQ(r.Held.find("EXTRA"), std::string::npos) << r.Held;
    if (r.Outcome == MachineRelayed) {
      ++relayedOnPause;
      EXPECT_EQ(r.Head, head);
      EXPECT_EQ(r.Written, "0123456789");
      EXPECT_NE(r.Fate, FatePool);
    }
  }
  EXPECT_GT(relayedOnPause, 0);
}

// The client's buffer follows the client: it grows while the client takes
// each write at once and the target keeps it full, so that a fast client
// gets larger writes; it stays at its first size for a slow client, and
// goes back to it once a client that was fast turns slow. The bytes are the
// target's, in order, whatever the buffer's size on the way.
TEST(ExchangeMachine, ClientBufferGrowsForAFastClientAndShrinksForASlowOne) {
  const std::string reply = Ok + "Content-Length: 4000000\r\n\r\n" + Pattern(4000000);
  const ForwardSettings settings = Settings(RelayRaw, 1000);
  struct Case {
    const char* name;
    int64_t writeMs;
    int slowFrom;
    int64_t largestWrite;
    int32_t lastCapacity;
  };
  const Case cases[] = {
      {"fast client", 0, 0, MaxClientBufferBytes / 2, MaxClientBufferBytes},
      {"slow client", SlowWriteMs, 0, ClientBufferBytes / 2, ClientBufferBytes},
      {"fast, then slow", SlowWriteMs, 8, MaxClientBufferBytes / 2, ClientBufferBytes},
      {"neither fast nor slow", FastWriteMs + 1, 0, ClientBufferBytes / 2, ClientBufferBytes},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Seam seam;
    seam.Reply = reply;
    seam.Closes = false;
    seam.ClientWriteMs = c.writeMs;
    seam.ClientSlowFrom = c.slowFrom;
    seam.TargetFirst = true;
    const Result r = Play(settings, Get, seam);
    EXPECT_EQ(r.Outcome, MachineRelayed);
    EXPECT_TRUE(r.Written == reply) << r.Written.size() << " bytes written";
    EXPECT_EQ(r.LargestWrite, c.largestWrite);
    EXPECT_EQ(r.LastCapacity, c.lastCapacity);
    EXPECT_LE(r.Buffered, MaxClientBufferBytes);
  }
}

// Timeout: connecting and sending are bounded from the start, the held
// reply from the end of sending; a relayed reply for each receive, with no
// timer while the client's buffer is full.
TEST(ExchangeMachine, TimerRunsOnlyWhileTheTargetIsAwaited) {
  const ForwardSettings settings = Settings(RelayRaw, 100);
  ExchangeMachine m;
  const ExchangeSetup setup = {&settings, Get, static_cast<int32_t>(strlen(Get)), 0, true,
                               nullptr, 0};
  StartExchangeMachine(&m, setup);
  auto kinds = [](const ExchangeActions& a) {
    std::string text;
    for (int i = 0; i < a.Count; ++i) text += static_cast<char>('A' + a.Items[i].Kind);
    return text;
  };
  auto timerMs = [](const ExchangeActions& a) -> int64_t {
    for (int i = 0; i < a.Count; ++i)
      if (a.Items[i].Kind == ActionStartTimer) return a.Items[i].Milliseconds;
    return -1;
  };
  ExchangeActions a = ReactToExchangeEvent(&m, {EventBegin, 0, 0, false});
  EXPECT_EQ(timerMs(a), 30000);
  a = ReactToExchangeEvent(&m, {EventConnected, 10, 0, false});
  EXPECT_EQ(timerMs(a), -1);  // the same bound goes on for sending
  // The reply is watched for while the request goes out.
  char* buffer = nullptr;
  for (int i = 0; i < a.Count; ++i)
    if (a.Items[i].Kind == ActionReceive) buffer = a.Items[i].Buffer;
  ASSERT_NE(buffer, nullptr);
  a = ReactToExchangeEvent(&m, {EventSent, 20, static_cast<int64_t>(strlen(Get)), false});
  EXPECT_EQ(timerMs(a), 30000);  // the reply's own time starts
  const std::string reply = Ok + "Content-Length: 100000\r\n\r\n" + Pattern(200);
  memcpy(buffer, reply.data(), reply.size());
  a = ReactToExchangeEvent(&m, {EventReceived, 30, static_cast<int64_t>(reply.size()), false});
  // Relaying begins: the held bytes go to the client and the target waits.
  EXPECT_EQ(kinds(a), std::string(1, 'A' + ActionWriteClient) + static_cast<char>('A' + ActionCancelTimer));
  a = ReactToExchangeEvent(&m, {EventClientWritten, 40, static_cast<int64_t>(reply.size()), false});
  EXPECT_EQ(timerMs(a), 30000);  // a receive again, bounded by its own time
  a = ReactToExchangeEvent(&m, {EventTimerFired, 30040, 0, false});
  EXPECT_EQ(m.Finished, true);
  EndExchangeMachine(&m);
}

// A request body streamed from the client: every split of the body into
// reads reaches the target whole, after the request's head, and "Data sent"
// comes once, after the last byte; a body that ends early fails the
// exchange and the connection is not kept.
TEST(ExchangeMachine, RequestBodyStreamsAsItArrives) {
  const std::string head = "PUT /f HTTP/1.1\r\nContent-Length: 150000\r\n\r\n";
  const std::string body = Pattern(150000);
  const std::string reply = "HTTP/1.1 201 Created\r\nContent-Length: 0\r\n\r\n";
  const ForwardSettings settings = Settings(RelayHeaders, 100000, true);
  for (const size_t piece : {size_t{1} << 20, size_t{65536}, size_t{1000}, size_t{7}}) {
    SCOPED_TRACE(piece);
    Seam seam;
    seam.Reply = reply;
    seam.Closes = false;
    seam.Body = body;
    seam.BodyPieces = {piece};
    const Result r = Play(settings, head, seam);
    EXPECT_EQ(r.Outcome, MachineHeld);
    EXPECT_EQ(r.Sent.size(), head.size() + body.size());
    EXPECT_TRUE(r.Sent == head + body);
    EXPECT_EQ(r.Log, SentOnly);
    EXPECT_EQ(r.Fate, FatePool);
  }
  // The client ends its body after 100 of the 150000 bytes.
  Seam cut;
  cut.Reply = reply;
  cut.Closes = false;
  cut.Body = body.substr(0, 100);
  cut.BodyLength = 150000;
  const Result r = Play(settings, head, cut);
  EXPECT_EQ(r.Outcome, MachineFailed);
  EXPECT_EQ(r.Fate, FateClose);
  EXPECT_EQ(r.Sent, head + body.substr(0, 100));
  EXPECT_EQ(r.Log, "\tConnected\n\tBody cut short: 100 of 150000 bytes\n");
}

}  // namespace
