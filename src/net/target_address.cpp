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

namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A dotted IPv4 address, four numbers of 0 to 255 without leading zeros,
// into four bytes.
bool ParseDotted(const char* text, uint8_t* bytes) {
  for (int part = 0; part < 4; ++part) {
    if (part > 0 && *text++ != '.') return false;
    if (*text < '0' || *text > '9') return false;
    unsigned value = 0;
    const char* start = text;
    while (*text >= '0' && *text <= '9' && text - start < 4) value = value * 10 + (*text++ - '0');
    if (value > 255 || text - start > 3 || (text - start > 1 && *start == '0')) return false;
    bytes[part] = static_cast<uint8_t>(value);
  }
  return *text == '\0';
}

}  // namespace

bool ParseIPv6Address(const char* text, PlatformAddress* address) {
  uint8_t bytes[16] = {};
  int groups = 0;     // 16-bit groups read
  int gap = -1;       // where "::" stands, in groups
  const char* p = text;
  if (p[0] == ':' && p[1] == ':') {
    gap = 0;
    p += 2;
  } else if (p[0] == ':') {
    return false;
  }
  while (*p != '\0') {
    if (groups == 8) return false;
    // A dotted IPv4 address in the last 32 bits.
    const char* dot = strchr(p, '.');
    const char* colon = strchr(p, ':');
    if (dot != nullptr && (colon == nullptr || dot < colon)) {
      if (groups > 6 || !ParseDotted(p, bytes + 2 * groups)) return false;
      groups += 2;
      break;
    }
    unsigned value = 0;
    int digits = 0;
    for (int d; digits < 5 && (d = HexDigit(*p)) >= 0; ++p, ++digits) value = value * 16 + d;
    if (digits == 0 || digits > 4) return false;
    bytes[2 * groups] = static_cast<uint8_t>(value >> 8);
    bytes[2 * groups + 1] = static_cast<uint8_t>(value);
    ++groups;
    if (*p == '\0') break;
    if (*p != ':') return false;
    ++p;
    if (*p == ':') {
      if (gap >= 0) return false;
      gap = groups;
      ++p;
    } else if (*p == '\0') {
      return false;  // a single ":" at the end
    }
  }
  if (gap < 0 ? groups != 8 : groups > 7) return false;
  memset(address, 0, sizeof *address);
  address->Family = PlatformIPv6;
  // The groups after the gap go to the end.
  const int after = gap < 0 ? 0 : groups - gap;
  const int head = gap < 0 ? groups : gap;
  memcpy(address->Bytes, bytes, static_cast<size_t>(2 * head));
  memcpy(address->Bytes + 16 - 2 * after, bytes + 2 * head, static_cast<size_t>(2 * after));
  return true;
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
  FormatHostPort(host, port, text, size);
}

void FormatHost(const char* name, char* text, size_t size) {
  snprintf(text, size, strchr(name, ':') != nullptr ? "[%s]" : "%s", name);
}

void FormatHostPort(const char* name, uint16_t port, char* text, size_t size) {
  snprintf(text, size, strchr(name, ':') != nullptr ? "[%s]:%u" : "%s:%u", name,
           static_cast<unsigned>(port));
}
