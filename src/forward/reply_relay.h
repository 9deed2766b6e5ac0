// Writing a reply's status line and header block to the client in the relay
// mode in effect, and the decision whether the client connection is kept.
//
// Relay=Raw writes the target's bytes as they came; the connection closes
// after the reply. Relay=Headers parses the head and hands the status and the
// header lines to the web server's header call, without the hop-by-hop
// headers and without Date and Server, which the web server writes itself;
// the connection is kept when both the client and the reply's framing allow.
#ifndef DRALIN_FORWARD_REPLY_RELAY_H
#define DRALIN_FORWARD_REPLY_RELAY_H

#include <cstdint>

#include "request/forward_request.h"

// A reply head taken apart. Status and Headers point into Block.
struct ReplyHead {
  int32_t Status;       // the three-digit code
  const char* StatusText;  // "<code> <reason>", the reason as the target gave it
  const char* Headers;     // the kept header lines, each ending in CR LF, then CR LF
  int32_t HeadersLength;
  bool HasContentLength;   // a Content-Length field with a number
  bool HasTransferCoding;  // a Transfer-Encoding field: the body's end is not the length
  char* Block;             // malloc block holding the texts; FreeReplyHead releases it
};

// Parses head (length bytes: the status line, the header lines and the
// closing blank line) with the one reply reader, and keeps the fields the
// client is to get: not the hop-by-hop ones, and one Content-Length (none
// when a transfer coding frames the body). Returns false, with nothing to
// free, for a head the reader refuses, or without memory.
bool ParseReplyHead(const char* head, int32_t length, ReplyHead* parsed);
void FreeReplyHead(ReplyHead* parsed);

// Whether the web server can tell where a reply ends: it has a
// Content-Length and no transfer coding, or it cannot have a body (status
// 1xx, 204 or 304, or the reply to HEAD).
bool ReplyEndKnown(const ReplyHead* parsed, bool headRequest);

enum HeadOutcome {
  HeadWritten = 0,      // the head is on its way to the client
  HeadUnparseable = 1,  // Relay=Headers and not an HTTP reply head: nothing was written
  HeadRefused = 2,      // the web server refused the write (the client has gone)
};

// Writes a target reply's head (headLength bytes, up to and including the
// blank line) in the request's relay mode and sets request->EndOfConnection
// to ConnectionKeep when the connection is kept. The body follows through
// WriteData: with Relay=Headers it must be the body as the client is to get
// it, without a transfer coding. After HeadUnparseable the caller may still
// send a page. A writer of a body that is cut short after this sets
// EndOfConnection to ConnectionAbort.
HeadOutcome WriteReplyHead(ForwardRequest* request, const char* head, int32_t headLength);

// Relays a complete reply of replyLength bytes whose head is headLength
// bytes long: with Relay=Raw in one write, with Relay=Headers the head as
// above and then the body (a body write the web server refuses: HeadRefused
// and ConnectionAbort).
HeadOutcome RelayReply(ForwardRequest* request, const char* reply, int32_t headLength,
                       int32_t replyLength);

#endif
