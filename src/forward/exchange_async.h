// The exchange with the target on the request's event loop: the state
// machine of exchange/exchange_machine.h driven by completions, so that no
// thread waits while the target thinks or the client reads. The target's
// sockets and the machine's timers are the loop's; the client's operations
// are the request's asynchronous ones (ForwardRequest::WriteAsync).
#ifndef DRALIN_FORWARD_EXCHANGE_ASYNC_H
#define DRALIN_FORWARD_EXCHANGE_ASYNC_H

#include <cstdint>

#include "forward/exchange.h"

// Runs on the request's loop once the exchange has ended; the result is
// the caller's to release (ReleaseExchange).
typedef void (*ExchangeDone)(void* context, ExchangeResult* result);

// How often a request that waits for its target asks whether its client is
// still there.
const int64_t ClientCheckMilliseconds = 1000;

// Starts the exchange of request (length bytes at bytes, which stay
// untouched until done runs, then bodyLength body bytes read from the
// client as they are sent) on request->Loop, which StartAsync has set.
// A reply of at most BufferLimit bytes comes back whole; a larger one, or
// an event stream, is relayed to the client as it arrives. Returns false,
// running nothing,
// when the exchange cannot start (no memory).
bool StartExchangeAsync(ForwardRequest* request, const char* bytes, int32_t length,
                        int64_t bodyLength, ExchangeDone done, void* context);

// Closes the idle kept connections of the loops, before the loops stop.
void CloseLoopConnections();

#endif
