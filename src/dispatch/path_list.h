// The allow and deny lists of path prefixes.
#ifndef DRALIN_DISPATCH_PATH_LIST_H
#define DRALIN_DISPATCH_PATH_LIST_H

#include <string>

// True when path begins with one of the comma-separated items of list, the
// letters A to Z compared without regard to case and every other byte
// exactly. False when path is nullptr. Items are not trimmed.
bool PathMatchesList(const char* path, const char* list);

// The path as a target may read it: a backslash taken as "/", a run of "/" as
// one, "." and ".." segments resolved (never above the root), a trailing "/"
// kept. A path that begins with neither comes back unchanged.
std::string CanonicalListPath(const char* path);

#endif
