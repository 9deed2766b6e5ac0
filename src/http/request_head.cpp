// The head of the request for the target, composed from plain inputs:
// bytes in, bytes out, no I/O. A counting pass measures the head exactly and
// a writing pass writes it; both run the one emitter, so they cannot
// disagree.
//
// Outside input cannot change the shape of the request: the decoded path is
// percent-encoded where a byte cannot stand in a request target, the query
// likewise for control bytes, blanks and 8-bit bytes, header values lose their
// line breaks, a header name that is not an HTTP token is dropped, no
// hop-by-hop header reaches the target, and Content-Length is the caller's
// own count of the body bytes it sends.
#include "http/request_head.h"

#include <cstdio>
#include <cstring>

#include "common/text.h"
#include "http/cookie_header.h"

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

// Whether a Connection header of the client names name.
bool NamedByConnection(const RequestHeadInputs& in, Span name) {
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
bool PassesClientHeader(const RequestHeadInputs& in, Span name) {
  if (!IsToken(name) || IsOneOf(name, HopByHopNames) || IsOneOf(name, OwnNames)) return false;
  if (in.XForwarded && IsOneOf(name, ForwardedNames)) return false;
  if (in.DropContentType && SameFieldName(name, SpanOf("Content-Type"))) return false;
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
void EmitRequestLine(Sink* sink, const RequestHeadInputs& in) {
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
  PutText(sink, in.Http11 ? " HTTP/1.1\r\n" : " HTTP/1.0\r\n");
}

// "Name: value\r\n"; on the echo page a credential's value shows as its
// length only. A cookie to drop is taken out of a Cookie line, and a line
// of nothing else is left out.
void EmitHeaderLine(Sink* sink, const RequestHeadInputs& in, Span name, Span value) {
  std::string kept;
  if (in.DropCookie != nullptr && SameFieldName(name, SpanOf("Cookie"))) {
    kept.resize(2 * value.Length + 1);
    const int64_t length = StripCookie(value.Data, value.Length, in.DropCookie, &kept[0]);
    if (length == 0) return;
    if (length > 0) value = Span{kept.data(), static_cast<size_t>(length)};
  }
  PutBytes(sink, name.Data, name.Length);
  PutText(sink, ": ");
  if (in.HideCredentials && IsOneOf(name, CredentialNames)) {
    PutNumber(sink, "(%ld bytes hidden)", static_cast<long>(value.Length));
  } else {
    PutFieldValue(sink, value);
  }
  PutText(sink, "\r\n");
}

void EmitContentLength(Sink* sink, const RequestHeadInputs& in) {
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
void EmitTableRows(Sink* sink, const RequestHeadInputs& in) {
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
void EmitClientHeaders(Sink* sink, const RequestHeadInputs& in) {
  const char* cursor = in.RawHeaders;
  RawHeader header;
  while (NextRawHeader(&cursor, &header)) {
    if (PassesClientHeader(in, header.Name)) EmitHeaderLine(sink, in, header.Name, header.Value);
  }
  if (in.HasBody) EmitContentLength(sink, in);
}

// X-Forwarded-For (the client's chain, then the client's address),
// X-Forwarded-Proto and X-Forwarded-Host.
void EmitForwarded(Sink* sink, const RequestHeadInputs& in) {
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
void EmitHost(Sink* sink, const RequestHeadInputs& in) {
  if (in.PreserveHost && Present(in.ClientHost)) {
    EmitHeaderLine(sink, in, SpanOf("Host"), SpanOf(in.ClientHost));
    return;
  }
  PutText(sink, "Host: ");
  PutText(sink, in.TargetHost);
  if (in.TargetPort != 80) PutNumber(sink, ":%ld", static_cast<long>(in.TargetPort));
  PutText(sink, "\r\n");
}

// The whole head: request line, header lines, blank line.
void EmitHead(Sink* sink, const RequestHeadInputs& in) {
  EmitRequestLine(sink, in);
  if (in.PassAll) {
    EmitClientHeaders(sink, in);
  } else {
    EmitTableRows(sink, in);
  }
  if (in.XForwarded) EmitForwarded(sink, in);
  EmitHost(sink, in);
  PutText(sink, "\r\n");
}

}  // namespace

void NoteConnectionNames(RequestHeadInputs* in) {
  in->ConnectionNamed.clear();
  if (in->PassAll) {
    GatherConnectionNames(in->RawHeaders, &in->ConnectionNamed);
  } else if (in->Connection != nullptr) {
    AddListedNames(SpanOf(in->Connection), &in->ConnectionNamed);
  }
}

bool IsHttpToken(const char* text) { return text != nullptr && IsToken(SpanOf(text)); }

size_t MeasureRequestHead(const RequestHeadInputs& in) {
  Sink sink = {nullptr, 0};
  EmitHead(&sink, in);
  return sink.Length;
}

size_t WriteRequestHead(const RequestHeadInputs& in, char* out) {
  Sink sink = {out, 0};
  EmitHead(&sink, in);
  return sink.Length;
}
