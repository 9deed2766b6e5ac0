#include "support/allocation_watch.h"

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <new>

extern "C" {
void* __real_malloc(size_t size);
void* __real_realloc(void* block, size_t size);
void __real_free(void* block);
char* __real_strdup(const char* text);
}

namespace {

// Plain arrays: the wrappers must not allocate themselves.
const size_t MostRecorded = 256;

struct WatchState {
  std::mutex Lock;
  bool Watching = false;
  // Watching as seen without the lock: the calls made while no watch lives,
  // nearly all of them, pass without taking it.
  std::atomic<bool> Active{false};
  int FailAfter = -1;
  bool OnlyOne = false;
  int Granted = 0;
  int Refused = 0;
  size_t Sizes[MostRecorded];
  size_t SizeCount = 0;
  void* Live[MostRecorded];
  size_t LiveCount = 0;
  int Counted = 0;
  bool RefuseNew = false;
};

WatchState& State() {
  static WatchState state;
  return state;
}

void Forget(WatchState& state, void* block) {
  for (size_t i = 0; i < state.LiveCount; ++i) {
    if (state.Live[i] == block) {
      state.Live[i] = state.Live[--state.LiveCount];
      return;
    }
  }
}

// Records one request; returns false when it is to fail.
bool Admit(WatchState& state, size_t size) {
  if (state.SizeCount < MostRecorded) state.Sizes[state.SizeCount++] = size;
  if (state.FailAfter >= 0 && state.Granted >= state.FailAfter &&
      !(state.OnlyOne && state.Refused > 0)) {
    ++state.Refused;
    return false;
  }
  ++state.Granted;
  return true;
}

void Remember(WatchState& state, void* block) {
  if (block != nullptr && state.LiveCount < MostRecorded) state.Live[state.LiveCount++] = block;
}

}  // namespace

extern "C" void* __wrap_malloc(size_t size) {
  WatchState& state = State();
  if (!state.Active.load(std::memory_order_acquire)) return __real_malloc(size);
  std::lock_guard<std::mutex> lock(state.Lock);
  if (!state.Watching) return __real_malloc(size);
  if (!Admit(state, size)) return nullptr;
  void* block = __real_malloc(size);
  Remember(state, block);
  return block;
}

extern "C" void* __wrap_realloc(void* block, size_t size) {
  WatchState& state = State();
  if (!state.Active.load(std::memory_order_acquire)) return __real_realloc(block, size);
  std::lock_guard<std::mutex> lock(state.Lock);
  if (!state.Watching) return __real_realloc(block, size);
  if (!Admit(state, size)) return nullptr;
  void* grown = __real_realloc(block, size);
  if (grown != nullptr) {
    if (block != nullptr) Forget(state, block);
    Remember(state, grown);
  }
  return grown;
}

extern "C" void __wrap_free(void* block) {
  WatchState& state = State();
  if (state.Active.load(std::memory_order_acquire)) {
    std::lock_guard<std::mutex> lock(state.Lock);
    if (state.Watching && block != nullptr) Forget(state, block);
  }
  __real_free(block);
}

// Counted; operator new is refused only when the watch was asked to
// refuse it. Returns false for a refused allocation.
static bool Count(size_t size, bool mayRefuse) {
  WatchState& state = State();
  if (!state.Active.load(std::memory_order_acquire)) return true;
  std::lock_guard<std::mutex> lock(state.Lock);
  if (!state.Watching) return true;
  ++state.Counted;
  return !(mayRefuse && state.RefuseNew) || Admit(state, size);
}

extern "C" char* __wrap_strdup(const char* text) {
  Count(0, false);
  return __real_strdup(text);
}

// The program's operator new and delete replace the library's, so that
// they also serve the allocations made inside the C++ library itself (those
// of std::string and std::vector among them), which no linker wrap reaches.
// ThreadSanitizer's runtime defines them itself, to see every block: there
// the watch sees the C library's allocations only (no test that refuses
// operator new runs under it).
#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define DRALIN_RUNTIME_OWNS_NEW 1
#endif
#endif
#ifndef DRALIN_RUNTIME_OWNS_NEW
static void* NewBlock(size_t size) {
  void* block = __real_malloc(size > 0 ? size : 1);
  if (block == nullptr) throw std::bad_alloc();
  return block;
}

void* operator new(size_t size) {
  if (!Count(size, true)) throw std::bad_alloc();
  return NewBlock(size);
}

void* operator new[](size_t size) {
  if (!Count(size, true)) throw std::bad_alloc();
  return NewBlock(size);
}

void* operator new(size_t size, const std::nothrow_t&) noexcept {
  if (!Count(size, true)) return nullptr;
  return __real_malloc(size > 0 ? size : 1);
}

void* operator new[](size_t size, const std::nothrow_t&) noexcept {
  if (!Count(size, true)) return nullptr;
  return __real_malloc(size > 0 ? size : 1);
}

void operator delete(void* block) noexcept { __real_free(block); }
void operator delete[](void* block) noexcept { __real_free(block); }
void operator delete(void* block, size_t) noexcept { __real_free(block); }
void operator delete[](void* block, size_t) noexcept { __real_free(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { __real_free(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { __real_free(block); }
#endif

AllocationWatch::AllocationWatch(int failAfter, bool onlyOne, bool refuseNew) {
  WatchState& state = State();
  std::lock_guard<std::mutex> lock(state.Lock);
  state.Watching = true;
  state.Active.store(true, std::memory_order_release);
  state.RefuseNew = refuseNew;
  state.FailAfter = failAfter;
  state.OnlyOne = onlyOne;
  state.Granted = 0;
  state.Refused = 0;
  state.SizeCount = 0;
  state.LiveCount = 0;
  state.Counted = 0;
}

AllocationWatch::~AllocationWatch() {
  WatchState& state = State();
  std::lock_guard<std::mutex> lock(state.Lock);
  state.Watching = false;
  state.Active.store(false, std::memory_order_release);
  state.FailAfter = -1;
  state.RefuseNew = false;
}

std::vector<size_t> AllocationWatch::Sizes() const {
  WatchState& state = State();
  size_t copy[MostRecorded];
  size_t count;
  {
    std::lock_guard<std::mutex> lock(state.Lock);
    count = state.SizeCount;
    for (size_t i = 0; i < count; ++i) copy[i] = state.Sizes[i];
  }
  return std::vector<size_t>(copy, copy + count);
}

size_t AllocationWatch::Live() const {
  WatchState& state = State();
  std::lock_guard<std::mutex> lock(state.Lock);
  return state.LiveCount;
}

int AllocationWatch::Refused() const {
  WatchState& state = State();
  std::lock_guard<std::mutex> lock(state.Lock);
  return state.Refused;
}

int AllocationWatch::Counted() const {
  WatchState& state = State();
  std::lock_guard<std::mutex> lock(state.Lock);
  return state.Counted;
}
