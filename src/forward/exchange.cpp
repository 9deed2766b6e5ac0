// The exchange with the target, in three steps over one TCP connection:
// connect (or take a kept one), send the request, receive the reply. A kept
// connection that turns out stale before any byte of a reply gives an
// idempotent request one more attempt, on a fresh connection. Sending and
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
// attempt; a held reply by Timeout from the end of sending; a relayed reply
// by Timeout for each wait for more bytes. Waiting never spins: the thread
// sleeps until the socket is ready or the bound has passed.
#include "forward/exchange.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "forward/keep_alive.h"
#include "forward/reply_relay.h"
#include "forward/reply_reuse.h"
#include "http/reply_framing.h"
#include "log/request_log.h"
#include "net/socket_services.h"

namespace {

// Request bytes offered to one send: small enough that an answer is noticed
// soon, large enough that a big body costs few calls.
const int32_t SendPiece = 64 * 1024;
// The buffer of a reply that is relayed as it arrives.
const int32_t RelayPiece = 64 * 1024;
const int32_t FirstCapacity = 16 * 1024;
// A head that has not ended within this many bytes is no reply's.
const int64_t HeadLimit = 64 * 1024;

// The reply as it arrives: a malloc block with room for a NUL after the
// bytes held.
struct ReplyBuffer {
  char* Data;
  int32_t Capacity;
  int32_t Held;
};

// Stale: a kept connection failed before any byte of a reply came back (its
// target had closed it while it lay idle), so the request may not have
// reached the target at all.
enum Outcome { Undecided, Complete, Relayed, Unheld, Failed, Cut, Stale };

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

  // A connection kept for the next request (TargetKeepAlive): whether this
  // one came from the pool, whether a reply byte has come back, whether the
  // reply's head lets the connection be reused, its chunked body being
  // decoded, and whether the connection may carry the next request.
  bool Keep;
  bool Reused;
  bool AnyByte;
  bool HeadChecked;
  bool HeadAllowsReuse;
  bool Chunked;
  HeldChunkedBody Body;
  bool Reusable;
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
    NoteFailure(x->Request, "Send error: %ld", x->SendFailure != 0 ? x->SendFailure : code);
    if (x->Log != nullptr) {
      LogError("Send error: %s%ld", "", x->SendFailure != 0 ? x->SendFailure : code, x->Log);
    }
  } else {
    Event(*x, event);
    NoteFailure(x->Request, event);
  }
  x->Result = x->Streaming ? Cut : Failed;
}

// A kept connection that fails before any byte of a reply has come back is
// stale: the exchange ends so that the request may go once more on a fresh
// connection. Returns whether it was.
bool EndedStale(Exchange* x) {
  if (!x->Reused || x->AnyByte) return false;
  x->Result = Stale;
  return true;
}

// Makes room for at least one more byte and its NUL, never beyond the
// reply's known length, nor beyond what may be held. A reply without a known
// length grows with what arrives (doubling); one whose header announced its
// length takes that room at once, so that the bytes held are not copied at
// every step. Returns false when it cannot.
bool GrowReply(Exchange* x) {
  ReplyBuffer* reply = &x->Reply;
  if (reply->Capacity - reply->Held > 1) return true;
  const bool headerKnown = x->Framing.Head.Length > 0;
  const bool lengthKnown = headerKnown && !x->Framing.UntilClose;
  // Until the header has ended, room for the header; then for one byte past
  // the limit, which tells that the reply is larger.
  int64_t most = (headerKnown ? x->Limit : HeadLimit) + 2;
  if (lengthKnown && x->Framing.Length + 1 < most) most = x->Framing.Length + 1;
  if (most > INT32_MAX) most = INT32_MAX;
  int64_t capacity =
      reply->Capacity > 0 ? static_cast<int64_t>(reply->Capacity) * 2 : FirstCapacity;
  if (capacity > most || lengthKnown) capacity = most;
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
  if (f.Head.Length == 0) return false;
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
  const int64_t headerLength = x->Framing.Head.Length;
  int64_t held = reply->Held;
  if (!x->Framing.UntilClose && held > x->Framing.Length) held = x->Framing.Length;

  if (x->Request->Settings->Relay == RelayHeaders) {
    const HeadOutcome head =
        WriteReplyHead(x->Request, reply->Data, static_cast<int32_t>(headerLength));
    if (head == HeadUnparseable) {
      Event(*x, "Network error");
      NoteFailure(x->Request, "Network error");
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

// The head of the final reply: whether it lets a kept connection be reused,
// and a chunked body decoded from here on (or only checked, when the
// target's bytes go to the client as they came).
void CheckHead(Exchange* x) {
  x->HeadChecked = true;
  x->HeadAllowsReuse = x->Keep && x->Framing.Head.Reusable;
  if (x->Framing.Chunked) {
    x->Chunked = true;
    StartHeldChunkedBody(&x->Body, x->Framing.Head.Length,
                         x->Request->Settings->Relay != RelayHeaders);
  }
}

// A reply no reader may trust: the exchange fails (while it is still held)
// or is cut, and the target connection is not kept.
void Refused(Exchange* x, const char* fault) {
  if (x->Log != nullptr) LogText("\tReply refused: %s", fault, x->Log);
  Event(*x, "Network error");
  char cause[96];
  snprintf(cause, sizeof cause, "Reply refused: %s", fault);
  NoteFailure(x->Request, cause);
  x->Result = x->Streaming ? Cut : Failed;
}

// The decoded reply, framed by its length, becomes the reply held; a reply
// that keeps its coding is held as it came, up to its last chunk.
void HoldDecodedReply(Exchange* x) {
  if (x->Body.KeepCoding) {
    x->Framing.Length = x->Body.Decoded;
    x->Result = Complete;
    return;
  }
  int64_t length = 0;
  char* framed = FrameDecodedReply(x->Reply.Data, x->Framing.Head.Length,
                                   x->Body.Decoded - x->Framing.Head.Length, &length);
  if (framed == nullptr || length > INT32_MAX - 1) {
    free(framed);
    x->Result = Failed;  // no memory for the reply
    return;
  }
  free(x->Reply.Data);
  x->Reply = ReplyBuffer{framed, static_cast<int32_t>(length + 1), static_cast<int32_t>(length)};
  // The held reply's head is the new one, framed by the length.
  x->Framing.Head.Length = length - (x->Body.Decoded - x->Framing.Head.Length);
  x->Framing.Length = length;
  x->Result = Complete;
}

// A chunked body on a kept connection: the bytes received are decoded where
// they lie (after the head while the reply is held; at the start of the
// piece once it is relayed), and the body ends with its last chunk, never
// with the close.
void FrameChunked(Exchange* x) {
  ReplyBuffer* reply = &x->Reply;
  if (x->Streaming) x->Body.Decoded = 0;
  int64_t held = reply->Held;
  int64_t extra = 0;
  const ChunkedOutcome step = DecodeHeldChunks(&x->Body, reply->Data, &held, &extra);
  reply->Held = static_cast<int32_t>(held);
  if (step == ChunkedMalformed) {
    // Nothing of the piece that broke the coding reaches the client, which
    // sees a body without its last chunk.
    Refused(x, "bad chunked coding");
    return;
  }
  if (x->Streaming) {
    const int64_t decoded = x->Body.Decoded;
    reply->Held = 0;
    if (!ToClient(x, reply->Data, decoded)) {
      x->Result = Cut;
      return;
    }
  } else {
    reply->Data[reply->Held] = '\0';
  }
  if (step == ChunkedEnd) {
    x->Reusable = x->HeadAllowsReuse && extra == 0;
    if (x->Streaming) {
      x->Result = Relayed;
    } else {
      HoldDecodedReply(x);
    }
  } else if (x->Closed) {
    if (!EndedStale(x)) ReplyFailed(x, "Network error", 0);  // cut short
  } else if (!x->Streaming && TooLargeToHold(*x)) {
    BeginStream(x);  // relayed as it is decoded, without a length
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
      DropHeld(reply, static_cast<int32_t>(x->Framing.Head.Length));
      StartReplyFraming(&x->Framing, x->Head, HeadLimit);
    }
  }
  if (step == FramingInvalid) {
    Refused(x, x->Framing.Head.Fault);
    return;
  }
  if (!x->HeadChecked && x->Framing.Head.Length > 0) CheckHead(x);
  if (x->Chunked) {
    FrameChunked(x);
    return;
  }
  if (!x->Streaming && (step == FramingMore || step == FramingComplete) && TooLargeToHold(*x)) {
    BeginStream(x);
    if (x->Result == Undecided && step == FramingComplete) x->Result = Relayed;
  } else if (step == FramingComplete) {
    x->Result = x->Streaming ? Relayed : Complete;
    // Reused only when nothing came after the reply's end.
    x->Reusable = x->HeadAllowsReuse && (x->Streaming || reply->Held == x->Framing.Length);
  } else if (step == FramingCut) {
    // A target that closed before it had taken the whole request may still
    // be reading: the request goes on until a send fails.
    if (!Sending(*x) && !EndedStale(x)) ReplyFailed(x, "Network error", 0);
  }
}

// Connects, bounded by the exchange's first deadline.
bool ConnectToTarget(Exchange* x) {
  const ForwardSettings* settings = x->Request->Settings;
  const int64_t left = x->Deadline - PlatformMonotonicMilliseconds();
  if (x->Net->Connect(x->Socket, settings->TargetAddress, settings->TargetPort, Clamp32(left)) !=
      0) {
    NoteFailure(x->Request, "Connection error: %ld", SocketErrorCode(1));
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
  if (x->Closed && !EndedStale(x)) ReplyFailed(x, "Network error", 0);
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
    if (code != 0 && code != FoldedWouldBlock && x->Sent < x->Length && x->Framing.UntilClose &&
        x->Framing.Head.Length > 0) {
      // A target that closes before it has taken the whole request resets
      // the connection, and the receive may see that before a send does:
      // a reply delimited by the close ends there.
      x->Closed = true;
      Frame(x);
      return false;
    }
    if (code != 0 && code != FoldedWouldBlock) {
      if (!EndedStale(x)) ReplyFailed(x, "Network error", SocketErrorCode(1));
    } else if (x->Deadline - PlatformMonotonicMilliseconds() <= 0) {
      ReplyFailed(x, "Timeout", PlatformTimedOut);  // readable, yet nothing came in time
    }
    return false;
  }
  if (received == 0) {
    x->Closed = true;
  } else if (x->Streaming && x->Chunked) {
    x->AnyByte = true;
    reply->Held = received;  // decoded and relayed by FrameChunked
    x->Deadline = PlatformMonotonicMilliseconds() + x->TimeoutMs;
  } else if (x->Streaming) {
    x->Received += received;
    if (!ToClient(x, reply->Data, received)) {
      x->Result = Cut;
      return false;
    }
    x->Deadline = PlatformMonotonicMilliseconds() + x->TimeoutMs;
  } else {
    x->AnyByte = true;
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
// that no receive outlasts the deadline). Such a socket is also offered the
// request's first piece before any wait: a connection just made or kept
// idle has room for it, and one that has none says so.
void Run(Exchange* x) {
  bool receiveNow = false;
  if (x->NonBlocking && Sending(*x)) SendStep(x);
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

// An empty result: no reply, no connection.
ExchangeResult NoExchange() {
  return ExchangeResult{ExchangeFailed, 0, nullptr, 0, 0, PlatformInvalidSocket};
}

// One attempt at the exchange, over a kept connection when mayReuse allows
// and the pool has one, else over a fresh one. Returns false, logged, when no
// connection could be had; otherwise the attempt has run to its outcome in
// x->Result.
bool Attempt(Exchange* x, ForwardRequest* request, const char* bytes, int32_t length,
             bool mayRelay, bool mayReuse) {
  const ForwardSettings* const settings = request->Settings;
  memset(x, 0, sizeof *x);
  x->Request = request;
  x->Net = CurrentSocketServices();
  x->Log = request->Log;
  x->TimeoutMs = settings->Timeout > 0 ? static_cast<int64_t>(settings->Timeout) * 1000 : 0;
  x->Limit = settings->BufferLimit < INT32_MAX - 2 ? settings->BufferLimit : INT32_MAX - 2;
  x->MayRelay = mayRelay;
  x->Bytes = bytes;
  x->Length = length;
  x->Head = IsHeadRequest(bytes, length);
  StartReplyFraming(&x->Framing, x->Head, HeadLimit);
  x->Deadline = PlatformMonotonicMilliseconds() + x->TimeoutMs;
  x->Result = Undecided;
  x->Keep = KeepsTargetConnections(settings);

  x->Socket = mayReuse ? TakeTargetConnection(settings, x->Log) : PlatformInvalidSocket;
  x->Reused = x->Socket != PlatformInvalidSocket;
  if (!x->Reused) {
    x->Socket = x->Net->Open();
    if (x->Socket == PlatformInvalidSocket) {
      NoteFailure(x->Request, "No socket: %ld", SocketErrorCode(1));
      if (x->Log != nullptr) LogError("No socket: %s%ld\n", "", SocketErrorCode(1), x->Log);
      return false;
    }
    if (!ConnectToTarget(x)) {
      x->Net->Close(x->Socket);
      return false;
    }
  }
  // A socket the system would not switch receives by waiting for data.
  x->NonBlocking = x->Net->SetNonBlocking(x->Socket, true);
  Run(x);
  x->Net->SetNonBlocking(x->Socket, false);
  return true;
}

// What a decided exchange hands back. Its connection goes back to the pool
// when the reply allows, waits in the result for the end of the relay (a held
// reply), or closes.
ExchangeResult Conclude(Exchange* x) {
  const ForwardSettings* const settings = x->Request->Settings;
  ExchangeResult result = NoExchange();
  result.Status = x->Framing.Head.Status;
  result.HeadLength = Clamp32(x->Framing.Head.Length);
  // A target that answered before it took the whole request still expects
  // the rest of the body: it would read the next request as those bytes.
  if (x->Sent < x->Length) x->Reusable = false;

  switch (x->Result) {
    case Complete:
      result.Outcome = ExchangeHeld;
      result.ReplyLength = static_cast<int32_t>(x->Framing.Length);
      result.Reply = x->Reply.Data;
      result.Reply[result.ReplyLength] = '\0';
      if (x->Reusable) {
        EndTargetConnection(settings, x->Socket, true);
      } else {
        result.Connection = x->Socket;
      }
      return result;
    case Relayed:
      result.Outcome = ExchangeRelayed;
      break;
    case Unheld:
      result.Outcome = ExchangeUnheld;
      break;
    case Cut:
      result.Outcome = ExchangeCut;
      // Relaying has begun: the client connection must end in error.
      x->Request->EndOfConnection = ConnectionAbort;
      break;
    default:
      break;
  }
  EndTargetConnection(settings, x->Socket, x->Result == Relayed && x->Reusable);
  free(x->Reply.Data);
  return result;
}

}  // namespace

// A kept connection is tried first. When it turns out stale, an idempotent
// request goes once more on a fresh connection; any other fails, since the
// target may have acted on it.
ExchangeResult ExchangeWithTarget(ForwardRequest* request, const char* bytes, int32_t length,
                                  bool mayRelay) {
  const ForwardSettings* const settings = request->Settings;
  FILE* const log = request->Log;
  if (settings->TargetAddress == 0) {  // the target's name did not resolve
    NoteFailure(request, "Name lookup error");
    if (log != nullptr) LogText("Name lookup error: %s", settings->TargetServer, log);
    return NoExchange();
  }
  Exchange x;
  for (bool mayReuse = KeepsTargetConnections(settings);; mayReuse = false) {
    if (!Attempt(&x, request, bytes, length, mayRelay, mayReuse)) return NoExchange();
    if (x.Result != Stale) return Conclude(&x);
    x.Net->Close(x.Socket);
    free(x.Reply.Data);
    Event(x, "Reused connection lost");
    if (!IsIdempotentRequest(bytes, length)) {
      Event(x, "Network error");
      NoteFailure(request, "Network error");
      return NoExchange();
    }
  }
}

void ReleaseExchange(ExchangeResult* result) {
  if (result->Connection != PlatformInvalidSocket) {
    CurrentSocketServices()->Close(result->Connection);
  }
  free(result->Reply);
  *result = NoExchange();
}
