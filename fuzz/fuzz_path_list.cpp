// Fuzzes the path lists: PathMatchesList against a plain reference of the
// rule (split at commas, no empty items, no trimming; an item matches when the
// path begins with it, the letters A to Z compared without regard to case),
// and CanonicalListPath, the form a target may read a path in, for its shape.
//
// Input: the path, a NUL byte, then the list (a missing NUL: the whole input
// is the list and the path is absent).
#include <cstring>
#include <string>

#include "dispatch/path_list.h"
#include "fuzz_check.h"
#include "fuzz_model.h"

static bool ReferenceMatch(const std::string& path, const std::string& list) {
  const std::string foldedPath = ModelFoldCase(path);
  size_t start = 0;
  while (start <= list.size()) {
    size_t end = list.find(',', start);
    if (end == std::string::npos) end = list.size();
    const std::string item = list.substr(start, end - start);
    if (!item.empty() && foldedPath.compare(0, item.size(), ModelFoldCase(item)) == 0) {
      return true;
    }
    start = end + 1;
  }
  return false;
}

// Whether text holds an empty, "." or ".." segment or a backslash.
static bool HasOddSegment(const std::string& text) {
  if (text.find('\\') != std::string::npos) return true;
  size_t start = 1;
  while (start <= text.size()) {
    size_t end = text.find('/', start);
    if (end == std::string::npos) end = text.size();
    const std::string segment = text.substr(start, end - start);
    const bool last = end == text.size();
    if ((segment.empty() && !last) || segment == "." || segment == "..") return true;
    start = end + 1;
  }
  return false;
}

static void CheckCanonical(const std::string& path) {
  const std::string canonical = CanonicalListPath(path.c_str());
  if (path.empty() || (path[0] != '/' && path[0] != '\\')) {
    FUZZ_CHECK(canonical == path);
    return;
  }
  FUZZ_CHECK(!canonical.empty() && canonical[0] == '/');
  FUZZ_CHECK(!HasOddSegment(canonical));
  FUZZ_CHECK(CanonicalListPath(canonical.c_str()) == canonical);
  FUZZ_CHECK(canonical.size() <= path.size());
  // A path that is already plain stays as it is.
  if (!HasOddSegment(path)) FUZZ_CHECK(canonical == path);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const size_t split = input.find('\0');
  const bool hasPath = split != std::string::npos;
  const std::string path = hasPath ? input.substr(0, split) : std::string();
  std::string list = hasPath ? input.substr(split + 1) : input;
  list = list.substr(0, list.find('\0'));

  const std::string listBefore = list;
  const bool matched = PathMatchesList(hasPath ? path.c_str() : nullptr, list.c_str());
  FUZZ_CHECK(list == listBefore);
  FUZZ_CHECK(matched == (hasPath && ReferenceMatch(path, list)));
  CheckCanonical(path);
  return 0;
}
