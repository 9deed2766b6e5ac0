// Composition of the HTTP/1.0 request for the target (HTTP/1.1 when its
// connection is kept) from what the channel tells about the client's
// request: the values are fetched once, the head (http/request_head.h) is
// measured, one block is allocated, and the head is written into it. A body
// whose length the web server does not know is read first, into a block that
// grows up to ChunkedBodyLimit and then takes the head in front of it. A
// body of announced length is read behind the head, or, when the caller
// streams it, left to the exchange, which sends it as it arrives. A method
// that is not an HTTP token composes nothing.
#include "forward/build_target_request.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include "common/text.h"
#include "forward/keep_alive.h"
#include "http/request_head.h"
#include "log/request_log.h"
#include "net/target_address.h"

namespace {

// The body length announced in CONTENT_LENGTH, as "%ld" reads it. No digits
// or a number that is not positive mean no body; a number beyond the 32-bit
// range stays beyond it (saturated at 64 bits), so that it is refused rather
// than cut.
int64_t ParseBodyLength(const char* text) {
  int64_t value = 0;
  if (text == nullptr || !ScanDecimal(text, &value)) return 0;
  return value > 0 ? value : 0;
}

void LogBodyEvent(FILE* log, const char* format, long long first, long long second) {
  if (log == nullptr) return;
  char line[128];
  snprintf(line, sizeof line, format, first, second);
  LogEvent(line, log);
}

// Whether head and body, with the NUL and the spare byte, stay within the
// signed 32-bit length of a composed request.
bool FitsOneBlock(size_t headLength, size_t bodyLength) {
  return static_cast<uint64_t>(headLength) + bodyLength + 2 <= static_cast<uint64_t>(INT32_MAX);
}

// Takes up to wanted body bytes at destination, in as many reads as the
// channel needs; returns how many arrived.
int32_t ReadAnnouncedBody(ForwardRequest* request, char* destination, int32_t wanted) {
  int32_t got = 0;
  while (got < wanted) {
    const int32_t n = request->ReadBody(destination + got, wanted - got);
    if (n <= 0 || n > wanted - got) break;
    got += n;
  }
  return got;
}

// The head alone, headLength bytes as measured, and a NUL: for a body that
// the caller sends as it arrives.
char* ComposeHeadAlone(const RequestHeadInputs& in, size_t headLength, int32_t* length,
                       ComposeFault* fault) {
  char* head = static_cast<char*>(malloc(headLength + 1));
  if (head == nullptr) {
    *fault = ComposeNoMemory;
    return nullptr;
  }
  const size_t written = WriteRequestHead(in, head);
  head[written] = '\0';
  *length = static_cast<int32_t>(written);
  return head;
}

// A body of announced length: the head measured, one block for head and
// body, the head written, the body read behind it. A body that ends early
// composes nothing.
char* ComposeAnnounced(ForwardRequest* request, RequestHeadInputs* in, int64_t announced,
                       int32_t* length, ComposeFault* fault, int64_t* streamed) {
  const size_t headLength = MeasureRequestHead(*in);
  if (streamed != nullptr && announced > WholeBodyLimit) {
    // The head alone: the body goes to the target as it arrives.
    char* head = ComposeHeadAlone(*in, headLength, length, fault);
    if (head != nullptr) *streamed = announced;
    return head;
  }
  const size_t room = static_cast<size_t>(announced);
  if (announced > INT32_MAX || !FitsOneBlock(headLength, room)) {
    *fault = ComposeBodyTooLarge;
    LogBodyEvent(request->Log, "Body too large: %lld bytes announced",
                 static_cast<long long>(announced), 0);
    return nullptr;
  }
  char* block = static_cast<char*>(malloc(headLength + room + 2));
  if (block == nullptr) {
    *fault = ComposeNoMemory;
    return nullptr;
  }
  const size_t written = WriteRequestHead(*in, block);
  const int32_t got = ReadAnnouncedBody(request, block + written, static_cast<int32_t>(room));
  if (static_cast<size_t>(got) < room) {
    free(block);
    *fault = ComposeBodyCutShort;
    LogBodyEvent(request->Log, "Body cut short: %lld of %lld bytes", static_cast<long long>(got),
                 static_cast<long long>(announced));
    return nullptr;
  }
  block[written + room] = '\0';
  *length = static_cast<int32_t>(written + room);
  return block;
}

const size_t FirstBodyCapacity = 64 * 1024;

// A body of unknown length: read until the channel gives no more, into a
// block that doubles up to one byte past ChunkedBodyLimit (that byte tells a
// body over the limit), then grown to take the head, which is measured with
// the length that arrived and written in front of the body.
char* ComposeUnknownLength(ForwardRequest* request, RequestHeadInputs* in, int32_t* length,
                           ComposeFault* fault, int64_t* streamed) {
  const ForwardSettings* settings = request->Settings;
  if (streamed != nullptr && settings->StreamChunkedUploads != 0 &&
      KeepsTargetConnections(settings)) {
    // An HTTP/1.1 target takes it chunked, as it arrives.
    in->ChunkedBody = true;
    char* head = ComposeHeadAlone(*in, MeasureRequestHead(*in), length, fault);
    if (head != nullptr) *streamed = StreamedChunked;
    return head;
  }
  size_t limit = settings->ChunkedBodyLimit;
  if (limit > static_cast<size_t>(INT32_MAX) - 1) limit = static_cast<size_t>(INT32_MAX) - 1;
  char* body = nullptr;
  size_t capacity = 0;
  size_t held = 0;
  for (;;) {
    if (held == capacity) {
      size_t next = capacity == 0 ? FirstBodyCapacity : capacity * 2;
      if (next > limit + 1) next = limit + 1;
      char* grown = static_cast<char*>(realloc(body, next));
      if (grown == nullptr) {
        free(body);
        *fault = ComposeNoMemory;
        return nullptr;
      }
      body = grown;
      capacity = next;
    }
    const int32_t n = request->ReadBody(body + held, static_cast<int32_t>(capacity - held));
    if (n == 0) break;
    if (n < 0 || static_cast<size_t>(n) > capacity - held) {
      free(body);
      *fault = ComposeBodyCutShort;
      LogBodyEvent(request->Log, "Body cut short: the client failed after %lld bytes",
                   static_cast<long long>(held), 0);
      return nullptr;
    }
    held += static_cast<size_t>(n);
    if (held > limit) {
      free(body);
      *fault = ComposeBodyTooLarge;
      LogBodyEvent(request->Log, "Body too large: more than %lld bytes",
                   static_cast<long long>(limit), 0);
      return nullptr;
    }
  }

  in->BodyLength = static_cast<int64_t>(held);
  const size_t headLength = MeasureRequestHead(*in);
  if (!FitsOneBlock(headLength, held)) {
    free(body);
    *fault = ComposeBodyTooLarge;
    return nullptr;
  }
  char* block = static_cast<char*>(realloc(body, headLength + held + 2));
  if (block == nullptr) {
    free(body);
    *fault = ComposeNoMemory;
    return nullptr;
  }
  memmove(block + headLength, block, held);
  const size_t written = WriteRequestHead(*in, block);
  block[written + held] = '\0';
  *length = static_cast<int32_t>(written + held);
  return block;
}

}  // namespace

char* BuildTargetRequest(ForwardRequest* request, RequestMode mode, int32_t* length,
                         ComposeFault* fault, int64_t* streamed) {
  const ForwardSettings* const settings = request->Settings;
  ComposeFault unused;
  if (fault == nullptr) fault = &unused;
  *fault = ComposeOk;
  *length = 0;
  if (streamed != nullptr) *streamed = 0;
  if (mode != ModeEcho && mode != ModeTargetTest) mode = ModeForward;

  RequestHeadInputs in = {};
  in.Http11 = KeepsTargetConnections(settings);
  in.HideCredentials = mode == ModeEcho;
  in.DropContentType = mode == ModeTargetTest;
  in.XForwarded = settings->XForwarded != 0;
  in.PreserveHost = settings->PreserveHost != 0;
  if (settings->Affinity == AffinityCookie) in.DropCookie = settings->AffinityCookieName;
  char host[SettingsTextSize + 2];
  FormatHost(settings->TargetServer, host, sizeof host);
  in.TargetHost = host;
  in.TargetPort = settings->TargetPort;
  char* method = nullptr;
  char* path = nullptr;
  char* query = nullptr;
  int64_t announced = 0;
  bool unknownLength = false;

  if (mode == ModeTargetTest) {
    method = strdup("GET");
    path = strdup("/");
  } else {
    char* contentLength = request->GetVariable("CONTENT_LENGTH");
    announced = ParseBodyLength(contentLength);
    request->FreeVariable(contentLength);
    unknownLength = announced == 0 && request->BodyLengthUnknown();
    method = request->GetVariable("REQUEST_METHOD");
    path = request->GetVariable("PATH_INFO");
    query = request->GetVariable("QUERY_STRING");
    if (query != nullptr && query[0] == '\0') {
      request->FreeVariable(query);
      query = nullptr;
    }
  }
  in.Method = method;
  in.Path = path;
  in.Query = query;
  in.HasBody = announced > 0 || unknownLength;
  in.BodyLength = announced > 0 && (streamed != nullptr || announced <= INT32_MAX) ? announced : 0;

  // Each value is fetched once and serves both passes, so the writing pass
  // writes exactly what the counting pass measured.
  char* raw = nullptr;
  char* rows[HeaderVariableCount] = {};
  char* fetched[5] = {};
  char* block = nullptr;
  if (!IsHttpToken(method)) {
    *fault = ComposeBadMethod;
  } else {
    if (settings->PassHeaders == PassHeadersAll) raw = request->GetVariable("ALL_RAW");
    in.PassAll = raw != nullptr;
    in.RawHeaders = raw;
    if (!in.PassAll) {
      for (int i = 0; i < HeaderVariableCount; ++i) {
        const char* variable = HeaderVariableTable[i].VariableName;
        if (strcmp(variable, "CONTENT_LENGTH") == 0) continue;
        if (strcmp(variable, "CONTENT_TYPE") == 0 && !in.HasBody) continue;
        in.Rows[i] = rows[i] = request->GetVariable(variable);
      }
      in.Connection = fetched[0] = request->GetVariable("HTTP_CONNECTION");
    }
    NoteConnectionNames(&in);
    if (settings->XForwarded != 0) {
      in.ForwardedFor = fetched[1] = request->GetVariable("HTTP_X_FORWARDED_FOR");
      in.RemoteAddress = fetched[2] = request->GetVariable("REMOTE_ADDR");
      in.Https = fetched[3] = request->GetVariable("HTTPS");
    }
    if (settings->XForwarded != 0 || settings->PreserveHost != 0) {
      in.ClientHost = fetched[4] = request->GetVariable("HTTP_HOST");
    }

    block = unknownLength ? ComposeUnknownLength(request, &in, length, fault, streamed)
                          : ComposeAnnounced(request, &in, announced, length, fault, streamed);
  }

  for (char* value : rows) request->FreeVariable(value);
  for (char* value : fetched) request->FreeVariable(value);
  request->FreeVariable(raw);
  request->FreeVariable(method);
  request->FreeVariable(path);
  request->FreeVariable(query);
  return block;
}
