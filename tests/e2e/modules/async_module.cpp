// A test extension that answers asynchronously, as a web server's own
// asynchronous calls allow: HttpExtensionProc sets a completion with
// HSE_REQ_IO_COMPLETION, starts a thread of the request's own and returns
// HSE_STATUS_PENDING; that thread writes with WriteClient(HSE_IO_ASYNC) and
// reads with HSE_REQ_ASYNC_READ_CLIENT, one operation at a time, each time
// waiting for its completion, and ends with HSE_REQ_DONE_WITH_SESSION. A
// host that refuses HSE_REQ_IO_COMPLETION gets the same bytes synchronously,
// on its own thread. The request header X-Mode chooses what it does:
//   echo     a header call with the body's length (when known), then the
//            body as it reads it, in reads of X-Piece bytes (default 4096)
//   stream   a header call with Content-Length X-Size, then X-Size bytes
//            (byte i is i % 251) in writes of X-Piece bytes, X-Ms
//            milliseconds apart (default 0)
//   watch    asks HSE_REQ_IS_CONNECTED every 10 ms until it answers FALSE,
//            at most X-Ms milliseconds (default 10000), then writes a line
//   twice    starts a write of X-Size bytes (default 4 MiB, as in stream)
//            and, before its completion, a second one, which must be
//            refused; then a line that tells how the second went
// When it ends, a line on standard error tells the URL, the bytes written,
// the first error a completion brought, what HSE_REQ_IS_CONNECTED answered
// then, how many completions ran on the worker's first thread (the event
// loop) and how many came before the call that started them returned:
//   async-module: /url wrote=N error=E connected=C on-loop=L early=Y
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "isapi.h"

#define EXPORT extern "C" __attribute__((visibility("default")))

namespace {

struct Request {
  EXTENSION_CONTROL_BLOCK* Ecb;
  std::string Url;
  std::string Mode;
  bool Async;  // the host took HSE_REQ_IO_COMPLETION

  std::mutex Lock;
  std::condition_variable Done;
  bool Completed;
  bool Starting;  // the call that starts an operation has not returned
  DWORD Bytes;
  DWORD Error;
  int OnLoop;
  int Early;
};

std::string Variable(EXTENSION_CONTROL_BLOCK* ecb, const char* name) {
  char value[4096];
  DWORD size = sizeof value;
  if (!ecb->GetServerVariable(ecb->ConnID, const_cast<char*>(name), value, &size)) return "";
  return std::string(value, size > 0 ? size - 1 : 0);
}

long Number(EXTENSION_CONTROL_BLOCK* ecb, const char* name, long fallback) {
  const std::string text = Variable(ecb, name);
  return text.empty() ? fallback : strtol(text.c_str(), nullptr, 10);
}

void WINAPI Completion(EXTENSION_CONTROL_BLOCK*, PVOID context, DWORD bytes, DWORD error) {
  Request* request = static_cast<Request*>(context);
  std::lock_guard<std::mutex> hold(request->Lock);
  request->Completed = true;
  request->Bytes = bytes;
  request->Error = error;
  if (syscall(SYS_gettid) == getpid()) ++request->OnLoop;
  if (request->Starting) ++request->Early;
  request->Done.notify_all();
}

void Starting(Request* request) {
  std::lock_guard<std::mutex> hold(request->Lock);
  request->Completed = false;
  request->Starting = true;
}

// The call that started the operation returned (with ok): waits for the
// completion, at most two minutes. Returns the error (0 for none) and the
// bytes in *bytes.
DWORD Await(Request* request, BOOL ok, DWORD* bytes) {
  std::unique_lock<std::mutex> hold(request->Lock);
  request->Starting = false;
  if (!ok) {
    *bytes = 0;
    return GetLastError();
  }
  if (!request->Done.wait_for(hold, std::chrono::minutes(2), [&] { return request->Completed; })) {
    *bytes = 0;
    return ERROR_INVALID_DATA;  // no completion came
  }
  *bytes = request->Bytes;
  return request->Error;
}

DWORD Write(Request* request, const void* data, DWORD count, DWORD* written) {
  EXTENSION_CONTROL_BLOCK* ecb = request->Ecb;
  DWORD size = count;
  if (!request->Async) {
    const BOOL ok = ecb->WriteClient(ecb->ConnID, const_cast<void*>(data), &size, HSE_IO_SYNC);
    *written = ok ? size : 0;
    return ok ? 0 : GetLastError();
  }
  Starting(request);
  const BOOL ok = ecb->WriteClient(ecb->ConnID, const_cast<void*>(data), &size, HSE_IO_ASYNC);
  return Await(request, ok, written);
}

DWORD Read(Request* request, void* buffer, DWORD count, DWORD* got) {
  EXTENSION_CONTROL_BLOCK* ecb = request->Ecb;
  DWORD size = count;
  if (!request->Async) {
    const BOOL ok = ecb->ReadClient(ecb->ConnID, buffer, &size);
    *got = ok ? size : 0;
    return ok ? 0 : GetLastError();
  }
  DWORD flags = HSE_IO_ASYNC;
  Starting(request);
  const BOOL ok =
      ecb->ServerSupportFunction(ecb->ConnID, HSE_REQ_ASYNC_READ_CLIENT, buffer, &size, &flags);
  return Await(request, ok, got);
}

BOOL Connected(Request* request) {
  BOOL connected = TRUE;
  if (!request->Ecb->ServerSupportFunction(request->Ecb->ConnID, HSE_REQ_IS_CONNECTED, &connected,
                                           nullptr, nullptr)) {
    return 2;  // the host does not answer
  }
  return connected;
}

void Head(Request* request, long length) {
  std::string headers = "Content-Type: application/octet-stream\r\n";
  if (length >= 0) headers += "Content-Length: " + std::to_string(length) + "\r\n";
  headers += "\r\n";
  HSE_SEND_HEADER_EX_INFO info;
  memset(&info, 0, sizeof info);
  info.pszStatus = "200 OK";
  info.cchStatus = 6;
  info.pszHeader = headers.c_str();
  info.cchHeader = static_cast<DWORD>(headers.size());
  info.fKeepConn = length >= 0;
  request->Ecb->ServerSupportFunction(request->Ecb->ConnID, HSE_REQ_SEND_RESPONSE_HEADER_EX,
                                      &info, nullptr, nullptr);
}

// The reply; returns the result to end the session with.
DWORD Answer(Request* request) {
  EXTENSION_CONTROL_BLOCK* ecb = request->Ecb;
  uint64_t wrote = 0;
  DWORD error = 0;
  DWORD count = 0;
  const long piece = Number(ecb, "HTTP_X_PIECE", 4096);
  const long pause = Number(ecb, "HTTP_X_MS", request->Mode == "watch" ? 10000 : 0);
  std::vector<unsigned char> buffer(static_cast<size_t>(piece > 0 ? piece : 4096));
  std::string text;

  if (request->Mode == "echo") {
    Head(request, ecb->cbTotalBytes == 0xFFFFFFFFu ? -1 : static_cast<long>(ecb->cbTotalBytes));
    if (ecb->cbAvailable > 0) {
      error = Write(request, ecb->lpbData, ecb->cbAvailable, &count);
      wrote += count;
    }
    uint64_t read = ecb->cbAvailable;
    while (error == 0 && read < ecb->cbTotalBytes) {
      error = Read(request, buffer.data(), static_cast<DWORD>(buffer.size()), &count);
      if (error != 0 || count == 0) break;
      read += count;
      error = Write(request, buffer.data(), count, &count);
      wrote += count;
    }
  } else if (request->Mode == "stream") {
    const long size = Number(ecb, "HTTP_X_SIZE", 0);
    Head(request, size);
    for (long at = 0; error == 0 && at < size;) {
      const long n = size - at < static_cast<long>(buffer.size()) ? size - at
                                                                   : static_cast<long>(buffer.size());
      for (long i = 0; i < n; ++i) buffer[i] = static_cast<unsigned char>((at + i) % 251);
      error = Write(request, buffer.data(), static_cast<DWORD>(n), &count);
      wrote += count;
      at += n;
      if (pause > 0) std::this_thread::sleep_for(std::chrono::milliseconds(pause));
    }
  } else if (request->Mode == "watch") {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(pause);
    while (Connected(request) == TRUE && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    text = "watched\n";
    error = Write(request, text.data(), static_cast<DWORD>(text.size()), &count);
    wrote += count;
  } else if (request->Mode == "twice") {
    // the client cannot have read the first write before the second call
    std::vector<unsigned char> first(static_cast<size_t>(Number(ecb, "HTTP_X_SIZE", 4 << 20)));
    for (size_t i = 0; i < first.size(); ++i) first[i] = static_cast<unsigned char>(i % 251);
    DWORD size = static_cast<DWORD>(first.size());
    Starting(request);
    const BOOL ok = ecb->WriteClient(ecb->ConnID, first.data(), &size, HSE_IO_ASYNC);
    DWORD second = 0;
    DWORD secondSize = 7;
    if (ok && !ecb->WriteClient(ecb->ConnID, const_cast<char*>("second\n"), &secondSize,
                                HSE_IO_ASYNC)) {
      second = GetLastError();
    }
    error = Await(request, ok, &count);
    wrote += count;
    text = "second write refused with " + std::to_string(second) + "\n";
    if (error == 0) error = Write(request, text.data(), static_cast<DWORD>(text.size()), &count);
    wrote += count;
  } else {
    text = "unknown mode\n";
    error = Write(request, text.data(), static_cast<DWORD>(text.size()), &count);
  }

  int onLoop, early;
  {
    std::lock_guard<std::mutex> hold(request->Lock);
    onLoop = request->OnLoop;
    early = request->Early;
  }
  fprintf(stderr, "async-module: %s wrote=%llu error=%u connected=%d on-loop=%d early=%d\n",
          request->Url.c_str(), static_cast<unsigned long long>(wrote),
          static_cast<unsigned>(error), static_cast<int>(Connected(request)), onLoop, early);
  return error == 0 ? HSE_STATUS_SUCCESS_AND_KEEP_CONN : HSE_STATUS_ERROR;
}

void Session(Request* request) {
  DWORD result = Answer(request);
  EXTENSION_CONTROL_BLOCK* ecb = request->Ecb;
  delete request;
  ecb->ServerSupportFunction(ecb->ConnID, HSE_REQ_DONE_WITH_SESSION, &result, nullptr, nullptr);
}

}  // namespace

EXPORT BOOL WINAPI GetExtensionVersion(HSE_VERSION_INFO* version) {
  version->dwExtensionVersion = (HSE_VERSION_MAJOR << 16) | HSE_VERSION_MINOR;
  strcpy(version->lpszExtensionDesc, "async test extension");
  return TRUE;
}

EXPORT DWORD WINAPI HttpExtensionProc(EXTENSION_CONTROL_BLOCK* ecb) {
  Request* request = new Request();
  request->Ecb = ecb;
  request->Url = Variable(ecb, "URL");
  request->Mode = Variable(ecb, "HTTP_X_MODE");
  request->Async = ecb->ServerSupportFunction(ecb->ConnID, HSE_REQ_IO_COMPLETION,
                                              reinterpret_cast<LPVOID>(Completion), nullptr,
                                              reinterpret_cast<LPDWORD>(request)) != FALSE;
  if (!request->Async) {
    const DWORD result = Answer(request);
    delete request;
    return result;
  }
  std::thread(Session, request).detach();
  return HSE_STATUS_PENDING;
}

EXPORT BOOL WINAPI TerminateExtension(DWORD) { return TRUE; }
