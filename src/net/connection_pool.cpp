#include "net/connection_pool.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "common/first_use.h"
#include "net/socket_services.h"
#include "net/target_address.h"

namespace {

struct IdleConnection {
  PlatformAddress Address;
  uint16_t Port;
  PlatformSocket Socket;
  int64_t Since;  // when it was given back
};

}  // namespace

// The idle connections in the order they were given back, in one malloc
// block that grows by doubling.
struct ConnectionPool {
  PlatformLock* Lock;
  IdleConnection* Idle;
  uint32_t Count;
  uint32_t Capacity;
};

namespace {

std::atomic<ConnectionPool*> ProcessPool{nullptr};

bool SameTarget(const IdleConnection& idle, const PlatformAddress& address, uint16_t port) {
  return idle.Address == address && idle.Port == port;
}

// Closes and drops, in order, the connections idle too long. Under the lock:
// closing a socket that no one waits on does not block.
void CloseExpired(ConnectionPool* pool, int64_t now) {
  const SocketServices* net = CurrentSocketServices();
  uint32_t kept = 0;
  for (uint32_t i = 0; i < pool->Count; ++i) {
    if (now - pool->Idle[i].Since >= PoolIdleMilliseconds) {
      net->Close(pool->Idle[i].Socket);
    } else {
      pool->Idle[kept++] = pool->Idle[i];
    }
  }
  pool->Count = kept;
}

// Removes the connection to address:port given back last; returns it, or
// PlatformInvalidSocket when there is none.
PlatformSocket RemoveLatest(ConnectionPool* pool, const PlatformAddress& address, uint16_t port) {
  for (uint32_t i = pool->Count; i > 0; --i) {
    if (!SameTarget(pool->Idle[i - 1], address, port)) continue;
    const PlatformSocket socket = pool->Idle[i - 1].Socket;
    memmove(&pool->Idle[i - 1], &pool->Idle[i], (pool->Count - i) * sizeof(IdleConnection));
    --pool->Count;
    return socket;
  }
  return PlatformInvalidSocket;
}

}  // namespace

ConnectionPool* ProcessConnectionPool() {
  return FirstUse(&ProcessPool, NewConnectionPool, FreeConnectionPool);
}

void CloseProcessConnectionPool() {
  FreeConnectionPool(ProcessPool.exchange(nullptr, std::memory_order_acq_rel));
}

ConnectionPool* NewConnectionPool() {
  ConnectionPool* pool = static_cast<ConnectionPool*>(malloc(sizeof(ConnectionPool)));
  if (pool == nullptr) return nullptr;
  pool->Lock = PlatformLockCreate();
  if (pool->Lock == nullptr) {
    free(pool);
    return nullptr;
  }
  pool->Idle = nullptr;
  pool->Count = 0;
  pool->Capacity = 0;
  return pool;
}

void FreeConnectionPool(ConnectionPool* pool) {
  if (pool == nullptr) return;
  EmptyConnectionPool(pool);
  PlatformLockDestroy(pool->Lock);
  free(pool->Idle);
  free(pool);
}

PlatformSocket TakeConnection(ConnectionPool* pool, const PlatformAddress& address, uint16_t port, int64_t now) {
  const SocketServices* net = CurrentSocketServices();
  for (;;) {
    PlatformLockAcquire(pool->Lock);
    CloseExpired(pool, now);
    const PlatformSocket socket = RemoveLatest(pool, address, port);
    PlatformLockRelease(pool->Lock);
    if (socket == PlatformInvalidSocket) return socket;
    // An idle connection has nothing to read; a readable one has been closed
    // by its target or carries stray bytes. Each round removes one, so the
    // loop ends.
    if (net->Wait(socket, PlatformSocketReadable, 0) == 0) return socket;
    net->Close(socket);
  }
}

void GiveConnection(ConnectionPool* pool, const PlatformAddress& address, uint16_t port, PlatformSocket socket,
                    uint32_t limit, int64_t now) {
  bool kept = false;
  PlatformLockAcquire(pool->Lock);
  CloseExpired(pool, now);
  uint32_t same = 0;
  for (uint32_t i = 0; i < pool->Count; ++i) {
    if (SameTarget(pool->Idle[i], address, port)) ++same;
  }
  if (same < limit) {
    if (pool->Count == pool->Capacity) {
      const uint32_t capacity = pool->Capacity > 0 ? pool->Capacity * 2 : 16;
      IdleConnection* grown = static_cast<IdleConnection*>(
          realloc(pool->Idle, static_cast<size_t>(capacity) * sizeof(IdleConnection)));
      if (grown != nullptr) {
        pool->Idle = grown;
        pool->Capacity = capacity;
      }
    }
    if (pool->Count < pool->Capacity) {
      pool->Idle[pool->Count++] = IdleConnection{address, port, socket, now};
      kept = true;
    }
  }
  PlatformLockRelease(pool->Lock);
  if (!kept) CurrentSocketServices()->Close(socket);
}

void EmptyConnectionPool(ConnectionPool* pool) {
  if (pool == nullptr) return;
  const SocketServices* net = CurrentSocketServices();
  PlatformLockAcquire(pool->Lock);
  for (uint32_t i = 0; i < pool->Count; ++i) net->Close(pool->Idle[i].Socket);
  pool->Count = 0;
  PlatformLockRelease(pool->Lock);
}

uint32_t IdleConnections(ConnectionPool* pool, const PlatformAddress& address, uint16_t port) {
  uint32_t same = 0;
  PlatformLockAcquire(pool->Lock);
  for (uint32_t i = 0; i < pool->Count; ++i) {
    if (SameTarget(pool->Idle[i], address, port)) ++same;
  }
  PlatformLockRelease(pool->Lock);
  return same;
}
