// The socket operations of the exchange, reached through one table so that
// tests can replace single operations to force their failures.
#ifndef DRALIN_NET_SOCKET_SERVICES_H
#define DRALIN_NET_SOCKET_SERVICES_H

#include <cstdint>

#include "platform/platform.h"

struct SocketServices {
  PlatformSocket (*Open)(uint8_t family);
  int (*Connect)(PlatformSocket socket, const PlatformAddress& address, uint16_t port,
                 int32_t milliseconds);
  int32_t (*Send)(PlatformSocket socket, const void* data, int32_t length);
  int32_t (*Receive)(PlatformSocket socket, void* buffer, int32_t size);
  bool (*SetNonBlocking)(PlatformSocket socket, bool nonBlocking);
  uint32_t (*Wait)(PlatformSocket socket, uint32_t events, int32_t milliseconds);
  void (*Close)(PlatformSocket socket);
  int32_t (*LastError)();
};

// The operations in use: the platform's own unless a test has installed others.
const SocketServices* CurrentSocketServices();
// Installs services (nullptr: back to the platform's own). For tests.
void InstallSocketServices(const SocketServices* services);
// The platform's own operations.
extern const SocketServices PlatformSocketServices;

// What a non-blocking receive that finds no data folds to.
const int32_t FoldedWouldBlock = 11;

// The calling thread's last socket error: with raw set, as the system numbers
// it (the form for the log); with raw clear, would-block folded to 11.
int32_t SocketErrorCode(uint8_t raw);

#endif
