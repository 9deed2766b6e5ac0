// Prints what the platform's profile reader gives for a list of queries, so
// that the Linux reader and Windows's own (under Wine) can be compared line
// for line.
//
//   profile-compare FOLDER QUERIES
//
// QUERIES has one query a line: file name (in FOLDER), section and key,
// separated by tabs. Each output line holds the query, the text read into
// 256 and into 6 bytes with the counts returned, and the integer read with
// two different defaults (so that a default shows as such).
#include <cstdio>
#include <string>

#include "platform/platform.h"

namespace {

std::string Shown(const char* text) {
  std::string shown;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p != '\0'; ++p) {
    if (*p < 0x20 || *p >= 0x7F || *p == '\\' || *p == '|') {
      char escaped[8];
      snprintf(escaped, sizeof escaped, "\\x%02X", *p);
      shown += escaped;
    } else {
      shown += static_cast<char>(*p);
    }
  }
  return shown;
}

bool SplitQuery(const std::string& line, std::string* file, std::string* section,
                std::string* key) {
  const size_t first = line.find('\t');
  if (first == std::string::npos) return false;
  const size_t second = line.find('\t', first + 1);
  if (second == std::string::npos) return false;
  *file = line.substr(0, first);
  *section = line.substr(first + 1, second - first - 1);
  *key = line.substr(second + 1);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: profile-compare FOLDER QUERIES\n");
    return 2;
  }
  const std::string folder = argv[1];
  FILE* queries = fopen(argv[2], "rb");
  if (queries == nullptr) {
    fprintf(stderr, "cannot read %s\n", argv[2]);
    return 1;
  }
  char buffer[4096];
  while (fgets(buffer, sizeof buffer, queries) != nullptr) {
    std::string line = buffer;
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    if (line.empty()) continue;
    std::string file, section, key;
    if (!SplitQuery(line, &file, &section, &key)) {
      fprintf(stderr, "bad query: %s\n", line.c_str());
      fclose(queries);
      return 1;
    }
    // Through the opened-file form, as the settings loader reads.
    const std::string path = folder + file;
    PlatformProfileFile* profile = PlatformProfileOpen(path.c_str());
    char wide[256];
    char narrow[6];
    const uint32_t wideCount = PlatformProfileFileString(profile, section.c_str(), key.c_str(),
                                                         "<default>", wide, sizeof wide);
    const uint32_t narrowCount = PlatformProfileFileString(profile, section.c_str(), key.c_str(),
                                                           "<default>", narrow, sizeof narrow);
    const uint32_t number = PlatformProfileFileInt(profile, section.c_str(), key.c_str(), -7);
    const uint32_t other = PlatformProfileFileInt(profile, section.c_str(), key.c_str(), 12345);
    PlatformProfileClose(profile);
    printf("%s|%s|%s|text=%s|count=%lu|text6=%s|count6=%lu|int=%lu|int2=%lu\n", file.c_str(),
           Shown(section.c_str()).c_str(), Shown(key.c_str()).c_str(), Shown(wide).c_str(),
           static_cast<unsigned long>(wideCount), Shown(narrow).c_str(),
           static_cast<unsigned long>(narrowCount), static_cast<unsigned long>(number),
           static_cast<unsigned long>(other));
  }
  fclose(queries);
  return 0;
}
