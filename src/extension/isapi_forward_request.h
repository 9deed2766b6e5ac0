// The binding of ForwardRequest to the web server's extension control block.
#ifndef DRALIN_EXTENSION_ISAPI_FORWARD_REQUEST_H
#define DRALIN_EXTENSION_ISAPI_FORWARD_REQUEST_H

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

  EXTENSION_CONTROL_BLOCK* ControlBlock;
  int32_t PreloadConsumed;  // preloaded body bytes handed out so far
};

#endif
