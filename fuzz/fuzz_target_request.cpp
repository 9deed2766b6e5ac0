// Fuzzes the composition of the target request from arbitrary server
// variables and bodies. A fake request object serves the variables and the
// body; the composed bytes are taken apart again and compared with what the
// variables say they must hold.
//
// Input: byte 0 holds the mode (bits 0-1), bit 2 (the client delivers only
// half of its body), bit 3 (the web server does not know the body's length,
// as for a chunked upload), bit 4 (PassHeaders=All), bit 5 (XForwarded=1)
// and bit 6 (PreserveHost=1); bytes 1-2 the target port (little-endian);
// then records, each a name byte followed by a value up to a NUL byte. The
// name byte picks a server variable from the list below (0xFE: the target
// server's name); 0xFF ends the records and the rest of the input is the
// body.
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <map>
#include <string>
#include <vector>

#include "forward/build_target_request.h"
#include "http/header_table.h"
#include "fuzz_check.h"
#include "fuzz_model.h"

namespace {

// Small enough that inputs reach past it.
const uint32_t ChunkedLimit = 256;

// The variables a record can set: those the request line is made of, every
// variable of the header table, then those of the other header modes.
std::vector<std::string> VariableNames() {
  std::vector<std::string> names = {"REQUEST_METHOD", "PATH_INFO", "QUERY_STRING",
                                    "CONTENT_LENGTH"};
  for (const HeaderVariable& row : HeaderVariableTable) names.push_back(row.VariableName);
  for (const char* name : {"HTTP_CONNECTION", "ALL_RAW", "HTTP_HOST", "HTTP_X_FORWARDED_FOR",
                           "REMOTE_ADDR", "HTTPS"}) {
    names.push_back(name);
  }
  return names;
}

class FakeRequest : public ForwardRequest {
 public:
  FakeRequest(ForwardSettings* settings, const std::map<std::string, std::string>* variables,
              const std::string* body)
      : ForwardRequest(settings), Variables(variables), Body(body) {}

  char* GetVariable(const char* name) override {
    const auto found = Variables->find(name);
    return found != Variables->end() ? strdup(found->second.c_str()) : nullptr;
  }
  void FreeVariable(char* text) override { free(text); }
  // Hands out the body from where the last call stopped; a client that
  // delivers only half stops there.
  int32_t ReadBody(void* destination, int32_t wanted) override {
    FUZZ_CHECK(wanted > 0);
    FUZZ_CHECK(++BodyReads < 1000);
    const size_t total = ShortBody ? Body->size() / 2 : Body->size();
    size_t count = total - Delivered.size();
    if (count > static_cast<size_t>(wanted)) count = static_cast<size_t>(wanted);
    memcpy(destination, Body->data() + Delivered.size(), count);
    Delivered.append(Body->data() + Delivered.size(), count);
    return static_cast<int32_t>(count);
  }
  bool BodyLengthUnknown() override { return LengthUnknown; }

  const std::map<std::string, std::string>* Variables;
  const std::string* Body;
  bool ShortBody = false;
  bool LengthUnknown = false;
  int BodyReads = 0;
  std::string Delivered;
};

bool IsTokenChar(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         (c != 0 && strchr("!#$%&'*+-.^_`|~", c) != nullptr);
}

bool IsToken(const std::string& text) {
  if (text.empty()) return false;
  for (const char c : text) {
    if (!IsTokenChar(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// A request target carries only visible ASCII, no "#", and "%" only as the
// start of an escape; decodes it into *decoded.
bool DecodeTarget(const std::string& text, std::string* decoded) {
  decoded->clear();
  for (size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c <= 0x20 || c >= 0x7F || c == '#') return false;
    if (c != '%') {
      decoded->push_back(static_cast<char>(c));
      continue;
    }
    if (i + 2 >= text.size()) return false;
    const int high = HexValue(text[i + 1]);
    const int low = HexValue(text[i + 2]);
    if (high < 0 || low < 0) return false;
    decoded->push_back(static_cast<char>(high * 16 + low));
    i += 2;
  }
  return true;
}

// The query keeps its own "%" escapes: it needs only visible ASCII.
bool IsVisible(const std::string& text) {
  for (const char c : text) {
    if (static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) >= 0x7F) return false;
  }
  return true;
}

// A Content-Length as "%ld" reads it; false when no digit follows the
// blanks and the sign. A negative number, however long, means no body.
bool ModelBodyLength(const char* text, int64_t* value) {
  if (!ModelNumber(text, value)) return false;
  while (ModelIsSpace(*text)) ++text;
  if (*text == '-') *value = 0;
  return true;
}

// Field names compare without regard to case, "_" read as "-".
std::string ModelFieldName(const std::string& name) {
  std::string folded = ModelFoldCase(name);
  for (char& c : folded) {
    if (c == '_') c = '-';
  }
  return folded;
}

// Whether a Connection value (names separated by commas, blanks and tabs
// around them) names the header name.
bool ModelConnectionNames(const std::string& list, const std::string& name) {
  size_t at = 0;
  while (at <= list.size()) {
    size_t end = list.find(',', at);
    if (end == std::string::npos) end = list.size();
    std::string item = list.substr(at, end - at);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.erase(0, 1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.pop_back();
    if (ModelFieldName(item) == ModelFieldName(name)) return true;
    at = end + 1;
  }
  return false;
}

bool IsOneOf(const std::string& name, std::initializer_list<const char*> names) {
  for (const char* candidate : names) {
    if (ModelFieldName(name) == ModelFieldName(candidate)) return true;
  }
  return false;
}

std::string WithoutLineBreaks(std::string value) {
  for (char& c : value) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  return value;
}

// What the composition is asked for, besides the variables.
struct Shape {
  RequestMode Mode;
  bool PassAll;
  bool XForwarded;
  bool PreserveHost;
  bool HasBody;  // a Content-Length line, of Sent bytes
  size_t Sent;
};

// "Name: value", a credential shown by its length only on the echo page.
std::string HeaderLine(const Shape& shape, const std::string& name, const std::string& value) {
  if (shape.Mode == ModeEcho && IsOneOf(name, {"Authorization", "Proxy-Authorization", "Cookie"})) {
    return name + ": (" + std::to_string(value.size()) + " bytes hidden)";
  }
  return name + ": " + WithoutLineBreaks(value);
}

// The headers of ALL_RAW: lines at LF, a line that begins with a blank or a
// tab joined to the one before, name up to the first colon, the value without
// blanks, tabs, CR and LF at either end. A header without a colon is none.
std::vector<std::pair<std::string, std::string>> RawHeaders(const std::string& raw) {
  std::vector<std::string> groups;
  size_t at = 0;
  while (at < raw.size()) {
    size_t end = raw.find('\n', at);
    if (end == std::string::npos) end = raw.size();
    const std::string line = raw.substr(at, end - at);
    if (!groups.empty() && !line.empty() && (line[0] == ' ' || line[0] == '\t')) {
      groups.back() += "\n" + line;
    } else {
      groups.push_back(line);
    }
    at = end + 1;
  }
  std::vector<std::pair<std::string, std::string>> headers;
  for (const std::string& group : groups) {
    const size_t colon = group.find(':');
    if (colon == std::string::npos) continue;
    std::string value = group.substr(colon + 1);
    const char* const trimmed = " \t\r\n";
    const size_t first = value.find_first_not_of(trimmed);
    value = first == std::string::npos ? "" : value.substr(first, value.find_last_not_of(trimmed) - first + 1);
    headers.emplace_back(group.substr(0, colon), value);
  }
  return headers;
}

// The header lines the request must carry, in order.
std::vector<std::string> ExpectedHeaderLines(const std::map<std::string, std::string>& variables,
                                             const Shape& shape, const ForwardSettings& settings) {
  const auto value = [&](const char* name) -> const std::string* {
    const auto found = variables.find(name);
    return found != variables.end() ? &found->second : nullptr;
  };
  const auto present = [&](const char* name) { return value(name) != nullptr && !value(name)->empty(); };
  std::vector<std::string> lines;
  if (shape.PassAll) {
    const auto headers = RawHeaders(*value("ALL_RAW"));
    const auto named = [&](const std::string& name) {
      for (const auto& header : headers) {
        if (ModelFieldName(header.first) == "connection" &&
            ModelConnectionNames(header.second, name)) {
          return true;
        }
      }
      return false;
    };
    for (const auto& header : headers) {
      const std::string& name = header.first;
      if (!IsToken(name) || named(name)) continue;
      if (IsOneOf(name, {"Connection", "Keep-Alive", "Proxy-Connection", "TE", "Trailer",
                         "Transfer-Encoding", "Upgrade", "Expect", "Host", "Content-Length"})) {
        continue;
      }
      if (shape.XForwarded &&
          IsOneOf(name, {"X-Forwarded-For", "X-Forwarded-Proto", "X-Forwarded-Host"})) {
        continue;
      }
      if (shape.Mode == ModeTargetTest && IsOneOf(name, {"Content-Type"})) continue;
      lines.push_back(HeaderLine(shape, name, header.second));
    }
    if (shape.HasBody) lines.push_back("Content-Length: " + std::to_string(shape.Sent));
  } else {
    for (const HeaderVariable& row : HeaderVariableTable) {
      const std::string name = row.VariableName;
      const std::string header = row.HeaderName;
      if (name == "CONTENT_LENGTH") {
        if (shape.HasBody) lines.push_back("Content-Length: " + std::to_string(shape.Sent));
        continue;
      }
      if (value(row.VariableName) == nullptr) continue;
      if (name == "CONTENT_TYPE" && !shape.HasBody) continue;
      if (value("HTTP_CONNECTION") != nullptr &&
          ModelConnectionNames(*value("HTTP_CONNECTION"), header)) {
        continue;
      }
      lines.push_back(HeaderLine(shape, header, *value(row.VariableName)));
    }
  }
  if (shape.XForwarded) {
    const std::string* remote = value("REMOTE_ADDR");
    if (present("HTTP_X_FORWARDED_FOR") || remote != nullptr) {
      std::string chain = present("HTTP_X_FORWARDED_FOR") ? *value("HTTP_X_FORWARDED_FOR") : "";
      if (!chain.empty() && remote != nullptr) chain += ", ";
      if (remote != nullptr) chain += *remote;
      lines.push_back("X-Forwarded-For: " + WithoutLineBreaks(chain));
    }
    const bool https = value("HTTPS") != nullptr && ModelFoldCase(*value("HTTPS")) == "on";
    lines.push_back(https ? "X-Forwarded-Proto: https" : "X-Forwarded-Proto: http");
    if (present("HTTP_HOST")) lines.push_back("X-Forwarded-Host: " + WithoutLineBreaks(*value("HTTP_HOST")));
  }
  // The echo shows the Host line the target receives.
  if (shape.PreserveHost && present("HTTP_HOST")) {
    lines.push_back("Host: " + WithoutLineBreaks(*value("HTTP_HOST")));
  } else {
    // A name with a colon is an IPv6 address: in brackets, as in a URL.
    const std::string server = settings.TargetServer;
    std::string host = "Host: " + (server.find(':') != std::string::npos ? "[" + server + "]" : server);
    if (settings.TargetPort != 80) host += ":" + std::to_string(settings.TargetPort);
    lines.push_back(host);
  }
  return lines;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  static const std::vector<std::string> Names = VariableNames();
  static const RequestMode Modes[] = {ModeForward, ModeEcho, ModeTargetTest, ModeInfo};
  const RequestMode asked = Modes[data[0] & 3];
  const RequestMode mode = asked == ModeInfo ? ModeForward : asked;  // others act as forward

  ForwardSettings settings;
  memset(&settings, 0, sizeof settings);
  strcpy(settings.TargetServer, "127.0.0.1");
  settings.TargetAddress = LoopbackAddress;
  settings.TargetPort = static_cast<uint16_t>(data[1] | (data[2] << 8));
  settings.ChunkedBodyLimit = ChunkedLimit;
  settings.PassHeaders = (data[0] & 16) != 0 ? PassHeadersAll : PassHeadersTable;
  settings.XForwarded = (data[0] & 32) != 0 ? 1 : 0;
  settings.PreserveHost = (data[0] & 64) != 0 ? 1 : 0;

  std::map<std::string, std::string> variables;
  std::string body;
  size_t at = 3;
  while (at < size) {
    const uint8_t which = data[at++];
    if (which == 0xFF) {
      body.assign(reinterpret_cast<const char*>(data + at), size - at);
      break;
    }
    const uint8_t* end = static_cast<const uint8_t*>(memchr(data + at, 0, size - at));
    const size_t length = end != nullptr ? static_cast<size_t>(end - (data + at)) : size - at;
    const std::string value(reinterpret_cast<const char*>(data + at), length);
    at += length + 1;
    if (which == 0xFE) {
      // A name the settings reader can yield: one line of at most 255 bytes.
      std::string server = value.substr(0, SettingsTextSize - 1);
      for (char& c : server) {
        if (c == '\r' || c == '\n') c = '.';
      }
      strcpy(settings.TargetServer, server.c_str());
    } else {
      variables[Names[which % Names.size()]] = value;
    }
  }

  FakeRequest request(&settings, &variables, &body);
  request.ShortBody = (data[0] & 4) != 0;
  request.LengthUnknown = (data[0] & 8) != 0;
  int32_t length = -1;
  char* block = BuildTargetRequest(&request, asked, &length);

  // The announced length: digits after blanks and a sign, as "%ld" reads
  // them; not positive means none, beyond 32 bits too large for any block.
  std::string method = "GET", path = "/", query;
  int64_t announced = 0;
  bool tooLarge = false;
  bool unknown = false;
  if (mode != ModeTargetTest) {
    const auto get = [&](const char* name) { return variables.find(name); };
    method = get("REQUEST_METHOD") != variables.end() ? get("REQUEST_METHOD")->second : "";
    if (get("PATH_INFO") != variables.end()) path = get("PATH_INFO")->second;
    if (get("QUERY_STRING") != variables.end()) query = get("QUERY_STRING")->second;
    if (get("CONTENT_LENGTH") != variables.end() &&
        ModelBodyLength(get("CONTENT_LENGTH")->second.c_str(), &announced)) {
      if (announced > INT32_MAX) tooLarge = true;
      if (announced < 0) announced = 0;
    }
    unknown = announced == 0 && request.LengthUnknown;
  }
  const size_t arrived = request.Delivered.size();

  if (block == nullptr) {
    FUZZ_CHECK(length == 0);
    // Only a method that is not a token, a body too large to hold, one that
    // ends before its length or one of unknown length past the limit
    // composes nothing.
    FUZZ_CHECK(!IsToken(method) || tooLarge || announced > INT32_MAX / 2 ||
               (announced > 0 && arrived < static_cast<uint64_t>(announced)) ||
               (unknown && arrived > ChunkedLimit));
    return 0;
  }
  FUZZ_CHECK(IsToken(method));
  FUZZ_CHECK(length > 0);
  FUZZ_CHECK(block[length] == '\0');
  const std::string composed(block, static_cast<size_t>(length));
  free(block);

  // The request line: method, target, version; two blanks, no line break inside.
  const size_t lineEnd = composed.find("\r\n");
  FUZZ_CHECK(lineEnd != std::string::npos);
  const std::string line = composed.substr(0, lineEnd);
  FUZZ_CHECK(line.find_first_of("\r\n") == std::string::npos);
  const size_t first = line.find(' ');
  FUZZ_CHECK(first != std::string::npos);
  const size_t second = line.find(' ', first + 1);
  FUZZ_CHECK(second != std::string::npos && line.find(' ', second + 1) == std::string::npos);
  FUZZ_CHECK(line.substr(0, first) == method);
  FUZZ_CHECK(line.substr(second + 1) == "HTTP/1.0");
  const std::string target = line.substr(first + 1, second - first - 1);
  const size_t mark = target.find('?');
  std::string decodedPath;
  FUZZ_CHECK(DecodeTarget(target.substr(0, mark), &decodedPath));
  FUZZ_CHECK(decodedPath == path);
  if (query.empty()) {
    FUZZ_CHECK(mark == std::string::npos);
  } else {
    FUZZ_CHECK(mark != std::string::npos);
    FUZZ_CHECK(IsVisible(target.substr(mark + 1)));
  }

  // The header lines, each ending in CR LF with no line break inside, then
  // the blank line, then exactly the body bytes the client delivered.
  std::vector<std::string> lines;
  size_t position = lineEnd + 2;
  for (;;) {
    const size_t end = composed.find("\r\n", position);
    FUZZ_CHECK(end != std::string::npos);
    const std::string header = composed.substr(position, end - position);
    position = end + 2;
    if (header.empty()) break;
    FUZZ_CHECK(header.find_first_of("\r\n") == std::string::npos);
    lines.push_back(header);
  }
  FUZZ_CHECK(!tooLarge);
  FUZZ_CHECK(announced == 0 || arrived == static_cast<uint64_t>(announced));
  FUZZ_CHECK(!unknown || arrived <= ChunkedLimit);
  const Shape shape = {mode,
                       settings.PassHeaders == PassHeadersAll && variables.count("ALL_RAW") != 0,
                       settings.XForwarded != 0,
                       settings.PreserveHost != 0,
                       announced > 0 || unknown,
                       arrived};
  FUZZ_CHECK(lines == ExpectedHeaderLines(variables, shape, settings));
  FUZZ_CHECK(position + arrived == composed.size());
  FUZZ_CHECK(composed.compare(position, std::string::npos, request.Delivered) == 0);
  FUZZ_CHECK((request.BodyReads > 0) == (announced > 0 || unknown));
  return 0;
}
