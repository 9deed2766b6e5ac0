// Small reference pieces that the fuzz targets compare the gateway with,
// written plainly and apart from the code under test.
#ifndef DRALIN_FUZZ_FUZZ_MODEL_H
#define DRALIN_FUZZ_FUZZ_MODEL_H

#include <cstdint>
#include <string>

// The white space that "%ld" skips.
inline bool ModelIsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// A number as "%ld" reads it at text: false when no digit follows the blanks
// and the sign. A number beyond 63 bits gives INT64_MAX (INT64_MIN when
// negative) and sets *overflow when given.
inline bool ModelNumber(const char* text, int64_t* value, bool* overflow = nullptr) {
  while (ModelIsSpace(*text)) ++text;
  bool negative = false;
  if (*text == '+' || *text == '-') negative = *text++ == '-';
  if (*text < '0' || *text > '9') return false;
  // Magnitudes beyond 2^63 stop at 2^63 + 1, which fits in neither sign.
  const uint64_t limit = (uint64_t{1} << 63) + 1;
  uint64_t number = 0;
  for (; *text >= '0' && *text <= '9'; ++text) {
    number = number > limit / 10 ? limit : number * 10 + static_cast<uint64_t>(*text - '0');
    if (number > limit) number = limit;
  }
  const uint64_t largest = negative ? uint64_t{1} << 63 : static_cast<uint64_t>(INT64_MAX);
  if (overflow != nullptr) *overflow = number > largest;
  if (number > largest) number = largest;
  *value = negative ? static_cast<int64_t>(0 - number) : static_cast<int64_t>(number);
  return true;
}

inline bool ModelFits32(int64_t value) { return value >= INT32_MIN && value <= INT32_MAX; }

// text with exactly the bytes A to Z turned into a to z.
inline std::string ModelFoldCase(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 0x20);
  }
  return text;
}

#endif
