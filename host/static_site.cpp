/*
 * Answers GET, HEAD and POST requests with files from one folder. A request is first prepared,
 * then checked for its method, and a POST body is read to its end before a path is built. That
 * path is the folder's name followed by the request's path, with index.html added for a folder.
 * The opened file then goes out in blocks through the thread's scratch buffer, which the body
 * reading used before it.
 */
#include "static_site.h"

#include <civetweb.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstring>

#include "access_log.h"
#include "host_request.h"

struct MimeType {
  const char* Extension;
  const char* Type;
};

static const MimeType kMimeTypes[] = {
    {".html", "text/html; charset=utf-8"},
    {".htm", "text/html; charset=utf-8"},
    {".css", "text/css"},
    {".js", "text/javascript"},
    {".json", "application/json"},
    {".txt", "text/plain; charset=utf-8"},
    {".png", "image/png"},
    {".jpg", "image/jpeg"},
    {".jpeg", "image/jpeg"},
    {".gif", "image/gif"},
    {".svg", "image/svg+xml"},
    {".ico", "image/x-icon"},
};

// The last dot counts only if no "/" follows it: "/v1.2/readme" has its last dot in a folder name
// and gets the fallback type, while "/a/PAGE.HTML" matches ".html" without regard to case.
static const char* MimeTypeOf(std::string_view path) {
  const size_t dot = path.rfind('.');
  if (dot != std::string_view::npos && path.find('/', dot) == std::string_view::npos) {
    const std::string_view extension = path.substr(dot);
    for (const MimeType& mime : kMimeTypes) {
      if (extension.size() == strlen(mime.Extension) &&
          strncasecmp(extension.data(), mime.Extension, extension.size()) == 0) {
        return mime.Type;
      }
    }
  }
  return "application/octet-stream";
}

// Reads and drops the request body. False when it grew past --max-body.
static bool DropBody(HostRequest* request) {
  // A client that sent "Expect: 100-continue" may hold its body back until told to go on, so this
  // comes before the first read.
  ContinueIfExpected(request);
  unsigned char* buffer = CurrentThreadScratch()->Body;
  for (;;) {
    const long n = ReadRequestBody(request, buffer, kReadAheadBytes);
    if (n < 0) return false;
    if (n == 0) return true;
  }
}

// Sends the status line and headers of a file reply, then the file unless
// the method is HEAD.
static int SendFile(HostRequest* request, int fd, const struct stat& info, std::string_view path) {
  char head[512];
  const int headLength = snprintf(head, sizeof head,
                                  "HTTP/1.1 200 OK\r\nContent-Type: %s\r\n"
                                  "Content-Length: %" PRIu64 "\r\nConnection: close\r\n\r\n",
                                  MimeTypeOf(path), static_cast<uint64_t>(info.st_size));
  // The status stays 200 even when the client takes only part of the reply; BytesWritten counts
  // only writes that went through whole.
  if (mg_write(request->Conn, head, static_cast<size_t>(headLength)) != headLength) return 200;
  request->BytesWritten += static_cast<uint64_t>(headLength);
  if (strcasecmp(request->Info->request_method, "HEAD") == 0) return 200;
  unsigned char* buffer = CurrentThreadScratch()->Body;
  for (;;) {
    const ssize_t n = read(fd, buffer, kReadAheadBytes);
    if (n <= 0) break;
    if (mg_write(request->Conn, buffer, static_cast<size_t>(n)) != n) break;
    request->BytesWritten += static_cast<uint64_t>(n);
  }
  return 200;
}

int HandleStaticRequest(mg_connection* conn, void* data) {
  const HostContext* host = static_cast<const HostContext*>(data);
  const InProgressCount counted(host);
  HostRequest request;
  const int refused = PrepareHostRequest(conn, host, &request);
  if (refused != 0) return refused;
  const char* method = request.Info->request_method;
  const bool isPost = strcasecmp(method, "POST") == 0;
  if (!isPost && strcasecmp(method, "GET") != 0 && strcasecmp(method, "HEAD") != 0) {
    return SendHostAnswer(&request, 405, "Allow: GET, HEAD, POST\r\n");
  }
  if (isPost && !DropBody(&request)) return SendHostAnswer(&request, 413);

  // The resolved path never climbs above "/", so it stays inside the folder.
  char file[PATH_MAX];
  const std::string& root = host->Options.StaticDir;
  const size_t length = root.size() + request.Path.size();
  // sizeof counts the NUL, so 11 bytes stay free for the name added below: with a PATH_MAX of
  // 4096, a length of 4085 still passes.
  if (length + sizeof "index.html" > sizeof file) return SendHostAnswer(&request, 404);
  memcpy(file, root.data(), root.size());
  memcpy(file + root.size(), request.Path.data(), request.Path.size());
  file[length] = '\0';
  struct stat info;
  if (stat(file, &info) == 0 && S_ISDIR(info.st_mode)) {
    if (request.Path.back() != '/') {
      // Relative links of the folder's page resolve against its "/" form.
      const char* query = request.Info->query_string;
      // The fixed text around the URI and query takes 15 bytes with its NUL, within the 32 added
      // here.
      char location[kMaxRequestHead + 32];
      snprintf(location, sizeof location, "Location: %s/%s%s\r\n", request.Info->request_uri,
               query != nullptr ? "?" : "", query != nullptr ? query : "");
      return SendHostAnswer(&request, 301, location);
    }
    // Overwrites the NUL at file[length] and brings its own, so "/docs/" becomes
    // "/docs/index.html".
    memcpy(file + length, "index.html", sizeof "index.html");
  }
  const int fd = open(file, O_RDONLY | O_CLOEXEC);
  // After a folder, info still describes the folder; fstat refills it from the opened file, whose
  // size becomes Content-Length. An index.html that is itself a folder ends in 404.
  if (fd < 0 || fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    if (fd >= 0) close(fd);
    return SendHostAnswer(&request, 404);
  }
  const int status = SendFile(&request, fd, info, file);
  close(fd);
  CloseAfterReply(&request);
  WriteAccessLine(request, static_cast<unsigned>(status));
  return status;
}
