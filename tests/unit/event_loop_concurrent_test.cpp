// The event loops under many threads at once (run again under
// ThreadSanitizer): posts from many threads, and sockets closed from other
// threads while their operations complete.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "support/loop_results.h"
#include "support/scripted_target.h"

namespace {

// One count per loop, touched only by that loop's handlers: a handler of a
// loop that ran beside another of the same loop would race on it.
struct LoopCount {
  PlatformLoop* Loop;
  int64_t Handled;
};

void CountOne(void* context, int64_t) { ++static_cast<LoopCount*>(context)->Handled; }

}  // namespace

TEST(EventLoopsConcurrent, PostsFromManyThreadsAllRunOneAtATimePerLoop) {
  const int threads = 8;
  const int postsPerThread = 2000;
  ASSERT_TRUE(PlatformLoopsStart(2));
  LoopCount counts[2] = {{PlatformLoopNext(), 0}, {PlatformLoopNext(), 0}};
  ASSERT_NE(counts[0].Loop, counts[1].Loop);
  std::vector<std::thread> posters;
  for (int t = 0; t < threads; ++t) {
    posters.emplace_back([&, t] {
      for (int i = 0; i < postsPerThread; ++i) {
        LoopCount* count = &counts[(t + i) % 2];
        PlatformLoopPost(count->Loop, CountOne, count);
      }
    });
  }
  for (std::thread& poster : posters) poster.join();
  PlatformLoopsStop();  // runs what was posted, then joins
  EXPECT_EQ(counts[0].Handled, threads * postsPerThread / 2);
  EXPECT_EQ(counts[1].Handled, threads * postsPerThread / 2);
}

TEST(EventLoopsConcurrent, SocketsClosedFromOtherThreadsWhileTheirBytesArrive) {
  const int sockets = 24;
  ScriptedTarget target({SendBytes(std::string(3000, 'x')), Pause(5), SendBytes("y"),
                         WaitForClose()},
                        sockets);
  ASSERT_TRUE(PlatformLoopsStart(2));
  std::vector<PlatformLoopSocket*> open(sockets);
  std::vector<LoopResults> connected(sockets);
  for (int i = 0; i < sockets; ++i) {
    open[i] = PlatformLoopSocketOpen(PlatformLoopNext());
    ASSERT_NE(open[i], nullptr);
    PlatformLoopConnect(open[i], PlatformAddress{PlatformIPv4, {127, 0, 0, 1}}, target.Port(), RecordResult, &connected[i]);
  }
  for (int i = 0; i < sockets; ++i) {
    ASSERT_TRUE(connected[i].WaitFor(1));
    ASSERT_EQ(connected[i].At(0), 0);
  }
  std::vector<LoopResults> received(sockets);
  std::vector<char> buffers(sockets * 64);
  for (int i = 0; i < sockets; ++i) {
    PlatformLoopReceive(open[i], &buffers[i * 64], 64, RecordResult, &received[i]);
  }
  std::vector<std::thread> closers;
  for (int t = 0; t < 4; ++t) {
    closers.emplace_back([&, t] {
      for (int i = t; i < sockets; i += 4) {
        if (i % 2 == 0) PlatformLoopSocketCancel(open[i]);
        PlatformLoopSocketClose(open[i]);
      }
    });
  }
  for (std::thread& closer : closers) closer.join();
  for (int i = 0; i < sockets; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(received[i].WaitFor(1));
    const int64_t result = received[i].At(0);
    EXPECT_TRUE(result == PlatformLoopCancelled || (result > 0 && result <= 64)) << result;
  }
  PlatformLoopsStop();
  for (int i = 0; i < sockets; ++i) EXPECT_EQ(received[i].Count(), 1u);
  target.Finish();
}
