// The target's name looked up, with each answer kept for a short time.
//
// Every request reads the settings afresh and needs the target's address. A
// resolver that is slow, or never answers and runs out its own time, would
// cost every request that wait; so the answer for a name (its address, or
// that it does not resolve) is kept for TargetNameLifetimeMilliseconds. When
// it has expired, one request looks the name up again while the others go
// on with the answer kept, so that a slow resolver costs one request, not
// all. The table is shared by the request threads under a platform lock;
// the lookup itself runs outside the lock.
#ifndef DRALIN_NET_TARGET_NAMES_H
#define DRALIN_NET_TARGET_NAMES_H

#include <cstdint>

#include "platform/platform.h"

// How long an answer is used before the name is looked up again.
const int64_t TargetNameLifetimeMilliseconds = 30000;
// How many names are kept; a new name takes the place of the oldest answer.
const int TargetNamesKept = 16;

// The lookup behind the table: PlatformResolve unless a test has installed
// another (nullptr: back to the platform's own). The lookup stores the
// address (IPv4 first, see PlatformResolve) and returns true, or returns
// false when the name does not resolve.
typedef bool (*NameLookup)(const char* name, PlatformAddress* address);
void InstallNameLookup(NameLookup lookup);

// Resolves name into *address, from the table when it holds an answer that
// is still current at now (PlatformMonotonicMilliseconds() or a test's
// clock). Returns false when the name does not resolve. A name too long for
// the table, or a table that cannot be locked, is looked up every time.
bool ResolveTargetName(const char* name, PlatformAddress* address, int64_t now);

// Forgets every answer and frees the table's lock, when the module is
// unloaded and no request runs any more (and between tests).
void ForgetTargetNames();

#endif
