// Composition of the request for the target from what the channel tells
// about the client's request (see build_target_request.cpp).
#ifndef DRALIN_FORWARD_BUILD_TARGET_REQUEST_H
#define DRALIN_FORWARD_BUILD_TARGET_REQUEST_H

#include <cstdint>

#include "request/forward_request.h"

// What a request is answered with, by its path: forwarded, or one of the
// three diagnostic pages. Composition knows three of them: the echo page
// shows the request the target would get, the target test sends "GET /".
enum RequestMode {
  ModeForward = 0,
  ModeEcho = 1,
  ModeInfo = 2,
  ModeTargetTest = 3,
};

// Why BuildTargetRequest composed nothing.
enum ComposeFault {
  ComposeOk = 0,
  ComposeBadMethod = 1,     // no method, or one that is not an HTTP token
  ComposeNoMemory = 2,
  ComposeBodyTooLarge = 3,  // beyond ChunkedBodyLimit, or more than one block holds
  ComposeBodyCutShort = 4,  // the body ended before its announced length, or the client failed
};

// Composes the HTTP/1.0 request for the target (HTTP/1.1 when its connection
// is kept), reading the client's body through the channel. Returns a malloc
// block (head, body, then a NUL that is not counted) and sets *length, or
// nullptr with *length 0 and, when fault is given, the reason in *fault. A
// mode other than echo and target test composes as forwarded.
char* BuildTargetRequest(ForwardRequest* request, RequestMode mode, int32_t* length,
                         ComposeFault* fault = nullptr);

#endif
