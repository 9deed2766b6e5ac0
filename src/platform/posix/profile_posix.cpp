// A reader of profile (INI) files that gives what the Windows profile reader
// gives, so that one settings file means the same on both systems:
// - section and key names compare without regard to ASCII letter case;
// - blanks around names (also inside the brackets) and values are dropped;
// - lines end at LF, CR LF or a lone CR;
// - a value wrapped in matching "..." or '...' loses the quotes;
// - integers take a sign and the prefixes 0x, 0o and 0b;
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
#include <vector>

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
    try {
      contents->append(chunk, static_cast<size_t>(count));
    } catch (...) {
      close(descriptor);
      throw;
    }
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

// The end of the line that begins text: its first CR or LF, or text's size.
static size_t LineEnd(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' || text[i] == '\n') return i;
  }
  return text.size();
}

// Calls visit(key, value) for each key line of the first section named
// section, in the file's order, until visit returns true. Returns whether it
// did; false also when the section is missing.
template <typename Visit>
static bool VisitSectionKeys(std::string_view rest, std::string_view section, Visit visit) {
  if (rest.size() >= 3 && rest.substr(0, 3) == "\xEF\xBB\xBF") rest.remove_prefix(3);
  bool seenSection = false;  // the wanted section has begun once already
  bool inSection = false;
  while (!rest.empty()) {
    const size_t end = LineEnd(rest);
    std::string_view line = TrimBlanks(rest.substr(0, end));
    rest.remove_prefix(end == rest.size() ? end : end + 1);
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
    if (visit(TrimBlanks(line.substr(0, equals)), TrimBlanks(line.substr(equals + 1)))) {
      return true;
    }
  }
  return false;
}

// Finds the value of key in the first section named section by reading the
// whole file. Returns false when the file, the section or the key is missing.
static bool FindProfileValue(std::string_view contents, std::string_view section,
                             std::string_view key, std::string_view* value) {
  return VisitSectionKeys(contents, section,
                          [&](std::string_view name, std::string_view text) {
                            if (!EqualNoCase(name, key)) return false;
                            *value = text;
                            return true;
                          });
}

struct ProfileEntry {
  std::string_view Key;
  std::string_view Value;
};

// The file's contents, read once; an unreadable file holds nothing. The key
// lines of the last section asked for are kept in file order (views into
// Contents), so that the many keys read from one section cost one pass over
// the file rather than one each.
struct PlatformProfileFile {
  std::string Contents;
  bool Found;
  bool Indexed = false;
  std::string IndexedSection;
  std::vector<ProfileEntry> Entries;
};

// Lists the key lines of section into file->Entries, unless they are listed
// already. False when memory runs out: the caller then reads the file itself.
static bool IndexSection(PlatformProfileFile* file, std::string_view section) {
  if (file->Indexed && file->IndexedSection == section) return true;
  file->Indexed = false;
  try {
    file->IndexedSection.assign(section.data(), section.size());
    file->Entries.clear();
    file->Entries.reserve(32);  // a settings section's keys, in one allocation
    VisitSectionKeys(file->Contents, section, [&](std::string_view key, std::string_view value) {
      file->Entries.push_back(ProfileEntry{key, value});
      return false;
    });
  } catch (...) {
    return false;
  }
  file->Indexed = true;
  return true;
}

static bool FindIndexedValue(PlatformProfileFile* file, std::string_view section,
                             std::string_view key, std::string_view* value) {
  if (!IndexSection(file, section)) return FindProfileValue(file->Contents, section, key, value);
  for (const ProfileEntry& entry : file->Entries) {
    if (EqualNoCase(entry.Key, key)) {
      *value = entry.Value;
      return true;
    }
  }
  return false;
}

// Reading the file may run out of memory (std::bad_alloc from the string):
// that is told as no record, and no exception leaves the platform layer.
PlatformProfileFile* PlatformProfileOpen(const char* path) {
  PlatformProfileFile* file = new (std::nothrow) PlatformProfileFile;
  if (file == nullptr) return nullptr;
  try {
    file->Found = ReadWholeFile(path, &file->Contents);
  } catch (...) {
    delete file;
    return nullptr;
  }
  if (!file->Found) file->Contents.clear();
  return file;
}

bool PlatformProfileFound(const PlatformProfileFile* file) { return file != nullptr && file->Found; }

void PlatformProfileClose(PlatformProfileFile* file) { delete file; }

// Copies a value into buffer of size bytes as the Windows reader does: a
// value wrapped in matching quotes loses them, the copy is cut to size - 1
// characters, and the closing quote is dropped only when it was copied.
static uint32_t CopyProfileValue(std::string_view value, char* buffer, uint32_t size) {
  bool quoted = false;
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
      value.back() == value.front()) {
    quoted = true;
    value.remove_prefix(1);
  }
  size_t copied = value.size() < size ? value.size() : size - 1;
  memcpy(buffer, value.data(), copied);
  buffer[copied] = '\0';
  if (quoted && size >= value.size() && copied > 0) buffer[--copied] = '\0';
  return static_cast<uint32_t>(copied);
}

uint32_t PlatformProfileFileString(PlatformProfileFile* file, const char* section,
                                   const char* key, const char* defaultText, char* buffer,
                                   uint32_t size) {
  if (size == 0) return 0;
  std::string_view value;
  if (file != nullptr && FindIndexedValue(file, section, key, &value)) {
    return CopyProfileValue(value, buffer, size);
  }
  CopyText(buffer, size, defaultText);
  return static_cast<uint32_t>(strlen(buffer));
}

// The Windows reader's conversion: the value read as text of at most 29
// characters; leading control bytes and blanks skipped; an optional sign;
// the prefixes 0x, 0o and 0b for bases 16, 8 and 2, else decimal; digits of
// the base up to the first other character; arithmetic wrapping on unsigned
// 32 bits, so "-5" gives 4294967291 and a value without digits gives 0.
static uint32_t ProfileInteger(const char* text) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
  while (*p != '\0' && *p <= ' ') ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  uint32_t base = 10;
  if (p[0] == '0' && (p[1] == 'x' || p[1] == 'o' || p[1] == 'b')) {
    base = p[1] == 'x' ? 16 : p[1] == 'o' ? 8 : 2;
    p += 2;
  }
  uint32_t result = 0;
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
  }
  return negative ? 0u - result : result;
}

uint32_t PlatformProfileFileInt(PlatformProfileFile* file, const char* section, const char* key,
                                int32_t defaultValue) {
  char text[30];
  if (PlatformProfileFileString(file, section, key, "", text, sizeof text) == 0) {
    return static_cast<uint32_t>(defaultValue);
  }
  return ProfileInteger(text);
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
