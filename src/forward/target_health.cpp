#include "forward/target_health.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <new>

#include "common/first_use.h"
#include "common/text.h"
#include "forward/target_set.h"
#include "http/reply_head.h"
#include "platform/platform.h"

namespace {

// The settings one round of checks runs with, shared by its probes; freed
// by the last.
struct Round {
  ForwardSettings Settings;
  int Probes;  // not yet ended; under the checker's loop (one thread)
};

// One check of one target: connect, send, read the reply's head, within
// its own timer. Each operation's handler runs once; the record goes with
// the last.
struct Probe {
  Round* Of;
  int32_t Index;
  PlatformLoopSocket* Socket;
  PlatformLoopTimer* Timer;
  int Pending;  // operations whose handlers have not run
  bool Done;
  char Request[SettingsTextSize + TargetNameSize + 96];
  size_t RequestLength;
  char Reply[1024];
  size_t Held;
};

struct Checker {
  PlatformLoop* Loop;
  PlatformLoopTimer* Timer;
  ForwardSettings Latest;
};

std::atomic<PlatformLock*> HealthLock{nullptr};
Checker* Health = nullptr;  // under HealthLock
std::atomic<bool> Stopping{false};
std::atomic<bool> Watching{false};  // the checker has been made

void EndRound(Round* round) {
  if (--round->Probes == 0) delete round;
}

// After each handler: the probe goes once it is done and nothing of it is
// outstanding.
void Settle(Probe* probe) {
  if (!probe->Done || probe->Pending > 0) return;
  EndRound(probe->Of);
  delete probe;
}

void Conclude(Probe* probe, bool healthy, const char* why) {
  if (probe->Done) return;
  probe->Done = true;
  if (!Stopping.load(std::memory_order_acquire)) {
    char text[128];
    snprintf(text, sizeof text, "Health check: %s", why);
    ReportTargetHealth(&probe->Of->Settings, probe->Index, healthy, text);
  }
  if (probe->Socket != nullptr) PlatformLoopSocketClose(probe->Socket);
  if (probe->Timer != nullptr) PlatformLoopTimerClose(probe->Timer);
  probe->Socket = nullptr;
  probe->Timer = nullptr;
}

void ConcludeCode(Probe* probe, const char* what, int64_t result) {
  char why[64];
  snprintf(why, sizeof why, "%s: %lld", what, static_cast<long long>(-result));
  Conclude(probe, false, why);
}

void Receive(Probe* probe);

void OnReceived(void* context, int64_t result) {
  Probe* const probe = static_cast<Probe*>(context);
  --probe->Pending;
  if (!probe->Done) {
    if (result <= 0) {
      if (result == 0) {
        Conclude(probe, false, "no reply");
      } else {
        ConcludeCode(probe, "Network error", result);
      }
    } else {
      probe->Held += static_cast<size_t>(result);
      TargetReplyHead head;
      ReadTargetReplyHead(probe->Reply, probe->Held, sizeof probe->Reply, false, &head);
      if (head.Verdict == ReplyHeadValid) {
        char why[32];
        snprintf(why, sizeof why, "status %d", static_cast<int>(head.Status));
        Conclude(probe, head.Status >= 200 && head.Status < 400, why);
      } else if (head.Verdict == ReplyHeadInvalid || probe->Held == sizeof probe->Reply) {
        Conclude(probe, false, "reply refused");
      } else {
        Receive(probe);
      }
    }
  }
  Settle(probe);
}

void Receive(Probe* probe) {
  ++probe->Pending;
  PlatformLoopReceive(probe->Socket, probe->Reply + probe->Held,
                      sizeof probe->Reply - probe->Held, OnReceived, probe);
}

void OnSent(void* context, int64_t result) {
  Probe* const probe = static_cast<Probe*>(context);
  --probe->Pending;
  if (!probe->Done) {
    if (result < 0) {
      ConcludeCode(probe, "Send error", result);
    } else {
      Receive(probe);
    }
  }
  Settle(probe);
}

void OnConnected(void* context, int64_t result) {
  Probe* const probe = static_cast<Probe*>(context);
  --probe->Pending;
  if (!probe->Done) {
    if (result != 0) {
      ConcludeCode(probe, "Connection error", result);
    } else {
      ++probe->Pending;
      PlatformLoopSend(probe->Socket, probe->Request, probe->RequestLength, OnSent, probe);
    }
  }
  Settle(probe);
}

void OnProbeTimer(void* context, int64_t result) {
  Probe* const probe = static_cast<Probe*>(context);
  --probe->Pending;
  if (result == 0) Conclude(probe, false, "Timeout");
  Settle(probe);
}

// Starts the check of one target of the round, within milliseconds.
void StartProbe(PlatformLoop* loop, Round* round, int32_t index, int64_t milliseconds) {
  const TargetEntry& target = round->Settings.Targets[index];
  Probe* const probe = new (std::nothrow) Probe();
  if (probe == nullptr) return;
  probe->Of = round;
  probe->Index = index;
  char host[TargetNameSize + 10];
  FormatHostPort(target.Name, target.Port, host, sizeof host);
  const int n = snprintf(probe->Request, sizeof probe->Request,
                         "GET %s HTTP/1.0\r\nHost: %s\r\nUser-Agent: DralinISAPI health "
                         "check\r\n\r\n",
                         round->Settings.HealthPath, host);
  probe->Socket = PlatformLoopSocketOpen(loop, target.Address.Family);
  probe->Timer = PlatformLoopTimerOpen(loop);
  ++round->Probes;
  if (n <= 0 || static_cast<size_t>(n) >= sizeof probe->Request || probe->Socket == nullptr ||
      probe->Timer == nullptr) {
    Conclude(probe, false, "no socket");
    Settle(probe);
    return;
  }
  probe->RequestLength = static_cast<size_t>(n);
  probe->Pending = 2;
  PlatformLoopTimerStart(probe->Timer, milliseconds, OnProbeTimer, probe);
  PlatformLoopConnect(probe->Socket, target.Address, target.Port, OnConnected, probe);
}

void OnRound(void* context, int64_t result);

// The next round after milliseconds, unless the checks are stopping (their
// timer closed meanwhile, from another thread).
void NextRound(PlatformLock* lock, Checker* checker, int64_t milliseconds) {
  PlatformLockAcquire(lock);
  if (checker->Timer != nullptr && !Stopping.load(std::memory_order_acquire)) {
    PlatformLoopTimerStart(checker->Timer, milliseconds, OnRound, checker);
  }
  PlatformLockRelease(lock);
}

// One round: a probe for each target that can be reached, then the next
// round after the interval.
void RunRound(Checker* checker) {
  PlatformLock* const lock = HealthLock.load(std::memory_order_acquire);
  if (lock == nullptr) return;
  Round* const round = new (std::nothrow) Round();
  if (round == nullptr) {
    NextRound(lock, checker, DefaultHealthInterval * 1000);
    return;
  }
  PlatformLockAcquire(lock);
  round->Settings = checker->Latest;
  PlatformLockRelease(lock);
  const ForwardSettings& settings = round->Settings;
  int64_t limit = static_cast<int64_t>(settings.HealthInterval) * 1000;
  if (settings.Timeout > 0 && settings.Timeout * 1000LL < limit) limit = settings.Timeout * 1000LL;
  round->Probes = 1;  // the round's own hold while its probes start
  for (int32_t i = 0; i < settings.TargetCount; ++i) {
    const TargetEntry& target = settings.Targets[i];
    if (settings.HealthPath[0] == '\0') {
      // Checks turned off: no target stays passed over for a check.
      ReportTargetHealth(&settings, i, true, "");
    } else if (AddressKnown(target.Address)) {
      StartProbe(checker->Loop, round, i, limit);
    }
  }
  const int64_t interval = static_cast<int64_t>(settings.HealthInterval) * 1000;
  EndRound(round);
  NextRound(lock, checker, interval);
}

void OnRound(void* context, int64_t result) {
  if (result != 0 || Stopping.load(std::memory_order_acquire)) return;
  RunRound(static_cast<Checker*>(context));
}

}  // namespace

void WatchTargetHealth(const ForwardSettings* settings) {
  // Once the checks run, every request's settings are the latest, also
  // those that turn them off.
  const bool wanted = settings->HealthPath[0] != '\0' && settings->TargetCount > 1;
  if (!wanted && !Watching.load(std::memory_order_acquire)) return;
  if (Stopping.load(std::memory_order_acquire)) return;
  PlatformLock* const lock = FirstUseLock(&HealthLock);
  if (lock == nullptr) return;
  PlatformLockAcquire(lock);
  if (Health != nullptr || !wanted) {
    if (Health != nullptr) Health->Latest = *settings;
    PlatformLockRelease(lock);
    return;
  }
  Checker* const checker = new (std::nothrow) Checker();
  PlatformLoop* const loop = checker != nullptr && PlatformLoopsStart(settings->LoopThreads)
                                 ? PlatformLoopNext()
                                 : nullptr;
  PlatformLoopTimer* const timer = loop != nullptr ? PlatformLoopTimerOpen(loop) : nullptr;
  if (timer == nullptr) {
    delete checker;  // tried again by a later request
    PlatformLockRelease(lock);
    return;
  }
  checker->Loop = loop;
  checker->Timer = timer;
  checker->Latest = *settings;
  Health = checker;
  Watching.store(true, std::memory_order_release);
  // The first round at once; from then on the timer is the loop's only.
  PlatformLoopTimerStart(timer, 0, OnRound, checker);
  PlatformLockRelease(lock);
}

void StopTargetHealth() {
  Stopping.store(true, std::memory_order_release);
  PlatformLock* const lock = HealthLock.load(std::memory_order_acquire);
  if (lock == nullptr) return;
  PlatformLockAcquire(lock);
  if (Health != nullptr && Health->Timer != nullptr) {
    PlatformLoopTimerClose(Health->Timer);
    Health->Timer = nullptr;
  }
  PlatformLockRelease(lock);
}

void ForgetTargetHealth() {
  DropFirstUseLock(&HealthLock, [] {
    delete Health;
    Health = nullptr;
  });
  Watching.store(false, std::memory_order_release);
  Stopping.store(false, std::memory_order_release);
}
