// Installs a table of socket operations for the life of the object, so that
// a test can replace single operations of the platform's own to force their
// failures, and puts the platform's own back afterwards.
#ifndef DRALIN_TESTS_UNIT_SUPPORT_SOCKET_SEAM_H
#define DRALIN_TESTS_UNIT_SUPPORT_SOCKET_SEAM_H

#include "net/socket_services.h"

class ScopedSocketServices {
 public:
  explicit ScopedSocketServices(const SocketServices* services) { InstallSocketServices(services); }
  ~ScopedSocketServices() { InstallSocketServices(nullptr); }
  ScopedSocketServices(const ScopedSocketServices&) = delete;
  ScopedSocketServices& operator=(const ScopedSocketServices&) = delete;
};

#endif
