// The blocking driver of the exchange: the state machine of
// exchange/exchange_machine.h run on the request's own thread. Its actions
// become calls of the socket services on a non-blocking socket, of the
// request's channel and of the connection pool; between them the thread
// sleeps in one wait for the socket's readiness, bounded by the machine's
// timer. The client's operations (writes, the header call, reads of the
// request body) block and complete at once.
#include "forward/exchange.h"

#include <cstdlib>
#include <cstring>

#include "exchange/exchange_machine.h"
#include "forward/keep_alive.h"
#include "forward/reply_relay.h"
#include "forward/target_set.h"
#include "forward/target_tls.h"
#include "net/socket_services.h"

namespace {

// Request bytes offered to one send: small enough that an answer is noticed
// soon, large enough that a big body costs few calls.
const int32_t SendPiece = 64 * 1024;
// The longest single wait when no timer runs (the machine keeps one running
// whenever it waits for the target; this only bounds each sleep).
const int32_t LongestWait = 60 * 1000;
// Completions waiting to be handed to the machine.
const int QueueSize = 16;

int32_t Clamp32(int64_t value) {
  return value <= 0 ? 0 : value > INT32_MAX ? INT32_MAX : static_cast<int32_t>(value);
}

struct Driver {
  ForwardRequest* Request;
  const ForwardSettings* Settings;
  const SocketServices* Net;
  ExchangeMachine Machine;
  PlatformSocket Socket;
  PlatformAddress Address;  // of the target the socket goes to
  uint16_t Port;
  const char* TlsName;  // its TLS name (TargetTls=1)
  bool NonBlocking;  // the socket was switched: a receive or send never waits
  TargetTls* Tls;    // TargetTls=1: the connection's session
  char TlsCause[128];  // why TLS failed, for the logs

  bool Sending;
  const char* SendData;
  int64_t SendLeft;
  int64_t SendTotal;
  bool Receiving;
  char* ReceiveBuffer;
  int32_t ReceiveLength;
  bool TimerOn;
  int64_t Deadline;

  ExchangeEvent Queue[QueueSize];
  int QueueFirst;
  int QueueCount;

  bool Done;
  ExchangeAction Finish;
};

void Complete(Driver* d, ExchangeEventKind kind, int64_t result, bool reused = false) {
  ExchangeEvent& e = d->Queue[(d->QueueFirst + d->QueueCount) % QueueSize];
  e.Kind = kind;
  e.Now = 0;
  e.Result = result;
  e.Reused = reused;
  ++d->QueueCount;
}

// The negated code of the call that just failed (never 0: a failure
// without a code counts as a time-out, as the send's own rule has it).
int64_t FailureCode() {
  const int32_t code = SocketErrorCode(1);
  return -static_cast<int64_t>(code != 0 ? code : PlatformTimedOut);
}

// Offers the next piece of the request.
void TrySend(Driver* d) {
  const int32_t piece = d->SendLeft < SendPiece ? static_cast<int32_t>(d->SendLeft) : SendPiece;
  if (d->Tls != nullptr) {
    int32_t code = 0;
    const int32_t sealed = TargetTlsSendNow(d->Tls, d->Net, d->Socket, d->SendData, piece, &code);
    if (sealed < 0 && (code == PlatformWouldBlock || code == FoldedWouldBlock)) return;
    if (sealed < 0) {
      d->Sending = false;
      NoteTlsFailure(d->Request, d->Tls, code, d->TlsCause, sizeof d->TlsCause);
      Complete(d, EventSent, -static_cast<int64_t>(code));
      return;
    }
  }
  const int32_t sent = d->Tls != nullptr ? piece : d->Net->Send(d->Socket, d->SendData, piece);
  if (sent > 0) {
    d->SendData += sent;
    d->SendLeft -= sent;
    if (d->SendLeft == 0) {
      d->Sending = false;
      Complete(d, EventSent, d->SendTotal);
    }
    return;
  }
  if (sent < 0 && SocketErrorCode(1) == PlatformWouldBlock) return;
  d->Sending = false;
  Complete(d, EventSent, FailureCode());
}

// Receives what has arrived, if anything has.
void TryReceive(Driver* d) {
  if (d->Tls != nullptr) {
    int32_t code = 0;
    const int32_t got =
        TargetTlsReceiveNow(d->Tls, d->Net, d->Socket, d->ReceiveBuffer, d->ReceiveLength, &code);
    if (got < 0 && (code == PlatformWouldBlock || code == FoldedWouldBlock)) return;
    d->Receiving = false;
    if (got < 0) NoteTlsFailure(d->Request, d->Tls, code, d->TlsCause, sizeof d->TlsCause);
    Complete(d, EventReceived, got >= 0 ? got : -static_cast<int64_t>(code));
    return;
  }
  const int32_t received = d->Net->Receive(d->Socket, d->ReceiveBuffer, d->ReceiveLength);
  if (received >= 0) {
    d->Receiving = false;
    Complete(d, EventReceived, received);
    return;
  }
  const int32_t code = SocketErrorCode(0);
  if (code == 0 || code == FoldedWouldBlock) return;  // nothing yet
  d->Receiving = false;
  Complete(d, EventReceived, -static_cast<int64_t>(SocketErrorCode(1)));
}

void CloseSocket(Driver* d) {
  CloseTargetTls(d->Tls);
  d->Tls = nullptr;
  if (d->Socket != PlatformInvalidSocket) d->Net->Close(d->Socket);
  d->Socket = PlatformInvalidSocket;
  d->Sending = false;
  d->Receiving = false;
}

// A kept connection from the pool, or a fresh one within milliseconds.
void Connect(Driver* d, bool reuse, int64_t milliseconds) {
  // This driver keeps plain connections only: a TLS one is made afresh.
  const bool tls = d->Settings->TargetTls != 0;
  PlatformSocket socket = reuse && !tls
                              ? TakeTargetConnectionTo(d->Settings, d->Address, d->Port, nullptr)
                              : PlatformInvalidSocket;
  const bool reused = socket != PlatformInvalidSocket;
  const int64_t started = PlatformMonotonicMilliseconds();
  if (!reused) {
    socket = d->Net->Open(d->Address.Family);
    if (socket == PlatformInvalidSocket) {
      Complete(d, EventNoSocket, -static_cast<int64_t>(SocketErrorCode(1)));
      return;
    }
    if (d->Net->Connect(socket, d->Address, d->Port, Clamp32(milliseconds)) != 0) {
      const int64_t code = -static_cast<int64_t>(SocketErrorCode(1));
      d->Net->Close(socket);
      Complete(d, EventConnectFailed, code);
      return;
    }
  }
  d->Socket = socket;
  // A socket the system would not switch receives by waiting for data.
  d->NonBlocking = d->Net->SetNonBlocking(socket, true);
  if (tls) {
    // The handshake has what the connect left of the time.
    const int64_t left = milliseconds - (PlatformMonotonicMilliseconds() - started);
    const int64_t code = StartTargetTls(d->Request, d->TlsName, d->Net, socket, Clamp32(left), &d->Tls,
                                        d->TlsCause, sizeof d->TlsCause);
    if (code != 0) {
      CloseSocket(d);
      Complete(d, EventConnectFailed, code);
      return;
    }
  }
  Complete(d, EventConnected, 0, reused);
}

void Execute(Driver* d, const ExchangeActions& actions) {
  for (int i = 0; i < actions.Count && !d->Done; ++i) {
    const ExchangeAction& a = actions.Items[i];
    switch (a.Kind) {
      case ActionConnect:
        d->Address = a.Address;
        d->Port = a.Port;
        d->TlsName = TargetTlsNameOf(d->Settings, a.Target);
        Connect(d, a.Reuse, a.Milliseconds);
        break;
      case ActionReportTarget:
        ReportExchangeTarget(d->Request, a);
        break;
      case ActionSend:
        d->Sending = true;
        d->SendData = a.Data;
        d->SendLeft = a.Length;
        d->SendTotal = a.Length;
        // A connection just made or kept idle has room for the first piece,
        // and one that has none says so.
        if (d->NonBlocking) TrySend(d);
        break;
      case ActionReceive:
        d->Receiving = true;
        d->ReceiveBuffer = a.Buffer;
        d->ReceiveLength = Clamp32(a.Length);
        // More is often there already; a socket that blocks waits first.
        // A TLS session may hold bytes no wait for the socket would see.
        if (d->NonBlocking || d->Tls != nullptr) TryReceive(d);
        break;
      case ActionStartTimer:
        d->TimerOn = true;
        d->Deadline = PlatformMonotonicMilliseconds() + a.Milliseconds;
        break;
      case ActionCancelTimer:
        d->TimerOn = false;
        break;
      case ActionWriteClient: {
        d->Request->ReplyStarted = true;  // no page can take the reply's place now
        const int32_t length = Clamp32(a.Length);
        const int32_t written = d->Request->WriteData(a.Data, length);
        Complete(d, EventClientWritten, written == length ? length : -1);
        break;
      }
      case ActionWriteHead:
        Complete(d, EventHeadWritten,
                 WriteReplyHead(d->Request, a.Data, Clamp32(a.Length)));
        break;
      case ActionReadBody:
        Complete(d, EventBodyRead, d->Request->ReadBody(a.Buffer, Clamp32(a.Length)));
        break;
      case ActionLog:
        WriteExchangeLog(d->Request, a);
        break;
      case ActionCloseConnection:
        CloseSocket(d);
        break;
      case ActionFinish:
        d->Done = true;
        d->Finish = a;
        break;
    }
  }
}

// Sleeps until the socket is ready for what is outstanding or the timer's
// time has come, and turns what happened into completions.
void Wait(Driver* d) {
  const uint32_t events =
      (d->Receiving ? PlatformSocketReadable : 0) | (d->Sending ? PlatformSocketWritable : 0);
  if (events == 0 && !d->TimerOn) {
    // Nothing can happen any more: a fault of the machine, ended as a failure.
    d->Done = true;
    d->Finish.Outcome = MachineFailed;
    d->Finish.Fate = d->Socket != PlatformInvalidSocket ? FateClose : FateNone;
    return;
  }
  const int32_t bound =
      d->TimerOn ? Clamp32(d->Deadline - PlatformMonotonicMilliseconds()) : LongestWait;
  const uint32_t ready = d->Net->Wait(d->Socket, events, bound);
  if ((ready & PlatformSocketWritable) != 0 && d->Sending) TrySend(d);
  if ((ready & PlatformSocketReadable) != 0 && d->Receiving) TryReceive(d);
  // The deadline holds also for a socket that says it is ready and then
  // has nothing: a wait that keeps waking brings no more time.
  if (d->QueueCount == 0 && d->TimerOn && d->Deadline - PlatformMonotonicMilliseconds() <= 0) {
    d->TimerOn = false;
    Complete(d, EventTimerFired, 0);
  }
}

void Deliver(Driver* d, const ExchangeEvent& event) {
  ExchangeEvent e = event;
  e.Now = PlatformMonotonicMilliseconds();
  Execute(d, ReactToExchangeEvent(&d->Machine, e));
}

ExchangeResult NoExchange() {
  return ExchangeResult{ExchangeFailed, 0, nullptr, 0, 0, PlatformInvalidSocket, nullptr};
}

// What the finished machine hands back; its connection goes back to the
// pool, waits in the result for the end of the relay (a held reply), or
// closes.
ExchangeResult Conclude(Driver* d) {
  ExchangeResult result = ResultOfMachine(d->Request, &d->Machine, d->Finish.Outcome);
  NoteTlsCause(d->Request, d->Finish.Outcome, d->TlsCause);
  // This driver keeps no TLS connection: one for the pool closes, a held
  // one waits without its session, which is done with.
  const ConnectionFate fate =
      d->Tls != nullptr && d->Finish.Fate == FatePool ? FateClose : d->Finish.Fate;
  CloseTargetTls(d->Tls);
  d->Tls = nullptr;
  if (d->Socket != PlatformInvalidSocket) {
    switch (fate) {
      case FatePool:
        d->Net->SetNonBlocking(d->Socket, false);
        EndTargetConnectionTo(d->Settings, d->Address, d->Port, d->Socket, true);
        break;
      case FateHold:
        d->Net->SetNonBlocking(d->Socket, false);
        result.Connection = d->Socket;
        break;
      default:
        d->Net->Close(d->Socket);
        break;
    }
    d->Socket = PlatformInvalidSocket;
  }
  return result;
}

}  // namespace

ExchangeResult ResultOfMachine(ForwardRequest* request, ExchangeMachine* machine,
                               MachineOutcome outcome) {
  ExchangeResult result = NoExchange();
  if ((outcome == MachineFailed || outcome == MachineCut) && machine->Cause[0] != '\0') {
    NoteFailure(request, machine->Cause);
  }
  result.Status = ExchangeMachineStatus(machine);
  result.HeadLength = ExchangeMachineHeadLength(machine);
  switch (outcome) {
    case MachineHeld:
      result.Outcome = ExchangeHeld;
      result.Reply = ExchangeMachineTakeReply(machine, &result.ReplyLength);
      break;
    case MachineRelayed:
      result.Outcome = ExchangeRelayed;
      break;
    case MachineUnheld:
      result.Outcome = ExchangeUnheld;
      break;
    case MachineCut:
      result.Outcome = ExchangeCut;
      // Relaying has begun: the client connection must end in error.
      request->EndOfConnection = ConnectionAbort;
      break;
    default:
      break;
  }
  return result;
}

ExchangeSetup PlanExchange(ForwardRequest* request, const char* bytes, int32_t length,
                           bool mayRelay, int64_t bodyLength, ExchangeTarget* plan) {
  ExchangeSetup setup;
  setup.Settings = request->Settings;
  setup.Bytes = bytes;
  setup.Length = length;
  setup.BodyLength = bodyLength;
  setup.MayRelay = mayRelay;
  setup.Targets = plan;
  setup.TargetCount = PlanTargets(request->Settings, PlatformMonotonicMilliseconds(),
                                  TargetAffinityKey(request), plan);
  return setup;
}

void WriteExchangeLog(ForwardRequest* request, const ExchangeAction& action) {
  if (request->Log != nullptr) {
    fwrite(action.Data, 1, static_cast<size_t>(action.Length), request->Log);
  }
}

void ReportExchangeTarget(ForwardRequest* request, const ExchangeAction& action) {
  if (action.Report == TargetBegun) request->ServedTarget = action.Target;
  ReportTarget(request->Settings, action, PlatformMonotonicMilliseconds());
}

ExchangeResult ExchangeWithTarget(ForwardRequest* request, const char* bytes, int32_t length,
                                  bool mayRelay, int64_t bodyLength) {
  Driver d;
  memset(&d, 0, sizeof d);
  d.Request = request;
  d.Settings = request->Settings;
  d.Net = CurrentSocketServices();
  d.Socket = PlatformInvalidSocket;
  ExchangeTarget plan[MaxTargets];
  StartExchangeMachine(&d.Machine,
                       PlanExchange(request, bytes, length, mayRelay, bodyLength, plan));

  ExchangeEvent begin;
  memset(&begin, 0, sizeof begin);
  begin.Kind = EventBegin;
  Deliver(&d, begin);
  while (!d.Done) {
    if (d.QueueCount > 0) {
      const ExchangeEvent next = d.Queue[d.QueueFirst];
      d.QueueFirst = (d.QueueFirst + 1) % QueueSize;
      --d.QueueCount;
      Deliver(&d, next);
    } else {
      Wait(&d);
    }
  }
  const ExchangeResult result = Conclude(&d);
  EndExchangeMachine(&d.Machine);
  return result;
}

void ReleaseExchange(ExchangeResult* result) {
  if (result->Connection != PlatformInvalidSocket) {
    CurrentSocketServices()->Close(result->Connection);
  }
  if (result->LoopConnection != nullptr) PlatformLoopSocketClose(result->LoopConnection);
  free(result->Reply);
  *result = NoExchange();
}
