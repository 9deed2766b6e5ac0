// Idle connections to targets, kept between requests so that a request can
// reuse one instead of connecting afresh.
//
// One pool serves the process: the web server's request threads take
// connections from it and give them back under its lock. Each target
// (address and port) keeps at most as many idle connections as the giver's
// settings allow. A connection idle for PoolIdleMilliseconds or longer is
// closed the next time the pool is used; one that has become readable while
// idle (its target closed it, or sent bytes nobody asked for) is closed when
// it is taken, and the next one is tried. Sockets are closed through the
// current socket services.
#ifndef DRALIN_NET_CONNECTION_POOL_H
#define DRALIN_NET_CONNECTION_POOL_H

#include <cstdint>

#include "platform/platform.h"

// How long a connection may lie idle in the pool.
const int64_t PoolIdleMilliseconds = 30000;

struct ConnectionPool;

// The pool of the process, made at its first use; nullptr only when it
// cannot be made (no memory), which leaves every request to connect afresh.
ConnectionPool* ProcessConnectionPool();

// A pool of its own (for tests), or nullptr. Freeing closes what it holds.
ConnectionPool* NewConnectionPool();
void FreeConnectionPool(ConnectionPool* pool);

// An idle connection to address:port, the one given back last first, or
// PlatformInvalidSocket when the pool holds none that is still usable. now
// is PlatformMonotonicMilliseconds() or a test's clock.
PlatformSocket TakeConnection(ConnectionPool* pool, const PlatformAddress& address, uint16_t port, int64_t now);

// Gives back a connection to address:port whose last reply allows its reuse.
// It is kept when the target has fewer than limit idle connections, and
// closed otherwise (or when the pool cannot grow).
void GiveConnection(ConnectionPool* pool, const PlatformAddress& address, uint16_t port, PlatformSocket socket,
                    uint32_t limit, int64_t now);

// Closes every idle connection.
void EmptyConnectionPool(ConnectionPool* pool);

// Closes the idle connections of the process's pool and frees it, when the
// module is unloaded and no request runs any more. A later request makes a
// new one.
void CloseProcessConnectionPool();

// How many idle connections to address:port the pool holds.
uint32_t IdleConnections(ConnectionPool* pool, const PlatformAddress& address, uint16_t port);

#endif
