// Serving a request through the ISAPI module: the control block, its
// callbacks and the call of HttpExtensionProc.
#ifndef ISAPI_HOST_EXTENSION_CALL_H
#define ISAPI_HOST_EXTENSION_CALL_H

struct mg_connection;

// civetweb request handler for module mode; data is the HostContext.
int HandleModuleRequest(mg_connection* conn, void* data);

#endif
