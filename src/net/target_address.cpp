#include "net/target_address.h"

#include <cstdio>
#include <cstring>

PlatformAddress IPv4Address(uint32_t value) {
  PlatformAddress address;
  memset(&address, 0, sizeof address);
  address.Family = PlatformIPv4;
  address.Bytes[0] = static_cast<uint8_t>(value >> 24);
  address.Bytes[1] = static_cast<uint8_t>(value >> 16);
  address.Bytes[2] = static_cast<uint8_t>(value >> 8);
  address.Bytes[3] = static_cast<uint8_t>(value);
  return address;
}

bool operator==(const PlatformAddress& a, const PlatformAddress& b) {
  return a.Family == b.Family && memcmp(a.Bytes, b.Bytes, sizeof a.Bytes) == 0;
}

void FormatAddress(const PlatformAddress& address, char* text, size_t size) {
  if (size == 0) return;
  text[0] = '\0';
  const uint8_t* b = address.Bytes;
  if (address.Family == PlatformIPv4) {
    snprintf(text, size, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
    return;
  }
  if (address.Family != PlatformIPv6) return;
  unsigned groups[8];
  for (int i = 0; i < 8; ++i) groups[i] = (b[2 * i] << 8) | b[2 * i + 1];
  // The longest run of zero groups (the first of equal ones), two at least.
  int runStart = -1, runLength = 0;
  for (int i = 0; i < 8;) {
    int j = i;
    while (j < 8 && groups[j] == 0) ++j;
    if (j - i > runLength && j - i >= 2) {
      runStart = i;
      runLength = j - i;
    }
    i = j > i ? j : i + 1;
  }
  size_t used = 0;
  for (int i = 0; i < 8 && used < size; ++i) {
    if (i == runStart) {
      used += static_cast<size_t>(snprintf(text + used, size - used, "::"));
      i += runLength - 1;
      continue;
    }
    const bool colon = i > 0 && i != runStart + runLength;
    used += static_cast<size_t>(
        snprintf(text + used, size - used, colon ? ":%x" : "%x", groups[i]));
  }
}

void FormatAddressPort(const PlatformAddress& address, uint16_t port, char* text, size_t size) {
  char host[48];
  FormatAddress(address, host, sizeof host);
  snprintf(text, size, address.Family == PlatformIPv6 ? "[%s]:%u" : "%s:%u", host,
           static_cast<unsigned>(port));
}

void FormatHost(const char* name, char* text, size_t size) {
  snprintf(text, size, strchr(name, ':') != nullptr ? "[%s]" : "%s", name);
}
