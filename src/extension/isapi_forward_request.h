// The binding of ForwardRequest to the web server's extension control block.
#ifndef DRALIN_EXTENSION_ISAPI_FORWARD_REQUEST_H
#define DRALIN_EXTENSION_ISAPI_FORWARD_REQUEST_H

#include <atomic>
#include <cstdint>

#include "isapi.h"
#include "request/forward_request.h"

class IsapiForwardRequest : public ForwardRequest {
 public:
  IsapiForwardRequest(EXTENSION_CONTROL_BLOCK* controlBlock, const ForwardSettings* settings);
  ~IsapiForwardRequest() override;

  int32_t ReadBody(void* destination, int32_t wanted) override;
  bool BodyLengthUnknown() override;
  int32_t WriteData(const void* bytes, int32_t length) override;
  char* GetVariable(const char* name) override;
  void FreeVariable(char* text) override;
  bool SendResponseHeader(const char* status, const char* headers, bool keepConnection) override;
  void AppendServerLog(const char* text) override;

  bool StartAsync() override;
  bool WriteAsync(const void* bytes, int32_t length, PlatformLoopHandler done,
                  void* context) override;
  bool ReadBodyAsync(void* destination, int32_t wanted, PlatformLoopHandler done,
                     void* context) override;
  bool ClientConnected() override;
  bool EndSession(int32_t status, ConnectionEnd end) override;

  // The web server's; nullptr once the session has ended.
  EXTENSION_CONTROL_BLOCK* ControlBlock;
  int32_t PreloadConsumed;  // preloaded body bytes handed out so far
  uint32_t BodyReadAsync;   // body bytes the asynchronous reads have brought

  // The one operation outstanding: its handler, and what the web server's
  // completion reported (written on the server's thread, read on the loop).
  std::atomic<bool> Outstanding;
  PlatformLoopHandler PendingDone;
  void* PendingContext;
  bool PendingServerRead;  // a read the web server performs (its bytes count)
  DWORD CompletedBytes;
  DWORD CompletedError;
};

#endif
