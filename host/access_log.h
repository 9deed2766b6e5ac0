// The access log: one line per request on standard error.
#ifndef ISAPI_HOST_ACCESS_LOG_H
#define ISAPI_HOST_ACCESS_LOG_H

#include "host_request.h"

// Writes "TIME CLIENT METHOD URL STATUS BYTES MSms": the UTC time, the
// client's address and port, the method and the URL as sent, the status (for
// a module, the dwHttpStatusCode it recorded), the reply bytes sent and the
// milliseconds since the request reached the host. One write per line, so
// lines of concurrent requests never mix.
void WriteAccessLine(const HostRequest& request, unsigned status);

#endif
