// What the event loops' handlers report, for tests that wait for them: each
// result with the thread it ran on, waited for with a bound.
#ifndef DRALIN_TESTS_UNIT_SUPPORT_LOOP_RESULTS_H
#define DRALIN_TESTS_UNIT_SUPPORT_LOOP_RESULTS_H

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/platform.h"

struct LoopResults {
  std::mutex Mutex;
  std::condition_variable Changed;
  std::vector<int64_t> Values;
  std::vector<std::thread::id> Threads;

  void Add(int64_t result) {
    std::lock_guard<std::mutex> hold(Mutex);
    Values.push_back(result);
    Threads.push_back(std::this_thread::get_id());
    Changed.notify_all();
  }
  // Whether count results have come within milliseconds.
  bool WaitFor(size_t count, int milliseconds = 5000) {
    std::unique_lock<std::mutex> hold(Mutex);
    return Changed.wait_for(hold, std::chrono::milliseconds(milliseconds),
                            [&] { return Values.size() >= count; });
  }
  size_t Count() {
    std::lock_guard<std::mutex> hold(Mutex);
    return Values.size();
  }
  int64_t At(size_t index) {
    std::lock_guard<std::mutex> hold(Mutex);
    return index < Values.size() ? Values[index] : INT64_MIN;
  }
};

// A handler that records its result in the LoopResults of its context.
inline void RecordResult(void* context, int64_t result) {
  static_cast<LoopResults*>(context)->Add(result);
}

#endif
