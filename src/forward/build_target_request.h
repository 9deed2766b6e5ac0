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
//
// With streamed given, a body of announced length past WholeBodyLimit is not
// read: the block holds the head alone, and *streamed gets the body's length
// (any length), which the caller sends after the head as it reads it; it
// stays 0 for a body read whole. A body read whole can be sent again on a
// fresh connection when a kept one turns out stale; one that is streamed
// cannot, and takes a fresh connection.
//
// With StreamChunkedUploads, a body of unknown length (a chunked upload) to
// a target whose connection is kept (HTTP/1.1) is streamed too, with
// chunked coding: the head says "Transfer-Encoding: chunked" and *streamed
// is StreamedChunked. Otherwise it is read whole, up to ChunkedBodyLimit,
// and sent with its length, which every application can read.
const int64_t WholeBodyLimit = 64 * 1024;
const int64_t StreamedChunked = -1;
char* BuildTargetRequest(ForwardRequest* request, RequestMode mode, int32_t* length,
                         ComposeFault* fault = nullptr, int64_t* streamed = nullptr);

#endif
