// The head of the request for the target, from plain inputs: the request
// line, the client's headers that may pass, the module's own
// (Content-Length or chunked coding, X-Forwarded-*, Host) and the blank line.
#ifndef DRALIN_HTTP_REQUEST_HEAD_H
#define DRALIN_HTTP_REQUEST_HEAD_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_set>

#include "http/header_table.h"

// Everything the head is made of, taken once and shared by both passes.
// Texts stay the caller's and alive while the head is composed.
struct RequestHeadInputs {
  const char* Method;
  const char* Path;   // nullptr: "/"
  const char* Query;  // nullptr: no "?"
  bool Http11;        // HTTP/1.1 (the target connection is kept), else HTTP/1.0
  bool HideCredentials;  // credentials' values show as their length only (the echo page)
  bool DropContentType;  // the client's Content-Type stays out (the target test's GET)
  const char* DropCookie;  // a cookie taken out of the client's Cookie lines; nullptr: none
  bool PassAll;             // the client's headers from RawHeaders, else the table
  const char* RawHeaders;   // ALL_RAW
  const char* Rows[HeaderVariableCount];  // the table's values; nullptr: row left out
  const char* Connection;   // the client's Connection header, with the table's rows
  // The names the client's Connection headers list, folded: such headers
  // are meant for the gateway alone. Gathered once (NoteConnectionNames),
  // so that a request of many headers costs time in proportion to its size.
  std::unordered_set<std::string> ConnectionNamed;
  bool HasBody;             // the head gives Content-Length
  bool ChunkedBody;         // ... or, for a body streamed without a length, chunked coding
  int64_t BodyLength;
  bool XForwarded;           // X-Forwarded-For, -Proto and -Host are the module's own
  const char* ForwardedFor;  // HTTP_X_FORWARDED_FOR
  const char* RemoteAddress;
  const char* Https;
  const char* ClientHost;  // HTTP_HOST
  bool PreserveHost;       // Host is the client's, when it sent one
  const char* TargetHost;  // else the target's name (an IPv6 address in brackets), with
                           // TargetPort unless it is 80
  uint16_t TargetPort;
};

// Gathers ConnectionNamed from RawHeaders (PassAll) or Connection.
void NoteConnectionNames(RequestHeadInputs* in);

// Whether text is an HTTP token (a method that may stand in a request line).
bool IsHttpToken(const char* text);

// The head's exact length, and the head written at out (that many bytes, no
// NUL); the same inputs give the same bytes.
size_t MeasureRequestHead(const RequestHeadInputs& in);
size_t WriteRequestHead(const RequestHeadInputs& in, char* out);

#endif
