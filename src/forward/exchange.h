// The exchange with the target: the composed request sent over a fresh or
// kept connection, and the target's reply held whole or relayed to the
// client through the channel as it arrives (see exchange.cpp).
#ifndef DRALIN_FORWARD_EXCHANGE_H
#define DRALIN_FORWARD_EXCHANGE_H

#include <cstdint>

#include "platform/platform.h"
#include "request/forward_request.h"

// How an exchange with the target ended.
enum ExchangeOutcome {
  ExchangeFailed = 0,   // no reply; nothing has been written to the client
  ExchangeHeld = 1,     // the complete reply is in the result's block
  ExchangeRelayed = 2,  // a reply too large to hold has been relayed as it arrived
  ExchangeCut = 3,      // relaying began, then the target or the client failed
  ExchangeUnheld = 4,   // a reply too large to hold, and relaying was not asked for
};

// What an exchange produced; ReleaseExchange gives back what it holds.
struct ExchangeResult {
  ExchangeOutcome Outcome;
  int32_t Status;  // the reply's status code once its header has been read, else 0
  // ExchangeHeld: the reply, a malloc block of ReplyLength bytes and a NUL;
  // nullptr otherwise.
  char* Reply;
  int32_t ReplyLength;
  int32_t HeadLength;  // of the reply's head, once it has been read

  // The target connection of a held reply that is not kept for the next
  // request, closed only once the reply has been relayed: by then the
  // target, which closes after its reply, has closed first, so the TIME_WAIT
  // state stays on its side and does not pile up among the gateway's
  // outgoing connections. PlatformInvalidSocket when there is none.
  PlatformSocket Connection;
  // The same for an exchange on the request's loop (forward/exchange_async.h).
  PlatformLoopSocket* LoopConnection;
};

// Sends request (length bytes) to the target named by the request's settings
// and brings back its reply. A reply of at most BufferLimit bytes comes back
// whole (ExchangeHeld). A larger one, or an event stream, is relayed to the client as it arrives
// when mayRelay is set (ExchangeRelayed, or ExchangeCut when it failed on the
// way, which also ends the client connection in error); otherwise the
// exchange ends when it passes the limit (ExchangeUnheld).
// bodyLength body bytes follow the request's bytes, read from the client
// through the channel as they are sent.
ExchangeResult ExchangeWithTarget(ForwardRequest* request, const char* bytes, int32_t length,
                                  bool mayRelay = true, int64_t bodyLength = 0);

// For the drivers of the exchange: what the finished machine hands back,
// its connection aside, and the cause of a failure noted in the request.
struct ExchangeAction;
struct ExchangeMachine;
struct ExchangeSetup;
struct ExchangeTarget;
enum MachineOutcome : uint8_t;
ExchangeResult ResultOfMachine(ForwardRequest* request, ExchangeMachine* machine,
                               MachineOutcome outcome);
// The machine's setup for the request, with the order of its targets in
// plan (room for MaxTargets).
ExchangeSetup PlanExchange(ForwardRequest* request, const char* bytes, int32_t length,
                           bool mayRelay, int64_t bodyLength, ExchangeTarget* plan);
// Carries out a log action: the lines join the request's block, which
// reaches the file whole when the log closes.
void WriteExchangeLog(ForwardRequest* request, const ExchangeAction& action);
// Carries out a report of an attempt on a target: to the targets' record,
// and, for an attempt begun, as the request's ServedTarget.
void ReportExchangeTarget(ForwardRequest* request, const ExchangeAction& action);

// Frees the held reply and closes the connection kept for after it; leaves
// an empty result.
void ReleaseExchange(ExchangeResult* result);

#endif
