// How a target reply's body ends, and whether its connection may carry the
// next request.
#include "forward/reply_reuse.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Puts two questions to the reply-reuse code: where a reply's body ends, and whether the target's
// connection can then carry another request. BodyEnd and Reuse turn a std::string into the pointer
// and length the tested functions take, and supply the usual case as a default. The tables are
// independent, since the second states the body end by hand instead of taking it from the first
// function. A wrong answer to either question would let leftover bytes of one reply be read as the
// start of the next.
ReplyBodyEnd BodyEnd(const std::string& head, int32_t status, bool headRequest = false) {
  return ReplyBodyEndOf(head.data(), static_cast<int32_t>(head.size()), status, headRequest);
}

bool Reuse(const std::string& head, ReplyBodyEnd end, bool readToEnd = true) {
  return ReplyAllowsReuse(head.data(), static_cast<int32_t>(head.size()), end, readToEnd);
}

}  // namespace

// The rules are listed in no order of rank, but they have one. A HEAD request or a 1xx, 204 or 304
// status ends the reply with its head, whatever the fields say, as the 204 row with a length of 9
// shows. Next comes a transfer coding, which counts only if "chunked" is the last one, even when
// spread over two fields or a folded line. Then a numeric Content-Length, and failing all these
// the close.
TEST(ReplyReuse, HowTheBodyEnds) {
  const struct {
    const char* name;
    std::string head;
    // Passed beside the head as its own argument, so each row has to repeat the code from its
    // status line.
    int32_t status;
    bool headRequest;
    ReplyBodyEnd end;
  } cases[] = {
      {"Content-Length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n", 200, false,
       BodyEndsAtLength},
      {"Content-Length 0", "HTTP/1.1 200 OK\r\ncontent-length:0\r\n\r\n", 200, false,
       BodyEndsAtLength},
      {"Content-Length without a number", "HTTP/1.1 200 OK\r\nContent-Length: x\r\n\r\n", 200,
       false, BodyEndsAtClose},
      {"neither", "HTTP/1.1 200 OK\r\nServer: t\r\n\r\n", 200, false, BodyEndsAtClose},
      {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", 200, false,
       BodyEndsAtLastChunk},
      {"chunked in any case, after another coding",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, CHUNKED \r\n\r\n", 200, false,
       BodyEndsAtLastChunk},
      {"chunked over two fields",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n", 200,
       false, BodyEndsAtLastChunk},
      {"chunked not last", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked, gzip\r\n\r\n", 200,
       false, BodyEndsAtClose},
      {"transfer coding beats Content-Length",
       "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n", 200, false,
       BodyEndsAtLastChunk},
      {"a field named like it is not it", "HTTP/1.1 200 OK\r\nX-Content-Length: 3\r\n\r\n", 200,
       false, BodyEndsAtClose},
      {"folded value carries the field's name",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip,\r\n chunked\r\n\r\n", 200, false,
       BodyEndsAtLastChunk},
      {"bare line feeds", "HTTP/1.1 200 OK\nContent-Length: 2\n\n", 200, false, BodyEndsAtLength},
      {"204", "HTTP/1.1 204 No Content\r\nContent-Length: 9\r\n\r\n", 204, false, BodyEndsWithHead},
      {"304", "HTTP/1.1 304 Not Modified\r\nTransfer-Encoding: chunked\r\n\r\n", 304, false,
       BodyEndsWithHead},
      {"1xx", "HTTP/1.1 103 Early Hints\r\n\r\n", 103, false, BodyEndsWithHead},
      {"reply to HEAD", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n", 200, true,
       BodyEndsWithHead},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(BodyEnd(c.head, c.status, c.headRequest), c.end);
  }
}

// Reuse needs everything at once: an HTTP/1.1 reply, a body that ends before the close and was
// read to that end, and no "close" among the Connection options. HTTP/1.0 is turned down even when
// it offers keep-alive. The options of repeated Connection fields are all looked at, and each is
// compared whole, so "closed" and "x-close" do no harm.
TEST(ReplyReuse, WhenTheConnectionMayBeReused) {
  const struct {
    const char* name;
    std::string head;
    ReplyBodyEnd end;
    // False means that part of the body may still be on its way, which rules out reuse even when
    // the length is known.
    bool readToEnd;
    bool reuse;
  } cases[] = {
      {"HTTP/1.1 with a length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n", BodyEndsAtLength,
       true, true},
      {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", BodyEndsAtLastChunk,
       true, true},
      {"no body", "HTTP/1.1 204 No Content\r\n\r\n", BodyEndsWithHead, true, true},
      {"body up to the close", "HTTP/1.1 200 OK\r\n\r\n", BodyEndsAtClose, true, false},
      {"not read to its end", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n", BodyEndsAtLength,
       false, false},
      {"HTTP/1.0", "HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\n", BodyEndsAtLength, true, false},
      {"HTTP/1.0 asking for keep-alive",
       "HTTP/1.0 200 OK\r\nConnection: keep-alive\r\nContent-Length: 5\r\n\r\n", BodyEndsAtLength,
       true, false},
      {"not HTTP", "ICY 200 OK\r\nContent-Length: 5\r\n\r\n", BodyEndsAtLength, true, false},
      {"Connection: close", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\n",
       BodyEndsAtLength, true, false},
      {"close among other options, any case",
       "HTTP/1.1 200 OK\r\nconnection: Keep-Alive, CLOSE\r\nContent-Length: 5\r\n\r\n",
       BodyEndsAtLength, true, false},
      {"close in a second Connection field",
       "HTTP/1.1 200 OK\r\nConnection: upgrade\r\nConnection: close\r\n\r\n", BodyEndsWithHead,
       true, false},
      {"a word that only holds close",
       "HTTP/1.1 200 OK\r\nConnection: closed, x-close\r\nContent-Length: 5\r\n\r\n",
       BodyEndsAtLength, true, true},
      {"close in another field", "HTTP/1.1 200 OK\r\nX-Connection: close\r\n\r\n", BodyEndsWithHead,
       true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Reuse(c.head, c.end, c.readToEnd), c.reuse);
  }
}
