// The reply's framing as a pure step over received bytes: interim replies,
// and when a reply is complete, cut, chunked or invalid.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http/reply_framing.h"

namespace {

// What framing a series of arrivals leads to, driven as the exchange drives
// it: bytes held from the current reply's start, interim replies dropped.
struct Framed {
  // Outcome of the last step taken. It is never FramingInterim, because Frame keeps stepping past
  // interim replies until some other outcome comes.
  FramingOutcome Outcome;
  // Stays empty for every outcome but FramingComplete.
  std::string Reply;  // the complete reply's bytes
  // Taken from the framing as it stands at the end, so it is 0 while the current header is
  // incomplete, even if an interim reply came before it.
  int32_t Status;
  int Interim;        // interim replies dropped
};

// Each arrival is one step over all the bytes held so far, not just the new ones. If closed is
// set, one extra turn follows the last arrival: it adds no bytes and only tells FrameReply that
// the target has closed. Without closed, the series ends there and the outcome may remain
// FramingMore.
Framed Frame(const std::vector<std::string>& arrivals, bool closed, bool head = false) {
  ReplyFraming framing;
  StartReplyFraming(&framing, head, 64 * 1024);
  std::string held;
  Framed result = {FramingMore, "", 0, 0};
  for (size_t i = 0; i <= arrivals.size(); ++i) {
    const bool last = i == arrivals.size();
    if (last && !closed) break;
    if (!last) held += arrivals[i];
    // One arrival can hold several replies, so the same bytes are framed again after each interim
    // reply. With Continue + Final, the first pass drops 25 bytes and the second completes on the
    // remaining 40.
    for (;;) {
      result.Outcome = FrameReply(&framing, held.data(), static_cast<int64_t>(held.size()), last);
      if (result.Outcome != FramingInterim) break;
      // Only the head is dropped, since an interim reply has no body even if it names a
      // Content-Length, as the 199 case does. The erase comes before the restart because it needs
      // the length found for the old head.
      held.erase(0, static_cast<size_t>(framing.Head.Length));
      StartReplyFraming(&framing, head, 64 * 1024);
      ++result.Interim;
    }
    // Any outcome but FramingMore is final, so later arrivals and the close are not fed in.
    if (result.Outcome != FramingMore) break;
  }
  result.Status = framing.Head.Status;
  // framing.Length counts header and body together; bytes held beyond it, such as "EXTRA" in the
  // first case, are left out.
  if (result.Outcome == FramingComplete) result.Reply = held.substr(0, framing.Length);
  return result;
}

const std::string Continue = "HTTP/1.1 100 Continue\r\n\r\n";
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
  // Strings with an embedded NUL are built with an explicit length (21 and 19 bytes), as a plain
  // literal would end at the NUL. An invalid length is found once the header is whole, so Status
  // is 200 there, while a NUL refuses the head before its status is taken and leaves 0.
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
      {"differing lengths", {"HTTP/1.1 200 OK\r\nContent-Length: 49\r\n", "Content-Length: 5\r\n\r\nhello"},
       false, false, {FramingInvalid, "", 200, 0}},
      {"NUL in the head: refused before it ends",
       {std::string("HTTP/1.0 200 OK\r\nX: \0", 21)}, false, false, {FramingInvalid, "", 0, 0}},
      {"chunked: the caller decodes", {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\n"},
       false, false, {FramingChunked, "", 200, 0}},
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
      {"NUL in an interim head: refused",
       {std::string("HTTP/1.1 100 C\0\r\n\r\n", 19) + Final}, true, false,
       {FramingInvalid, "", 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Framed framed = Frame(c.arrivals, c.closed, c.head);
    EXPECT_EQ(framed.Outcome, c.expected.Outcome);
    EXPECT_EQ(framed.Reply, c.expected.Reply);
    EXPECT_EQ(framed.Status, c.expected.Status);
    EXPECT_EQ(framed.Interim, c.expected.Interim);
  }
}

// Once the header is known only the count of bytes matters, in 64 bits: a
// reply of 6 GiB completes at its length without its body being held.
TEST(FrameReply, LengthsBeyondFourGiBCountWithoutTheBody) {
  // 6442450944 is 6 GiB; cut to 32 bits it would be 2147483648, and the reply would seem complete
  // 4 GiB too early.
  const std::string header = "HTTP/1.1 200 OK\r\nContent-Length: 6442450944\r\n\r\n";
  ReplyFraming framing;
  StartReplyFraming(&framing, false, 64 * 1024);
  // This call has to come first and with real bytes: it stores the head in framing, which is what
  // lets the later calls pass nullptr.
  ASSERT_EQ(FrameReply(&framing, header.data(), static_cast<int64_t>(header.size()), false),
            FramingMore);
  // The 47 header bytes count too, which makes 6442450991.
  const int64_t whole = static_cast<int64_t>(header.size()) + 6442450944;
  EXPECT_EQ(framing.Length, whole);
  EXPECT_EQ(FrameReply(&framing, nullptr, whole - 1, false), FramingMore);
  // The same count as the line before, one byte short; only the close turns waiting into a cut
  // reply.
  EXPECT_EQ(FrameReply(&framing, nullptr, whole - 1, true), FramingCut);
  // Ten surplus bytes neither spoil the reply nor move its end.
  EXPECT_EQ(FrameReply(&framing, nullptr, whole + 10, false), FramingComplete);
  EXPECT_EQ(framing.Length, whole);
}
