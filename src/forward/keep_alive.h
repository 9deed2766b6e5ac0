// Connections to the target kept between requests (TargetKeepAlive=1): when
// the mode applies, how a connection is taken and given back, which requests
// may be sent again after a kept connection failed, and how a chunked reply
// body is decoded where it was received.
#ifndef DRALIN_FORWARD_KEEP_ALIVE_H
#define DRALIN_FORWARD_KEEP_ALIVE_H

#include <cstdint>
#include <cstdio>

#include "http/chunked_decoder.h"
#include "platform/platform.h"
#include "settings/forward_settings.h"

// Whether the request's connection to the target may be kept: TargetKeepAlive
// is set and the web server frames the reply (Relay=Headers). With Relay=Raw
// the target's own framing reaches the client, so the mode does not apply.
bool KeepsTargetConnections(const ForwardSettings* settings);

// Whether the composed request (its request line first) may be sent a second
// time without harm: GET, HEAD, OPTIONS, TRACE, PUT and DELETE.
bool IsIdempotentRequest(const char* request, int32_t length);

// An idle connection to the target at address:port (without them, the
// settings' first target) from the process's pool, its reuse logged to log
// (when not nullptr), or PlatformInvalidSocket (the caller connects
// afresh).
PlatformSocket TakeTargetConnection(const ForwardSettings* settings, FILE* log);
PlatformSocket TakeTargetConnectionTo(const ForwardSettings* settings, const PlatformAddress& address,
                                      uint16_t port, FILE* log);

// Ends a request's use of its connection to the target at address:port
// (without them, the settings' first target): back to the pool when the
// reply allowed it (reusable), closed otherwise.
void EndTargetConnection(const ForwardSettings* settings, PlatformSocket socket, bool reusable);
void EndTargetConnectionTo(const ForwardSettings* settings, const PlatformAddress& address, uint16_t port,
                           PlatformSocket socket, bool reusable);

// A chunked body being decoded inside the reply buffer: the decoded bytes
// stay right after the head, and the bytes still coded follow them. A body
// that keeps its coding (the target's bytes go to the client as they came)
// is only checked, and Decoded is the end of the coded bytes checked.
struct HeldChunkedBody {
  ChunkedDecoder Decoder;
  int64_t Decoded;  // offset in the buffer where the decoded (or checked) body ends
  bool KeepCoding;
};

// Starts decoding a body that begins at offset bodyStart.
void StartHeldChunkedBody(HeldChunkedBody* body, int64_t bodyStart, bool keepCoding);

// Decodes the coded bytes held in data from body->Decoded up to *held, in
// place. With ChunkedMore, *held drops to the end of the decoded body (the
// coded bytes are used up); with ChunkedEnd, *extra gets the count of bytes
// the target sent after the body's end, and *held stays.
ChunkedOutcome DecodeHeldChunks(HeldChunkedBody* body, char* data, int64_t* held, int64_t* extra);

#endif
