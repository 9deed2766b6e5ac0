// Memory that runs out anywhere in a request, operator new included (the
// std::string and std::vector inside the core throw std::bad_alloc then):
// each allocation fails in turn. No exception leaves the dispatcher, a
// forbidden path never reaches the target, and every request ends in one of
// its orderly outcomes, with nothing left allocated.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "dispatch/process_request.h"
#include "net/socket_services.h"
#include "support/allocation_watch.h"
#include "support/fake_request.h"
#include "support/socket_seam.h"

namespace {

const char TargetReply[] = "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok";

// A target behind fake sockets, which allocate nothing: every connect is
// counted, and the reply arrives whole at the first receive.
int Connects = 0;
bool ReplyGiven = false;

const SocketServices FakeTarget = {
    [](uint8_t) -> PlatformSocket { return 100; },
    [](PlatformSocket, const PlatformAddress&, uint16_t, int32_t) {
      ++Connects;
      return 0;
    },
    [](PlatformSocket, const void*, int32_t length) { return length; },
    [](PlatformSocket, void* buffer, int32_t size) -> int32_t {
      if (ReplyGiven) return 0;
      const int32_t length = static_cast<int32_t>(sizeof TargetReply - 1);
      if (size < length) return -1;
      memcpy(buffer, TargetReply, sizeof TargetReply - 1);
      ReplyGiven = true;
      return length;
    },
    [](PlatformSocket, bool) { return true; },
    [](PlatformSocket, uint32_t events, int32_t) { return events; },
    [](PlatformSocket) {},
    []() -> int32_t { return 0; },
};

// A channel that allocates only what the web server's own binding does: a
// malloc block per server variable handed out. Writes go to a fixed buffer.
class FixedChannel : public ForwardRequest {
 public:
  FixedChannel(ForwardSettings* settings, const char* path)
      : ForwardRequest(settings), Path(path) {}

  char* GetVariable(const char* name) override {
    const char* value = nullptr;
    if (strcmp(name, "REQUEST_METHOD") == 0) value = "GET";
    if (strcmp(name, "PATH_INFO") == 0) value = Path;
    if (strcmp(name, "SERVER_PROTOCOL") == 0) value = "HTTP/1.1";
    if (strcmp(name, "SCRIPT_NAME") == 0) value = "/scripts/fwd.dll";
    if (strcmp(name, "HTTP_USER_AGENT") == 0) value = "Torture/1.0";
    if (value == nullptr) return nullptr;
    char* copy = static_cast<char*>(malloc(strlen(value) + 1));
    if (copy != nullptr) strcpy(copy, value);
    return copy;
  }
  void FreeVariable(char* text) override { free(text); }
  int32_t WriteData(const void* bytes, int32_t length) override {
    Append(static_cast<const char*>(bytes), static_cast<size_t>(length));
    return length;
  }
  bool SendResponseHeader(const char* status, const char* headers, bool) override {
    Append("HTTP/1.1 ", 9);
    Append(status, strlen(status));
    Append("\r\n", 2);
    Append(headers, strlen(headers));
    return true;
  }

  std::string Output() const { return std::string(Bytes, Length); }

 private:
  void Append(const char* bytes, size_t length) {
    if (length > sizeof Bytes - Length) length = sizeof Bytes - Length;
    memcpy(Bytes + Length, bytes, length);
    Length += length;
  }

  const char* Path;
  char Bytes[16384];
  size_t Length = 0;
};

struct Outcome {
  bool Threw;
  int32_t Status;
  ConnectionEnd End;
  std::string Output;
  size_t Live;
};

// Runs one request with allocations after the first failAfter refused;
// *refused tells whether any was.
Outcome RunRequest(RelayMode relay, uint32_t bufferLimit, const char* path, int failAfter,
                   bool* refused) {
  ForwardSettings settings = TestSettings(8080, 5);
  settings.Relay = relay;
  settings.BufferLimit = bufferLimit;
  strcpy(settings.Forbidden, "/admin");
  Connects = 0;
  ReplyGiven = false;
  FixedChannel request(&settings, path);
  Outcome outcome = {false, 0, ConnectionClose, {}, 0};
  {
    ScopedSocketServices sockets(&FakeTarget);
    AllocationWatch watch(failAfter, false, true);
    try {
      outcome.Status = ProcessRequest(&request, "1.0");
    } catch (...) {
      outcome.Threw = true;
    }
    *refused = watch.Refused() > 0;
    outcome.Live = watch.Live();
  }
  outcome.End = request.EndOfConnection;
  outcome.Output = request.Output();
  return outcome;
}

// The page writers' output for a status and body in the relay mode.
std::string PageBytes(RelayMode relay, const std::string& status, const std::string& body) {
  const std::string head =
      relay == RelayHeaders ? "HTTP/1.1 " + status + "\r\n" : "HTTP/1.0 " + status + "\r\n";
  return head + "Content-Type: text/html\r\nContent-length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

}  // namespace

TEST(ProcessRequestTorture, NoExceptionEscapesAndNothingFailsOpen) {
  // A BufferLimit below the reply's length relays it as it arrives.
  for (const RelayMode relay : {RelayRaw, RelayHeaders})
    for (const uint32_t bufferLimit : {DefaultBufferLimit, 8u}) {
      SCOPED_TRACE(relay == RelayRaw ? "Relay=Raw" : "Relay=Headers");
      SCOPED_TRACE(bufferLimit);
      const std::string cgiError = PageBytes(relay, "500 Internal Error", "<H2>CGI Error</H2>");
      const std::string forbidden = PageBytes(relay, "403 Forbidden", "<H2>Forbidden</H2>");
      for (const char* path : {"/admin", "/x/..;/admin", "/public", "/~~info", "/~~echo"}) {
        SCOPED_TRACE(path);
        const bool isForbidden = strstr(path, "admin") != nullptr;
        int runs = 0;
        for (int failAfter = 0; failAfter < 2000; ++failAfter) {
          SCOPED_TRACE(failAfter);
          bool refused = false;
          const Outcome outcome = RunRequest(relay, bufferLimit, path, failAfter, &refused);
          ++runs;
          EXPECT_FALSE(outcome.Threw);
          EXPECT_EQ(outcome.Live, 0u);
          const bool failed = outcome.Status == 500 && outcome.Output == cgiError;
          if (isForbidden) {
            EXPECT_EQ(Connects, 0);
            EXPECT_TRUE(failed || (outcome.Status == 403 && outcome.Output == forbidden))
                << outcome.Output;
          } else if (strcmp(path, "/public") == 0) {
            const bool relayed = outcome.Status == 200 && outcome.Output.size() >= 2 &&
                                 outcome.Output.compare(outcome.Output.size() - 2, 2, "ok") == 0;
            // Once part of a streamed reply is out, a failure can only cut the
            // connection, with nothing after the part.
            const bool cut = outcome.End == ConnectionAbort &&
                             outcome.Output.find("CGI Error") == std::string::npos;
            EXPECT_TRUE(failed || relayed || cut) << outcome.Output;
          } else {
            // The page itself, or the echo page's own failure.
            const bool page =
                outcome.Status == 200 && outcome.Output.find(" 200 OK\r\n") != std::string::npos;
            const std::string echoFailed =
                (relay == RelayHeaders ? "HTTP/1.1" : "HTTP/1.0") +
                std::string(
                    " 500 Internal Error\r\nContent-Type: text/plain\r\nContent-length: "
                    "11\r\n\r\nTest failed");
            EXPECT_TRUE(failed || page || (outcome.Status == 500 && outcome.Output == echoFailed))
                << outcome.Output;
          }
          if (!refused) break;
        }
        // The loop ended with a run that no refusal touched.
        EXPECT_LT(runs, 2000);
      }
    }
}
