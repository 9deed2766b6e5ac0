/*
 * Decides from the bytes received so far whether a target's reply is complete. FrameReply looks
 * for the header's end, has ScanReplyHeader read the status and length once it is found, and
 * settles from them how the body ends; later calls only compare the received count or wait for the
 * close. Progress is held in ReplyFraming, so StartReplyFraming must run before each reply and
 * again after an interim one.
 */
#include "forward/reply_framing.h"

#include <cstring>

#include "common/text.h"

namespace {

const char HeaderEnd[] = "\r\n\r\n";
// The leading newline ties the name to the start of a line, so "X-Content-Length:" does not match.
const char LengthField[] = "\ncontent-length:";  // compared with A-Z folded
const size_t LengthFieldSize = sizeof LengthField - 1;

char Folded(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 0x20) : c; }

// The first "\nContent-Length:" in [text, end), the name in any letter case.
const char* FindLengthField(const char* text, const char* end) {
  for (const char* line = text; end - line >= static_cast<ptrdiff_t>(LengthFieldSize); ++line) {
    line = static_cast<const char*>(memchr(line, '\n', static_cast<size_t>(end - line)));
    if (line == nullptr || end - line < static_cast<ptrdiff_t>(LengthFieldSize)) return nullptr;
    size_t matched = 1;
    while (matched < LengthFieldSize && Folded(line[matched]) == LengthField[matched]) ++matched;
    if (matched == LengthFieldSize) return line;
  }
  return nullptr;
}

// Replies that carry no body whatever their header says.
bool HasNoBody(int32_t status, bool headRequest) {
  return (status >= 100 && status < 200) || status == 204 || status == 304 || headRequest;
}

}  // namespace

void ScanReplyHeader(const char* text, size_t length, ReplyHeader* header) {
  *header = ReplyHeader{0, 0, false, 0};
  const char* end = FindBytes(text, length, HeaderEnd, 4);
  if (end == nullptr) return;
  header->Length = end - text + 4;

  // The scans below see the header only: its end reads as the terminator.
  const char* position = text;
  while (position < end && static_cast<unsigned char>(*position) > 32) ++position;
  int64_t number = 0;
  bool overflow = false;
  if (ScanDecimal(position, &number, &overflow, end) && !overflow && number >= INT32_MIN &&
      number <= INT32_MAX) {
    header->Status = static_cast<int32_t>(number);
  }

  const char* field = FindLengthField(text, end);
  if (field != nullptr && ScanDecimal(field + LengthFieldSize, &number, &overflow, end)) {
    header->HasContentLength = true;
    // A number too large becomes -1, which FrameReply turns into FramingInvalid when the reply may
    // have a body.
    header->ContentLength = overflow ? -1 : number;
  }
}

void StartReplyFraming(ReplyFraming* framing, bool headRequest) {
  *framing = ReplyFraming{headRequest, 0, false, ReplyHeader{0, 0, false, 0}, false, 0};
}

FramingOutcome FrameReply(ReplyFraming* framing, const char* bytes, int64_t received, bool closed) {
  ReplyHeader& header = framing->Header;
  if (header.Length == 0) {
    if (!framing->Blocked && received > framing->Searched) {
      // Search only what is new, plus three bytes in case the end of the
      // header straddles two steps.
      const int64_t from = framing->Searched > 3 ? framing->Searched - 3 : 0;
      const char* end =
          FindBytes(bytes + from, static_cast<size_t>(received - from), HeaderEnd, 4);
      const char* fresh = bytes + framing->Searched;
      const char* searchedTo = end != nullptr ? end : bytes + received;
      // A terminator that began in earlier bytes lies before fresh: with Searched 100 it may start
      // at 97, and the negative difference would be cast to a huge size. A NUL after the header's
      // end belongs to the body and does not block.
      if (searchedTo > fresh &&
          memchr(fresh, '\0', static_cast<size_t>(searchedTo - fresh)) != nullptr) {
        framing->Blocked = true;
      } else if (end != nullptr) {
        ScanReplyHeader(bytes, static_cast<size_t>(end - bytes + 4), &header);
      }
      framing->Searched = received;
    }
    if (header.Length == 0) return closed ? FramingCut : FramingMore;

    if (header.Status >= 100 && header.Status < 200 && header.Status != 101) {
      return FramingInterim;
    }
    // Comes before the Content-Length test because a HEAD or 304 reply may state the length of a
    // body that is not sent.
    if (HasNoBody(header.Status, framing->HeadRequest)) {
      framing->Length = header.Length;
    } else if (header.HasContentLength) {
      // The subtraction keeps the sum below from overflowing; a 200-byte header with
      // Content-Length 50 gives 250.
      if (header.ContentLength < 0 || header.ContentLength > INT64_MAX - header.Length) {
        return FramingInvalid;
      }
      framing->Length = header.Length + header.ContentLength;
    } else {
      framing->UntilClose = true;
    }
  }

  if (framing->UntilClose) {
    if (!closed) return FramingMore;
    framing->Length = received;
    return FramingComplete;
  }
  // Tested before closed, so a target that closes right after its last body byte still gives a
  // complete reply.
  if (received >= framing->Length) return FramingComplete;
  return closed ? FramingCut : FramingMore;
}
