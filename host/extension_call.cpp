#include "extension_call.h"

#include <civetweb.h>

#include <strings.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>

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
  // As IIS does, the body of a reply to HEAD never reaches the client once
  // the head went through a header call: the bytes count as sent.
  if (request->HeadSent && strcasecmp(request->Info->request_method, "HEAD") == 0) return TRUE;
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

// The Content-Length a header block announces, or -1 when it has none or
// one that is not a plain number.
static int64_t AnnouncedLength(std::string_view headers) {
  size_t at = 0;
  while (at < headers.size()) {
    size_t end = headers.find('\n', at);
    if (end == std::string_view::npos) end = headers.size();
    std::string_view line = headers.substr(at, end - at);
    at = end + 1;
    static const char kName[] = "content-length:";
    if (line.size() < sizeof kName - 1 || strncasecmp(line.data(), kName, sizeof kName - 1) != 0) {
      continue;
    }
    line.remove_prefix(sizeof kName - 1);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) {
      line.remove_suffix(1);
    }
    if (line.empty() || line.size() > 18) return -1;
    int64_t value = 0;
    for (const char c : line) {
      if (c < '0' || c > '9') return -1;
      value = value * 10 + (c - '0');
    }
    return value;
  }
  return -1;
}

// The head IIS writes for the header calls: its own status line (HTTP/1.1
// and the extension's status), Date and Server, a Connection line when the
// connection closes (or, for an HTTP/1.0 client, stays open), then the
// extension's header lines, which end with the blank line. A status or an
// empty header text that would not leave a well-formed head is refused.
static BOOL SendResponseHead(HostRequest* request, std::string_view status,
                             std::string_view headers, bool keepAsked) {
  if (request->HeadSent || request->BytesWritten > 0 ||
      status.find_first_of("\r\n") != std::string_view::npos) {
    SetLastError(kErrorInvalidParameter);
    return FALSE;
  }
  if (status.empty()) status = "200 OK";
  char date[64];
  const time_t now = time(nullptr);
  tm utc;
  gmtime_r(&now, &utc);
  strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S GMT", &utc);

  const bool keep = keepAsked && ClientKeepsAlive(request);
  std::string head;
  head.reserve(128 + status.size() + headers.size());
  head.append("HTTP/1.1 ").append(status).append("\r\nDate: ").append(date);
  head.append("\r\nServer: ").append(request->Host->SoftwareName).append("\r\n");
  if (!keep) {
    head.append("Connection: close\r\n");
  } else if (strcmp(request->Info->http_version, "1.1") != 0) {
    head.append("Connection: keep-alive\r\n");
  }
  head.append(headers.empty() ? std::string_view("\r\n") : headers);

  const int sent = mg_write(request->Conn, head.data(), head.size());
  if (sent > 0) request->BytesWritten += static_cast<uint64_t>(sent);
  if (sent != static_cast<int>(head.size())) {
    SetLastError(kErrorNetnameDeleted);
    return FALSE;
  }
  const long code = atol(std::string(status.substr(0, 3)).c_str());
  request->HeadSent = true;
  request->KeepAsked = keep;
  request->Bodiless = (code >= 100 && code < 200) || code == 204 || code == 304 ||
                      strcasecmp(request->Info->request_method, "HEAD") == 0;
  request->HeadBytes = request->BytesWritten;
  request->AnnouncedLength = AnnouncedLength(headers);
  return TRUE;
}

static std::string_view Counted(const char* text, DWORD length) {
  return text != nullptr ? std::string_view(text, length) : std::string_view();
}

static std::string_view Terminated(const void* text) {
  return text != nullptr ? std::string_view(static_cast<const char*>(text)) : std::string_view();
}

// The header calls, and whether the client connection is persistent; the
// host offers none of the other server support requests.
static BOOL WINAPI ServerSupportFunctionCall(HCONN conn, DWORD code, LPVOID buffer, LPDWORD size,
                                             LPDWORD dataType) {
  if (conn == nullptr) {
    SetLastError(kErrorInvalidParameter);
    return FALSE;
  }
  HostRequest* request = RequestOf(conn);
  switch (code) {
    case HSE_REQ_SEND_RESPONSE_HEADER_EX: {
      const HSE_SEND_HEADER_EX_INFO* info = static_cast<const HSE_SEND_HEADER_EX_INFO*>(buffer);
      if (info == nullptr) break;
      return SendResponseHead(request, Counted(info->pszStatus, info->cchStatus),
                              Counted(info->pszHeader, info->cchHeader), info->fKeepConn != FALSE);
    }
    case HSE_REQ_SEND_RESPONSE_HEADER:
      // The older call has no keep flag: the extension's return code decides.
      return SendResponseHead(request, Terminated(buffer), Terminated(dataType), true);
    case HSE_REQ_IS_KEEP_CONN:
      if (buffer == nullptr) break;
      *static_cast<BOOL*>(buffer) = ClientKeepsAlive(request) ? TRUE : FALSE;
      return TRUE;
    default:
      break;
  }
  (void)size;
  SetLastError(kErrorInvalidParameter);
  return FALSE;
}

// Whether the connection stays open after the extension has returned: it
// asked for it in the header call and in its return code, the client allows
// it, and the reply ended where its head said (a Content-Length the body
// bytes match, or no body at all), so the client can find the next reply.
static bool KeepConnection(const HostRequest& request, DWORD result) {
  if (result != HSE_STATUS_SUCCESS_AND_KEEP_CONN || !request.HeadSent || !request.KeepAsked) {
    return false;
  }
  const uint64_t body = request.BytesWritten - request.HeadBytes;
  if (request.Bodiless) return body == 0;
  return request.AnnouncedLength >= 0 && body == static_cast<uint64_t>(request.AnnouncedLength);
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
  if (!KeepConnection(request, result)) CloseAfterReply(&request);
  WriteAccessLine(request, status);
  return status >= 1 && status <= 999 ? static_cast<int>(status) : 1;
}
