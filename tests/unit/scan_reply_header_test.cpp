// Reading the end of the reply header, the status code and the
// Content-Length out of the reply received so far.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "request/forward_request.h"
#include "support/fake_request.h"

// Runs one scan over NUL-terminated reply text and checks the three numbers it gives back: the
// header's length, the status and the Content-Length. The length includes the closing blank line,
// so "status and length" gives 17 + 19 + 2 = 38. Until CRLF CRLF has arrived all three are 0, even
// if the status line is already readable. A value that is absent or has no digits is also 0, so a
// caller cannot tell it from a real 0.
TEST(ScanReplyHeader, Cases) {
  struct Case {
    const char* name;
    std::string text;
    int32_t headerLength;
    int32_t status;
    int32_t contentLength;
  };
  const Case cases[] = {
      {"no end of header yet", "HTTP/1.0 200 OK\r\nContent-Length: 5\r\n", 0, 0, 0},
      {"bare line feeds are no end", "HTTP/1.0 200 OK\n\nbody", 0, 0, 0},
      {"status and length", "HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\nhello", 38, 200, 5},
      {"no Content-Length", "HTTP/1.0 404 Not Found\r\n\r\nbody", 26, 404, 0},
      {"header alone", "HTTP/1.0 204 No Content\r\n\r\n", 27, 204, 0},
      {"status after a tab", "HTTP/1.0\t301 Moved\r\n\r\n", 22, 301, 0},
      {"status after several blanks", "HTTP/1.0   302 Found\r\n\r\n", 24, 302, 0},
      {"no number after the first blank", "HTTP/1.0 OK 200\r\n\r\n", 19, 0, 0},
      {"status line of one word", "HTTP/1.0\r\nContent-Length: 1\r\n\r\nx", 31, 0, 1},
      {"signed status", "HTTP/1.0 -7 Odd\r\n\r\n", 19, -7, 0},
      {"lower-case name", "HTTP/1.0 200 OK\r\ncontent-length: 12\r\n\r\n", 39, 200, 12},
      {"blanks after the colon", "HTTP/1.0 200 OK\r\nContent-Length:   7\r\n\r\n", 40, 200, 7},
      {"blank before the colon", "HTTP/1.0 200 OK\r\nContent-Length : 7\r\n\r\n", 39, 200, 0},
      {"first of two", "HTTP/1.0 200 OK\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n", 57, 200,
       1},
      {"not taken from the body", "HTTP/1.0 200 OK\r\n\r\n\r\nContent-Length: 9\r\n\r\n", 19, 200,
       0},
      {"digits then other", "HTTP/1.0 200 OK\r\nContent-Length: 12ab\r\n\r\n", 41, 200, 12},
      {"no digits", "HTTP/1.0 200 OK\r\nContent-Length: none\r\n\r\n", 41, 200, 0},
      {"negative", "HTTP/1.0 200 OK\r\nContent-Length: -5\r\n\r\n", 39, 200, -5},
      {"first end of header counts", "HTTP/1.0 200 OK\r\n\r\nContent-Length: 3\r\n\r\n", 19, 200,
       0},
  };
  ForwardSettings settings = TestSettings();
  FakeRequest request(&settings);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The scan takes a writable buffer and finds its end by the NUL, so each row gets its own copy
    // with one added.
    std::vector<char> text(c.text.begin(), c.text.end());
    text.push_back('\0');
    // Starting at -1, which no row expects, shows that the scan sets all three results even when
    // it finds nothing.
    int32_t headerLength = -1, status = -1, contentLength = -1;
    request.ScanReplyHeader(text.data(), &headerLength, &status, &contentLength);
    EXPECT_EQ(headerLength, c.headerLength);
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(contentLength, c.contentLength);
    EXPECT_EQ(std::string(text.data(), c.text.size()), c.text);  // put back as it was
  }
}
