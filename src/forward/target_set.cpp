#include "forward/target_set.h"

#include <atomic>
#include <cstring>

#include "common/first_use.h"
#include "common/text.h"
#include "forward/affinity_cookie.h"
#include "forward/target_health.h"
#include "platform/platform.h"

namespace {

bool Matches(const TargetSetState& state, const ForwardSettings* settings) {
  if (state.Count != settings->TargetCount) return false;
  for (int32_t i = 0; i < state.Count; ++i) {
    const TargetState& t = state.Targets[i];
    const TargetEntry& e = settings->Targets[i];
    if (strcmp(t.Name, e.Name) != 0 || t.Port != e.Port || t.Weight != e.Weight) return false;
  }
  return true;
}

bool Reachable(const TargetEntry& entry) { return AddressKnown(entry.Address); }

bool Up(const TargetState& target, int64_t now) {
  return !target.HealthDown && (!target.Down || target.DownUntil <= now);
}

// When a target passed over is due back: a failed health check, never.
int64_t Due(const TargetState& target) { return target.HealthDown ? INT64_MAX : target.DownUntil; }

// The target up that the balance rule picks, or -1 when none is up.
int32_t Pick(TargetSetState* state, const ForwardSettings* settings, int64_t now) {
  int32_t picked = -1;
  if (settings->Balance == BalanceLeastConnections) {
    // The fewest requests in progress for its weight; among equals the one
    // after the last picked, so that an idle farm is still taken in turn.
    const int32_t count = state->Count;
    for (int32_t step = 1; step <= count; ++step) {
      const int32_t i = (state->LastPick + step + count) % count;
      const TargetState& t = state->Targets[i];
      if (!Reachable(settings->Targets[i]) || !Up(t, now)) continue;
      if (picked < 0) {
        picked = i;
        continue;
      }
      const TargetState& best = state->Targets[picked];
      if (static_cast<int64_t>(t.Active) * best.Weight <
          static_cast<int64_t>(best.Active) * t.Weight) {
        picked = i;
      }
    }
  } else {
    // Smooth weighted round robin: each target up gains its weight, the
    // highest score is picked and pays the sum of the weights, so that a
    // target of weight 3 among weights 1 is picked three times as often,
    // spread out rather than in a row.
    // When targets go down or come back, the turn starts anew among those
    // up, so that no target catches up the turns it waited through.
    uint32_t up = 0;
    for (int32_t i = 0; i < state->Count; ++i) {
      if (Reachable(settings->Targets[i]) && Up(state->Targets[i], now)) up |= 1u << i;
    }
    if (up != state->UpMask) {
      for (int32_t i = 0; i < state->Count; ++i) state->Targets[i].Current = 0;
      state->UpMask = up;
    }
    int64_t total = 0;
    for (int32_t i = 0; i < state->Count; ++i) {
      TargetState& t = state->Targets[i];
      if (!Reachable(settings->Targets[i]) || !Up(t, now)) continue;
      t.Current += t.Weight;
      total += t.Weight;
      if (picked < 0 || t.Current > state->Targets[picked].Current) picked = i;
    }
    if (picked >= 0) state->Targets[picked].Current -= total;
  }
  if (picked >= 0) state->LastPick = picked;
  return picked;
}

// FNV-1a over bytes, from seed.
uint32_t Hash(uint32_t seed, const char* bytes, size_t length) {
  uint32_t h = seed;
  for (size_t i = 0; i < length; ++i) {
    h ^= static_cast<unsigned char>(bytes[i]);
    h *= 16777619u;
  }
  return h;
}

// Spreads every bit of value over all of them (the finalizer of
// MurmurHash3), so that keys that differ in one byte rank targets
// independently.
uint32_t Mix(uint32_t value) {
  value ^= value >> 16;
  value *= 0x85EBCA6Bu;
  value ^= value >> 13;
  value *= 0xC2B2AE35u;
  value ^= value >> 16;
  return value;
}

// The target up that ranks highest for the key: each target's rank is a
// hash of the key with its name and port, so it does not depend on the
// list's order nor on which others are up.
int32_t PickForKey(const TargetSetState* state, const ForwardSettings* settings, int64_t now,
                   uint32_t key) {
  int32_t picked = -1;
  uint32_t best = 0;
  for (int32_t i = 0; i < state->Count; ++i) {
    const TargetEntry& e = settings->Targets[i];
    if (!Reachable(e) || !Up(state->Targets[i], now)) continue;
    uint32_t target = Hash(2166136261u, e.Name, strlen(e.Name));
    target = Hash(target, reinterpret_cast<const char*>(&e.Port), sizeof e.Port);
    const uint32_t rank = Mix(key ^ Mix(target));
    if (picked < 0 || rank > best) {
      picked = i;
      best = rank;
    }
  }
  return picked;
}

ExchangeTarget PlanItem(const ForwardSettings* settings, int32_t index) {
  const TargetEntry& e = settings->Targets[index];
  return ExchangeTarget{e.Address, e.Port, static_cast<int16_t>(index), e.Name};
}

}  // namespace

void MatchTargetSet(TargetSetState* state, const ForwardSettings* settings) {
  if (Matches(*state, settings)) return;
  memset(state, 0, sizeof *state);
  state->LastPick = -1;
  state->Count = settings->TargetCount < MaxTargets ? settings->TargetCount : MaxTargets;
  for (int32_t i = 0; i < state->Count; ++i) {
    TargetState& t = state->Targets[i];
    CopyText(t.Name, sizeof t.Name, settings->Targets[i].Name);
    t.Port = settings->Targets[i].Port;
    t.Weight = settings->Targets[i].Weight;
  }
}

int32_t ChooseTargets(TargetSetState* state, const ForwardSettings* settings, int64_t now,
                      uint32_t affinity, ExchangeTarget* plan) {
  const int32_t count = state->Count;
  int32_t planned = 0;
  bool taken[MaxTargets] = {};
  int32_t first = -1;
  if (affinity != 0 && settings->Affinity == AffinityCookie) {
    // The target the cookie names while it is up; else the balance rule's
    // pick, and the reply pins the client there anew.
    const int32_t pinned = static_cast<int32_t>(affinity) - 1;
    if (pinned >= 0 && pinned < count && Reachable(settings->Targets[pinned]) &&
        Up(state->Targets[pinned], now)) {
      first = pinned;
    }
  } else if (affinity != 0) {
    first = PickForKey(state, settings, now, affinity);
  }
  if (first < 0) first = Pick(state, settings, now);
  if (first >= 0) {
    for (int32_t step = 0; step < count; ++step) {
      const int32_t i = (first + step) % count;
      if (!Reachable(settings->Targets[i]) || !Up(state->Targets[i], now)) continue;
      plan[planned++] = PlanItem(settings, i);
      taken[i] = true;
    }
  }
  // Those passed over, the soonest back first.
  for (;;) {
    int32_t next = -1;
    for (int32_t i = 0; i < count; ++i) {
      if (taken[i] || !Reachable(settings->Targets[i])) continue;
      if (next < 0 || Due(state->Targets[i]) < Due(state->Targets[next])) next = i;
    }
    if (next < 0) break;
    plan[planned++] = PlanItem(settings, next);
    taken[next] = true;
  }
  for (int32_t i = 0; i < count; ++i) {
    if (!taken[i]) plan[planned++] = PlanItem(settings, i);
  }
  return planned;
}

void NoteTargetReport(TargetSetState* state, const ForwardSettings* settings, int32_t index,
                      TargetReport report, const char* cause, int64_t length, int64_t now) {
  if (index < 0 || index >= state->Count) return;
  TargetState& t = state->Targets[index];
  switch (report) {
    case TargetBegun:
      ++t.Active;
      ++t.Requests;
      return;
    case TargetAnswered:
      t.Down = false;  // a failed health check still stands until one passes
      break;
    case TargetLeft:
      break;
    case TargetFailed: {
      ++t.Failures;
      t.Down = true;
      t.DownUntil = now + static_cast<int64_t>(settings->TargetRetryAfter) * 1000;
      size_t kept = length < static_cast<int64_t>(sizeof t.Why) - 1
                        ? static_cast<size_t>(length > 0 ? length : 0)
                        : sizeof t.Why - 1;
      if (cause == nullptr) kept = 0;
      if (kept > 0) memcpy(t.Why, cause, kept);
      t.Why[kept] = '\0';
      break;
    }
  }
  if (t.Active > 0) --t.Active;
}

void NoteTargetHealth(TargetSetState* state, int32_t index, bool healthy, const char* why) {
  if (index < 0 || index >= state->Count) return;
  TargetState& t = state->Targets[index];
  t.HealthDown = !healthy;
  if (healthy) {
    t.Down = false;
  } else {
    CopyText(t.Why, sizeof t.Why, why);
  }
}

namespace {

std::atomic<PlatformLock*> SetLock{nullptr};
TargetSetState ProcessSet;  // under SetLock

}  // namespace

// A single target is tried as it is, with no record kept: nothing to
// choose, nothing to pass over.
uint32_t TargetAffinityKey(ForwardRequest* request) {
  const ForwardSettings* const settings = request->Settings;
  if (settings->Affinity == AffinityCookie) {
    request->CookieTarget = CookieTargetOf(request);
    return static_cast<uint32_t>(request->CookieTarget + 1);
  }
  if (settings->Affinity != AffinityClientAddress || settings->TargetCount <= 1) return 0;
  char* const address = request->GetVariable("REMOTE_ADDR");
  if (address == nullptr) return 0;
  const uint32_t key = Hash(2166136261u, address, strlen(address)) | 1u;
  request->FreeVariable(address);
  return key;
}

int32_t PlanTargets(const ForwardSettings* settings, int64_t now, uint32_t affinity,
                    ExchangeTarget* plan) {
  WatchTargetHealth(settings);
  PlatformLock* const lock = settings->TargetCount > 1 ? FirstUseLock(&SetLock) : nullptr;
  if (lock == nullptr) {
    int32_t planned = 0;
    for (int32_t i = 0; i < settings->TargetCount; ++i) {
      plan[planned++] = PlanItem(settings, i);
    }
    return planned;
  }
  PlatformLockAcquire(lock);
  MatchTargetSet(&ProcessSet, settings);
  const int32_t planned = ChooseTargets(&ProcessSet, settings, now, affinity, plan);
  PlatformLockRelease(lock);
  return planned;
}

void ReportTarget(const ForwardSettings* settings, const ExchangeAction& action, int64_t now) {
  PlatformLock* const lock = settings->TargetCount > 1 ? FirstUseLock(&SetLock) : nullptr;
  if (lock == nullptr) return;
  PlatformLockAcquire(lock);
  // A report for a list that has changed meanwhile is dropped.
  if (Matches(ProcessSet, settings)) {
    NoteTargetReport(&ProcessSet, settings, action.Target, action.Report, action.Data,
                     action.Length, now);
  }
  PlatformLockRelease(lock);
}

void ReportTargetHealth(const ForwardSettings* settings, int32_t index, bool healthy,
                        const char* why) {
  PlatformLock* const lock = settings->TargetCount > 1 ? FirstUseLock(&SetLock) : nullptr;
  if (lock == nullptr) return;
  PlatformLockAcquire(lock);
  if (Matches(ProcessSet, settings)) NoteTargetHealth(&ProcessSet, index, healthy, why);
  PlatformLockRelease(lock);
}

void CopyTargetSet(const ForwardSettings* settings, TargetSetState* copy) {
  PlatformLock* const lock = FirstUseLock(&SetLock);
  memset(copy, 0, sizeof *copy);
  copy->LastPick = -1;
  if (lock == nullptr) {
    MatchTargetSet(copy, settings);
    return;
  }
  PlatformLockAcquire(lock);
  MatchTargetSet(&ProcessSet, settings);
  *copy = ProcessSet;
  PlatformLockRelease(lock);
}

void ForgetTargetSet() {
  DropFirstUseLock(&SetLock, [] { memset(&ProcessSet, 0, sizeof ProcessSet); });
}
