// A reader of profile (INI) files that gives what the Windows profile reader
// gives, so that one settings file means the same on both systems:
// - section and key names compare without regard to ASCII letter case;
// - blanks around names (also inside the brackets) and values are dropped;
// - a value wrapped in matching "..." or '...' loses the quotes;
// - only the first of repeated sections is searched, and in it the first of
//   repeated keys wins; a line without "=" is no key;
// - "key=" is present with an empty value (the default does not apply).
// Lines that begin with ";" or "#" need no rule of their own: their names
// never equal a real key.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <new>
#include <cstring>
#include <string>
#include <string_view>

#include "common/text.h"
#include "platform/platform.h"

// The whole file, or false when it cannot be read. A settings file is small:
// one open, one read that comes back short, one close.
static bool ReadWholeFile(const char* path, std::string* contents) {
  const int descriptor = open(path, O_RDONLY | O_CLOEXEC);
  if (descriptor < 0) return false;
  char chunk[8192];
  bool failed = false;
  for (;;) {
    const ssize_t count = read(descriptor, chunk, sizeof chunk);
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) failed = true;
    if (count <= 0) break;
    contents->append(chunk, static_cast<size_t>(count));
    if (static_cast<size_t>(count) < sizeof chunk) break;  // a regular file's end
  }
  close(descriptor);
  return !failed;
}

static bool IsProfileBlank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

static std::string_view TrimBlanks(std::string_view text) {
  while (!text.empty() && IsProfileBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsProfileBlank(text.back())) text.remove_suffix(1);
  return text;
}

static bool EqualNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 0x20);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 0x20);
    if (x != y) return false;
  }
  return true;
}

// Finds the value of key in the first section named section. Returns false
// when the file, the section or the key is missing.
static bool FindProfileValue(const std::string& contents, std::string_view section,
                             std::string_view key, std::string_view* value) {
  std::string_view rest(contents);
  if (rest.size() >= 3 && rest.substr(0, 3) == "\xEF\xBB\xBF") rest.remove_prefix(3);
  bool seenSection = false;  // the wanted section has begun once already
  bool inSection = false;
  while (!rest.empty()) {
    const size_t end = rest.find('\n');
    std::string_view line = TrimBlanks(rest.substr(0, end));
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    if (line.empty()) continue;
    if (line.front() == '[') {
      const size_t close = line.rfind(']');
      if (close != std::string_view::npos) {
        if (inSection) return false;  // the first such section has ended
        inSection = !seenSection && EqualNoCase(TrimBlanks(line.substr(1, close - 1)), section);
        seenSection = seenSection || inSection;
        continue;
      }
    }
    if (!inSection) continue;
    const size_t equals = line.find('=');
    if (equals == std::string_view::npos) continue;
    if (!EqualNoCase(TrimBlanks(line.substr(0, equals)), key)) continue;
    std::string_view found = TrimBlanks(line.substr(equals + 1));
    if (found.size() >= 2 && (found.front() == '"' || found.front() == '\'') &&
        found.back() == found.front()) {
      found = found.substr(1, found.size() - 2);
    }
    *value = found;
    return true;
  }
  return false;
}

// The file's contents, read once; an unreadable file holds nothing.
struct PlatformProfileFile {
  std::string Contents;
};

PlatformProfileFile* PlatformProfileOpen(const char* path) {
  PlatformProfileFile* file = new (std::nothrow) PlatformProfileFile;
  if (file != nullptr && !ReadWholeFile(path, &file->Contents)) file->Contents.clear();
  return file;
}

void PlatformProfileClose(PlatformProfileFile* file) { delete file; }

uint32_t PlatformProfileFileString(PlatformProfileFile* file, const char* section,
                                   const char* key, const char* defaultText, char* buffer,
                                   uint32_t size) {
  if (size == 0) return 0;
  std::string_view value;
  if (file != nullptr && FindProfileValue(file->Contents, section, key, &value)) {
    const size_t copied = value.size() < size ? value.size() : size - 1;
    memcpy(buffer, value.data(), copied);
    buffer[copied] = '\0';
    return static_cast<uint32_t>(copied);
  }
  CopyText(buffer, size, defaultText);
  return static_cast<uint32_t>(strlen(buffer));
}

// Trimmed, an optional sign, then the leading decimal digits; arithmetic
// wraps as on unsigned 32 bits, so "-5" gives 4294967291 and a value without
// digits gives 0.
static uint32_t ProfileInteger(std::string_view text) {
  text = TrimBlanks(text);
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  uint32_t result = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') break;
    result = result * 10u + static_cast<uint32_t>(c - '0');
  }
  return negative ? 0u - result : result;
}

uint32_t PlatformProfileFileInt(PlatformProfileFile* file, const char* section, const char* key,
                                int32_t defaultValue) {
  std::string_view value;
  if (file == nullptr || !FindProfileValue(file->Contents, section, key, &value) ||
      value.empty()) {
    return static_cast<uint32_t>(defaultValue);
  }
  return ProfileInteger(value);
}

uint32_t PlatformProfileString(const char* section, const char* key, const char* defaultText,
                               char* buffer, uint32_t size, const char* path) {
  PlatformProfileFile* file = PlatformProfileOpen(path);
  const uint32_t copied =
      PlatformProfileFileString(file, section, key, defaultText, buffer, size);
  PlatformProfileClose(file);
  return copied;
}

uint32_t PlatformProfileInt(const char* section, const char* key, int32_t defaultValue,
                            const char* path) {
  PlatformProfileFile* file = PlatformProfileOpen(path);
  const uint32_t value = PlatformProfileFileInt(file, section, key, defaultValue);
  PlatformProfileClose(file);
  return value;
}
