// The allow and deny lists of path prefixes, and the forms in which they
// judge a path.
#ifndef DRALIN_DISPATCH_PATH_LIST_H
#define DRALIN_DISPATCH_PATH_LIST_H

#include <cstddef>

// The ways a target may read a path. The lists judge a path in every form,
// each against its items put in the same form. Text that does not begin with
// "/" or "\" is the same in every form.
enum PathForm {
  PathAsWritten,
  // A backslash taken as "/", a run of "/" as one, "." and ".." segments
  // resolved (never above the root), a trailing "/" kept.
  PathResolved,
  // As PathResolved, each segment first cut at its first ";": the path
  // parameters that servlet containers drop before they resolve dot segments
  // ("/x/..;/admin" is "/admin" to them).
  PathWithoutParameters,
  // As PathWithoutParameters, but each ";" drops all up to the next "/",
  // backslashes included, before the rest is resolved: the order in which a
  // servlet container reads the path as it came ("/x/..;\b/admin" is
  // "/admin" to Tomcat that takes backslashes as "/").
  PathWithoutRawParameters,
  // PathResolved, then every segment such as "(S(x))" or "(X(1)S(x))"
  // dropped: the session data that ASP.NET's cookieless mode takes out of a
  // path before it serves it.
  PathWithoutSessionData,
};
const int PathFormCount = 5;

// The longest path, terminator included, that the lists judge; a longer one
// is refused.
const size_t PathFormSize = 16384;
// The longest list item, terminator included, that is put in a form.
const size_t ListItemFormSize = 256;

// Writes the first length bytes of text in form into destination (size
// bytes), terminated. Returns false when the result does not fit, or did not
// while it was written: a segment that a later ".." takes back counts too,
// so a long segment refuses the form even where it is resolved away.
bool WritePathForm(const char* text, size_t length, PathForm form, char* destination, size_t size);

enum ListMatch { ListNoMatch, ListMatches, ListUndecided };

// Whether path begins with one of the comma-separated items of list put in
// form, the letters A to Z compared without regard to case and every other
// byte exactly. Items are not trimmed. ListUndecided when no item matches
// and one was too long to put in form; ListNoMatch when path is nullptr.
ListMatch MatchPathList(const char* path, const char* list, PathForm form);

// Whether the lists refuse path: it must begin with an item of allowed (if
// that is not empty) and with none of forbidden (if that is not empty), in
// every form. A path that cannot be judged in some form is refused. Uses no
// heap memory.
bool PathRefusedByLists(const char* path, const char* allowed, const char* forbidden);

#endif
