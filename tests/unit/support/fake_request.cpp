#include "support/fake_request.h"

#include <cstdlib>
#include <cstring>

FakeRequest::FakeRequest(ForwardSettings* settings) : ForwardRequest(settings) {}

// Texts the core never gave back are released here so that one failing test
// does not leak into the next; the tests check OutstandingVariables first.
FakeRequest::~FakeRequest() {
  for (char* text : outstanding_) free(text);
  for (char* text : released_) free(text);
}

void FakeRequest::SetVariable(const std::string& name, const std::string& value) {
  variables_[name] = value;
}

void FakeRequest::RemoveVariable(const std::string& name) { variables_.erase(name); }

void FakeRequest::SetBody(const std::string& body, std::vector<int32_t> pieces) {
  body_ = body;
  pieces_ = std::move(pieces);
  bodyPosition_ = 0;
  pieceIndex_ = 0;
}

int32_t FakeRequest::ReadBody(void* destination, int32_t wanted) {
  bodyReads_.push_back(wanted);
  if (wanted <= 0) return 0;
  size_t count = static_cast<size_t>(wanted);
  if (!pieces_.empty()) {
    const int32_t piece = pieces_[pieceIndex_ < pieces_.size() ? pieceIndex_ : pieces_.size() - 1];
    ++pieceIndex_;
    if (piece >= 0 && static_cast<size_t>(piece) < count) count = static_cast<size_t>(piece);
  }
  const size_t left = body_.size() - bodyPosition_;
  if (left == 0 && clientFails_) return -1;
  if (count > left) count = left;
  memcpy(destination, body_.data() + bodyPosition_, count);
  bodyPosition_ += count;
  return static_cast<int32_t>(count);
}

int32_t FakeRequest::WriteData(const void* bytes, int32_t length) {
  writes_.emplace_back(static_cast<const char*>(bytes),
                       length > 0 ? static_cast<size_t>(length) : 0);
  return length;
}

// strdup rather than malloc: the allocation seam of these tests watches the
// core's own calls of malloc, not the channel's.
char* FakeRequest::GetVariable(const char* name) {
  fetched_.push_back(name);
  const auto found = variables_.find(name);
  if (found == variables_.end()) return nullptr;
  char* text = strdup(found->second.c_str());
  outstanding_.insert(text);
  return text;
}

// Accepts any block of the standard allocator, as the core also hands back
// copies it made itself. Texts of GetVariable are kept until the end of the
// test, so that no later block takes their address and a second release of
// one is told apart.
void FakeRequest::FreeVariable(char* text) {
  if (text == nullptr) return;
  if (released_.count(text) != 0) {
    ++doubleFrees_;
  } else if (outstanding_.erase(text) != 0) {
    released_.insert(text);
  } else {
    free(text);
  }
}

bool FakeRequest::SendResponseHeader(const char* status, const char* headers,
                                     bool keepConnection) {
  headerCalls_.push_back({status, headers, keepConnection});
  return headerCallResult_;
}

std::string FakeRequest::Written() const {
  std::string all;
  for (const std::string& write : writes_) all += write;
  return all;
}

ForwardSettings TestSettings(uint16_t port, int32_t timeout) {
  ForwardSettings settings;
  memset(&settings, 0, sizeof settings);
  strcpy(settings.TargetServer, DefaultTargetServer);
  settings.TargetAddress = LoopbackAddress;
  settings.TargetPort = port;
  strcpy(settings.Allowed, DefaultAllowed);
  settings.Forbidden[0] = '\0';
  settings.Timeout = timeout;
  settings.Log = 0;
  settings.LogPath[0] = '\0';
  settings.ChunkedBodyLimit = DefaultChunkedBodyLimit;
  settings.PassHeaders = PassHeadersTable;
  settings.Diagnostics = DiagnosticsOn;
  settings.Relay = RelayRaw;
  settings.BufferLimit = DefaultBufferLimit;
  settings.TargetIdleConnections = DefaultTargetIdleConnections;
  settings.LoopThreads = DefaultLoopThreads;
  strcpy(settings.TargetTlsName, DefaultTargetServer);
  strcpy(settings.AffinityCookieName, DefaultAffinityCookie);
  settings.TargetTlsVerify = 1;
  return settings;
}

ForwardSettings FarmSettings(const std::vector<uint16_t>& ports, int32_t timeout) {
  ForwardSettings settings = TestSettings(ports[0], timeout);
  settings.TargetCount = static_cast<int32_t>(ports.size());
  std::string list;
  for (size_t i = 0; i < ports.size(); ++i) {
    TargetEntry& e = settings.Targets[i];
    strcpy(e.Name, "127.0.0.1");
    strcpy(e.Written, "127.0.0.1");
    e.Address = LoopbackAddress;
    e.Port = ports[i];
    e.Weight = 1;
    list += (i > 0 ? "," : "") + std::string("127.0.0.1:") + std::to_string(ports[i]);
  }
  strcpy(settings.TargetList, list.c_str());
  settings.TargetRetryAfter = 10;
  return settings;
}
