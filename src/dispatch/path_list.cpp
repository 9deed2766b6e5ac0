/*
 * Judges a path against comma-separated prefix lists under several readings of the same text.
 * PathRefusedByLists writes the path in one form at a time into a stack buffer, and MatchPathList
 * puts each item through the same WritePathForm before comparing, so both sides are normalized
 * alike. The first form that fails refuses the path, and a form that does not fit its buffer
 * counts against it.
 */
#include "dispatch/path_list.h"

#include <cstring>

#include "common/text.h"

namespace {

bool IsSeparator(char c) { return c == '/' || c == '\\'; }

bool IsAsciiLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// A segment of ASP.NET's cookieless session data: "(", then one or more
// groups of a letter, "(", bytes other than parentheses and ")", then ")".
bool IsSessionData(const char* segment, size_t length) {
  if (length < 2 || segment[0] != '(' || segment[length - 1] != ')') return false;
  const size_t end = length - 1;
  size_t i = 1;
  bool groups = false;
  while (i < end) {
    // In "(S(x))" end is 5: "S(" moves i from 1 to 3, the scan stops at the ")" at 4, and i
    // reaches 5 with one group found. "(S)" fails here, since no "(" follows the letter before
    // end.
    if (!IsAsciiLetter(segment[i]) || i + 1 >= end || segment[i + 1] != '(') return false;
    i += 2;
    while (i < end && segment[i] != '(' && segment[i] != ')') ++i;
    if (i >= end || segment[i] != ')') return false;
    ++i;
    groups = true;
  }
  return groups;
}

// Drops the session-data segments of a resolved path of length bytes in
// place; returns the new length. A dropped last segment leaves its "/".
size_t DropSessionData(char* path, size_t length) {
  size_t kept = 0;
  bool droppedLast = false;
  for (size_t start = 0; start < length;) {  // path[start] is "/"
    size_t end = start + 1;
    while (end < length && path[end] != '/') ++end;
    droppedLast = IsSessionData(path + start + 1, end - start - 1);
    if (!droppedLast) {
      // Once a segment has been dropped, source and destination may overlap.
      memmove(path + kept, path + start, end - start);
      kept += end - start;
    }
    start = end;
  }
  // "/(S(x))" keeps nothing and becomes "/"; the dropped bytes leave room for the added slash.
  if (kept == 0 || (droppedLast && path[kept - 1] != '/')) path[kept++] = '/';
  path[kept] = '\0';
  return kept;
}

}  // namespace

bool WritePathForm(const char* text, size_t length, PathForm form, char* destination, size_t size) {
  if (form == PathAsWritten || length == 0 || !IsSeparator(text[0])) {
    if (length >= size) return false;
    memcpy(destination, text, length);
    destination[length] = '\0';
    return true;
  }
  // The result holds single "/"s between its segments, so resolving ".."
  // goes back to the last "/" written.
  size_t used = 0;
  bool trailing = false;
  for (size_t p = 0; p < length;) {
    while (p < length && IsSeparator(text[p])) ++p;
    const char* const segment = text + p;
    while (p < length && !IsSeparator(text[p])) ++p;
    size_t segmentLength = static_cast<size_t>(text + p - segment);
    if (form == PathWithoutParameters || form == PathWithoutRawParameters) {
      const void* parameters = memchr(segment, ';', segmentLength);
      if (parameters != nullptr) {
        // For "/x/..;\b/admin" the cut alone would leave "b" as the next segment and give
        // "/b/admin".
        segmentLength = static_cast<size_t>(static_cast<const char*>(parameters) - segment);
        // Read raw, the parameters end only at the next "/".
        while (form == PathWithoutRawParameters && p < length && text[p] != '/') ++p;
      }
    }
    const bool dot = segmentLength == 1 && segment[0] == '.';
    const bool dotDot = segmentLength == 2 && segment[0] == '.' && segment[1] == '.';
    // Only the last segment's value counts after the loop: "/a/b/.." and "/a/." both end as "/a/".
    trailing = segmentLength == 0 || dot || dotDot;
    if (dotDot) {
      // Takes back the last segment with its "/": "/a/b" goes from used 4 to 2, leaving "/a". At 0
      // nothing is taken.
      while (used > 0 && destination[--used] != '/') {
      }
    } else if (!trailing) {
      if (segmentLength + 2 > size - used) return false;  // "/", the segment, a terminator
      destination[used++] = '/';
      memcpy(destination + used, segment, segmentLength);
      used += segmentLength;
    }
  }
  if (used == 0 || trailing) {
    if (used + 2 > size) return false;
    destination[used++] = '/';
  }
  destination[used] = '\0';
  if (form == PathWithoutSessionData) DropSessionData(destination, used);
  return true;
}

ListMatch MatchPathList(const char* path, const char* list, PathForm form) {
  if (path == nullptr) return ListNoMatch;
  ListMatch result = ListNoMatch;
  char itemForm[ListItemFormSize];
  const char* cursor = list;
  size_t length = 0;
  for (const char* item = NextListItem(&cursor, &length); item != nullptr;
       item = NextListItem(&cursor, &length)) {
    if (form == PathAsWritten) {
      if (StartsWithNoCase(path, item, length)) return ListMatches;
    } else if (!WritePathForm(item, length, form, itemForm, sizeof itemForm)) {
      // The scan goes on, because a later item may still match and settle the answer.
      result = ListUndecided;
    } else if (StartsWithNoCase(path, itemForm, strlen(itemForm))) {
      return ListMatches;
    }
  }
  return result;
}

bool PathRefusedByLists(const char* path, const char* allowed, const char* forbidden) {
  if (allowed[0] == '\0' && forbidden[0] == '\0') return false;
  const size_t length = strlen(path);
  char form[PathFormSize];
  // The cast relies on PathForm counting up from 0 without gaps; a new form is judged only if
  // PathFormCount grows with it.
  for (int f = 0; f < PathFormCount; ++f) {
    const PathForm pathForm = static_cast<PathForm>(f);
    if (!WritePathForm(path, length, pathForm, form, sizeof form)) return true;
    if (allowed[0] != '\0' && MatchPathList(form, allowed, pathForm) != ListMatches) return true;
    // ListUndecided refuses in both tests: it is no match for allowed and no clearance from
    // forbidden.
    if (forbidden[0] != '\0' && MatchPathList(form, forbidden, pathForm) != ListNoMatch) {
      return true;
    }
  }
  return false;
}
