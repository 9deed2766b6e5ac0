/*
 * Routes socket operations through one process-wide table pointer, which is swapped atomically.
 */
#include "net/socket_services.h"

#include <atomic>

// Filled by position, so the order must match the members of SocketServices.
const SocketServices PlatformSocketServices = {
    PlatformSocketOpen,          PlatformSocketConnect,      PlatformSocketSend,
    PlatformSocketReceive,       PlatformSocketSetNonBlocking, PlatformSocketWait,
    PlatformSocketClose,         PlatformSocketError,
};

static std::atomic<const SocketServices*> InstalledServices{&PlatformSocketServices};

const SocketServices* CurrentSocketServices() {
  return InstalledServices.load(std::memory_order_acquire);
}

// Only the pointer is kept, so the table must outlive its use.
void InstallSocketServices(const SocketServices* services) {
  InstalledServices.store(services != nullptr ? services : &PlatformSocketServices,
                          std::memory_order_release);
}

int32_t SocketErrorCode(uint8_t raw) {
  const int32_t code = CurrentSocketServices()->LastError();
  // With raw 0, Windows' 10035 becomes 11; other codes pass unchanged.
  if (raw == 0 && code == PlatformWouldBlock) return FoldedWouldBlock;
  return code;
}
