// The exchange with the target, in three steps over one fresh TCP
// connection: connect, send the request, receive the reply. Sending and
// receiving overlap: the request goes out in pieces while the thread watches
// for the reply, so that a target that answers before it has taken the
// whole request (a refusal of an upload, say) has its answer relayed.
//
// A reply of at most BufferLimit bytes is held whole and handed to the
// caller. A larger one (announced by its Content-Length, or grown past the
// limit without one) is relayed to the client as it arrives, through a
// buffer of one piece, so that memory stays bounded whatever its size.
//
// Time: connecting and sending are bounded by Timeout from the start of the
// exchange; a held reply by Timeout from the end of sending; a relayed reply
// by Timeout for each wait for more bytes. Waiting never spins: the thread
// sleeps until the socket is ready or the bound has passed.
#include <cstdlib>
#include <cstring>

#include "dispatch/reply_relay.h"
#include "forward/reply_framing.h"
#include "log/request_log.h"
#include "net/socket_services.h"
#include "request/forward_request.h"

namespace {

// Request bytes offered to one send: small enough that an answer is noticed
// soon, large enough that a big body costs few calls.
const int32_t SendPiece = 64 * 1024;
// The buffer of a reply that is relayed as it arrives.
const int32_t RelayPiece = 64 * 1024;
const int32_t FirstCapacity = 16 * 1024;
// A header that has not ended within this many bytes (or the limit, if
// larger) is no reply's.
const int64_t HeaderAllowance = 64 * 1024;

// The reply as it arrives: a malloc block with room for a NUL after the
// bytes held.
struct ReplyBuffer {
  char* Data;
  int32_t Capacity;
  int32_t Held;
};

enum Outcome { Undecided, Complete, Relayed, Unheld, Failed, Cut };

// The working state of one exchange.
struct Exchange {
  ForwardRequest* Request;
  const SocketServices* Net;
  FILE* Log;
  PlatformSocket Socket;
  int64_t TimeoutMs;  // Timeout in milliseconds, 0 when not positive
  int64_t Limit;      // replies up to this many bytes are held
  bool MayRelay;      // a reply past the limit goes to the client (else: Unheld)
  bool NonBlocking;   // the socket was switched: a receive never waits

  const char* Bytes;  // the request
  int32_t Length;
  int32_t Sent;
  int32_t SendFailure;  // the code of the call that ended sending early; 0 while it goes on

  ReplyBuffer Reply;
  ReplyFraming Framing;
  bool Head;         // the request is HEAD: its reply has no body
  bool Closed;       // the target has closed its side
  bool Streaming;    // the reply goes to the client as it arrives
  int64_t Received;  // bytes of the reply received once streaming
  int64_t Deadline;
  Outcome Result;
};

bool IsHeadRequest(const char* request, int32_t length) {
  return length >= 5 && memcmp(request, "HEAD ", 5) == 0;
}

int32_t Clamp32(int64_t value) {
  return value <= 0 ? 0 : value > INT32_MAX ? INT32_MAX : static_cast<int32_t>(value);
}

bool Sending(const Exchange& x) { return x.Sent < x.Length && x.SendFailure == 0; }

void Event(const Exchange& x, const char* text) {
  if (x.Log != nullptr) LogEvent(text, x.Log);
}

// The reply has failed: while the request was still going out this is a
// failure to send, logged with the code of the call that failed.
void ReplyFailed(Exchange* x, const char* event, int32_t code) {
  if (x->Sent < x->Length) {
    if (x->Log != nullptr) {
      LogError("Send error: %s%ld", "", x->SendFailure != 0 ? x->SendFailure : code, x->Log);
    }
  } else {
    Event(*x, event);
  }
  x->Result = x->Streaming ? Cut : Failed;
}

// The most bytes held before the end of the header must have come.
int64_t HeaderMost(const Exchange& x) {
  return x.Limit > HeaderAllowance ? x.Limit : HeaderAllowance;
}

// Makes room for at least one more byte and its NUL, growing with what
// arrives (doubling), never beyond the reply's known length, nor beyond what
// may be held. Returns false when it cannot.
bool GrowReply(Exchange* x) {
  ReplyBuffer* reply = &x->Reply;
  if (reply->Capacity - reply->Held > 1) return true;
  const bool headerKnown = x->Framing.Header.Length > 0;
  // Until the header has ended, room for the header; then for one byte past
  // the limit, which tells that the reply is larger.
  int64_t most = (headerKnown ? x->Limit : HeaderMost(*x)) + 2;
  if (headerKnown && !x->Framing.UntilClose && x->Framing.Length + 1 < most) {
    most = x->Framing.Length + 1;
  }
  if (most > INT32_MAX) most = INT32_MAX;
  int64_t capacity =
      reply->Capacity > 0 ? static_cast<int64_t>(reply->Capacity) * 2 : FirstCapacity;
  if (capacity > most) capacity = most;
  if (capacity - reply->Held <= 1) return false;
  char* grown = static_cast<char*>(realloc(reply->Data, static_cast<size_t>(capacity)));
  if (grown == nullptr) return false;
  reply->Data = grown;
  reply->Capacity = static_cast<int32_t>(capacity);
  return true;
}

// Drops the first count bytes held (an interim reply).
void DropHeld(ReplyBuffer* reply, int32_t count) {
  memmove(reply->Data, reply->Data + count, static_cast<size_t>(reply->Held - count) + 1);
  reply->Held -= count;
}

// Whether the reply held so far must be relayed as it arrives: its length
// is known to pass the limit, or it has grown past it.
bool TooLargeToHold(const Exchange& x) {
  const ReplyFraming& f = x.Framing;
  if (f.Header.Length == 0) return false;
  if (f.UntilClose) return x.Reply.Held > x.Limit;
  return f.Length > x.Limit;  // announced, or complete at the close
}

// Writes bytes of the reply to the client; false when the client has gone.
bool ToClient(Exchange* x, const char* bytes, int64_t count) {
  while (count > 0) {
    const int32_t piece = Clamp32(count);
    if (x->Request->WriteData(bytes, piece) != piece) return false;
    bytes += piece;
    count -= piece;
  }
  return true;
}

// Starts relaying a reply too large to hold: its header and the bytes held
// so far go to the client, then the buffer shrinks to one piece.
void BeginStream(Exchange* x) {
  if (!x->MayRelay) {
    x->Result = Unheld;
    return;
  }
  ReplyBuffer* reply = &x->Reply;
  const int64_t headerLength = x->Framing.Header.Length;
  int64_t held = reply->Held;
  if (!x->Framing.UntilClose && held > x->Framing.Length) held = x->Framing.Length;

  if (x->Request->Settings->Relay == RelayHeaders) {
    const HeadOutcome head =
        WriteReplyHead(x->Request, reply->Data, static_cast<int32_t>(headerLength));
    if (head == HeadUnparseable) {
      Event(*x, "Network error");
      x->Result = Failed;  // nothing has reached the client: a page can still go
      return;
    }
    x->Streaming = true;
    if (head != HeadWritten || !ToClient(x, reply->Data + headerLength, held - headerLength)) {
      x->Result = Cut;
      return;
    }
  } else {
    x->Streaming = true;
    x->Request->ReplyStarted = true;  // no page can take the reply's place now
    if (!ToClient(x, reply->Data, held)) {
      x->Result = Cut;
      return;
    }
  }
  x->Received = reply->Held;
  reply->Held = 0;
  x->Deadline = PlatformMonotonicMilliseconds() + x->TimeoutMs;  // now for each wait
  char* piece = static_cast<char*>(realloc(reply->Data, RelayPiece));
  if (piece != nullptr) {
    reply->Data = piece;
    reply->Capacity = RelayPiece;
  }
}

// Frames what is held (or, once streaming, what has been received), dropping
// interim replies, and decides the outcome when the framing does.
void Frame(Exchange* x) {
  ReplyBuffer* reply = &x->Reply;
  FramingOutcome step;
  if (x->Streaming) {
    step = FrameReply(&x->Framing, nullptr, x->Received, x->Closed);
  } else {
    while ((step = FrameReply(&x->Framing, reply->Data, reply->Held, x->Closed)) ==
           FramingInterim) {
      DropHeld(reply, static_cast<int32_t>(x->Framing.Header.Length));
      StartReplyFraming(&x->Framing, x->Head);
    }
  }
  if (!x->Streaming && (step == FramingMore || step == FramingComplete) && TooLargeToHold(*x)) {
    BeginStream(x);
    if (x->Result == Undecided && step == FramingComplete) x->Result = Relayed;
  } else if (step == FramingComplete) {
    x->Result = x->Streaming ? Relayed : Complete;
  } else if (step == FramingCut) {
    // A target that closed before it had taken the whole request may still
    // be reading: the request goes on until a send fails.
    if (!Sending(*x)) ReplyFailed(x, "Network error", 0);
  } else if (step == FramingInvalid) {
    x->Result = Failed;  // a length no reply can have
  } else if (!x->Streaming && x->Framing.Header.Length == 0 && reply->Held >= HeaderMost(*x)) {
    x->Result = Failed;  // a header longer than any reply's
  }
}

// Connects, bounded by the exchange's first deadline.
bool ConnectToTarget(Exchange* x) {
  const ForwardSettings* settings = x->Request->Settings;
  const int64_t left = x->Deadline - PlatformMonotonicMilliseconds();
  if (x->Net->Connect(x->Socket, settings->TargetAddress, settings->TargetPort, Clamp32(left)) !=
      0) {
    if (x->Log != nullptr) LogError("Connection error: %s%ld", "", SocketErrorCode(1), x->Log);
    return false;
  }
  Event(*x, "Connected");
  return true;
}

// Offers the next piece of the request. A send that fails ends sending; the
// reply is still read, since the target may have answered.
void SendStep(Exchange* x) {
  const int32_t piece = x->Length - x->Sent < SendPiece ? x->Length - x->Sent : SendPiece;
  const int32_t sent = x->Net->Send(x->Socket, x->Bytes + x->Sent, piece);
  if (sent > 0) {
    x->Sent += sent;
    if (x->Sent == x->Length) {
      Event(*x, "Data sent");
      // The reply's own time counts from here.
      x->Deadline = PlatformMonotonicMilliseconds() + x->TimeoutMs;
    }
    return;
  }
  const int32_t code = SocketErrorCode(1);
  if (sent < 0 && code == PlatformWouldBlock) return;
  x->SendFailure = code != 0 ? code : PlatformTimedOut;
  if (x->Closed) ReplyFailed(x, "Network error", 0);
}

// Receives what has arrived. Returns true when bytes came, so that the
// caller tries again before it waits.
bool ReceiveStep(Exchange* x) {
  ReplyBuffer* reply = &x->Reply;
  int32_t room;
  if (x->Streaming) {
    room = reply->Capacity - 1;
    if (!x->Framing.UntilClose && x->Framing.Length - x->Received < room) {
      room = Clamp32(x->Framing.Length - x->Received);
    }
  } else {
    if (!GrowReply(x)) {
      x->Result = Failed;  // no memory for the reply
      return false;
    }
    room = reply->Capacity - reply->Held - 1;
  }
  const int32_t received = x->Net->Receive(x->Socket, reply->Data + reply->Held, room);
  if (received < 0) {
    const int32_t code = SocketErrorCode(0);
    if (code != 0 && code != FoldedWouldBlock) {
      ReplyFailed(x, "Network error", SocketErrorCode(1));
    } else if (x->Deadline - PlatformMonotonicMilliseconds() <= 0) {
      ReplyFailed(x, "Timeout", PlatformTimedOut);  // readable, yet nothing came in time
    }
    return false;
  }
  if (received == 0) {
    x->Closed = true;
  } else if (x->Streaming) {
    x->Received += received;
    if (!ToClient(x, reply->Data, received)) {
      x->Result = Cut;
      return false;
    }
    x->Deadline = PlatformMonotonicMilliseconds() + x->TimeoutMs;
  } else {
    reply->Held += received;
    reply->Data[reply->Held] = '\0';
  }
  Frame(x);
  return received > 0;
}

// Sends and receives until the reply is decided. Each round waits until the
// socket is ready for what is left to do; after a receive that brought data
// the wait is skipped, since more is often there already (only on a socket
// that does not block: on one that stayed blocking every round waits, so
// that no receive outlasts the deadline).
void Run(Exchange* x) {
  bool receiveNow = false;
  while (x->Result == Undecided) {
    if (receiveNow && x->NonBlocking) {
      receiveNow = ReceiveStep(x);
      continue;
    }
    uint32_t events = x->Closed ? 0 : PlatformSocketReadable;
    if (Sending(*x)) events |= PlatformSocketWritable;
    const uint32_t ready =
        x->Net->Wait(x->Socket, events, Clamp32(x->Deadline - PlatformMonotonicMilliseconds()));
    if (ready == 0) {
      if (x->Deadline - PlatformMonotonicMilliseconds() > 0) continue;
      if (Sending(*x)) x->SendFailure = PlatformTimedOut;
      ReplyFailed(x, "Timeout", PlatformTimedOut);
      break;
    }
    if ((ready & PlatformSocketWritable) != 0 && Sending(*x)) SendStep(x);
    if ((ready & PlatformSocketReadable) != 0 && x->Result == Undecided) {
      receiveNow = ReceiveStep(x);
    }
  }
}

}  // namespace

char* ForwardRequest::ExchangeWithTarget(const char* request, int32_t length, int32_t* replyLength,
                                         int32_t* status, ExchangeOutcome* outcome, bool mayRelay) {
  *replyLength = 0;
  *status = 0;
  *outcome = ExchangeFailed;
  Exchange x;
  memset(&x, 0, sizeof x);
  x.Request = this;
  x.Net = CurrentSocketServices();
  x.Log = Settings->LogFile;
  x.TimeoutMs = Settings->Timeout > 0 ? static_cast<int64_t>(Settings->Timeout) * 1000 : 0;
  x.Limit = Settings->BufferLimit < INT32_MAX - 2 ? Settings->BufferLimit : INT32_MAX - 2;
  x.MayRelay = mayRelay;
  x.Bytes = request;
  x.Length = length;
  x.Head = IsHeadRequest(request, length);
  StartReplyFraming(&x.Framing, x.Head);
  x.Deadline = PlatformMonotonicMilliseconds() + x.TimeoutMs;
  x.Result = Undecided;

  if (Settings->TargetAddress == 0) {  // the target's name did not resolve
    if (x.Log != nullptr) LogText("Name lookup error: %s", Settings->TargetServer, x.Log);
    return nullptr;
  }
  x.Socket = x.Net->Open();
  if (x.Socket == PlatformInvalidSocket) {
    if (x.Log != nullptr) LogError("No socket: %s%ld\n", "", SocketErrorCode(1), x.Log);
    return nullptr;
  }
  if (!ConnectToTarget(&x)) {
    x.Net->Close(x.Socket);
    return nullptr;
  }
  // A socket the system would not switch receives by waiting for data.
  x.NonBlocking = x.Net->SetNonBlocking(x.Socket, true);
  Run(&x);
  x.Net->SetNonBlocking(x.Socket, false);
  *status = x.Framing.Header.Status;

  switch (x.Result) {
    case Complete:
      *outcome = ExchangeHeld;
      *replyLength = static_cast<int32_t>(x.Framing.Length);
      x.Reply.Data[*replyLength] = '\0';
      // Closed once the reply has been relayed (see PendingTargetConnection).
      CloseTargetConnection();
      PendingTargetConnection = x.Socket;
      return x.Reply.Data;
    case Relayed:
      *outcome = ExchangeRelayed;
      break;
    case Unheld:
      *outcome = ExchangeUnheld;
      break;
    case Cut:
      *outcome = ExchangeCut;
      // Relaying has begun: the client connection must end in error.
      EndOfConnection = ConnectionAbort;
      break;
    default:
      break;
  }
  x.Net->Close(x.Socket);
  free(x.Reply.Data);
  return nullptr;
}
