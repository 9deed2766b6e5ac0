// How a reply's body ends, whether the connection it came on may carry
// another request afterwards, and a decoded chunked reply framed by its
// length.
#ifndef DRALIN_FORWARD_REPLY_REUSE_H
#define DRALIN_FORWARD_REPLY_REUSE_H

#include <cstdint>

enum ReplyBodyEnd {
  BodyEndsWithHead = 0,     // no body: status 1xx, 204 or 304, or the reply to HEAD
  BodyEndsAtLength = 1,     // after as many bytes as the Content-Length says
  BodyEndsAtLastChunk = 2,  // chunked transfer coding: at its last chunk and trailers
  BodyEndsAtClose = 3,      // when the target closes the connection
};

// How the body of the reply whose head is the headLength bytes at head (the
// status line, the fields and the blank line) ends, by the rules of HTTP/1.1:
// a status or request without a body first; then a Transfer-Encoding, whose
// last coding chunked means chunked and anything else a body up to the close;
// then a Content-Length with a number; else the close.
ReplyBodyEnd ReplyBodyEndOf(const char* head, int32_t headLength, int32_t status, bool headRequest);

// Whether the connection may be reused after this reply: the status line
// says HTTP/1.1 (or a later 1.x), no Connection field lists "close", the
// body's end was known without the close (bodyEnd), and the reply was read
// exactly to that end (readToEnd: nothing missing and nothing after it).
bool ReplyAllowsReuse(const char* head, int32_t headLength, ReplyBodyEnd bodyEnd, bool readToEnd);

// A reply whose chunked body has been decoded, framed by its length: a new
// malloc block holding the head of headLength bytes at reply without its
// Transfer-Encoding, Content-Length and Trailer fields and with
// "Content-Length: bodyLength" as its last field, then the bodyLength bytes
// that follow the head at reply, then a NUL (not counted in *replyLength).
// nullptr when there is no memory.
char* FrameDecodedReply(const char* reply, int64_t headLength, int64_t bodyLength,
                        int64_t* replyLength);

#endif
