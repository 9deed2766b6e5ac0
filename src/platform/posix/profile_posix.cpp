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
#include <sys/stat.h>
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

PlatformFileRead PlatformReadFile(const char* path, char** contents, size_t* length,
                                  int32_t* error) {
  *contents = nullptr;
  *length = 0;
  *error = 0;
  const int descriptor = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (descriptor < 0) {
    *error = errno;
    return errno == ENOENT || errno == ENOTDIR ? PlatformFileAbsent : PlatformFileUnreadable;
  }
  struct stat info;
  PlatformFileRead outcome = PlatformFileUnreadable;
  char* block = nullptr;
  size_t held = 0;
  if (fstat(descriptor, &info) != 0) {
    *error = errno;
  } else if (!S_ISREG(info.st_mode) || static_cast<uint64_t>(info.st_size) > PlatformFileReadMost) {
    // A folder, a device or a file too large: the system has no error for it.
  } else {
    // Room for one byte more than the size said, so that a file that grew
    // while it was read shows as longer than its stamp.
    const size_t room = static_cast<size_t>(info.st_size) + 2;
    block = static_cast<char*>(malloc(room));
    outcome = block != nullptr ? PlatformFileReadWhole : PlatformFileNoMemory;
    while (block != nullptr && held + 1 < room) {
      const ssize_t count = read(descriptor, block + held, room - 1 - held);
      if (count < 0 && errno == EINTR) continue;
      if (count < 0) {
        *error = errno;
        outcome = PlatformFileUnreadable;
      }
      if (count <= 0) break;
      held += static_cast<size_t>(count);
    }
  }
  close(descriptor);
  if (outcome != PlatformFileReadWhole) {
    free(block);
    return outcome;
  }
  block[held] = '\0';
  *contents = block;
  *length = held;
  return outcome;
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

// Taking the contents may run out of memory (std::bad_alloc from the
// string): that is told as no record, and no exception leaves the platform
// layer.
PlatformProfileFile* PlatformProfileOpenContents(const char*, const char* contents,
                                                 size_t length) {
  PlatformProfileFile* file = new (std::nothrow) PlatformProfileFile;
  if (file == nullptr) return nullptr;
  try {
    file->Contents.assign(contents, length);
  } catch (...) {
    delete file;
    return nullptr;
  }
  file->Found = true;
  return file;
}

// A file that cannot be read holds nothing.
PlatformProfileFile* PlatformProfileOpen(const char* path) {
  char* contents = nullptr;
  size_t length = 0;
  int32_t error = 0;
  const PlatformFileRead read = PlatformReadFile(path, &contents, &length, &error);
  if (read == PlatformFileNoMemory) return nullptr;
  PlatformProfileFile* file = PlatformProfileOpenContents(path, contents != nullptr ? contents : "",
                                                          length);
  free(contents);
  if (file != nullptr) file->Found = read == PlatformFileReadWhole;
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

uint32_t PlatformProfileFileInt(PlatformProfileFile* file, const char* section, const char* key,
                                int32_t defaultValue) {
  char text[30];
  if (PlatformProfileFileString(file, section, key, "", text, sizeof text) == 0) {
    return static_cast<uint32_t>(defaultValue);
  }
  return ReadProfileNumber(text).Value;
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
