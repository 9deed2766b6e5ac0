// The platform's event loops on the system they are built for (natively on
// Linux, the Windows builds under Wine), against the loopback server of
// tests/wine/check_loop.py: connect, write, read, timers, cancelling,
// closing and stopping with work pending, and many exchanges at once on one
// loop.
//
//   loop-check PORT REFUSED_PORT [IPV6_PORT]
//
// With IPV6_PORT, the same server listens on [::1] there too: a blocking
// socket and a loop's socket each reach it over IPv6.
//
// The server reads one line per connection: "reply DELAY SIZE" (SIZE bytes
// of the letter pattern after DELAY ms, then it closes), "echo SIZE" (the
// SIZE bytes that follow, sent back, then it closes) or "hold" (nothing,
// until the client closes). Prints each failed check and a summary; exits 1
// when a check failed.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"

namespace {

const PlatformAddress Loopback = {PlatformIPv4, {127, 0, 0, 1}};
uint16_t ServerPort = 0;
int Checks = 0;
int Failed = 0;

void Check(bool condition, const char* what, int64_t value = 0) {
  ++Checks;
  if (condition) return;
  ++Failed;
  printf("FAIL loop-check: %s (%lld)\n", what, static_cast<long long>(value));
}

// Waits, a millisecond at a time, until done holds or milliseconds passed.
template <typename Done>
bool WaitUntil(Done done, int64_t milliseconds = 10000) {
  const int64_t deadline = PlatformLoopNow() + milliseconds;
  while (!done()) {
    if (PlatformLoopNow() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// One handler's result, set once on the loop's thread.
struct Outcome {
  std::atomic<int> Calls{0};
  std::atomic<int64_t> Result{INT64_MIN};
};

void Record(void* context, int64_t result) {
  Outcome* outcome = static_cast<Outcome*>(context);
  outcome->Result.store(result);
  outcome->Calls.fetch_add(1);
}

// The result of an operation started here, or INT64_MIN when none came.
template <typename Start>
int64_t Await(Start start) {
  Outcome outcome;
  start(&outcome);
  if (!WaitUntil([&] { return outcome.Calls.load() > 0; })) return INT64_MIN;
  return outcome.Result.load();
}

std::string Pattern(size_t size) {
  std::string text(size, ' ');
  for (size_t i = 0; i < size; ++i) text[i] = static_cast<char>('a' + i % 26);
  return text;
}

// An exchange with the server that runs on the loop's thread: connect, send
// the request, receive until the server closes, close.
struct Exchange {
  PlatformLoopSocket* Socket = nullptr;
  std::string Request;
  std::string Received;
  char Buffer[4096];
  int64_t End = INT64_MIN;  // the last receive's result, or the failure
  std::atomic<bool> Done{false};
};

void ExchangeEnd(Exchange* exchange, int64_t result) {
  exchange->End = result;
  PlatformLoopSocketClose(exchange->Socket);
  exchange->Done.store(true);
}

void ExchangeReceived(void* context, int64_t result) {
  Exchange* exchange = static_cast<Exchange*>(context);
  if (result <= 0) return ExchangeEnd(exchange, result);
  exchange->Received.append(exchange->Buffer, static_cast<size_t>(result));
  PlatformLoopReceive(exchange->Socket, exchange->Buffer, sizeof exchange->Buffer,
                      ExchangeReceived, exchange);
}

void ExchangeSent(void* context, int64_t result) {
  Exchange* exchange = static_cast<Exchange*>(context);
  if (result != static_cast<int64_t>(exchange->Request.size())) {
    return ExchangeEnd(exchange, result < 0 ? result : -1);
  }
  PlatformLoopReceive(exchange->Socket, exchange->Buffer, sizeof exchange->Buffer,
                      ExchangeReceived, exchange);
}

void ExchangeConnected(void* context, int64_t result) {
  Exchange* exchange = static_cast<Exchange*>(context);
  if (result != 0) return ExchangeEnd(exchange, result);
  PlatformLoopSend(exchange->Socket, exchange->Request.data(), exchange->Request.size(),
                   ExchangeSent, exchange);
}

bool StartExchange(PlatformLoop* loop, Exchange* exchange, const std::string& request,
                   const PlatformAddress& address = Loopback, uint16_t port = 0) {
  exchange->Request = request;
  exchange->Socket = PlatformLoopSocketOpen(loop, address.Family);
  if (exchange->Socket == nullptr) return false;
  PlatformLoopConnect(exchange->Socket, address, port != 0 ? port : ServerPort, ExchangeConnected,
                      exchange);
  return true;
}

// The server on [::1]:port: "::1" resolves as IPv6 without a resolver, a
// blocking socket and a loop's socket each get a reply over it.
void CheckIPv6(PlatformLoop* loop, uint16_t port) {
  PlatformAddress six;
  Check(PlatformResolve("::1", &six) && six.Family == PlatformIPv6, "::1 resolves as IPv6");
  const PlatformSocket blocking = PlatformSocketOpen(PlatformIPv6);
  Check(blocking != PlatformInvalidSocket, "an IPv6 socket opens");
  const int connected = PlatformSocketConnect(blocking, six, port, 5000);
  Check(connected == 0, "a blocking socket connects to [::1]", PlatformSocketError());
  const char line[] = "reply 0 3000\n";
  std::string received;
  if (connected == 0 && PlatformSocketSend(blocking, line, sizeof line - 1) == sizeof line - 1) {
    char buffer[4096];
    const int64_t deadline = PlatformLoopNow() + 10000;
    while (PlatformLoopNow() < deadline) {
      if (PlatformSocketWait(blocking, PlatformSocketReadable, 1000) == 0) continue;
      const int32_t got = PlatformSocketReceive(blocking, buffer, sizeof buffer);
      if (got <= 0) break;
      received.append(buffer, static_cast<size_t>(got));
    }
  }
  Check(received == Pattern(3000), "a blocking socket reads a reply over IPv6",
        static_cast<int64_t>(received.size()));
  PlatformSocketClose(blocking);

  Exchange reply;
  Check(StartExchange(loop, &reply, "reply 0 5000\n", six, port), "a loop's IPv6 socket opens");
  Check(WaitUntil([&] { return reply.Done.load(); }), "the IPv6 exchange ends");
  Check(reply.End == 0 && reply.Received == Pattern(5000), "a loop's socket reads a reply over IPv6",
        static_cast<int64_t>(reply.Received.size()));
}

void CheckRefusedConnect(PlatformLoop* loop, uint16_t refusedPort) {
  PlatformLoopSocket* socket = PlatformLoopSocketOpen(loop);
  const int64_t result = Await(
      [&](Outcome* o) { PlatformLoopConnect(socket, Loopback, refusedPort, Record, o); });
  Check(result < 0 && result != PlatformLoopCancelled && result != INT64_MIN,
        "a refused connection fails with the system's error", result);
  PlatformLoopSocketClose(socket);
}

void CheckWriteAndRead(PlatformLoop* loop) {
  const std::string body = Pattern(300000);
  Exchange echo;
  Check(StartExchange(loop, &echo, "echo 300000\n" + body), "a socket opens");
  Check(WaitUntil([&] { return echo.Done.load(); }), "the echo exchange ends");
  Check(echo.End == 0, "the echo ends with the server's close", echo.End);
  Check(echo.Received == body, "300000 bytes written come back whole",
        static_cast<int64_t>(echo.Received.size()));

  Exchange reply;
  StartExchange(loop, &reply, "reply 0 5000\n");
  Check(WaitUntil([&] { return reply.Done.load(); }), "the reply exchange ends");
  Check(reply.End == 0 && reply.Received == Pattern(5000), "a reply read to its end",
        static_cast<int64_t>(reply.Received.size()));
}

void CheckTimers(PlatformLoop* loop) {
  PlatformLoopTimer* timer = PlatformLoopTimerOpen(loop);
  const int64_t start = PlatformLoopNow();
  const int64_t expired = Await([&](Outcome* o) { PlatformLoopTimerStart(timer, 50, Record, o); });
  const int64_t elapsed = PlatformLoopNow() - start;
  Check(expired == 0, "a timer expires with 0", expired);
  Check(elapsed >= 50 && elapsed < 2000, "a 50 ms timer takes 50 ms or a little more", elapsed);

  const int64_t cancelled = Await([&](Outcome* o) {
    PlatformLoopTimerStart(timer, 60000, Record, o);
    PlatformLoopTimerCancel(timer);
  });
  Check(cancelled == PlatformLoopCancelled, "a cancelled timer reports it", cancelled);

  Outcome pending;
  PlatformLoopTimerStart(timer, 60000, Record, &pending);
  PlatformLoopTimerClose(timer);
  Check(WaitUntil([&] { return pending.Calls.load() > 0; }) &&
            pending.Result.load() == PlatformLoopCancelled,
        "a closed timer's wait ends cancelled", pending.Result.load());
}

// A pending read cancelled with cancel(), the socket then closed with a
// read pending: each handler once, each cancelled.
void CheckCancelAndClose(PlatformLoop* loop) {
  PlatformLoopSocket* socket = PlatformLoopSocketOpen(loop);
  const int64_t connected =
      Await([&](Outcome* o) { PlatformLoopConnect(socket, Loopback, ServerPort, Record, o); });
  Check(connected == 0, "connects", connected);
  const char hold[] = "hold\n";
  Await([&](Outcome* o) { PlatformLoopSend(socket, hold, sizeof hold - 1, Record, o); });
  char buffer[64];
  const int64_t cancelled = Await([&](Outcome* o) {
    PlatformLoopReceive(socket, buffer, sizeof buffer, Record, o);
    PlatformLoopSocketCancel(socket);
  });
  Check(cancelled == PlatformLoopCancelled, "a cancelled read reports it", cancelled);

  Outcome pending;
  PlatformLoopReceive(socket, buffer, sizeof buffer, Record, &pending);
  PlatformLoopSocketClose(socket);
  Check(WaitUntil([&] { return pending.Calls.load() > 0; }), "a closed socket's read ends");
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  Check(pending.Calls.load() == 1 && pending.Result.load() == PlatformLoopCancelled,
        "a closed socket's read ends cancelled, once", pending.Result.load());
}

// count exchanges of 200 ms each at once on one loop thread.
void CheckManyAtOnce(PlatformLoop* loop, int count) {
  std::vector<Exchange> exchanges(static_cast<size_t>(count));
  const int64_t start = PlatformLoopNow();
  for (Exchange& exchange : exchanges) StartExchange(loop, &exchange, "reply 200 1024\n");
  const bool ended = WaitUntil([&] {
    for (Exchange& exchange : exchanges) {
      if (!exchange.Done.load()) return false;
    }
    return true;
  }, 30000);
  const int64_t elapsed = PlatformLoopNow() - start;
  Check(ended, "every exchange ends");
  int whole = 0;
  for (Exchange& exchange : exchanges) {
    if (exchange.Done.load() && exchange.End == 0 && exchange.Received == Pattern(1024)) ++whole;
  }
  Check(whole == count, "every exchange got its whole reply", whole);
  // One after another they would take count x 200 ms.
  Check(elapsed < 10000, "the exchanges ran at the same time", elapsed);
  printf("loop-check: %d exchanges of 200 ms on one loop in %lld ms\n", count,
         static_cast<long long>(elapsed));
}

void CheckStopWithWorkPending() {
  PlatformLoop* loop = PlatformLoopNext();
  PlatformLoopSocket* socket = PlatformLoopSocketOpen(loop);
  Await([&](Outcome* o) { PlatformLoopConnect(socket, Loopback, ServerPort, Record, o); });
  const char hold[] = "hold\n";
  Await([&](Outcome* o) { PlatformLoopSend(socket, hold, sizeof hold - 1, Record, o); });
  char buffer[64];
  Outcome read;
  PlatformLoopReceive(socket, buffer, sizeof buffer, Record, &read);
  PlatformLoopTimer* timer = PlatformLoopTimerOpen(loop);
  Outcome wait;
  PlatformLoopTimerStart(timer, 60000, Record, &wait);
  const int64_t start = PlatformLoopNow();
  PlatformLoopsStop();
  const int64_t elapsed = PlatformLoopNow() - start;
  Check(elapsed < 3000, "the stop does not wait for pending work", elapsed);
  Check(read.Calls.load() == 1 && read.Result.load() == PlatformLoopCancelled,
        "a read pending at the stop ends cancelled", read.Result.load());
  Check(wait.Calls.load() == 1 && wait.Result.load() == PlatformLoopCancelled,
        "a wait pending at the stop ends cancelled", wait.Result.load());
  Check(PlatformLoopNext() == nullptr, "no loop after the stop");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) {
    fprintf(stderr, "usage: loop-check PORT REFUSED_PORT [IPV6_PORT]\n");
    return 2;
  }
  ServerPort = static_cast<uint16_t>(atoi(argv[1]));
  const uint16_t refusedPort = static_cast<uint16_t>(atoi(argv[2]));
  PlatformSocketsStart();
  if (!PlatformLoopsStart(1)) {
    printf("FAIL loop-check: the loops do not start\n");
    return 1;
  }
  PlatformLoop* loop = PlatformLoopNext();
  CheckRefusedConnect(loop, refusedPort);
  CheckWriteAndRead(loop);
  if (argc == 4) CheckIPv6(loop, static_cast<uint16_t>(atoi(argv[3])));
  CheckTimers(loop);
  CheckCancelAndClose(loop);
  CheckManyAtOnce(loop, 200);
  CheckStopWithWorkPending();
  PlatformSocketsStop();
  printf("loop-check: %d checks, %d failed\n", Checks, Failed);
  return Failed == 0 ? 0 : 1;
}
