// The server variables that the host offers an extension, as IIS names them.
#ifndef ISAPI_HOST_SERVER_VARIABLES_H
#define ISAPI_HOST_SERVER_VARIABLES_H

#include "host_request.h"

// GetServerVariable over a request. Success copies the value with its NUL
// and sets *size to the bytes copied, NUL included. A buffer too small fails
// with ERROR_INSUFFICIENT_BUFFER and *size set to the size needed; a name the
// host does not have fails with ERROR_INVALID_INDEX.
BOOL GetHostVariable(const HostRequest& request, const char* name, void* buffer, DWORD* size);

#endif
