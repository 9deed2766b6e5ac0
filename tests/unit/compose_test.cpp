// Composition of the request for the target from the server
// variables, the body and the settings.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "forward/build_target_request.h"
#include "http/header_table.h"
#include "support/allocation_watch.h"
#include "support/fake_request.h"
#include "support/log_lines.h"
#include "support/temp_dir.h"

namespace {

// What one composition gave: the bytes (nullptr: nothing), the length, and
// the sizes of the blocks the core allocated on the way.
struct Composed {
  // Set only when the core returned a block, so a test can tell nothing composed apart from a
  // request that happens to be empty.
  bool Made = false;
  std::string Bytes;
  // Starts at -1 so that a failed composition which leaves the length untouched shows up: the
  // tests for failures expect 0, which only the core can have written here.
  int32_t Length = -1;
  ComposeFault Fault = ComposeOk;
  bool Terminated = false;
  // Copied while the watch is still alive, in the form the tests compare with a one-element
  // vector. That comparison checks the number of blocks and their size at once.
  std::vector<size_t> Allocations;
  size_t Leaked = 0;  // blocks the core allocated and kept, besides the one returned
};

// Runs one composition under an allocation watch and copies out what the tests look at. With
// failAfter -1 the allocations succeed; 0 fails the first one, 1 the second, and so on. With
// onlyOne false the later ones fail too, with true they succeed again. The request is used up by
// the call: its body has been read, so a test that composes a second time with a body has to set
// the body anew.
Composed Compose(FakeRequest* request, RequestMode mode, int failAfter = -1, bool onlyOne = false) {
  Composed result;
  // Declared outside the inner scope because the block outlives the watch: it is examined and
  // freed only after the watch has ended.
  char* block;
  {
    AllocationWatch watch(failAfter, onlyOne);
    block = BuildTargetRequest(request, mode, &result.Length, &result.Fault);
    result.Allocations = watch.Sizes();
    // The returned block is still live at this point and belongs to the caller, so it is taken off
    // the count. When nothing was returned, nothing is taken off, and any live block counts as
    // kept by the core.
    result.Leaked = watch.Live() - (block != nullptr ? 1 : 0);
  }
  if (block != nullptr) {
    result.Made = true;
    // Copied by length and not as a C string, since a body may hold NUL bytes. The test for a
    // positive length keeps a negative one from turning into a huge size_t in the cast.
    result.Bytes.assign(block, static_cast<size_t>(result.Length > 0 ? result.Length : 0));
    // Looks at the byte just after the request. It lies inside the block, which the tests expect
    // to be two bytes larger than the request: a request of 139 bytes has a block of 141, and this
    // reads offset 139.
    result.Terminated = block[result.Length] == '\0';
    // The core hands over ownership of the block, and it is released with free, not delete.
    free(block);
  }
  return result;
}

// The variables and body of the worked example: a POST of five bytes.
void SetWorkedExample(FakeRequest* request) {
  request->SetVariable("REQUEST_METHOD", "POST");
  request->SetVariable("PATH_INFO", "/orders");
  request->SetVariable("QUERY_STRING", "id=7");
  // Has to agree with the five bytes of the body set below. A larger number would make the
  // composition fail as cut short.
  request->SetVariable("CONTENT_LENGTH", "5");
  request->SetVariable("CONTENT_TYPE", "text/plain");
  request->SetVariable("HTTP_ACCEPT", "text/html");
  request->SetVariable("HTTP_USER_AGENT", "Test");
  request->SetVariable("SERVER_NAME", "192.0.2.1");
  request->SetBody("hello");
}

// A GET of path with query, and nothing else.
void SetGet(FakeRequest* request, const std::string& path, const std::string& query = "") {
  // No CONTENT_LENGTH is set, so no body is read and no Content-Length line appears. The query is
  // set even when it is empty, which is a variable that is present but empty; a test that needs it
  // absent sets its variables itself.
  request->SetVariable("REQUEST_METHOD", "GET");
  request->SetVariable("PATH_INFO", path);
  request->SetVariable("QUERY_STRING", query);
}

// The request line of a composed request.
std::string RequestLine(const Composed& composed) {
  // The line is returned with its CR LF, so its size is also the offset of the first header line.
  // If nothing was composed, find gives npos, npos + 2 wraps round to 1, and substr on the empty
  // string gives an empty string: the comparison in the test then fails without an exception.
  return composed.Bytes.substr(0, composed.Bytes.find("\r\n") + 2);
}

}  // namespace

// The worked example: the target is named in a Host line of its own, and
// the echo shows that request as it would go.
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
       "Content-Type: text/plain\r\nUser-Agent: Test\r\nHost: 127.0.0.1:8080\r\n\r\n",
       134, 139, 141},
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
  // An IPv6 target stands in brackets, with or without its port.
  strcpy(settings.TargetServer, "::1");
  settings.TargetPort = 8081;
  EXPECT_EQ(Compose(&request, ModeForward).Bytes, "GET /x HTTP/1.0\r\nHost: [::1]:8081\r\n\r\n");
  settings.TargetPort = 80;
  EXPECT_EQ(Compose(&request, ModeForward).Bytes, "GET /x HTTP/1.0\r\nHost: [::1]\r\n\r\n");
}

// On a kept connection (TargetKeepAlive=1 with Relay=Headers) the request
// is HTTP/1.1; otherwise HTTP/1.0.
TEST(BuildTargetRequest, KeptConnectionSendsHttp11) {
  ForwardSettings settings = TestSettings(8080);
  FakeRequest request(&settings);
  SetGet(&request, "/k");
  request.SetVariable("HTTP_ACCEPT", "*/*");
  // Both conditions are needed for HTTP/1.1, so each of the last two cases takes away one of them.
  // The header lines are the same in all three: only the version in the request line may differ.
  const struct {
    uint8_t keep;
    RelayMode relay;
    const char* version;
  } cases[] = {{1, RelayHeaders, "HTTP/1.1"}, {1, RelayRaw, "HTTP/1.0"},
               {0, RelayHeaders, "HTTP/1.0"}};
  for (const auto& c : cases) {
    settings.TargetKeepAlive = c.keep;
    settings.Relay = c.relay;
    EXPECT_EQ(Compose(&request, ModeForward).Bytes,
              std::string("GET /k ") + c.version +
                  "\r\nAccept: */*\r\nHost: 127.0.0.1:8080\r\n\r\n")
        << int(c.keep) << " " << c.relay;
  }
}

// The echo's Host line is the one the target receives, whatever the web
// server's own name: the target's name and port, or the client's Host with
// PreserveHost=1, in both header modes.
TEST(BuildTargetRequest, EchoShowsTheHostLineTheTargetReceives) {
  struct Case {
    const char* name;
    uint16_t port;
    uint8_t preserveHost;
    PassHeadersMode passHeaders;
    const char* host;
  };
  const Case cases[] = {
      {"target and port", 8080, 0, PassHeadersTable, "Host: 127.0.0.1:8080\r\n"},
      {"port 80 left out", 80, 0, PassHeadersTable, "Host: 127.0.0.1\r\n"},
      {"the client's Host", 8080, 1, PassHeadersTable, "Host: shop.example:8443\r\n"},
      {"every header as sent", 8080, 0, PassHeadersAll, "Host: 127.0.0.1:8080\r\n"},
      {"every header, the client's Host", 8080, 1, PassHeadersAll, "Host: shop.example:8443\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ForwardSettings settings = TestSettings(c.port);
    settings.PreserveHost = c.preserveHost;
    settings.PassHeaders = c.passHeaders;
    FakeRequest request(&settings);
    SetGet(&request, "/x");
    request.SetVariable("HTTP_FROM", "me@example.org");
    request.SetVariable("SERVER_NAME", "www.example.org");
    request.SetVariable("HTTP_HOST", "shop.example:8443");
    request.SetVariable("ALL_RAW", "Host: shop.example:8443\r\nFrom: me@example.org\r\n");
    const std::string echoed = Compose(&request, ModeEcho).Bytes;
    EXPECT_EQ(echoed, Compose(&request, ModeForward).Bytes);
    EXPECT_NE(echoed.find(std::string("\r\n") + c.host + "\r\n"), std::string::npos) << echoed;
    EXPECT_EQ(echoed.find("www.example.org"), std::string::npos) << echoed;
  }
}

// The worked example is a POST with a path, a query and a body, so whatever leaks from the
// client's request line or body into the test request would be seen. Content-Type goes too, since
// there is no body for it to describe.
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
  // Counts how often one variable was asked for. This catches a variable that is fetched and then
  // thrown away, which the composed bytes alone could not show.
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

// Thirty-seven rows read HTTP_ and the header name in capitals with "-" as
// "_"; six read other variables. Each row's line stands in table order; the
// Content-Length line is the module's own count of the body.
TEST(BuildTargetRequest, EveryTableRowCopiesItsVariableInTableOrder) {
  const std::map<std::string, std::string> special = {
      {"Authorization", "REMOTE_USER"},
      {"Content-Language", "CONTENT_LANGUAGE"},
      {"Content-Length", "CONTENT_LENGTH"},
      {"Content-Type", "CONTENT_TYPE"},
      {"Proxy-Authenticate", "HTTP_PROXY_AUTHENTIFICATION"},
      {"Proxy-Authorization", "HTTP_AUTHORIZATION"},
  };
  const char* const names[] = {
      "Accept",        "Accept-Charset",      "Accept-Encoding",  "Accept-Language",
      "Accept-Ranges", "Age",                 "Allow",            "Authorization",
      "Cache-Control", "Content-Encoding",    "Content-Language", "Content-Length",
      "Content-Location", "Content-MD5",      "Content-Range",    "Content-Type",
      "Date",          "ETag",                "Expires",          "From",
      "If-Match",            "If-Modified-Since", "If-None-Match",
      "If-Range",      "If-Unmodified-Since", "Last-Modified",    "Location",
      "Max-Forwards",  "MIME-Version",        "Pragma",           "Proxy-Authenticate",
      "Proxy-Authorization", "Range",         "Referer",          "Retry-After",
      "Server",        "User-Agent",          "Vary",             "Via",
      "Warning",       "WWW-Authenticate",    "Cookie",           "Set-Cookie"};
  ASSERT_EQ(sizeof names / sizeof names[0], static_cast<size_t>(HeaderVariableCount));

  ForwardSettings settings = TestSettings(80);
  FakeRequest request(&settings);
  request.SetVariable("REQUEST_METHOD", "GET");
  std::string expected = "GET / HTTP/1.0\r\n";
  for (int row = 0; row < HeaderVariableCount; ++row) {
    const std::string name = names[row];
    std::string variable;
    if (special.count(name) != 0) {
      variable = special.at(name);
    } else {
      variable = "HTTP_";
      for (const char c : name) variable += c == '-' ? '_' : static_cast<char>(toupper(c));
    }
    EXPECT_EQ(HeaderVariableTable[row].HeaderName, name);
    EXPECT_EQ(HeaderVariableTable[row].VariableName, variable);
    const bool length = name == "Content-Length";
    const std::string value = length ? "+004" : "v" + std::to_string(row + 1);
    request.SetVariable(variable, value);
    // The echo shows credentials by their length only.
    const bool credential =
        name == "Authorization" || name == "Proxy-Authorization" || name == "Cookie";
    const std::string shown = length       ? "4"
                              : credential ? "(" + std::to_string(value.size()) + " bytes hidden)"
                                           : value;
    expected += name + ": " + shown + "\r\n";
  }
  request.SetBody("body");
  EXPECT_EQ(Compose(&request, ModeEcho).Bytes, expected + "Host: 127.0.0.1\r\n\r\nbody");
  EXPECT_EQ(request.OutstandingVariables(), 0u);
}

TEST(BuildTargetRequest, PathAndQueryEdgeCases) {
  struct Case {
    const char* name;
    const char* path;   // nullptr: PATH_INFO absent
    const char* query;  // nullptr: QUERY_STRING absent
    const char* line;
  };
  // Absent and empty are different for the path: an absent one becomes /, an empty one is kept and
  // leaves two blanks in a row in the request line. For the query both give the same line, without
  // a question mark.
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
    // A null entry leaves the variable unset, which is how a case asks for an absent one. An empty
    // string would set it to an empty value instead.
    if (c.path != nullptr) request.SetVariable("PATH_INFO", c.path);
    if (c.query != nullptr) request.SetVariable("QUERY_STRING", c.query);
    EXPECT_EQ(RequestLine(Compose(&request, ModeForward)), c.line);
    EXPECT_EQ(request.OutstandingVariables(), 0u);
  }
}

// The announced length decides how many body bytes are read; the
// Content-Length line is always the module's own decimal count of them,
// whatever form the client wrote it in.
TEST(BuildTargetRequest, ContentLengthIsTheCountOfTheBodySent) {
  struct Case {
    const char* name;
    const char* contentLength;
    std::string body;
    std::string composedBody;  // the body bytes in the request
    bool lines;                // Content-Length and Content-Type lines
  };
  // The announced length is the leading number after blanks and a plus sign, so "5, 5" and "5abc"
  // both mean 5. Where no positive number comes out, the request has no body, and both the
  // Content-Length and the Content-Type line are dropped. The case with NUL bytes gives its size
  // of 5 explicitly, because a std::string made from the plain literal would end at the first NUL
  // and hold one byte.
  const Case cases[] = {
      {"plus sign", "+5", "hello", "hello", true},
      {"leading zeros", "005", "hello", "hello", true},
      {"a list of the same length", "5, 5", "hello", "hello", true},
      {"blanks and plus", "  +5", "hello", "hello", true},
      {"digits then other", "5abc", "hello", "hello", true},
      {"no digits", "abc", "hello", "", false},
      {"empty", "", "hello", "", false},
      {"zero", "0", "hello", "", false},
      {"negative", "-3", "hello", "", false},
      {"NUL bytes in the body all count", "5", std::string("a\0b\0c", 5),
       std::string("a\0b\0c", 5), true},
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
    const std::string lines =
        c.lines ? "Content-Length: " + std::to_string(c.composedBody.size()) +
                      "\r\nContent-Type: text/plain\r\n"
                : "";
    // Port 80 in the settings keeps the Host line free of a port, which makes the header part the
    // same in all the cases apart from the two body lines.
    const std::string header = "POST /p HTTP/1.0\r\n" + lines + "Host: 127.0.0.1\r\n\r\n";
    EXPECT_EQ(composed.Bytes, header + c.composedBody);
    EXPECT_EQ(composed.Length, static_cast<int32_t>(header.size() + c.composedBody.size()));
    EXPECT_TRUE(composed.Terminated);
    EXPECT_EQ(composed.Allocations, std::vector<size_t>{composed.Bytes.size() + 2});
    // Without a body the client is not asked at all, not even for zero bytes; with one, the whole
    // of it is fetched in a single read.
    EXPECT_EQ(request.BodyReads().size(), c.composedBody.empty() ? 0u : 1u);
  }
}

// A length that no request of 2^31 bytes can hold is refused before anything
// is read, rather than cut to 32 bits or wrapped in the size sum.
TEST(BuildTargetRequest, LengthNoBlockCanHoldIsTooLarge) {
  // Each value tests a different limit. 4294967301 is 2^32 + 5, so cut to 32 bits it would be 5
  // and match the body set below. 2147483648 is one more than an int32_t can hold. 2147483600 does
  // fit, but the header part here takes 64 bytes (17 for the request line, 28 for Content-Length,
  // 17 for Host, 2 for the empty line), and the sum 2147483664 no longer fits.
  for (const char* contentLength :
       {"99999999999", "4294967301", "2147483648", "2147483647", "2147483600"}) {
    SCOPED_TRACE(contentLength);
    ForwardSettings settings = TestSettings(80);
    FakeRequest request(&settings);
    request.SetVariable("REQUEST_METHOD", "POST");
    request.SetVariable("CONTENT_LENGTH", contentLength);
    request.SetBody("hello");
    const Composed composed = Compose(&request, ModeForward);
    EXPECT_FALSE(composed.Made);
    EXPECT_EQ(composed.Length, 0);
    EXPECT_EQ(composed.Fault, ComposeBodyTooLarge);
    EXPECT_TRUE(request.BodyReads().empty());
    // The size is refused by arithmetic alone. An allocation attempted and failed would be told as
    // ComposeNoMemory, a different fault from the one expected here.
    EXPECT_TRUE(composed.Allocations.empty());
    EXPECT_EQ(request.OutstandingVariables(), 0u);
  }
}

// A body announced with a length is read in as many calls as the client
// needs; one that ends before that length composes nothing, and the log says
// why.
TEST(BuildTargetRequest, BodyEndingBeforeItsLengthComposesNothing) {
  // The reads list the sizes asked for, each being what is still missing. With pieces of three,
  // the first read asks for 8 and gets 3, the next asks for 5 and gets 3, and the last asks for 2
  // and gets them. When the client stops after "abc", the read for 5 brings nothing and ends the
  // attempt.
  struct Case {
    const char* name;
    std::string body;
    std::vector<int32_t> pieces;
    bool clientFails;
    bool made;
    std::vector<int32_t> reads;
    const char* logLine;  // nullptr: none
  };
  const Case cases[] = {
      {"whole body in pieces", "abcdefgh", {3}, false, true, {8, 5, 2}, nullptr},
      {"client stops after three bytes", "abc", {}, false, false, {8, 5},
       "Body cut short: 3 of 8 bytes"},
      {"client gone after three bytes", "abc", {}, true, false, {8, 5},
       "Body cut short: 3 of 8 bytes"},
      {"nothing arrives", "", {}, false, false, {8}, "Body cut short: 0 of 8 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    ForwardSettings settings = TestSettings(80);
    FakeRequest request(&settings);
    // Opening with "w" creates the file at once, so it is there to be read, and empty, in the case
    // that logs nothing.
    request.Log = fopen(dir.File("log.txt").c_str(), "w");
    ASSERT_NE(request.Log, nullptr);
    request.SetVariable("REQUEST_METHOD", "PUT");
    request.SetVariable("PATH_INFO", "/p");
    request.SetVariable("CONTENT_LENGTH", "8");
    request.SetBody(c.body, c.pieces);
    // For a body of known length it makes no difference whether the client ends early or fails:
    // either way bytes are missing, and the fault and the log line are the same.
    request.SetClientFailsAtEnd(c.clientFails);
    const Composed composed = Compose(&request, ModeForward);
    // Closed before the file is read back: the log line may still sit in the stream's buffer until
    // then.
    fclose(request.Log);
    EXPECT_EQ(composed.Made, c.made);
    EXPECT_EQ(request.BodyReads(), c.reads);
    EXPECT_EQ(request.OutstandingVariables(), 0u);
    const std::vector<std::string> log = LogLines(ReadWholeFile(dir.File("log.txt")));
    if (c.made) {
      EXPECT_EQ(composed.Bytes,
                "PUT /p HTTP/1.0\r\nContent-Length: 8\r\nHost: 127.0.0.1\r\n\r\nabcdefgh");
      EXPECT_TRUE(log.empty());
    } else {
      EXPECT_EQ(composed.Length, 0);
      EXPECT_EQ(composed.Fault, ComposeBodyCutShort);
      EXPECT_EQ(log, std::vector<std::string>{std::string("\t") + c.logLine});
    }
  }
}

// A body of unknown length (a chunked upload) is read until the client has
// no more, up to ChunkedBodyLimit; it goes out with the Content-Length of
// what arrived. One byte more than the limit is refused.
TEST(BuildTargetRequest, UnknownLengthBodyIsReadToItsEndUpToTheLimit) {
  // A piece of 0 means the client is given no list of pieces. The limit counts body bytes only, so
  // 10 bytes under a limit of 10 pass, and the eleventh byte is what shows that the body is too
  // large.
  struct Case {
    const char* name;
    uint32_t limit;
    size_t size;
    int32_t piece;
    ComposeFault fault;
  };
  const Case cases[] = {
      {"empty body", 10, 0, 0, ComposeOk},
      {"under the limit in pieces", 10, 7, 3, ComposeOk},
      {"exactly at the limit", 10, 10, 4, ComposeOk},
      {"one byte over the limit", 10, 11, 4, ComposeBodyTooLarge},
      {"far over the limit", 10, 5000, 100, ComposeBodyTooLarge},
      {"larger than the first block", DefaultChunkedBodyLimit, 300000, 7000, ComposeOk},
      {"a limit of 0 takes only an empty body", 0, 1, 0, ComposeBodyTooLarge},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ForwardSettings settings = TestSettings(80);
    settings.ChunkedBodyLimit = c.limit;
    FakeRequest request(&settings);
    request.SetVariable("REQUEST_METHOD", "POST");
    request.SetVariable("PATH_INFO", "/up");
    request.SetVariable("CONTENT_TYPE", "application/octet-stream");
    // Tells the story of a chunked upload, and must not show up in the result: the target receives
    // a plain body with a Content-Length, so a Transfer-Encoding line would contradict it.
    request.SetVariable("HTTP_TRANSFER_ENCODING", "chunked");
    std::string body(c.size, '\0');
    // Letters that repeat every 26 bytes, so a piece that was lost, doubled or put in the wrong
    // place changes the bytes compared at the end. A body of one repeated byte would hide a swap.
    for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + i % 26);
    request.SetBody(body, c.piece > 0 ? std::vector<int32_t>{c.piece} : std::vector<int32_t>{});
    request.SetLengthUnknown(true);
    const Composed composed = Compose(&request, ModeForward);
    EXPECT_EQ(composed.Fault, c.fault);
    EXPECT_EQ(request.OutstandingVariables(), 0u);
    if (c.fault != ComposeOk) {
      EXPECT_FALSE(composed.Made);
      EXPECT_EQ(composed.Length, 0);
      // Reading stops at the first byte past the limit: the rest is never taken.
      EXPECT_EQ(request.BodyTaken(), static_cast<size_t>(c.limit) + 1);
      continue;
    }
    // An empty body of unknown length still gets its two lines, with Content-Length: 0. That
    // differs from an announced length of 0, where both lines are left out.
    const std::string header = "POST /up HTTP/1.0\r\nContent-Length: " + std::to_string(c.size) +
                               "\r\nContent-Type: application/octet-stream\r\n"
                               "Host: 127.0.0.1\r\n\r\n";
    EXPECT_EQ(composed.Bytes, header + body);
    EXPECT_EQ(composed.Length, static_cast<int32_t>(header.size() + c.size));
    EXPECT_TRUE(composed.Terminated);
  }
}

// A client that fails in the middle of a body of unknown length is not
// taken for its end.
TEST(BuildTargetRequest, UnknownLengthBodyOfAFailingClientComposesNothing) {
  // Six bytes arrive, four and then two, and then the client fails. As no length was announced,
  // nothing but the error itself shows that the body is incomplete; if it were treated as the end,
  // a cut upload would go out as a complete one of six bytes.
  ForwardSettings settings = TestSettings(80);
  FakeRequest request(&settings);
  request.SetVariable("REQUEST_METHOD", "POST");
  request.SetBody("abcdef", {4});
  request.SetLengthUnknown(true);
  request.SetClientFailsAtEnd(true);
  const Composed composed = Compose(&request, ModeForward);
  EXPECT_FALSE(composed.Made);
  EXPECT_EQ(composed.Fault, ComposeBodyCutShort);
  EXPECT_EQ(request.OutstandingVariables(), 0u);
}

// Presence of the variable decides whether the line is written, not its content: the empty
// REMOTE_USER gives a line with the name, colon and blank. The other variable shows again that
// HTTP_AUTHORIZATION goes to the Proxy-Authorization row.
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

// Everything except the method is present, so whatever was fetched before the missing method was
// noticed has to be given back on this early way out. The body must stay unread too, since there
// is no request to put it in.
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

// Fails the first allocation and all after it. The block has to be obtained before the body is
// read, because body bytes taken from the client cannot be put back.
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

// Each allocation of a composition failed in turn, with every later one
// failing too or succeeding again: whichever fails, the composition either
// fails in order (nothing composed, nothing kept, every variable given back
// once, the fault told as no memory) or composes exactly what an untroubled
// run does.
TEST(BuildTargetRequest, EveryAllocationThatFailsEndsInAnOrderlyFailure) {
  // The function adjusts the worked example for one case after it has been set up, so it can add
  // to or override what is there. It is a plain function pointer, which works because none of the
  // lambdas captures anything.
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
         // Turns on every optional part of the composition together, so that the allocations each
         // of them makes are also failed in their turn.
         settings->PassHeaders = PassHeadersAll;
         settings->XForwarded = 1;
         settings->PreserveHost = 1;
         request->SetVariable("ALL_RAW", "Accept: text/html\r\nUser-Agent: Test\r\nHost: h\r\n");
         request->SetVariable("HTTP_HOST", "h");
         request->SetVariable("REMOTE_ADDR", "192.0.2.7");
       }},
      {"body of unknown length", ModeForward,
       [](FakeRequest* request, ForwardSettings*) {
         // The announced length from the worked example has to go, otherwise the request would
         // both declare five bytes and claim not to know its length.
         request->RemoveVariable("CONTENT_LENGTH");
         request->SetLengthUnknown(true);
         request->SetBody(std::string(70000, 'b'), {1000});
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Builds fresh settings and a fresh request on each call, since a composition uses up the body
    // and leaves its fetches on record. The checks that must hold whether it succeeds or fails are
    // made here. They are EXPECTs because an ASSERT returns without a value and cannot stand in a
    // function that returns one.
    auto run = [&](int failAfter, bool onlyOne) {
      ForwardSettings settings = TestSettings();
      FakeRequest request(&settings);
      SetWorkedExample(&request);
      c.adjust(&request, &settings);
      const Composed composed = Compose(&request, c.mode, failAfter, onlyOne);
      EXPECT_EQ(composed.Leaked, 0u);
      EXPECT_EQ(request.OutstandingVariables(), 0u);
      EXPECT_EQ(request.DoubleFrees(), 0);
      return composed;
    };
    // The untroubled run supplies both the bytes to compare with and the number of allocations to
    // go through. If it failed, the loops below would have nothing to measure against, so the test
    // stops here.
    const Composed whole = run(-1, false);
    ASSERT_TRUE(whole.Made);
    const int allocations = static_cast<int>(whole.Allocations.size());
    for (const bool onlyOne : {false, true}) {
      // Goes one past the last allocation on purpose. With three allocations, 0 to 2 each make one
      // fail and 3 fails none, so that run must succeed; this also shows that the count covered
      // them all.
      for (int failAfter = 0; failAfter <= allocations; ++failAfter) {
        SCOPED_TRACE(std::to_string(failAfter) + (onlyOne ? " alone" : " and later"));
        const Composed composed = run(failAfter, onlyOne);
        if (failAfter == allocations) {
          EXPECT_TRUE(composed.Made);
        }
        // A success in spite of a failed allocation is allowed, but only with the complete
        // request. A header line or part of the body silently left out for want of memory would
        // differ from the whole run.
        if (composed.Made) {
          EXPECT_EQ(composed.Bytes, whole.Bytes);
          EXPECT_TRUE(composed.Terminated);
          EXPECT_EQ(composed.Fault, ComposeOk);
        } else {
          EXPECT_EQ(composed.Length, 0);
          EXPECT_EQ(composed.Fault, ComposeNoMemory);
        }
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
  // A percent sign in the path becomes %25, because the path arrives decoded and a bare one would
  // be read as the start of an escape; a question mark becomes %3F, or it would begin the query.
  // The query still carries the client's escapes, so there %20 stays as it is and must not become
  // %2520.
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
    // The Host line and the empty line must be all that follows the request line. This is what
    // shows that no part of the path or query got through as a header line or a second request.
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
  // Each CR or LF is replaced by one blank, so a value keeps its length: the CR LF after the x
  // gives two blanks and the doubled one before GET gives four. Here the bare LF and the bare CR
  // each give one.
  request.SetVariable("HTTP_COOKIE", "a\nb\rc");
  const Composed composed = Compose(&request, ModeForward);
  EXPECT_EQ(composed.Bytes,
            "GET / HTTP/1.0\r\nUser-Agent: x  X-Injected: 1    GET /admin\r\n"
            "Cookie: a b c\r\nHost: 127.0.0.1\r\n\r\n");
  EXPECT_EQ(composed.Allocations, std::vector<size_t>{composed.Bytes.size() + 2});
}

TEST(BuildTargetRequest, MethodThatIsNotATokenComposesNothing) {
  // The whole method is refused if one byte in it cannot stand in a token, and it is not repaired
  // as paths and header values are. An empty method counts as not a token, although the variable
  // is present.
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
  // The other side of the rule: any token is accepted, so methods beyond the common ones and ones
  // with punctuation such as - _ . ~ and ! go out unchanged.
  for (const char* method : {"GET", "PROPFIND", "M-SEARCH", "X_Y.Z~1!"}) {
    SCOPED_TRACE(method);
    ForwardSettings settings = TestSettings();
    FakeRequest request(&settings);
    SetGet(&request, "/");
    request.SetVariable("REQUEST_METHOD", method);
    EXPECT_EQ(RequestLine(Compose(&request, ModeForward)), std::string(method) + " / HTTP/1.0\r\n");
  }
}

// Headers about the client's connection never reach the target: the
// hop-by-hop ones, every header a Connection header names, and their
// spellings with "_" for "-", which a lenient target may read as the same.
TEST(BuildTargetRequest, HopByHopHeadersNeverReachTheTarget) {
  {
    SCOPED_TRACE("the table");
    ForwardSettings settings = TestSettings(80);
    FakeRequest request(&settings);
    SetGet(&request, "/");
    // Cookie has a row in the table and a value below, yet it must vanish because the client names
    // it here. Accept and User-Agent are not named, and they show that the other rows are still
    // copied.
    request.SetVariable("HTTP_CONNECTION", "keep-alive, X-Trace, Cookie");
    request.SetVariable("HTTP_KEEP_ALIVE", "300");
    request.SetVariable("HTTP_PROXY_CONNECTION", "keep-alive");
    request.SetVariable("HTTP_TE", "trailers");
    request.SetVariable("HTTP_TRAILER", "X-Sum");
    request.SetVariable("HTTP_TRANSFER_ENCODING", "chunked");
    request.SetVariable("HTTP_UPGRADE", "websocket");
    request.SetVariable("HTTP_EXPECT", "100-continue");
    request.SetVariable("HTTP_COOKIE", "a=1");
    request.SetVariable("HTTP_ACCEPT", "*/*");
    request.SetVariable("HTTP_USER_AGENT", "ua");
    EXPECT_EQ(Compose(&request, ModeForward).Bytes,
              "GET / HTTP/1.0\r\nAccept: */*\r\nUser-Agent: ua\r\nHost: 127.0.0.1\r\n\r\n");
    EXPECT_EQ(request.OutstandingVariables(), 0u);
  }
  {
    SCOPED_TRACE("every header");
    ForwardSettings settings = TestSettings(80);
    settings.PassHeaders = PassHeadersAll;
    FakeRequest request(&settings);
    SetGet(&request, "/");
    // Only X-Keep may survive. The second Connection header is written in small letters and names
    // X_Other, which must take out X-Other: names are matched without regard to case and with _
    // equal to -. Both Connection headers have to count, not just the first one found.
    // Content_Length goes as a spelling of Content-Length, which only the module itself may write.
    request.SetVariable("ALL_RAW",
                        "Host: gw.example\r\n"
                        "Connection: keep-alive, X-Trace\r\n"
                        "X-Trace: 1\r\n"
                        "Keep-Alive: 300\r\n"
                        "Proxy-Connection: keep-alive\r\n"
                        "TE: trailers\r\n"
                        "Trailer: X-Sum\r\n"
                        "Transfer-Encoding: chunked\r\n"
                        "Transfer_Encoding: chunked\r\n"
                        "Content_Length: 40\r\n"
                        "Upgrade: websocket\r\n"
                        "expect: 100-continue\r\n"
                        "connection: X_Other\r\n"
                        "X-Other: 2\r\n"
                        "X-Keep: yes\r\n");
    EXPECT_EQ(Compose(&request, ModeForward).Bytes,
              "GET / HTTP/1.0\r\nX-Keep: yes\r\nHost: 127.0.0.1\r\n\r\n");
    EXPECT_EQ(request.OutstandingVariables(), 0u);
  }
}

// PassHeaders=All: the client's headers from ALL_RAW in the order sent,
// names and values as written, repeated ones on lines of their own;
// Authorization goes out as Authorization. Host and Content-Length are the
// module's own; line breaks inside a value become blanks and a name that is
// not a token is dropped.
TEST(BuildTargetRequest, PassHeadersAllCopiesTheClientHeadersAsSent) {
  ForwardSettings settings = TestSettings(80);
  settings.PassHeaders = PassHeadersAll;
  FakeRequest request(&settings);
  request.SetVariable("REQUEST_METHOD", "POST");
  request.SetVariable("PATH_INFO", "/api");
  request.SetVariable("CONTENT_LENGTH", "+5");
  request.SetVariable("CONTENT_TYPE", "text/plain");
  // A marker: the table would send it as Authorization, so its absence from the result shows that
  // the rows were not used while ALL_RAW was there.
  request.SetVariable("REMOTE_USER", "not-sent");
  request.SetVariable("HTTP_AUTHORIZATION", "Bearer tok.en");
  // Covers the awkward forms of a header. Blanks and tabs around a value are trimmed, so
  // x-odd-CASE ends up with "padded value". The folded line loses its CR and LF to two blanks and
  // keeps its own, which makes three between "first" and "second". "Bad Name" and the line without
  // a colon are dropped whole.
  request.SetVariable("ALL_RAW",
                      "Host: app.example:8443\r\n"
                      "User-Agent: curl/8\r\n"
                      "Cookie: a=1\r\n"
                      "X-Custom: one\r\n"
                      "Cookie: b=2\r\n"
                      "Authorization: Bearer tok.en\r\n"
                      "X-Custom: two\r\n"
                      "x-odd-CASE:   padded value \t\r\n"
                      "X-Empty:\r\n"
                      "Content-Length: +5\r\n"
                      "Content-Type: text/plain\r\n"
                      "X-Folded: first\r\n second\r\n"
                      "Bad Name: dropped\r\n"
                      "no colon at all\r\n"
                      "X-Injected: a\rb\r\n"
                      "X-API-Key: k\xE4y\r\n");
  request.SetBody("hello");
  const Composed composed = Compose(&request, ModeForward);
  // The client's Host and Content-Length are missing from their places and the module's own stand
  // at the end. The announced +5 thus comes out as 5, and only once.
  EXPECT_EQ(composed.Bytes,
            "POST /api HTTP/1.0\r\n"
            "User-Agent: curl/8\r\n"
            "Cookie: a=1\r\n"
            "X-Custom: one\r\n"
            "Cookie: b=2\r\n"
            "Authorization: Bearer tok.en\r\n"
            "X-Custom: two\r\n"
            "x-odd-CASE: padded value\r\n"
            "X-Empty: \r\n"
            "Content-Type: text/plain\r\n"
            "X-Folded: first   second\r\n"
            "X-Injected: a b\r\n"
            "X-API-Key: k\xE4y\r\n"
            "Content-Length: 5\r\n"
            "Host: 127.0.0.1\r\n"
            "\r\nhello");
  EXPECT_EQ(composed.Allocations, std::vector<size_t>{composed.Bytes.size() + 2});
  EXPECT_EQ(request.OutstandingVariables(), 0u);
  // The table's variables are not consulted at all.
  EXPECT_EQ(std::count(request.Fetched().begin(), request.Fetched().end(), "REMOTE_USER"), 0);

  // Without ALL_RAW the table stands in.
  request.RemoveVariable("ALL_RAW");
  // The first composition read the body to its end, so it has to be supplied again for the second.
  request.SetBody("hello");
  // Falling back on the table changes more than the order: Authorization now carries REMOTE_USER,
  // the client's credentials move to Proxy-Authorization, and headers without a row, such as
  // X-Custom, are gone.
  EXPECT_EQ(Compose(&request, ModeForward).Bytes,
            "POST /api HTTP/1.0\r\nAuthorization: not-sent\r\nContent-Length: 5\r\n"
            "Content-Type: text/plain\r\nProxy-Authorization: Bearer tok.en\r\n"
            "Host: 127.0.0.1\r\n\r\nhello");
}

// XForwarded=1: the client's address appended to the X-Forwarded-For it
// sent, the scheme from HTTPS, the client's Host; a client's own
// X-Forwarded-* never goes out beside them.
TEST(BuildTargetRequest, XForwardedNamesTheClient) {
  struct Case {
    const char* name;
    bool passAll;
    uint8_t xForwarded;
    const char* clientChain;  // HTTP_X_FORWARDED_FOR; nullptr: absent
    const char* https;        // HTTPS; nullptr: absent
    const char* host;         // HTTP_HOST; nullptr: absent
    const char* headers;      // the lines between the request line and Host
  };
  // The client's own versions of the headers, in mixed case and once with underscores. When the
  // module writes its own, all of these have to go, whichever way they are spelled; X-Real only
  // resembles them and must stay.
  const char* const spoofed =
      "Host: app.example\r\n"
      "X-Forwarded-For: 198.51.100.1\r\n"
      "X-Forwarded-Proto: https\r\n"
      "x-forwarded-host: evil.example\r\n"
      "X_Forwarded_Host: evil2.example\r\n"
      "X-Real: r\r\n";
  const Case cases[] = {
      {"table, a direct client", false, 1, nullptr, nullptr, "app.example",
       "X-Forwarded-For: 203.0.113.9\r\nX-Forwarded-Proto: http\r\n"
       "X-Forwarded-Host: app.example\r\n"},
      {"table, a chain and https", false, 1, "198.51.100.1, 10.0.0.2", "on", "app.example:8443",
       "X-Forwarded-For: 198.51.100.1, 10.0.0.2, 203.0.113.9\r\nX-Forwarded-Proto: https\r\n"
       "X-Forwarded-Host: app.example:8443\r\n"},
      {"table, HTTPS off, no Host", false, 1, nullptr, "off", nullptr,
       "X-Forwarded-For: 203.0.113.9\r\nX-Forwarded-Proto: http\r\n"},
      {"table, off", false, 0, "198.51.100.1", "on", "app.example", ""},
      {"every header, spoofed ones replaced", true, 1, "198.51.100.1", "off", "app.example",
       "X-Real: r\r\nX-Forwarded-For: 198.51.100.1, 203.0.113.9\r\nX-Forwarded-Proto: http\r\n"
       "X-Forwarded-Host: app.example\r\n"},
      {"every header, off: passed as sent", true, 0, "198.51.100.1", "off", "app.example",
       "X-Forwarded-For: 198.51.100.1\r\nX-Forwarded-Proto: https\r\n"
       "x-forwarded-host: evil.example\r\nX_Forwarded_Host: evil2.example\r\nX-Real: r\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ForwardSettings settings = TestSettings(80);
    settings.XForwarded = c.xForwarded;
    if (c.passAll) settings.PassHeaders = PassHeadersAll;
    FakeRequest request(&settings);
    SetGet(&request, "/");
    request.SetVariable("REMOTE_ADDR", "203.0.113.9");
    // Set in the table cases as well, where it must have no effect: an X-Real line there would
    // mean that ALL_RAW had been read although PassHeaders did not ask for it.
    request.SetVariable("ALL_RAW", spoofed);
    // The chain is expected from this variable, even when every header is passed and the same
    // header also stands in ALL_RAW.
    if (c.clientChain != nullptr) request.SetVariable("HTTP_X_FORWARDED_FOR", c.clientChain);
    if (c.https != nullptr) request.SetVariable("HTTPS", c.https);
    if (c.host != nullptr) request.SetVariable("HTTP_HOST", c.host);
    EXPECT_EQ(Compose(&request, ModeForward).Bytes,
              std::string("GET / HTTP/1.0\r\n") + c.headers + "Host: 127.0.0.1\r\n\r\n");
    EXPECT_EQ(request.OutstandingVariables(), 0u);
  }
}

// PreserveHost=1: the Host line carries the client's Host; without one the
// target is named as before. There is never a second Host line.
TEST(BuildTargetRequest, PreserveHostSendsTheClientsHost) {
  struct Case {
    const char* name;
    bool passAll;
    const char* host;  // HTTP_HOST; nullptr: absent
    const char* expected;
  };
  // The client's host goes out with the port it wrote, 8443, and the target's 8080 is not added.
  // In the last case the line break turns into two blanks, so X-Evil stays part of the Host value
  // and does not become a header.
  const Case cases[] = {
      {"table", false, "app.example:8443",
       "GET / HTTP/1.0\r\nHost: app.example:8443\r\n\r\n"},
      {"table, no client Host", false, nullptr, "GET / HTTP/1.0\r\nHost: 127.0.0.1:8080\r\n\r\n"},
      {"every header", true, "app.example",
       "GET / HTTP/1.0\r\nAccept: */*\r\nHost: app.example\r\n\r\n"},
      {"a Host with a line break", false, "a.example\r\nX-Evil: 1",
       "GET / HTTP/1.0\r\nHost: a.example  X-Evil: 1\r\n\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ForwardSettings settings = TestSettings(8080);
    settings.PreserveHost = 1;
    if (c.passAll) settings.PassHeaders = PassHeadersAll;
    FakeRequest request(&settings);
    SetGet(&request, "/");
    if (c.host != nullptr) {
      // The Host is given both ways, as its own variable and within ALL_RAW. With every header
      // passed, copying the second one as well would produce two Host lines. The Accept header
      // appears only in that case, which shows which source was used.
      request.SetVariable("HTTP_HOST", c.host);
      request.SetVariable("ALL_RAW", std::string("Host: ") + c.host + "\r\nAccept: */*\r\n");
    }
    EXPECT_EQ(Compose(&request, ModeForward).Bytes, c.expected);
  }
}

// The echo page shows credentials by their length only; forwarded, they go
// out whole.
TEST(BuildTargetRequest, EchoHidesCredentialValues) {
  const std::string cookie = "sid=abcdef; csrftoken=0123456789abcdef";
  {
    SCOPED_TRACE("the table");
    ForwardSettings settings = TestSettings(80);
    FakeRequest request(&settings);
    SetGet(&request, "/~~echo");
    request.SetVariable("REMOTE_USER", "alice");
    request.SetVariable("HTTP_AUTHORIZATION", "Basic YWxpY2U6cHc=");
    request.SetVariable("HTTP_COOKIE", cookie);
    request.SetVariable("HTTP_ACCEPT", "*/*");
    request.SetVariable("SERVER_NAME", "gw.example");
    EXPECT_EQ(Compose(&request, ModeEcho).Bytes,
              "GET /~~echo HTTP/1.0\r\nAccept: */*\r\nAuthorization: (5 bytes hidden)\r\n"
              "Proxy-Authorization: (18 bytes hidden)\r\n"
              "Cookie: (38 bytes hidden)\r\nHost: 127.0.0.1\r\n\r\n");
    EXPECT_EQ(Compose(&request, ModeForward).Bytes,
              "GET /~~echo HTTP/1.0\r\nAccept: */*\r\nAuthorization: alice\r\n"
              "Proxy-Authorization: Basic YWxpY2U6cHc=\r\nCookie: " +
                  cookie + "\r\nHost: 127.0.0.1\r\n\r\n");
  }
  {
    SCOPED_TRACE("every header");
    ForwardSettings settings = TestSettings(80);
    settings.PassHeaders = PassHeadersAll;
    FakeRequest request(&settings);
    SetGet(&request, "/~~echo");
    request.SetVariable("SERVER_NAME", "gw.example");
    request.SetVariable("ALL_RAW",
                        "Host: gw.example\r\nauthorization: Bearer abc\r\nCookie: a=1\r\n"
                        "Proxy-Authorization: Basic eA==\r\nCookie: bb=22\r\nX-Seen: yes\r\n");
    EXPECT_EQ(Compose(&request, ModeEcho).Bytes,
              "GET /~~echo HTTP/1.0\r\nauthorization: (10 bytes hidden)\r\n"
              "Cookie: (3 bytes hidden)\r\nProxy-Authorization: (10 bytes hidden)\r\n"
              "Cookie: (5 bytes hidden)\r\nX-Seen: yes\r\nHost: 127.0.0.1\r\n\r\n");
  }
}

// Many small headers under PassHeaders=All cost time in proportion to their
// number: eight times the headers may take at most 32 times as long (a
// composition that went over all headers for each of them took 64 times).
TEST(BuildTargetRequest, ManyHeadersCostTimeInProportionToTheirNumber) {
  // Gives the shortest of up to three runs. Other work on the machine can only make a run longer,
  // so the minimum is the steadiest figure to compare.
  const auto fastest = [](int headers) {
    ForwardSettings settings = TestSettings(80);
    settings.PassHeaders = PassHeadersAll;
    FakeRequest request(&settings);
    SetGet(&request, "/");
    // Names a header, so that each of the small ones below has to be checked against the client's
    // list as well as the fixed names, and that work is part of what is timed.
    std::string raw = "Connection: keep-alive, X-Hop\r\n";
    for (int i = 0; i < headers; ++i) raw += "a:\r\n";
    request.SetVariable("ALL_RAW", raw);
    double best = 1e9;
    for (int round = 0; round < 3; ++round) {
      const auto start = std::chrono::steady_clock::now();
      const Composed composed = Compose(&request, ModeForward);
      const double seconds =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      // Makes sure that no header was skipped to gain time. The request line takes 16 bytes, each
      // "a:" comes out as five with the blank added, and Host with the empty line takes 19: 20035
      // bytes for 4000 headers.
      EXPECT_EQ(composed.Bytes.size(), 16u + 5u * headers + 19u);
      best = std::min(best, seconds);
      if (best > 0.5) break;  // slow already: no need to make sure
    }
    return best;
  };
  const double few = fastest(4000);
  const double many = fastest(32000);
  // Time in proportion would give a factor of about 8 and time by the square one of 64. The limit
  // of 32 leaves four times the expected factor for noise and still lies at half of the square.
  EXPECT_LT(many, few * 32) << "4000 headers: " << few << " s, 32000: " << many << " s";
}

// When the caller streams the body, a length past WholeBodyLimit composes
// the head alone with that length, however large (no 32-bit bound), and
// leaves the body unread; a shorter body is still read whole behind the
// head, so that it can be sent again.
TEST(BuildTargetRequest, StreamedBodyLeavesTheBodyToTheCaller) {
  struct Case {
    const char* name;
    int64_t length;
    bool streamed;
  };
  const Case cases[] = {
      {"at the limit: read whole", WholeBodyLimit, false},
      {"one past the limit", WholeBodyLimit + 1, true},
      {"beyond 32 bits", int64_t{6000000000}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ForwardSettings settings = TestSettings(80);
    FakeRequest request(&settings);
    request.SetVariable("REQUEST_METHOD", "POST");
    request.SetVariable("PATH_INFO", "/p");
    request.SetVariable("CONTENT_LENGTH", std::to_string(c.length));
    const std::string body(c.streamed ? 10 : static_cast<size_t>(c.length), 'q');
    request.SetBody(body);
    int32_t length = 0;
    int64_t streamed = -1;
    ComposeFault fault = ComposeOk;
    char* block = BuildTargetRequest(&request, ModeForward, &length, &fault, &streamed);
    ASSERT_NE(block, nullptr);
    const std::string head = "POST /p HTTP/1.0\r\nContent-Length: " + std::to_string(c.length) +
                             "\r\nHost: 127.0.0.1\r\n\r\n";
    EXPECT_EQ(std::string(block, static_cast<size_t>(length)), c.streamed ? head : head + body);
    EXPECT_EQ(streamed, c.streamed ? c.length : 0);
    EXPECT_EQ(request.BodyTaken(), c.streamed ? 0u : body.size());
    free(block);
  }
}

// A body of unknown length is streamed with chunked coding only when
// StreamChunkedUploads asks for it and the target's connection is kept
// (HTTP/1.1); otherwise it is read whole and sent with its length.
TEST(BuildTargetRequest, BodyOfUnknownLengthIsStreamedChunkedOnlyWhenAskedOverHttp11) {
  struct Case {
    const char* name;
    bool kept;
    bool stream;
  };
  const Case cases[] = {
      {"kept connection, streaming asked for", true, true},
      {"kept connection, by default", true, false},
      {"HTTP/1.0, streaming asked for", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const bool kept = c.kept && c.stream;  // what streams chunked
    ForwardSettings settings = TestSettings(80);
    settings.Relay = RelayHeaders;
    settings.TargetKeepAlive = c.kept ? 1 : 0;
    settings.StreamChunkedUploads = c.stream ? 1 : 0;
    FakeRequest request(&settings);
    request.SetVariable("REQUEST_METHOD", "POST");
    request.SetVariable("PATH_INFO", "/p");
    request.SetLengthUnknown(true);
    request.SetBody("hello");
    int32_t length = 0;
    int64_t streamed = 0;
    char* block = BuildTargetRequest(&request, ModeForward, &length, nullptr, &streamed);
    ASSERT_NE(block, nullptr);
    const std::string composed(block, static_cast<size_t>(length));
    free(block);
    if (kept) {
      EXPECT_EQ(composed,
                "POST /p HTTP/1.1\r\nTransfer-Encoding: chunked\r\nHost: 127.0.0.1\r\n\r\n");
      EXPECT_EQ(streamed, StreamedChunked);
      EXPECT_EQ(request.BodyTaken(), 0u);
    } else {
      EXPECT_EQ(composed, std::string("POST /p HTTP/1.") + (c.kept ? "1" : "0") +
                              "\r\nContent-Length: 5\r\nHost: 127.0.0.1\r\n\r\nhello");
      EXPECT_EQ(streamed, 0);
    }
  }
}

// Affinity=Cookie: the module's own cookie never reaches the target, in
// either way of passing headers; the other cookies go as they came, and a
// Cookie line of nothing else is left out.
TEST(BuildTargetRequest, AffinityCookieIsTakenOutOfTheCookieLine) {
  struct Case {
    const char* cookies;
    const char* line;  // the Cookie line sent, "" for none
  };
  const Case cases[] = {
      {"a=1; DralinTarget=0123456789abcdef; b=x y", "Cookie: a=1; b=x y\r\n"},
      {"DralinTarget=garbage", ""},
      {"a=1", "Cookie: a=1\r\n"},
      {"dralintarget=1;a=2", "Cookie: dralintarget=1;a=2\r\n"},
  };
  for (const PassHeadersMode mode : {PassHeadersTable, PassHeadersAll}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.cookies) + (mode == PassHeadersAll ? " (all)" : " (table)"));
      ForwardSettings settings = TestSettings(80);
      settings.PassHeaders = mode;
      settings.Affinity = AffinityCookie;
      strcpy(settings.AffinityCookieName, "DralinTarget");
      FakeRequest request(&settings);
      SetGet(&request, "/");
      request.SetVariable("HTTP_COOKIE", c.cookies);
      request.SetVariable("ALL_RAW", std::string("Cookie: ") + c.cookies + "\r\n");
      const Composed composed = Compose(&request, ModeForward);
      EXPECT_EQ(composed.Bytes,
                std::string("GET / HTTP/1.0\r\n") + c.line + "Host: 127.0.0.1\r\n\r\n");
      EXPECT_EQ(composed.Allocations, std::vector<size_t>{composed.Bytes.size() + 2});
      // Without the affinity, the Cookie line goes whole.
      settings.Affinity = AffinityNone;
      EXPECT_NE(Compose(&request, ModeForward).Bytes.find(std::string("Cookie: ") + c.cookies),
                std::string::npos);
    }
  }
}
