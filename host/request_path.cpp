#include "request_path.h"

#include <cstring>

static int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decodes raw into dest (NUL-terminated); *length is the decoded length.
static PathResult DecodePath(std::string_view raw, char* dest, size_t destSize, size_t* length) {
  size_t out = 0;
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (c == '%') {
      if (i + 2 >= raw.size()) return PathBadEscape;
      const int high = HexValue(raw[i + 1]);
      const int low = HexValue(raw[i + 2]);
      if (high < 0 || low < 0) return PathBadEscape;
      c = static_cast<char>(high * 16 + low);
      if (c == '\0') return PathNulByte;
      i += 2;
    }
    if (out + 1 >= destSize) return PathTooLong;
    dest[out++] = c;
  }
  dest[out] = '\0';
  *length = out;
  return PathOk;
}

// Resolves "." and ".." segments of an absolute path in place. The result is
// never longer than the input, so writing trails reading. A path that ends
// in a dot segment keeps its trailing "/" ("/a/." is "/a/", "/a/b/.." is "/a/").
static PathResult RemoveDotSegments(char* path, size_t* length) {
  const size_t n = *length;
  size_t out = 0;
  size_t i = 0;
  while (i < n) {
    // path[i] is the "/" that starts a segment.
    const char* next = static_cast<const char*>(memchr(path + i + 1, '/', n - i - 1));
    const size_t end = next != nullptr ? static_cast<size_t>(next - path) : n;
    const std::string_view segment(path + i + 1, end - i - 1);
    if (segment == "." || segment == "..") {
      if (segment == "..") {
        if (out == 0) return PathAboveRoot;
        while (out > 0 && path[out - 1] != '/') --out;
        --out;  // the "/" before the removed segment
      }
      if (end == n) path[out++] = '/';
    } else {
      memmove(path + out, path + i, end - i);
      out += end - i;
    }
    i = end;
  }
  if (out == 0) path[out++] = '/';
  path[out] = '\0';
  *length = out;
  return PathOk;
}

PathResult ResolveRequestPath(std::string_view raw, char* dest, size_t destSize, size_t* length) {
  if (raw.empty() || raw.front() != '/') return PathNotAbsolute;
  const PathResult decoded = DecodePath(raw, dest, destSize, length);
  if (decoded != PathOk) return decoded;
  return RemoveDotSegments(dest, length);
}

bool SplitScriptName(std::string_view path, std::string_view prefix, std::string_view* pathInfo) {
  if (prefix.empty()) {
    *pathInfo = path;
    return true;
  }
  if (path.substr(0, prefix.size()) != prefix) return false;
  const std::string_view rest = path.substr(prefix.size());
  if (!rest.empty() && rest.front() != '/') return false;
  *pathInfo = rest;
  return true;
}
