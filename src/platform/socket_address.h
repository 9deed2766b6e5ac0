// The conversions between the platform's address record and the socket
// library's records, the same with BSD sockets and Windows Sockets. Include
// after the system's socket headers (sys/socket.h, netinet/in.h, netdb.h, or
// winsock2.h and ws2tcpip.h).
#ifndef DRALIN_PLATFORM_SOCKET_ADDRESS_H
#define DRALIN_PLATFORM_SOCKET_ADDRESS_H

#include <cstring>
#include <initializer_list>

#include "platform/platform.h"

// Fills target with address:port (the port in host byte order); returns its
// size.
inline int FillSocketAddress(const PlatformAddress& address, uint16_t port,
                             struct sockaddr_storage* target) {
  memset(target, 0, sizeof *target);
  if (address.Family == PlatformIPv6) {
    auto* ipv6 = reinterpret_cast<struct sockaddr_in6*>(target);
    ipv6->sin6_family = AF_INET6;
    ipv6->sin6_port = htons(port);
    memcpy(&ipv6->sin6_addr, address.Bytes, 16);
    return static_cast<int>(sizeof *ipv6);
  }
  auto* ipv4 = reinterpret_cast<struct sockaddr_in*>(target);
  ipv4->sin_family = AF_INET;
  ipv4->sin_port = htons(port);
  memcpy(&ipv4->sin_addr, address.Bytes, 4);
  return static_cast<int>(sizeof *ipv4);
}

// The first IPv4 address of a lookup's answers, else its first IPv6 one:
// a name with both keeps the address it always had. Returns false when
// there is neither.
inline bool PickResolved(const struct addrinfo* found, PlatformAddress* address) {
  memset(address, 0, sizeof *address);
  for (const uint8_t family : {PlatformIPv4, PlatformIPv6}) {
    for (const struct addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
      if (entry->ai_addr == nullptr) continue;
      if (family == PlatformIPv4 && entry->ai_family == AF_INET) {
        memcpy(address->Bytes, &reinterpret_cast<const struct sockaddr_in*>(entry->ai_addr)->sin_addr, 4);
      } else if (family == PlatformIPv6 && entry->ai_family == AF_INET6) {
        memcpy(address->Bytes, &reinterpret_cast<const struct sockaddr_in6*>(entry->ai_addr)->sin6_addr,
               16);
      } else {
        continue;
      }
      address->Family = family;
      return true;
    }
  }
  return false;
}

// Looks name up through getaddrinfo, for either family (see PickResolved).
inline bool LookUpAddress(const char* name, PlatformAddress* address) {
  struct addrinfo hints;
  memset(&hints, 0, sizeof hints);
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  struct addrinfo* found = nullptr;
  memset(address, 0, sizeof *address);
  if (getaddrinfo(name, nullptr, &hints, &found) != 0 || found == nullptr) return false;
  const bool resolved = PickResolved(found, address);
  freeaddrinfo(found);
  return resolved;
}

#endif
