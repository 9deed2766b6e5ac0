#include "http/reply_framing.h"

#include <cstring>

#include "common/text.h"

void StartReplyFraming(ReplyFraming* framing, bool headRequest, int64_t headLimit) {
  memset(framing, 0, sizeof *framing);
  framing->HeadRequest = headRequest;
  framing->HeadLimit = headLimit;
}

FramingOutcome FrameReply(ReplyFraming* framing, const char* bytes, int64_t received, bool closed) {
  TargetReplyHead& head = framing->Head;
  if (head.Length == 0) {
    if (received > framing->Searched) {
      // Only what is new is searched and checked, plus three bytes in case
      // the end of the head straddles two steps.
      const int64_t from = framing->Searched > 3 ? framing->Searched - 3 : 0;
      const bool ended = FindBytes(bytes + from, static_cast<size_t>(received - from), "\r\n\r\n", 4) != nullptr;
      if (ended || received >= framing->HeadLimit ||
          !ReplyHeadPrefixPlausible(bytes, static_cast<size_t>(received),
                                    static_cast<size_t>(framing->Searched))) {
        ReadTargetReplyHead(bytes, static_cast<size_t>(received),
                            static_cast<size_t>(framing->HeadLimit), framing->HeadRequest, &head);
        if (head.Verdict == ReplyHeadInvalid) return FramingInvalid;
      }
      framing->Searched = received;
    }
    if (head.Verdict != ReplyHeadValid) {
      head.Length = 0;
      return closed ? FramingCut : FramingMore;
    }

    if (head.Status >= 100 && head.Status < 200 && head.Status != 101) return FramingInterim;
    switch (head.Body) {
      case ReplyBodyNone:
        framing->Length = head.Length;
        break;
      case ReplyBodyLength:
        if (head.ContentLength > INT64_MAX - head.Length) {
          head.Verdict = ReplyHeadInvalid;
          head.Fault = "bad Content-Length";
          return FramingInvalid;
        }
        framing->Length = head.Length + head.ContentLength;
        break;
      case ReplyBodyChunked:
        framing->Chunked = true;
        framing->UntilClose = true;
        break;
      default:
        framing->UntilClose = true;
        break;
    }
  }

  if (head.Verdict == ReplyHeadInvalid) return FramingInvalid;
  if (framing->Chunked) return FramingChunked;
  if (framing->UntilClose) {
    if (!closed) return FramingMore;
    framing->Length = received;
    return FramingComplete;
  }
  if (received >= framing->Length) return FramingComplete;
  return closed ? FramingCut : FramingMore;
}
