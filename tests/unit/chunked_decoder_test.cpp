// Decoding a chunked reply body: the body and the outcome, whole and however
// the coding is cut into steps, in place and into a buffer of its own.
#include "http/chunked_decoder.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

struct Decoded {
  std::string Body;
  ChunkedOutcome Outcome;
  size_t Consumed;  // input bytes used in all, up to the end or the fault
};

// Decodes coding in steps that end at the given cuts (ascending offsets),
// writing in place when inPlace is set. Stops at the first outcome that is
// not ChunkedMore, as the exchange does.
Decoded DecodeInSteps(const std::string& coding, const std::vector<size_t>& cuts, bool inPlace) {
  ChunkedDecoder decoder;
  StartChunkedDecoder(&decoder);
  Decoded result = {"", ChunkedMore, 0};
  std::vector<size_t> ends = cuts;
  ends.push_back(coding.size());
  size_t from = 0;
  for (size_t end : ends) {
    std::vector<char> piece(coding.begin() + static_cast<std::ptrdiff_t>(from),
                            coding.begin() + static_cast<std::ptrdiff_t>(end));
    std::vector<char> separate(piece.size() + 1, '\x7f');
    char* output = inPlace ? piece.data() : separate.data();
    const ChunkedStep step = DecodeChunked(&decoder, piece.data(), piece.size(), output);
    EXPECT_LE(step.Consumed, piece.size());
    EXPECT_LE(step.Produced, step.Consumed);
    if (!inPlace) {
      EXPECT_EQ(separate[piece.size()], '\x7f');  // nothing beyond the room
    }
    result.Body.append(output, step.Produced);
    result.Consumed += step.Consumed;
    result.Outcome = step.Outcome;
    if (step.Outcome != ChunkedMore) break;
    EXPECT_EQ(step.Consumed, piece.size());  // a step that goes on uses every byte
    from = end;
  }
  return result;
}

struct Case {
  const char* name;
  std::string coding;
  ChunkedOutcome outcome;
  std::string body;  // the body decoded (up to the fault, for a malformed one)
  size_t after;      // with ChunkedEnd, the bytes after the end that are not used
};

const Case Cases[] = {
    {"one chunk", "5\r\nhello\r\n0\r\n\r\n", ChunkedEnd, "hello", 0},
    {"several chunks", "3\r\nabc\r\n1\r\nd\r\n0\r\n\r\n", ChunkedEnd, "abcd", 0},
    {"empty body", "0\r\n\r\n", ChunkedEnd, "", 0},
    {"hex sizes in both cases, leading zeros",
     "0A\r\n0123456789\r\n00b\r\nABCDEFGHIJK\r\n000\r\n\r\n", ChunkedEnd, "0123456789ABCDEFGHIJK",
     0},
    {"chunk extensions", "4;name=value\r\nwiki\r\n5 ; a=\"q;x\" ;b\r\npedia\r\n0;last\r\n\r\n",
     ChunkedEnd, "wikipedia", 0},
    {"blanks after the size", "2 \t\r\nok\r\n0\r\n\r\n", ChunkedEnd, "ok", 0},
    {"trailers dropped", "2\r\nhi\r\n0\r\nExpires: never\r\nX-Sum:\tabc \r\n\r\n", ChunkedEnd, "hi",
     0},
    {"empty trailer value", "1\r\nz\r\n0\r\nX-Empty:\r\n\r\n", ChunkedEnd, "z", 0},
    {"CR LF inside the data is data", "4\r\n\r\n\r\n\r\n0\r\n\r\n", ChunkedEnd, "\r\n\r\n", 0},
    {"binary data", std::string("3\r\n\0\xff\n\r\n0\r\n\r\n", 13), ChunkedEnd,
     std::string("\0\xff\n", 3), 0},
    {"bytes after the end stay unused", "1\r\nx\r\n0\r\n\r\nHTTP/1.1 200 OK\r\n", ChunkedEnd, "x",
     17},
    {"unfinished: inside a chunk", "5\r\nhel", ChunkedMore, "hel", 0},
    {"unfinished: before the last line", "1\r\nx\r\n0\r\nTrailer: y\r\n", ChunkedMore, "x", 0},

    {"no size", "\r\nabc\r\n0\r\n\r\n", ChunkedMalformed, "", 0},
    {"size not hex", "g\r\nx\r\n0\r\n\r\n", ChunkedMalformed, "", 0},
    {"sign before the size", "+5\r\nhello\r\n0\r\n\r\n", ChunkedMalformed, "", 0},
    {"blank before the size", " 5\r\nhello\r\n0\r\n\r\n", ChunkedMalformed, "", 0},
    {"digit after blanks", "5 5\r\nhello\r\n0\r\n\r\n", ChunkedMalformed, "", 0},
    {"bare LF after the size", "5\nhello\r\n0\r\n\r\n", ChunkedMalformed, "", 0},
    {"CR without LF after the size", "5\rhello\r\n0\r\n\r\n", ChunkedMalformed, "", 0},
    {"control byte in an extension", "1;a\x01\r\nx\r\n0\r\n\r\n", ChunkedMalformed, "", 0},
    {"chunk longer than its size", "3\r\nabcd\r\n0\r\n\r\n", ChunkedMalformed, "abc", 0},
    {"chunk shorter than its size", "5\r\nabc\r\n0\r\n\r\n", ChunkedMalformed, "abc\r\n", 0},
    {"bare LF after the data", "1\r\nx\n0\r\n\r\n", ChunkedMalformed, "x", 0},
    {"size beyond 63 bits", "8000000000000000\r\n", ChunkedMalformed, "", 0},
    {"size of many digits", "00000000000000000000001\r\nx\r\n0\r\n\r\n", ChunkedEnd, "x", 0},
    {"trailer without colon", "0\r\nExpires\r\n\r\n", ChunkedMalformed, "", 0},
    {"trailer with an empty name", "0\r\n: v\r\n\r\n", ChunkedMalformed, "", 0},
    {"trailer name with a blank", "0\r\nX Y: v\r\n\r\n", ChunkedMalformed, "", 0},
    {"folded trailer", "0\r\nX: a\r\n b\r\n\r\n", ChunkedMalformed, "", 0},
    {"control byte in a trailer value", "0\r\nX: a\x7f\r\n\r\n", ChunkedMalformed, "", 0},
    {"bare LF ends the body", "0\r\n\n", ChunkedMalformed, "", 0},
};

}  // namespace

TEST(ChunkedDecoder, WholeAndInPlace) {
  for (const Case& c : Cases) {
    SCOPED_TRACE(c.name);
    for (bool inPlace : {false, true}) {
      const Decoded d = DecodeInSteps(c.coding, {}, inPlace);
      EXPECT_EQ(d.Outcome, c.outcome);
      EXPECT_EQ(d.Body, c.body);
      if (c.outcome == ChunkedEnd) {
        EXPECT_EQ(d.Consumed, c.coding.size() - c.after);
      }
    }
  }
}

// The same body and outcome when the coding is cut once at any byte, and
// when it arrives one byte at a time.
TEST(ChunkedDecoder, CutAtEveryByte) {
  for (const Case& c : Cases) {
    SCOPED_TRACE(c.name);
    for (size_t cut = 0; cut <= c.coding.size(); ++cut) {
      SCOPED_TRACE(cut);
      const Decoded d = DecodeInSteps(c.coding, {cut}, cut % 2 == 0);
      EXPECT_EQ(d.Outcome, c.outcome);
      EXPECT_EQ(d.Body, c.body);
      if (c.outcome == ChunkedEnd) {
        EXPECT_EQ(d.Consumed, c.coding.size() - c.after);
      }
    }
    std::vector<size_t> everyByte;
    for (size_t i = 1; i < c.coding.size(); ++i) everyByte.push_back(i);
    const Decoded d = DecodeInSteps(c.coding, everyByte, true);
    EXPECT_EQ(d.Outcome, c.outcome);
    EXPECT_EQ(d.Body, c.body);
    if (c.outcome == ChunkedEnd) {
      EXPECT_EQ(d.Consumed, c.coding.size() - c.after);
    }
  }
}

TEST(ChunkedDecoder, AfterTheEndOrAFaultNothingMoreIsUsed) {
  for (const char* coding : {"0\r\n\r\n", "x\r\n"}) {
    SCOPED_TRACE(coding);
    ChunkedDecoder decoder;
    StartChunkedDecoder(&decoder);
    char out[16];
    const ChunkedStep first = DecodeChunked(&decoder, coding, strlen(coding), out);
    ASSERT_NE(first.Outcome, ChunkedMore);
    const ChunkedStep again = DecodeChunked(&decoder, "1\r\nx\r\n", 6, out);
    EXPECT_EQ(again.Outcome, first.Outcome);
    EXPECT_EQ(again.Consumed, 0u);
    EXPECT_EQ(again.Produced, 0u);
  }
}

// A large chunk whose size line, data and end arrive in steps of a receive
// buffer's size: the data are copied in runs, not byte by byte, and all of
// them come out.
TEST(ChunkedDecoder, LargeChunkInReceiveSizedSteps) {
  std::string data(1 << 20, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + i / 251);
  const std::string coding = "100000\r\n" + data + "\r\n0\r\n\r\n";
  std::vector<size_t> cuts;
  for (size_t at = 2047; at < coding.size(); at += 2047) cuts.push_back(at);
  const Decoded d = DecodeInSteps(coding, cuts, true);
  EXPECT_EQ(d.Outcome, ChunkedEnd);
  EXPECT_TRUE(d.Body == data);
  EXPECT_EQ(d.Consumed, coding.size());
}
