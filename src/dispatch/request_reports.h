// What a request tells the web server's own log (HSE_APPEND_LOG_PARAMETER)
// and the module's log: why it failed, the settings file's warnings, a log
// that cannot be used; and the opening and closing of the module's log.
#ifndef DRALIN_DISPATCH_REQUEST_REPORTS_H
#define DRALIN_DISPATCH_REQUEST_REPORTS_H

#include "request/forward_request.h"

// The one line of a failed request in the web server's log: the target, the
// cause (the one the exchange noted, else fallback), the time taken.
void ReportFailure(ForwardRequest* request, const char* fallback);

// The first request that meets the settings file's warnings or its trouble
// since it changed tells them to the web server's log, and to the module's
// when it is open.
void AnnounceSettings(ForwardRequest* request);

// Opens the module's log when it is on. A log that cannot be opened leaves
// the request without one, and says so once in the web server's log.
void OpenRequestLog(ForwardRequest* request);

// Writes the request's block of log lines out and closes the log; a block
// that cannot be written says so once, as an open that fails does.
void CloseRequestLog(ForwardRequest* request);

#endif
