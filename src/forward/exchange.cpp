// The exchange with the target: one fresh TCP connection per request, the
// whole request sent in one call, then the reply collected until it is
// complete, the connection fails, or the deadline passes.
//
// Framing of the reply: the header ends at the first "\r\n\r\n". A reply with
// a Content-Length is complete once that many body bytes have arrived (more
// are dropped; a Content-Length of 0 means the header alone). A reply without
// one is complete when the target closes the connection, except the replies
// that carry no body by definition (status 1xx, 204, 304, and the reply to a
// HEAD request), which end with their header. A connection closed before the
// reply is complete fails the exchange at once.
//
// Waiting never spins: the thread sleeps until the socket is readable or the
// deadline, counted once from the end of sending, has passed.
#include <cstdlib>
#include <cstring>

#include "common/text.h"
#include "log/request_log.h"
#include "net/socket_services.h"
#include "request/forward_request.h"

namespace {

// The reply as it arrives: a malloc block with room for a NUL after the
// bytes held. It grows geometrically, so a reply of n bytes is copied O(1)
// times per byte on average.
struct ReplyBuffer {
  char* Data;
  int32_t Capacity;
  int32_t Held;
};

const int32_t FirstCapacity = 16 * 1024;
const int32_t LargestCapacity = INT32_MAX;
const int64_t DirectGrowthLimit = 64 * 1024 * 1024;

// Makes room for at least one more byte and its NUL. Once the reply's whole
// length is known (wanted), the buffer takes that size in one step, so that
// it is not copied on the way; a length beyond DirectGrowthLimit, which a
// target may announce without sending it, is approached by doubling as the
// bytes arrive. Returns false when the buffer cannot grow.
bool GrowReply(ReplyBuffer* reply, int64_t wanted) {
  if (reply->Capacity - reply->Held > 1 && reply->Data != nullptr) return true;
  int64_t capacity = reply->Capacity > 0 ? static_cast<int64_t>(reply->Capacity) * 2 : FirstCapacity;
  if (wanted > capacity &&
      (wanted <= DirectGrowthLimit ||
       wanted <= static_cast<int64_t>(reply->Capacity) * 4 + FirstCapacity)) {
    capacity = wanted;
  }
  if (capacity > LargestCapacity) capacity = LargestCapacity;
  if (capacity - reply->Held <= 1) return false;
  char* grown = static_cast<char*>(realloc(reply->Data, static_cast<size_t>(capacity)));
  if (grown == nullptr) return false;
  reply->Data = grown;
  reply->Capacity = static_cast<int32_t>(capacity);
  return true;
}

// Replies that carry no body whatever their header says.
bool HasNoBody(int32_t status, const char* request, int32_t length) {
  if ((status >= 100 && status < 200) || status == 204 || status == 304) return true;
  return length >= 5 && memcmp(request, "HEAD ", 5) == 0;
}

// Whether the header (the first headerLength bytes of text) has a
// Content-Length field with a number, so that a length of 0 is told apart
// from no length at all.
bool HasContentLength(char* text, int32_t headerLength) {
  const char saved = text[headerLength - 4];
  text[headerLength - 4] = '\0';
  const char* field = FindNoCase(text, "\nContent-Length:");
  int64_t value = 0;
  const bool found = field != nullptr && ScanDecimal(field + 16, &value);
  text[headerLength - 4] = saved;
  return found;
}

enum Outcome { Undecided, Complete, Failed };

}  // namespace

char* ForwardRequest::ExchangeWithTarget(const char* request, int32_t length,
                                         int32_t* replyLength, int32_t* status) {
  *replyLength = 0;
  *status = 0;
  const SocketServices* net = CurrentSocketServices();
  FILE* const log = Settings->LogFile;
  ReplyBuffer reply = {nullptr, 0, 0};
  Outcome outcome = Undecided;

  const PlatformSocket socket = net->Open();
  if (socket == PlatformInvalidSocket) {
    if (log != nullptr) LogError("No socket: %s%ld\n", "", SocketErrorCode(1), log);
    return nullptr;
  }
  if (net->Connect(socket, Settings->TargetAddress, Settings->TargetPort) != 0) {
    if (log != nullptr) LogError("Connection error: %s%ld", "", SocketErrorCode(1), log);
    net->Close(socket);
    return nullptr;
  }
  if (log != nullptr) LogEvent("Connected", log);
  if (net->Send(socket, request, length) != length) {
    if (log != nullptr) LogError("Send error: %s%ld", "", SocketErrorCode(1), log);
    net->Close(socket);
    return nullptr;
  }
  if (log != nullptr) LogEvent("Data sent", log);

  const int64_t deadline =
      PlatformMonotonicMilliseconds() + static_cast<int64_t>(Settings->Timeout) * 1000;
  net->SetNonBlocking(socket, true);

  int32_t headerLength = 0;
  int32_t bodyLength = 0;
  bool untilClose = false;    // no Content-Length: the body ends when the target closes
  bool headerBlocked = false; // a NUL before the header's end: it is never recognised

  // A round waits until the socket is readable, then receives what has
  // arrived. The wait is skipped after a receive that brought data, since
  // more is often already there; a receive that finds nothing always leads
  // to a wait, so the loop never spins. The first round waits: a reply
  // rarely follows its request at once.
  bool wait = true;
  while (outcome == Undecided) {
    const int64_t left = deadline - PlatformMonotonicMilliseconds();
    if (wait && !net->WaitReadable(socket, left <= 0           ? 0
                                           : left > INT32_MAX ? INT32_MAX
                                                              : static_cast<int32_t>(left))) {
      if (log != nullptr) LogEvent("Timeout", log);
      outcome = Failed;
      break;
    }
    if (!GrowReply(&reply, headerLength > 0 && !untilClose
                               ? static_cast<int64_t>(headerLength) + bodyLength + 1
                               : 0)) {
      outcome = Failed;  // no memory for the reply
      break;
    }
    const int32_t received =
        net->Receive(socket, reply.Data + reply.Held, reply.Capacity - reply.Held - 1);

    if (received < 0) {
      const int32_t code = SocketErrorCode(0);
      if (code != 0 && code != FoldedWouldBlock) {
        if (log != nullptr) LogEvent("Network error", log);
        outcome = Failed;
        break;
      }
      if (deadline - PlatformMonotonicMilliseconds() <= 0) {
        if (log != nullptr) LogEvent("Timeout", log);
        outcome = Failed;
        break;
      }
      wait = true;
      continue;  // nothing there yet: wait for it
    }
    wait = false;

    if (received == 0) {
      // The target has closed: a reply delimited by the close is complete,
      // anything else is cut short.
      if (headerLength > 0 && untilClose) {
        *replyLength = reply.Held;
        outcome = Complete;
      } else {
        if (log != nullptr) LogEvent("Network error", log);
        outcome = Failed;
      }
      break;
    }

    const int32_t before = reply.Held;
    reply.Held += received;
    reply.Data[reply.Held] = '\0';

    if (headerLength == 0) {
      if (headerBlocked) continue;
      // Search only what is new, plus three bytes in case the end of the
      // header straddles two receives.
      const int32_t from = before > 3 ? before - 3 : 0;
      const char* end = FindBytes(reply.Data + from, static_cast<size_t>(reply.Held - from),
                                  "\r\n\r\n", 4);
      const char* fresh = reply.Data + before;
      const char* headerEnd = end != nullptr ? end : reply.Data + reply.Held;
      if (headerEnd > fresh &&
          memchr(fresh, '\0', static_cast<size_t>(headerEnd - fresh)) != nullptr) {
        headerBlocked = true;
        continue;
      }
      if (end == nullptr) continue;

      ScanReplyHeader(reply.Data, &headerLength, status, &bodyLength);
      if (HasNoBody(*status, request, length)) {
        bodyLength = 0;
      } else if (bodyLength < 0 || bodyLength > INT32_MAX - headerLength) {
        outcome = Failed;  // a length no reply can have
        break;
      } else if (bodyLength == 0) {
        untilClose = !HasContentLength(reply.Data, headerLength);
      }
    }

    if (!untilClose && reply.Held - headerLength >= bodyLength) {
      *replyLength = headerLength + bodyLength;
      outcome = Complete;
    }
  }

  net->SetNonBlocking(socket, false);

  if (outcome != Complete) {
    net->Close(socket);
    *replyLength = 0;
    free(reply.Data);
    return nullptr;
  }
  // Closed once the reply has been relayed (see PendingTargetConnection).
  CloseTargetConnection();
  PendingTargetConnection = socket;
  reply.Data[*replyLength] = '\0';
  return reply.Data;
}
