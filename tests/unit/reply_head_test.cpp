// The one reader of a target's reply head: what a head says, what makes it
// invalid, and that the bytes received so far are judged alike however they
// are cut.
#include "http/reply_head.h"

#include <gtest/gtest.h>

#include <string>

#include "http/reply_framing.h"

namespace {

// Runs literal reply heads through ReadTargetReplyHead and compares the verdict and, for a valid
// head, its length, status, body kind, content length and reusability. Read wraps that call for
// the tables of valid, invalid and unfinished heads, and the field walk then goes over the same
// bytes again, bounded by the length the head reported. The last test goes through FrameReply
// instead, where one ReplyFraming carries state from call to call and so is started afresh for
// each cut.
const size_t Limit = 64 * 1024;

// Passes the size along with the data, so a NUL inside the bytes does not shorten what the reader
// sees.
TargetReplyHead Read(const std::string& bytes, bool headRequest = false, size_t limit = Limit) {
  TargetReplyHead head;
  ReadTargetReplyHead(bytes.data(), bytes.size(), limit, headRequest, &head);
  return head;
}

}  // namespace

// The rows fix a precedence for the body: none for HEAD, 1xx, 204 and 304 whatever the fields say,
// then the transfer coding, then the length, and with neither it runs up to the close. So a 204
// with Content-Length: 9 has no body, and Content-Length: 3 beside chunked leaves the framing to
// the chunks.
TEST(ReplyHead, ValidHeads) {
  const struct {
    const char* name;
    std::string bytes;
    bool headRequest;
    int32_t status;
    ReplyBodyKind body;
    // Keeps the 9 or 100 of a reply whose status or HEAD request rules out a body, but is 0 when a
    // transfer coding overrides the length. It is also 0 when no length came, so the body kind is
    // needed to tell the two apart.
    int64_t contentLength;
    // False when the body runs up to the close, for HTTP/1.0 even with keep-alive, for 101, for a
    // length beside a transfer coding, and for close as a whole item of any Connection field. The
    // words closed and x-close do not count.
    bool reusable;
  } cases[] = {
      {"length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", false, 200, ReplyBodyLength, 5,
       true},
      {"length 0, any case, no blank", "HTTP/1.1 200 OK\r\ncontent-length:0\r\n\r\n", false, 200,
       ReplyBodyLength, 0, true},
      {"equal lengths count once",
       "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 5\r\n\r\n", false, 200,
       ReplyBodyLength, 5, true},
      {"equal lengths in a list", "HTTP/1.1 200 OK\r\nContent-Length: 5 , 5\r\n\r\n", false, 200,
       ReplyBodyLength, 5, true},
      {"neither: up to the close", "HTTP/1.1 200 OK\r\nServer: t\r\n\r\n", false, 200,
       ReplyBodyUntilClose, 0, false},
      {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", false, 200,
       ReplyBodyChunked, 0, true},
      {"chunked in any case, after another coding",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, CHUNKED \r\n\r\n", false, 200, ReplyBodyChunked,
       0, true},
      {"chunked over two fields",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n", false,
       200, ReplyBodyChunked, 0, true},
      {"chunked not last: up to the close, never reused",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked, gzip\r\n\r\n", false, 200,
       ReplyBodyUntilClose, 0, false},
      {"transfer coding frames, the length is ignored, never reused",
       "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n", false, 200,
       ReplyBodyChunked, 0, false},
      {"a field named like it is not it", "HTTP/1.1 200 OK\r\nX-Content-Length: 3\r\n\r\n", false,
       200, ReplyBodyUntilClose, 0, false},
      {"204 has no body", "HTTP/1.1 204 No Content\r\nContent-Length: 9\r\n\r\n", false, 204,
       ReplyBodyNone, 9, true},
      {"304 has no body", "HTTP/1.1 304 Not Modified\r\nTransfer-Encoding: chunked\r\n\r\n", false,
       304, ReplyBodyNone, 0, true},
      {"1xx has no body", "HTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n", false, 103,
       ReplyBodyNone, 0, true},
      {"101 is never reused", "HTTP/1.1 101 Switching Protocols\r\nUpgrade: x\r\n\r\n", false, 101,
       ReplyBodyNone, 0, false},
      {"the reply to HEAD has no body", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n", true, 200,
       ReplyBodyNone, 100, true},
      {"HTTP/1.0 is never reused", "HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\n", false, 200,
       ReplyBodyLength, 5, false},
      {"HTTP/1.0 asking for keep-alive",
       "HTTP/1.0 200 OK\r\nConnection: keep-alive\r\nContent-Length: 5\r\n\r\n", false, 200,
       ReplyBodyLength, 5, false},
      {"Connection: close", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\n",
       false, 200, ReplyBodyLength, 5, false},
      {"close among other options, any case",
       "HTTP/1.1 200 OK\r\nconnection: Keep-Alive, CLOSE\r\nContent-Length: 5\r\n\r\n", false, 200,
       ReplyBodyLength, 5, false},
      {"close in a second Connection field",
       "HTTP/1.1 204 No\r\nConnection: upgrade\r\nConnection: close\r\n\r\n", false, 204,
       ReplyBodyNone, 0, false},
      {"a word that only holds close",
       "HTTP/1.1 200 OK\r\nConnection: closed, x-close\r\nContent-Length: 5\r\n\r\n", false, 200,
       ReplyBodyLength, 5, true},
      {"no reason", "HTTP/1.1 204\r\n\r\n", false, 204, ReplyBodyNone, 0, true},
      {"several blanks before the code", "HTTP/1.1   302 Found\r\nContent-Length: 0\r\n\r\n", false,
       302, ReplyBodyLength, 0, true},
      {"bytes beyond ASCII and tabs in values", "HTTP/1.1 200 caf\xc3\xa9\r\nX: a\tb\xff\r\n\r\n",
       false, 200, ReplyBodyUntilClose, 0, false},
      {"control bytes other than NUL pass as they came", "HTTP/1.1 200 O\x01K\r\nX: a\x7f\x01\r\n\r\n",
       false, 200, ReplyBodyUntilClose, 0, false},
      {"lengths beyond 32 bits", "HTTP/1.1 200 OK\r\nContent-Length: 99999999999\r\n\r\n", false,
       200, ReplyBodyLength, 99999999999, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const TargetReplyHead head = Read(c.bytes, c.headRequest);
    // ASSERT leaves the whole test, so one refused head also keeps the rows after it from running.
    ASSERT_EQ(head.Verdict, ReplyHeadValid) << (head.Fault != nullptr ? head.Fault : "");
    // The length takes in the blank line but no body. In the first row the status line is 17 bytes
    // with its line end and the field 17 without, so the search finds 34 and the head is 38 of 43
    // bytes.
    EXPECT_EQ(head.Length, static_cast<int64_t>(c.bytes.find("\r\n\r\n") + 4));
    EXPECT_EQ(head.Status, c.status);
    EXPECT_EQ(head.Body, c.body);
    EXPECT_EQ(head.ContentLength, c.contentLength);
    EXPECT_EQ(head.Reusable, c.reusable);
  }
}

TEST(ReplyHead, ReasonAndFields) {
  const std::string bytes =
      "HTTP/1.1 404 Not  Found\r\nA:1\r\nSet-Cookie:  b=2 \r\nEmpty:\r\n\r\nbody";
  const TargetReplyHead head = Read(bytes);
  ASSERT_EQ(head.Verdict, ReplyHeadValid);
  EXPECT_EQ(std::string(head.Reason, head.ReasonLength), "Not  Found");
  EXPECT_EQ(head.Minor, 1);

  std::string seen;
  // The walk is bounded by head.Length, which keeps the bytes of the body from being taken for a
  // field. Each call moves the cursor on.
  const char* cursor = FirstReplyField(bytes.data(), head.Length);
  ReplyField field;
  while (NextReplyField(&cursor, bytes.data(), head.Length, &field)) {
    seen += std::string(field.Name, field.NameLength) + "=[" +
            std::string(field.Value, field.ValueLength) + "]" +
            std::to_string(field.LineLength) + ";";
  }
  // Values lose their outer blanks, but the line length counts the line as it came, CRLF included:
  // Set-Cookie is 10 bytes, the colon 1, two blanks, b=2, a blank and the line end, 19 in all.
  EXPECT_EQ(seen, "A=[1]5;Set-Cookie=[b=2]19;Empty=[]8;");
}

// Each row is short and ends in a blank line, so neither missing bytes nor the limit can explain a
// refusal. The length of twenty nines is above 9223372036854775807, the largest 63-bit value.
TEST(ReplyHead, InvalidHeads) {
  const struct {
    const char* name;
    // A std::string because the NUL row needs its size given: 17 bytes of status line, 6 of field
    // and 4 of line ends make 27. Without the size the literal would stop at the NUL.
    std::string bytes;
  } cases[] = {
      {"differing lengths", "HTTP/1.1 200 OK\r\nContent-Length: 49\r\nContent-Length: 5\r\n\r\n"},
      {"differing lengths, the other order",
       "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 50\r\n\r\n"},
      {"differing lengths in a list", "HTTP/1.1 200 OK\r\nContent-Length: 5, 6\r\n\r\n"},
      {"an empty item in a length list", "HTTP/1.1 200 OK\r\nContent-Length: 5,,5\r\n\r\n"},
      {"a length that is no number", "HTTP/1.1 200 OK\r\nContent-Length: five\r\n\r\n"},
      {"a negative length", "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n"},
      {"digits then other", "HTTP/1.1 200 OK\r\nContent-Length: 12ab\r\n\r\n"},
      {"an empty length", "HTTP/1.1 200 OK\r\nContent-Length:\r\n\r\n"},
      {"a length beyond 63 bits",
       "HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999\r\n\r\n"},
      {"an empty transfer coding", "HTTP/1.1 200 OK\r\nTransfer-Encoding: ,\r\n\r\n"},
      {"lone CR in a value", "HTTP/1.1 200 OK\r\nX: a\rInjected: b\r\n\r\n"},
      {"NUL in a value", std::string("HTTP/1.1 200 OK\r\nX: a\0b\r\n\r\n", 27)},
      {"lone LF ending a line", "HTTP/1.1 200 OK\nContent-Length: 2\r\n\r\n"},
      {"field without a colon", "HTTP/1.1 200 OK\r\nNoColon\r\n\r\n"},
      {"blank before the colon", "HTTP/1.1 200 OK\r\nContent-Length : 7\r\n\r\n"},
      {"empty name", "HTTP/1.1 200 OK\r\n: value\r\n\r\n"},
      {"name that is no token", "HTTP/1.1 200 OK\r\nNa(me: value\r\n\r\n"},
      {"folded line", "HTTP/1.1 200 OK\r\nX-Folded: one\r\n  two\r\n\r\n"},
      {"folded line right after the status line", "HTTP/1.1 200 OK\r\n folded\r\n\r\n"},
      {"not HTTP", "ICY 200 OK\r\n\r\n"},
      {"lower-case protocol", "http/1.1 200 OK\r\n\r\n"},
      {"HTTP/2", "HTTP/2.0 200 OK\r\n\r\n"},
      {"two-digit version", "HTTP/10.12 200 OK\r\n\r\n"},
      {"no minor version", "HTTP/1 200 OK\r\n\r\n"},
      {"tab after the version", "HTTP/1.1\t200 OK\r\n\r\n"},
      {"two-digit code", "HTTP/1.1 20 OK\r\n\r\n"},
      {"four-digit code", "HTTP/1.1 2000 OK\r\n\r\n"},
      {"code below 100", "HTTP/1.1 099 Odd\r\n\r\n"},
      {"code above 599", "HTTP/1.1 600 Odd\r\n\r\n"},
      {"letters for a code", "HTTP/1.1 OK 200\r\n\r\n"},
      {"version alone", "HTTP/1.1\r\n\r\n"},
      {"no status line", "\r\n\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const TargetReplyHead head = Read(c.bytes);
    EXPECT_EQ(head.Verdict, ReplyHeadInvalid);
    EXPECT_NE(head.Fault, nullptr);
  }
}

TEST(ReplyHead, IncompleteAndTooLarge) {
  EXPECT_EQ(Read("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n").Verdict, ReplyHeadIncomplete);
  // A CR as the last byte may still get its LF, so this head has to wait. Once another byte
  // follows the CR, as in the X case below, it is refused.
  EXPECT_EQ(Read("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r").Verdict, ReplyHeadIncomplete);
  // A line end or NUL no head may have is refused before the head ends.
  EXPECT_EQ(Read("HTTP/1.1 200 OK\n").Verdict, ReplyHeadInvalid);
  EXPECT_EQ(Read(std::string("HTTP/1.1 200 OK\r\nX: \0", 22)).Verdict, ReplyHeadInvalid);
  EXPECT_EQ(Read("HTTP/1.1 200 OK\rX").Verdict, ReplyHeadInvalid);

  const std::string big = "HTTP/1.1 200 OK\r\nX: " + std::string(100, 'x') + "\r\n\r\n";
  // The limit is inclusive: the head is 17 + 3 + 100 + 4 = 124 bytes, which passes at 124 and
  // fails at 123.
  EXPECT_EQ(Read(big, false, big.size()).Verdict, ReplyHeadValid);
  const TargetReplyHead tooLarge = Read(big, false, big.size() - 1);
  EXPECT_EQ(tooLarge.Verdict, ReplyHeadInvalid);
  EXPECT_STREQ(tooLarge.Fault, "head too large");
  // Fifty bytes without an end fill a limit of 50, so no finished head can fit and the refusal
  // comes at once. With room for one more byte the head is merely incomplete.
  EXPECT_EQ(Read(big.substr(0, 50), false, 50).Verdict, ReplyHeadInvalid);
  EXPECT_EQ(Read(big.substr(0, 50), false, 51).Verdict, ReplyHeadIncomplete);
}

// The framing step sees the same verdict whether the bytes come at once or
// are cut at any byte.
TEST(ReplyHead, SameVerdictAtEveryCut) {
  const std::string replies[] = {
      "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello",
      "HTTP/1.1 200 OK\r\nContent-Length: 49\r\nContent-Length: 5\r\n\r\nhello",
      "HTTP/1.1 200 OK\r\nX: a\rB: c\r\n\r\n",
      "HTTP/1.1 200 OK\nX: 1\r\n\r\n",
      "HTTP/1.1 200 OK\r\nX: 1\r\n  2\r\n\r\n",
      std::string("HTTP/1.1 200 OK\r\nX: a\0b\r\n\r\n", 27),
  };
  for (const std::string& reply : replies) {
    SCOPED_TRACE(reply);
    ReplyFraming whole;
    StartReplyFraming(&whole, false, Limit);
    const FramingOutcome once =
        FrameReply(&whole, reply.data(), static_cast<int64_t>(reply.size()), false);
    for (size_t cut = 1; cut < reply.size(); ++cut) {
      ReplyFraming framing;
      StartReplyFraming(&framing, false, Limit);
      FramingOutcome first = FrameReply(&framing, reply.data(), static_cast<int64_t>(cut), false);
      // An invalid outcome is final and is compared as it stands; any other goes on to the full
      // bytes.
      if (first != FramingInvalid) {
        // The second call passes the buffer from its start with the larger total, not just the
        // bytes after the cut, and keeps the same ReplyFraming.
        first = FrameReply(&framing, reply.data(), static_cast<int64_t>(reply.size()), false);
      }
      EXPECT_EQ(first, once) << "cut at " << cut;
      // The facts too: an invalid head has no length, wherever it was found out.
      EXPECT_EQ(framing.Head.Length, whole.Head.Length) << "cut at " << cut;
      EXPECT_EQ(framing.Head.Status, whole.Head.Status) << "cut at " << cut;
    }
  }
}
