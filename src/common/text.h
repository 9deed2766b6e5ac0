// Small string helpers shared by several parts of the gateway.
#ifndef DRALIN_COMMON_TEXT_H
#define DRALIN_COMMON_TEXT_H

#include <cstddef>
#include <cstdint>

// Case-insensitive substring search over 8-bit text: only the bytes A to Z
// are folded to a to z, every other byte compares exactly, and no locale is
// consulted. Returns the first occurrence of pattern in text (an empty pattern
// is found at the first byte), or nullptr. Changes neither string and uses no
// heap memory, so that "not found" never stands for "could not look".
const char* FindNoCase(const char* text, const char* pattern);

// Whether a and b are the same text, the bytes A to Z compared without regard
// to case and every other byte exactly.
bool EqualsNoCase(const char* a, const char* b);

// Whether text begins with the prefixLength bytes at prefix, letters compared
// as FindNoCase compares them.
bool StartsWithNoCase(const char* text, const char* prefix, size_t prefixLength);

// The same for the aLength bytes at a and the bLength bytes at b.
bool SameTextNoCase(const char* a, size_t aLength, const char* b, size_t bLength);

// Whether a comma-separated list (the length bytes at list, such as a
// Connection or Transfer-Encoding value) holds the word as one of its items,
// blanks around items ignored, letters compared without regard to case.
bool ListHoldsWord(const char* list, size_t length, const char* word, size_t wordLength);

// The byte classes of HTTP heads: a byte of a token (a field name, a
// method, a coding); a byte that may stand in a field value, a reason or a
// chunk extension (any but the controls, tab allowed); a blank (space or
// tab). The parsers ask these once per byte of a head, so they are inline and
// the token bytes are looked up in a table built at compile time.
struct ByteTable {
  bool Holds[256];
};

constexpr ByteTable MakeTokenBytes() {
  ByteTable table = {};
  for (int c = '0'; c <= '9'; ++c) table.Holds[c] = true;
  for (int c = 'a'; c <= 'z'; ++c) table.Holds[c] = table.Holds[c - 'a' + 'A'] = true;
  for (const char* p = "!#$%&'*+-.^_`|~"; *p != '\0'; ++p) table.Holds[static_cast<unsigned char>(*p)] = true;
  return table;
}

inline constexpr ByteTable TokenBytes = MakeTokenBytes();

inline bool IsTokenByte(unsigned char c) { return TokenBytes.Holds[c]; }
inline bool IsFieldTextByte(unsigned char c) { return c == '\t' || (c >= 0x20 && c != 0x7F); }
inline bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// The first occurrence of pattern (patternLength > 0 bytes) in the length
// bytes at data, NUL bytes included, or nullptr.
const char* FindBytes(const char* data, size_t length, const char* pattern, size_t patternLength);

// Copies source into destination of size bytes (size > 0), cut to size - 1
// characters and always terminated. Returns false when it had to cut.
bool CopyText(char* destination, size_t size, const char* source);

// Appends source to the terminated text in destination of size bytes.
// Returns false, leaving destination unchanged, when the result would not fit.
bool AppendText(char* destination, size_t size, const char* source);

// Splits a list at commas, keeping its position in *cursor rather than in
// hidden state. Each call returns the next non-empty item and its length
// through *length, or nullptr when the list is exhausted. Commas in a row and
// at either end give no empty items; items are not trimmed.
const char* NextListItem(const char** cursor, size_t* length);

// Reads a decimal number the way the C library's "%ld" conversion does:
// leading white space skipped, an optional sign, then digits. Returns false
// when no digit follows (value untouched). A number beyond the signed 64-bit
// range saturates and sets *overflow when given. With end given, the text
// ends there (or at a NUL before it).
bool ScanDecimal(const char* text, int64_t* value, bool* overflow = nullptr,
                 const char* end = nullptr);

// An integer as the Windows profile reader converts one: leading control
// bytes and blanks skipped, an optional sign, the prefixes 0x, 0o and 0b for
// bases 16, 8 and 2 (else decimal), digits of the base up to the first other
// character, arithmetic wrapping on unsigned 32 bits ("-5" gives 4294967291,
// text without digits 0). Whole: digits were found and nothing follows
// them; Negative: a "-" sign; Overflow: the digits alone exceed 32 bits.
struct ProfileNumber {
  uint32_t Value;
  bool Whole;
  bool Negative;
  bool Overflow;
};
ProfileNumber ReadProfileNumber(const char* text);

#endif
