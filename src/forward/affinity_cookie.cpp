/*
 * Derives a token for a target from the settings, finds the target again from the token in a
 * request's cookie, and splices a Set-Cookie line into a reply's header. No table of tokens is
 * kept: both directions recompute them through MakeAffinityToken, so they agree while the list is
 * unchanged. AddAffinityCookie compares the request's ServedTarget with its CookieTarget, so both
 * must be settled before it runs.
 */
#include "forward/affinity_cookie.h"

#include "http/cookie_header.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

uint64_t Hash(uint64_t h, const char* bytes, size_t length) {
  for (size_t i = 0; i < length; ++i) {
    // Without the cast, a byte above 127 would be sign-extended where char is signed, and the
    // token would differ between platforms.
    h ^= static_cast<unsigned char>(bytes[i]);
    h *= 1099511628211ull;  // FNV-1a, 64 bits
  }
  return h;
}

// Spreads every bit over all of them (the finalizer of SplitMix64), so that
// the tokens of targets that differ in one character share no digits.
uint64_t Mix(uint64_t h) {
  h ^= h >> 30;
  h *= 0xBF58476D1CE4E5B9ull;
  h ^= h >> 27;
  h *= 0x94D049BB133111EBull;
  h ^= h >> 31;
  return h;
}


}  // namespace

void MakeAffinityToken(const ForwardSettings* settings, int32_t index, char* token) {
  const TargetEntry& target = settings->Targets[index];
  char port[8];
  const int n = snprintf(port, sizeof port, ":%u", static_cast<unsigned>(target.Port));
  uint64_t h = Hash(14695981039346656037ull, settings->TargetList, strlen(settings->TargetList));
  // Chained calls hash like one joined string, so the separator keeps list "ab" with name "c"
  // apart from list "a" with name "bc".
  h = Hash(h, "\n", 1);
  h = Hash(h, target.Name, strlen(target.Name));
  h = Hash(h, port, static_cast<size_t>(n > 0 ? n : 0));
  // Zero padding keeps the token at 16 digits even for a small hash; AffinityTargetOf rejects
  // other lengths.
  snprintf(token, AffinityTokenSize, "%016llx", static_cast<unsigned long long>(Mix(h)));
}

int32_t AffinityTargetOf(const ForwardSettings* settings, const char* value, size_t length) {
  // The minimum of 2 stops a lone quote from counting as both ends and length from wrapping below
  // zero.
  if (length >= 2 && value[0] == '"' && value[length - 1] == '"') {
    ++value;
    length -= 2;
  }
  if (length != AffinityTokenSize - 1) return -1;
  for (int32_t i = 0; i < settings->TargetCount && i < MaxTargets; ++i) {
    char token[AffinityTokenSize];
    MakeAffinityToken(settings, i, token);
    // Entries with the same name and port share a token, so the lowest index wins.
    if (memcmp(token, value, length) == 0) return i;
  }
  return -1;
}

int32_t CookieTargetOf(ForwardRequest* request) {
  const ForwardSettings* const settings = request->Settings;
  if (settings->Affinity != AffinityCookie || settings->TargetCount <= 1) return -1;
  char* const cookies = request->GetVariable("HTTP_COOKIE");
  int32_t target = -1;
  const char* value = nullptr;
  size_t valueLength = 0;
  if (cookies != nullptr &&
      FindCookie(cookies, strlen(cookies), settings->AffinityCookieName, &value, &valueLength)) {
    target = AffinityTargetOf(settings, value, valueLength);
  }
  request->FreeVariable(cookies);
  return target;
}

// The line "Set-Cookie: ..." with its CR LF into line (size bytes) when
// one is due; its length, else 0.
static size_t AffinityCookieLine(ForwardRequest* request, int32_t status, char* line,
                                 size_t size) {
  const ForwardSettings* const settings = request->Settings;
  const int32_t served = request->ServedTarget;
  // Without a usable cookie CookieTarget is expected to be -1, which differs from any served
  // index.
  if (settings->Affinity != AffinityCookie || settings->TargetCount <= 1 || served < 0 ||
      served >= settings->TargetCount || served == request->CookieTarget || status < 200) {
    return 0;
  }
  char token[AffinityTokenSize];
  MakeAffinityToken(settings, served, token);
  const int n = snprintf(line, size, "Set-Cookie: %s=%s; Path=/; HttpOnly\r\n",
                         settings->AffinityCookieName, token);
  // snprintf returns the length it needed, so n >= size means a cut line without its CR LF; it is
  // dropped whole.
  return n > 0 && static_cast<size_t>(n) < size ? static_cast<size_t>(n) : 0;
}

char* AddAffinityCookie(ForwardRequest* request, int32_t status, const char* headers,
                        size_t length) {
  char line[SettingsTextSize + 64];
  const size_t n = length >= 2 ? AffinityCookieLine(request, status, line, sizeof line) : 0;
  if (n == 0) return nullptr;
  char* const out = static_cast<char*>(malloc(length + n + 1));
  if (out == nullptr) return nullptr;
  // Before the blank line that ends the header.
  const size_t before = length - 2;
  memcpy(out, headers, before);
  memcpy(out + before, line, n);
  memcpy(out + before + n, headers + before, 2);
  out[length + n] = '\0';
  return out;
}
