#include "dispatch/path_list.h"

#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include "common/text.h"

// An item matches when its first occurrence in the path, letters compared
// without regard to case, stands at the path's first byte.
bool PathMatchesList(const char* path, const char* list) {
  if (path == nullptr) return false;
  char* copy = strdup(list);
  if (copy == nullptr) return false;
  bool matched = false;
  const char* cursor = copy;
  size_t length = 0;
  for (const char* item = NextListItem(&cursor, &length); item != nullptr && !matched;
       item = NextListItem(&cursor, &length)) {
    char* terminated = const_cast<char*>(item);
    const char saved = terminated[length];
    terminated[length] = '\0';
    matched = FindNoCase(path, item) == path;
    terminated[length] = saved;
  }
  free(copy);
  return matched;
}

static bool IsSeparator(char c) { return c == '/' || c == '\\'; }

std::string CanonicalListPath(const char* path) {
  if (!IsSeparator(path[0])) return path;
  std::string canonical;
  std::vector<size_t> starts;  // where each kept segment's "/" stands
  bool trailing = false;
  const char* p = path;
  while (*p != '\0') {
    while (IsSeparator(*p)) ++p;
    const char* begin = p;
    while (*p != '\0' && !IsSeparator(*p)) ++p;
    const std::string_view segment(begin, static_cast<size_t>(p - begin));
    trailing = segment.empty() || segment == "." || segment == "..";
    if (segment == "..") {
      if (!starts.empty()) {
        canonical.resize(starts.back());
        starts.pop_back();
      }
    } else if (!trailing) {
      starts.push_back(canonical.size());
      canonical += '/';
      canonical.append(segment);
    }
  }
  if (canonical.empty() || trailing) canonical += '/';
  return canonical;
}
