// The loop driver of the exchange. Each completion (a target socket's, a
// timer's, a client operation's) becomes an event of the machine, and the
// machine's actions start the next operations; nothing waits. Completions
// of one request all run on its loop, one at a time.
//
// The end: once the machine finishes, the driver closes its timers and,
// unless the connection is to be kept, the target socket; it reports the
// result only when no operation that uses a buffer (a send, a receive, a
// client write or read) is still outstanding, so that the caller may free
// or reuse every buffer at once. Its own record lives until the last
// handler of its operations has run.
#include "forward/exchange_async.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "common/first_use.h"
#include "exchange/exchange_machine.h"
#include "forward/keep_alive.h"
#include "forward/reply_relay.h"
#include "forward/target_tls.h"
#include "forward/target_set.h"
#include "net/connection_pool.h"
#include "net/socket_services.h"

namespace {

// Kept target connections of the loops. A loop's socket is bound to its
// loop: a request that takes one moves to that loop first; otherwise the pool
// follows the process pool's rules (the last given back first, closed when
// idle too long or readable while idle, at most the settings' count per
// target).
struct IdleLoopConnection {
  PlatformLoop* Loop;
  PlatformAddress Address;
  uint16_t Port;
  PlatformLoopSocket* Socket;
  TargetTls* Tls;  // its TLS session, or nullptr for plain HTTP
  int64_t Since;
};

void CloseIdle(const IdleLoopConnection& idle) {
  CloseTargetTls(idle.Tls);
  PlatformLoopSocketClose(idle.Socket);
}

std::atomic<PlatformLock*> IdleLock{nullptr};
std::vector<IdleLoopConnection>* Idle = nullptr;  // under IdleLock

bool IdleUnusable(const IdleLoopConnection& idle, int64_t now) {
  if (now - idle.Since >= PoolIdleMilliseconds) return true;
  const PlatformSocket native = PlatformLoopSocketNative(idle.Socket);
  return CurrentSocketServices()->Wait(native, PlatformSocketReadable, 0) != 0;
}

// Takes the idle connection to address:port that serves the settings
// (plain, or TLS with the same name and trust) given back last, of the loop
// *loop or, when that is nullptr, of any loop, which it names; with its
// session. Closes the unusable ones met on the way. Whether one is usable
// is asked of the socket after it has left the list, outside the lock,
// which every loop's requests take.
PlatformLoopSocket* TakeLoopConnection(const ForwardSettings* settings, const PlatformAddress& address,
                                       uint16_t port, const char* tlsName, PlatformLoop** loop,
                                       TargetTls** tls) {
  PlatformLock* const lock = FirstUseLock(&IdleLock);
  if (lock == nullptr) return nullptr;
  const int64_t now = PlatformLoopNow();
  for (;;) {
    bool taken = false;
    IdleLoopConnection idle{};
    PlatformLockAcquire(lock);
    if (Idle != nullptr) {
      for (size_t i = Idle->size(); i-- > 0;) {
        const IdleLoopConnection& candidate = (*Idle)[i];
        if (candidate.Address != address || candidate.Port != port) continue;
        if (*loop != nullptr && candidate.Loop != *loop) continue;
        const bool serves = candidate.Tls != nullptr
                                ? TargetTlsServes(candidate.Tls, settings, tlsName)
                                : settings->TargetTls == 0;
        if (!serves) continue;
        idle = candidate;
        Idle->erase(Idle->begin() + static_cast<std::ptrdiff_t>(i));
        taken = true;
        break;
      }
    }
    PlatformLockRelease(lock);
    if (!taken) return nullptr;
    if (!IdleUnusable(idle, now)) {
      *tls = idle.Tls;
      *loop = idle.Loop;
      return idle.Socket;
    }
    CloseIdle(idle);
  }
}

void GiveLoopConnection(PlatformLoop* loop, const ForwardSettings* settings, const PlatformAddress& address,
                        uint16_t port, PlatformLoopSocket* socket, TargetTls* tls) {
  // Bytes the session took past the reply are bytes nobody asked for, as
  // on a plain connection that is readable while idle.
  PlatformLock* const lock =
      tls != nullptr && TargetTlsBuffered(tls) ? nullptr : FirstUseLock(&IdleLock);
  bool kept = false;
  if (lock != nullptr) {
    const int64_t now = PlatformLoopNow();
    PlatformLockAcquire(lock);
    try {
      if (Idle == nullptr) Idle = new std::vector<IdleLoopConnection>();
      uint32_t count = 0;
      for (size_t i = Idle->size(); i-- > 0;) {
        const IdleLoopConnection& idle = (*Idle)[i];
        if (now - idle.Since >= PoolIdleMilliseconds) {
          CloseIdle(idle);
          Idle->erase(Idle->begin() + static_cast<std::ptrdiff_t>(i));
        } else if (idle.Address == address && idle.Port == port) {
          ++count;
        }
      }
      if (count < settings->TargetIdleConnections) {
        Idle->push_back(IdleLoopConnection{loop, address, port, socket, tls, now});
        kept = true;
      }
    } catch (...) {
    }
    PlatformLockRelease(lock);
  }
  if (!kept) {
    CloseTargetTls(tls);
    PlatformLoopSocketClose(socket);
  }
}

const int QueueSize = 16;

struct LoopDriver;

// One operation on a target socket. Its socket tells a completion of the
// current connection from one of a connection closed since, which the
// machine no longer waits for.
enum SocketOpKind : uint8_t { OpConnect, OpSend, OpReceive, OpTlsSend, OpTlsReceive };
struct SocketOp {
  LoopDriver* Driver;
  PlatformLoopSocket* Socket;
  SocketOpKind Kind;
};

struct LoopDriver {
  ForwardRequest* Request;
  const ForwardSettings* Settings;
  PlatformLoop* Loop;
  ExchangeMachine Machine;
  PlatformLoopSocket* Socket;
  PlatformAddress Address;  // of the target the socket goes to
  uint16_t Port;
  TargetTls* Tls;                   // TargetTls=1: the connection's session
  char* ReceiveBuffer;              // with Tls: the machine's outstanding receive
  int64_t ReceiveLength;
  int64_t SendLength;               // with Tls: the plain bytes of the outstanding send
  char TlsCause[128];               // why TLS failed, for the logs
  // Sessions of closed connections, freed with the driver: an operation
  // still outstanding on the socket may use their buffers until its handler.
  // Room for every connection an exchange can make (each target once, and
  // once more after a stale kept connection).
  TargetTls* Retired[2 * MaxTargets + 2];
  int RetiredCount;
  PlatformLoopSocket* Reserved;     // a kept connection to the first target, for the first connect
  TargetTls* ReservedTls;           // ... and its session
  PlatformAddress ReservedAddress;
  uint16_t ReservedPort;
  PlatformLoopTimer* Timer;         // the machine's
  PlatformLoopTimer* ConnectTimer;  // bounds a fresh connect
  PlatformLoopTimer* ClientTimer;   // asks whether the client is still there
  bool ConnectTimedOut;
  bool TimerOn;
  bool ClientBusy;    // a client operation is outstanding
  bool ClientWrite;   // ... and it is a write (else a read of the body)
  int64_t ClientLength;
  int SocketOps;      // socket operations outstanding
  int Pending;        // operations of any kind whose handlers have not run

  ExchangeEvent Queue[QueueSize];
  int QueueFirst;
  int QueueCount;

  bool Finishing;
  bool Concluded;
  ExchangeAction Finish;
  ExchangeDone Done;
  void* DoneContext;
};

void Pump(LoopDriver* d);

void Complete(LoopDriver* d, ExchangeEventKind kind, int64_t result, bool reused = false) {
  if (d->QueueCount == QueueSize) return;  // never: each event brings at most a few
  ExchangeEvent& e = d->Queue[(d->QueueFirst + d->QueueCount) % QueueSize];
  e.Kind = kind;
  e.Now = 0;
  e.Result = result;
  e.Reused = reused;
  ++d->QueueCount;
}

// A completion that reports no system code counts as a time-out.
int64_t Negated(int64_t result) {
  return result == PlatformLoopCancelled ? -static_cast<int64_t>(PlatformTimedOut) : result;
}

void CloseSocket(LoopDriver* d) {
  const int room = static_cast<int>(sizeof d->Retired / sizeof d->Retired[0]);
  if (d->Tls != nullptr && d->SocketOps > 0 && d->RetiredCount < room) {
    d->Retired[d->RetiredCount++] = d->Tls;
  } else {
    CloseTargetTls(d->Tls);
  }
  d->Tls = nullptr;
  if (d->Socket != nullptr) PlatformLoopSocketClose(d->Socket);
  d->Socket = nullptr;
}

SocketOp* NewSocketOp(LoopDriver* d, SocketOpKind kind);
void StepHandshake(LoopDriver* d);
void ReceiveTls(LoopDriver* d);

void OnSocketOp(void* context, int64_t result) {
  SocketOp* const op = static_cast<SocketOp*>(context);
  LoopDriver* const d = op->Driver;
  const bool current = op->Socket == d->Socket && !d->Finishing;
  const SocketOpKind kind = op->Kind;
  delete op;
  --d->SocketOps;
  --d->Pending;
  if (current) {
    switch (kind) {
      case OpConnect:
        if (result == 0 && d->Tls != nullptr) {
          StepHandshake(d);  // the connect timer bounds the handshake too
        } else if (result == 0) {
          PlatformLoopTimerCancel(d->ConnectTimer);
          Complete(d, EventConnected, 0, false);
        } else {
          PlatformLoopTimerCancel(d->ConnectTimer);
          CloseSocket(d);
          Complete(d, EventConnectFailed,
                   d->ConnectTimedOut ? -static_cast<int64_t>(PlatformTimedOut) : Negated(result));
        }
        break;
      case OpSend:
        if (d->Tls != nullptr && result >= 0) {
          TargetTlsSent(d->Tls, static_cast<size_t>(result));
          result = d->SendLength;
        }
        Complete(d, EventSent, Negated(result));
        break;
      case OpReceive:
        if (d->Tls != nullptr && result > 0) {
          if (TargetTlsReceived(d->Tls, static_cast<size_t>(result))) {
            ReceiveTls(d);
            break;
          }
          NoteTlsFailure(d->Request, d->Tls, PlatformTlsFailureCode, d->TlsCause,
                         sizeof d->TlsCause);
          result = -static_cast<int64_t>(PlatformTlsFailureCode);
        }
        Complete(d, EventReceived, Negated(result));
        break;
      case OpTlsSend:
      case OpTlsReceive:
        if (result > 0) {
          if (kind == OpTlsSend) TargetTlsSent(d->Tls, static_cast<size_t>(result));
          if (kind == OpTlsSend || TargetTlsReceived(d->Tls, static_cast<size_t>(result))) {
            StepHandshake(d);
            break;
          }
        }
        PlatformLoopTimerCancel(d->ConnectTimer);
        if (result == 0 && kind == OpTlsReceive) {
          NoteTlsFailureText(d->Request, "the target closed the connection during the handshake",
                             d->TlsCause, sizeof d->TlsCause);
        } else if (d->ConnectTimedOut) {
          NoteTlsFailureText(d->Request, "the handshake ran out of time", d->TlsCause,
                             sizeof d->TlsCause);
        } else if (result > 0) {
          NoteTlsFailure(d->Request, d->Tls, PlatformTlsFailureCode, d->TlsCause,
                         sizeof d->TlsCause);
        }
        CloseSocket(d);
        Complete(d, EventConnectFailed,
                 d->ConnectTimedOut ? -static_cast<int64_t>(PlatformTimedOut)
                 : result >= 0      ? -static_cast<int64_t>(PlatformTlsFailureCode)
                                    : Negated(result));
        break;
    }
  }
  Pump(d);
}

SocketOp* NewSocketOp(LoopDriver* d, SocketOpKind kind) {
  SocketOp* const op = new (std::nothrow) SocketOp{d, d->Socket, kind};
  if (op != nullptr) {
    ++d->SocketOps;
    ++d->Pending;
  }
  return op;
}

// The handshake after the connect: the session's bytes out, the target's
// in, until it is done (the connection counts as made) or fails.
void StepHandshake(LoopDriver* d) {
  const TlsStep step = TargetTlsHandshakeStep(d->Tls);
  SocketOp* const op =
      step == TlsStepSend ? NewSocketOp(d, OpTlsSend)
      : step == TlsStepReceive ? NewSocketOp(d, OpTlsReceive) : nullptr;
  if (step == TlsStepDone) {
    PlatformLoopTimerCancel(d->ConnectTimer);
    Complete(d, EventConnected, 0, false);
  } else if (op != nullptr && step == TlsStepSend) {
    PlatformLoopSend(d->Socket, TargetTlsOutput(d->Tls), TargetTlsOutputLength(d->Tls),
                     OnSocketOp, op);
  } else if (op != nullptr) {
    PlatformLoopReceive(d->Socket, TargetTlsInput(d->Tls), TargetTlsInputSize, OnSocketOp, op);
  } else {
    PlatformLoopTimerCancel(d->ConnectTimer);
    NoteTlsFailure(d->Request, d->Tls, PlatformTlsFailureCode, d->TlsCause, sizeof d->TlsCause);
    CloseSocket(d);
    Complete(d, EventConnectFailed, -static_cast<int64_t>(PlatformTlsFailureCode));
  }
}

// The machine's receive over TLS: what the session can decrypt already,
// else a receive of more of the target's bytes.
void ReceiveTls(LoopDriver* d) {
  int64_t result = 0;
  if (TargetTlsOpen(d->Tls, d->ReceiveBuffer, static_cast<size_t>(d->ReceiveLength), &result)) {
    if (result < 0) {
      NoteTlsFailure(d->Request, d->Tls, result, d->TlsCause, sizeof d->TlsCause);
    }
    Complete(d, EventReceived, result);
    return;
  }
  SocketOp* const op = NewSocketOp(d, OpReceive);
  if (op == nullptr) {
    Complete(d, EventReceived, -static_cast<int64_t>(PlatformTimedOut));
    return;
  }
  PlatformLoopReceive(d->Socket, TargetTlsInput(d->Tls), TargetTlsInputSize, OnSocketOp, op);
}

void OnMachineTimer(void* context, int64_t result) {
  LoopDriver* const d = static_cast<LoopDriver*>(context);
  --d->Pending;
  if (result == 0 && d->TimerOn && !d->Finishing) {
    d->TimerOn = false;
    Complete(d, EventTimerFired, 0);
  }
  Pump(d);
}

void OnConnectTimer(void* context, int64_t result) {
  LoopDriver* const d = static_cast<LoopDriver*>(context);
  --d->Pending;
  // The connect is cancelled, not the socket closed: its handler reports.
  if (result == 0 && !d->Finishing && d->Socket != nullptr) {
    d->ConnectTimedOut = true;
    PlatformLoopSocketCancel(d->Socket);
  }
  Pump(d);
}

void StartClientCheck(LoopDriver* d) {
  ++d->Pending;
  PlatformLoopTimerStart(d->ClientTimer, ClientCheckMilliseconds, [](void* context,
                                                                    int64_t result) {
    LoopDriver* const d = static_cast<LoopDriver*>(context);
    --d->Pending;
    if (result == 0 && !d->Finishing) {
      // A client operation outstanding will fail by itself when it has left.
      if (!d->ClientBusy && !d->Request->ClientConnected()) Complete(d, EventClientGone, 0);
      StartClientCheck(d);
    }
    Pump(d);
  }, d);
}

void OnClientDone(void* context, int64_t result) {
  LoopDriver* const d = static_cast<LoopDriver*>(context);
  --d->Pending;
  d->ClientBusy = false;
  if (!d->Finishing) {
    if (d->ClientWrite) {
      Complete(d, EventClientWritten, result == d->ClientLength ? result : -1);
    } else {
      Complete(d, EventBodyRead, result);
    }
  }
  Pump(d);
}

// Gives back a kept connection taken for a connect that did not use it.
void ReturnReserved(LoopDriver* d) {
  if (d->Reserved != nullptr) {
    GiveLoopConnection(d->Loop, d->Settings, d->ReservedAddress, d->ReservedPort, d->Reserved,
                       d->ReservedTls);
  }
  d->Reserved = nullptr;
  d->ReservedTls = nullptr;
}

void Connect(LoopDriver* d, const ExchangeAction& a) {
  d->Address = a.Address;
  d->Port = a.Port;
  if (a.Reuse && d->Reserved != nullptr && d->ReservedAddress == a.Address &&
      d->ReservedPort == a.Port) {
    d->Socket = d->Reserved;
    d->Tls = d->ReservedTls;
    d->Reserved = nullptr;
    d->ReservedTls = nullptr;
    Complete(d, EventConnected, 0, true);
    return;
  }
  ReturnReserved(d);
  if (a.Reuse) {
    // Another target: a kept connection of this loop, if it has one.
    PlatformLoop* own = d->Loop;
    d->Socket = TakeLoopConnection(d->Settings, a.Address, a.Port,
                                   TargetTlsNameOf(d->Settings, a.Target), &own, &d->Tls);
    if (d->Socket != nullptr) {
      Complete(d, EventConnected, 0, true);
      return;
    }
  }
  if (d->Settings->TargetTls != 0) {
    char failure[160];
    d->Tls = OpenTargetTls(d->Settings, TargetTlsNameOf(d->Settings, a.Target), failure,
                           sizeof failure);
    if (d->Tls == nullptr) {
      NoteTlsFailureText(d->Request, failure, d->TlsCause, sizeof d->TlsCause);
      Complete(d, EventConnectFailed, -static_cast<int64_t>(PlatformTlsFailureCode));
      return;
    }
  }
  d->Socket = PlatformLoopSocketOpen(d->Loop, a.Address.Family);
  if (d->Socket == nullptr) {
    CloseSocket(d);
    Complete(d, EventNoSocket, -static_cast<int64_t>(SocketErrorCode(1)));
    return;
  }
  SocketOp* const op = NewSocketOp(d, OpConnect);
  if (op == nullptr) {
    CloseSocket(d);
    Complete(d, EventNoSocket, -static_cast<int64_t>(PlatformTimedOut));
    return;
  }
  d->ConnectTimedOut = false;
  if (a.Milliseconds > 0) {
    ++d->Pending;
    PlatformLoopTimerStart(d->ConnectTimer, a.Milliseconds, OnConnectTimer, d);
  }
  PlatformLoopConnect(d->Socket, a.Address, a.Port, OnSocketOp, op);
}

void BeginFinish(LoopDriver* d, const ExchangeAction& a) {
  ReturnReserved(d);
  d->Finishing = true;
  d->Finish = a;
  d->TimerOn = false;
  PlatformLoopTimerClose(d->Timer);
  PlatformLoopTimerClose(d->ConnectTimer);
  PlatformLoopTimerClose(d->ClientTimer);
  d->Timer = d->ConnectTimer = d->ClientTimer = nullptr;
  // A connection with an operation still outstanding cannot be kept.
  if (d->Socket != nullptr && (d->SocketOps > 0 || (a.Fate != FatePool && a.Fate != FateHold))) {
    CloseSocket(d);
  }
}

void Execute(LoopDriver* d, const ExchangeActions& actions) {
  for (int i = 0; i < actions.Count && !d->Finishing; ++i) {
    const ExchangeAction& a = actions.Items[i];
    switch (a.Kind) {
      case ActionConnect:
        Connect(d, a);
        break;
      case ActionSend: {
        if (d->Tls != nullptr && !TargetTlsSeal(d->Tls, a.Data, static_cast<size_t>(a.Length))) {
          NoteTlsFailure(d->Request, d->Tls, PlatformTlsFailureCode, d->TlsCause,
                         sizeof d->TlsCause);
          Complete(d, EventSent, -static_cast<int64_t>(PlatformTlsFailureCode));
          break;
        }
        SocketOp* const op = d->Socket != nullptr ? NewSocketOp(d, OpSend) : nullptr;
        if (op == nullptr) {
          Complete(d, EventSent, -static_cast<int64_t>(PlatformTimedOut));
          break;
        }
        if (d->Tls != nullptr) {
          d->SendLength = a.Length;
          PlatformLoopSend(d->Socket, TargetTlsOutput(d->Tls), TargetTlsOutputLength(d->Tls),
                           OnSocketOp, op);
          break;
        }
        PlatformLoopSend(d->Socket, a.Data, static_cast<size_t>(a.Length), OnSocketOp, op);
        break;
      }
      case ActionReceive: {
        if (d->Tls != nullptr && d->Socket != nullptr) {
          d->ReceiveBuffer = a.Buffer;
          d->ReceiveLength = a.Length;
          ReceiveTls(d);
          break;
        }
        SocketOp* const op = d->Socket != nullptr ? NewSocketOp(d, OpReceive) : nullptr;
        if (op == nullptr) {
          Complete(d, EventReceived, -static_cast<int64_t>(PlatformTimedOut));
          break;
        }
        PlatformLoopReceive(d->Socket, a.Buffer, static_cast<size_t>(a.Length), OnSocketOp, op);
        break;
      }
      case ActionStartTimer:
        d->TimerOn = true;
        ++d->Pending;
        PlatformLoopTimerStart(d->Timer, a.Milliseconds, OnMachineTimer, d);
        break;
      case ActionCancelTimer:
        d->TimerOn = false;
        PlatformLoopTimerCancel(d->Timer);
        break;
      case ActionWriteClient:
        d->Request->ReplyStarted = true;  // no page can take the reply's place now
        d->ClientWrite = true;
        d->ClientLength = a.Length;
        if (a.Length > INT32_MAX ||
            !d->Request->WriteAsync(a.Data, static_cast<int32_t>(a.Length), OnClientDone, d)) {
          Complete(d, EventClientWritten, -1);
          break;
        }
        d->ClientBusy = true;
        ++d->Pending;
        break;
      case ActionWriteHead:
        // The header call is synchronous in every web server; it takes no
        // completion.
        Complete(d, EventHeadWritten,
                 WriteReplyHead(d->Request, a.Data, static_cast<int32_t>(a.Length)));
        break;
      case ActionReadBody:
        d->ClientWrite = false;
        if (!d->Request->ReadBodyAsync(a.Buffer, static_cast<int32_t>(a.Length), OnClientDone, d)) {
          Complete(d, EventBodyRead, -1);
          break;
        }
        d->ClientBusy = true;
        ++d->Pending;
        break;
      case ActionLog:
        WriteExchangeLog(d->Request, a);
        break;
      case ActionCloseConnection:
        CloseSocket(d);
        break;
      case ActionReportTarget:
        ReportExchangeTarget(d->Request, a);
        break;
      case ActionFinish:
        BeginFinish(d, a);
        break;
    }
  }
}


// What the finished machine hands back, and its connection's way: back to
// the pool, into the result until the held reply has been relayed, or
// closed (already, at the finish).
ExchangeResult Conclude(LoopDriver* d) {
  ExchangeResult result = ResultOfMachine(d->Request, &d->Machine, d->Finish.Outcome);
  NoteTlsCause(d->Request, d->Finish.Outcome, d->TlsCause);
  if (d->Socket != nullptr) {
    if (d->Finish.Fate == FatePool) {
      GiveLoopConnection(d->Loop, d->Settings, d->Address, d->Port, d->Socket, d->Tls);
    } else {
      // A held connection waits without its session, which is done with.
      CloseTargetTls(d->Tls);
      result.LoopConnection = d->Socket;
    }
    d->Socket = nullptr;
    d->Tls = nullptr;
  }
  return result;
}

// Hands the machine its events until none is left, then reports the end
// once no buffer is in use, and frees the driver after its last handler.
void Pump(LoopDriver* d) {
  while (d->QueueCount > 0 && !d->Finishing) {
    ExchangeEvent e = d->Queue[d->QueueFirst];
    d->QueueFirst = (d->QueueFirst + 1) % QueueSize;
    --d->QueueCount;
    e.Now = PlatformLoopNow();
    Execute(d, ReactToExchangeEvent(&d->Machine, e));
  }
  if (d->Finishing && !d->Concluded && d->SocketOps == 0 && !d->ClientBusy) {
    d->Concluded = true;
    ExchangeResult result = Conclude(d);
    d->Done(d->DoneContext, &result);  // the request may end and be freed here
  }
  if (d->Concluded && d->Pending == 0) {
    for (int i = 0; i < d->RetiredCount; ++i) CloseTargetTls(d->Retired[i]);
    EndExchangeMachine(&d->Machine);
    delete d;
  }
}

void Begin(void* context, int64_t) {
  LoopDriver* const d = static_cast<LoopDriver*>(context);
  --d->Pending;
  StartClientCheck(d);
  Complete(d, EventBegin, 0);
  Pump(d);
}

}  // namespace

bool StartExchangeAsync(ForwardRequest* request, const char* bytes, int32_t length,
                        int64_t bodyLength, ExchangeDone done, void* context) {
  if (request->Loop == nullptr) return false;
  ExchangeTarget plan[MaxTargets];
  const ExchangeSetup setup = PlanExchange(request, bytes, length, true, bodyLength, plan);
  const int32_t planned = setup.TargetCount;
  LoopDriver* const d = new (std::nothrow) LoopDriver();
  if (d == nullptr) return false;
  // A request that may take a kept connection takes one now, whichever
  // loop holds it, and moves to that loop before its first operation: a
  // loop's socket is used on its own loop only.
  if (KeepsTargetConnections(request->Settings) && planned > 0) {
    PlatformLoop* holder = nullptr;
    d->Reserved = TakeLoopConnection(request->Settings, plan[0].Address, plan[0].Port,
                                     TargetTlsNameOf(request->Settings, plan[0].Index), &holder,
                                     &d->ReservedTls);
    d->ReservedAddress = plan[0].Address;
    d->ReservedPort = plan[0].Port;
    if (d->Reserved != nullptr) request->Loop = holder;
  }
  PlatformLoop* const loop = request->Loop;
  d->Request = request;
  d->Settings = request->Settings;
  d->Loop = loop;
  d->Done = done;
  d->DoneContext = context;
  d->Timer = PlatformLoopTimerOpen(loop);
  d->ConnectTimer = PlatformLoopTimerOpen(loop);
  d->ClientTimer = PlatformLoopTimerOpen(loop);
  if (d->Timer == nullptr || d->ConnectTimer == nullptr || d->ClientTimer == nullptr) {
    for (PlatformLoopTimer* timer : {d->Timer, d->ConnectTimer, d->ClientTimer}) {
      if (timer != nullptr) PlatformLoopTimerClose(timer);
    }
    ReturnReserved(d);
    delete d;
    return false;
  }
  StartExchangeMachine(&d->Machine, setup);
  // The exchange begins on the loop, where all its work runs.
  ++d->Pending;
  PlatformLoopPost(loop, Begin, d);
  return true;
}

void CloseLoopConnections() {
  DropFirstUseLock(&IdleLock, [] {
    if (Idle == nullptr) return;
    for (const IdleLoopConnection& idle : *Idle) CloseIdle(idle);
    delete Idle;
    Idle = nullptr;
  });
}
