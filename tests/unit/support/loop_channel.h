// A test channel on the loop driver: any channel of these tests given the
// asynchronous operations, each carried out at once with the channel's own
// blocking one and completed on the request's event loop, as a web server
// completes them later on one of its threads.
#ifndef DRALIN_TESTS_UNIT_SUPPORT_LOOP_CHANNEL_H
#define DRALIN_TESTS_UNIT_SUPPORT_LOOP_CHANNEL_H

#include <atomic>
#include <cstdint>

#include "forward/exchange.h"
#include "platform/platform.h"

// Runs done(context, result) on loop.
void PostCompletion(PlatformLoop* loop, PlatformLoopHandler done, void* context, int64_t result);

template <class Channel>
class LoopChannel : public Channel {
 public:
  using Channel::Channel;
  bool StartAsync() override {
    if (!PlatformLoopsStart(1)) return false;
    this->Loop = PlatformLoopNext();
    return this->Loop != nullptr;
  }
  // A write the channel takes short means the client has gone.
  bool WriteAsync(const void* bytes, int32_t length, PlatformLoopHandler done,
                  void* context) override {
    const int32_t written = this->WriteData(bytes, length);
    PostCompletion(this->Loop, done, context, written == length ? length : -104);
    return true;
  }
  bool ReadBodyAsync(void* destination, int32_t wanted, PlatformLoopHandler done,
                     void* context) override {
    PostCompletion(this->Loop, done, context, this->ReadBody(destination, wanted));
    return true;
  }
  bool ClientConnected() override {
    ++ConnectedAsked;
    return !Gone.load();
  }
  std::atomic<bool> Gone{false};
  std::atomic<int> ConnectedAsked{0};
};

// Runs the exchange on the channel's loop (StartAsync first) and waits for
// its end; the result is the caller's to release.
ExchangeResult ExchangeOnLoop(ForwardRequest* channel, const char* bytes, int32_t length,
                              int64_t bodyLength = 0);

#endif
