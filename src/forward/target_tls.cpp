#include "forward/target_tls.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>

#include "common/first_use.h"
#include "common/text.h"
#include "exchange/exchange_machine.h"
#include "log/request_log.h"
#include "request/forward_request.h"

struct TargetTls {
  PlatformTls* Session;
  PlatformTlsTrust* Trust;  // the kept trust it was made with (see Kept)
  char Name[SettingsTextSize];
  char Ca[SettingsTextSize];
  bool Verify;
  bool Recorded;  // its handshake's facts have been kept

  // Encrypted bytes for the target: Out[OutSent, OutLength) still to go.
  char* Out;
  size_t OutCapacity;
  size_t OutLength;
  size_t OutSent;
  // The blocking driver's send: plain bytes sealed whose encrypted bytes
  // have not all gone yet.
  int32_t Sealed;

  char Failure[160];
  char In[TargetTlsInputSize];
};

namespace {

// A trust kept for the process, with the last resumable session to one name.
struct KeptTrust {
  bool Used;
  char Ca[SettingsTextSize];
  bool Verify;
  PlatformFileStamp Stamp;  // of the Ca file, so that a new version is read
  char Name[SettingsTextSize];
  PlatformTlsTrust* Trust;
  PlatformTlsSession* Session;
  uint64_t LastUse;
};
const int KeptTrusts = 8;

std::atomic<PlatformLock*> TrustLock{nullptr};
KeptTrust Kept[KeptTrusts];  // under TrustLock
uint64_t UseCount = 0;       // under TrustLock
TlsHandshakeRecord Last;     // under TrustLock

bool SameStamp(const PlatformFileStamp& a, const PlatformFileStamp& b) {
  return a.Volume == b.Volume && a.File == b.File && a.Size == b.Size &&
         a.Written == b.Written && a.Changed == b.Changed;
}

void DropKept(KeptTrust* kept) {
  if (kept->Session != nullptr) PlatformTlsSessionFree(kept->Session);
  // Sessions made with it hold their own reference to what they need.
  PlatformTlsTrustClose(kept->Trust);
  *kept = KeptTrust{};
}

// Under the lock: the kept trust for these settings, made when there is
// none or its roots file has changed; nullptr with the reason in failure.
KeptTrust* TrustFor(const ForwardSettings* settings, const char* name, char* failure,
                    size_t size) {
  PlatformFileStamp stamp{};
  const bool ownRoots = settings->TargetTlsVerify != 0 && settings->TargetTlsCa[0] != '\0';
  if (ownRoots && !PlatformFileStampOf(settings->TargetTlsCa, &stamp)) {
    snprintf(failure, size, "cannot read TargetTlsCa %s", settings->TargetTlsCa);
    return nullptr;
  }
  KeptTrust* oldest = &Kept[0];
  for (KeptTrust& kept : Kept) {
    if (kept.Used && kept.Verify == (settings->TargetTlsVerify != 0) &&
        strcmp(kept.Ca, settings->TargetTlsCa) == 0 &&
        strcmp(kept.Name, name) == 0) {
      if (SameStamp(kept.Stamp, stamp)) return &kept;
      DropKept(&kept);
      oldest = &kept;
      break;
    }
    if (!kept.Used || (oldest->Used && kept.LastUse < oldest->LastUse)) oldest = &kept;
  }
  PlatformTlsTrust* const trust =
      PlatformTlsTrustOpen(ownRoots ? settings->TargetTlsCa : "", settings->TargetTlsVerify != 0,
                           failure, size);
  if (trust == nullptr) return nullptr;
  if (oldest->Used) DropKept(oldest);
  oldest->Used = true;
  CopyText(oldest->Ca, SettingsTextSize, settings->TargetTlsCa);
  oldest->Verify = settings->TargetTlsVerify != 0;
  oldest->Stamp = stamp;
  CopyText(oldest->Name, SettingsTextSize, name);
  oldest->Trust = trust;
  return oldest;
}

// Appends what the session has for the target to the output.
bool CollectOutput(TargetTls* tls) {
  const size_t more = PlatformTlsOutputLength(tls->Session);
  if (more == 0) return true;
  if (tls->OutSent == tls->OutLength) tls->OutSent = tls->OutLength = 0;
  if (tls->OutLength + more > tls->OutCapacity) {
    const size_t capacity = tls->OutLength + more + 4096;
    char* const grown = static_cast<char*>(realloc(tls->Out, capacity));
    if (grown == nullptr) {
      CopyText(tls->Failure, sizeof tls->Failure, "no memory for the TLS output");
      return false;
    }
    tls->Out = grown;
    tls->OutCapacity = capacity;
  }
  tls->OutLength += PlatformTlsTakeOutput(tls->Session, tls->Out + tls->OutLength, more);
  return true;
}

void NoteSessionFailure(TargetTls* tls) {
  CopyText(tls->Failure, sizeof tls->Failure, PlatformTlsFailure(tls->Session));
}

// Keeps the facts of a finished handshake as the process's last.
void RecordHandshake(TargetTls* tls) {
  tls->Recorded = true;
  TlsHandshakeRecord record{};
  record.Any = true;
  PlatformTlsFactsOf(tls->Session, &record.Facts);
  CopyText(record.Name, sizeof record.Name, tls->Name);
  struct tm fields;
  const time_t now = static_cast<time_t>(PlatformCalendarNanoseconds() / 1000000000);
  if (PlatformUtcTime(now, &fields)) strftime(record.When, sizeof record.When, "%Y-%m-%dT%H:%M:%SZ", &fields);
  PlatformLock* const lock = FirstUseLock(&TrustLock);
  if (lock == nullptr) return;
  PlatformLockAcquire(lock);
  CopyText(record.LastFailure, sizeof record.LastFailure, Last.LastFailure);
  Last = record;
  PlatformLockRelease(lock);
}

void RecordFailure(TargetTls* tls) {
  PlatformLock* const lock = FirstUseLock(&TrustLock);
  if (lock == nullptr) return;
  PlatformLockAcquire(lock);
  snprintf(Last.LastFailure, sizeof Last.LastFailure, "%s: %s", tls->Name, tls->Failure);
  PlatformLockRelease(lock);
}

bool WouldBlock(int32_t code) { return code == PlatformWouldBlock || code == FoldedWouldBlock; }

}  // namespace

const char* TargetTlsNameOf(const ForwardSettings* settings, int32_t index) {
  if (settings->TargetTlsNameGiven || settings->TargetCount <= 1 || index < 0 ||
      index >= settings->TargetCount) {
    return settings->TargetTlsName;
  }
  return settings->Targets[index].Written;
}

TargetTls* OpenTargetTls(const ForwardSettings* settings, const char* name, char* failure,
                         size_t size) {
  failure[0] = '\0';
  TargetTls* const tls = static_cast<TargetTls*>(calloc(1, sizeof(TargetTls)));
  PlatformLock* const lock = FirstUseLock(&TrustLock);
  if (tls == nullptr || lock == nullptr) {
    free(tls);
    snprintf(failure, size, "no memory for a TLS session");
    return nullptr;
  }
  PlatformLockAcquire(lock);
  KeptTrust* const kept = TrustFor(settings, name, failure, size);
  if (kept != nullptr) {
    kept->LastUse = ++UseCount;
    tls->Session = PlatformTlsOpen(kept->Trust, name);
    if (tls->Session != nullptr) {
      PlatformTlsOffer(tls->Session, kept->Session);
      tls->Trust = kept->Trust;
    } else {
      snprintf(failure, size, "no memory for a TLS session");
    }
  }
  if (tls->Session == nullptr && failure[0] != '\0') {
    snprintf(Last.LastFailure, sizeof Last.LastFailure, "%s: %s", name, failure);
  }
  PlatformLockRelease(lock);
  if (tls->Session == nullptr) {
    free(tls);
    return nullptr;
  }
  CopyText(tls->Name, SettingsTextSize, name);
  CopyText(tls->Ca, SettingsTextSize, settings->TargetTlsCa);
  tls->Verify = settings->TargetTlsVerify != 0;
  return tls;
}

void CloseTargetTls(TargetTls* tls) {
  if (tls == nullptr) return;
  // A session that finished its handshake leaves its ticket for the next.
  PlatformTlsSession* const session = tls->Recorded ? PlatformTlsSessionOf(tls->Session) : nullptr;
  PlatformLock* const lock = session != nullptr ? FirstUseLock(&TrustLock) : nullptr;
  bool kept = false;
  if (lock != nullptr) {
    PlatformLockAcquire(lock);
    for (KeptTrust& trust : Kept) {
      if (trust.Used && trust.Trust == tls->Trust && strcmp(trust.Name, tls->Name) == 0) {
        if (trust.Session != nullptr) PlatformTlsSessionFree(trust.Session);
        trust.Session = session;
        kept = true;
        break;
      }
    }
    PlatformLockRelease(lock);
  }
  if (session != nullptr && !kept) PlatformTlsSessionFree(session);
  PlatformTlsClose(tls->Session);
  free(tls->Out);
  free(tls);
}

bool TargetTlsServes(const TargetTls* tls, const ForwardSettings* settings, const char* name) {
  return settings->TargetTls != 0 && strcmp(tls->Name, name) == 0 &&
         strcmp(tls->Ca, settings->TargetTlsCa) == 0 &&
         tls->Verify == (settings->TargetTlsVerify != 0);
}

const char* TargetTlsFailure(const TargetTls* tls) {
  return tls->Failure[0] != '\0' ? tls->Failure : "TLS failure";
}

TlsStep TargetTlsHandshakeStep(TargetTls* tls) {
  if (tls->OutSent < tls->OutLength) return TlsStepSend;
  const PlatformTlsState state = PlatformTlsHandshake(tls->Session);
  if (state == PlatformTlsFailed) {
    NoteSessionFailure(tls);
    RecordFailure(tls);
    return TlsStepFailed;
  }
  if (!CollectOutput(tls)) return TlsStepFailed;
  if (tls->OutSent < tls->OutLength) return TlsStepSend;
  if (state == PlatformTlsWantRead) return TlsStepReceive;
  if (!tls->Recorded) RecordHandshake(tls);
  return TlsStepDone;
}

const char* TargetTlsOutput(const TargetTls* tls) { return tls->Out + tls->OutSent; }

size_t TargetTlsOutputLength(const TargetTls* tls) { return tls->OutLength - tls->OutSent; }

void TargetTlsSent(TargetTls* tls, size_t count) {
  tls->OutSent += count < tls->OutLength - tls->OutSent ? count : tls->OutLength - tls->OutSent;
  if (tls->OutSent == tls->OutLength) tls->OutSent = tls->OutLength = 0;
}

char* TargetTlsInput(TargetTls* tls) { return tls->In; }

bool TargetTlsReceived(TargetTls* tls, size_t count) {
  if (PlatformTlsFeed(tls->Session, tls->In, count)) return true;
  CopyText(tls->Failure, sizeof tls->Failure, "no memory for the TLS input");
  return false;
}

bool TargetTlsSeal(TargetTls* tls, const char* data, size_t length) {
  if (!PlatformTlsWrite(tls->Session, data, length)) {
    NoteSessionFailure(tls);
    return false;
  }
  return CollectOutput(tls);
}

bool TargetTlsOpen(TargetTls* tls, char* buffer, size_t size, int64_t* result) {
  PlatformTlsState state = PlatformTlsReady;
  const size_t read = PlatformTlsRead(tls->Session, buffer, size, &state);
  switch (state) {
    case PlatformTlsReady:
      *result = static_cast<int64_t>(read);
      return true;
    case PlatformTlsEnded:
      *result = 0;
      return true;
    case PlatformTlsWantRead:
      return false;
    default:
      NoteSessionFailure(tls);
      *result = -static_cast<int64_t>(PlatformTlsFailureCode);
      return true;
  }
}

bool TargetTlsBuffered(TargetTls* tls) { return PlatformTlsBuffered(tls->Session); }

namespace {

// Sends what waits in the output; 0 once it has all gone, else -1 with
// the code (PlatformWouldBlock: the socket is full).
int32_t FlushNow(TargetTls* tls, const SocketServices* net, PlatformSocket socket,
                 int32_t* code) {
  while (TargetTlsOutputLength(tls) > 0) {
    const size_t left = TargetTlsOutputLength(tls);
    const int32_t piece = left > (1u << 20) ? (1 << 20) : static_cast<int32_t>(left);
    const int32_t sent = net->Send(socket, TargetTlsOutput(tls), piece);
    if (sent <= 0) {
      const int32_t error = net->LastError();
      *code = error != 0 ? error : PlatformTimedOut;
      return -1;
    }
    TargetTlsSent(tls, static_cast<size_t>(sent));
  }
  return 0;
}

}  // namespace

int32_t TargetTlsSendNow(TargetTls* tls, const SocketServices* net, PlatformSocket socket,
                         const char* data, int32_t length, int32_t* code) {
  *code = 0;
  if (tls->Sealed == 0) {
    if (length <= 0) return 0;
    if (!TargetTlsSeal(tls, data, static_cast<size_t>(length))) {
      *code = PlatformTlsFailureCode;
      return -1;
    }
    tls->Sealed = length;
  }
  if (FlushNow(tls, net, socket, code) != 0) return -1;
  const int32_t sealed = tls->Sealed;
  tls->Sealed = 0;
  return sealed;
}

int32_t TargetTlsReceiveNow(TargetTls* tls, const SocketServices* net, PlatformSocket socket,
                            char* buffer, int32_t size, int32_t* code) {
  *code = 0;
  // Each round either ends or takes bytes from the socket; the bound only
  // keeps one call short.
  for (int round = 0; round < 256; ++round) {
    int64_t result = 0;
    if (TargetTlsOpen(tls, buffer, static_cast<size_t>(size), &result)) {
      if (result >= 0) return static_cast<int32_t>(result);
      *code = PlatformTlsFailureCode;
      return -1;
    }
    const int32_t received = net->Receive(socket, tls->In, static_cast<int32_t>(sizeof tls->In));
    if (received == 0) return 0;
    if (received < 0) {
      *code = net->LastError();
      return -1;
    }
    if (!TargetTlsReceived(tls, static_cast<size_t>(received))) {
      *code = PlatformTlsFailureCode;
      return -1;
    }
  }
  *code = PlatformWouldBlock;
  return -1;
}

int64_t TargetTlsHandshakeNow(TargetTls* tls, const SocketServices* net, PlatformSocket socket,
                              int32_t milliseconds) {
  const int64_t deadline = PlatformMonotonicMilliseconds() + milliseconds;
  for (;;) {
    const int64_t left = deadline - PlatformMonotonicMilliseconds();
    uint32_t wait = 0;
    int32_t code = 0;
    switch (TargetTlsHandshakeStep(tls)) {
      case TlsStepDone:
        return 0;
      case TlsStepFailed:
        return -static_cast<int64_t>(PlatformTlsFailureCode);
      case TlsStepSend:
        if (FlushNow(tls, net, socket, &code) == 0) continue;
        if (!WouldBlock(code)) return -static_cast<int64_t>(code);
        wait = PlatformSocketWritable;
        break;
      case TlsStepReceive: {
        const int32_t received =
            net->Receive(socket, tls->In, static_cast<int32_t>(sizeof tls->In));
        if (received > 0) {
          if (!TargetTlsReceived(tls, static_cast<size_t>(received))) {
            return -static_cast<int64_t>(PlatformTlsFailureCode);
          }
          continue;
        }
        if (received == 0) {
          CopyText(tls->Failure, sizeof tls->Failure,
                   "the target closed the connection during the handshake");
          RecordFailure(tls);
          return -static_cast<int64_t>(PlatformTlsFailureCode);
        }
        code = net->LastError();
        if (!WouldBlock(code)) return -static_cast<int64_t>(code);
        wait = PlatformSocketReadable;
        break;
      }
    }
    if (left <= 0 || net->Wait(socket, wait, static_cast<int32_t>(left)) == 0) {
      CopyText(tls->Failure, sizeof tls->Failure, "the handshake ran out of time");
      RecordFailure(tls);
      return -static_cast<int64_t>(PlatformTimedOut);
    }
  }
}

void LastTlsHandshake(TlsHandshakeRecord* record) {
  *record = TlsHandshakeRecord{};
  // Without the lock no session was ever tried: nothing to tell, and the
  // page makes none.
  PlatformLock* const lock = TrustLock.load(std::memory_order_acquire);
  if (lock == nullptr) return;
  PlatformLockAcquire(lock);
  *record = Last;
  PlatformLockRelease(lock);
}

void ForgetTargetTls() {
  DropFirstUseLock(&TrustLock, [] {
    for (KeptTrust& kept : Kept) {
      if (kept.Used) DropKept(&kept);
    }
    Last = TlsHandshakeRecord{};
  });
}

void NoteTlsFailureText(ForwardRequest* request, const char* why, char* cause, size_t size) {
  if (cause[0] != '\0') return;  // the first failure is the cause
  snprintf(cause, size, "TLS error: %s", why);
  if (request->Log != nullptr) LogText("\t%s", cause, request->Log);
}

void NoteTlsFailure(ForwardRequest* request, const TargetTls* tls, int64_t code, char* cause,
                    size_t size) {
  // A socket's own failure tells itself in the machine's line.
  if (tls == nullptr || (code != PlatformTlsFailureCode && code != -PlatformTlsFailureCode &&
                         tls->Failure[0] == '\0')) {
    return;
  }
  NoteTlsFailureText(request, TargetTlsFailure(tls), cause, size);
}

int64_t StartTargetTls(ForwardRequest* request, const char* name, const SocketServices* net,
                       PlatformSocket socket, int32_t milliseconds, TargetTls** tls, char* cause,
                       size_t size) {
  char failure[160];
  *tls = OpenTargetTls(request->Settings, name, failure, sizeof failure);
  if (*tls == nullptr) {
    NoteTlsFailureText(request, failure, cause, size);
    return -static_cast<int64_t>(PlatformTlsFailureCode);
  }
  const int64_t code = TargetTlsHandshakeNow(*tls, net, socket, milliseconds);
  if (code != 0) NoteTlsFailure(request, *tls, code, cause, size);
  return code;
}

void NoteTlsCause(ForwardRequest* request, uint8_t outcome, const char* cause) {
  if (cause[0] != '\0' && (outcome == MachineFailed || outcome == MachineCut)) {
    NoteFailure(request, cause);
  }
}
