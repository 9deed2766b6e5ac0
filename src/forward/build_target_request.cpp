// Composition of the HTTP/1.0 request for the target (HTTP/1.1 when its
// connection is kept): a counting pass that measures the head exactly, one
// allocation, and a writing pass over the same inputs and decisions. Both
// passes run the one head emitter, which counts when its sink has no
// destination and writes when it has one, so they cannot disagree. A body
// whose length the web server does not know is read first, into a block that
// grows up to ChunkedBodyLimit and then takes the head in front of it. A
// body of announced length is read behind the head, or, when the caller
// streams it, left to the exchange, which sends it as it arrives.
//
// Outside input cannot change the shape of the request: the decoded path is
// percent-encoded where a byte cannot stand in a request target, the query
// likewise for control bytes, blanks and 8-bit bytes, header values lose their
// line breaks, a header name that is not an HTTP token is dropped, no
// hop-by-hop header reaches the target, Content-Length is the module's own
// count of the body bytes it sends, and a method that is not an HTTP token
// composes nothing.
#include "forward/build_target_request.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_set>

#include "common/text.h"
#include "forward/affinity_cookie.h"
#include "forward/header_table.h"
#include "forward/keep_alive.h"
#include "log/request_log.h"

namespace {

// Bytes that stand in a request line only percent-encoded.
enum EncodeSet { EncodePath, EncodeQuery };

bool NeedsEncoding(unsigned char c, EncodeSet set) {
  if (c <= 0x20 || c >= 0x7F) return true;
  return set == EncodePath && (c == '%' || c == '?' || c == '#');
}

// A run of bytes inside a text that stays alive for the whole composition.
struct Span {
  const char* Data;
  size_t Length;
};

Span SpanOf(const char* text) { return Span{text, strlen(text)}; }

bool Present(const char* text) { return text != nullptr && text[0] != '\0'; }

bool IsToken(Span text) {
  if (text.Length == 0) return false;
  for (size_t i = 0; i < text.Length; ++i) {
    if (!IsTokenByte(static_cast<unsigned char>(text.Data[i]))) return false;
  }
  return true;
}

// Field names compare without regard to case and with "_" read as "-": web
// servers map both to the same server variable, and a lenient target may
// read one as the other.
unsigned char FieldNameByte(char c) {
  if (c == '_') return '-';
  return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + 0x20) : static_cast<unsigned char>(c);
}

bool SameFieldName(Span a, Span b) {
  if (a.Length != b.Length) return false;
  for (size_t i = 0; i < a.Length; ++i) {
    if (FieldNameByte(a.Data[i]) != FieldNameByte(b.Data[i])) return false;
  }
  return true;
}

template <size_t N>
bool IsOneOf(Span name, const char* const (&names)[N]) {
  for (const char* candidate : names) {
    if (SameFieldName(name, SpanOf(candidate))) return true;
  }
  return false;
}

// Headers that describe the client's connection rather than the request.
const char* const HopByHopNames[] = {"Connection", "Keep-Alive",        "Proxy-Connection",
                                     "TE",         "Trailer",           "Transfer-Encoding",
                                     "Upgrade",    "Expect"};
// Headers the module always writes itself.
const char* const OwnNames[] = {"Host", "Content-Length"};
// Headers the module writes itself with XForwarded=1.
const char* const ForwardedNames[] = {"X-Forwarded-For", "X-Forwarded-Proto", "X-Forwarded-Host"};
// Headers whose values the echo page shows as their length only.
const char* const CredentialNames[] = {"Cookie", "Authorization", "Proxy-Authorization"};

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// A field name as it compares: "A" to "Z" folded, "_" read as "-".
std::string FoldedFieldName(Span name) {
  std::string folded(name.Data, name.Length);
  for (char& c : folded) c = static_cast<char>(FieldNameByte(c));
  return folded;
}

// Adds the names of a comma-separated list (a Connection value), folded.
void AddListedNames(Span list, std::unordered_set<std::string>* names) {
  size_t at = 0;
  while (at < list.Length) {
    size_t end = at;
    while (end < list.Length && list.Data[end] != ',') ++end;
    size_t first = at, last = end;
    while (first < last && IsBlank(list.Data[first])) ++first;
    while (last > first && IsBlank(list.Data[last - 1])) --last;
    if (last > first) names->insert(FoldedFieldName(Span{list.Data + first, last - first}));
    at = end + 1;
  }
}

// One header of an ALL_RAW text: "Name: value" lines ending in LF or CR LF.
// A line that begins with a blank or a tab continues the one before (the line
// break stays in the value and turns into blanks on the way out); a line
// without a colon is skipped. The value is taken without the blanks around it.
struct RawHeader {
  Span Name;
  Span Value;
};

// A plain scan: strchr may measure the whole rest of the text on each call
// (sanitizer builds do), which makes many short lines cost quadratic time.
const char* LineEnd(const char* at) {
  while (*at != '\0' && *at != '\n') ++at;
  return at;
}

bool NextRawHeader(const char** cursor, RawHeader* header) {
  const char* at = *cursor;
  while (*at != '\0') {
    const char* const start = at;
    const char* end = LineEnd(at);
    at = *end != '\0' ? end + 1 : end;
    while (IsBlank(*at)) {
      end = LineEnd(at);
      at = *end != '\0' ? end + 1 : end;
    }
    const char* colon = static_cast<const char*>(memchr(start, ':', static_cast<size_t>(end - start)));
    if (colon == nullptr) continue;
    const char* first = colon + 1;
    const char* last = end;
    while (first < last && (IsBlank(*first) || *first == '\r' || *first == '\n')) ++first;
    while (last > first && (IsBlank(last[-1]) || last[-1] == '\r' || last[-1] == '\n')) --last;
    header->Name = Span{start, static_cast<size_t>(colon - start)};
    header->Value = Span{first, static_cast<size_t>(last - first)};
    *cursor = at;
    return true;
  }
  *cursor = at;
  return false;
}

// Everything the head is made of, taken once and shared by both passes.
struct HeadInputs {
  RequestMode Mode;
  const ForwardSettings* Settings;
  const char* Method;
  const char* Path;   // nullptr: "/"
  const char* Query;  // nullptr: no "?"
  bool PassAll;             // the client's headers from RawHeaders, else the table
  const char* RawHeaders;   // ALL_RAW
  char* Rows[HeaderVariableCount];  // the table's values; nullptr: row left out
  // The names the client's Connection headers list, folded: such headers
  // are meant for the gateway alone. Gathered once, so that a request of
  // many headers costs time in proportion to its size.
  std::unordered_set<std::string> ConnectionNamed;
  bool HasBody;             // the module writes Content-Length
  bool ChunkedBody;         // ... or, for a body streamed without a length, chunked coding
  int64_t BodyLength;
  const char* ForwardedFor;  // HTTP_X_FORWARDED_FOR
  const char* RemoteAddress;
  const char* Https;
  const char* ClientHost;  // HTTP_HOST
};

// Whether a Connection header of the client names name.
bool NamedByConnection(const HeadInputs& in, Span name) {
  return !in.ConnectionNamed.empty() && in.ConnectionNamed.count(FoldedFieldName(name)) != 0;
}

// The names listed by the Connection headers of ALL_RAW.
void GatherConnectionNames(const char* raw, std::unordered_set<std::string>* names) {
  const char* cursor = raw;
  RawHeader header;
  while (NextRawHeader(&cursor, &header)) {
    if (SameFieldName(header.Name, SpanOf("Connection"))) AddListedNames(header.Value, names);
  }
}

// Whether a header of ALL_RAW goes to the target.
bool PassesClientHeader(const HeadInputs& in, Span name) {
  if (!IsToken(name) || IsOneOf(name, HopByHopNames) || IsOneOf(name, OwnNames)) return false;
  if (in.Settings->XForwarded != 0 && IsOneOf(name, ForwardedNames)) return false;
  if (in.Mode == ModeTargetTest && SameFieldName(name, SpanOf("Content-Type"))) return false;
  return !NamedByConnection(in, name);
}

// Where the emitters put their bytes: with no destination they only count.
struct Sink {
  char* Out;
  size_t Length;
};

void PutBytes(Sink* sink, const char* bytes, size_t length) {
  if (sink->Out != nullptr) memcpy(sink->Out + sink->Length, bytes, length);
  sink->Length += length;
}

void PutText(Sink* sink, const char* text) { PutBytes(sink, text, strlen(text)); }

void PutEncoded(Sink* sink, const char* text, EncodeSet set) {
  static const char Hex[] = "0123456789ABCDEF";
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p != '\0'; ++p) {
    if (NeedsEncoding(*p, set)) {
      const char escape[3] = {'%', Hex[*p >> 4], Hex[*p & 0x0F]};
      PutBytes(sink, escape, 3);
    } else {
      PutBytes(sink, reinterpret_cast<const char*>(p), 1);
    }
  }
}

// A header value with every CR and LF turned into a blank.
void PutFieldValue(Sink* sink, Span value) {
  if (sink->Out != nullptr) {
    char* out = sink->Out + sink->Length;
    for (size_t i = 0; i < value.Length; ++i) {
      out[i] = (value.Data[i] == '\r' || value.Data[i] == '\n') ? ' ' : value.Data[i];
    }
  }
  sink->Length += value.Length;
}

void PutNumber(Sink* sink, const char* format, long value) {
  char text[48];
  const int length = snprintf(text, sizeof text, format, value);
  PutBytes(sink, text, static_cast<size_t>(length > 0 ? length : 0));
}

// "METHOD path[?query] HTTP/1.0\r\n", or HTTP/1.1 on a connection to the
// target that is kept.
void EmitRequestLine(Sink* sink, const HeadInputs& in) {
  PutText(sink, in.Method);
  PutText(sink, " ");
  if (in.Path != nullptr) {
    PutEncoded(sink, in.Path, EncodePath);
  } else {
    PutText(sink, "/");
  }
  if (in.Query != nullptr) {
    PutText(sink, "?");
    PutEncoded(sink, in.Query, EncodeQuery);
  }
  PutText(sink, KeepsTargetConnections(in.Settings) ? " HTTP/1.1\r\n" : " HTTP/1.0\r\n");
}

// "Name: value\r\n"; on the echo page a credential's value shows as its
// length only. With Affinity=Cookie the module's own cookie is not passed
// on (a Cookie line of nothing else, not at all).
void EmitHeaderLine(Sink* sink, const HeadInputs& in, Span name, Span value) {
  std::string kept;
  if (in.Settings->Affinity == AffinityCookie && SameFieldName(name, SpanOf("Cookie"))) {
    kept.resize(2 * value.Length + 1);
    const int64_t length =
        StripCookie(value.Data, value.Length, in.Settings->AffinityCookieName, &kept[0]);
    if (length == 0) return;
    if (length > 0) value = Span{kept.data(), static_cast<size_t>(length)};
  }
  PutBytes(sink, name.Data, name.Length);
  PutText(sink, ": ");
  if (in.Mode == ModeEcho && IsOneOf(name, CredentialNames)) {
    PutNumber(sink, "(%ld bytes hidden)", static_cast<long>(value.Length));
  } else {
    PutFieldValue(sink, value);
  }
  PutText(sink, "\r\n");
}

void EmitContentLength(Sink* sink, const HeadInputs& in) {
  if (in.ChunkedBody) {
    PutText(sink, "Transfer-Encoding: chunked\r\n");
    return;
  }
  char text[48];
  const int length = snprintf(text, sizeof text, "Content-Length: %lld\r\n",
                              static_cast<long long>(in.BodyLength));
  PutBytes(sink, text, static_cast<size_t>(length > 0 ? length : 0));
}

// The table's rows in table order. The Content-Length row carries the
// module's own count, so a Connection header cannot remove it.
void EmitTableRows(Sink* sink, const HeadInputs& in) {
  for (int i = 0; i < HeaderVariableCount; ++i) {
    const HeaderVariable& row = HeaderVariableTable[i];
    if (strcmp(row.VariableName, "CONTENT_LENGTH") == 0) {
      if (in.HasBody) EmitContentLength(sink, in);
      continue;
    }
    if (in.Rows[i] == nullptr) continue;
    const Span name = SpanOf(row.HeaderName);
    if (NamedByConnection(in, name)) continue;
    EmitHeaderLine(sink, in, name, SpanOf(in.Rows[i]));
  }
}

// The client's headers in the order it sent them, then Content-Length.
void EmitClientHeaders(Sink* sink, const HeadInputs& in) {
  const char* cursor = in.RawHeaders;
  RawHeader header;
  while (NextRawHeader(&cursor, &header)) {
    if (PassesClientHeader(in, header.Name)) EmitHeaderLine(sink, in, header.Name, header.Value);
  }
  if (in.HasBody) EmitContentLength(sink, in);
}

// X-Forwarded-For (the client's chain, then the client's address),
// X-Forwarded-Proto and X-Forwarded-Host.
void EmitForwarded(Sink* sink, const HeadInputs& in) {
  if (Present(in.ForwardedFor) || in.RemoteAddress != nullptr) {
    PutText(sink, "X-Forwarded-For: ");
    if (Present(in.ForwardedFor)) {
      PutFieldValue(sink, SpanOf(in.ForwardedFor));
      if (in.RemoteAddress != nullptr) PutText(sink, ", ");
    }
    if (in.RemoteAddress != nullptr) PutFieldValue(sink, SpanOf(in.RemoteAddress));
    PutText(sink, "\r\n");
  }
  const bool https = in.Https != nullptr && EqualsNoCase(in.Https, "on");
  PutText(sink, https ? "X-Forwarded-Proto: https\r\n" : "X-Forwarded-Proto: http\r\n");
  if (Present(in.ClientHost)) {
    EmitHeaderLine(sink, in, SpanOf("X-Forwarded-Host"), SpanOf(in.ClientHost));
  }
}

// The Host line: the target's name and port (the port left out when it is
// 80), or the client's Host with PreserveHost=1; the echo shows it as the
// target will receive it.
void EmitHost(Sink* sink, const HeadInputs& in) {
  if (in.Settings->PreserveHost != 0 && Present(in.ClientHost)) {
    EmitHeaderLine(sink, in, SpanOf("Host"), SpanOf(in.ClientHost));
    return;
  }
  char host[SettingsTextSize + 2];
  FormatHost(in.Settings->TargetServer, host, sizeof host);
  PutText(sink, "Host: ");
  PutText(sink, host);
  if (in.Settings->TargetPort != 80) PutNumber(sink, ":%ld", static_cast<long>(in.Settings->TargetPort));
  PutText(sink, "\r\n");
}

// The whole head: request line, header lines, blank line.
void EmitHead(Sink* sink, const HeadInputs& in) {
  EmitRequestLine(sink, in);
  if (in.PassAll) {
    EmitClientHeaders(sink, in);
  } else {
    EmitTableRows(sink, in);
  }
  if (in.Settings->XForwarded != 0) EmitForwarded(sink, in);
  EmitHost(sink, in);
  PutText(sink, "\r\n");
}

size_t MeasureHead(const HeadInputs& in) {
  Sink sink = {nullptr, 0};
  EmitHead(&sink, in);
  return sink.Length;
}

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
char* ComposeHeadAlone(const HeadInputs& in, size_t headLength, int32_t* length,
                       ComposeFault* fault) {
  char* head = static_cast<char*>(malloc(headLength + 1));
  if (head == nullptr) {
    *fault = ComposeNoMemory;
    return nullptr;
  }
  Sink sink = {head, 0};
  EmitHead(&sink, in);
  head[sink.Length] = '\0';
  *length = static_cast<int32_t>(sink.Length);
  return head;
}

// A body of announced length: the head measured, one block for head and
// body, the head written, the body read behind it. A body that ends early
// composes nothing.
char* ComposeAnnounced(ForwardRequest* request, HeadInputs* in, int64_t announced,
                       int32_t* length, ComposeFault* fault, int64_t* streamed) {
  const size_t headLength = MeasureHead(*in);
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
  Sink sink = {block, 0};
  EmitHead(&sink, *in);
  const int32_t got = ReadAnnouncedBody(request, block + sink.Length, static_cast<int32_t>(room));
  if (static_cast<size_t>(got) < room) {
    free(block);
    *fault = ComposeBodyCutShort;
    LogBodyEvent(request->Log, "Body cut short: %lld of %lld bytes", static_cast<long long>(got),
                 static_cast<long long>(announced));
    return nullptr;
  }
  block[sink.Length + room] = '\0';
  *length = static_cast<int32_t>(sink.Length + room);
  return block;
}

const size_t FirstBodyCapacity = 64 * 1024;

// A body of unknown length: read until the channel gives no more, into a
// block that doubles up to one byte past ChunkedBodyLimit (that byte tells a
// body over the limit), then grown to take the head, which is measured with
// the length that arrived and written in front of the body.
char* ComposeUnknownLength(ForwardRequest* request, HeadInputs* in, int32_t* length,
                           ComposeFault* fault, int64_t* streamed) {
  const ForwardSettings* settings = in->Settings;
  if (streamed != nullptr && settings->StreamChunkedUploads != 0 &&
      KeepsTargetConnections(settings)) {
    // An HTTP/1.1 target takes it chunked, as it arrives.
    in->ChunkedBody = true;
    char* head = ComposeHeadAlone(*in, MeasureHead(*in), length, fault);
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
  const size_t headLength = MeasureHead(*in);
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
  Sink sink = {block, 0};
  EmitHead(&sink, *in);
  block[sink.Length + held] = '\0';
  *length = static_cast<int32_t>(sink.Length + held);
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

  HeadInputs in = {};
  in.Mode = mode;
  in.Settings = settings;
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
  char* fetched[5] = {};
  char* block = nullptr;
  if (method == nullptr || !IsToken(SpanOf(method))) {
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
        in.Rows[i] = request->GetVariable(variable);
      }
      fetched[0] = request->GetVariable("HTTP_CONNECTION");
      if (fetched[0] != nullptr) AddListedNames(SpanOf(fetched[0]), &in.ConnectionNamed);
    } else {
      GatherConnectionNames(raw, &in.ConnectionNamed);
    }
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

  for (char* value : in.Rows) request->FreeVariable(value);
  for (char* value : fetched) request->FreeVariable(value);
  request->FreeVariable(raw);
  request->FreeVariable(method);
  request->FreeVariable(path);
  request->FreeVariable(query);
  return block;
}
