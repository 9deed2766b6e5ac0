// A decoded chunked reply framed by its length.
#ifndef DRALIN_FORWARD_REPLY_REUSE_H
#define DRALIN_FORWARD_REPLY_REUSE_H

#include <cstdint>

// A reply whose chunked body has been decoded, framed by its length: a new
// malloc block holding the head of headLength bytes at reply without its
// Transfer-Encoding, Content-Length and Trailer fields and with
// "Content-Length: bodyLength" as its last field, then the bodyLength bytes
// that follow the head at reply, then a NUL (not counted in *replyLength).
// nullptr when there is no memory.
char* FrameDecodedReply(const char* reply, int64_t headLength, int64_t bodyLength,
                        int64_t* replyLength);

#endif
