#include "dispatch/path_list.h"

#include <cstdlib>
#include <cstring>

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
