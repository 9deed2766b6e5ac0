// The lock of the platform layer on Windows: a slim reader/writer lock taken
// exclusively. It needs no clean-up and never fails to initialise.
#include <windows.h>

#include <cstdlib>

#include "platform/platform.h"

struct PlatformLock {
  SRWLOCK Lock;
};

PlatformLock* PlatformLockCreate() {
  PlatformLock* lock = static_cast<PlatformLock*>(malloc(sizeof(PlatformLock)));
  if (lock == nullptr) return nullptr;
  InitializeSRWLock(&lock->Lock);
  return lock;
}

void PlatformLockAcquire(PlatformLock* lock) { AcquireSRWLockExclusive(&lock->Lock); }

void PlatformLockRelease(PlatformLock* lock) { ReleaseSRWLockExclusive(&lock->Lock); }

void PlatformLockDestroy(PlatformLock* lock) { free(lock); }
