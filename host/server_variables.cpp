#include "server_variables.h"

#include <civetweb.h>
#include <strings.h>

#include <cstdio>
#include <cstring>

static constexpr DWORD kErrorInvalidParameter = 87;

// Collects a value piece by piece into the caller's buffer, counting what
// does not fit, so that one pass both copies and measures.
struct ValueSink {
  char* Dest;
  size_t Capacity;
  size_t Length;
};

static void Put(ValueSink* sink, std::string_view piece) {
  if (sink->Length + piece.size() <= sink->Capacity) {
    memcpy(sink->Dest + sink->Length, piece.data(), piece.size());
  }
  sink->Length += piece.size();
}

// The character of a header name as it appears in its variable name.
static char VariableChar(char c) {
  if (c == '-') return '_';
  return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

// Whether a header name, spelled as a variable ("-" as "_", upper case),
// equals suffix (compared without regard to case).
static bool HeaderMatches(const char* header, std::string_view suffix) {
  size_t i = 0;
  for (; header[i] != '\0'; ++i) {
    if (i >= suffix.size() || VariableChar(header[i]) != VariableChar(suffix[i])) return false;
  }
  return i == suffix.size();
}

// Whether a header is hidden from the extension. A name with an underscore
// would read as the dashed name once spelled as a variable ("Transfer_Encoding"
// as HTTP_TRANSFER_ENCODING), so such headers are dropped, as nginx does by
// default.
static bool HeaderHidden(const char* name) { return strchr(name, '_') != nullptr; }

// Puts the values of every header named like suffix, joined with ", " (a
// repeated Cookie header with "; ", the separator of cookies within one).
// Returns whether there was one.
static bool PutHeaderValues(const mg_request_info* info, std::string_view suffix, ValueSink* sink) {
  const bool cookie = HeaderMatches("Cookie", suffix);
  bool found = false;
  for (int i = 0; i < info->num_headers; ++i) {
    const char* name = info->http_headers[i].name;
    if (HeaderHidden(name) || !HeaderMatches(name, suffix)) continue;
    if (found) Put(sink, cookie ? "; " : ", ");
    Put(sink, info->http_headers[i].value);
    found = true;
  }
  return found;
}

// ALL_HTTP: a "HTTP_NAME:value\n" line for each header name, repeated
// headers joined into the line of their first appearance.
static void PutAllHttp(const mg_request_info* info, ValueSink* sink) {
  for (int i = 0; i < info->num_headers; ++i) {
    const char* name = info->http_headers[i].name;
    if (HeaderHidden(name)) continue;
    bool seen = false;
    for (int j = 0; j < i && !seen; ++j) {
      const char* earlier = info->http_headers[j].name;
      seen = !HeaderHidden(earlier) && HeaderMatches(earlier, name);
    }
    if (seen) continue;
    Put(sink, "HTTP_");
    char upper[64];
    for (const char* p = name; *p != '\0';) {
      size_t n = 0;
      while (*p != '\0' && n < sizeof upper) upper[n++] = VariableChar(*p++);
      Put(sink, std::string_view(upper, n));
    }
    Put(sink, ":");
    PutHeaderValues(info, name, sink);
    Put(sink, "\n");
  }
}

// ALL_RAW: the headers as the client sent them, a "Name: value\r\n" line
// each, in their order, repeated ones on lines of their own.
static void PutAllRaw(const mg_request_info* info, ValueSink* sink) {
  for (int i = 0; i < info->num_headers; ++i) {
    if (HeaderHidden(info->http_headers[i].name)) continue;
    Put(sink, info->http_headers[i].name);
    Put(sink, ": ");
    Put(sink, info->http_headers[i].value);
    Put(sink, "\r\n");
  }
}

// SERVER_NAME: the Host header without its port, else the listening address.
static std::string_view ServerName(const HostRequest& request) {
  const char* host = mg_get_header(request.Conn, "Host");
  if (host == nullptr || *host == '\0') return request.Host->Options.ListenHost;
  const std::string_view value = host;
  if (value.front() == '[') {
    const size_t close = value.find(']');
    return close == std::string_view::npos ? value : value.substr(0, close + 1);
  }
  return value.substr(0, value.find(':'));
}

// Puts the value of the variable name, or returns false when the host has no
// such variable for this request.
static bool PutVariable(const HostRequest& request, const char* name, ValueSink* sink) {
  const mg_request_info* info = request.Info;
  if (strncasecmp(name, "HTTP_", 5) == 0) return PutHeaderValues(info, name + 5, sink);
  char number[24];
  switch (VariableChar(name[0])) {
    case 'A':
      if (strcasecmp(name, "ALL_HTTP") == 0) {
        PutAllHttp(info, sink);
        return true;
      }
      if (strcasecmp(name, "ALL_RAW") == 0) {
        PutAllRaw(info, sink);
        return true;
      }
      return false;
    case 'C':
      if (strcasecmp(name, "CONTENT_LENGTH") == 0 && request.ContentLength != nullptr) {
        Put(sink, request.ContentLength);
        return true;
      }
      if (strcasecmp(name, "CONTENT_TYPE") == 0 && request.ContentType != nullptr) {
        Put(sink, request.ContentType);
        return true;
      }
      return false;
    case 'G':
      if (strcasecmp(name, "GATEWAY_INTERFACE") != 0) return false;
      Put(sink, "CGI/1.1");
      return true;
    case 'P':
      if (strcasecmp(name, "PATH_INFO") != 0) return false;
      Put(sink, request.PathInfo);
      return true;
    case 'Q':
      if (strcasecmp(name, "QUERY_STRING") != 0) return false;
      if (info->query_string != nullptr) Put(sink, info->query_string);
      return true;
    case 'R':
      if (strcasecmp(name, "REQUEST_METHOD") == 0) {
        Put(sink, info->request_method);
      } else if (strcasecmp(name, "REMOTE_ADDR") == 0) {
        Put(sink, info->remote_addr);
      } else if (strcasecmp(name, "REMOTE_PORT") == 0) {
        Put(sink,
            std::string_view(number, snprintf(number, sizeof number, "%d", info->remote_port)));
      } else {
        return false;
      }
      return true;
    case 'S':
      if (strcasecmp(name, "SCRIPT_NAME") == 0) {
        Put(sink, request.Host->Options.ScriptName);
      } else if (strcasecmp(name, "SERVER_NAME") == 0) {
        Put(sink, ServerName(request));
      } else if (strcasecmp(name, "SERVER_PORT") == 0) {
        Put(sink,
            std::string_view(number, snprintf(number, sizeof number, "%d", info->server_port)));
      } else if (strcasecmp(name, "SERVER_PROTOCOL") == 0) {
        Put(sink, "HTTP/");
        Put(sink, info->http_version);
      } else if (strcasecmp(name, "SERVER_SOFTWARE") == 0) {
        Put(sink, request.Host->SoftwareName);
      } else {
        return false;
      }
      return true;
    case 'U':
      if (strcasecmp(name, "URL") != 0) return false;
      Put(sink, request.Path);
      return true;
    default:
      return false;
  }
}

BOOL GetHostVariable(const HostRequest& request, const char* name, void* buffer, DWORD* size) {
  if (name == nullptr || size == nullptr || (buffer == nullptr && *size > 0)) {
    SetLastError(kErrorInvalidParameter);
    return FALSE;
  }
  // Room for the value; the last byte of the buffer is kept for the NUL.
  ValueSink sink = {static_cast<char*>(buffer), *size > 0 ? *size - 1 : 0, 0};
  if (!PutVariable(request, name, &sink)) {
    SetLastError(ERROR_INVALID_INDEX);
    return FALSE;
  }
  if (*size == 0 || sink.Length > sink.Capacity) {
    *size = static_cast<DWORD>(sink.Length + 1);
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  sink.Dest[sink.Length] = '\0';
  *size = static_cast<DWORD>(sink.Length + 1);
  return TRUE;
}
