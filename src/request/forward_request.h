// The request object: a channel of four operations through which all
// processing reads the request and writes the reply, the page writers, and
// the processing operations. Every binding to a web server derives from it.
#ifndef DRALIN_REQUEST_FORWARD_REQUEST_H
#define DRALIN_REQUEST_FORWARD_REQUEST_H

#include <cstdint>

#include "platform/platform.h"
#include "settings/forward_settings.h"

enum RequestMode {
  ModeForward = 0,
  ModeEcho = 1,
  ModeInfo = 2,
  ModeTargetTest = 3,
};

class ForwardRequest {
 public:
  explicit ForwardRequest(ForwardSettings* settings);
  virtual ~ForwardRequest();

  // Channel operations. The defaults describe a request without a client.
  // Places at most wanted body bytes at destination; returns how many.
  virtual int32_t ReadBody(void* destination, int32_t wanted);
  // Writes length raw bytes to the client.
  virtual int32_t WriteData(const void* bytes, int32_t length);
  // A server variable as a new NUL-terminated malloc block, or nullptr.
  virtual char* GetVariable(const char* name);
  // Releases a block from GetVariable (or any malloc block); nullptr is ignored.
  virtual void FreeVariable(char* text);

  // Write a complete small HTTP/1.0 reply: status line, content type,
  // Content-length, blank line and the body up to its first NUL.
  void SendHtmlPage(const char* status, const char* body);
  void SendTextPage(const char* status, const char* body);

  // Answers the request; returns the HTTP status of the reply sent.
  int32_t ProcessRequest(const char* versionText);
  // Composes the HTTP/1.0 request for the target (see build_target_request.cpp).
  char* BuildTargetRequest(RequestMode mode, int32_t* length);
  // Sends request to the target and collects its complete reply.
  char* ExchangeWithTarget(const char* request, int32_t length, int32_t* replyLength,
                           int32_t* status);
  // Finds the end of the reply header, the status code and the Content-Length.
  void ScanReplyHeader(char* text, int32_t* headerLength, int32_t* status,
                       int32_t* contentLength);

  ForwardSettings* Settings;

 private:
  void SendPage(const char* status, const char* contentTypeLine, const char* body);
  void CloseTargetConnection();

  // The target connection of a successful exchange, closed only once the
  // reply has been relayed: by then the target, which closes after its
  // reply, has closed first, so the TIME_WAIT state stays on its side and
  // does not pile up among the gateway's outgoing connections.
  PlatformSocket PendingTargetConnection;
};

#endif
