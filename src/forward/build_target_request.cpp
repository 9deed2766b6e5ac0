// Composition of the HTTP/1.0 request for the target: a counting pass that
// measures the header part exactly, one allocation, and a writing pass over
// the same inputs and decisions. Every piece is produced by one emitter that
// counts when given no destination and writes when given one, so both passes
// agree.
//
// Outside input cannot change the shape of the request: the decoded path is
// percent-encoded where a byte cannot stand in a request target, the query
// likewise for control bytes, blanks and 8-bit bytes, header values lose their
// line breaks, and a method that is not an HTTP token composes nothing.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/text.h"
#include "forward/header_table.h"
#include "request/forward_request.h"

namespace {

// Bytes that stand in a request line only percent-encoded.
enum EncodeSet { EncodePath, EncodeQuery };

bool NeedsEncoding(unsigned char c, EncodeSet set) {
  if (c <= 0x20 || c >= 0x7F) return true;
  return set == EncodePath && (c == '%' || c == '?' || c == '#');
}

// The token characters of HTTP field names and methods.
bool IsTokenChar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return c != '\0' && strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

bool IsToken(const char* text) {
  if (*text == '\0') return false;
  for (; *text != '\0'; ++text) {
    if (!IsTokenChar(static_cast<unsigned char>(*text))) return false;
  }
  return true;
}

// Each emitter returns the number of bytes of its piece and writes them at
// out unless out is nullptr.
size_t EmitBytes(char* out, const char* bytes, size_t length) {
  if (out != nullptr) memcpy(out, bytes, length);
  return length;
}

size_t EmitText(char* out, const char* text) { return EmitBytes(out, text, strlen(text)); }

size_t EmitEncoded(char* out, const char* text, EncodeSet set) {
  static const char Hex[] = "0123456789ABCDEF";
  size_t length = 0;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p != '\0'; ++p) {
    if (NeedsEncoding(*p, set)) {
      if (out != nullptr) {
        out[length] = '%';
        out[length + 1] = Hex[*p >> 4];
        out[length + 2] = Hex[*p & 0x0F];
      }
      length += 3;
    } else {
      if (out != nullptr) out[length] = static_cast<char>(*p);
      length += 1;
    }
  }
  return length;
}

// A header value with every CR and LF turned into a blank.
size_t EmitFieldValue(char* out, const char* value) {
  const size_t length = strlen(value);
  if (out != nullptr) {
    for (size_t i = 0; i < length; ++i) {
      out[i] = (value[i] == '\r' || value[i] == '\n') ? ' ' : value[i];
    }
  }
  return length;
}

// "METHOD path[?query] HTTP/1.0\r\n"
size_t EmitRequestLine(char* out, const char* method, const char* path, const char* query) {
  size_t length = EmitText(out, method);
  length += EmitText(out ? out + length : nullptr, " ");
  length += path != nullptr ? EmitEncoded(out ? out + length : nullptr, path, EncodePath)
                            : EmitText(out ? out + length : nullptr, "/");
  if (query != nullptr) {
    length += EmitText(out ? out + length : nullptr, "?");
    length += EmitEncoded(out ? out + length : nullptr, query, EncodeQuery);
  }
  length += EmitText(out ? out + length : nullptr, " HTTP/1.0\r\n");
  return length;
}

// "Name: value\r\n"
size_t EmitHeaderLine(char* out, const char* name, const char* value) {
  size_t length = EmitText(out, name);
  length += EmitText(out ? out + length : nullptr, ": ");
  length += EmitFieldValue(out ? out + length : nullptr, value);
  length += EmitText(out ? out + length : nullptr, "\r\n");
  return length;
}

// "Host: server[:port]\r\n", the port left out when it is 80.
size_t EmitTargetHost(char* out, const ForwardSettings* settings) {
  char line[SettingsTextSize + 32];
  int length;
  if (settings->TargetPort == 80) {
    length = snprintf(line, sizeof line, "Host: %s\r\n", settings->TargetServer);
  } else {
    length = snprintf(line, sizeof line, "Host: %s:%ld\r\n", settings->TargetServer,
                      static_cast<long>(settings->TargetPort));
  }
  return EmitBytes(out, line, static_cast<size_t>(length));
}

// Whether a row of the header table goes into the request.
bool IncludeRow(const HeaderVariable& row, RequestMode mode, int32_t bodyLength) {
  if (strcmp(row.VariableName, "CONTENT_LENGTH") == 0 ||
      strcmp(row.VariableName, "CONTENT_TYPE") == 0) {
    return bodyLength != 0;
  }
  if (strcmp(row.VariableName, "SERVER_NAME") == 0) return mode == ModeEcho;
  return true;
}

// The body length announced in CONTENT_LENGTH, as "%ld" reads it; a number
// beyond the signed 32-bit range counts as not positive, so no body is read.
int32_t ParseBodyLength(const char* text) {
  int64_t value = 0;
  bool overflow = false;
  if (!ScanDecimal(text, &value, &overflow)) return 0;
  if (overflow || value > INT32_MAX || value < INT32_MIN) return -1;
  return static_cast<int32_t>(value);
}

}  // namespace

// Composes the request; returns a malloc block (header part, body bytes read,
// then a NUL that is not counted) and sets *length, or nullptr with 0.
char* ForwardRequest::BuildTargetRequest(RequestMode mode, int32_t* length) {
  *length = 0;
  if (mode != ModeEcho && mode != ModeTargetTest) mode = ModeForward;

  char* method = nullptr;
  char* path = nullptr;
  char* query = nullptr;
  char* block = nullptr;
  int32_t bodyLength = 0;

  if (mode == ModeTargetTest) {
    method = strdup("GET");
    path = strdup("/");
  } else {
    char* contentLength = GetVariable("CONTENT_LENGTH");
    if (contentLength != nullptr) {
      bodyLength = ParseBodyLength(contentLength);
      FreeVariable(contentLength);
    }
    method = GetVariable("REQUEST_METHOD");
    path = GetVariable("PATH_INFO");
    query = GetVariable("QUERY_STRING");
    if (query != nullptr && query[0] == '\0') {
      FreeVariable(query);
      query = nullptr;
    }
  }

  // Each row's value is fetched once, only for rows the request includes,
  // and serves both passes, so the writing pass writes exactly what the
  // counting pass measured.
  char* values[HeaderVariableCount] = {};
  if (method != nullptr && IsToken(method)) {
    for (int i = 0; i < HeaderVariableCount; ++i) {
      if (IncludeRow(HeaderVariableTable[i], mode, bodyLength)) {
        values[i] = GetVariable(HeaderVariableTable[i].VariableName);
      }
    }

    // Counting pass.
    size_t headerLength = EmitRequestLine(nullptr, method, path, query);
    for (int i = 0; i < HeaderVariableCount; ++i) {
      if (values[i] != nullptr) {
        headerLength += EmitHeaderLine(nullptr, HeaderVariableTable[i].HeaderName, values[i]);
      }
    }
    if (mode != ModeEcho) headerLength += EmitTargetHost(nullptr, Settings);
    headerLength += 2;

    const size_t bodyRoom = bodyLength > 0 ? static_cast<size_t>(bodyLength) : 0;
    if (headerLength + bodyRoom <= static_cast<size_t>(INT32_MAX)) {
      block = static_cast<char*>(malloc(headerLength + bodyRoom + 2));
    }
    if (block != nullptr) {
      // Writing pass.
      size_t written = EmitRequestLine(block, method, path, query);
      for (int i = 0; i < HeaderVariableCount; ++i) {
        if (values[i] != nullptr) {
          written += EmitHeaderLine(block + written, HeaderVariableTable[i].HeaderName, values[i]);
        }
      }
      if (mode != ModeEcho) written += EmitTargetHost(block + written, Settings);
      written += EmitText(block + written, "\r\n");

      int32_t bodyRead = 0;
      if (bodyLength > 0) {
        bodyRead = ReadBody(block + written, bodyLength);
        if (bodyRead < 0 || bodyRead > bodyLength) bodyRead = 0;
      }
      block[written + static_cast<size_t>(bodyRead)] = '\0';
      *length = static_cast<int32_t>(written) + bodyRead;
    }
  }

  for (char* value : values) FreeVariable(value);
  FreeVariable(method);
  FreeVariable(path);
  FreeVariable(query);
  return block;
}
