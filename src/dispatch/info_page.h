// The information page of "/~~info": the module and its web server, then the
// settings in effect, so that an administrator can see which settings file
// the module looked for, whether it found it, and what each key came to.
#ifndef DRALIN_DISPATCH_INFO_PAGE_H
#define DRALIN_DISPATCH_INFO_PAGE_H

#include <string>

#include "request/forward_request.h"

// Appends text with the five HTML metacharacters escaped.
void AppendHtmlEscaped(std::string* page, const char* text);

// Sends the page with "200 OK". Every value shown is HTML-escaped. May throw
// std::bad_alloc (the page is built in a std::string).
void SendInformationPage(ForwardRequest* request, const char* versionText);

// The part "TLS to the target": whether it is on, the last handshake of the
// process (name, protocol, cipher, the certificate's subject and expiry)
// and its last TLS failure; also on the page of "/~~target".
void AppendTlsHandshake(std::string* page, const ForwardSettings* settings);

#endif
