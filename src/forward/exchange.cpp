// The exchange with the target: one fresh TCP connection per request, the
// whole request sent in one call, then the reply collected until it is
// complete by the framing rules (forward/reply_framing.h), the connection
// fails, or the deadline passes. Interim replies are dropped on the way.
//
// Waiting never spins: the thread sleeps until the socket is readable or the
// deadline, counted once from the end of sending, has passed.
#include <cstdlib>
#include <cstring>

#include "forward/reply_framing.h"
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

bool IsHeadRequest(const char* request, int32_t length) {
  return length >= 5 && memcmp(request, "HEAD ", 5) == 0;
}

// Drops the first count bytes held (an interim reply).
void DropHeld(ReplyBuffer* reply, int32_t count) {
  memmove(reply->Data, reply->Data + count, static_cast<size_t>(reply->Held - count) + 1);
  reply->Held -= count;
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

  if (Settings->TargetAddress == 0) {  // the target's name did not resolve
    if (log != nullptr) LogText("Name lookup error: %s", Settings->TargetServer, log);
    return nullptr;
  }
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
  // A socket the system would not switch receives by waiting for data.
  const bool nonBlocking = net->SetNonBlocking(socket, true);

  const bool head = IsHeadRequest(request, length);
  ReplyFraming framing;
  StartReplyFraming(&framing, head);

  // A round waits until the socket is readable, then receives what has
  // arrived. On a non-blocking socket the wait is skipped after a receive
  // that brought data, since more is often already there; a receive that
  // finds nothing always leads to a wait, so the loop never spins. The first
  // round waits: a reply rarely follows its request at once. On a socket that
  // stayed blocking every round waits, so that no receive outlasts the
  // deadline.
  bool wait = true;
  while (outcome == Undecided) {
    const int64_t left = deadline - PlatformMonotonicMilliseconds();
    if ((wait || !nonBlocking) &&
        !net->WaitReadable(socket, left <= 0          ? 0
                                   : left > INT32_MAX ? INT32_MAX
                                                      : static_cast<int32_t>(left))) {
      if (log != nullptr) LogEvent("Timeout", log);
      outcome = Failed;
      break;
    }
    const bool lengthKnown = framing.Header.Length > 0 && !framing.UntilClose;
    if (!GrowReply(&reply, lengthKnown ? framing.Length + 1 : 0)) {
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
    reply.Held += received;
    reply.Data[reply.Held] = '\0';

    // A close (0 bytes) completes a reply delimited by it; anything else is
    // cut short.
    FramingOutcome step;
    while ((step = FrameReply(&framing, reply.Data, reply.Held, received == 0)) ==
           FramingInterim) {
      DropHeld(&reply, static_cast<int32_t>(framing.Header.Length));
      StartReplyFraming(&framing, head);
    }
    *status = framing.Header.Status;
    if (step == FramingComplete) {
      *replyLength = static_cast<int32_t>(framing.Length);
      outcome = Complete;
    } else if (step == FramingCut) {
      if (log != nullptr) LogEvent("Network error", log);
      outcome = Failed;
    } else if (step == FramingInvalid ||
               (framing.Header.Length > 0 && !framing.UntilClose && framing.Length >= INT32_MAX)) {
      outcome = Failed;  // a length no reply can have, or none this buffer can hold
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
