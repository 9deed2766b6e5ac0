#include "host_request.h"

#include <civetweb.h>
#include <strings.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>

#include "access_log.h"
#include "request_path.h"

ThreadScratch* CurrentThreadScratch() {
  // On the heap, once per thread: static thread-local storage would come out
  // of the worker thread's stack.
  static thread_local std::unique_ptr<ThreadScratch> scratch;
  if (scratch == nullptr) scratch.reset(new ThreadScratch);
  return scratch.get();
}

const char* HostStatusText(int status) {
  switch (status) {
    case 301:
      return "Moved Permanently";
    case 400:
      return "Bad Request";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 413:
      return "Payload Too Large";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 503:
      return "Service Unavailable";
    default:
      return "Error";
  }
}

void CloseAfterReply(HostRequest* request) { mg_disable_connection_keep_alive(request->Conn); }

int SendHostAnswer(HostRequest* request, int status, const char* extraHeaders) {
  char body[64];
  const int bodyLength = snprintf(body, sizeof body, "%d %s\n", status, HostStatusText(status));
  char* head = CurrentThreadScratch()->Line;
  const size_t capacity = sizeof CurrentThreadScratch()->Line;
  const int headLength =
      snprintf(head, capacity,
               "HTTP/1.1 %d %s\r\nContent-Type: text/plain\r\nContent-Length: %d\r\n%s"
               "Connection: close\r\n\r\n",
               status, HostStatusText(status), bodyLength, extraHeaders);
  if (headLength > 0 && static_cast<size_t>(headLength) < capacity) {
    if (mg_write(request->Conn, head, static_cast<size_t>(headLength)) == headLength) {
      request->BytesWritten += static_cast<uint64_t>(headLength);
      const bool headOnly = strcasecmp(request->Info->request_method, "HEAD") == 0;
      if (!headOnly && mg_write(request->Conn, body, static_cast<size_t>(bodyLength)) > 0) {
        request->BytesWritten += static_cast<uint64_t>(bodyLength);
      }
    }
  }
  CloseAfterReply(request);
  WriteAccessLine(*request, static_cast<unsigned>(status));
  return status;
}

// Whether the first Content-Length is a plain decimal number (civetweb reads
// "3, 36" or "3abc" as 3, where another server reads the list or refuses it)
// and every other Content-Length header has its value.
static bool LengthsAgree(const mg_request_info* info, const char* first) {
  if (*first == '\0' || strspn(first, "0123456789") != strlen(first)) return false;
  for (int i = 0; i < info->num_headers; ++i) {
    if (strcasecmp(info->http_headers[i].name, "Content-Length") == 0 &&
        strcmp(info->http_headers[i].value, first) != 0) {
      return false;
    }
  }
  return true;
}

int PrepareHostRequest(mg_connection* conn, const HostContext* host, HostRequest* request) {
  clock_gettime(CLOCK_MONOTONIC, &request->Start);
  const mg_request_info* info = mg_get_request_info(conn);
  request->Conn = conn;
  request->Info = info;
  request->Host = host;
  request->Path = std::string_view();
  request->PathInfo = std::string_view();
  request->ContentLength = mg_get_header(conn, "Content-Length");
  request->ContentType = mg_get_header(conn, "Content-Type");
  // civetweb answers every transfer coding but chunked with 400 itself.
  request->Chunked = mg_get_header(conn, "Transfer-Encoding") != nullptr;
  request->BodyRead = 0;
  request->BodyTooLarge = false;
  request->BytesWritten = 0;
  request->HeadSent = false;
  request->KeepAsked = false;
  request->Bodiless = false;
  request->HeadBytes = 0;
  request->AnnouncedLength = -1;

  if (host->Stopping) return SendHostAnswer(request, 503);

  // With decode_url off, civetweb leaves the path as the client sent it.
  const char* raw = info->local_uri_raw != nullptr ? info->local_uri_raw : info->request_uri;
  ThreadScratch* scratch = CurrentThreadScratch();
  size_t length = 0;
  if (raw == nullptr ||
      ResolveRequestPath(raw, scratch->Path, sizeof scratch->Path, &length) != PathOk) {
    return SendHostAnswer(request, 400);
  }
  request->Path = std::string_view(scratch->Path, length);
  request->PathInfo = request->Path;

  // civetweb keeps the first MG_MAX_HEADERS headers and drops the rest
  // unseen; a full table may have lost some.
  if (info->num_headers >= MG_MAX_HEADERS) return SendHostAnswer(request, 431);
  // A length beside chunked framing, or two lengths, is how requests get
  // smuggled past servers that disagree about where the body ends.
  if (request->Chunked && request->ContentLength != nullptr) return SendHostAnswer(request, 400);
  if (request->ContentLength != nullptr && !LengthsAgree(info, request->ContentLength)) {
    return SendHostAnswer(request, 400);
  }
  if (request->ContentLength != nullptr && info->content_length > 0 &&
      static_cast<uint64_t>(info->content_length) > host->Options.MaxBody) {
    return SendHostAnswer(request, 413);
  }
  return 0;
}

// Whether a comma-separated header value lists the token (no regard to case).
static bool ListsToken(const char* value, const char* token) {
  const size_t length = strlen(token);
  const char* p = value;
  while (*p != '\0') {
    while (*p == ' ' || *p == '\t' || *p == ',') ++p;
    const char* start = p;
    while (*p != '\0' && *p != ',') ++p;
    const char* end = p;
    while (end > start && (end[-1] == ' ' || end[-1] == '\t')) --end;
    if (static_cast<size_t>(end - start) == length && strncasecmp(start, token, length) == 0) {
      return true;
    }
  }
  return false;
}

bool ClientKeepsAlive(const HostRequest* request) {
  const char* connection = mg_get_header(request->Conn, "Connection");
  if (connection != nullptr) return ListsToken(connection, "keep-alive");
  return strcmp(request->Info->http_version, "1.1") == 0;
}

void ContinueIfExpected(HostRequest* request) {
  if (!request->Chunked && request->Info->content_length <= 0) return;
  const char* expect = mg_get_header(request->Conn, "Expect");
  if (expect == nullptr || strcasecmp(expect, "100-continue") != 0) return;
  if (strcmp(request->Info->http_version, "1.1") != 0) return;
  static const char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
  mg_write(request->Conn, kContinue, sizeof kContinue - 1);
}

long ReadRequestBody(HostRequest* request, void* dest, size_t want) {
  if (request->BodyTooLarge) return -1;
  if (want > INT_MAX) want = INT_MAX;
  const uint64_t limit = request->Host->Options.MaxBody;
  if (request->Chunked) {
    // Read one byte past the limit, to tell a body that ends at the limit
    // from one that goes on.
    const uint64_t left = limit - request->BodyRead;
    if (want > left + 1) want = static_cast<size_t>(left + 1);
  }
  size_t got = 0;
  while (got < want) {
    const int n = mg_read(request->Conn, static_cast<char*>(dest) + got, want - got);
    if (n <= 0) break;  // end of the body, the client gone, or a timeout
    got += static_cast<size_t>(n);
  }
  if (request->Chunked && got > limit - request->BodyRead) {
    // Hand out what lies within the limit; the next read fails.
    request->BodyTooLarge = true;
    got = static_cast<size_t>(limit - request->BodyRead);
    if (got == 0) return -1;
  }
  request->BodyRead += got;
  return static_cast<long>(got);
}
