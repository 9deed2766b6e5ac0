// Cookie header values ("a=1; b=2"), as user agents send them: bytes in,
// bytes out.
#ifndef DRALIN_HTTP_COOKIE_HEADER_H
#define DRALIN_HTTP_COOKIE_HEADER_H

#include <cstddef>
#include <cstdint>

// The value of the first cookie called name (compared exactly) in a Cookie
// header value of length bytes ("a=1; b=2"), through *value and
// *valueLength, quotes around it kept; false when there is none.
bool FindCookie(const char* header, size_t length, const char* name, const char** value,
                size_t* valueLength);

// The header value without any cookie called name: the others joined by
// "; " (as user agents send them), each as it came, written to out (room
// for 2 * length + 1 bytes, a NUL after them). Returns the length written,
// or -1 when there is no such cookie (the value goes as it came).
int64_t StripCookie(const char* header, size_t length, const char* name, char* out);

#endif
