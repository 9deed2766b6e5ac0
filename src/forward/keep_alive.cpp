/*
 * Keeps connections to the target between requests and decodes chunked bodies where they were
 * received. A request takes an idle socket from the process's pool, and ends its use by giving it
 * back under the same address and port or by closing it. For a chunked reply, StartHeldChunkedBody
 * comes first, then DecodeHeldChunks after each receive, with the state in HeldChunkedBody.
 */
#include "forward/keep_alive.h"

#include <cstring>

#include "log/request_log.h"
#include "net/connection_pool.h"
#include "net/socket_services.h"

bool KeepsTargetConnections(const ForwardSettings* settings) {
  return settings->TargetKeepAlive != 0 && settings->Relay == RelayHeaders;
}

bool IsIdempotentRequest(const char* request, int32_t length) {
  // The blank after each name makes the match cover the whole method, so "GETX /" does not pass as
  // GET. The match is case-sensitive.
  static const char* const Methods[] = {"GET ", "HEAD ", "OPTIONS ", "TRACE ", "PUT ", "DELETE "};
  for (const char* method : Methods) {
    const size_t size = strlen(method);
    if (static_cast<size_t>(length) >= size && memcmp(request, method, size) == 0) return true;
  }
  return false;
}

PlatformSocket TakeTargetConnection(const ForwardSettings* settings, FILE* log) {
  return TakeTargetConnectionTo(settings, settings->TargetAddress, settings->TargetPort, log);
}

PlatformSocket TakeTargetConnectionTo(const ForwardSettings*, const PlatformAddress& address, uint16_t port,
                                      FILE* log) {
  ConnectionPool* pool = ProcessConnectionPool();
  if (pool == nullptr) return PlatformInvalidSocket;
  const PlatformSocket socket = TakeConnection(pool, address, port, PlatformMonotonicMilliseconds());
  if (socket != PlatformInvalidSocket && log != nullptr) LogEvent("Reused connection", log);
  return socket;
}

void EndTargetConnection(const ForwardSettings* settings, PlatformSocket socket, bool reusable) {
  EndTargetConnectionTo(settings, settings->TargetAddress, settings->TargetPort, socket, reusable);
}

void EndTargetConnectionTo(const ForwardSettings* settings, const PlatformAddress& address, uint16_t port,
                           PlatformSocket socket, bool reusable) {
  // The pool is asked for only when the reply allowed reuse. Without one the socket is closed
  // here, so no path leaves it open.
  ConnectionPool* pool = reusable ? ProcessConnectionPool() : nullptr;
  if (pool == nullptr) {
    CurrentSocketServices()->Close(socket);
    return;
  }
  GiveConnection(pool, address, port, socket, settings->TargetIdleConnections, PlatformMonotonicMilliseconds());
}

void StartHeldChunkedBody(HeldChunkedBody* body, int64_t bodyStart, bool keepCoding) {
  StartChunkedDecoder(&body->Decoder);
  body->Decoded = bodyStart;
  body->KeepCoding = keepCoding;
}

ChunkedOutcome DecodeHeldChunks(HeldChunkedBody* body, char* data, int64_t* held, int64_t* extra) {
  *extra = 0;
  const ChunkedStep step =
      DecodeChunked(&body->Decoder, data + body->Decoded, static_cast<size_t>(*held - body->Decoded),
                    body->KeepCoding ? nullptr : data + body->Decoded);
  // Consumed counts coded bytes and Produced decoded ones, so the two ends differ unless the
  // coding is kept. With the body at 100 and "5\r\nhello\r\n" held up to 110, codedEnd is 110 and
  // Decoded 105; after ChunkedMore the next bytes belong at 105.
  const int64_t codedEnd = body->Decoded + static_cast<int64_t>(step.Consumed);
  body->Decoded = body->KeepCoding ? codedEnd : body->Decoded + static_cast<int64_t>(step.Produced);
  if (step.Outcome == ChunkedEnd) {
    *extra = *held - codedEnd;
  } else if (step.Outcome == ChunkedMore) {
    *held = body->Decoded;
  }
  return step.Outcome;
}
