// The exchange's state machine. Each event updates the state; then Advance
// looks at the state as a whole and starts what is missing: the next send,
// a receive, the client's next operation, the timer, or the finish. So the
// order in which completions come cannot leave an operation unstarted.
//
// Time: connecting and sending are bounded by Timeout from the start of the
// attempt; a held reply by Timeout from the end of sending; a relayed reply
// by Timeout for each receive (the timer runs only while one is
// outstanding, so a slow client does not count against the target).
//
// A reply with a body that fits the client's buffer (ClientBufferBytes), or
// one whose end the head does not give (chunked, or until the close) of at
// most BufferLimit bytes, is held whole. Any other, and an event stream
// (text/event-stream) of any size, goes to the client through that buffer
// (exchange_machine.h), one write at a time; the target is read further
// only into room that buffer has left. Where relaying is not
// allowed, BufferLimit alone bounds what is held.
#include "exchange/exchange_machine.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/text.h"
#include "forward/reply_reuse.h"
#include "http/chunked_decoder.h"

namespace {

const int32_t FirstCapacity = 16 * 1024;
// A head that has not ended within this many bytes is no reply's.
const int64_t HeadLimit = 64 * 1024;

// Stale: a kept connection failed before any byte of a reply came back (its
// target had closed it while it lay idle), so the request may not have
// reached the target at all.
// NextTarget: the current target failed before any byte of a reply (it
// refused, timed out or reset), so the request may go to the next one.
enum Decision : uint8_t { Undecided, Complete, Relayed, Unheld, Failed, Cut, Stale, NextTarget };

enum ClientOperation : uint8_t { ClientIdle, ClientWriting, ClientHead, ClientReading };

// HeadOutcome of forward/reply_relay.h, as the header call's completion
// carries it.
const int64_t HeadCallWritten = 0;
const int64_t HeadCallUnparseable = 1;

int32_t Clamp32(int64_t value) {
  return value <= 0 ? 0 : value > INT32_MAX ? INT32_MAX : static_cast<int32_t>(value);
}

ExchangeAction* Add(ExchangeActions* actions, ExchangeActionKind kind) {
  ExchangeAction* action = &actions->Items[actions->Count++];
  memset(action, 0, sizeof *action);
  action->Kind = kind;
  return action;
}

void KeepLine(char* cause, size_t size, const char* line, int32_t length) {
  if (cause[0] != '\0') return;
  const int32_t kept = length < static_cast<int32_t>(size) - 1 ? length : static_cast<int32_t>(size) - 1;
  memcpy(cause, line, static_cast<size_t>(kept));
  cause[kept] = '\0';
}

// Keeps the first line of the log that tells a failure, not a step, as the
// exchange's cause and as the current attempt's: without the tab and the
// line end.
void NoteCause(ExchangeMachine* m, const char* line, int32_t length) {
  static const char* const Steps[] = {"Connected", "Data sent", "Reused connection",
                                      "Reused connection lost"};
  static const char TargetStep[] = "Target: ";
  while (length > 0 && (*line == '\t' || *line == '\n')) ++line, --length;
  while (length > 0 && line[length - 1] == '\n') --length;
  for (const char* step : Steps) {
    if (static_cast<size_t>(length) == strlen(step) && memcmp(line, step, strlen(step)) == 0) return;
  }
  if (static_cast<size_t>(length) >= strlen(TargetStep) &&
      memcmp(line, TargetStep, strlen(TargetStep)) == 0) {
    return;
  }
  KeepLine(m->Cause, sizeof m->Cause, line, length);
  KeepLine(m->AttemptCause, sizeof m->AttemptCause, line, length);
}

// Appends one log line (format with at most one argument of either kind)
// and the action that writes it.
void LogLine(ExchangeMachine* m, ExchangeActions* actions, const char* format, const char* text,
             long long number) {
  const size_t room = sizeof m->LogText - static_cast<size_t>(m->LogUsed);
  char* at = m->LogText + m->LogUsed;
  const int n = text != nullptr ? snprintf(at, room, format, text) : snprintf(at, room, format, number);
  if (n <= 0) return;
  const int32_t length = n < static_cast<int>(room) ? n : static_cast<int32_t>(room) - 1;
  ExchangeAction* action = Add(actions, ActionLog);
  action->Data = at;
  action->Length = length;
  m->LogUsed += length;
  NoteCause(m, at, length);
}

void Event(ExchangeMachine* m, ExchangeActions* actions, const char* text) {
  LogLine(m, actions, "\t%s\n", text, 0);
}

bool IsHeadRequest(const char* request, int32_t length) {
  return length >= 5 && memcmp(request, "HEAD ", 5) == 0;
}

bool Sending(const ExchangeMachine& m) { return !m.AllSent && m.SendFailure == 0; }

void StartTimer(ExchangeMachine* m, ExchangeActions* actions, int64_t now, int64_t milliseconds) {
  m->Deadline = now + milliseconds;
  m->TimerRunning = true;
  m->PauseTimer = false;
  Add(actions, ActionStartTimer)->Milliseconds = milliseconds;
}

void CancelTimer(ExchangeMachine* m, ExchangeActions* actions) {
  if (!m->TimerRunning) return;
  m->TimerRunning = false;
  m->PauseTimer = false;
  Add(actions, ActionCancelTimer);
}

// Whether a pause of the target would start the relay of the reply held so
// far: its head has come, the request has gone, and it may be relayed.
bool RelaysOnPause(const ExchangeMachine& m) {
  return m.Setup.MayRelay && !m.Streaming && m.Result == Undecided && m.AllSent &&
         m.HeadChecked && m.Framing.Head.Length > 0;
}

// Runs the timer for a pause of RelayAfterPauseMs from now, when the
// deadline is further off; the deadline stays as it is.
void StartPauseTimer(ExchangeMachine* m, ExchangeActions* actions, int64_t now) {
  if (m->Deadline - now <= RelayAfterPauseMs) return;
  m->TimerRunning = true;
  m->PauseTimer = true;
  Add(actions, ActionStartTimer)->Milliseconds = RelayAfterPauseMs;
}

// The reply has failed: while the request was still going out this is a
// failure to send, logged with the code of the call that failed.
void ReplyFailed(ExchangeMachine* m, ExchangeActions* actions, const char* event, int32_t code) {
  if (!m->AllSent) {
    LogLine(m, actions, "Send error: %lld\n", nullptr, m->SendFailure != 0 ? m->SendFailure : code);
  } else {
    Event(m, actions, event);
  }
  m->Result = m->Streaming ? Cut : m->AnyByte ? Failed : NextTarget;
}

// A kept connection that fails before any byte of a reply has come back is
// stale: the request may go once more on a fresh connection. Returns
// whether it was.
bool EndedStale(ExchangeMachine* m) {
  if (!m->Reused || m->AnyByte) return false;
  m->Result = Stale;
  return true;
}

// A reply no reader may trust.
void Refused(ExchangeMachine* m, ExchangeActions* actions, const char* fault) {
  LogLine(m, actions, "\tReply refused: %s\n", fault, 0);
  Event(m, actions, "Network error");
  m->Result = m->Streaming ? Cut : Failed;
}

// Makes room for at least one more byte and its NUL, never beyond the
// reply's known length, nor beyond what may be held. A reply without a known
// length grows with what arrives (doubling); one whose header announced its
// length takes that room at once, so that the bytes held are not copied at
// every step. Returns false when it cannot.
bool GrowReply(ExchangeMachine* m) {
  if (m->Capacity - m->Held > 1) return true;
  const bool headerKnown = m->Framing.Head.Length > 0;
  const bool lengthKnown = headerKnown && !m->Framing.UntilClose;
  // Until the header has ended, room for the header; then for one byte past
  // the limit, which tells that the reply is larger.
  int64_t most = (headerKnown ? m->Limit : HeadLimit) + 2;
  if (lengthKnown && m->Framing.Length + 1 < most) most = m->Framing.Length + 1;
  if (most > INT32_MAX) most = INT32_MAX;
  int64_t capacity = m->Capacity > 0 ? static_cast<int64_t>(m->Capacity) * 2 : FirstCapacity;
  if (capacity > most || lengthKnown) capacity = most;
  if (capacity - m->Held <= 1) return false;
  char* grown = static_cast<char*>(realloc(m->Reply, static_cast<size_t>(capacity)));
  if (grown == nullptr) return false;
  m->Reply = grown;
  m->Capacity = static_cast<int32_t>(capacity);
  return true;
}

// Drops the first count bytes held (an interim reply).
void DropHeld(ExchangeMachine* m, int32_t count) {
  memmove(m->Reply, m->Reply + count, static_cast<size_t>(m->Held - count) + 1);
  m->Held -= count;
}

// Whether the reply held so far must be relayed as it arrives: its length
// is known to pass the limit, or it has grown past it, or it is a stream of
// events, each of which the client expects when it is sent. Where it may be
// relayed, a body whose length the head gives and which is longer than the
// client's buffer goes as it arrives too: held, it would stay in memory for
// as long as its client takes to read it, and the client receives the same
// bytes either way.
bool TooLargeToHold(const ExchangeMachine& m) {
  const ReplyFraming& f = m.Framing;
  if (f.Head.Length == 0) return false;
  if (m.Setup.MayRelay) {
    if (m.EventStream) return true;
    const int64_t body = f.UntilClose ? m.Held - f.Head.Length : f.Length - f.Head.Length;
    if (body > ClientBufferBytes) return true;
  }
  if (f.UntilClose) return m.Held > m.Limit;
  return f.Length > m.Limit;
}

// Starts relaying a reply too large to hold: its head goes to the header
// call (Relay=Headers) or with the bytes held so far (Relay=Raw); the held
// bytes leave from the reply buffer, which then shrinks to the client's
// buffer.
void BeginStream(ExchangeMachine* m) {
  if (!m->Setup.MayRelay) {
    m->Result = Unheld;
    return;
  }
  const int32_t headLength = static_cast<int32_t>(m->Framing.Head.Length);
  int64_t held = m->Held;
  if (!m->Framing.UntilClose && held > m->Framing.Length) held = m->Framing.Length;
  m->Streaming = true;
  m->Draining = true;
  m->Received = m->Held;
  if (m->Setup.Settings->Relay == RelayHeaders) {
    m->HeadWanted = true;
    m->Start = headLength;
  } else {
    m->Start = 0;
  }
  m->Used = static_cast<int32_t>(held) - m->Start;
}

// Whether a reply head's Content-Type is text/event-stream: its events
// must reach the client as they come, which holding the reply would stop.
bool IsEventStream(const char* head, int64_t length) {
  static const char Type[] = "text/event-stream";
  const size_t typeLength = sizeof Type - 1;
  const char* cursor = FirstReplyField(head, length);
  ReplyField field;
  while (NextReplyField(&cursor, head, length, &field)) {
    if (!IsReplyField(field, "Content-Type")) continue;
    if (field.ValueLength < typeLength || !StartsWithNoCase(field.Value, Type, typeLength)) return false;
    return field.ValueLength == typeLength || field.Value[typeLength] == ';' || field.Value[typeLength] == ' ';
  }
  return false;
}

// The head of the final reply: whether it lets a kept connection be reused,
// and a chunked body decoded from here on (or only checked, when the
// target's bytes go to the client as they came).
void CheckHead(ExchangeMachine* m) {
  m->HeadChecked = true;
  m->HeadAllowsReuse = m->Keep && m->Framing.Head.Reusable;
  m->EventStream = IsEventStream(m->Reply, m->Framing.Head.Length);
  if (m->Framing.Chunked) {
    m->Chunked = true;
    StartHeldChunkedBody(&m->Body, m->Framing.Head.Length,
                         m->Setup.Settings->Relay != RelayHeaders);
  }
}

// The decoded reply, framed by its length, becomes the reply held; a reply
// that keeps its coding is held as it came, up to its last chunk.
void HoldDecodedReply(ExchangeMachine* m) {
  if (m->Body.KeepCoding) {
    m->Framing.Length = m->Body.Decoded;
    m->Result = Complete;
    return;
  }
  int64_t length = 0;
  char* framed = FrameDecodedReply(m->Reply, m->Framing.Head.Length,
                                   m->Body.Decoded - m->Framing.Head.Length, &length);
  if (framed == nullptr || length > INT32_MAX - 1) {
    free(framed);
    m->Result = Failed;  // no memory for the reply
    return;
  }
  free(m->Reply);
  m->Reply = framed;
  m->Capacity = static_cast<int32_t>(length + 1);
  m->Held = static_cast<int32_t>(length);
  m->Framing.Head.Length = length - (m->Body.Decoded - m->Framing.Head.Length);
  m->Framing.Length = length;
  m->Result = Complete;
}

// A chunked body while it is held: decoded where it lies, right after the
// head; it ends with its last chunk, never with the close.
void FrameHeldChunks(ExchangeMachine* m, ExchangeActions* actions) {
  int64_t held = m->Held;
  int64_t extra = 0;
  const ChunkedOutcome step = DecodeHeldChunks(&m->Body, m->Reply, &held, &extra);
  m->Held = static_cast<int32_t>(held);
  if (step == ChunkedMalformed) {
    Refused(m, actions, "bad chunked coding");
    return;
  }
  m->Reply[m->Held] = '\0';
  if (step == ChunkedEnd) {
    m->Reusable = m->HeadAllowsReuse && extra == 0;
    HoldDecodedReply(m);
  } else if (m->Closed) {
    if (!EndedStale(m)) ReplyFailed(m, actions, "Network error", 0);  // cut short
  } else if (TooLargeToHold(*m)) {
    BeginStream(m);  // relayed as it is decoded, without a length
  }
}

// Frames what is held (or, once relaying, what has been received), dropping
// interim replies, and decides the outcome when the framing does.
void Frame(ExchangeMachine* m, ExchangeActions* actions) {
  FramingOutcome step;
  if (m->Streaming) {
    step = FrameReply(&m->Framing, nullptr, m->Received, m->Closed);
  } else {
    while ((step = FrameReply(&m->Framing, m->Reply, m->Held, m->Closed)) == FramingInterim) {
      DropHeld(m, static_cast<int32_t>(m->Framing.Head.Length));
      StartReplyFraming(&m->Framing, m->HeadRequest, HeadLimit);
    }
  }
  if (step == FramingInvalid) {
    Refused(m, actions, m->Framing.Head.Fault);
    return;
  }
  if (!m->HeadChecked && m->Framing.Head.Length > 0) CheckHead(m);
  if (m->Chunked) {
    if (m->Streaming) {
      // Relayed chunks are decoded as they arrive (ChunksArrived); here only
      // the close is left to judge.
      if (m->Closed && !EndedStale(m)) ReplyFailed(m, actions, "Network error", 0);
    } else {
      FrameHeldChunks(m, actions);
    }
    return;
  }
  if (!m->Streaming && (step == FramingMore || step == FramingComplete) && TooLargeToHold(*m)) {
    BeginStream(m);
    if (m->Result == Undecided && step == FramingComplete) {
      m->Result = Relayed;
      m->Reusable = m->HeadAllowsReuse && m->Held == m->Framing.Length;
    }
  } else if (step == FramingComplete) {
    m->Result = m->Streaming ? Relayed : Complete;
    // Reused only when nothing came after the reply's end.
    m->Reusable = m->HeadAllowsReuse && (m->Streaming ? !m->Overran : m->Held == m->Framing.Length);
  } else if (step == FramingCut) {
    // A target that closed before it had taken the whole request may still
    // be reading: the request goes on until a send fails.
    if (!Sending(*m) && !EndedStale(m)) ReplyFailed(m, actions, "Network error", 0);
  }
}

// Relayed chunks: the count bytes just received at ReceiveAt are decoded in
// place (or only checked) and join the client's buffer.
void ChunksArrived(ExchangeMachine* m, ExchangeActions* actions, int32_t count) {
  char* at = m->Reply + m->ReceiveAt;
  const ChunkedStep step = DecodeChunked(&m->Body.Decoder, at, static_cast<size_t>(count),
                                         m->Body.KeepCoding ? nullptr : at);
  if (step.Outcome == ChunkedMalformed) {
    // Nothing of the piece that broke the coding reaches the client, which
    // sees a body without its last chunk.
    Refused(m, actions, "bad chunked coding");
    return;
  }
  m->Used += static_cast<int32_t>(m->Body.KeepCoding ? step.Consumed : step.Produced);
  if (step.Outcome == ChunkedEnd) {
    m->Reusable = m->HeadAllowsReuse && step.Consumed == static_cast<size_t>(count);
    m->Result = Relayed;
  }
}

// Where the next received bytes go in the client's buffer, and how many fit
// there in one piece.
int32_t RingRoom(const ExchangeMachine& m, int32_t* at) {
  if (m.Used >= m.Capacity) return 0;
  int32_t tail = m.Start + m.Used;
  if (tail >= m.Capacity) tail -= m.Capacity;
  *at = tail;
  return tail >= m.Start ? m.Capacity - tail : m.Start - tail;
}

// Tells the targets' record of the current attempt.
void ReportAttempt(ExchangeMachine* m, ExchangeActions* actions, TargetReport report) {
  const ExchangeTarget& target = m->Targets[m->Current];
  m->AttemptOpen = report == TargetBegun;
  if (target.Index < 0) return;
  ExchangeAction* action = Add(actions, ActionReportTarget);
  action->Target = target.Index;
  action->Report = report;
  if (report != TargetFailed) return;
  // The cause stays where this event's texts stay: the attempt's own is
  // cleared by the next attempt, in the same event.
  const size_t room = sizeof m->LogText - static_cast<size_t>(m->LogUsed);
  const size_t length = strlen(m->AttemptCause) < room ? strlen(m->AttemptCause) : 0;
  memcpy(m->LogText + m->LogUsed, m->AttemptCause, length);
  action->Data = m->LogText + m->LogUsed;
  action->Length = static_cast<int64_t>(length);
  m->LogUsed += static_cast<int32_t>(length);
}

// One attempt: the timer for connecting and sending, and the connection.
void BeginAttempt(ExchangeMachine* m, ExchangeActions* actions, int64_t now, bool mayReuse) {
  free(m->Reply);
  m->Reply = nullptr;
  m->Capacity = 0;
  m->Held = 0;
  m->BytesSent = 0;
  m->AllSent = false;
  m->SendFailure = 0;
  m->SendOutstanding = false;
  m->ReceiveOutstanding = false;
  StartReplyFraming(&m->Framing, m->HeadRequest, HeadLimit);
  m->Closed = false;
  m->AnyByte = false;
  m->HeadChecked = false;
  m->HeadAllowsReuse = false;
  m->EventStream = false;
  m->Chunked = false;
  m->Overran = false;
  m->Reusable = false;
  m->Reused = false;
  m->Connected = false;
  m->Result = Undecided;
  m->SendStarted = false;
  if (!m->AttemptOpen) ReportAttempt(m, actions, TargetBegun);
  StartTimer(m, actions, now, m->TimeoutMs);
  m->Connecting = true;
  m->HasConnection = true;
  ExchangeAction* connect = Add(actions, ActionConnect);
  connect->Reuse = mayReuse;
  connect->Milliseconds = m->TimeoutMs;
  connect->Address = m->Targets[m->Current].Address;
  connect->Port = m->Targets[m->Current].Port;
  connect->Target = m->Targets[m->Current].Index;
}

// Adds the current target and its attempt's cause to the list of those
// tried ("a:81 Connection error: 111; b:82 Timeout").
void NoteTried(ExchangeMachine* m) {
  const ExchangeTarget& target = m->Targets[m->Current];
  char item[sizeof m->Tried];
  CopyText(item, sizeof item, m->Tried[0] != '\0' ? "; " : "");
  FormatHostPort(target.Name, target.Port, item + strlen(item), sizeof item - strlen(item));
  const size_t named = strlen(item);
  snprintf(item + named, sizeof item - named, " %s", m->AttemptCause);
  AppendText(m->Tried, sizeof m->Tried, item);
}

// The exchange has failed on every target it could try: with several, its
// cause names each with its own.
void FailOnEveryTarget(ExchangeMachine* m) {
  m->Result = Failed;
  if (m->TargetCount > 1 && m->Tried[0] != '\0') CopyText(m->Cause, sizeof m->Cause, m->Tried);
}

// Begins the attempt on the current target or, past those whose names did
// not resolve, the next; fails when none is left.
void BeginTarget(ExchangeMachine* m, ExchangeActions* actions, int64_t now) {
  // A body that streams from the client cannot be sent twice: it takes
  // a fresh connection, which is never stale.
  const bool mayReuse = m->Keep && m->BodyLeft == 0;
  for (; m->Current < m->TargetCount; ++m->Current) {
    const ExchangeTarget& target = m->Targets[m->Current];
    m->AttemptCause[0] = '\0';
    if (target.Address.Family != PlatformNoAddress) {
      if (m->TargetCount > 1) {
        char named[TargetNameSize + 10];
        FormatHostPort(target.Name, target.Port, named, sizeof named);
        LogLine(m, actions, "\tTarget: %s\n", named, 0);
      }
      BeginAttempt(m, actions, now, mayReuse);
      return;
    }
    // The web server's line names the target already. Nothing is reported:
    // the information page shows a name that does not resolve as such, and
    // one log line per target keeps within the actions of one event.
    if (m->TargetCount == 1) CopyText(m->Cause, sizeof m->Cause, "Name lookup error");
    LogLine(m, actions, "Name lookup error: %s\n", target.Name, 0);
    NoteTried(m);
  }
  m->Current = m->TargetCount - 1;
  FailOnEveryTarget(m);
}

// The current target failed before any byte of a reply: it is reported,
// and the request goes to the next target when it may go again (nothing of
// it was offered yet, or it may be sent twice without harm).
void EndTarget(ExchangeMachine* m, ExchangeActions* actions, int64_t now) {
  NoteTried(m);
  ReportAttempt(m, actions, TargetFailed);
  const bool more = m->Current + 1 < m->TargetCount;
  const bool again = !m->SendStarted || (m->Idempotent && m->Setup.BodyLength == 0);
  if (more && again) {
    if (m->HasConnection) {
      Add(actions, ActionCloseConnection);
      m->HasConnection = false;
    }
    ++m->Current;
    m->Retried = false;
    BeginTarget(m, actions, now);
    return;
  }
  if (more) Event(m, actions, "Not sent again: the target may have acted on the request");
  FailOnEveryTarget(m);
}

void Finish(ExchangeMachine* m, ExchangeActions* actions) {
  if (m->AttemptOpen) ReportAttempt(m, actions, m->AnyByte ? TargetAnswered : TargetLeft);
  m->Finished = true;
  CancelTimer(m, actions);
  // A target that answered before it took the whole request still expects
  // the rest of the body: it would read the next request as those bytes.
  if (!m->AllSent) m->Reusable = false;
  ExchangeAction* finish = Add(actions, ActionFinish);
  switch (m->Result) {
    case Complete:
      finish->Outcome = MachineHeld;
      break;
    case Relayed:
      finish->Outcome = MachineRelayed;
      break;
    case Unheld:
      finish->Outcome = MachineUnheld;
      break;
    case Cut:
      finish->Outcome = MachineCut;
      break;
    default:
      finish->Outcome = MachineFailed;
      break;
  }
  if (!m->HasConnection) {
    finish->Fate = FateNone;
  } else if (m->Reusable && (m->Result == Complete || m->Result == Relayed)) {
    finish->Fate = FatePool;
  } else {
    finish->Fate = m->Result == Complete ? FateHold : FateClose;
  }
}

// The stale kept connection is closed; an idempotent request goes once more
// on a fresh one, any other fails, since the target may have acted on it.
void EndStale(ExchangeMachine* m, ExchangeActions* actions, int64_t now) {
  Add(actions, ActionCloseConnection);
  m->HasConnection = false;
  Event(m, actions, "Reused connection lost");
  if (!m->Idempotent || m->Retried) {
    Event(m, actions, "Network error");
    m->Result = Failed;
    return;
  }
  m->Retried = true;
  BeginAttempt(m, actions, now, false);
}

void WriteRing(ExchangeMachine* m, ExchangeActions* actions) {
  int32_t length = m->Capacity - m->Start;
  if (length > m->Used) length = m->Used;
  if (!m->Draining && length > m->Capacity / 2) length = m->Capacity / 2;
  m->ClientOp = ClientWriting;
  m->Writing = length;
  m->WriteStarted = m->Now;
  ExchangeAction* write = Add(actions, ActionWriteClient);
  write->Data = m->Reply + m->Start;
  write->Length = length;
}

// The held bytes have gone to the client: from here on the client's buffer
// is one piece (when it cannot shrink, the reply buffer serves as it is).
void EndDrain(ExchangeMachine* m) {
  m->Draining = false;
  m->Start = 0;
  m->Used = 0;
  char* ring = static_cast<char*>(realloc(m->Reply, ClientBufferBytes));
  if (ring != nullptr) {
    m->Reply = ring;
    m->Capacity = ClientBufferBytes;
  }
}

// Starts the receive the state calls for, if any. Returns false when the
// reply cannot grow (the exchange has then failed).
bool StartReceive(ExchangeMachine* m, ExchangeActions* actions, int64_t now) {
  if (m->ReceiveOutstanding || m->Closed) return true;
  if (!m->Streaming) {
    if (!GrowReply(m)) {
      // While the request still goes out, the reply may find memory later.
      if (m->SendOutstanding) return true;
      m->Result = Failed;  // no memory for the reply
      return false;
    }
    m->ReceiveAt = m->Held;
    ExchangeAction* receive = Add(actions, ActionReceive);
    receive->Buffer = m->Reply + m->Held;
    receive->Length = m->Capacity - m->Held - 1;
    m->ReceiveOutstanding = true;
    if (RelaysOnPause(*m)) StartPauseTimer(m, actions, now);
    return true;
  }
  if (m->Draining || m->HeadWanted) return true;
  int32_t at = 0;
  int64_t room = RingRoom(*m, &at);
  if (!m->Framing.UntilClose && m->Framing.Length - m->Received < room) {
    room = m->Framing.Length - m->Received;
  }
  if (room <= 0) return true;  // the client's buffer is full: the target waits
  m->ReceiveAt = at;
  ExchangeAction* receive = Add(actions, ActionReceive);
  receive->Buffer = m->Reply + at;
  receive->Length = room;
  m->ReceiveOutstanding = true;
  StartTimer(m, actions, now, m->TimeoutMs);  // each silence of the target is bounded
  return true;
}

void StartSend(ExchangeMachine* m, ExchangeActions* actions) {
  if (m->SendOutstanding || !Sending(*m)) return;
  ExchangeAction* send = nullptr;
  if (m->BytesSent < m->Setup.Length) {
    send = Add(actions, ActionSend);
    send->Data = m->Setup.Bytes + m->BytesSent;
    send->Length = m->Setup.Length - m->BytesSent;
    m->SendingBody = false;
  } else if (m->BodyHeld > 0) {
    send = Add(actions, ActionSend);
    send->Data = m->BodyPiece + m->BodyStart;
    send->Length = m->BodyHeld;
    m->SendingBody = true;
  }
  if (send != nullptr) {
    m->SendOutstanding = true;
    m->SendStarted = true;
  }
}

// The client's next operation: the head, then what waits in its buffer,
// else the next piece of the request body.
void StartClientOperation(ExchangeMachine* m, ExchangeActions* actions) {
  if (m->ClientOp != ClientIdle || m->ClientFailed) return;
  if (m->HeadWanted) {
    m->ClientOp = ClientHead;
    ExchangeAction* head = Add(actions, ActionWriteHead);
    head->Data = m->Reply;
    head->Length = m->Framing.Head.Length;
    return;
  }
  if (m->Streaming && m->Used > 0) {
    WriteRing(m, actions);
    return;
  }
  if (m->Result == Undecided && m->BodyLeft > 0 && m->BodyHeld == 0 &&
      m->BytesSent == m->Setup.Length && Sending(*m)) {
    if (m->BodyPiece == nullptr) {
      m->BodyPiece = static_cast<char*>(malloc(MachinePiece + ChunkSizeRoom + 2));
    }
    if (m->BodyPiece == nullptr) {
      m->Result = m->Streaming ? Cut : Failed;  // no memory for the body
      return;
    }
    m->ClientOp = ClientReading;
    ExchangeAction* read = Add(actions, ActionReadBody);
    read->Buffer = m->BodyPiece + ChunkSizeRoom;
    read->Length = m->BodyLeft < MachinePiece ? m->BodyLeft : MachinePiece;
  }
}

// Starts what the state calls for, or finishes.
void Advance(ExchangeMachine* m, ExchangeActions* actions, int64_t now) {
  if (m->Finished) return;
  if (m->Result == Stale) EndStale(m, actions, now);
  if (m->Result == NextTarget) EndTarget(m, actions, now);
  if (m->Result != Undecided) {
    // What the client's buffer holds of a relay that ends on the target's
    // side still goes out first.
    if (m->ClientOp != ClientIdle) return;
    if (m->Result == Cut && m->HeadWanted) {
      m->Result = Failed;  // nothing has reached the client: a page can still go
      m->Streaming = false;
    }
    if ((m->Result == Relayed || m->Result == Cut) && m->Streaming && !m->ClientFailed &&
        (m->HeadWanted || m->Used > 0)) {
      StartClientOperation(m, actions);
      return;
    }
    Finish(m, actions);
    return;
  }
  if (m->Connecting) return;
  if (m->Draining && !m->HeadWanted && m->Used == 0 && m->ClientOp == ClientIdle &&
      !m->ReceiveOutstanding) {
    EndDrain(m);
  }
  StartSend(m, actions);
  if (!StartReceive(m, actions, now)) {
    Advance(m, actions, now);
    return;
  }
  StartClientOperation(m, actions);
  if (m->Result != Undecided) {
    Advance(m, actions, now);
    return;
  }
  // While relaying, the timer runs only for an outstanding receive.
  if (m->Streaming && !m->ReceiveOutstanding) CancelTimer(m, actions);
}

void OnSent(ExchangeMachine* m, ExchangeActions* actions, const ExchangeEvent& e) {
  m->SendOutstanding = false;
  if (m->Result != Undecided) return;
  if (e.Result < 0) {
    // A send that fails ends sending; the reply is still read, since the
    // target may have answered.
    m->SendFailure = e.Result < -INT32_MAX ? PlatformTimedOut : static_cast<int32_t>(-e.Result);
    if (m->SendFailure == 0) m->SendFailure = PlatformTimedOut;
    if (m->Closed && !EndedStale(m)) ReplyFailed(m, actions, "Network error", 0);
    return;
  }
  if (m->SendingBody) {
    m->BodyHeld = 0;
  } else {
    m->BytesSent = m->Setup.Length;
  }
  if (m->BytesSent == m->Setup.Length && m->BodyLeft == 0 && m->BodyHeld == 0) {
    m->AllSent = true;
    Event(m, actions, "Data sent");
    // The reply's own time counts from here.
    if (!m->Streaming) StartTimer(m, actions, e.Now, m->TimeoutMs);
    if (m->Closed) Frame(m, actions);
  }
}

void OnReceived(ExchangeMachine* m, ExchangeActions* actions, const ExchangeEvent& e) {
  m->ReceiveOutstanding = false;
  if (m->Result != Undecided) return;
  if (e.Result < 0) {
    const int32_t code = e.Result < -INT32_MAX ? INT32_MAX : static_cast<int32_t>(-e.Result);
    if (!m->AllSent && m->Framing.UntilClose && m->Framing.Head.Length > 0) {
      // A target that closes before it has taken the whole request resets
      // the connection, and the receive may see that before a send does:
      // a reply delimited by the close ends there.
      m->Closed = true;
      Frame(m, actions);
      return;
    }
    if (!EndedStale(m)) ReplyFailed(m, actions, "Network error", code);
    return;
  }
  if (e.Result == 0) {
    m->Closed = true;
    Frame(m, actions);
    return;
  }
  const int32_t count = static_cast<int32_t>(e.Result);
  m->AnyByte = true;
  if (!m->Streaming) {
    m->Held += count;
    m->Reply[m->Held] = '\0';
    Frame(m, actions);
  } else if (m->Chunked) {
    ChunksArrived(m, actions, count);
  } else {
    // A receive started while the reply was held may bring bytes past its
    // length, which are no part of it: they stay out, and the connection
    // is not kept.
    int32_t taken = count;
    if (!m->Framing.UntilClose && m->Received + taken > m->Framing.Length) {
      taken = static_cast<int32_t>(m->Framing.Length - m->Received);
      m->Overran = true;
    }
    m->Used += taken;
    m->Received += taken;
    Frame(m, actions);
  }
}

void OnTimer(ExchangeMachine* m, ExchangeActions* actions, int64_t now) {
  if (!m->TimerRunning) return;  // one cancelled meanwhile
  m->TimerRunning = false;
  if (m->Result != Undecided) return;
  if (m->PauseTimer && now < m->Deadline) {
    // The target paused: what is held goes to the client (the receive
    // under way goes on into the reply buffer), and from here on each
    // silence is bounded as in any relay.
    m->PauseTimer = false;
    if (RelaysOnPause(*m)) BeginStream(m);
    StartTimer(m, actions, now, m->Streaming ? m->TimeoutMs : m->Deadline - now);
    return;
  }
  if (m->Connecting) {
    m->Connecting = false;
    LogLine(m, actions, "Connection error: %lld\n", nullptr, PlatformTimedOut);
    m->Result = NextTarget;
    return;
  }
  if (Sending(*m)) m->SendFailure = PlatformTimedOut;
  ReplyFailed(m, actions, "Timeout", PlatformTimedOut);
}

// Moves the client's buffer to a block of capacity bytes, its unwritten
// bytes first; without memory for it, the buffer stays as it is.
void ResizeRing(ExchangeMachine* m, int32_t capacity) {
  char* ring = static_cast<char*>(malloc(static_cast<size_t>(capacity)));
  if (ring == nullptr) return;
  const int32_t first = m->Used < m->Capacity - m->Start ? m->Used : m->Capacity - m->Start;
  memcpy(ring, m->Reply + m->Start, static_cast<size_t>(first));
  memcpy(ring + first, m->Reply, static_cast<size_t>(m->Used - first));
  free(m->Reply);
  m->Reply = ring;
  m->Capacity = capacity;
  m->Start = 0;
}

// After a write, the client's buffer doubles while the client takes writes
// at once from a full buffer, and halves, down to its first size, after
// each write that waited for the client. Never under a receive, whose bytes
// go into the buffer.
void FitRing(ExchangeMachine* m, bool wasFull, int64_t took) {
  if (!m->Streaming || m->Draining || m->ReceiveOutstanding) return;
  if (wasFull && took <= FastWriteMs && m->Capacity < MaxClientBufferBytes) {
    ResizeRing(m, m->Capacity * 2);
  } else if (took >= SlowWriteMs && m->Capacity > ClientBufferBytes && m->Used <= m->Capacity / 2) {
    ResizeRing(m, m->Capacity / 2);
  }
}

void OnClientWritten(ExchangeMachine* m, const ExchangeEvent& e) {
  m->ClientOp = ClientIdle;
  if (e.Result != m->Writing) {
    m->ClientFailed = true;
    if (m->Result == Undecided || m->Result == Relayed) m->Result = Cut;
    return;
  }
  const bool wasFull = m->Used == m->Capacity;
  m->Start += m->Writing;
  if (m->Start >= m->Capacity) m->Start -= m->Capacity;
  m->Used -= m->Writing;
  m->Writing = 0;
  if (m->Used == 0 && !m->ReceiveOutstanding && !m->Draining) m->Start = 0;
  FitRing(m, wasFull, e.Now - m->WriteStarted);
}

void OnHeadWritten(ExchangeMachine* m, ExchangeActions* actions, const ExchangeEvent& e) {
  m->ClientOp = ClientIdle;
  m->HeadWanted = false;
  if (e.Result == HeadCallWritten) return;
  if (e.Result == HeadCallUnparseable) {
    Event(m, actions, "Network error");
    m->Result = Failed;  // nothing has reached the client: a page can still go
    m->Streaming = false;
    return;
  }
  m->ClientFailed = true;
  m->Result = Cut;
}

// A piece read into the body buffer becomes one chunk: its size in
// hexadecimal and CR LF in the room before it, CR LF after it.
void FrameChunk(ExchangeMachine* m, int32_t count) {
  char size[ChunkSizeRoom + 1];
  const int length = snprintf(size, sizeof size, "%X\r\n", static_cast<unsigned>(count));
  m->BodyStart = ChunkSizeRoom - length;
  memcpy(m->BodyPiece + m->BodyStart, size, static_cast<size_t>(length));
  memcpy(m->BodyPiece + ChunkSizeRoom + count, "\r\n", 2);
  m->BodyHeld = length + count + 2;
}

void OnBodyRead(ExchangeMachine* m, ExchangeActions* actions, const ExchangeEvent& e) {
  m->ClientOp = ClientIdle;
  if (m->Result != Undecided) return;
  if (e.Result > 0) {
    const int64_t count = e.Result < m->BodyLeft ? e.Result : m->BodyLeft;
    const int32_t piece = static_cast<int32_t>(count < MachinePiece ? count : MachinePiece);
    m->BodyTaken += piece;
    if (m->BodyChunked) {
      FrameChunk(m, piece);
      return;
    }
    m->BodyStart = ChunkSizeRoom;
    m->BodyHeld = piece;
    m->BodyLeft -= piece;
    return;
  }
  if (e.Result == 0 && m->BodyChunked) {
    // The client's body has ended: the last chunk ends it for the target.
    m->BodyStart = 0;
    memcpy(m->BodyPiece, "0\r\n\r\n", 5);
    m->BodyHeld = 5;
    m->BodyLeft = 0;
    return;
  }
  // The body ended before its length, or the client failed: the target
  // has an incomplete request, and the connection is not kept.
  char line[96];
  if (m->BodyChunked) {
    snprintf(line, sizeof line, "Body cut short: the client failed after %lld bytes",
             static_cast<long long>(m->BodyTaken));
  } else {
    snprintf(line, sizeof line, "Body cut short: %lld of %lld bytes",
             static_cast<long long>(m->BodyTaken), static_cast<long long>(m->Setup.BodyLength));
  }
  Event(m, actions, line);
  if (e.Result < 0) m->ClientFailed = true;
  m->Result = m->Streaming ? Cut : Failed;
}

}  // namespace

void StartExchangeMachine(ExchangeMachine* m, const ExchangeSetup& setup) {
  memset(m, 0, sizeof *m);
  m->Setup = setup;
  const ForwardSettings* settings = setup.Settings;
  m->TimeoutMs = settings->Timeout > 0 ? static_cast<int64_t>(settings->Timeout) * 1000 : 0;
  m->Limit = settings->BufferLimit < INT32_MAX - 2 ? settings->BufferLimit : INT32_MAX - 2;
  m->Keep = KeepsTargetConnections(settings);
  m->HeadRequest = IsHeadRequest(setup.Bytes, setup.Length);
  m->Idempotent = IsIdempotentRequest(setup.Bytes, setup.Length);
  m->BodyChunked = setup.BodyLength < 0;
  m->BodyLeft = setup.BodyLength > 0 ? setup.BodyLength : m->BodyChunked ? INT64_MAX : 0;
  m->Result = Undecided;
  if (setup.TargetCount > 0 && setup.Targets != nullptr) {
    m->TargetCount = setup.TargetCount < MaxTargets ? setup.TargetCount : MaxTargets;
    memcpy(m->Targets, setup.Targets, sizeof m->Targets[0] * static_cast<size_t>(m->TargetCount));
  } else {
    m->TargetCount = 1;
    m->Targets[0] = ExchangeTarget{settings->TargetAddress, settings->TargetPort, -1,
                                   settings->TargetServer};
  }
}

ExchangeActions ReactToExchangeEvent(ExchangeMachine* m, const ExchangeEvent& e) {
  ExchangeActions actions;
  actions.Count = 0;
  m->LogUsed = 0;
  m->Now = e.Now;
  if (m->Finished) return actions;
  switch (e.Kind) {
    case EventBegin:
      BeginTarget(m, &actions, e.Now);
      break;
    case EventConnected:
      m->Connecting = false;
      m->Connected = true;
      m->Reused = e.Reused;
      Event(m, &actions, e.Reused ? "Reused connection" : "Connected");
      break;
    case EventNoSocket:
    case EventConnectFailed:
      m->Connecting = false;
      m->HasConnection = false;
      LogLine(m, &actions, e.Kind == EventNoSocket ? "No socket: %lld\n\n" : "Connection error: %lld\n",
              nullptr, -e.Result);
      // No socket is the gateway's own want, not the target's fault.
      m->Result = e.Kind == EventNoSocket ? Failed : NextTarget;
      break;
    case EventSent:
      OnSent(m, &actions, e);
      break;
    case EventReceived:
      OnReceived(m, &actions, e);
      break;
    case EventTimerFired:
      OnTimer(m, &actions, e.Now);
      break;
    case EventClientWritten:
      OnClientWritten(m, e);
      break;
    case EventHeadWritten:
      OnHeadWritten(m, &actions, e);
      break;
    case EventBodyRead:
      OnBodyRead(m, &actions, e);
      break;
    case EventClientGone:
      m->ClientFailed = true;
      if (m->Result == Undecided) {
        Event(m, &actions, "Client gone");
        m->Result = m->Streaming ? Cut : Failed;
      }
      break;
  }
  Advance(m, &actions, e.Now);
  return actions;
}

int32_t ExchangeMachineStatus(const ExchangeMachine* m) { return m->Framing.Head.Status; }

int32_t ExchangeMachineHeadLength(const ExchangeMachine* m) {
  return Clamp32(m->Framing.Head.Length);
}

char* ExchangeMachineTakeReply(ExchangeMachine* m, int32_t* length) {
  if (!m->Finished || m->Result != Complete) {
    *length = 0;
    return nullptr;
  }
  char* reply = m->Reply;
  *length = static_cast<int32_t>(m->Framing.Length);
  reply[*length] = '\0';
  m->Reply = nullptr;
  m->Capacity = 0;
  return reply;
}

void EndExchangeMachine(ExchangeMachine* m) {
  free(m->Reply);
  free(m->BodyPiece);
  m->Reply = nullptr;
  m->BodyPiece = nullptr;
}
