// The page writers of the request object and the channel defaults.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "request/forward_request.h"
#include "support/fake_request.h"

TEST(PageWriters, HtmlPageIsFiveWritesOfStatusTypeLengthBlankAndBody) {
  ForwardSettings settings = TestSettings();
  FakeRequest request(&settings);
  request.SendHtmlPage("403 Forbidden", "<H2>Forbidden</H2>");
  const std::vector<std::string> expected = {
      "HTTP/1.0 403 Forbidden\r\n", "Content-Type: text/html\r\n", "Content-length: 18\r\n", "\r\n",
      "<H2>Forbidden</H2>"};
  EXPECT_EQ(request.Writes(), expected);
  EXPECT_EQ(request.WriteLengths(), (std::vector<size_t>{24, 25, 20, 2, 18}));
}

TEST(PageWriters, TextPageDiffersOnlyInItsContentType) {
  ForwardSettings settings = TestSettings();
  FakeRequest request(&settings);
  request.SendTextPage("500 Internal Error", "Test failed");
  const std::vector<std::string> expected = {"HTTP/1.0 500 Internal Error\r\n",
                                             "Content-Type: text/plain\r\n",
                                             "Content-length: 11\r\n", "\r\n", "Test failed"};
  EXPECT_EQ(request.Writes(), expected);
}

TEST(PageWriters, BodyStopsAtItsFirstNulAndAnEmptyBodyIsAZeroLengthWrite) {
  struct Case {
    const char* name;
    const char* body;
    const char* lengthLine;
    std::string written;
  };
  const Case cases[] = {
      {"NUL inside", "abc\0def", "Content-length: 3\r\n", "abc"},
      {"empty", "", "Content-length: 0\r\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ForwardSettings settings = TestSettings();
    FakeRequest request(&settings);
    request.SendHtmlPage("200 OK", c.body);
    ASSERT_EQ(request.Writes().size(), 5u);
    EXPECT_EQ(request.Writes()[2], c.lengthLine);
    EXPECT_EQ(request.Writes()[4], c.written);
  }
}

// A status text too long for the 1024-byte line buffer is cut, and the
// status line still ends in CR LF within the buffer.
TEST(PageWriters, OverlongStatusIsCutInsideTheLineBuffer) {
  ForwardSettings settings = TestSettings();
  FakeRequest request(&settings);
  const std::string status = "200 " + std::string(3000, 'x');
  request.SendHtmlPage(status.c_str(), "ok");
  ASSERT_EQ(request.Writes().size(), 5u);
  const std::string& line = request.Writes()[0];
  EXPECT_EQ(line.size(), 1023u);
  EXPECT_EQ(line.substr(0, 13), "HTTP/1.0 200 ");
  EXPECT_EQ(line.substr(line.size() - 2), "\r\n");
  EXPECT_EQ(line.find('\r'), line.size() - 2);
  EXPECT_EQ(request.Writes()[4], "ok");
}

TEST(PageWriters, StatusOf1012CharactersFitsWhole) {
  ForwardSettings settings = TestSettings();
  FakeRequest request(&settings);
  const std::string status = "200 " + std::string(1008, 'y');
  request.SendTextPage(status.c_str(), "");
  EXPECT_EQ(request.Writes()[0], "HTTP/1.0 " + status + "\r\n");
}

// The base object's channel describes a request without a client: no
// variables, no body, writes that go nowhere.
TEST(ForwardRequestDefaults, DescribeARequestWithoutAClient) {
  ForwardSettings settings = TestSettings();
  ForwardRequest request(&settings);
  char buffer[4] = {'a', 'b', 'c', 'd'};
  EXPECT_EQ(request.ReadBody(buffer, 4), 0);
  EXPECT_EQ(std::string(buffer, 4), "abcd");
  EXPECT_EQ(request.WriteData("x", 1), 0);
  EXPECT_EQ(request.GetVariable("REQUEST_METHOD"), nullptr);
  request.FreeVariable(nullptr);
  int32_t length = -1;
  EXPECT_EQ(request.BuildTargetRequest(ModeForward, &length), nullptr);
  EXPECT_EQ(length, 0);
  EXPECT_EQ(request.Settings, &settings);
}
