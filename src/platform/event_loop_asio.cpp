// The event loops over standalone asio, one file for every system: epoll on
// Linux, I/O completion ports on Windows. asio is called only through the
// overloads that report errors as codes; what it may still throw (memory,
// a thread that cannot start) is caught here, so nothing crosses the
// interface. asio's own error numbers are the system's (errno, WSA errors);
// its few errors of other kinds are mapped to the system's nearest.
#include <asio/dispatch.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/thread.hpp>
#include <asio/write.hpp>
#include <atomic>
#include <chrono>
#include <cstring>
#include <new>

#include "common/first_use.h"
#include "platform/platform.h"

const int64_t PlatformLoopCancelled = -(int64_t{1} << 40);

namespace {

// What sockets and timers share: their loop, how many of their handlers are
// still to run, how often they were cancelled (an operation that fails after
// a cancellation counts as cancelled, whatever error the system gives:
// Wine reports a closed socket's pending operation with an unmapped one),
// and their place in the loop's list of open records.
struct LoopObject {
  explicit LoopObject(PlatformLoop* loop) : Loop(loop) {}
  virtual ~LoopObject() {}
  // Cancels the pending operations, then (closing) releases the system's
  // object; on the loop's thread.
  virtual void CancelNow() = 0;
  virtual void CloseNow() = 0;

  PlatformLoop* const Loop;
  std::atomic<int32_t> Pending{0};
  std::atomic<uint32_t> Cancels{0};
  bool Closed = false;  // touched on the loop's thread only
  LoopObject* Previous = nullptr;
  LoopObject* Next = nullptr;
};

}  // namespace

struct PlatformLoop {
  asio::io_context Context{1};
  // Keeps the thread running while no operation is pending.
  asio::executor_work_guard<asio::io_context::executor_type> Work{Context.get_executor()};
  asio::thread* Thread = nullptr;
  PlatformLock* Lock = nullptr;  // over Objects
  LoopObject* Objects = nullptr;  // the open sockets and timers
  std::atomic<bool> Stopping{false};
};

struct PlatformLoopSocket : LoopObject {
  explicit PlatformLoopSocket(PlatformLoop* loop) : LoopObject(loop), Socket(loop->Context) {}
  void CancelNow() override {
    asio::error_code ignored;
    Socket.cancel(ignored);
  }
  void CloseNow() override {
    asio::error_code ignored;
    Socket.close(ignored);
  }
  asio::ip::tcp::socket Socket;
};

struct PlatformLoopTimer : LoopObject {
  explicit PlatformLoopTimer(PlatformLoop* loop) : LoopObject(loop), Timer(loop->Context) {}
  void CancelNow() override {
    try {
      Timer.cancel();
    } catch (...) {
    }
  }
  void CloseNow() override {}
  asio::steady_timer Timer;
};

namespace {

void Register(LoopObject* object) {
  PlatformLoop* const loop = object->Loop;
  PlatformLockAcquire(loop->Lock);
  object->Next = loop->Objects;
  if (loop->Objects != nullptr) loop->Objects->Previous = object;
  loop->Objects = object;
  PlatformLockRelease(loop->Lock);
}

void Release(LoopObject* object) {
  PlatformLoop* const loop = object->Loop;
  PlatformLockAcquire(loop->Lock);
  if (object->Previous != nullptr) object->Previous->Next = object->Next;
  else loop->Objects = object->Next;
  if (object->Next != nullptr) object->Next->Previous = object->Previous;
  PlatformLockRelease(loop->Lock);
  delete object;
}

enum OperationKind { OperationSocket, OperationReceive, OperationTimer };

// asio's code as the interface's result. A timer cancelled or started
// again after this wait began reports the cancellation even when its expiry
// was already on its way: a stale expiry must not pass for the new one.
int64_t ResultOf(const asio::error_code& error, size_t bytes, bool cancelled, OperationKind kind) {
  if (cancelled && kind == OperationTimer) return PlatformLoopCancelled;
  if (!error) return static_cast<int64_t>(bytes);
  if (error == asio::error::operation_aborted || cancelled) return PlatformLoopCancelled;
  if (error == asio::error::eof) {
    if (kind == OperationReceive) return 0;
    return -static_cast<int64_t>(asio::error_code(asio::error::connection_reset).value());
  }
  if (error.category() == asio::system_category()) return -static_cast<int64_t>(error.value());
  return -static_cast<int64_t>(asio::error_code(asio::error::connection_aborted).value());
}

// The end of one operation of object, on the loop's thread: the handler
// runs, and a closed record goes with its last handler.
struct Completion {
  void Finish(int64_t result) const {
    Handler(Context, result);
    if (Object->Pending.fetch_sub(1, std::memory_order_acq_rel) == 1 && Object->Closed) {
      Release(Object);
    }
  }
  void operator()(const asio::error_code& error, size_t bytes = 0) const {
    const bool cancelled = Object->Cancels.load(std::memory_order_acquire) != CancelsAtStart;
    Finish(ResultOf(error, bytes, cancelled, Kind));
  }

  LoopObject* Object;
  PlatformLoopHandler Handler;
  void* Context;
  uint32_t CancelsAtStart;
  OperationKind Kind;
};

// Ends an operation that never reached asio with result, on the loop's
// thread as every other completion.
void FinishLater(const Completion& done, int64_t result) {
  try {
    asio::post(done.Object->Loop->Context, [done, result] { done.Finish(result); });
  } catch (...) {
    // Not even the hand-off could be made: the handler cannot run.
    done.Object->Pending.fetch_sub(1, std::memory_order_acq_rel);
  }
}

// Starts one operation of object through initiate(done). A loop that is
// stopping starts none: the handler runs with PlatformLoopCancelled.
template <typename Initiate>
void StartOperation(LoopObject* object, PlatformLoopHandler handler, void* context,
                    OperationKind kind, Initiate initiate) {
  object->Pending.fetch_add(1, std::memory_order_acq_rel);
  const Completion done{object, handler, context, object->Cancels.load(std::memory_order_acquire),
                        kind};
  if (object->Loop->Stopping.load(std::memory_order_acquire)) {
    FinishLater(done, PlatformLoopCancelled);
    return;
  }
  try {
    initiate(done);
  } catch (...) {
    FinishLater(done, -static_cast<int64_t>(asio::error_code(asio::error::no_memory).value()));
  }
}

// Runs what on the loop's thread: at once when called there, else soon.
template <typename What>
void OnLoop(LoopObject* object, What what) {
  try {
    asio::dispatch(object->Loop->Context, what);
  } catch (...) {
  }
}

void CancelObject(LoopObject* object) {
  object->Cancels.fetch_add(1, std::memory_order_acq_rel);
  object->CancelNow();
}

void CloseObject(LoopObject* object) {
  if (object->Closed) return;
  CancelObject(object);
  object->CloseNow();
  object->Closed = true;
  if (object->Pending.load(std::memory_order_acquire) == 0) Release(object);
}

// The loop's thread. A handler that throws does not end it.
void RunLoop(PlatformLoop* loop) {
  for (;;) {
    try {
      loop->Context.run();
      return;
    } catch (...) {
    }
  }
}

// Cancels everything pending on the loop (on its thread), lets the handlers
// run out, joins the thread and frees what was left open.
void StopLoop(PlatformLoop* loop) {
  if (loop->Thread != nullptr) {
    loop->Stopping.store(true, std::memory_order_release);
    try {
      asio::post(loop->Context, [loop] {
        PlatformLockAcquire(loop->Lock);
        for (LoopObject* object = loop->Objects; object != nullptr; object = object->Next) {
          CancelObject(object);
        }
        PlatformLockRelease(loop->Lock);
      });
    } catch (...) {
      loop->Context.stop();  // no way to cancel: drop what is pending
    }
    loop->Work.reset();
    loop->Thread->join();
    delete loop->Thread;
  }
  while (loop->Objects != nullptr) {
    LoopObject* const object = loop->Objects;
    loop->Objects = object->Next;
    delete object;
  }
  PlatformLockDestroy(loop->Lock);
  delete loop;
}

PlatformLoop* StartLoop() {
  PlatformLoop* loop = nullptr;
  try {
    loop = new PlatformLoop;
    loop->Lock = PlatformLockCreate();
    if (loop->Lock == nullptr) {
      delete loop;
      return nullptr;
    }
    loop->Thread = new asio::thread([loop] { RunLoop(loop); });
    return loop;
  } catch (...) {
    if (loop != nullptr) StopLoop(loop);
    return nullptr;
  }
}

struct LoopSet {
  PlatformLoop** Loops;
  uint32_t Count;
  std::atomic<uint32_t> Turn{0};
};

std::atomic<LoopSet*> Running{nullptr};
std::atomic<PlatformLock*> StartLock{nullptr};

void StopLoops(LoopSet* set) {
  for (uint32_t i = 0; i < set->Count; ++i) {
    if (set->Loops[i] != nullptr) StopLoop(set->Loops[i]);
  }
  delete[] set->Loops;
  delete set;
}

LoopSet* StartLoops(uint32_t count) {
  if (count == 0) count = 1;
  LoopSet* const set = new (std::nothrow) LoopSet;
  if (set == nullptr) return nullptr;
  set->Count = count;
  set->Loops = new (std::nothrow) PlatformLoop*[count]();
  if (set->Loops == nullptr) {
    delete set;
    return nullptr;
  }
  for (uint32_t i = 0; i < count; ++i) {
    set->Loops[i] = StartLoop();
    if (set->Loops[i] == nullptr) {
      StopLoops(set);
      return nullptr;
    }
  }
  return set;
}

}  // namespace

bool PlatformLoopsStart(uint32_t count) {
  if (Running.load(std::memory_order_acquire) != nullptr) return true;
  PlatformLock* const lock = FirstUseLock(&StartLock);
  if (lock == nullptr) return false;
  PlatformLockAcquire(lock);
  LoopSet* set = Running.load(std::memory_order_acquire);
  if (set == nullptr) {
    set = StartLoops(count);
    Running.store(set, std::memory_order_release);
  }
  PlatformLockRelease(lock);
  return set != nullptr;
}

void PlatformLoopsStop() {
  DropFirstUseLock(&StartLock, [] {
    LoopSet* const set = Running.exchange(nullptr, std::memory_order_acq_rel);
    if (set != nullptr) StopLoops(set);
  });
}

PlatformLoop* PlatformLoopNext() {
  LoopSet* const set = Running.load(std::memory_order_acquire);
  if (set == nullptr) return nullptr;
  return set->Loops[set->Turn.fetch_add(1, std::memory_order_relaxed) % set->Count];
}

void PlatformLoopPost(PlatformLoop* loop, PlatformLoopHandler handler, void* context) {
  try {
    asio::post(loop->Context, [handler, context] { handler(context, 0); });
  } catch (...) {
  }
}

// The socket is made by the platform's own opener (close-on-exec where
// processes fork) and handed to asio.
PlatformLoopSocket* PlatformLoopSocketOpen(PlatformLoop* loop, uint8_t family) {
  const PlatformSocket native = PlatformSocketOpen(family);
  if (native == PlatformInvalidSocket) return nullptr;
  PlatformLoopSocket* socket = nullptr;
  try {
    socket = new PlatformLoopSocket(loop);
    asio::error_code error;
    socket->Socket.assign(family == PlatformIPv6 ? asio::ip::tcp::v6() : asio::ip::tcp::v4(),
                          native, error);
    if (error) {
      delete socket;
      PlatformSocketClose(native);
      return nullptr;
    }
    socket->Socket.set_option(asio::ip::tcp::no_delay(true), error);
  } catch (...) {
    delete socket;
    PlatformSocketClose(native);
    return nullptr;
  }
  Register(socket);
  return socket;
}

void PlatformLoopConnect(PlatformLoopSocket* socket, const PlatformAddress& address, uint16_t port,
                         PlatformLoopHandler handler, void* context) {
  StartOperation(socket, handler, context, OperationSocket, [&](const Completion& done) {
    asio::ip::address target;
    if (address.Family == PlatformIPv6) {
      asio::ip::address_v6::bytes_type bytes;
      memcpy(bytes.data(), address.Bytes, bytes.size());
      target = asio::ip::address_v6(bytes);
    } else {
      asio::ip::address_v4::bytes_type bytes;
      memcpy(bytes.data(), address.Bytes, bytes.size());
      target = asio::ip::address_v4(bytes);
    }
    socket->Socket.async_connect(asio::ip::tcp::endpoint(target, port), done);
  });
}

void PlatformLoopSend(PlatformLoopSocket* socket, const void* bytes, size_t length,
                      PlatformLoopHandler handler, void* context) {
  StartOperation(socket, handler, context, OperationSocket, [&](const Completion& done) {
    asio::async_write(socket->Socket, asio::buffer(bytes, length), done);
  });
}

void PlatformLoopReceive(PlatformLoopSocket* socket, void* buffer, size_t size,
                         PlatformLoopHandler handler, void* context) {
  StartOperation(socket, handler, context, OperationReceive, [&](const Completion& done) {
    socket->Socket.async_read_some(asio::buffer(buffer, size), done);
  });
}

PlatformSocket PlatformLoopSocketNative(PlatformLoopSocket* socket) {
  return static_cast<PlatformSocket>(socket->Socket.native_handle());
}

void PlatformLoopSocketCancel(PlatformLoopSocket* socket) {
  OnLoop(socket, [socket] { CancelObject(socket); });
}

void PlatformLoopSocketClose(PlatformLoopSocket* socket) {
  OnLoop(socket, [socket] { CloseObject(socket); });
}

PlatformLoopTimer* PlatformLoopTimerOpen(PlatformLoop* loop) {
  PlatformLoopTimer* timer = nullptr;
  try {
    timer = new PlatformLoopTimer(loop);
  } catch (...) {
    return nullptr;
  }
  Register(timer);
  return timer;
}

void PlatformLoopTimerStart(PlatformLoopTimer* timer, int64_t milliseconds,
                            PlatformLoopHandler handler, void* context) {
  // A wait still pending ends cancelled: the new start counts as its cancellation.
  timer->Cancels.fetch_add(1, std::memory_order_acq_rel);
  StartOperation(timer, handler, context, OperationTimer, [&](const Completion& done) {
    timer->Timer.expires_after(std::chrono::milliseconds(milliseconds > 0 ? milliseconds : 0));
    timer->Timer.async_wait(done);
  });
}

void PlatformLoopTimerCancel(PlatformLoopTimer* timer) {
  OnLoop(timer, [timer] { CancelObject(timer); });
}

void PlatformLoopTimerClose(PlatformLoopTimer* timer) {
  OnLoop(timer, [timer] { CloseObject(timer); });
}

int64_t PlatformLoopNow() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}
