// The lock of the platform layer on POSIX systems: a pthread mutex.
#include <pthread.h>

#include <cstdlib>

#include "platform/platform.h"

// Keeps a pthread mutex in its own heap block behind an opaque pointer; each successful create
// needs one destroy.
struct PlatformLock {
  pthread_mutex_t Mutex;
};

PlatformLock* PlatformLockCreate() {
  PlatformLock* lock = static_cast<PlatformLock*>(malloc(sizeof(PlatformLock)));
  if (lock == nullptr) return nullptr;
  // No mutex exists after a failed init, so only the memory is freed.
  if (pthread_mutex_init(&lock->Mutex, nullptr) != 0) {
    free(lock);
    return nullptr;
  }
  return lock;
}

void PlatformLockAcquire(PlatformLock* lock) { pthread_mutex_lock(&lock->Mutex); }

void PlatformLockRelease(PlatformLock* lock) { pthread_mutex_unlock(&lock->Mutex); }

void PlatformLockDestroy(PlatformLock* lock) {
  if (lock == nullptr) return;
  // The mutex lies inside the block, so it goes first.
  pthread_mutex_destroy(&lock->Mutex);
  free(lock);
}
