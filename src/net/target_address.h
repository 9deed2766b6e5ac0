// Target addresses (the platform's IPv4 or IPv6 record) as the core uses
// them: made from an IPv4 number, compared, and written as text for the
// information page, the logs and the Host line.
#ifndef DRALIN_NET_TARGET_ADDRESS_H
#define DRALIN_NET_TARGET_ADDRESS_H

#include <cstddef>
#include <cstdint>

#include "platform/platform.h"

// The IPv4 address of value (host byte order).
PlatformAddress IPv4Address(uint32_t value);
// Whether the address is one (the name resolved).
inline bool AddressKnown(const PlatformAddress& address) {
  return address.Family != PlatformNoAddress;
}
// The same family and bytes.
bool operator==(const PlatformAddress& a, const PlatformAddress& b);
inline bool operator!=(const PlatformAddress& a, const PlatformAddress& b) { return !(a == b); }

// Reads an IPv6 address as written ("::1", "2001:db8::7",
// "::ffff:192.0.2.1"; no zone). False for anything else.
bool ParseIPv6Address(const char* text, PlatformAddress* address);

// "192.0.2.1" or "2001:db8::1" (the shortest form: the longest run of two
// or more zero groups as "::"), "" for none.
void FormatAddress(const PlatformAddress& address, char* text, size_t size);
// An authority: "192.0.2.1:8080", "[2001:db8::1]:8080".
void FormatAddressPort(const PlatformAddress& address, uint16_t port, char* text, size_t size);
// A host as it stands in an authority: an IPv6 address (a name with a
// colon) in brackets, any other as it is.
void FormatHost(const char* name, char* text, size_t size);
// The host and its port: "app.example:8080", "[::1]:8081".
void FormatHostPort(const char* name, uint16_t port, char* text, size_t size);

#endif
