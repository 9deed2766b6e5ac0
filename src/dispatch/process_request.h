// The per-request dispatcher: the one step an entry point runs over a
// request's channel.
#ifndef DRALIN_DISPATCH_PROCESS_REQUEST_H
#define DRALIN_DISPATCH_PROCESS_REQUEST_H

#include <cstdint>

#include "request/forward_request.h"

// Answers the request: opens the request log, picks the mode from PATH_INFO,
// applies the path lists, and answers with the target's reply or one of the
// module's own pages (versionText is shown on the information page). Returns
// the HTTP status of the reply sent; request->EndOfConnection says how the
// client connection ends. Throws nothing.
//
// A forward on a web server that completes operations later (StartAsync)
// goes on on the request's event loop: ProcessRequest then returns
// RequestPending at once, and the request, once answered, closes its log,
// ends its session (EndSession) and is deleted; the caller must not touch
// it after the call.
const int32_t RequestPending = -1;
int32_t ProcessRequest(ForwardRequest* request, const char* versionText);

#endif
