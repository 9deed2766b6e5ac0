// Process-wide records made when they are first needed, for what request
// threads share from their first request on.
#ifndef DRALIN_COMMON_FIRST_USE_H
#define DRALIN_COMMON_FIRST_USE_H

#include <atomic>

#include "platform/platform.h"

// The record held in slot, made by make() at its first use; threads that
// arrive together each make one, the first stored wins and the others are
// given to discard. nullptr when none can be made.
template <typename Record, typename Make, typename Discard>
Record* FirstUse(std::atomic<Record*>* slot, Make make, Discard discard) {
  Record* record = slot->load(std::memory_order_acquire);
  if (record != nullptr) return record;
  Record* made = make();
  if (made == nullptr) return nullptr;
  if (slot->compare_exchange_strong(record, made, std::memory_order_acq_rel)) return made;
  discard(made);
  return record;
}

// The lock held in slot, made at its first use.
inline PlatformLock* FirstUseLock(std::atomic<PlatformLock*>* slot) {
  return FirstUse(slot, PlatformLockCreate, PlatformLockDestroy);
}

// Takes the lock out of slot, runs clear while holding it (without, when
// none was made) and destroys it; a later use makes a new one. For the end
// of the extension, when no request runs any more.
template <typename Clear>
void DropFirstUseLock(std::atomic<PlatformLock*>* slot, Clear clear) {
  PlatformLock* const lock = slot->exchange(nullptr, std::memory_order_acq_rel);
  if (lock != nullptr) PlatformLockAcquire(lock);
  clear();
  if (lock != nullptr) {
    PlatformLockRelease(lock);
    PlatformLockDestroy(lock);
  }
}

#endif
