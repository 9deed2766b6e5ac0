// What the host knows about one request while it serves it, and the checks
// every request passes before a module or the folder sees it.
#ifndef ISAPI_HOST_HOST_REQUEST_H
#define ISAPI_HOST_HOST_REQUEST_H

#include <atomic>
#include <cstdint>
#include <ctime>
#include <string_view>

#include "isapi.h"
#include "module_loader.h"
#include "options.h"

struct mg_connection;
struct mg_request_info;

// Read-ahead of a request body, as IIS's default upload read-ahead.
constexpr size_t kReadAheadBytes = 49152;
// Longest request head (request line and headers) civetweb accepts; the
// decoded path is never longer.
constexpr size_t kMaxRequestHead = 16384;

// The host's settings and module, fixed before the server starts, and the
// count of requests in progress, which a stop waits for.
struct HostContext {
  HostOptions Options;
  IsapiModule Module;
  std::string_view SoftwareName;  // SERVER_SOFTWARE
  mutable std::atomic<int> InProgress{0};
  mutable std::atomic<uint64_t> Finished{0};  // requests served so far
  mutable std::atomic<bool> Stopping{false};  // new requests get 503
};

// One request. The control block comes first so that ConnID, which points at
// this record, also points at the control block.
struct HostRequest {
  EXTENSION_CONTROL_BLOCK Ecb;
  mg_connection* Conn;
  const mg_request_info* Info;
  const HostContext* Host;
  timespec Start;
  std::string_view Path;      // decoded and resolved: URL
  std::string_view PathInfo;  // Path without SCRIPT_NAME
  const char* ContentLength;  // header value, or null
  const char* ContentType;    // header value, or null
  bool Chunked;
  uint64_t BodyRead;      // body bytes handed out so far, read-ahead included
  bool BodyTooLarge;      // a chunked body went past --max-body
  uint64_t BytesWritten;  // reply bytes sent
  // The reply head of a header call, once sent: whether the extension asked
  // to keep the connection, the bytes written up to the end of the head, and
  // the Content-Length it announced (-1: none); a reply that cannot have a
  // body ends with the head.
  bool HeadSent;
  bool KeepAsked;
  bool Bodiless;
  uint64_t HeadBytes;
  int64_t AnnouncedLength;
};

// Per-thread buffers of a worker thread: no allocation per request.
struct ThreadScratch {
  char Path[kMaxRequestHead + 1];
  unsigned char Body[kReadAheadBytes];
  char Line[kMaxRequestHead * 2 + 512];  // an access-log line, a reply head
};
ThreadScratch* CurrentThreadScratch();

// Counts a request as in progress for as long as it lives.
struct InProgressCount {
  explicit InProgressCount(const HostContext* host) : Host(host) { ++Host->InProgress; }
  ~InProgressCount() {
    ++Host->Finished;
    --Host->InProgress;
  }
  InProgressCount(const InProgressCount&) = delete;
  InProgressCount& operator=(const InProgressCount&) = delete;
  const HostContext* Host;
};

// Fills request from the connection and runs the checks that need no module:
// the host not stopping (else 503), fewer headers than civetweb keeps (431),
// a path that decodes and stays below the root (400), one length and not
// beside chunked framing (400), a body within --max-body (413). When a check
// fails the host has answered and logged; the result is the status to return
// to civetweb, else 0.
int PrepareHostRequest(mg_connection* conn, const HostContext* host, HostRequest* request);

// Sends the host's own short reply (status line, text/plain body naming the
// status, closing connection) and logs it. Returns the status.
int SendHostAnswer(HostRequest* request, int status, const char* extraHeaders = "");

// Makes civetweb close the connection once the handler returns, without
// first reading what remains of the body.
void CloseAfterReply(HostRequest* request);

// Whether the client's request lets the connection stay open after the
// reply, by the same rule civetweb applies: a Connection header must list
// keep-alive; without one the request must be HTTP/1.1.
bool ClientKeepsAlive(const HostRequest* request);

// Reads up to want further body bytes into dest, blocking until they have
// all arrived or the body has ended. Returns the count, 0 at the end of the
// body or when the client has gone. A chunked body that grows past
// --max-body yields the bytes within the limit and then -1 (a body with a
// length was checked before).
long ReadRequestBody(HostRequest* request, void* dest, size_t want);

// Sends "100 Continue" when the client waits for it before sending its body.
void ContinueIfExpected(HostRequest* request);

// The reason phrase of a status the host answers with.
const char* HostStatusText(int status);

#endif
