// Composition of the HTTP/1.0 request for the target from the server
// variables, the body and the settings.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "forward/header_table.h"
#include "request/forward_request.h"
#include "support/allocation_watch.h"
#include "support/fake_request.h"

namespace {

// What one composition gave: the bytes (nullptr: nothing), the length, and
// the sizes of the blocks the core allocated on the way.
struct Composed {
  bool Made = false;
  std::string Bytes;
  int32_t Length = -1;
  bool Terminated = false;
  std::vector<size_t> Allocations;
  size_t Leaked = 0;  // blocks the core allocated and kept, besides the one returned
};

Composed Compose(FakeRequest* request, RequestMode mode, int failAfter = -1) {
  Composed result;
  char* block;
  {
    AllocationWatch watch(failAfter);
    block = request->BuildTargetRequest(mode, &result.Length);
    result.Allocations = watch.Sizes();
    result.Leaked = watch.Live() - (block != nullptr ? 1 : 0);
  }
  if (block != nullptr) {
    result.Made = true;
    result.Bytes.assign(block, static_cast<size_t>(result.Length > 0 ? result.Length : 0));
    result.Terminated = block[result.Length] == '\0';
    free(block);
  }
  return result;
}

// The variables and body of the worked example: a POST of five bytes.
void SetWorkedExample(FakeRequest* request) {
  request->SetVariable("REQUEST_METHOD", "POST");
  request->SetVariable("PATH_INFO", "/orders");
  request->SetVariable("QUERY_STRING", "id=7");
  request->SetVariable("CONTENT_LENGTH", "5");
  request->SetVariable("CONTENT_TYPE", "text/plain");
  request->SetVariable("HTTP_ACCEPT", "text/html");
  request->SetVariable("HTTP_USER_AGENT", "Test");
  request->SetVariable("SERVER_NAME", "192.0.2.1");
  request->SetBody("hello");
}

// A GET of path with query, and nothing else.
void SetGet(FakeRequest* request, const std::string& path, const std::string& query = "") {
  request->SetVariable("REQUEST_METHOD", "GET");
  request->SetVariable("PATH_INFO", path);
  request->SetVariable("QUERY_STRING", query);
}

// The request line of a composed request.
std::string RequestLine(const Composed& composed) {
  return composed.Bytes.substr(0, composed.Bytes.find("\r\n") + 2);
}

}  // namespace

// The worked example: forwarded, the target is named in a Host line of its
// own; echoed, SERVER_NAME stands at the Host row instead.
TEST(BuildTargetRequest, WorkedExample) {
  struct Case {
    RequestMode mode;
    std::string header;
    size_t headerLength;
    int32_t length;
    size_t blockSize;
  };
  const Case cases[] = {
      {ModeForward,
       "POST /orders?id=7 HTTP/1.0\r\nAccept: text/html\r\nContent-Length: 5\r\n"
       "Content-Type: text/plain\r\nUser-Agent: Test\r\nHost: 127.0.0.1:8080\r\n\r\n",
       134, 139, 141},
      {ModeEcho,
       "POST /orders?id=7 HTTP/1.0\r\nAccept: text/html\r\nContent-Length: 5\r\n"
       "Content-Type: text/plain\r\nHost: 192.0.2.1\r\nUser-Agent: Test\r\n\r\n",
       129, 134, 136},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    ForwardSettings settings = TestSettings(8080);
    FakeRequest request(&settings);
    SetWorkedExample(&request);
    const Composed composed = Compose(&request, c.mode);
    ASSERT_TRUE(composed.Made);
    EXPECT_EQ(c.header.size(), c.headerLength);
    EXPECT_EQ(composed.Bytes, c.header + "hello");
    EXPECT_EQ(composed.Length, c.length);
    EXPECT_TRUE(composed.Terminated);
    // One block of exactly the size needed: header part and body, plus 2.
    EXPECT_EQ(composed.Allocations, std::vector<size_t>{c.blockSize});
    EXPECT_EQ(request.BodyReads(), std::vector<int32_t>{5});
    EXPECT_EQ(request.OutstandingVariables(), 0u);
    EXPECT_EQ(request.DoubleFrees(), 0);
  }
}

TEST(BuildTargetRequest, TargetHostLineOmitsPort80) {
  ForwardSettings settings = TestSettings(80);
  strcpy(settings.TargetServer, "backend.example");
  FakeRequest request(&settings);
  SetGet(&request, "/x");
  const Composed composed = Compose(&request, ModeForward);
  EXPECT_EQ(composed.Bytes, "GET /x HTTP/1.0\r\nHost: backend.example\r\n\r\n");
  settings.TargetPort = 65535;
  EXPECT_EQ(Compose(&request, ModeForward).Bytes,
            "GET /x HTTP/1.0\r\nHost: backend.example:65535\r\n\r\n");
}

TEST(BuildTargetRequest, EchoPutsServerNameAtTheHostRowAndNoTargetHost) {
  ForwardSettings settings = TestSettings();
  FakeRequest request(&settings);
  SetGet(&request, "/x");
  request.SetVariable("HTTP_FROM", "me@example.org");
  request.SetVariable("HTTP_IF_MATCH", "\"e1\"");
  request.SetVariable("SERVER_NAME", "www.example.org");
  EXPECT_EQ(Compose(&request, ModeEcho).Bytes,
            "GET /x HTTP/1.0\r\nFrom: me@example.org\r\nHost: www.example.org\r\n"
            "If-Match: \"e1\"\r\n\r\n");
  // Forwarded, SERVER_NAME is left out and the target is named instead.
  EXPECT_EQ(Compose(&request, ModeForward).Bytes,
            "GET /x HTTP/1.0\r\nFrom: me@example.org\r\nIf-Match: \"e1\"\r\n"
            "Host: 127.0.0.1:8080\r\n\r\n");
  request.RemoveVariable("SERVER_NAME");
  EXPECT_EQ(Compose(&request, ModeEcho).Bytes,
            "GET /x HTTP/1.0\r\nFrom: me@example.org\r\nIf-Match: \"e1\"\r\n\r\n");
}

TEST(BuildTargetRequest, TargetTestSendsGetSlashWithTheClientHeadersButNoBody) {
  ForwardSettings settings = TestSettings(8080);
  FakeRequest request(&settings);
  SetWorkedExample(&request);
  request.SetVariable("HTTP_COOKIE", "a=1");
  const Composed composed = Compose(&request, ModeTargetTest);
  EXPECT_EQ(composed.Bytes,
            "GET / HTTP/1.0\r\nAccept: text/html\r\nUser-Agent: Test\r\nCookie: a=1\r\n"
            "Host: 127.0.0.1:8080\r\n\r\n");
  EXPECT_TRUE(request.BodyReads().empty());
  const auto fetches = [&](const char* name) {
    return std::count(request.Fetched().begin(), request.Fetched().end(), name);
  };
  EXPECT_EQ(fetches("REQUEST_METHOD"), 0);
  EXPECT_EQ(fetches("PATH_INFO"), 0);
  EXPECT_EQ(fetches("QUERY_STRING"), 0);
  EXPECT_EQ(fetches("CONTENT_LENGTH"), 0);  // its row is left out, so it is never fetched
  EXPECT_EQ(fetches("HTTP_COOKIE"), 1);     // one fetch serves both passes
  EXPECT_EQ(request.OutstandingVariables(), 0u);
}

// Forty-three rows read HTTP_ and the header name in capitals with "-" as
// "_"; seven read other variables. Each row's line stands in table order.
TEST(BuildTargetRequest, EveryTableRowCopiesItsVariableInTableOrder) {
  const std::map<std::string, std::string> special = {
      {"Authorization", "REMOTE_USER"},
      {"Content-Language", "CONTENT_LANGUAGE"},
      {"Content-Length", "CONTENT_LENGTH"},
      {"Content-Type", "CONTENT_TYPE"},
      {"Host", "SERVER_NAME"},
      {"Proxy-Authenticate", "HTTP_PROXY_AUTHENTIFICATION"},
      {"Proxy-Authorization", "HTTP_AUTHORIZATION"},
  };
  const char* const names[] = {"Accept",
                               "Accept-Charset",
                               "Accept-Encoding",
                               "Accept-Language",
                               "Accept-Ranges",
                               "Age",
                               "Allow",
                               "Authorization",
                               "Cache-Control",
                               "Connection",
                               "Content-Encoding",
                               "Content-Language",
                               "Content-Length",
                               "Content-Location",
                               "Content-MD5",
                               "Content-Range",
                               "Content-Type",
                               "Date",
                               "ETag",
                               "Expect",
                               "Expires",
                               "From",
                               "Host",
                               "If-Match",
                               "If-Modified-Since",
                               "If-None-Match",
                               "If-Range",
                               "If-Unmodified-Since",
                               "Last-Modified",
                               "Location",
                               "Max-Forwards",
                               "MIME-Version",
                               "Pragma",
                               "Proxy-Authenticate",
                               "Proxy-Authorization",
                               "Range",
                               "Referer",
                               "Retry-After",
                               "Server",
                               "TE",
                               "Trailer",
                               "Transfer-Encoding",
                               "Upgrade",
                               "User-Agent",
                               "Vary",
                               "Via",
                               "Warning",
                               "WWW-Authenticate",
                               "Cookie",
                               "Set-Cookie"};
  ASSERT_EQ(sizeof names / sizeof names[0], 50u);

  ForwardSettings settings = TestSettings(80);
  FakeRequest request(&settings);
  request.SetVariable("REQUEST_METHOD", "GET");
  std::string expected = "GET / HTTP/1.0\r\n";
  int row = 0;
  for (const std::string name : names) {
    std::string variable;
    if (special.count(name) != 0) {
      variable = special.at(name);
    } else {
      variable = "HTTP_";
      for (const char c : name) variable += c == '-' ? '_' : static_cast<char>(toupper(c));
    }
    const std::string value = name == "Content-Length" ? "4" : "v" + std::to_string(++row);
    request.SetVariable(variable, value);
    expected += name + ": " + value + "\r\n";
  }
  request.SetBody("body");
  EXPECT_EQ(Compose(&request, ModeEcho).Bytes, expected + "\r\nbody");
  EXPECT_EQ(request.OutstandingVariables(), 0u);
}

TEST(BuildTargetRequest, PathAndQueryEdgeCases) {
  struct Case {
    const char* name;
    const char* path;   // nullptr: PATH_INFO absent
    const char* query;  // nullptr: QUERY_STRING absent
    const char* line;
  };
  const Case cases[] = {
      {"empty query gives no ?", "/a", "", "GET /a HTTP/1.0\r\n"},
      {"absent query", "/a", nullptr, "GET /a HTTP/1.0\r\n"},
      {"absent path is /", nullptr, "q=1", "GET /?q=1 HTTP/1.0\r\n"},
      {"empty path stays empty", "", nullptr, "GET  HTTP/1.0\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ForwardSettings settings = TestSettings();
    FakeRequest request(&settings);
    request.SetVariable("REQUEST_METHOD", "GET");
    if (c.path != nullptr) request.SetVariable("PATH_INFO", c.path);
    if (c.query != nullptr) request.SetVariable("QUERY_STRING", c.query);
    EXPECT_EQ(RequestLine(Compose(&request, ModeForward)), c.line);
    EXPECT_EQ(request.OutstandingVariables(), 0u);
  }
}

TEST(BuildTargetRequest, ContentLengthParsingDecidesTheBody) {
  struct Case {
    const char* name;
    const char* contentLength;
    std::string body;
    std::string composedBody;  // the body bytes in the request
    bool headersWritten;       // Content-Length and Content-Type lines
    size_t blockRoom;          // block size less the header part
  };
  const Case cases[] = {
      {"blanks and plus", "  +5", "hello", "hello", true, 7},
      {"digits then other", "5abc", "hello", "hello", true, 7},
      {"no digits", "abc", "hello", "", false, 2},
      {"empty", "", "hello", "", false, 2},
      {"zero", "0", "hello", "", false, 2},
      {"negative: lines but no body", "-3", "hello", "", true, 2},
      {"beyond 32 bits: no body", "99999999999", "hello", "", true, 2},
      {"2^32 + 5 does not wrap to 5", "4294967301", "hello", "", true, 2},
      {"NUL bytes in the body all count", "5", std::string("a\0b\0c", 5), std::string("a\0b\0c", 5),
       true, 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ForwardSettings settings = TestSettings(80);
    FakeRequest request(&settings);
    request.SetVariable("REQUEST_METHOD", "POST");
    request.SetVariable("PATH_INFO", "/p");
    request.SetVariable("CONTENT_LENGTH", c.contentLength);
    request.SetVariable("CONTENT_TYPE", "text/plain");
    request.SetBody(c.body);
    const Composed composed = Compose(&request, ModeForward);
    const std::string lines = c.headersWritten ? std::string("Content-Length: ") + c.contentLength +
                                                     "\r\nContent-Type: text/plain\r\n"
                                               : "";
    const std::string header = "POST /p HTTP/1.0\r\n" + lines + "Host: 127.0.0.1\r\n\r\n";
    EXPECT_EQ(composed.Bytes, header + c.composedBody);
    EXPECT_EQ(composed.Length, static_cast<int32_t>(header.size() + c.composedBody.size()));
    EXPECT_TRUE(composed.Terminated);
    EXPECT_EQ(composed.Allocations, std::vector<size_t>{header.size() + c.blockRoom});
    EXPECT_EQ(request.BodyReads().size(), c.composedBody.empty() ? 0u : 1u);
  }
}

TEST(BuildTargetRequest, ShortBodyCountsOnlyTheBytesDelivered) {
  ForwardSettings settings = TestSettings(80);
  FakeRequest request(&settings);
  request.SetVariable("REQUEST_METHOD", "PUT");
  request.SetVariable("PATH_INFO", "/p");
  request.SetVariable("CONTENT_LENGTH", "5");
  request.SetBody("abc");  // the client stops after three bytes
  const Composed composed = Compose(&request, ModeForward);
  const std::string header = "PUT /p HTTP/1.0\r\nContent-Length: 5\r\nHost: 127.0.0.1\r\n\r\n";
  EXPECT_EQ(composed.Bytes, header + "abc");
  EXPECT_EQ(composed.Length, static_cast<int32_t>(header.size() + 3));
  EXPECT_TRUE(composed.Terminated);
}

TEST(BuildTargetRequest, PresentEmptyVariableWritesAnEmptyValue) {
  ForwardSettings settings = TestSettings(80);
  FakeRequest request(&settings);
  SetGet(&request, "/");
  request.SetVariable("REMOTE_USER", "");
  request.SetVariable("HTTP_AUTHORIZATION", "Basic eA==");
  EXPECT_EQ(Compose(&request, ModeForward).Bytes,
            "GET / HTTP/1.0\r\nAuthorization: \r\nProxy-Authorization: Basic eA==\r\n"
            "Host: 127.0.0.1\r\n\r\n");
}

TEST(BuildTargetRequest, NoMethodComposesNothingAndReleasesWhatItFetched) {
  ForwardSettings settings = TestSettings();
  FakeRequest request(&settings);
  request.SetVariable("PATH_INFO", "/a");
  request.SetVariable("QUERY_STRING", "q");
  request.SetVariable("CONTENT_LENGTH", "5");
  request.SetBody("hello");
  const Composed composed = Compose(&request, ModeForward);
  EXPECT_FALSE(composed.Made);
  EXPECT_EQ(composed.Length, 0);
  EXPECT_TRUE(request.BodyReads().empty());
  EXPECT_EQ(request.OutstandingVariables(), 0u);
}

TEST(BuildTargetRequest, FailedAllocationComposesNothingAndLeavesTheBodyUnread) {
  for (const RequestMode mode : {ModeForward, ModeTargetTest}) {
    SCOPED_TRACE(mode);
    ForwardSettings settings = TestSettings();
    FakeRequest request(&settings);
    SetWorkedExample(&request);
    const Composed composed = Compose(&request, mode, 0);
    EXPECT_FALSE(composed.Made);
    EXPECT_EQ(composed.Length, 0);
    EXPECT_TRUE(request.BodyReads().empty());
    EXPECT_EQ(request.OutstandingVariables(), 0u);
    EXPECT_EQ(request.DoubleFrees(), 0);
  }
}

// Each allocation of a composition failed in turn: whichever fails, the
// composition either fails in order (nothing composed, nothing kept, every
// variable given back once) or, once enough succeed, composes exactly what an
// untroubled run does.
TEST(BuildTargetRequest, EveryAllocationThatFailsEndsInAnOrderlyFailure) {
  struct Case {
    const char* name;
    RequestMode mode;
    void (*adjust)(FakeRequest* request, ForwardSettings* settings);
  };
  const Case cases[] = {
      {"forwarded POST", ModeForward, [](FakeRequest*, ForwardSettings*) {}},
      {"echoed POST", ModeEcho, [](FakeRequest*, ForwardSettings*) {}},
      {"target test", ModeTargetTest, [](FakeRequest*, ForwardSettings*) {}},
      {"every header, forwarding headers, client's host", ModeForward,
       [](FakeRequest* request, ForwardSettings* settings) {
         settings->PassHeaders = PassHeadersAll;
         settings->XForwarded = 1;
         settings->PreserveHost = 1;
         request->SetVariable("ALL_RAW", "Accept: text/html\r\nUser-Agent: Test\r\nHost: h\r\n");
         request->SetVariable("HTTP_HOST", "h");
         request->SetVariable("REMOTE_ADDR", "192.0.2.7");
       }},
      {"body of unknown length", ModeForward,
       [](FakeRequest* request, ForwardSettings*) {
         request->RemoveVariable("CONTENT_LENGTH");
         request->SetVariable("HTTP_TRANSFER_ENCODING", "chunked");
         request->SetBody(std::string(70000, 'b'), {1000});
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto run = [&](int failAfter) {
      ForwardSettings settings = TestSettings();
      FakeRequest request(&settings);
      SetWorkedExample(&request);
      c.adjust(&request, &settings);
      const Composed composed = Compose(&request, c.mode, failAfter);
      EXPECT_EQ(composed.Leaked, 0u);
      EXPECT_EQ(request.OutstandingVariables(), 0u);
      EXPECT_EQ(request.DoubleFrees(), 0);
      return composed;
    };
    const Composed whole = run(-1);
    ASSERT_TRUE(whole.Made);
    const int allocations = static_cast<int>(whole.Allocations.size());
    for (int failAfter = 0; failAfter <= allocations; ++failAfter) {
      SCOPED_TRACE(failAfter);
      const Composed composed = run(failAfter);
      if (failAfter == allocations) {
        EXPECT_TRUE(composed.Made);
      }
      if (composed.Made) {
        EXPECT_EQ(composed.Bytes, whole.Bytes);
        EXPECT_TRUE(composed.Terminated);
      } else {
        EXPECT_EQ(composed.Length, 0);
      }
    }
  }
}

// Outside input cannot change the shape of the request: the decoded path is
// percent-encoded where a byte cannot stand in a request target, the query
// for control bytes, blanks and 8-bit bytes only, header values lose their
// line breaks. Ordinary input goes out byte for byte.
TEST(BuildTargetRequest, ClientInputCannotInjectHeaderLinesOrASecondRequest) {
  struct Case {
    const char* name;
    std::string path;
    std::string query;
    const char* line;
  };
  const Case cases[] = {
      {"header injection in the path", "/a\r\nX: y", "", "GET /a%0D%0AX:%20y HTTP/1.0\r\n"},
      {"second request in the path", "/a HTTP/1.0\r\n\r\nGET /admin", "",
       "GET /a%20HTTP/1.0%0D%0A%0D%0AGET%20/admin HTTP/1.0\r\n"},
      {"percent, question mark and hash in the path", "/100%?x#y", "",
       "GET /100%25%3Fx%23y HTTP/1.0\r\n"},
      {"DEL, tab and 8-bit bytes in the path", "/caf\xC3\xA9\x7F\t", "",
       "GET /caf%C3%A9%7F%09 HTTP/1.0\r\n"},
      {"ordinary path goes out unchanged", "/a/b-c_d.e~f!$&'()*+,;=:@", "",
       "GET /a/b-c_d.e~f!$&'()*+,;=:@ HTTP/1.0\r\n"},
      {"line break and blank in the query", "/q", "a=1 HTTP/1.0\r\nX: y",
       "GET /q?a=1%20HTTP/1.0%0D%0AX:%20y HTTP/1.0\r\n"},
      {"query keeps its own escapes, ? and #", "/q", "a=%20b&c=?#d/e",
       "GET /q?a=%20b&c=?#d/e HTTP/1.0\r\n"},
      {"8-bit and DEL in the query", "/q", "n=\xE4\x7F", "GET /q?n=%E4%7F HTTP/1.0\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ForwardSettings settings = TestSettings();
    FakeRequest request(&settings);
    SetGet(&request, c.path, c.query);
    const Composed composed = Compose(&request, ModeForward);
    EXPECT_EQ(RequestLine(composed), c.line);
    EXPECT_EQ(composed.Bytes.substr(RequestLine(composed).size()), "Host: 127.0.0.1:8080\r\n\r\n");
    // The counting pass measured what was written: one block of that size.
    EXPECT_EQ(composed.Allocations, std::vector<size_t>{composed.Bytes.size() + 2});
  }
}

TEST(BuildTargetRequest, LineBreaksInHeaderValuesBecomeBlanks) {
  ForwardSettings settings = TestSettings(80);
  FakeRequest request(&settings);
  SetGet(&request, "/");
  request.SetVariable("HTTP_USER_AGENT", "x\r\nX-Injected: 1\r\n\r\nGET /admin");
  request.SetVariable("HTTP_COOKIE", "a\nb\rc");
  const Composed composed = Compose(&request, ModeForward);
  EXPECT_EQ(composed.Bytes,
            "GET / HTTP/1.0\r\nUser-Agent: x  X-Injected: 1    GET /admin\r\n"
            "Cookie: a b c\r\nHost: 127.0.0.1\r\n\r\n");
  EXPECT_EQ(composed.Allocations, std::vector<size_t>{composed.Bytes.size() + 2});
}

TEST(BuildTargetRequest, MethodThatIsNotATokenComposesNothing) {
  const std::string methods[] = {"GE T", "GET\r\nX: y", "", "G(ET", "GET /", "G\xC3\x89T"};
  for (const std::string& method : methods) {
    SCOPED_TRACE(method);
    ForwardSettings settings = TestSettings();
    FakeRequest request(&settings);
    SetGet(&request, "/");
    request.SetVariable("REQUEST_METHOD", method);
    const Composed composed = Compose(&request, ModeForward);
    EXPECT_FALSE(composed.Made);
    EXPECT_EQ(composed.Length, 0);
    EXPECT_EQ(request.OutstandingVariables(), 0u);
  }
  for (const char* method : {"GET", "PROPFIND", "M-SEARCH", "X_Y.Z~1!"}) {
    SCOPED_TRACE(method);
    ForwardSettings settings = TestSettings();
    FakeRequest request(&settings);
    SetGet(&request, "/");
    request.SetVariable("REQUEST_METHOD", method);
    EXPECT_EQ(RequestLine(Compose(&request, ModeForward)), std::string(method) + " / HTTP/1.0\r\n");
  }
}
