#include "extension/isapi_forward_request.h"

#include <cstdlib>
#include <cstring>

IsapiForwardRequest::IsapiForwardRequest(EXTENSION_CONTROL_BLOCK* controlBlock,
                                         const ForwardSettings* settings)
    : ForwardRequest(settings), ControlBlock(controlBlock), PreloadConsumed(0) {}

// The control block belongs to the web server, the settings to the caller.
IsapiForwardRequest::~IsapiForwardRequest() {}

// Hands out the bytes the server read ahead, then reads the rest from the
// client. For a known length the client limit is worked out afresh on every
// call from cbTotalBytes; for an unknown one (0xFFFFFFFF, a chunked upload)
// ReadClient is asked for what is wanted until it gives no more bytes. A
// ReadClient that fails before this call placed anything gives -1, so that a
// client gone mid-way is not taken for the body's end.
int32_t IsapiForwardRequest::ReadBody(void* destination, int32_t wanted) {
  if (wanted <= 0) return 0;
  unsigned char* const start = static_cast<unsigned char*>(destination);
  unsigned char* position = start;

  const int32_t available = static_cast<int32_t>(ControlBlock->cbAvailable);
  const int32_t left = available - PreloadConsumed;
  if (left > 0) {
    const int32_t n = left < wanted ? left : wanted;
    memcpy(position, ControlBlock->lpbData + PreloadConsumed, static_cast<size_t>(n));
    PreloadConsumed += n;
    position += n;
    wanted -= n;
  }

  if (wanted > 0) {
    int32_t limit = wanted;
    if (!BodyLengthUnknown()) {
      limit = static_cast<int32_t>(ControlBlock->cbTotalBytes - ControlBlock->cbAvailable);
      if (limit > wanted) limit = wanted;
    }
    while (limit > 0) {
      DWORD count = static_cast<DWORD>(limit);
      if (!ControlBlock->ReadClient(ControlBlock->ConnID, position, &count)) {
        if (position == start) return -1;
        break;
      }
      // A client that has gone delivers nothing more: stop rather than ask again.
      if (count == 0 || count > static_cast<DWORD>(limit)) break;
      limit -= static_cast<int32_t>(count);
      position += count;
    }
  }
  return static_cast<int32_t>(position - start);
}

bool IsapiForwardRequest::BodyLengthUnknown() { return ControlBlock->cbTotalBytes == 0xFFFFFFFFu; }

int32_t IsapiForwardRequest::WriteData(const void* bytes, int32_t length) {
  DWORD count = static_cast<DWORD>(length);
  // A failed write need not update the count: it counts as none written.
  if (!ControlBlock->WriteClient(ControlBlock->ConnID, const_cast<void*>(bytes), &count, 0)) {
    return 0;
  }
  return static_cast<int32_t>(count);
}

// Probes the size with a one-byte buffer, then fetches into a block one byte
// larger than offered, so that the text is terminated even where the server's
// count leaves out its own terminator.
char* IsapiForwardRequest::GetVariable(const char* name) {
  char probe[1];
  DWORD size = 1;
  if (!ControlBlock->GetServerVariable(ControlBlock->ConnID, const_cast<char*>(name), probe,
                                       &size) &&
      GetLastError() != ERROR_INSUFFICIENT_BUFFER) {
    return nullptr;
  }
  if (size == 0xFFFFFFFFu) return nullptr;  // no room for the terminator's byte
  char* block = static_cast<char*>(malloc(static_cast<size_t>(size) + 1));
  if (block == nullptr) return nullptr;
  const DWORD offered = size;
  if (!ControlBlock->GetServerVariable(ControlBlock->ConnID, const_cast<char*>(name), block,
                                       &size)) {
    free(block);
    return nullptr;
  }
  // Never trust a count beyond what was offered.
  block[size <= offered ? size : offered] = '\0';
  return block;
}

void IsapiForwardRequest::FreeVariable(char* text) {
  if (text != nullptr) free(text);
}

// The header call IIS documents for extensions: the server writes its own
// status line, Date and Server, then these lines, and keeps the connection
// when asked and the extension returns HSE_STATUS_SUCCESS_AND_KEEP_CONN.
bool IsapiForwardRequest::SendResponseHeader(const char* status, const char* headers,
                                             bool keepConnection) {
  HSE_SEND_HEADER_EX_INFO info;
  info.pszStatus = status;
  info.pszHeader = headers;
  info.cchStatus = static_cast<DWORD>(strlen(status));
  info.cchHeader = static_cast<DWORD>(strlen(headers));
  info.fKeepConn = keepConnection ? TRUE : FALSE;
  return ControlBlock->ServerSupportFunction(ControlBlock->ConnID, HSE_REQ_SEND_RESPONSE_HEADER_EX,
                                             &info, nullptr, nullptr) != FALSE;
}

// The text goes into the web server's log entry for this request; a server
// that does not know the call refuses it, which costs the request nothing.
void IsapiForwardRequest::AppendServerLog(const char* text) {
  DWORD size = static_cast<DWORD>(strlen(text));
  ControlBlock->ServerSupportFunction(ControlBlock->ConnID, HSE_APPEND_LOG_PARAMETER,
                                      const_cast<char*>(text), &size, nullptr);
}
