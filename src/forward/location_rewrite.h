// RewriteLocation=1: a redirect the target writes to its own address
// ("Location: http://127.0.0.1:8081/login") would send the client past the
// gateway, to an address it may not reach. The Location and
// Content-Location values that begin with "http://" and one of the
// settings' targets (its name or address, and its port, which may be left
// out for 80), followed by "/", "?", "#" or nothing, get the client's
// origin (its scheme and Host) in place of that beginning. With
// Relay=Headers only: with Relay=Raw the target's bytes go out as they came.
#ifndef DRALIN_FORWARD_LOCATION_REWRITE_H
#define DRALIN_FORWARD_LOCATION_REWRITE_H

#include <cstddef>
#include <cstdint>

#include "request/forward_request.h"
#include "settings/forward_settings.h"

// Copies the header lines at headers (length bytes, each "Name: value"
// with CR LF, then the blank line) to out (outSize bytes of room, a NUL
// after them) with the values that point at a target rewritten to begin
// with origin ("https://www.example.com"). Returns the length written, or
// -1 when no value was rewritten or the result would not fit (out is then
// not to be used).
int64_t RewriteTargetLocations(const char* headers, size_t length,
                               const ForwardSettings* settings, const char* origin, char* out,
                               size_t outSize);

// The header lines of a reply (length bytes) with its locations rewritten
// for the request's client, as a malloc block with a NUL; nullptr when
// RewriteLocation is off, nothing is rewritten, the client sent no usable
// Host, or there is no memory (the lines then go as they came).
char* RewriteReplyLocations(ForwardRequest* request, const char* headers, int32_t length);

#endif
