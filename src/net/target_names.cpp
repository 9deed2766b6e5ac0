#include "net/target_names.h"

#include <atomic>
#include <cstring>

#include "common/first_use.h"
#include "platform/platform.h"

namespace {

struct NameAnswer {
  char Name[256];  // empty: the slot is free
  PlatformAddress Address;
  bool Resolved;
  bool Refreshing;  // a request is looking the name up again
  int64_t Stamp;    // when the answer came
};

NameAnswer Answers[TargetNamesKept];  // under TableLock
std::atomic<PlatformLock*> TableLock{nullptr};
std::atomic<NameLookup> InstalledLookup{nullptr};

PlatformLock* Lock() { return FirstUseLock(&TableLock); }

NameAnswer* Find(const char* name) {
  for (NameAnswer& answer : Answers) {
    if (answer.Name[0] != '\0' && strcmp(answer.Name, name) == 0) return &answer;
  }
  return nullptr;
}

// A free slot, else the one with the oldest answer that no request is
// refreshing; nullptr when every slot is being refreshed.
NameAnswer* SlotFor() {
  NameAnswer* oldest = nullptr;
  for (NameAnswer& answer : Answers) {
    if (answer.Name[0] == '\0') return &answer;
    if (!answer.Refreshing && (oldest == nullptr || answer.Stamp < oldest->Stamp)) {
      oldest = &answer;
    }
  }
  return oldest;
}

}  // namespace

void InstallNameLookup(NameLookup lookup) {
  InstalledLookup.store(lookup, std::memory_order_release);
}

bool ResolveTargetName(const char* name, PlatformAddress* address, int64_t now) {
  NameLookup lookup = InstalledLookup.load(std::memory_order_acquire);
  if (lookup == nullptr) lookup = PlatformResolve;
  PlatformLock* const lock = Lock();
  if (lock == nullptr || strlen(name) >= sizeof Answers[0].Name) return lookup(name, address);

  PlatformLockAcquire(lock);
  NameAnswer* answer = Find(name);
  if (answer != nullptr &&
      (now - answer->Stamp < TargetNameLifetimeMilliseconds || answer->Refreshing)) {
    const bool resolved = answer->Resolved;
    if (resolved) *address = answer->Address;
    PlatformLockRelease(lock);
    return resolved;
  }
  if (answer != nullptr) answer->Refreshing = true;
  PlatformLockRelease(lock);

  // The answer is stamped with the time it was asked for, on the caller's
  // clock only, so that its lifetime does not depend on how long the lookup
  // took.
  PlatformAddress found;
  memset(&found, 0, sizeof found);
  const bool resolved = lookup(name, &found);
  const int64_t stamp = now;

  PlatformLockAcquire(lock);
  answer = Find(name);
  if (answer == nullptr) answer = SlotFor();
  if (answer != nullptr) {
    strcpy(answer->Name, name);
    answer->Address = found;
    answer->Resolved = resolved;
    answer->Refreshing = false;
    answer->Stamp = stamp;
  }
  PlatformLockRelease(lock);
  if (resolved) *address = found;
  return resolved;
}

void ForgetTargetNames() {
  DropFirstUseLock(&TableLock, [] {
    for (NameAnswer& answer : Answers) answer.Name[0] = '\0';
  });
}
