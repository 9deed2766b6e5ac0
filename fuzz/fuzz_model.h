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
// and the sign. A number beyond 32 bits, either sign, gives INT64_MAX.
inline bool ModelNumber(const char* text, int64_t* value) {
  while (ModelIsSpace(*text)) ++text;
  bool negative = false;
  if (*text == '+' || *text == '-') negative = *text++ == '-';
  if (*text < '0' || *text > '9') return false;
  int64_t number = 0;
  for (; *text >= '0' && *text <= '9'; ++text) {
    number = number * 10 + (*text - '0');
    if (number > static_cast<int64_t>(INT32_MAX) + 1) {
      *value = INT64_MAX;
      return true;
    }
  }
  *value = negative ? -number : number;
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
