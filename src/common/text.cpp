#include "common/text.h"

#include <cstring>

// Folds exactly the bytes A to Z to lower case; no locale is consulted.
static char FoldAsciiCase(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 0x20) : c; }

const char* FindNoCase(const char* text, const char* pattern) {
  for (const char* start = text;; ++start) {
    const char* t = start;
    const char* p = pattern;
    // The NUL of text differs from every pattern byte still to be matched, so t cannot run past
    // the end.
    while (*p != '\0' && FoldAsciiCase(*t) == FoldAsciiCase(*p)) {
      ++t;
      ++p;
    }
    if (*p == '\0') return start;
    if (*t == '\0') return nullptr;  // what is left of text is shorter than pattern
  }
}

bool EqualsNoCase(const char* a, const char* b) {
  for (; *a != '\0' && FoldAsciiCase(*a) == FoldAsciiCase(*b); ++a, ++b) {
  }
  // True only if both ended together: for "ab" and "abc" this compares NUL with "c".
  return FoldAsciiCase(*a) == FoldAsciiCase(*b);
}

bool StartsWithNoCase(const char* text, const char* prefix, size_t prefixLength) {
  for (size_t i = 0; i < prefixLength; ++i) {
    if (text[i] == '\0' || FoldAsciiCase(text[i]) != FoldAsciiCase(prefix[i])) return false;
  }
  return true;
}

bool SameTextNoCase(const char* a, size_t aLength, const char* b, size_t bLength) {
  if (aLength != bLength) return false;
  for (size_t i = 0; i < aLength; ++i) {
    if (FoldAsciiCase(a[i]) != FoldAsciiCase(b[i])) return false;
  }
  return true;
}

bool ListHoldsWord(const char* list, size_t length, const char* word, size_t wordLength) {
  const char* p = list;
  const char* const end = list + length;
  while (p < end) {
    while (p < end && (IsBlank(*p) || *p == ',')) ++p;
    const char* item = p;
    while (p < end && *p != ',') ++p;
    const char* itemEnd = p;
    while (itemEnd > item && IsBlank(itemEnd[-1])) --itemEnd;
    // An item left empty by trimming is skipped, so an empty word is never found.
    if (itemEnd > item &&
        SameTextNoCase(item, static_cast<size_t>(itemEnd - item), word, wordLength)) {
      return true;
    }
  }
  return false;
}

const char* FindBytes(const char* data, size_t length, const char* pattern, size_t patternLength) {
  if (patternLength == 0 || patternLength > length) return nullptr;
  // The last place where pattern can still fit: with 10 bytes and a pattern of 3 it is data + 7,
  // leaving 8 starts, hence the + 1 below.
  const char* const last = data + (length - patternLength);
  for (const char* p = data; p <= last; ++p) {
    p = static_cast<const char*>(memchr(p, pattern[0], static_cast<size_t>(last - p) + 1));
    if (p == nullptr) return nullptr;
    if (memcmp(p, pattern, patternLength) == 0) return p;
  }
  return nullptr;
}

bool CopyText(char* destination, size_t size, const char* source) {
  const size_t length = strlen(source);
  // "hello" into 4 bytes copies 3 and the NUL. A size of 0 would wrap in size - 1.
  const size_t copied = length < size ? length : size - 1;
  memcpy(destination, source, copied);
  destination[copied] = '\0';
  return copied == length;
}

bool AppendText(char* destination, size_t size, const char* source) {
  const size_t used = strlen(destination);
  const size_t length = strlen(source);
  if (used + length + 1 > size) return false;
  memcpy(destination + used, source, length + 1);
  return true;
}

const char* NextListItem(const char** cursor, size_t* length) {
  const char* position = *cursor;
  while (*position == ',') ++position;
  if (*position == '\0') {
    *cursor = position;
    return nullptr;
  }
  const char* end = strchr(position, ',');
  // The last item runs to the NUL; otherwise the cursor stays on the comma, which the next call
  // skips.
  if (end == nullptr) end = position + strlen(position);
  *length = static_cast<size_t>(end - position);
  *cursor = end;
  return position;
}

// The white space of the C locale's isspace.
static bool IsScanSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool ScanDecimal(const char* text, int64_t* value, bool* overflow, const char* end) {
  // The byte at p, with the bytes from end on read as the terminator.
  const auto at = [end](const char* p) { return end != nullptr && p >= end ? '\0' : *p; };
  while (IsScanSpace(at(text))) ++text;
  bool negative = false;
  if (at(text) == '+' || at(text) == '-') {
    negative = at(text) == '-';
    ++text;
  }
  if (at(text) < '0' || at(text) > '9') return false;
  // Accumulate as a negative number, whose range is one larger.
  const int64_t lowest = INT64_MIN;
  int64_t result = 0;
  bool saturated = false;
  for (; at(text) >= '0' && at(text) <= '9'; ++text) {
    const int digit = at(text) - '0';
    // Tests before multiplying, so nothing overflows. From -922337203685477580 a digit 8 still
    // fits and gives INT64_MIN, while a 9 saturates. Later digits are still consumed.
    if (result < (lowest + digit) / 10) {
      saturated = true;
      result = lowest;
    } else if (!saturated) {
      result = result * 10 - digit;
    }
  }
  if (!negative) {
    // INT64_MIN has no positive counterpart, so 9223372036854775808 without a minus becomes
    // INT64_MAX and counts as overflow; with a minus it is exact.
    if (result == lowest) {
      saturated = true;
      result = INT64_MAX;
    } else {
      result = -result;
    }
  }
  *value = result;
  if (overflow != nullptr) *overflow = saturated;
  return true;
}

ProfileNumber ReadProfileNumber(const char* text) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
  while (*p != '\0' && *p <= ' ') ++p;
  ProfileNumber number = {0, false, false, false};
  if (*p == '+' || *p == '-') number.Negative = *p++ == '-';
  uint32_t base = 10;
  if (p[0] == '0' && (p[1] == 'x' || p[1] == 'o' || p[1] == 'b')) {
    base = p[1] == 'x' ? 16 : p[1] == 'o' ? 8 : 2;
    p += 2;
  }
  uint64_t exact = 0;
  uint32_t result = 0;
  bool digits = false;
  for (;; ++p) {
    uint32_t digit;
    if (*p >= '0' && *p <= '9') {
      digit = *p - '0';
    } else if (*p >= 'A' && *p <= 'Z') {
      digit = *p - 'A' + 10;
    } else if (*p >= 'a' && *p <= 'z') {
      digit = *p - 'a' + 10;
    } else {
      break;
    }
    if (digit >= base) break;
    result = result * base + digit;
    if (!number.Overflow) {
      exact = exact * base + digit;
      number.Overflow = exact > UINT32_MAX;
    }
    digits = true;
  }
  number.Whole = digits && *p == '\0';
  number.Value = number.Negative ? 0u - result : result;
  return number;
}
