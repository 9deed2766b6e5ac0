// Affinity=Cookie: a client is pinned to a target through a cookie the
// module sets (AffinityCookie names it). Its value is the target's token,
// which names nothing of the target; a request that brings the token of a
// target up goes there, and the module's cookie is taken out of the
// request's Cookie header before it is forwarded, the other cookies left
// as they are. A reply gets a Set-Cookie when the client did not send the
// token of the target that served it (none, a forged one, or that of a
// target that was down). With Relay=Headers only: with Relay=Raw the
// reply's head goes as it came and no cookie is set.
#ifndef DRALIN_FORWARD_AFFINITY_COOKIE_H
#define DRALIN_FORWARD_AFFINITY_COOKIE_H

#include <cstddef>
#include <cstdint>

#include "http/cookie_header.h"
#include "request/forward_request.h"
#include "settings/forward_settings.h"

// Room for a token and its terminator.
const size_t AffinityTokenSize = 17;

// The token of target index of the settings' list: 16 hexadecimal digits
// of a 64-bit hash of the list as written and of the target's name and
// port. A hash of the settings, not a key kept in the process: it must be
// the same in every worker process of the site and after a restart of the
// module (a client stays where it was as long as the list is unchanged),
// must change with the list (a cookie of another list picks no target by
// chance), and must not show the target's name, address or port. It is no
// secret: a client that writes one itself can only choose among the
// listed targets.
void MakeAffinityToken(const ForwardSettings* settings, int32_t index, char* token);

// The target whose token value is (quotes around it allowed), or -1.
int32_t AffinityTargetOf(const ForwardSettings* settings, const char* value, size_t length);

// The target the request's Cookie header pins it to (its index), or -1:
// with Affinity=Cookie and several targets only.
int32_t CookieTargetOf(ForwardRequest* request);

// The reply's header lines (length bytes, ending with the blank line) with
// "Set-Cookie: <name>=<token>; Path=/; HttpOnly" before the blank line, as
// a malloc block with a NUL, for a final reply (status 200 or more) of a
// request served by a target other than the one its cookie named; nullptr
// when none is needed (or no memory: the lines go as they came).
char* AddAffinityCookie(ForwardRequest* request, int32_t status, const char* headers,
                        size_t length);

#endif
