// Fuzzes the path lists against a plain reference of the rules: the forms a
// path is judged in (separators, dot segments, path parameters up to the end
// of a segment or up to the next "/", cookieless session data), the match of
// a list (split at commas, no empty items, no trimming; an item in the
// path's form matches when the path begins with it, the letters A to Z
// compared without regard to case) and the decision
// (allowed in every form, forbidden in none, refused when undecided).
//
// Input: the path, a NUL byte, then the list (a missing NUL: the whole input
// is the list and the path is absent). The list serves as the allow list and
// as the deny list in turn.
#include <algorithm>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "dispatch/path_list.h"
#include "fuzz_check.h"
#include "fuzz_model.h"

namespace {

bool ModelIsSessionData(const std::string& segment) {
  static const std::regex session(R"(\((?:[A-Za-z]\([^()]*\))+\))");
  return std::regex_match(segment, session);
}

std::string Join(const std::vector<std::string>& segments, bool trailing) {
  std::string joined;
  for (const std::string& segment : segments) joined += "/" + segment;
  if (joined.empty() || trailing) joined += "/";
  return joined;
}

// The form of text, and in *peak the longest it grows while it is written
// out: a segment that a later ".." takes back still had to fit.
std::string ModelForm(const std::string& text, PathForm form, size_t* peak = nullptr) {
  if (peak != nullptr) *peak = text.size();
  if (form == PathAsWritten || text.empty() || (text[0] != '/' && text[0] != '\\')) return text;
  std::string slashed;
  for (size_t i = 0; i < text.size(); ++i) {
    if (form == PathWithoutRawParameters && text[i] == ';') {
      i = text.find('/', i);  // a parameter read raw ends only at "/"
      if (i == std::string::npos) break;
    }
    slashed += text[i];
  }
  for (char& c : slashed) {
    if (c == '\\') c = '/';
  }
  std::vector<std::string> kept;
  bool trailing = false;
  size_t length = 0;
  size_t longest = 0;
  size_t start = 1;
  while (start <= slashed.size()) {
    size_t end = slashed.find('/', start);
    if (end == std::string::npos) end = slashed.size();
    std::string segment = slashed.substr(start, end - start);
    if (form == PathWithoutParameters) segment = segment.substr(0, segment.find(';'));
    trailing = segment.empty() || segment == "." || segment == "..";
    if (segment == "..") {
      if (!kept.empty()) {
        length -= kept.back().size() + 1;
        kept.pop_back();
      }
    } else if (!trailing) {
      kept.push_back(segment);
      length += segment.size() + 1;
      longest = std::max(longest, length);
    }
    start = end + 1;
  }
  if (peak != nullptr) *peak = std::max(longest, Join(kept, trailing).size());
  if (form == PathWithoutSessionData) {
    std::vector<std::string> left;
    for (const std::string& segment : kept) {
      if (!ModelIsSessionData(segment)) left.push_back(segment);
    }
    if (!kept.empty() && ModelIsSessionData(kept.back())) trailing = true;
    kept = left;
  }
  return Join(kept, trailing);
}

std::vector<std::string> Items(const std::string& list) {
  std::vector<std::string> items;
  size_t start = 0;
  while (start <= list.size()) {
    size_t end = list.find(',', start);
    if (end == std::string::npos) end = list.size();
    if (end > start) items.push_back(list.substr(start, end - start));
    start = end + 1;
  }
  return items;
}

ListMatch ModelMatch(const std::string& path, const std::string& list, PathForm form) {
  const std::string foldedPath = ModelFoldCase(path);
  ListMatch result = ListNoMatch;
  for (const std::string& item : Items(list)) {
    size_t peak = 0;
    const std::string itemForm = ModelForm(item, form, &peak);
    if (form != PathAsWritten && peak + 1 > ListItemFormSize) {
      result = ListUndecided;
    } else if (foldedPath.compare(0, itemForm.size(), ModelFoldCase(itemForm)) == 0) {
      return ListMatches;
    }
  }
  return result;
}

bool ModelRefused(const std::string& path, const std::string& allowed,
                  const std::string& forbidden) {
  if (allowed.empty() && forbidden.empty()) return false;
  for (int f = 0; f < PathFormCount; ++f) {
    const PathForm form = static_cast<PathForm>(f);
    size_t peak = 0;
    const std::string pathForm = ModelForm(path, form, &peak);
    if (peak + 1 > PathFormSize) return true;
    if (!allowed.empty() && ModelMatch(pathForm, allowed, form) != ListMatches) return true;
    if (!forbidden.empty() && ModelMatch(pathForm, forbidden, form) != ListNoMatch) return true;
  }
  return false;
}

void CheckForms(const std::string& path) {
  static char form[PathFormSize];
  for (int f = 0; f < PathFormCount; ++f) {
    const PathForm pathForm = static_cast<PathForm>(f);
    size_t peak = 0;
    const std::string expected = ModelForm(path, pathForm, &peak);
    const bool fits = peak + 1 <= PathFormSize;
    FUZZ_CHECK(WritePathForm(path.data(), path.size(), pathForm, form, sizeof form) == fits);
    if (!fits) continue;
    FUZZ_CHECK(expected == form);
    // Another pass changes nothing, and no form is longer than the path.
    char again[PathFormSize];
    FUZZ_CHECK(WritePathForm(form, strlen(form), pathForm, again, sizeof again));
    FUZZ_CHECK(strcmp(again, form) == 0);
    FUZZ_CHECK(strlen(form) <= path.size() || path.empty());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const size_t split = input.find('\0');
  const bool hasPath = split != std::string::npos;
  const std::string path = hasPath ? input.substr(0, split) : std::string();
  std::string list = hasPath ? input.substr(split + 1) : input;
  list = list.substr(0, list.find('\0'));

  const std::string listBefore = list;
  const ListMatch asWritten =
      MatchPathList(hasPath ? path.c_str() : nullptr, list.c_str(), PathAsWritten);
  FUZZ_CHECK(list == listBefore);
  FUZZ_CHECK(asWritten == (hasPath ? ModelMatch(path, list, PathAsWritten) : ListNoMatch));
  CheckForms(path);
  if (hasPath) {
    FUZZ_CHECK(PathRefusedByLists(path.c_str(), list.c_str(), "") == ModelRefused(path, list, ""));
    FUZZ_CHECK(PathRefusedByLists(path.c_str(), "/", list.c_str()) ==
               ModelRefused(path, "/", list));
  }
  return 0;
}
