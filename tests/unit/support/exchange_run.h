// One exchange with a target, with its outputs, its log lines and its
// duration gathered for a test.
#ifndef DRALIN_TESTS_UNIT_SUPPORT_EXCHANGE_RUN_H
#define DRALIN_TESTS_UNIT_SUPPORT_EXCHANGE_RUN_H

#include <cstdint>
#include <string>

#include "forward/exchange.h"

struct ExchangeRun {
  bool Replied = false;     // a reply buffer came back
  std::string Reply;        // its counted bytes
  bool Terminated = false;  // a NUL stands right after them
  int32_t Length = -1;
  int32_t Status = -1;
  ExchangeOutcome Outcome = ExchangeFailed;
  std::string Written;  // what went to the client (a reply relayed as it arrived)
  std::string HeaderStatus;  // the status given to the header call (Relay=Headers), if any
  ConnectionEnd End = ConnectionClose;
  std::string Log;  // what the exchange wrote to the request log
  double Seconds = 0;
};

// Runs ExchangeWithTarget for request against 127.0.0.1:port with the given
// Timeout, BufferLimit and Relay mode and an open log.
ExchangeRun RunExchange(uint16_t port, int32_t timeout,
                        const std::string& request = "GET / HTTP/1.0\r\n\r\n",
                        uint32_t bufferLimit = DefaultBufferLimit, RelayMode relay = RelayRaw);
// The same under the given settings.
ExchangeRun RunExchange(ForwardSettings* settings, const std::string& request);

// Whether RunExchange drives the exchange on an event loop (the loop
// driver, with a channel that completes its operations there) instead of
// on the calling thread.
extern bool ExchangesOnLoop;

// Runs body once for each driver, ExchangesOnLoop set accordingly.
template <class Body>
void ForEachDriver(Body body) {
  for (const bool onLoop : {false, true}) {
    ExchangesOnLoop = onLoop;
    body(onLoop ? "loop driver" : "blocking driver");
  }
  ExchangesOnLoop = false;
}

// The log of an exchange that connected and sent, then wrote event (none
// when empty).
std::string SentLog(const std::string& event = "");

#endif
