// Cookie header values ("a=1; b=2"): finding one cookie and taking one out.
#include "http/cookie_header.h"

#include <cstring>

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// One cookie of a Cookie header: the pair without blanks around it, and
// its name. Advances *at past the pair and its ";". False at the end.
bool NextPair(const char* header, size_t length, size_t* at, const char** pair,
              size_t* pairLength, size_t* nameLength) {
  while (*at < length) {
    size_t start = *at;
    const char* semicolon =
        static_cast<const char*>(memchr(header + start, ';', length - start));
    size_t end = semicolon != nullptr ? static_cast<size_t>(semicolon - header) : length;
    *at = semicolon != nullptr ? end + 1 : length;
    while (start < end && IsBlank(header[start])) ++start;
    while (end > start && IsBlank(header[end - 1])) --end;
    if (start == end) continue;
    *pair = header + start;
    *pairLength = end - start;
    const char* equals = static_cast<const char*>(memchr(*pair, '=', *pairLength));
    size_t name = equals != nullptr ? static_cast<size_t>(equals - *pair) : *pairLength;
    while (name > 0 && IsBlank((*pair)[name - 1])) --name;
    *nameLength = name;
    return true;
  }
  return false;
}

bool NameIs(const char* pair, size_t nameLength, const char* name) {
  return nameLength == strlen(name) && memcmp(pair, name, nameLength) == 0;
}

}  // namespace

bool FindCookie(const char* header, size_t length, const char* name, const char** value,
                size_t* valueLength) {
  size_t at = 0;
  const char* pair = nullptr;
  size_t pairLength = 0, nameLength = 0;
  while (NextPair(header, length, &at, &pair, &pairLength, &nameLength)) {
    if (!NameIs(pair, nameLength, name) || nameLength == pairLength) continue;
    size_t start = nameLength;
    while (start < pairLength && IsBlank(pair[start])) ++start;
    ++start;  // the "="
    while (start < pairLength && IsBlank(pair[start])) ++start;
    *value = pair + start;
    *valueLength = pairLength - start;
    return true;
  }
  return false;
}

int64_t StripCookie(const char* header, size_t length, const char* name, char* out) {
  size_t at = 0;
  const char* pair = nullptr;
  size_t pairLength = 0, nameLength = 0;
  size_t used = 0;
  bool found = false;
  while (NextPair(header, length, &at, &pair, &pairLength, &nameLength)) {
    if (NameIs(pair, nameLength, name)) {
      found = true;
      continue;
    }
    if (used > 0) {
      memcpy(out + used, "; ", 2);
      used += 2;
    }
    memcpy(out + used, pair, pairLength);
    used += pairLength;
  }
  if (!found) return -1;
  out[used] = '\0';
  return static_cast<int64_t>(used);
}
