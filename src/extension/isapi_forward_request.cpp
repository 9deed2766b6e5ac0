#include "extension/isapi_forward_request.h"

#include <cstdlib>
#include <cstring>

IsapiForwardRequest::IsapiForwardRequest(EXTENSION_CONTROL_BLOCK* controlBlock,
                                         const ForwardSettings* settings)
    : ForwardRequest(settings),
      ControlBlock(controlBlock),
      PreloadConsumed(0),
      BodyReadAsync(0),
      Outstanding(false),
      PendingDone(nullptr),
      PendingContext(nullptr),
      PendingServerRead(false),
      CompletedBytes(0),
      CompletedError(0) {}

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

// The asynchronous path (docs/async-isapi.md has the web server's rules and
// their sources). Every completion reaches the request's handler the same
// way: the result is stored in the request, and DeliverCompletion runs on the
// request's loop. The web server's completion callback runs on one of its
// own threads, possibly before the call that started the operation has
// returned: it only stores what it was told and hands over to the loop.

namespace {

void DeliverCompletion(void* context, int64_t) {
  IsapiForwardRequest* request = static_cast<IsapiForwardRequest*>(context);
  int64_t result = request->CompletedError != 0 ? -static_cast<int64_t>(request->CompletedError)
                                                : static_cast<int64_t>(request->CompletedBytes);
  if (request->PendingServerRead && result >= 0) {
    request->BodyReadAsync += request->CompletedBytes;
    // A body of known length that ends early: the client has left.
    if (result == 0 && !request->BodyLengthUnknown()) {
      result = -static_cast<int64_t>(ERROR_NETNAME_DELETED);
    }
  }
  const PlatformLoopHandler done = request->PendingDone;
  void* const doneContext = request->PendingContext;
  request->Outstanding.store(false, std::memory_order_release);
  done(doneContext, result);  // may start the next operation, or end and free the request
}

void WINAPI IoCompleted(EXTENSION_CONTROL_BLOCK*, PVOID context, DWORD bytes, DWORD error) {
  IsapiForwardRequest* request = static_cast<IsapiForwardRequest*>(context);
  request->CompletedBytes = bytes;
  request->CompletedError = error;
  PlatformLoopPost(request->Loop, DeliverCompletion, request);
}

}  // namespace

// The loops start with the first request that takes this path. The
// completion callback is set once for the request; setting it starts no
// operation. A web server that refuses it leaves the request on the
// blocking path.
bool IsapiForwardRequest::StartAsync() {
  if (Loop != nullptr) return true;
  if (ControlBlock == nullptr || !PlatformLoopsStart(Settings->LoopThreads)) return false;
  PlatformLoop* const loop = PlatformLoopNext();
  if (loop == nullptr) return false;
  PFN_HSE_IO_COMPLETION callback = IoCompleted;
  if (!ControlBlock->ServerSupportFunction(ControlBlock->ConnID, HSE_REQ_IO_COMPLETION,
                                           reinterpret_cast<LPVOID>(callback), nullptr,
                                           reinterpret_cast<LPDWORD>(this))) {
    return false;
  }
  Loop = loop;
  return true;
}

// Claims the one operation a request may have outstanding.
static bool ClaimOperation(IsapiForwardRequest* request, PlatformLoopHandler done, void* context,
                           bool serverRead) {
  if (request->Loop == nullptr || request->ControlBlock == nullptr) return false;
  bool idle = false;
  if (!request->Outstanding.compare_exchange_strong(idle, true, std::memory_order_acq_rel)) {
    return false;
  }
  request->PendingDone = done;
  request->PendingContext = context;
  request->PendingServerRead = serverRead;
  return true;
}

// Completes the claimed operation on the loop without the web server.
static void CompleteHere(IsapiForwardRequest* request, DWORD bytes) {
  request->CompletedBytes = bytes;
  request->CompletedError = 0;
  PlatformLoopPost(request->Loop, DeliverCompletion, request);
}

// Once the web server has taken the write, its completion may already be
// running: nothing of the request is touched after a call that succeeded.
bool IsapiForwardRequest::WriteAsync(const void* bytes, int32_t length, PlatformLoopHandler done,
                                     void* context) {
  if (length < 0 || !ClaimOperation(this, done, context, false)) return false;
  if (length == 0) {
    CompleteHere(this, 0);
    return true;
  }
  DWORD count = static_cast<DWORD>(length);
  if (ControlBlock->WriteClient(ControlBlock->ConnID, const_cast<void*>(bytes), &count,
                                HSE_IO_ASYNC)) {
    return true;
  }
  Outstanding.store(false, std::memory_order_release);  // it did not start: no completion comes
  return false;
}

// The read-ahead bytes are handed out first, then the web server reads, at
// most what a body of known length has left; a body with nothing left ends
// without asking it.
bool IsapiForwardRequest::ReadBodyAsync(void* destination, int32_t wanted,
                                        PlatformLoopHandler done, void* context) {
  if (wanted <= 0 || !ClaimOperation(this, done, context, false)) return false;
  const int32_t left = static_cast<int32_t>(ControlBlock->cbAvailable) - PreloadConsumed;
  if (left > 0) {
    const int32_t n = left < wanted ? left : wanted;
    memcpy(destination, ControlBlock->lpbData + PreloadConsumed, static_cast<size_t>(n));
    PreloadConsumed += n;
    CompleteHere(this, static_cast<DWORD>(n));
    return true;
  }
  DWORD size = static_cast<DWORD>(wanted);
  if (!BodyLengthUnknown()) {
    const DWORD remaining = ControlBlock->cbTotalBytes - ControlBlock->cbAvailable - BodyReadAsync;
    if (remaining == 0 || ControlBlock->cbTotalBytes < ControlBlock->cbAvailable + BodyReadAsync) {
      CompleteHere(this, 0);
      return true;
    }
    if (remaining < size) size = remaining;
  }
  PendingServerRead = true;
  DWORD flags = HSE_IO_ASYNC;
  if (ControlBlock->ServerSupportFunction(ControlBlock->ConnID, HSE_REQ_ASYNC_READ_CLIENT,
                                          destination, &size, &flags)) {
    return true;
  }
  Outstanding.store(false, std::memory_order_release);
  return false;
}

bool IsapiForwardRequest::ClientConnected() {
  if (ControlBlock == nullptr) return false;
  BOOL connected = TRUE;
  if (!ControlBlock->ServerSupportFunction(ControlBlock->ConnID, HSE_REQ_IS_CONNECTED, &connected,
                                           nullptr, nullptr)) {
    return true;
  }
  return connected != FALSE;
}

// The status goes into the control block for the web server's log before
// the session ends; the control block is forgotten with it.
bool IsapiForwardRequest::EndSession(int32_t status, ConnectionEnd end) {
  if (ControlBlock == nullptr || Outstanding.load(std::memory_order_acquire)) return false;
  EXTENSION_CONTROL_BLOCK* const block = ControlBlock;
  ControlBlock = nullptr;
  block->dwHttpStatusCode = static_cast<DWORD>(status);
  DWORD result = HSE_STATUS_SUCCESS;
  if (end == ConnectionKeep) result = HSE_STATUS_SUCCESS_AND_KEEP_CONN;
  if (end == ConnectionAbort) result = HSE_STATUS_ERROR;
  block->ServerSupportFunction(block->ConnID, HSE_REQ_DONE_WITH_SESSION, &result, nullptr,
                               nullptr);
  return true;
}

// The text goes into the web server's log entry for this request; a server
// that does not know the call refuses it, which costs the request nothing.
void IsapiForwardRequest::AppendServerLog(const char* text) {
  DWORD size = static_cast<DWORD>(strlen(text));
  ControlBlock->ServerSupportFunction(ControlBlock->ConnID, HSE_APPEND_LOG_PARAMETER,
                                      const_cast<char*>(text), &size, nullptr);
}
