// The event loops of the platform layer against loopback servers: connect,
// send and receive, the system's errors, timers, cancelling, closing with
// handlers pending, and stopping with work pending.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "support/loop_results.h"
#include "support/scripted_target.h"

namespace {

const PlatformAddress Loopback = {PlatformIPv4, {127, 0, 0, 1}};

// One loop per test, so all handlers of a test run on a single thread and cannot overlap. The loop
// pointer is good only until TearDown stops the loops.
class EventLoop : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(PlatformLoopsStart(1));
    Loop = PlatformLoopNext();
    ASSERT_NE(Loop, nullptr);
  }
  // googletest calls this even after a failed ASSERT, so the loops stop before the next test
  // starts its own.
  void TearDown() override { PlatformLoopsStop(); }

  PlatformLoop* Loop = nullptr;
};

// The result of one operation started from the test's thread.
template <typename Start>
int64_t Await(Start start, int milliseconds = 5000) {
  // The handler writes into this local from the loop's thread while the caller blocks here.
  // Calling this from a handler would hold up the very loop it waits for.
  LoopResults results;
  start(&results);
  // INT64_MIN marks a timeout: it can be neither a byte count nor a negated system error.
  if (!results.WaitFor(1, milliseconds)) return INT64_MIN;
  return results.At(0);
}

// Gives 0 once connected, otherwise the negated system error.
int64_t Connect(PlatformLoopSocket* socket, uint16_t port) {
  return Await([&](LoopResults* r) {
    PlatformLoopConnect(socket, Loopback, port, RecordResult, r);
  });
}

// Receives until the peer closes or fails; the last result in *end.
std::string ReceiveAll(PlatformLoopSocket* socket, int64_t* end) {
  std::string received;
  char buffer[1000];
  // One receive at a time, so the buffer can be reused. The bound keeps a peer that never stops
  // sending from hanging the test; if it is reached, *end stays positive and a caller expecting 0
  // or an error fails.
  for (int i = 0; i < 10000; ++i) {
    *end = Await([&](LoopResults* r) {
      PlatformLoopReceive(socket, buffer, sizeof buffer, RecordResult, r);
    });
    if (*end <= 0) break;
    received.append(buffer, static_cast<size_t>(*end));
  }
  return received;
}

}  // namespace

TEST_F(EventLoop, ConnectsSendsAndReceivesUntilThePeerCloses) {
  const std::string request = "GET / HTTP/1.0\r\nHost: x\r\n\r\n";
  // Far longer than the 1000-byte buffer in ReceiveAll, so the reply takes at least 70 receives to
  // put together.
  const std::string reply(70000, 'r');
  ScriptedTarget target({ReadRequest(), SendBytes(reply), CloseConnection()});
  PlatformLoopSocket* socket = PlatformLoopSocketOpen(Loop);
  ASSERT_NE(socket, nullptr);
  EXPECT_EQ(Connect(socket, target.Port()), 0);
  EXPECT_EQ(Await([&](LoopResults* r) {
              PlatformLoopSend(socket, request.data(), request.size(), RecordResult, r);
            }),
            static_cast<int64_t>(request.size()));
  // Starts at a value that is not an orderly close, so the 0 checked below must come from the last
  // receive.
  int64_t end = -1;
  EXPECT_EQ(ReceiveAll(socket, &end), reply);
  EXPECT_EQ(end, 0);
  PlatformLoopSocketClose(socket);
  target.Finish();
  EXPECT_EQ(target.Received(), request);
}

TEST_F(EventLoop, HandlersRunOnTheLoopsOwnThread) {
  LoopResults results;
  PlatformLoopPost(Loop, RecordResult, &results);
  PlatformLoopTimer* timer = PlatformLoopTimerOpen(Loop);
  PlatformLoopTimerStart(timer, 1, RecordResult, &results);
  ASSERT_TRUE(results.WaitFor(2));
  // Both a post and an expired timer report 0, so it does not matter which handler ran first.
  EXPECT_EQ(results.Values, (std::vector<int64_t>{0, 0}));
  EXPECT_NE(results.Threads[0], std::this_thread::get_id());
  // The fixture starts a single loop, so a posted handler and a timer handler must share its
  // thread.
  EXPECT_EQ(results.Threads[0], results.Threads[1]);
  PlatformLoopTimerClose(timer);
}

// Failures come as the negated system error number, never as a cancellation.
TEST_F(EventLoop, FailuresGiveTheNegatedSystemError) {
  {
    SCOPED_TRACE("connect to a port where nothing listens");
    PlatformLoopSocket* socket = PlatformLoopSocketOpen(Loop);
    EXPECT_EQ(Connect(socket, RefusedLoopbackPort()), -ECONNREFUSED);
    PlatformLoopSocketClose(socket);
  }
  {
    SCOPED_TRACE("receive from a peer that resets");
    // The reset follows the request, so that it cannot reach the connect.
    ScriptedTarget target({ReadHead(), ResetConnection()});
    PlatformLoopSocket* socket = PlatformLoopSocketOpen(Loop);
    ASSERT_EQ(Connect(socket, target.Port()), 0);
    const std::string head = "GET / HTTP/1.0\r\n\r\n";
    ASSERT_EQ(Await([&](LoopResults* r) {
                PlatformLoopSend(socket, head.data(), head.size(), RecordResult, r);
              }),
              static_cast<int64_t>(head.size()));
    // Starts as an orderly close, so the check fails unless a receive really reports the reset.
    int64_t end = 0;
    ReceiveAll(socket, &end);
    EXPECT_EQ(end, -ECONNRESET);
    PlatformLoopSocketClose(socket);
    target.Finish();
  }
  {
    SCOPED_TRACE("send to a peer that closed with bytes unread");
    ScriptedTarget target({ReadHead(), CloseUnread()});
    PlatformLoopSocket* socket = PlatformLoopSocketOpen(Loop);
    ASSERT_EQ(Connect(socket, target.Port()), 0);
    // The four bytes after the blank line are what the server leaves unread; closing a TCP socket
    // with unread data makes the system send a reset instead of an orderly end.
    const std::string head = "POST / HTTP/1.0\r\n\r\nbody";
    ASSERT_EQ(Await([&](LoopResults* r) {
                PlatformLoopSend(socket, head.data(), head.size(), RecordResult, r);
              }),
              static_cast<int64_t>(head.size()));
    target.Finish();
    // 8 MiB is meant to exceed what the socket buffers hold, so the send cannot finish merely by
    // being buffered and has to meet the closed connection.
    const std::string body(8 * 1024 * 1024, 'b');
    const int64_t sent = Await([&](LoopResults* r) {
      PlatformLoopSend(socket, body.data(), body.size(), RecordResult, r);
    });
    // Which error appears depends on timing: ECONNRESET when the reset itself is reported, EPIPE
    // when writing to a connection already known to be gone.
    EXPECT_TRUE(sent == -ECONNRESET || sent == -EPIPE) << sent;
    PlatformLoopSocketClose(socket);
  }
}

TEST_F(EventLoop, CancelEndsPendingOperationsAndKeepsTheSocket) {
  // The peer stays silent for 300 ms, so the first receive has nothing to complete it before the
  // cancel.
  ScriptedTarget target({Pause(300), SendBytes("late"), CloseConnection()});
  PlatformLoopSocket* socket = PlatformLoopSocketOpen(Loop);
  ASSERT_EQ(Connect(socket, target.Port()), 0);
  char buffer[16];
  LoopResults first;
  PlatformLoopReceive(socket, buffer, sizeof buffer, RecordResult, &first);
  PlatformLoopSocketCancel(socket);
  ASSERT_TRUE(first.WaitFor(1));
  EXPECT_EQ(first.At(0), PlatformLoopCancelled);
  int64_t end = -1;
  // A new receive on the same socket gets the whole text: the cancelled one neither closed the
  // connection nor swallowed bytes.
  EXPECT_EQ(ReceiveAll(socket, &end), "late");
  EXPECT_EQ(end, 0);
  PlatformLoopSocketClose(socket);
  target.Finish();
  // Checked at the end, so a second run of the cancelled handler during the later traffic would
  // show.
  EXPECT_EQ(first.Count(), 1u);
}

// A socket and a timer closed with operations pending, from another thread
// and from a handler of their own: every handler runs exactly once.
struct CloseInHandler {
  PlatformLoopTimer* Timer;
  PlatformLoopSocket* Socket;
  LoopResults Results;
};

// Runs as the timer's own handler, on the loop's thread, and closes that timer as well as the
// socket whose receive is still pending.
void CloseBoth(void* context, int64_t result) {
  CloseInHandler* state = static_cast<CloseInHandler*>(context);
  PlatformLoopSocketClose(state->Socket);
  PlatformLoopTimerClose(state->Timer);
  // Recorded after both closes on purpose. If closing ran the receive's handler inline, the list
  // would read cancelled, 0; the test expects 0, cancelled.
  state->Results.Add(result);
}

TEST_F(EventLoop, CloseWithHandlersPendingRunsEachOnce) {
  ScriptedTarget target({WaitForClose()});
  {
    SCOPED_TRACE("closed from another thread");
    PlatformLoopSocket* socket = PlatformLoopSocketOpen(Loop);
    ASSERT_EQ(Connect(socket, target.Port()), 0);
    PlatformLoopTimer* timer = PlatformLoopTimerOpen(Loop);
    LoopResults results;
    char buffer[16];
    PlatformLoopReceive(socket, buffer, sizeof buffer, RecordResult, &results);
    // A minute is far beyond the wait below, so this handler can only run in time through the
    // close.
    PlatformLoopTimerStart(timer, 60000, RecordResult, &results);
    PlatformLoopSocketClose(socket);
    PlatformLoopTimerClose(timer);
    ASSERT_TRUE(results.WaitFor(2));
    // Leaves time for a wrong extra run to arrive; the comparison covers the whole list, so a
    // third entry fails it.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(results.Values,
              (std::vector<int64_t>{PlatformLoopCancelled, PlatformLoopCancelled}));
  }
  {
    SCOPED_TRACE("closed by a handler while the other operation is pending");
    ScriptedTarget silent({WaitForClose()});
    CloseInHandler state;
    state.Socket = PlatformLoopSocketOpen(Loop);
    ASSERT_EQ(Connect(state.Socket, silent.Port()), 0);
    state.Timer = PlatformLoopTimerOpen(Loop);
    char buffer[16];
    PlatformLoopReceive(state.Socket, buffer, sizeof buffer, RecordResult, &state.Results);
    // Started after the receive, so that operation is already pending when the timer expires and
    // CloseBoth runs.
    PlatformLoopTimerStart(state.Timer, 20, CloseBoth, &state);
    ASSERT_TRUE(state.Results.WaitFor(2));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(state.Results.Values, (std::vector<int64_t>{0, PlatformLoopCancelled}));
    silent.Finish();
  }
  target.Finish();
}

TEST_F(EventLoop, TimersExpireAfterTheirTimeOrEndCancelled) {
  struct Case {
    const char* name;
    int64_t milliseconds;
    int action;  // 0 none, 1 cancel, 2 start again for 10 ms, 3 close
    // Results in the order the handlers run; the size is also how many the test waits for.
    std::vector<int64_t> expected;
    int64_t atLeast;
  };
  const Case cases[] = {
      {"expires", 50, 0, {0}, 50},
      {"zero: at once", 0, 0, {0}, 0},
      {"negative: at once", -5, 0, {0}, 0},
      {"cancelled", 60000, 1, {PlatformLoopCancelled}, 0},
      {"started again: the first wait is cancelled", 60000, 2, {PlatformLoopCancelled, 0}, 10},
      {"closed", 60000, 3, {PlatformLoopCancelled}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PlatformLoopTimer* timer = PlatformLoopTimerOpen(Loop);
    ASSERT_NE(timer, nullptr);
    LoopResults results;
    // Taken before the timer starts, so the measured time cannot fall short of the timer's own
    // wait.
    const int64_t start = PlatformLoopNow();
    PlatformLoopTimerStart(timer, c.milliseconds, RecordResult, &results);
    if (c.action == 1) PlatformLoopTimerCancel(timer);
    // The first wait ends cancelled and the second expires, giving two results from one timer:
    // cancelled, then 0, after at least 10 ms.
    if (c.action == 2) PlatformLoopTimerStart(timer, 10, RecordResult, &results);
    if (c.action == 3) PlatformLoopTimerClose(timer);
    ASSERT_TRUE(results.WaitFor(c.expected.size()));
    const int64_t elapsed = PlatformLoopNow() - start;
    EXPECT_EQ(results.Values, c.expected);
    EXPECT_GE(elapsed, c.atLeast);
    // Shows that the 60000 ms cases ended by the action and not by waiting.
    EXPECT_LT(elapsed, 2000);
    // The close case has already given up its timer.
    if (c.action != 3) PlatformLoopTimerClose(timer);
  }
}

TEST(EventLoops, StartOnceTakeTurnsAndStartAfreshAfterStop) {
  EXPECT_EQ(PlatformLoopNext(), nullptr);
  ASSERT_TRUE(PlatformLoopsStart(2));
  EXPECT_TRUE(PlatformLoopsStart(5));  // later calls do nothing
  PlatformLoop* first = PlatformLoopNext();
  PlatformLoop* second = PlatformLoopNext();
  EXPECT_NE(first, second);
  // The third call comes back to the first loop, so there are still two; had the second start
  // added loops, a third one would appear here.
  EXPECT_EQ(PlatformLoopNext(), first);
  EXPECT_EQ(PlatformLoopNext(), second);

  LoopResults results;
  PlatformLoopPost(first, RecordResult, &results);
  PlatformLoopPost(second, RecordResult, &results);
  ASSERT_TRUE(results.WaitFor(2));
  EXPECT_NE(results.Threads[0], results.Threads[1]);

  PlatformLoopsStop();
  EXPECT_EQ(PlatformLoopNext(), nullptr);
  PlatformLoopsStop();  // a second stop finds nothing to do
  ASSERT_TRUE(PlatformLoopsStart(1));
  PlatformLoop* again = PlatformLoopNext();
  // With a single loop every turn is the same one, so the new count took effect after the stop.
  EXPECT_EQ(PlatformLoopNext(), again);
  PlatformLoopsStop();
}

// A handler that starts another wait when its operation is cancelled, as a
// state machine might: at stop the new wait ends cancelled at once.
struct Retry {
  PlatformLoopTimer* Timer;
  LoopResults Results;
};

// The result is added before the count is read, so only the first run starts another wait. Without
// that limit each cancellation during a stop would start one more.
void RetryOnce(void* context, int64_t result) {
  Retry* retry = static_cast<Retry*>(context);
  retry->Results.Add(result);
  if (retry->Results.Count() == 1) PlatformLoopTimerStart(retry->Timer, 60000, RetryOnce, retry);
}

TEST(EventLoops, StopCancelsPendingWorkAndJoins) {
  ScriptedTarget target({WaitForClose(3000)});
  ASSERT_TRUE(PlatformLoopsStart(2));
  PlatformLoop* loop = PlatformLoopNext();
  PlatformLoopSocket* socket = PlatformLoopSocketOpen(loop);
  ASSERT_EQ(Connect(socket, target.Port()), 0);
  LoopResults pending;
  char buffer[16];
  PlatformLoopReceive(socket, buffer, sizeof buffer, RecordResult, &pending);
  // Takes the other of the two loops, so the stop finds pending work on both.
  PlatformLoopTimer* timer = PlatformLoopTimerOpen(PlatformLoopNext());
  PlatformLoopTimerStart(timer, 60000, RecordResult, &pending);
  PlatformLoopTimerOpen(loop);  // open, idle and never closed
  Retry retry;
  retry.Timer = PlatformLoopTimerOpen(loop);
  PlatformLoopTimerStart(retry.Timer, 60000, RetryOnce, &retry);

  const int64_t start = PlatformLoopNow();
  PlatformLoopsStop();
  // The timers had a minute to go, so a quick return means the stop cancelled them.
  EXPECT_LT(PlatformLoopNow() - start, 2000);
  // Read without waiting, since the stop returns only after the handlers have run. The two come
  // from different loops in no fixed order, which equal values hide.
  EXPECT_EQ(pending.Values, (std::vector<int64_t>{PlatformLoopCancelled, PlatformLoopCancelled}));
  EXPECT_EQ(retry.Results.Values,
            (std::vector<int64_t>{PlatformLoopCancelled, PlatformLoopCancelled}));
  target.Finish();
}
