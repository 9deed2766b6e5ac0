/*
 * Replaces the target's own address in a reply's location fields with the origin the client used.
 * RewriteReplyLocations builds that origin from the request's Host and HTTPS variables and
 * allocates the output; RewriteTargetLocations then walks the header lines, asking TargetPrefix
 * how much of a value names a target. Lines without a match are copied unchanged, and when none
 * matches the copy is discarded, so the caller goes on with its own lines.
 */
#include "forward/location_rewrite.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/text.h"

namespace {

bool StartsNoCase(const char* text, size_t length, const char* prefix, size_t prefixLength) {
  return length >= prefixLength && SameTextNoCase(text, prefixLength, prefix, prefixLength);
}

// How many bytes of value make up "http://" and an authority of target,
// or 0 when it does not point at it.
size_t TargetPrefix(const char* value, size_t length, const TargetEntry& target) {
  static const char Scheme[] = "http://";
  const size_t schemeLength = sizeof Scheme - 1;
  if (!StartsNoCase(value, length, Scheme, schemeLength)) return 0;
  // The name and the address as an authority writes them (IPv6 in brackets).
  char names[2][TargetNameSize + 2];
  FormatHost(target.Name, names[0], sizeof names[0]);
  char address[48];
  FormatAddress(target.Address, address, sizeof address);
  FormatHost(address, names[1], sizeof names[1]);
  // An address not yet known is left out, so then only the name can match.
  for (int i = 0; i < (AddressKnown(target.Address) ? 2 : 1); ++i) {
    char authorities[2][2 * TargetNameSize + 16];
    snprintf(authorities[0], sizeof authorities[0], "%s:%u", names[i],
             static_cast<unsigned>(target.Port));
    // Port 80 is the default for http, so the bare name counts too. For other ports this entry
    // stays empty and is skipped below.
    CopyText(authorities[1], sizeof authorities[1], target.Port == 80 ? names[i] : "");
    for (const char* authority : authorities) {
      const size_t n = strlen(authority);
      if (n == 0 || !StartsNoCase(value + schemeLength, length - schemeLength, authority, n)) {
        continue;
      }
      const size_t end = schemeLength + n;
      if (end == length || value[end] == '/' || value[end] == '?' || value[end] == '#') return end;
    }
  }
  return 0;
}

bool Put(char* out, size_t outSize, size_t* used, const char* bytes, size_t count) {
  // The extra byte keeps room for the NUL that RewriteTargetLocations writes after the last line.
  if (*used + count + 1 > outSize) return false;
  memcpy(out + *used, bytes, count);
  *used += count;
  return true;
}

}  // namespace

int64_t RewriteTargetLocations(const char* headers, size_t length,
                               const ForwardSettings* settings, const char* origin, char* out,
                               size_t outSize) {
  static const char* const Fields[] = {"Location:", "Content-Location:"};
  size_t used = 0;
  bool rewritten = false;
  for (size_t at = 0; at < length;) {
    const char* line = headers + at;
    const char* end = static_cast<const char*>(memchr(line, '\n', length - at));
    // A last line without LF runs to the end of the headers.
    const size_t lineLength = end != nullptr ? static_cast<size_t>(end - line) + 1 : length - at;
    at += lineLength;
    size_t prefix = 0;
    size_t valueAt = 0;
    for (const char* field : Fields) {
      if (!StartsNoCase(line, lineLength, field, strlen(field))) continue;
      valueAt = strlen(field);
      while (valueAt < lineLength && (line[valueAt] == ' ' || line[valueAt] == '\t')) ++valueAt;
      // The line end and trailing blanks are left out for the comparison only, so that a value of
      // just the authority can match. The copy below uses lineLength and keeps them.
      size_t valueEnd = lineLength;
      while (valueEnd > valueAt && (line[valueEnd - 1] == '\n' || line[valueEnd - 1] == '\r' ||
                                    line[valueEnd - 1] == ' ' || line[valueEnd - 1] == '\t')) {
        --valueEnd;
      }
      for (int32_t i = 0; i < settings->TargetCount && prefix == 0; ++i) {
        prefix = TargetPrefix(line + valueAt, valueEnd - valueAt, settings->Targets[i]);
      }
    }
    if (prefix == 0) {
      if (!Put(out, outSize, &used, line, lineLength)) return -1;
      continue;
    }
    rewritten = true;
    if (!Put(out, outSize, &used, line, valueAt) ||
        !Put(out, outSize, &used, origin, strlen(origin)) ||
        !Put(out, outSize, &used, line + valueAt + prefix, lineLength - valueAt - prefix)) {
      return -1;
    }
  }
  if (!rewritten) return -1;
  out[used] = '\0';
  return static_cast<int64_t>(used);
}

char* RewriteReplyLocations(ForwardRequest* request, const char* headers, int32_t length) {
  const ForwardSettings* const settings = request->Settings;
  if (settings->RewriteLocation == 0 || length <= 0) return nullptr;
  char* const host = request->GetVariable("HTTP_HOST");
  char* const https = request->GetVariable("HTTPS");
  char origin[SettingsTextSize + 16] = "";
  // The length limit lets the scheme, "://", the host and the NUL fit in origin without being cut.
  bool usable = host != nullptr && host[0] != '\0' && strlen(host) < SettingsTextSize;
  // Testing usable first keeps a null host from being read, and ends the walk at the first refused
  // byte.
  for (const char* c = host; usable && *c != '\0'; ++c) {
    // A Host that could end the line or the authority is not taken.
    const unsigned char b = static_cast<unsigned char>(*c);
    if (b <= 0x20 || b >= 0x7F || b == '/' || b == '\\' || b == '?' || b == '#' || b == '@') {
      usable = false;
    }
  }
  if (usable) {
    snprintf(origin, sizeof origin, "%s://%s",
             https != nullptr && EqualsNoCase(https, "on") ? "https" : "http", host);
  }
  // The origin holds its own copy of the host by now, so both variables are released before either
  // way out.
  request->FreeVariable(host);
  request->FreeVariable(https);
  if (!usable) return nullptr;
  // Each rewritten line takes at least a dozen bytes of the head and grows
  // by at most the origin.
  const size_t size = static_cast<size_t>(length) +
                      (static_cast<size_t>(length) / 12 + 1) * strlen(origin) + 1;
  char* const out = static_cast<char*>(malloc(size));
  if (out == nullptr) return nullptr;
  // A negative result covers both no match and no room; the block is freed and the caller gets
  // nullptr for either.
  if (RewriteTargetLocations(headers, static_cast<size_t>(length), settings, origin, out, size) <
      0) {
    free(out);
    return nullptr;
  }
  return out;
}
