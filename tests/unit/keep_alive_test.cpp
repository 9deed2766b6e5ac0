// The pieces of kept target connections: when the mode applies, which
// requests may be sent twice, a chunked body decoded inside the reply buffer
// as it arrives, the decoded reply framed by its length, and a connection
// given back and taken again with its log line.
#include "forward/keep_alive.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "forward/reply_reuse.h"
#include "net/connection_pool.h"
#include "net/socket_services.h"
#include "support/fake_request.h"
#include "support/socket_seam.h"
#include "support/temp_dir.h"

// The table walks all four combinations of the two settings, so neither the switch alone nor the
// relay mode alone is enough to turn the mode on.
TEST(KeepAlive, AppliesOnlyWithRelayHeaders) {
  ForwardSettings settings = TestSettings();
  const struct {
    uint8_t keep;
    RelayMode relay;
    bool applies;
  } cases[] = {{0, RelayRaw, false},
               {1, RelayRaw, false},
               {0, RelayHeaders, false},
               {1, RelayHeaders, true}};
  for (const auto& c : cases) {
    settings.TargetKeepAlive = c.keep;
    settings.Relay = c.relay;
    // The cast is for the failure message: a uint8_t goes to a stream as a character, so 0 and 1
    // would print as control bytes.
    EXPECT_EQ(KeepsTargetConnections(&settings), c.applies) << int(c.keep) << " " << c.relay;
  }
}

// The method must match as a whole and in upper case: "get" and "GETX" are refused, and so is a
// bare "GET" with no blank after it to show that the word has ended.
TEST(KeepAlive, IdempotentMethods) {
  const struct {
    const char* request;
    bool idempotent;
  } cases[] = {
      {"GET / HTTP/1.1\r\n", true},        {"HEAD / HTTP/1.1\r\n", true},
      {"OPTIONS * HTTP/1.1\r\n", true},    {"TRACE / HTTP/1.1\r\n", true},
      {"PUT /a HTTP/1.1\r\n", true},       {"DELETE /a HTTP/1.1\r\n", true},
      {"POST / HTTP/1.1\r\n", false},      {"PATCH / HTTP/1.1\r\n", false},
      {"CONNECT a:1 HTTP/1.1\r\n", false}, {"get / HTTP/1.1\r\n", false},
      {"GETX / HTTP/1.1\r\n", false},      {"GET", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsIdempotentRequest(c.request, static_cast<int32_t>(strlen(c.request))), c.idempotent)
        << c.request;
  }
}

// A chunked body received in pieces of every size from 1 to its length:
// the decoded body stays right after the head, the buffer never holds more
// than the head, the decoded bytes and the piece, and bytes after the end
// are counted.
TEST(KeepAlive, HeldChunksDecodeInPlaceWhateverThePieces) {
  const std::string head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string coded = "5;x=1\r\nhello\r\n1\r\n \r\n5\r\nworld\r\n0\r\nX-T: 1\r\n\r\n";
  for (const std::string& after : {std::string(), std::string("HTTP/1.1 200")}) {
    const std::string stream = coded + after;
    for (size_t piece = 1; piece <= stream.size(); ++piece) {
      SCOPED_TRACE(piece);
      std::vector<char> buffer(head.begin(), head.end());
      buffer.resize(head.size() + stream.size() + 1);
      HeldChunkedBody body;
      StartHeldChunkedBody(&body, static_cast<int64_t>(head.size()), false);
      int64_t held = static_cast<int64_t>(head.size());
      ChunkedOutcome outcome = ChunkedMore;
      int64_t extra = -1;
      for (size_t at = 0; at < stream.size() && outcome == ChunkedMore; at += piece) {
        const size_t n = std::min(piece, stream.size() - at);
        memcpy(buffer.data() + held, stream.data() + at, n);
        held += static_cast<int64_t>(n);
        outcome = DecodeHeldChunks(&body, buffer.data(), &held, &extra);
        if (outcome == ChunkedMore) {
          EXPECT_EQ(held, body.Decoded);
        }
      }
      ASSERT_EQ(outcome, ChunkedEnd);
      EXPECT_EQ(std::string(buffer.data(), static_cast<size_t>(body.Decoded)),
                head + "hello world");
      // The bytes after the end that arrived with the last piece.
      const size_t lastPieceEnd =
          std::min(stream.size(), ((coded.size() + piece - 1) / piece) * piece);
      EXPECT_EQ(extra, static_cast<int64_t>(lastPieceEnd - coded.size()));
    }
  }
}

TEST(KeepAlive, MalformedHeldChunkIsReported) {
  const std::string head = "HTTP/1.1 200 OK\r\n\r\n";
  std::string buffer = head + "3\r\nabcd\r\n0\r\n\r\n";
  HeldChunkedBody body;
  StartHeldChunkedBody(&body, static_cast<int64_t>(head.size()), false);
  int64_t held = static_cast<int64_t>(buffer.size());
  int64_t extra = 0;
  EXPECT_EQ(DecodeHeldChunks(&body, &buffer[0], &held, &extra), ChunkedMalformed);
}

TEST(KeepAlive, DecodedReplyIsFramedByItsLength) {
  const struct {
    const char* name;
    std::string head;
    std::string framedHead;
  } cases[] = {
      {"coding dropped, length added",
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nTransfer-Encoding: chunked\r\n\r\n",
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 11\r\n\r\n"},
      {"a false length and the trailer announcement dropped too, any case",
       "HTTP/1.1 200 OK\r\ncontent-length: 99\r\nTRAILER: X-Sum\r\nX-A: 1\r\n"
       "transfer-encoding: gzip, chunked\r\nX-B: 2\r\n\r\n",
       "HTTP/1.1 200 OK\r\nX-A: 1\r\nX-B: 2\r\nContent-Length: 11\r\n\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string reply = c.head + "hello world";
    int64_t length = -1;
    char* framed =
        FrameDecodedReply(reply.data(), static_cast<int64_t>(c.head.size()), 11, &length);
    ASSERT_NE(framed, nullptr);
    EXPECT_EQ(std::string(framed, static_cast<size_t>(length)), c.framedHead + "hello world");
    EXPECT_EQ(framed[length], '\0');
    free(framed);
  }
}

namespace {

// Shared by the whole file through CountClose, so a test sets it to 0 before it counts.
int Closed = 0;
void CountClose(PlatformSocket) { ++Closed; }
// Returns no events, so that a wait on one of the invented socket numbers does not reach the
// system.
uint32_t NeverReady(PlatformSocket, uint32_t, int32_t) { return 0; }

// Starts as a copy of the platform's table, so entries other than Close and Wait keep their real
// functions.
const SocketServices CountingServices = [] {
  SocketServices services = PlatformSocketServices;
  services.Close = CountClose;
  services.Wait = NeverReady;
  return services;
}();

}  // namespace

TEST(KeepAlive, ConnectionGivenBackIsTakenAgainWithItsLogLine) {
  ScopedSocketServices seam(&CountingServices);
  TempDir dir;
  const std::string path = dir.File("log.txt");
  ForwardSettings settings = TestSettings(4321);
  // With room for one idle connection, the second one given back is already too many.
  settings.TargetIdleConnections = 1;
  FILE* const log = fopen(path.c_str(), "w");
  ASSERT_NE(log, nullptr);
  Closed = 0;

  // Nothing has been given back yet: the answer is the invalid socket, and no log line may be
  // written for it.
  EXPECT_EQ(TakeTargetConnection(&settings, log), PlatformInvalidSocket);
  EndTargetConnection(&settings, 41, true);
  EndTargetConnection(&settings, 42, true);   // over the bound: closed
  EndTargetConnection(&settings, 43, false);  // not reusable: closed
  EXPECT_EQ(Closed, 2);
  // The first connection kept is the one that stays; 42 did not push it out.
  EXPECT_EQ(TakeTargetConnection(&settings, log), 41);
  // Taking a connection removes it, so it cannot be handed to two requests at once.
  EXPECT_EQ(TakeTargetConnection(&settings, log), PlatformInvalidSocket);
  // Closing the log flushes it; the file is read back below.
  fclose(log);
  CloseProcessConnectionPool();

  // Three takes but one line: only the take that found a connection is logged.
  EXPECT_EQ(ReadWholeFile(path), "\tReused connection\n");
}
