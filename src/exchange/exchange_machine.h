// The exchange with the target as a state machine that never blocks: it is
// told what has happened (events) and answers with what is to be done next
// (actions), and does no I/O of its own. A driver carries the actions out
// and reports their completions: the blocking driver (forward/exchange.cpp)
// on the request's own thread with the platform's sockets, an event loop
// later in the same way.
//
// The steps: connect (or take a kept connection), send the request (the
// caller's bytes, then the body as it arrives from the client), read the
// reply through the one reply reader (http/reply_framing.h), hold it up to
// BufferLimit or relay it to the client as it arrives, then finish with the
// connection pooled, held for after the relay, or closed.
//
// Operations a driver may have outstanding at once: one connect; one send
// and one receive on the target connection (both together: a target may
// answer before it has read the whole request); one timer; one operation on
// the client (a write, the header call or a read of the request body).
// Every buffer handed out in an action stays untouched by the machine until
// that operation's completion comes back. Send completions mean all the
// bytes asked for have gone; receive completions bring some bytes. After the
// finish action no event is given any more; the driver ends what is still
// outstanding (a send of a request answered early, a timer).
#ifndef DRALIN_EXCHANGE_EXCHANGE_MACHINE_H
#define DRALIN_EXCHANGE_EXCHANGE_MACHINE_H

#include <cstdint>

#include "forward/keep_alive.h"
#include "http/reply_framing.h"
#include "settings/forward_settings.h"

enum ExchangeEventKind : uint8_t {
  EventBegin,          // the exchange starts
  EventConnected,      // connected; Reused: the connection came from the pool
  EventNoSocket,       // no socket could be made: Result is the negated system code
  EventConnectFailed,  // Result: the negated system code
  EventSent,           // Result: every byte asked for went (their count), or a negated code
  EventReceived,       // Result: bytes received; 0: the target closed; < 0: a negated code
  EventTimerFired,     // the timer's time has come
  EventClientWritten,  // Result: the bytes written (all of them); < 0: the client has gone
  EventHeadWritten,    // Result: the HeadOutcome of the header call (forward/reply_relay.h)
  EventBodyRead,       // Result: request body bytes; 0: the body ended; < 0: the client failed
  EventClientGone,     // the client went away while nothing of its own was outstanding
};

// Numbers follow the event loop's handlers: a count of bytes, or a negated
// system error.
struct ExchangeEvent {
  ExchangeEventKind Kind;
  int64_t Now;  // milliseconds of a clock that only goes forward
  int64_t Result;
  bool Reused;
};

enum ExchangeActionKind : uint8_t {
  ActionConnect,          // a connection to Address:Port: from the pool when Reuse and it has
                          // one, else fresh within Milliseconds
  ActionSend,             // send all Length bytes at Data
  ActionReceive,          // receive at most Length bytes into Buffer
  ActionStartTimer,       // (re)start the timer to fire in Milliseconds
  ActionCancelTimer,
  ActionWriteClient,      // write the Length bytes at Data to the client
  ActionWriteHead,        // hand the reply head (Length bytes at Data) to the header call
  ActionReadBody,         // read at most Length bytes of the request body into Buffer
  ActionLog,              // append the Length bytes at Data (whole lines) to the request log
  ActionCloseConnection,  // close the target connection (a fresh Connect follows)
  ActionReportTarget,     // tell the targets' record of an attempt on Target: Report; a
                          // failure's cause in the Length bytes at Data
  ActionFinish,           // the end: Outcome and what becomes of the connection (Fate)
};

// What becomes of an attempt on one target, for the targets' record.
enum TargetReport : uint8_t {
  TargetBegun = 0,     // a request goes to it
  TargetAnswered = 1,  // the attempt ended with a reply begun: the target is up
  TargetLeft = 2,      // the attempt ended with nothing known of the target
  TargetFailed = 3,    // it refused, timed out or reset before any byte of a reply
};

// One target an exchange may go to, in the order they are to be tried.
// Index is its place in the settings' list (-1: none, nothing is reported).
struct ExchangeTarget {
  PlatformAddress Address;  // Family 0: its name did not resolve
  uint16_t Port;
  int16_t Index;
  const char* Name;
};

// How the exchange ended (see forward/exchange.h).
enum MachineOutcome : uint8_t {
  MachineFailed = 0,   // no reply, nothing written to the client
  MachineHeld = 1,     // the whole reply is held (ExchangeMachineTakeReply)
  MachineRelayed = 2,  // relayed to the client as it arrived
  MachineCut = 3,      // relaying began, then the target or the client failed
  MachineUnheld = 4,   // too large to hold, and relaying was not allowed
};

enum ConnectionFate : uint8_t {
  FateNone = 0,   // there is no connection (never made, or already closed)
  FateClose = 1,  // close it now
  FatePool = 2,   // give it back to the pool for the next request
  FateHold = 3,   // keep it until the held reply has been relayed, then close it
};

struct ExchangeAction {
  ExchangeActionKind Kind;
  const char* Data;
  char* Buffer;
  int64_t Length;
  int64_t Milliseconds;
  bool Reuse;
  MachineOutcome Outcome;
  ConnectionFate Fate;
  PlatformAddress Address;
  uint16_t Port;
  int32_t Target;  // the target's Index
  TargetReport Report;
};

// The actions one event calls for, in the order they are to be started.
const int MaxExchangeActions = 24;
struct ExchangeActions {
  ExchangeAction Items[MaxExchangeActions];
  int Count;
};

// What the exchange is asked to do.
struct ExchangeSetup {
  const ForwardSettings* Settings;
  const char* Bytes;  // the request as composed: its head, and its body when held whole
  int32_t Length;
  // Body bytes still to come from the client after Bytes (0: none; less
  // than 0: as many as the client sends, with chunked coding to the target).
  int64_t BodyLength;
  bool MayRelay;       // a reply past BufferLimit goes to the client (else: MachineUnheld)
  // The targets in the order they are tried, each after the one before has
  // failed before any byte of a reply (a request already sent only when it
  // may be sent twice). None: the settings' TargetAddress and TargetPort.
  const ExchangeTarget* Targets;
  int32_t TargetCount;
};

// Bytes of the request body carried per read and send, and of a reply per
// write to the client.
const int32_t MachinePiece = 64 * 1024;
// The client's buffer of a relayed reply: while it holds what it can, the
// target is not read further, and each write takes at most half of it, so
// that the next bytes are read from the target while the write goes. While
// the client takes each write at once and the target fills the buffer, it
// doubles, up to MaxClientBufferBytes, so that a fast client costs fewer
// writes; each write that waits for the client halves it again, down to its
// first size: a slow client holds no more than that.
const int32_t ClientBufferBytes = MachinePiece;
const int32_t MaxClientBufferBytes = 8 * MachinePiece;
// A reply held while it arrives is relayed from the moment its target
// pauses this long before its end (a feed, a reply the application writes
// in steps): held, its client would wait for the rest.
const int64_t RelayAfterPauseMs = 250;
// A write that ends within FastWriteMs of its start was taken at once; one
// that takes SlowWriteMs or more waited for the client.
const int64_t FastWriteMs = 2;
const int64_t SlowWriteMs = 20;
// Room before a piece of the body for its chunk-size line (hexadecimal
// digits, CR LF), when the body goes with chunked coding.
const int32_t ChunkSizeRoom = 10;

// The working state of one exchange. Plain data; only the functions below
// touch it.
struct ExchangeMachine {
  ExchangeSetup Setup;
  int64_t TimeoutMs;
  int64_t Limit;
  bool Keep;        // the connection may be kept (TargetKeepAlive with Relay=Headers)
  bool HeadRequest;
  bool Idempotent;

  uint8_t Result;   // the outcome decided so far (exchange_machine.cpp)
  bool Finished;
  bool Connecting;
  bool Connected;
  bool HasConnection;  // a connection is made or being made
  bool Reused;
  bool Retried;     // the one fresh attempt after a stale kept connection has begun
  ExchangeTarget Targets[MaxTargets];
  int32_t TargetCount;
  int32_t Current;     // of Targets, the one tried now
  bool AttemptOpen;    // its TargetBegun was reported and its end not yet
  bool SendStarted;    // some of the request has been offered to the current target
  int64_t Deadline;
  bool TimerRunning;
  bool PauseTimer;     // it runs for a pause of a held reply, before the deadline

  // Sending.
  int32_t BytesSent;     // of Setup.Bytes
  int64_t BodyLeft;      // body bytes not yet read from the client
  char* BodyPiece;       // a piece of the body between its read and its send
  int32_t BodyStart;     // where the piece to send begins (after room for a chunk's size)
  int32_t BodyHeld;      // bytes of the piece to send
  bool BodyChunked;      // the body goes with chunked coding, until the client's ends
  int64_t BodyTaken;     // body bytes read from the client
  bool SendOutstanding;
  bool SendingBody;      // the outstanding send is of BodyPiece
  bool AllSent;
  int32_t SendFailure;   // the code that ended sending early; 0 while it goes on

  // Receiving.
  bool ReceiveOutstanding;
  char* Reply;  // held reply (with room for a NUL), or the client's buffer while relaying
  int32_t Capacity;
  int32_t Held;
  ReplyFraming Framing;
  bool Closed;
  bool AnyByte;
  bool HeadChecked;
  bool HeadAllowsReuse;
  bool EventStream;  // Content-Type text/event-stream: relayed as it arrives, never held
  bool Chunked;
  HeldChunkedBody Body;
  bool Overran;      // bytes came past the reply's length
  bool Reusable;

  // Relaying: the client's buffer is a ring of Capacity bytes, Used of them
  // unwritten from Start on.
  bool Streaming;
  bool HeadWanted;    // the head waits for the header call
  bool Draining;      // the held bytes go out from the reply buffer before the ring
  int64_t Received;   // reply bytes received once relaying
  int32_t Start;
  int32_t Used;
  int32_t ReceiveAt;  // where the outstanding receive puts its bytes
  uint8_t ClientOp;   // the client operation outstanding (exchange_machine.cpp)
  int32_t Writing;    // bytes of the outstanding client write
  int64_t WriteStarted;  // when it was asked for
  int64_t Now;        // the time of the event being handled
  bool ClientFailed;

  // The log lines of the current event.
  char LogText[1024];
  int32_t LogUsed;
  // Why the exchange failed, as the first failure line of its log says it
  // ("Connection error: 111", "Reply refused: bad status line"), for the
  // web server's log; empty while nothing failed.
  char Cause[128];
  // The same for the current target's attempt, and, with several targets,
  // each target tried with its cause ("a:81 Connection error: 111; ...").
  char AttemptCause[96];
  char Tried[128];
};

// Prepares an exchange; nothing happens until EventBegin.
void StartExchangeMachine(ExchangeMachine* machine, const ExchangeSetup& setup);

// Takes one event and answers with the actions it calls for. Data and
// buffers of the actions point into the machine or the setup; log texts
// stay valid until the next event.
ExchangeActions ReactToExchangeEvent(ExchangeMachine* machine, const ExchangeEvent& event);

// After the finish: the reply's status (0 before its head was read), the
// length of its head, and, for MachineHeld, the reply (a malloc block of
// *length bytes and a NUL), which passes to the caller.
int32_t ExchangeMachineStatus(const ExchangeMachine* machine);
int32_t ExchangeMachineHeadLength(const ExchangeMachine* machine);
char* ExchangeMachineTakeReply(ExchangeMachine* machine, int32_t* length);

// Frees what the machine still holds; a machine may be ended at any point.
void EndExchangeMachine(ExchangeMachine* machine);

#endif
