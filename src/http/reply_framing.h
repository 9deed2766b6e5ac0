// Framing of the target's reply: where its head ends, what it says, and when
// the reply is complete. A pure step over the bytes received so far (state
// in, outcome out), so that the exchange, the tests and the fuzzer run the
// same rules without sockets. The head is read by the one reply reader
// (reply_head.h); a head it refuses makes the reply invalid.
//
// A head with status 100-199 other than 101 is an interim reply: it is
// dropped and the bytes after it are framed as the reply (several interim
// replies may come). A reply with a Content-Length is complete once that many
// body bytes have arrived (bytes after them are not part of it). A chunked
// reply's end is found by decoding its body, which is the caller's part. A
// reply framed by neither is complete when the target closes the connection.
// Replies without a body (1xx, 204, 304, the reply to HEAD) end with their
// head.
#ifndef DRALIN_HTTP_REPLY_FRAMING_H
#define DRALIN_HTTP_REPLY_FRAMING_H

#include <cstddef>
#include <cstdint>

#include "http/reply_head.h"

// The framing state of one exchange.
struct ReplyFraming {
  bool HeadRequest;      // the request was HEAD: the reply has no body
  int64_t HeadLimit;     // the most bytes a head may have
  int64_t Searched;      // bytes of the current reply already checked for the end of its head
  TargetReplyHead Head;  // of the current reply; Head.Length 0 until its end is found
  bool Chunked;          // the body is chunked: its end is found by decoding it
  bool UntilClose;       // the body's end is not known from the head (chunked or the close)
  int64_t Length;        // the whole reply's length, once known
};

enum FramingOutcome {
  FramingMore,      // more bytes are needed
  FramingInterim,   // the bytes begin with an interim reply of Head.Length bytes
  FramingComplete,  // the reply is the first Length bytes
  FramingCut,       // the target closed before the reply was complete
  FramingInvalid,   // not a reply: Head.Fault says why
  FramingChunked,   // the head has ended and the body is chunked: the caller decodes it
};

// Starts the framing of a reply (also after an interim one).
void StartReplyFraming(ReplyFraming* framing, bool headRequest, int64_t headLimit);

// One step: received bytes of the current reply have arrived, and closed
// tells whether the target has closed its side after them. Until the end of
// the head is found, all received bytes must be at bytes; after it, bytes is
// not read. On FramingInterim the caller drops the interim reply's
// Head.Length bytes, starts the framing again and steps over the rest.
FramingOutcome FrameReply(ReplyFraming* framing, const char* bytes, int64_t received, bool closed);

#endif
