/*
 * Lets a test thread run an exchange on an event loop and block until it ends. ExchangeOnLoop
 * starts the channel, then the exchange, and sleeps on a Waiter that the end callback fills from
 * the loop. PostCompletion is how a channel's finished operations get back to their handlers
 * there.
 */
#include "support/loop_channel.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "forward/exchange_async.h"

namespace {

struct Completion {
  PlatformLoopHandler Done;
  void* Context;
  int64_t Result;
};

// Ignores the loop's own value and passes on the stored Result; the heap-allocated Completion is
// freed here, after its single use.
void RunCompletion(void* context, int64_t) {
  Completion* const completion = static_cast<Completion*>(context);
  completion->Done(completion->Context, completion->Result);
  delete completion;
}

struct Waiter {
  std::mutex Lock;
  std::condition_variable Ended;
  bool Done = false;
  ExchangeResult Result{};
};

// The loops stop when the tests end, as the module stops them at its end.
class LoopsEnvironment : public ::testing::Environment {
 public:
  void TearDown() override {
    CloseLoopConnections();
    PlatformLoopsStop();
  }
};
// Initialised before main, hence before the tests run; googletest owns and deletes the
// environment.
const auto* const Registered = ::testing::AddGlobalTestEnvironment(new LoopsEnvironment);

}  // namespace

void PostCompletion(PlatformLoop* loop, PlatformLoopHandler done, void* context, int64_t result) {
  PlatformLoopPost(loop, RunCompletion, new Completion{done, context, result});
}

ExchangeResult ExchangeOnLoop(ForwardRequest* channel, const char* bytes, int32_t length,
                              int64_t bodyLength) {
  Waiter waiter;
  waiter.Result.Connection = PlatformInvalidSocket;
  if (!channel->StartAsync() ||
      !StartExchangeAsync(channel, bytes, length, bodyLength,
                          [](void* context, ExchangeResult* result) {
                            Waiter* const w = static_cast<Waiter*>(context);
                            // Held through notify_all: the Waiter is on the waiting thread's
                            // stack, and that thread cannot return and destroy it before the lock
                            // is released.
                            std::lock_guard<std::mutex> hold(w->Lock);
                            w->Result = *result;
                            w->Done = true;
                            w->Ended.notify_all();
                          },
                          &waiter)) {
    ADD_FAILURE() << "the exchange did not start on the loop";
    return waiter.Result;
  }
  std::unique_lock<std::mutex> hold(waiter.Lock);
  // Testing Done covers both an exchange that ended before this wait and spurious wakeups.
  if (!waiter.Ended.wait_for(hold, std::chrono::seconds(60), [&] { return waiter.Done; })) {
    ADD_FAILURE() << "the exchange on the loop never ended";
    std::abort();  // its handlers still refer to the waiter
  }
  return waiter.Result;
}
