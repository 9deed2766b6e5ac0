// The reply's framing as a pure step over received bytes: what a header
// says, interim replies, and when a reply is complete, cut or impossible.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "forward/reply_framing.h"

// Lengths, status and Content-Length are checked together for each text, because a header that has
// not ended must leave all of them at zero or false, even when a complete Content-Length line is
// already there.
TEST(ScanReplyHeader, Cases) {
  struct Case {
    const char* name;
    std::string text;
    // Counts up to and including the blank line: 17 bytes of status line, 19 of "Content-Length:
    // 5" with its CR LF and 2 for the blank line make 38. It is 0 while the end has not arrived.
    int64_t headerLength;
    int32_t status;
    // Kept apart from the value, so that no length, which means reading until the close, differs
    // from a length of 0. A negative or overflowing number still counts as present, which lets the
    // framing reject it.
    bool hasContentLength;
    int64_t contentLength;
  };
  // The status 4294967496 is 2^32 + 200: cut to 32 bits it would pass for 200, so 0 is expected. A
  // length beyond 63 bits becomes -1 and not some smaller valid number.
  const Case cases[] = {
      {"no end of header yet", "HTTP/1.0 200 OK\r\nContent-Length: 5\r\n", 0, 0, false, 0},
      {"bare line feeds are no end", "HTTP/1.0 200 OK\n\nbody", 0, 0, false, 0},
      {"status and length", "HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\nhello", 38, 200, true, 5},
      {"no Content-Length", "HTTP/1.0 404 Not Found\r\n\r\nbody", 26, 404, false, 0},
      {"header alone", "HTTP/1.0 204 No Content\r\n\r\n", 27, 204, false, 0},
      {"status after a tab", "HTTP/1.0\t301 Moved\r\n\r\n", 22, 301, false, 0},
      {"status after several blanks", "HTTP/1.0   302 Found\r\n\r\n", 24, 302, false, 0},
      {"no number after the first blank", "HTTP/1.0 OK 200\r\n\r\n", 19, 0, false, 0},
      {"status beyond 32 bits", "HTTP/1.0 4294967496 OK\r\n\r\n", 26, 0, false, 0},
      {"status line of one word", "HTTP/1.0\r\nContent-Length: 1\r\n\r\nx", 31, 0, true, 1},
      {"signed status", "HTTP/1.0 -7 Odd\r\n\r\n", 19, -7, false, 0},
      {"lower-case name", "HTTP/1.0 200 OK\r\ncontent-length: 12\r\n\r\n", 39, 200, true, 12},
      {"blanks after the colon", "HTTP/1.0 200 OK\r\nContent-Length:   7\r\n\r\n", 40, 200, true, 7},
      {"blank before the colon", "HTTP/1.0 200 OK\r\nContent-Length : 7\r\n\r\n", 39, 200, false,
       0},
      {"first of two", "HTTP/1.0 200 OK\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n", 57, 200,
       true, 1},
      {"not taken from the body", "HTTP/1.0 200 OK\r\n\r\n\r\nContent-Length: 9\r\n\r\n", 19, 200,
       false, 0},
      {"no number before the end: none from the body",
       "HTTP/1.0 200 OK\r\nContent-Length:\r\n\r\n5", 36, 200, false, 0},
      {"digits then other", "HTTP/1.0 200 OK\r\nContent-Length: 12ab\r\n\r\n", 41, 200, true, 12},
      {"no digits", "HTTP/1.0 200 OK\r\nContent-Length: none\r\n\r\n", 41, 200, false, 0},
      {"negative", "HTTP/1.0 200 OK\r\nContent-Length: -5\r\n\r\n", 39, 200, true, -5},
      {"beyond 32 bits", "HTTP/1.0 200 OK\r\nContent-Length: 99999999999\r\n\r\n", 48, 200, true,
       99999999999},
      {"beyond 63 bits", "HTTP/1.0 200 OK\r\nContent-Length: 9223372036854775808\r\n\r\n", 56, 200,
       true, -1},
      {"first end of header counts", "HTTP/1.0 200 OK\r\n\r\nContent-Length: 3\r\n\r\n", 19, 200,
       false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReplyHeader header;
    // The text includes body bytes in many cases, and the scan has to stop by itself at the first
    // blank line.
    ScanReplyHeader(c.text.data(), c.text.size(), &header);
    EXPECT_EQ(header.Length, c.headerLength);
    EXPECT_EQ(header.Status, c.status);
    EXPECT_EQ(header.HasContentLength, c.hasContentLength);
    EXPECT_EQ(header.ContentLength, c.contentLength);
  }
}

namespace {

// What framing a series of arrivals leads to, driven as the exchange drives
// it: bytes held from the current reply's start, interim replies dropped.
struct Framed {
  // The outcome of the last FrameReply call; FramingInterim does not appear here, since Frame goes
  // on past it.
  FramingOutcome Outcome;
  std::string Reply;  // the complete reply's bytes
  // Belongs to the reply framed last, not to a dropped interim one: 100 Continue alone gives 0,
  // since framing has started anew with no header yet.
  int32_t Status;
  int Interim;        // interim replies dropped
};

// Plays the target's side: each string is one arrival, and closed adds the end of the connection
// after the last of them. The head flag says that the request was HEAD, whose reply has no body
// whatever its length field says.
Framed Frame(const std::vector<std::string>& arrivals, bool closed, bool head = false) {
  ReplyFraming framing;
  StartReplyFraming(&framing, head);
  std::string held;
  Framed result = {FramingMore, "", 0, 0};
  // One pass more than there are arrivals: the extra one brings no bytes and stands for the close.
  for (size_t i = 0; i <= arrivals.size(); ++i) {
    const bool last = i == arrivals.size();
    // Without a close there is nothing more to tell the framing, so the outcome of the last
    // arrival stands.
    if (last && !closed) break;
    if (!last) held += arrivals[i];
    // One arrival may hold several replies, such as a 199 followed by the final 200, so framing
    // repeats on what is left instead of waiting for more bytes.
    for (;;) {
      // The call gets everything held since the current reply's start, not just the new bytes, so
      // a blank line split between two arrivals is still found.
      result.Outcome = FrameReply(&framing, held.data(), static_cast<int64_t>(held.size()), last);
      if (result.Outcome != FramingInterim) break;
      // An interim reply is a header without a body, so its header length is all there is to drop,
      // even if it has a Content-Length. The length must be read before StartReplyFraming begins a
      // new header.
      held.erase(0, static_cast<size_t>(framing.Header.Length));
      // The next reply answers the same request, so the HEAD flag is passed again.
      StartReplyFraming(&framing, head);
      ++result.Interim;
    }
    // A complete, cut or invalid reply is settled; later arrivals are not added.
    if (result.Outcome != FramingMore) break;
  }
  result.Status = framing.Header.Status;
  // Length is used only for a complete reply. It cuts off bytes that came after the end, such as
  // "EXTRA" in the first case.
  if (result.Outcome == FramingComplete) result.Reply = held.substr(0, framing.Length);
  return result;
}

const std::string Continue = "HTTP/1.1 100 Continue\r\n\r\n";
// With a Content-Length of its own this reply completes without a close, so cases can put it
// behind interim replies on an open connection.
const std::string Final = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";

}  // namespace

TEST(FrameReply, Cases) {
  struct Case {
    const char* name;
    std::vector<std::string> arrivals;
    bool closed;  // the target closes after the arrivals
    bool head;
    Framed expected;
  };
  // Texts with a NUL are built with an explicit count, because a string made from the bare literal
  // would end at that byte. Most shapes of reply come up both alone and behind 100 Continue, as
  // the restart must not change how the final reply is judged.
  const Case cases[] = {
      {"Content-Length: complete at its length, the rest dropped",
       {Final + "EXTRA"}, false, false, {FramingComplete, Final, 200, 0}},
      {"Content-Length in pieces",
       {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r", "\n", "o", "k"}, false, false,
       {FramingComplete, Final, 200, 0}},
      {"no Content-Length: more until the close", {"HTTP/1.0 200 OK\r\n\r\nab"}, false, false,
       {FramingMore, "", 200, 0}},
      {"no Content-Length: complete with the close", {"HTTP/1.0 200 OK\r\n\r\nab", "cd"}, true,
       false, {FramingComplete, "HTTP/1.0 200 OK\r\n\r\nabcd", 200, 0}},
      {"closed before the length", {"HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\nab"}, true, false,
       {FramingCut, "", 200, 0}},
      {"closed inside the header", {"HTTP/1.0 200 OK\r\n"}, true, false, {FramingCut, "", 0, 0}},
      {"negative length", {"HTTP/1.0 200 OK\r\nContent-Length: -1\r\n\r\n"}, false, false,
       {FramingInvalid, "", 200, 0}},
      {"length beyond 63 bits",
       {"HTTP/1.0 200 OK\r\nContent-Length: 99999999999999999999\r\n\r\n"}, false, false,
       {FramingInvalid, "", 200, 0}},
      {"NUL in the header: never recognised",
       {std::string("HTTP/1.0 200 OK\r\nX: \0\r\n\r\n", 26)}, true, false, {FramingCut, "", 0, 0}},
      {"HEAD: ends with the header", {"HTTP/1.0 200 OK\r\nContent-Length: 9\r\n\r\n"}, false, true,
       {FramingComplete, "HTTP/1.0 200 OK\r\nContent-Length: 9\r\n\r\n", 200, 0}},
      {"204 ends with the header", {"HTTP/1.0 204 No\r\nContent-Length: 9\r\n\r\nxx"}, false, false,
       {FramingComplete, "HTTP/1.0 204 No\r\nContent-Length: 9\r\n\r\n", 204, 0}},
      // Interim replies.
      {"100 Continue, then the reply in the same bytes", {Continue + Final}, false, false,
       {FramingComplete, Final, 200, 1}},
      {"100 Continue alone waits for the reply", {Continue}, false, false,
       {FramingMore, "", 0, 1}},
      {"100 Continue, the reply later", {Continue, "HTTP/1.1 200 OK\r\nCon", "tent-Length: 2\r\n\r\nok"},
       false, false, {FramingComplete, Final, 200, 1}},
      {"end of the interim header split", {"HTTP/1.1 100 Continue\r\n\r", "\n" + Final}, false,
       false, {FramingComplete, Final, 200, 1}},
      {"several interim replies with fields",
       {"HTTP/1.1 102 Processing\r\n\r\n", "HTTP/1.1 103 Early Hints\r\nLink: </a.css>\r\n\r\n",
        "HTTP/1.1 199 Misc\r\nContent-Length: 4\r\n\r\n" + Final}, false, false,
       {FramingComplete, Final, 200, 3}},
      {"interim, then a reply until the close", {Continue + "HTTP/1.0 404 No\r\n\r\nnot here"}, true,
       false, {FramingComplete, "HTTP/1.0 404 No\r\n\r\nnot here", 404, 1}},
      {"interim, then closed", {Continue}, true, false, {FramingCut, "", 0, 1}},
      {"interim to HEAD, then the reply's header", {Continue + "HTTP/1.1 200 OK\r\n\r\n"}, false,
       true, {FramingComplete, "HTTP/1.1 200 OK\r\n\r\n", 200, 1}},
      {"101 is the reply, ending with its header",
       {"HTTP/1.1 101 Switching Protocols\r\nUpgrade: x\r\n\r\nframes"}, false, false,
       {FramingComplete, "HTTP/1.1 101 Switching Protocols\r\nUpgrade: x\r\n\r\n", 101, 0}},
      {"200 after a 2xx is body, not a reply", {"HTTP/1.0 200 OK\r\n\r\n" + Continue}, true, false,
       {FramingComplete, "HTTP/1.0 200 OK\r\n\r\n" + Continue, 200, 0}},
      {"NUL in an interim header: never recognised",
       {std::string("HTTP/1.1 100 C\0\r\n\r\n", 19) + Final}, true, false,
       {FramingCut, "", 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Framed framed = Frame(c.arrivals, c.closed, c.head);
    // The fields are compared one by one, so a failure names the part that differs.
    EXPECT_EQ(framed.Outcome, c.expected.Outcome);
    EXPECT_EQ(framed.Reply, c.expected.Reply);
    EXPECT_EQ(framed.Status, c.expected.Status);
    EXPECT_EQ(framed.Interim, c.expected.Interim);
  }
}

// Once the header is known only the count of bytes matters, in 64 bits: a
// reply of 6 GiB completes at its length without its body being held.
TEST(FrameReply, LengthsBeyondFourGiBCountWithoutTheBody) {
  // 6442450944 is 6 * 2^30; kept in 32 bits it would shrink to 2147483648 and the reply would end
  // far too early.
  const std::string header = "HTTP/1.1 200 OK\r\nContent-Length: 6442450944\r\n\r\n";
  ReplyFraming framing;
  StartReplyFraming(&framing, false);
  // The header has to be recognised in this call: the later ones pass no bytes, so the test stops
  // here if it fails.
  ASSERT_EQ(FrameReply(&framing, header.data(), static_cast<int64_t>(header.size()), false),
            FramingMore);
  // The header has 47 bytes, so the whole reply is 6442450991 bytes long.
  const int64_t whole = static_cast<int64_t>(header.size()) + 6442450944;
  EXPECT_EQ(framing.Length, whole);
  // A null pointer is allowed now because the bytes are no longer looked at, only their count.
  EXPECT_EQ(FrameReply(&framing, nullptr, whole - 1, false), FramingMore);
  // The same count as before, one byte short, but with the close: what was still open becomes cut.
  EXPECT_EQ(FrameReply(&framing, nullptr, whole - 1, true), FramingCut);
  // The answer follows from the count and the close flag of this call; the FramingCut just
  // returned does not stick.
  EXPECT_EQ(FrameReply(&framing, nullptr, whole + 10, false), FramingComplete);
  // The ten surplus bytes do not move the end, so a caller can still tell where the reply stops.
  EXPECT_EQ(framing.Length, whole);
}
