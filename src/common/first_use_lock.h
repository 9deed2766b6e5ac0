// A process-wide lock made when it is first needed, for records that request
// threads share from their first request on.
#ifndef DRALIN_COMMON_FIRST_USE_LOCK_H
#define DRALIN_COMMON_FIRST_USE_LOCK_H

#include <atomic>

#include "platform/platform.h"

// The lock held in slot, made at its first use; threads that arrive together
// each make one and the first stored wins. nullptr when none can be made.
inline PlatformLock* FirstUseLock(std::atomic<PlatformLock*>* slot) {
  PlatformLock* lock = slot->load(std::memory_order_acquire);
  if (lock != nullptr) return lock;
  PlatformLock* made = PlatformLockCreate();
  if (made == nullptr) return nullptr;
  if (slot->compare_exchange_strong(lock, made, std::memory_order_acq_rel)) return made;
  PlatformLockDestroy(made);
  return lock;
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
