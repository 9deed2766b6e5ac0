#include "driver_fixture.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

const uint32_t DefaultReadAhead = 49152;  // IIS's uploadReadAheadSize

bool ReadFile(const std::string& path, std::string* contents) {
  FILE* file = fopen(path.c_str(), "rb");
  if (file == nullptr) return false;
  char chunk[4096];
  size_t count;
  while ((count = fread(chunk, 1, sizeof chunk, file)) > 0) contents->append(chunk, count);
  fclose(file);
  return true;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Resolves the escapes and the @NAME@ values of a fixture text.
std::string Unescape(const std::string& text, const FixtureDefines& defines) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    // A name is replaced only when a second @ closes it and defines holds it; otherwise this @ is
    // kept and scanning goes on with the next character. With PORT=80, a@b@PORT@ becomes a@b80. An
    // inserted value is not scanned again for escapes.
    if (text[i] == '@') {
      const size_t close = text.find('@', i + 1);
      const auto found = close == std::string::npos
                             ? defines.end()
                             : defines.find(text.substr(i + 1, close - i - 1));
      if (found != defines.end()) {
        out += found->second;
        i = close;
        continue;
      }
    }
    // A backslash that ends the text has nothing to escape and is kept.
    if (text[i] != '\\' || i + 1 >= text.size()) {
      out += text[i];
      continue;
    }
    const char next = text[++i];
    if (next == 'r') {
      out += '\r';
    } else if (next == 'n') {
      out += '\n';
    } else if (next == 't') {
      out += '\t';
    } else if (next == 'x' && i + 2 < text.size() && HexDigit(text[i + 1]) >= 0 &&
               HexDigit(text[i + 2]) >= 0) {
      // \x41 gives 4 * 16 + 1 = 65, the letter A. Without two hex digits the last branch writes
      // the x itself, and what follows is plain text.
      out += static_cast<char>(HexDigit(text[i + 1]) * 16 + HexDigit(text[i + 2]));
      i += 2;
    } else {
      out += next;  // "\\" and anything else: the character itself
    }
  }
  return out;
}

// Leaves value untouched on failure. Trailing text as in 12a fails the end check; 4294967296 fails
// the range check, as does a number too large for strtoull, which then returns its maximum.
bool ParseNumber(const std::string& text, uint32_t* value) {
  if (text.empty()) return false;
  char* end = nullptr;
  const unsigned long long parsed = strtoull(text.c_str(), &end, 10);
  if (*end != '\0' || parsed > 0xFFFFFFFFull) return false;
  *value = static_cast<uint32_t>(parsed);
  return true;
}

// Splits "word rest" at the first blank.
void SplitWord(const std::string& line, std::string* word, std::string* rest) {
  // One blank is consumed, so a second one stays at the front of rest; in a chunks list that
  // yields an empty item, which ParseNumber refuses.
  const size_t blank = line.find(' ');
  *word = line.substr(0, blank);
  *rest = blank == std::string::npos ? std::string() : line.substr(blank + 1);
}

bool ReadInto(const std::string& path, const FixtureDefines& defines, Fixture* fixture, int depth) {
  std::string contents;
  if (depth > 8 || !ReadFile(path, &contents)) {
    fprintf(stderr, "%s: cannot read\n", path.c_str());
    return false;
  }
  const size_t slash = path.find_last_of("/\\");
  const std::string folder = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  size_t start = 0;
  int number = 0;
  while (start < contents.size()) {
    size_t end = contents.find('\n', start);
    if (end == std::string::npos) end = contents.size();
    std::string line = contents.substr(start, end - start);
    start = end + 1;
    ++number;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;

    std::string directive, rest;
    SplitWord(line, &directive, &rest);
    bool understood = true;
    if (directive == "var") {
      const size_t equals = rest.find('=');
      understood = equals != std::string::npos && equals > 0;
      if (understood) {
        const std::string name = rest.substr(0, equals);
        const std::string value = Unescape(rest.substr(equals + 1), defines);
        bool replaced = false;
        for (auto& variable : fixture->Variables) {
          if (variable.first == name) {
            variable.second = value;
            replaced = true;
          }
        }
        if (!replaced) fixture->Variables.emplace_back(name, value);
      }
    } else if (directive == "body") {
      fixture->Body += Unescape(rest, defines);
    } else if (directive == "body-repeat") {
      std::string count, text;
      SplitWord(rest, &count, &text);
      uint32_t times = 0;
      understood = ParseNumber(count, &times);
      const std::string piece = Unescape(text, defines);
      for (uint32_t i = 0; understood && i < times; ++i) fixture->Body += piece;
    } else if (directive == "total") {
      fixture->HasTotal = true;
      if (rest == "unknown") {
        fixture->Total = 0xFFFFFFFFu;
      } else {
        understood = ParseNumber(rest, &fixture->Total);
      }
    } else if (directive == "preload") {
      fixture->HasPreload = true;
      understood = ParseNumber(rest, &fixture->Preload);
    } else if (directive == "chunks") {
      std::string item;
      while (understood && !rest.empty()) {
        SplitWord(rest, &item, &rest);
        uint32_t size = 0;
        understood = ParseNumber(item, &size) && size > 0;
        fixture->Chunks.push_back(size);
      }
    } else if (directive == "read-fail-after") {
      uint32_t calls = 0;
      understood = ParseNumber(rest, &calls) && calls < 0x7FFFFFFFu;
      fixture->ReadFailAfter = static_cast<int32_t>(calls);
    } else if (directive == "client-leaves-after") {
      uint32_t bytes = 0;
      understood = ParseNumber(rest, &bytes) && bytes < 0x7FFFFFFFu;
      fixture->ClientLeavesAfter = static_cast<int32_t>(bytes);
    } else if (directive == "settings") {
      fixture->HasSettings = true;
      fixture->Settings += Unescape(rest, defines) + "\r\n";
    } else if (directive == "settings-as") {
      understood = rest == "empty" || rest == "folder" || rest == "written";
      fixture->SettingsAs = rest;
      fixture->HasSettings = fixture->HasSettings || rest != "folder";
    } else if (directive == "earlier-settings") {
      fixture->HasEarlierSettings = true;
      fixture->EarlierSettings += Unescape(rest, defines) + "\r\n";
    } else if (directive == "file") {
      std::string name, text;
      SplitWord(rest, &name, &text);
      understood = !name.empty();
      bool found = false;
      for (auto& file : fixture->Files) {
        if (file.first == name) {
          file.second += Unescape(text, defines) + "\r\n";
          found = true;
        }
      }
      if (understood && !found) fixture->Files.emplace_back(name, Unescape(text, defines) + "\r\n");
    } else if (directive == "expect") {
      // for the test runner
    } else if (directive == "include") {
      understood = ReadInto(folder + rest, defines, fixture, depth + 1);
    } else {
      understood = false;
    }
    if (!understood) {
      fprintf(stderr, "%s:%d: not understood: %s\n", path.c_str(), number, line.c_str());
      return false;
    }
  }
  return true;
}

}  // namespace

bool ReadFixture(const std::string& path, const FixtureDefines& defines, Fixture* fixture) {
  *fixture = Fixture{};
  fixture->ReadFailAfter = -1;
  fixture->ClientLeavesAfter = -1;
  const size_t slash = path.find_last_of("/\\");
  fixture->Name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (!ReadInto(path, defines, fixture, 0)) return false;
  const uint32_t bodyLength = static_cast<uint32_t>(fixture->Body.size());
  if (!fixture->HasTotal) fixture->Total = bodyLength;
  if (!fixture->HasPreload) {
    fixture->Preload = bodyLength < DefaultReadAhead ? bodyLength : DefaultReadAhead;
  }
  if (fixture->Preload > bodyLength) {
    fprintf(stderr, "%s: preload beyond the body\n", path.c_str());
    return false;
  }
  return true;
}

// Names are compared exactly, including case. The pointer refers into the fixture and holds only
// while its Variables stay unchanged.
const std::string* FindVariable(const Fixture& fixture, const std::string& name) {
  for (const auto& variable : fixture.Variables) {
    if (variable.first == name) return &variable.second;
  }
  return nullptr;
}
