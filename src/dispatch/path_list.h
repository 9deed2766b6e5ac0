// The allow and deny lists of path prefixes.
#ifndef DRALIN_DISPATCH_PATH_LIST_H
#define DRALIN_DISPATCH_PATH_LIST_H

// True when path begins with one of the comma-separated items of list, the
// letters A to Z compared without regard to case and every other byte
// exactly. False when path is nullptr. Items are not trimmed.
bool PathMatchesList(const char* path, const char* list);

#endif
