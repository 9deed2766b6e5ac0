// The page writers of the request object.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "request/forward_request.h"
#include "support/fake_request.h"

// A page is five writes: status line, content type, length, blank line and
// body; the two writers differ only in their content type.
TEST(PageWriters, PageIsFiveWritesOfStatusTypeLengthBlankAndBody) {
  struct Case {
    const char* name;
    void (ForwardRequest::*writer)(const char*, const char*);
    const char* status;
    const char* body;
    std::vector<std::string> writes;
  };
  const Case cases[] = {
      {"html",
       &ForwardRequest::SendHtmlPage,
       "403 Forbidden",
       "<H2>Forbidden</H2>",
       {"HTTP/1.0 403 Forbidden\r\n", "Content-Type: text/html\r\n", "Content-length: 18\r\n",
        "\r\n", "<H2>Forbidden</H2>"}},
      {"text",
       &ForwardRequest::SendTextPage,
       "500 Internal Error",
       "Test failed",
       {"HTTP/1.0 500 Internal Error\r\n", "Content-Type: text/plain\r\n",
        "Content-length: 11\r\n", "\r\n", "Test failed"}},
      {"body stops at its first NUL",
       &ForwardRequest::SendHtmlPage,
       "200 OK",
       "abc\0def",
       {"HTTP/1.0 200 OK\r\n", "Content-Type: text/html\r\n", "Content-length: 3\r\n", "\r\n",
        "abc"}},
      {"empty body is a zero-length write",
       &ForwardRequest::SendTextPage,
       "200 OK",
       "",
       {"HTTP/1.0 200 OK\r\n", "Content-Type: text/plain\r\n", "Content-length: 0\r\n", "\r\n",
        ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ForwardSettings settings = TestSettings();
    FakeRequest request(&settings);
    (request.*c.writer)(c.status, c.body);
    EXPECT_EQ(request.Writes(), c.writes);
  }
}

// The status line has a 1024-byte buffer: a status that fits goes out whole,
// a longer one is cut so that the line still ends in CR LF inside the buffer.
TEST(PageWriters, StatusLineIsWholeUpToItsBufferAndCutBeyond) {
  struct Case {
    const char* name;
    std::string status;
    std::string line;
  };
  const std::string fits = "200 " + std::string(1008, 'y');
  const std::string overlong = "200 " + std::string(3000, 'x');
  const Case cases[] = {
      {"1012 characters fit whole", fits, "HTTP/1.0 " + fits + "\r\n"},
      {"one more is cut", fits + "z", "HTTP/1.0 " + fits + "\r\n"},
      {"3000 characters are cut", overlong,
       "HTTP/1.0 " + overlong.substr(0, 1023 - 9 - 2) + "\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ForwardSettings settings = TestSettings();
    FakeRequest request(&settings);
    request.SendHtmlPage(c.status.c_str(), "ok");
    ASSERT_EQ(request.Writes().size(), 5u);
    EXPECT_EQ(request.Writes()[0], c.line);
    EXPECT_EQ(request.Writes()[4], "ok");
  }
}
