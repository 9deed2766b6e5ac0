#include "request/forward_request.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "dispatch/reply_relay.h"
#include "net/socket_services.h"

ForwardRequest::ForwardRequest(ForwardSettings* settings)
    : Settings(settings),
      EndOfConnection(ConnectionClose),
      ReplyStarted(false),
      PendingTargetConnection(PlatformInvalidSocket) {}

ForwardRequest::~ForwardRequest() { CloseTargetConnection(); }

void ForwardRequest::CloseTargetConnection() {
  if (PendingTargetConnection == PlatformInvalidSocket) return;
  CurrentSocketServices()->Close(PendingTargetConnection);
  PendingTargetConnection = PlatformInvalidSocket;
}

// The defaults describe a request without a client: no body, no variables,
// and writes that go nowhere.
int32_t ForwardRequest::ReadBody(void*, int32_t) { return 0; }

bool ForwardRequest::BodyLengthUnknown() { return false; }

int32_t ForwardRequest::WriteData(const void*, int32_t) { return 0; }

char* ForwardRequest::GetVariable(const char*) { return nullptr; }

void ForwardRequest::FreeVariable(char*) {}

bool ForwardRequest::SendResponseHeader(const char*, const char*, bool) { return true; }

void ForwardRequest::SendHtmlPage(const char* status, const char* body) {
  SendPage(status, "Content-Type: text/html\r\n", body);
}

void ForwardRequest::SendTextPage(const char* status, const char* body) {
  SendPage(status, "Content-Type: text/plain\r\n", body);
}

// Five writes: status line, content type, length, blank line, body. A status
// text too long for the line buffer is cut so that the line still ends in
// CR LF. With Relay=Headers: one header call with the content type and
// length, which lets a client that allows it keep its connection, then the
// body.
void ForwardRequest::SendPage(const char* status, const char* contentTypeLine, const char* body) {
  char line[1024];
  const long bodyLength = static_cast<long>(strlen(body));
  ReplyStarted = true;

  if (Settings->Relay == RelayHeaders) {
    char headers[256];
    snprintf(headers, sizeof headers, "%sContent-length: %ld\r\n\r\n", contentTypeLine,
             bodyLength);
    const bool keep = RequestAllowsKeep(this);
    if (!SendResponseHeader(status, headers, keep)) return;
    if (keep) EndOfConnection = ConnectionKeep;
    if (WriteData(body, static_cast<int32_t>(bodyLength)) != bodyLength && keep) {
      EndOfConnection = ConnectionAbort;
    }
    return;
  }

  int length = snprintf(line, sizeof line, "HTTP/1.0 %s\r\n", status);
  if (length < 0) length = 0;
  if (length >= static_cast<int>(sizeof line)) {
    length = static_cast<int>(sizeof line) - 1;
    line[length - 2] = '\r';
    line[length - 1] = '\n';
  }
  WriteData(line, length);
  WriteData(contentTypeLine, static_cast<int32_t>(strlen(contentTypeLine)));
  length = snprintf(line, sizeof line, "Content-length: %ld\r\n", bodyLength);
  WriteData(line, length);
  WriteData("\r\n", 2);
  WriteData(body, static_cast<int32_t>(bodyLength));
}
