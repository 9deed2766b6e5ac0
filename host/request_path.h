// The request path as a web server maps it: percent-decoded, with "." and
// ".." segments resolved, and split at the script name.
#ifndef ISAPI_HOST_REQUEST_PATH_H
#define ISAPI_HOST_REQUEST_PATH_H

#include <cstddef>
#include <string_view>

enum PathResult {
  PathOk,
  PathNotAbsolute,  // does not start with "/"
  PathBadEscape,    // "%" not followed by two hex digits
  PathNulByte,      // "%00": no C string can carry it
  PathAboveRoot,    // ".." past the first "/"
  PathTooLong,      // longer than the destination
};

// Decodes the raw path (no query) into dest and resolves its dot segments.
// On PathOk, dest holds the NUL-terminated result and *length its length.
PathResult ResolveRequestPath(std::string_view raw, char* dest, size_t destSize, size_t* length);

// With a script name prefix (no trailing "/"): true when path is the prefix
// itself or lies below it, with *pathInfo the rest ("" or "/..."). Without a
// prefix every path matches and *pathInfo is the whole path.
bool SplitScriptName(std::string_view path, std::string_view prefix, std::string_view* pathInfo);

#endif
