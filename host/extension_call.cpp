#include "extension_call.h"

#include <civetweb.h>

#include <climits>
#include <cstring>

#include "access_log.h"
#include "host_request.h"
#include "request_path.h"
#include "server_variables.h"

static constexpr DWORD kErrorInvalidParameter = 87;
static constexpr DWORD kErrorInvalidData = 13;
static constexpr DWORD kErrorNetnameDeleted = 64;  // what IIS reports for a client gone

static HostRequest* RequestOf(HCONN conn) { return static_cast<HostRequest*>(conn); }

static BOOL WINAPI GetServerVariableCall(HCONN conn, LPSTR name, LPVOID buffer, LPDWORD size) {
  if (conn == nullptr) {
    SetLastError(kErrorInvalidParameter);
    return FALSE;
  }
  return GetHostVariable(*RequestOf(conn), name, buffer, size);
}

// Sends the bytes unchanged and returns once the system has taken all of them.
static BOOL WINAPI WriteClientCall(HCONN conn, LPVOID buffer, LPDWORD size, DWORD) {
  if (conn == nullptr || size == nullptr || (buffer == nullptr && *size > 0)) {
    SetLastError(kErrorInvalidParameter);
    return FALSE;
  }
  if (*size == 0) return TRUE;
  HostRequest* request = RequestOf(conn);
  const size_t want = *size > INT_MAX ? INT_MAX : *size;
  const int sent = mg_write(request->Conn, buffer, want);
  const DWORD count = sent > 0 ? static_cast<DWORD>(sent) : 0;
  request->BytesWritten += count;
  *size = count;
  if (count < want) {
    SetLastError(kErrorNetnameDeleted);
    return FALSE;
  }
  return TRUE;
}

// Reads further body bytes, after those the control block preloaded. Blocks
// until *size bytes or the end of the body; 0 bytes when nothing is left or
// the client has gone. A chunked body past --max-body fails.
static BOOL WINAPI ReadClientCall(HCONN conn, LPVOID buffer, LPDWORD size) {
  if (conn == nullptr || size == nullptr || (buffer == nullptr && *size > 0)) {
    SetLastError(kErrorInvalidParameter);
    return FALSE;
  }
  if (*size == 0) return TRUE;
  const long n = ReadRequestBody(RequestOf(conn), buffer, *size);
  if (n < 0) {
    *size = 0;
    SetLastError(kErrorInvalidData);
    return FALSE;
  }
  *size = static_cast<DWORD>(n);
  return TRUE;
}

// The host offers none of the server support requests.
static BOOL WINAPI ServerSupportFunctionCall(HCONN, DWORD, LPVOID, LPDWORD, LPDWORD) {
  SetLastError(kErrorInvalidParameter);
  return FALSE;
}

static char kEmpty[] = "";

// Fills the control block: the request's fixed data, the read-ahead of the
// body and the callbacks.
static void FillControlBlock(HostRequest* request, unsigned char* preload, DWORD preloaded) {
  EXTENSION_CONTROL_BLOCK* ecb = &request->Ecb;
  memset(ecb, 0, sizeof *ecb);
  ecb->cbSize = sizeof *ecb;
  ecb->dwVersion = (HSE_VERSION_MAJOR << 16) | HSE_VERSION_MINOR;
  ecb->ConnID = request;
  ecb->dwHttpStatusCode = 200;
  ecb->lpszMethod = const_cast<char*>(request->Info->request_method);
  ecb->lpszQueryString = request->Info->query_string != nullptr
                             ? const_cast<char*>(request->Info->query_string)
                             : kEmpty;
  // PathInfo is a suffix of the NUL-terminated path, so it is terminated too.
  ecb->lpszPathInfo = const_cast<char*>(request->PathInfo.data());
  ecb->lpszPathTranslated = kEmpty;
  if (request->Chunked) {
    ecb->cbTotalBytes = 0xFFFFFFFFu;
  } else if (request->Info->content_length > 0) {
    const long long length = request->Info->content_length;
    ecb->cbTotalBytes = length >= 0xFFFFFFFFll ? 0xFFFFFFFFu : static_cast<DWORD>(length);
  }
  ecb->cbAvailable = preloaded;
  ecb->lpbData = preload;
  ecb->lpszContentType =
      request->ContentType != nullptr ? const_cast<char*>(request->ContentType) : kEmpty;
  ecb->GetServerVariable = GetServerVariableCall;
  ecb->WriteClient = WriteClientCall;
  ecb->ReadClient = ReadClientCall;
  ecb->ServerSupportFunction = ServerSupportFunctionCall;
}

int HandleModuleRequest(mg_connection* conn, void* data) {
  const HostContext* host = static_cast<const HostContext*>(data);
  const InProgressCount counted(host);
  HostRequest request;
  const int refused = PrepareHostRequest(conn, host, &request);
  if (refused != 0) return refused;
  if (!SplitScriptName(request.Path, host->Options.ScriptName, &request.PathInfo)) {
    return SendHostAnswer(&request, 404);
  }

  // Read ahead as IIS does: up to 48 KiB of the body before the extension runs.
  ContinueIfExpected(&request);
  unsigned char* preload = CurrentThreadScratch()->Body;
  size_t want = 0;
  if (request.Chunked) {
    want = kReadAheadBytes;
  } else if (request.Info->content_length > 0) {
    want = static_cast<uint64_t>(request.Info->content_length) < kReadAheadBytes
               ? static_cast<size_t>(request.Info->content_length)
               : kReadAheadBytes;
  }
  const long preloaded = want > 0 ? ReadRequestBody(&request, preload, want) : 0;
  if (request.BodyTooLarge) return SendHostAnswer(&request, 413);
  FillControlBlock(&request, preload, static_cast<DWORD>(preloaded));

  const DWORD result = host->Module.HttpExtensionProc(&request.Ecb);
  DWORD status = request.Ecb.dwHttpStatusCode;
  if (result == HSE_STATUS_ERROR) {
    // IIS records an extension's failure as 500; when the extension sent
    // nothing, the client gets the host's 500 instead of an empty reply.
    if (request.BytesWritten == 0) return SendHostAnswer(&request, 500);
    status = 500;
  }
  CloseAfterReply(&request);
  WriteAccessLine(request, status);
  return status >= 1 && status <= 999 ? static_cast<int>(status) : 1;
}
