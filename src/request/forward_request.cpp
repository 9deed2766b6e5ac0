#include "request/forward_request.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/text.h"

ForwardRequest::ForwardRequest(const ForwardSettings* settings)
    : Settings(settings),
      Log(nullptr),
      EndOfConnection(ConnectionClose),
      ReplyStarted(false),
      Loop(nullptr),
      CookieTarget(-1),
      ServedTarget(-1),
      Started(0) {
  FailureCause[0] = '\0';
}

ForwardRequest::~ForwardRequest() {}

// The defaults describe a request without a client: no body, no variables,
// and writes that go nowhere.
int32_t ForwardRequest::ReadBody(void*, int32_t) { return 0; }

bool ForwardRequest::BodyLengthUnknown() { return false; }

int32_t ForwardRequest::WriteData(const void*, int32_t) { return 0; }

char* ForwardRequest::GetVariable(const char*) { return nullptr; }

void ForwardRequest::FreeVariable(char*) {}

bool ForwardRequest::SendResponseHeader(const char*, const char*, bool) { return true; }

bool ForwardRequest::StartAsync() { return false; }

bool ForwardRequest::WriteAsync(const void*, int32_t, PlatformLoopHandler, void*) { return false; }

bool ForwardRequest::ReadBodyAsync(void*, int32_t, PlatformLoopHandler, void*) { return false; }

bool ForwardRequest::ClientConnected() { return true; }

bool ForwardRequest::EndSession(int32_t, ConnectionEnd) { return false; }

void ForwardRequest::AppendServerLog(const char*) {}

void NoteFailure(ForwardRequest* request, const char* text) {
  CopyText(request->FailureCause, sizeof request->FailureCause, text);
}

void NoteFailure(ForwardRequest* request, const char* format, int32_t code) {
  // The format comes from the gateway itself and carries one "%ld".
  snprintf(request->FailureCause, sizeof request->FailureCause, format, static_cast<long>(code));
}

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

namespace {

// Whether a token list (a Connection value) holds the word.
bool ListHolds(const char* list, const char* word) {
  return ListHoldsWord(list, strlen(list), word, strlen(word));
}

}  // namespace

bool ClientAllowsKeep(const char* protocol, const char* connection) {
  if (protocol == nullptr || strncmp(protocol, "HTTP/", 5) != 0) return false;
  const char* version = protocol + 5;
  int64_t major = 0;
  if (*version < '0' || *version > '9' || !ScanDecimal(version, &major)) return false;
  const char* dot = strchr(version, '.');
  int64_t minor = 0;
  if (dot != nullptr && !ScanDecimal(dot + 1, &minor)) return false;
  const bool persistentByDefault = major > 1 || (major == 1 && minor >= 1);
  if (persistentByDefault) return connection == nullptr || !ListHolds(connection, "close");
  return major == 1 && connection != nullptr && ListHolds(connection, "keep-alive") &&
         !ListHolds(connection, "close");
}

bool RequestAllowsKeep(ForwardRequest* request) {
  char* protocol = request->GetVariable("SERVER_PROTOCOL");
  char* connection = request->GetVariable("HTTP_CONNECTION");
  const bool allowed = ClientAllowsKeep(protocol, connection);
  request->FreeVariable(protocol);
  request->FreeVariable(connection);
  return allowed;
}
