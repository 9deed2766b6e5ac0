/*
 * Turns a reply whose chunked body was decoded in place into one framed by Content-Length. It
 * copies the status line and the kept fields into a new block, adds the new length and the blank
 * line, and appends the body.
 */
#include "forward/reply_reuse.h"

#include <cinttypes>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "http/reply_head.h"

char* FrameDecodedReply(const char* reply, int64_t headLength, int64_t bodyLength,
                        int64_t* replyLength) {
  const char* end = reply + headLength;
  char lengthLine[48];
  const int lengthLineSize =
      snprintf(lengthLine, sizeof lengthLine, "Content-Length: %" PRId64 "\r\n", bodyLength);
  // The new head: the status line and the fields kept, in order, then the
  // length and the blank line.
  const char* fields = FirstReplyField(reply, headLength);
  // Room for the whole old head, the new line, the blank line, the body and the NUL. Dropped
  // fields only leave some of it unused.
  char* framed = static_cast<char*>(
      malloc(static_cast<size_t>(headLength + lengthLineSize + 2 + bodyLength + 1)));
  if (framed == nullptr) return nullptr;
  size_t at = static_cast<size_t>(fields - reply);
  memcpy(framed, reply, at);
  const char* cursor = fields;
  ReplyField field;
  while (NextReplyField(&cursor, reply, headLength, &field)) {
    // These describe the old framing: a kept Transfer-Encoding would announce chunks that are
    // gone, and an old Content-Length could contradict the new one.
    if (IsReplyField(field, "Transfer-Encoding") || IsReplyField(field, "Content-Length") ||
        IsReplyField(field, "Trailer")) {
      continue;
    }
    memcpy(framed + at, field.Line, field.LineLength);
    at += field.LineLength;
  }
  memcpy(framed + at, lengthLine, static_cast<size_t>(lengthLineSize));
  at += static_cast<size_t>(lengthLineSize);
  memcpy(framed + at, "\r\n", 2);
  at += 2;
  memcpy(framed + at, end, static_cast<size_t>(bodyLength));
  at += static_cast<size_t>(bodyLength);
  framed[at] = '\0';
  *replyLength = static_cast<int64_t>(at);
  return framed;
}
