// Serving the files of a folder (--static): the demonstration target.
#ifndef ISAPI_HOST_STATIC_SITE_H
#define ISAPI_HOST_STATIC_SITE_H

struct mg_connection;

// civetweb request handler for --static; data is the HostContext. GET and
// HEAD get the file; POST reads and drops the body and then gets the file
// too, so that a form can post to a page; a folder gets its index.html.
int HandleStaticRequest(mg_connection* conn, void* data);

#endif
