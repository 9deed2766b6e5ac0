// The reply head in Relay=Headers: parsing the target's status line and
// header block, leaving out the headers of one connection, and deciding
// whether the client connection is kept.
#include "forward/reply_relay.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "support/allocation_watch.h"
#include "support/fake_request.h"

// Checks how a target's reply head becomes a header call to the web server, from the single steps
// up to the whole relay. ParseReplyHead turns the bytes into a status text and a filtered header
// block, which the caller gives back with FreeReplyHead. ReplyEndKnown judges the reply and
// ClientAllowsKeep the client, and WriteReplyHead is then tested for the answer that needs both.
// The relay and page tests run on a FakeRequest, which records header calls and body writes apart,
// so a test can tell which way the bytes went and whether EndOfConnection agrees.
TEST(ParseReplyHead, StatusAndHeaders) {
  struct Case {
    const char* name;
    std::string head;
    int32_t status;
    // The code, one blank and the reason. The blank stays when there is no reason, and several
    // blanks before the code are dropped.
    const char* statusText;
    const char* headers;  // the kept lines and the closing blank line
  };
  // Kept lines stay byte for byte and in order, except that lengths are reduced to one: two equal
  // fields leave the first as it was spelled, and the list 7, 7 becomes 7. Beside a transfer
  // coding the length goes altogether. Names listed in any Connection field are dropped by whole
  // name in any case, so X-Hop goes and X-Hope stays.
  const Case cases[] = {
      {"plain", "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\n", 200, "200 OK",
       "Content-Length: 2\r\n\r\n"},
      {"reason of several words", "HTTP/1.1 404 Not Found Here\r\n\r\n", 404,
       "404 Not Found Here", "\r\n"},
      {"no reason", "HTTP/1.1 204\r\n\r\n", 204, "204 ", "\r\n"},
      {"empty reason", "HTTP/1.1 200 \r\n\r\n", 200, "200 ", "\r\n"},
      {"several blanks before the code", "HTTP/1.0   302 Found\r\nLocation: /x\r\n\r\n", 302,
       "302 Found", "Location: /x\r\n\r\n"},
      {"odd code and reason kept as given", "HTTP/1.0 599 sure, why not\r\n\r\n", 599,
       "599 sure, why not", "\r\n"},
      {"field bytes kept as given", "HTTP/1.0 200 OK\r\nX-Odd:no blank\r\nY:  two  \r\n\r\n",
       200, "200 OK", "X-Odd:no blank\r\nY:  two  \r\n\r\n"},
      {"empty value", "HTTP/1.0 200 OK\r\nX-Empty:\r\n\r\n", 200, "200 OK", "X-Empty:\r\n\r\n"},
      {"repeated fields in order", "HTTP/1.0 200 OK\r\nSet-Cookie: a=1\r\nSet-Cookie: b=2\r\n\r\n",
       200, "200 OK", "Set-Cookie: a=1\r\nSet-Cookie: b=2\r\n\r\n"},
      {"bytes beyond ASCII in a value", "HTTP/1.0 200 OK\r\nX: caf\xc3\xa9\r\n\r\n", 200,
       "200 OK", "X: caf\xc3\xa9\r\n\r\n"},
      {"hop-by-hop and the server's own headers left out",
       "HTTP/1.1 200 OK\r\nDate: Mon, 01 Jan 2024 00:00:00 GMT\r\nServer: back\r\n"
       "Connection: keep-alive\r\nKeep-Alive: timeout=5\r\nProxy-Connection: x\r\n"
       "Transfer-Encoding: chunked\r\nTE: trailers\r\nTrailer: X\r\nUpgrade: h2c\r\n"
       "Content-Type: text/plain\r\n\r\n",
       200, "200 OK", "Content-Type: text/plain\r\n\r\n"},
      {"names compared without regard to case",
       "HTTP/1.1 200 OK\r\nDATE: x\r\nserver: y\r\nCONNECTION: close\r\nte: z\r\nA: 1\r\n\r\n",
       200, "200 OK", "A: 1\r\n\r\n"},
      {"names listed in Connection left out",
       "HTTP/1.1 200 OK\r\nConnection: X-Hop , x-other\r\nX-Hop: 1\r\nX-Other: 2\r\n"
       "X-Hope: 3\r\nConnection: Third\r\nthird: 4\r\n\r\n",
       200, "200 OK", "X-Hope: 3\r\n\r\n"},
      {"a name is not left out for a prefix of it in Connection",
       "HTTP/1.1 200 OK\r\nConnection: X\r\nX-Y: 1\r\n\r\n", 200, "200 OK", "X-Y: 1\r\n\r\n"},
      {"equal lengths given once", "HTTP/1.1 200 OK\r\ncontent-length: 2\r\nContent-Length: 2\r\n\r\n",
       200, "200 OK", "content-length: 2\r\n\r\n"},
      {"a list of equal lengths given as one number",
       "HTTP/1.1 200 OK\r\nContent-Length: 7, 7\r\nA: 1\r\n\r\n", 200, "200 OK",
       "Content-Length: 7\r\nA: 1\r\n\r\n"},
      {"no length beside a transfer coding",
       "HTTP/1.1 200 OK\r\nContent-Length: 9\r\nTransfer-Encoding: chunked\r\nA: 1\r\n\r\n", 200,
       "200 OK", "A: 1\r\n\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReplyHead parsed;
    // The ASSERT stands before the other checks because a failed parse leaves no text to compare
    // and nothing to free.
    ASSERT_TRUE(ParseReplyHead(c.head.data(), static_cast<int32_t>(c.head.size()), &parsed));
    EXPECT_EQ(parsed.Status, c.status);
    EXPECT_STREQ(parsed.StatusText, c.statusText);
    EXPECT_STREQ(parsed.Headers, c.headers);
    // The length leaves out the terminating NUL but counts the closing blank line.
    EXPECT_EQ(parsed.HeadersLength, static_cast<int32_t>(strlen(c.headers)));
    FreeReplyHead(&parsed);
  }
}

// These heads must be refused whole, not repaired: a folded value is not joined, and lone line
// feeds do not count as line ends. The NUL row gives its size, 27, so that the bytes after the NUL
// are part of the head.
TEST(ParseReplyHead, HeadsThatAreNoHttpReply) {
  const struct {
    const char* name;
    std::string head;
  } cases[] = {
      {"no status line", "\r\n\r\n"},
      {"not HTTP", "ICY 200 OK\r\n\r\n"},
      {"lower-case protocol", "http/1.0 200 OK\r\n\r\n"},
      {"no minor version", "HTTP/1 200 OK\r\n\r\n"},
      {"no blank after the version", "HTTP/1.0\t200 OK\r\n\r\n"},
      {"two-digit code", "HTTP/1.0 20 OK\r\n\r\n"},
      {"four-digit code", "HTTP/1.0 2000 OK\r\n\r\n"},
      {"code below 100", "HTTP/1.0 099 Odd\r\n\r\n"},
      {"letters for a code", "HTTP/1.0 OK 200\r\n\r\n"},
      {"version alone", "HTTP/1.0\r\n\r\n"},
      {"two-digit version", "HTTP/10.12 200 OK\r\n\r\n"},
      {"lone line feeds", "HTTP/1.0 200 OK\nA: 1\nB: 2\n\n"},
      {"folded value", "HTTP/1.0 200 OK\r\nX-Long: one  \r\n \t two\r\nZ: z\r\n\r\n"},
      {"differing lengths", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\n"},
      {"field without a colon", "HTTP/1.0 200 OK\r\nNoColon\r\n\r\n"},
      {"field with an empty name", "HTTP/1.0 200 OK\r\n: value\r\n\r\n"},
      {"blank before the colon", "HTTP/1.0 200 OK\r\nName : value\r\n\r\n"},
      {"name that is no token", "HTTP/1.0 200 OK\r\nNa(me: value\r\n\r\n"},
      {"continuation before the first field", "HTTP/1.0 200 OK\r\n folded\r\n\r\n"},
      {"lone CR in a value", "HTTP/1.0 200 OK\r\nX: a\rInjected: b\r\n\r\n"},
      {"NUL in a value", std::string("HTTP/1.0 200 OK\r\nX: a\0b\r\n\r\n", 27)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReplyHead parsed;
    EXPECT_FALSE(ParseReplyHead(c.head.data(), static_cast<int32_t>(c.head.size()), &parsed));
    // A failed parse hands over no memory, which is why this loop never calls FreeReplyHead.
    EXPECT_EQ(parsed.Block, nullptr);
  }
}

TEST(ParseReplyHead, FramingAndMemory) {
  const std::string head =
      "HTTP/1.1 200 OK\r\nContent-Length: 12\r\nTransfer-Encoding: chunked\r\n\r\n";
  ReplyHead parsed;
  ASSERT_TRUE(ParseReplyHead(head.data(), static_cast<int32_t>(head.size()), &parsed));
  EXPECT_FALSE(parsed.HasContentLength);  // the coding frames the body
  EXPECT_TRUE(parsed.HasTransferCoding);
  // Both fields are gone, the coding as a header of one connection and the length because the
  // coding overrides it, so only the closing blank line is left.
  EXPECT_STREQ(parsed.Headers, "\r\n");
  // With neither length nor coding passed on, the client could find the end of this body only by
  // the close.
  EXPECT_FALSE(ReplyEndKnown(&parsed, false));
  FreeReplyHead(&parsed);

  // The same head parsed above, so the refusal here comes from the failed allocation and not from
  // the bytes. The one pass uses failAfter 0, and nothing may stay allocated after it.
  for (int failAfter = 0; failAfter < 1; ++failAfter) {
    AllocationWatch watch(failAfter);
    EXPECT_FALSE(ParseReplyHead(head.data(), static_cast<int32_t>(head.size()), &parsed));
    EXPECT_EQ(watch.Live(), 0u);
  }
}

// The end is known when a length is passed on, or when there can be no body: a reply to HEAD, 101,
// 204 or 304. A 205 without a length gets no such treatment and counts as unknown, like a 200.
TEST(ReplyEndKnown, ByStatusMethodAndLength) {
  const struct {
    std::string head;
    bool headRequest;
    bool known;
  } cases[] = {
      {"HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\n", false, true},
      {"HTTP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n", false, true},
      {"HTTP/1.0 200 OK\r\ncontent-length:  7 \r\n\r\n", false, true},
      {"HTTP/1.0 200 OK\r\n\r\n", false, false},
      {"HTTP/1.0 200 OK\r\nContent-Length: 5\r\nTransfer-Encoding: gzip\r\n\r\n", false, false},
      // Named in Connection, the length is left out, so the web server cannot see it.
      {"HTTP/1.0 200 OK\r\nConnection: Content-Length\r\nContent-Length: 5\r\n\r\n", false, false},
      {"HTTP/1.0 200 OK\r\n\r\n", true, true},
      {"HTTP/1.0 204 No Content\r\n\r\n", false, true},
      {"HTTP/1.0 304 Not Modified\r\n\r\n", false, true},
      {"HTTP/1.0 101 Switching\r\n\r\n", false, true},
      {"HTTP/1.0 205 Reset Content\r\n\r\n", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.head + (c.headRequest ? " to HEAD" : ""));
    ReplyHead parsed;
    ASSERT_TRUE(ParseReplyHead(c.head.data(), static_cast<int32_t>(c.head.size()), &parsed));
    EXPECT_EQ(ReplyEndKnown(&parsed, c.headRequest), c.known);
    FreeReplyHead(&parsed);
  }
}

// HTTP/1.1 and HTTP/2 keep the connection unless close is listed; HTTP/1.0 keeps it only if
// keep-alive is listed, and close wins when both are. Items are compared whole and in any case, so
// closed does not close and keep-alives does not keep. HTTP/0.9 and a protocol that is missing,
// empty or unreadable give false.
TEST(ClientAllowsKeep, ByVersionAndConnection) {
  const struct {
    const char* protocol;
    const char* connection;  // nullptr: no Connection header
    bool keep;
  } cases[] = {
      {"HTTP/1.1", nullptr, true},
      {"HTTP/1.1", "keep-alive", true},
      {"HTTP/1.1", "close", false},
      {"HTTP/1.1", "Close", false},
      {"HTTP/1.1", "TE, close", false},
      {"HTTP/1.1", "closed", true},
      {"HTTP/1.1", "Upgrade", true},
      {"HTTP/1.0", nullptr, false},
      {"HTTP/1.0", "keep-alive", true},
      {"HTTP/1.0", "Keep-Alive", true},
      {"HTTP/1.0", "foo , keep-alive", true},
      {"HTTP/1.0", "keep-alive, close", false},
      {"HTTP/1.0", "keep-alives", false},
      {"HTTP/2", nullptr, true},
      {"HTTP/0.9", "keep-alive", false},
      {"", nullptr, false},
      {nullptr, nullptr, false},
      {"HTTP/x", nullptr, false},
  };
  for (const auto& c : cases) {
    // A std::string must not be built from a null pointer, and both columns can hold one.
    SCOPED_TRACE(std::string(c.protocol != nullptr ? c.protocol : "(none)") + " / " +
                 (c.connection != nullptr ? c.connection : "(none)"));
    EXPECT_EQ(ClientAllowsKeep(c.protocol, c.connection), c.keep);
  }
}

namespace {

ForwardSettings HeadersSettings() {
  ForwardSettings settings = TestSettings();
  settings.Relay = RelayHeaders;
  return settings;
}

// A null connection sets no variable at all, so the request is one without the header rather than
// one with an empty header.
void SetClient(FakeRequest* request, const char* method, const char* protocol,
               const char* connection) {
  request->SetVariable("REQUEST_METHOD", method);
  request->SetVariable("SERVER_PROTOCOL", protocol);
  if (connection != nullptr) request->SetVariable("HTTP_CONNECTION", connection);
}

}  // namespace

// The whole decision: the client's version and Connection header against
// the reply's framing.
TEST(WriteReplyHead, KeepDecisionTable) {
  // The target's own Connection: close is there to show that it has no say: this head still gives
  // keep for a plain HTTP/1.1 client.
  const std::string framed = "HTTP/1.0 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\n";
  const std::string unframed = "HTTP/1.0 200 OK\r\nConnection: close\r\n\r\n";
  const std::string noBody = "HTTP/1.0 304 Not Modified\r\n\r\n";
  const struct {
    const char* method;
    const char* protocol;
    const char* connection;
    const std::string* head;
    // True only if the client allows it and the reply's end is known. HEAD over HTTP/1.1 keeps
    // even the unframed head, since no body follows, while HEAD over HTTP/1.0 without keep-alive
    // closes although a 304 has a known end.
    bool keep;
  } cases[] = {
      {"GET", "HTTP/1.1", nullptr, &framed, true},
      {"GET", "HTTP/1.1", nullptr, &unframed, false},
      {"GET", "HTTP/1.1", nullptr, &noBody, true},
      {"HEAD", "HTTP/1.1", nullptr, &unframed, true},
      {"GET", "HTTP/1.1", "close", &framed, false},
      {"GET", "HTTP/1.0", nullptr, &framed, false},
      {"GET", "HTTP/1.0", "keep-alive", &framed, true},
      {"GET", "HTTP/1.0", "keep-alive", &unframed, false},
      {"HEAD", "HTTP/1.0", nullptr, &noBody, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.protocol + " / " +
                 (c.connection != nullptr ? c.connection : "-") + " / " + *c.head);
    ForwardSettings settings = HeadersSettings();
    FakeRequest request(&settings);
    SetClient(&request, c.method, c.protocol, c.connection);
    EXPECT_EQ(WriteReplyHead(&request, c.head->data(), static_cast<int32_t>(c.head->size())),
              HeadWritten);
    // ASSERT, because the next line indexes the first call.
    ASSERT_EQ(request.HeaderCalls().size(), 1u);
    // What the web server is told in the header call and what EndOfConnection says afterwards must
    // agree, or one side would wait on a connection the other closes.
    EXPECT_EQ(request.HeaderCalls()[0].Keep, c.keep);
    EXPECT_EQ(request.EndOfConnection, c.keep ? ConnectionKeep : ConnectionClose);
    EXPECT_TRUE(request.Writes().empty());
    EXPECT_EQ(request.OutstandingVariables(), 0u);
  }
}

TEST(RelayReply, EachModeWritesWhatItShould) {
  const std::string reply =
      "HTTP/1.1 201 Created\r\nDate: x\r\nLocation: /n/1\r\nContent-Length: 4\r\n\r\nbody";
  // The last 4 bytes are the body, so the head is 68 of the 72 bytes. RelayReply takes both
  // numbers, the head's length and the total.
  const int32_t headLength = static_cast<int32_t>(reply.size()) - 4;
  {
    SCOPED_TRACE("Raw: the bytes as they came, in one write");
    ForwardSettings settings = TestSettings();
    FakeRequest request(&settings);
    SetClient(&request, "GET", "HTTP/1.1", nullptr);
    EXPECT_EQ(RelayReply(&request, reply.data(), headLength, static_cast<int32_t>(reply.size())),
              HeadWritten);
    ASSERT_EQ(request.Writes().size(), 1u);
    EXPECT_EQ(request.Writes()[0], reply);
    EXPECT_TRUE(request.HeaderCalls().empty());
    // Closed although this client and this length would allow a keep, as the Headers case below
    // shows: in Raw no header call is made that could ask for it.
    EXPECT_EQ(request.EndOfConnection, ConnectionClose);
  }
  {
    SCOPED_TRACE("Headers: the header call, then the body");
    ForwardSettings settings = HeadersSettings();
    FakeRequest request(&settings);
    SetClient(&request, "GET", "HTTP/1.1", nullptr);
    EXPECT_EQ(RelayReply(&request, reply.data(), headLength, static_cast<int32_t>(reply.size())),
              HeadWritten);
    ASSERT_EQ(request.HeaderCalls().size(), 1u);
    EXPECT_EQ(request.HeaderCalls()[0].Status, "201 Created");
    // Date is left out here, while the Raw case above passes it on untouched.
    EXPECT_EQ(request.HeaderCalls()[0].Headers, "Location: /n/1\r\nContent-Length: 4\r\n\r\n");
    EXPECT_EQ(request.Written(), "body");
    EXPECT_EQ(request.EndOfConnection, ConnectionKeep);
  }
  {
    SCOPED_TRACE("Headers: a head that is no reply's writes nothing");
    const std::string garbage = "SSH-2.0-OpenSSH\r\n\r\nx";
    ForwardSettings settings = HeadersSettings();
    FakeRequest request(&settings);
    SetClient(&request, "GET", "HTTP/1.1", nullptr);
    // All but the final x is given as the head, so the refusal is due to the first line and not to
    // a missing blank line.
    EXPECT_EQ(RelayReply(&request, garbage.data(), static_cast<int32_t>(garbage.size()) - 1,
                         static_cast<int32_t>(garbage.size())),
              HeadUnparseable);
    EXPECT_TRUE(request.HeaderCalls().empty());
    EXPECT_TRUE(request.Writes().empty());
    EXPECT_EQ(request.EndOfConnection, ConnectionClose);
  }
  {
    SCOPED_TRACE("Headers: a header call the web server refuses keeps nothing");
    ForwardSettings settings = HeadersSettings();
    FakeRequest request(&settings);
    SetClient(&request, "GET", "HTTP/1.1", nullptr);
    // Has to be set before the relay, as the header call is made inside it.
    request.SetHeaderCallResult(false);
    EXPECT_EQ(RelayReply(&request, reply.data(), headLength, static_cast<int32_t>(reply.size())),
              HeadRefused);
    // The body must not go out after a refused head, since the client would get it without a
    // status line. The connection is closed too, though the same reply is kept when the call
    // succeeds.
    EXPECT_TRUE(request.Writes().empty());
    EXPECT_EQ(request.EndOfConnection, ConnectionClose);
  }
}

// The module's own pages in Relay=Headers: one header call with the
// content type and length, then the body.
TEST(SendPage, HeadersModeUsesTheHeaderCall) {
  const struct {
    const char* protocol;
    const char* connection;
    bool keep;
  } clients[] = {{"HTTP/1.1", nullptr, true}, {"HTTP/1.0", nullptr, false},
                 {"HTTP/1.1", "close", false}};
  for (const auto& client : clients) {
    SCOPED_TRACE(std::string(client.protocol) + (client.connection ? " close" : ""));
    ForwardSettings settings = HeadersSettings();
    FakeRequest request(&settings);
    SetClient(&request, "GET", client.protocol, client.connection);
    request.SendHtmlPage("403 Forbidden", "<H2>Forbidden</H2>");
    ASSERT_EQ(request.HeaderCalls().size(), 1u);
    EXPECT_EQ(request.HeaderCalls()[0].Status, "403 Forbidden");
    // The length is that of the page text alone: 4 for the opening tag, 9 for the word and 5 for
    // the closing tag make 18.
    EXPECT_EQ(request.HeaderCalls()[0].Headers,
              "Content-Type: text/html\r\nContent-length: 18\r\n\r\n");
    // The page states its own length, so its end is known and the client's version and Connection
    // header alone decide.
    EXPECT_EQ(request.HeaderCalls()[0].Keep, client.keep);
    EXPECT_EQ(request.Written(), "<H2>Forbidden</H2>");
    EXPECT_EQ(request.EndOfConnection, client.keep ? ConnectionKeep : ConnectionClose);
  }
}
