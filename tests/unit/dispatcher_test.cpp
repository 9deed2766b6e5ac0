// The per-request dispatcher: the mode from PATH_INFO, the path lists, the
// gateway's own pages, the relayed reply and the request log's blocks.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "dispatch/process_request.h"
#include "support/allocation_watch.h"
#include "support/fake_request.h"
#include "support/log_lines.h"
#include "support/scripted_target.h"
#include "support/socket_seam.h"
#include "support/temp_dir.h"

namespace {

// The target test's two pages are written out in full because the tests compare the whole response
// byte for byte. A change to the wording on the gateway's side has to be made here too.
const char GoodPage[] =
    "<HTML><HEAD><TITLE>Target (backend) test</TITLE><HEAD><BODY><B>Good:</B> target server "
    "reached.</BODY></HTML>";
const char BadPage[] =
    "<HTML><HEAD><TITLE>Target (backend) test</TITLE><HEAD><BODY><B>Bad:</B> target server not "
    "reached.</BODY></HTML>";

// A whole page as the page writers send it.
std::string Page(const std::string& status, const char* type, const std::string& body) {
  // The length is counted from body, so a page whose header disagrees with its text fails the
  // comparison. The small l in "Content-length" is the page writers' spelling; requests composed
  // for the target carry "Content-Length", and the exact comparisons keep the two apart.
  return "HTTP/1.0 " + status + "\r\nContent-Type: " + type +
         "\r\nContent-length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

const std::string ForbiddenPage = Page("403 Forbidden", "text/html", "<H2>Forbidden</H2>");
const std::string CgiErrorPage = Page("500 Internal Error", "text/html", "<H2>CGI Error</H2>");

// A GET request for path (nullptr: no PATH_INFO).
void SetGet(FakeRequest* request, const char* path) {
  // Leaving PATH_INFO unset is not the same as setting it to "": with the default lists an empty
  // path is rejected while an absent one is forwarded, so nullptr has to stay a case of its own.
  request->SetVariable("REQUEST_METHOD", "GET");
  if (path != nullptr) request->SetVariable("PATH_INFO", path);
}

// Settings aimed at port, with the log on into dir when dir is given.
ForwardSettings Settings(uint16_t port, const TempDir* dir = nullptr) {
  // Tests change single fields of the returned copy before they build the request. Without dir the
  // log settings stay as TestSettings gives them, which LogOffOpensNoFile relies on to find no
  // file.
  ForwardSettings settings = TestSettings(port, 5);
  if (dir != nullptr) {
    settings.Log = 1;
    strcpy(settings.LogPath, dir->File("fwd.txt").c_str());
  }
  return settings;
}

// Puts the two lines that open each request's block before the given ones. The time differs from
// run to run, so the expected text holds the placeholder "<time>", which is what LogLines yields
// in its place. Block({}) is therefore the block of a request that logged nothing more.
std::vector<std::string> Block(std::vector<std::string> lines) {
  lines.insert(lines.begin(), {LogBannerText, "<time>"});
  return lines;
}

// The Content-Length of 2 covers exactly "ok", so the reply is complete without the target closing
// the connection. That is why scripts sending it need no CloseConnection step.
const char ReplyOk[] = "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok";

}  // namespace

// The three pairs cover a special path that a list forbids ("/" and "/~~" both match it) and one
// that the allowed list leaves out ("/x"). All must still answer 200, so the special paths have to
// be recognised before the lists are applied.
TEST(ProcessRequest, SpecialPathsAreServedWhateverTheLists) {
  struct Case {
    const char* allowed;
    const char* forbidden;
  };
  const Case lists[] = {{"/", "/"}, {"/x", ""}, {"/x", "/~~"}};
  // With nothing listening, "/~~target" cannot reach a target, yet it still answers 200: its page
  // reports the failure, and the status only says that the page was served.
  const uint16_t refused = RefusedLoopbackPort();
  for (const Case& c : lists) {
    SCOPED_TRACE(std::string("Allowed ") + c.allowed + ", Forbidden " + c.forbidden);
    for (const char* path : {"/~~echo", "/~~info", "/~~target"}) {
      SCOPED_TRACE(path);
      ForwardSettings settings = Settings(refused);
      strcpy(settings.Allowed, c.allowed);
      strcpy(settings.Forbidden, c.forbidden);
      FakeRequest request(&settings);
      SetGet(&request, path);
      EXPECT_EQ(ProcessRequest(&request, "1.0"), 200);
      // The gateway's own pages go out in five writes, with the status line at index 0, the length
      // at index 2 and the body at index 4. A relayed reply that fits in the buffer is a single
      // write, so the count also tells the two apart.
      ASSERT_EQ(request.Writes().size(), 5u);
      EXPECT_EQ(request.Writes()[0], "HTTP/1.0 200 OK\r\n");
      EXPECT_EQ(request.OutstandingVariables(), 0u);
    }
  }
}

// Each row gives the lists and a path, and expects either the 403 page or an attempt to forward.
// The lists match by prefix without regard to case: "/a" admits "/A/b" and also "/abc", and "/adm"
// forbids "/admin". The forbidden list wins when both match, and two empty lists let a path
// through.
TEST(ProcessRequest, PathListDecisions) {
  struct Case {
    const char* name;
    const char* allowed;
    const char* forbidden;
    const char* path;  // nullptr: PATH_INFO absent
    bool rejected;
  };
  // Some rows need tracing. In "/a, /b" the second item keeps its leading blank, so "/b" does not
  // match it. "/x/..\admin" becomes "/x/../admin" and then "/admin". "/public/..;/admin" loses its
  // parameter, becomes "/public/../admin" and ends as "/admin", outside "/public". "/a/./x/../y"
  // ends as "/a/y", still inside "/a".
  const Case cases[] = {
      {"allowed /a, path /A/b", "/a", "", "/A/b", false},
      {"allowed /a, path /abc", "/a", "", "/abc", false},
      {"allowed /a, path /b", "/a", "", "/b", true},
      {"second item begins with a blank", "/a, /b", "", "/b", true},
      {"forbidden /adm, path /admin", "/", "/adm", "/admin", true},
      {"forbidden /adm, path /Adm", "/", "/adm", "/Adm", true},
      {"in both lists", "/a", "/a", "/a", true},
      {"both lists empty", "", "", "/anything", false},
      {"empty path with the default lists", "/", "", "", true},
      {"absent path with the default lists", "/", "", nullptr, false},
      {"absent path, forbidden /", "/", "/", nullptr, true},
      {"look-alike /~~ECHO is an ordinary path", "/", "/", "/~~ECHO", true},
      {"look-alike /~~echo/ is an ordinary path", "/", "/", "/~~echo/", true},
      {"look-alike /~~info/x is an ordinary path", "/x", "", "/~~info/x", true},
      // The lists see the decoded path, whatever the request line carries.
      {"decoded path with a line break", "/", "/admin", "/admin\r\nX: y", true},
      // Judged also as a target may read it.
      {"run of slashes", "/", "/admin", "//admin", true},
      {"backslash and dot segments", "/", "/admin", "/x/..\\admin", true},
      {"dot segments leaving the allowed prefix", "/a", "", "/a/../b", true},
      {"dot segments within the allowed prefix", "/a", "", "/a/./x/../y", false},
      // Path parameters, dropped as a servlet container drops them.
      {"parameter segment", "/", "/admin", "/;/admin", true},
      {"dot-dot with a parameter", "/", "/admin", "/x/..;/admin", true},
      {"parameters leaving the allowed prefix", "/public,/api", "", "/public/..;/admin", true},
      {"parameters within the allowed prefix", "/public,/api", "", "/public;v=1/x", false},
      {"cookieless session data", "/", "/admin", "/(S(x))/admin", true},
      // Each item is put in the form of the path it is compared with.
      {"allowed item with a run of slashes", "/a//b", "", "/a//b/c", false},
      {"forbidden item with dot segments", "/", "/x/../admin", "/admin", true},
  };
  // Nothing listens on this port: a forwarded request ends in "500".
  const uint16_t refused = RefusedLoopbackPort();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ForwardSettings settings = Settings(refused);
    strcpy(settings.Allowed, c.allowed);
    strcpy(settings.Forbidden, c.forbidden);
    FakeRequest request(&settings);
    SetGet(&request, c.path);
    const int32_t status = ProcessRequest(&request, "1.0");
    // The refused port makes the two outcomes distinct. A path the lists let through fails on
    // connecting and gives 500, so 500 here means "accepted", and 403 can come only from the
    // lists.
    EXPECT_EQ(status, c.rejected ? 403 : 500);
    EXPECT_EQ(request.Written(), c.rejected ? ForbiddenPage : CgiErrorPage);
    EXPECT_EQ(request.OutstandingVariables(), 0u);
  }
}

// Memory that runs out anywhere in the request never lets a forbidden path
// through: each allocation fails in turn (alone, or with all after it), and
// every run ends in "403".
TEST(ProcessRequest, ForbiddenPathStaysForbiddenWhicheverAllocationFails) {
  const uint16_t refused = RefusedLoopbackPort();
  // Both ways of failing matter. When a single allocation fails, later ones succeed, so code that
  // shrugs off the failure could carry on with an incomplete path; when all later ones fail too,
  // the rejection itself has to manage without memory.
  for (const bool onlyOne : {false, true}) {
    // The spellings all come down to "/admin" but need different work to get there: none, a
    // dropped parameter segment, a dot-dot with a parameter, and a run of slashes with capitals.
    for (const char* path : {"/admin", "/;/admin", "/x/..;/admin", "//ADMIN/x"}) {
      SCOPED_TRACE(path);
      // failAfter is the number of allocations granted before the refusal, so 0 refuses the first
      // one. The loop has no condition of its own; the break at its end stops it.
      for (int failAfter = 0;; ++failAfter) {
        SCOPED_TRACE(std::to_string(failAfter) + (onlyOne ? " alone" : " and all after"));
        ForwardSettings settings = Settings(refused);
        strcpy(settings.Forbidden, "/admin");
        FakeRequest request(&settings);
        SetGet(&request, path);
        int32_t status;
        int refusals;
        {
          // The watch lives only around the call, so setting up the request and the checks
          // afterwards are not subjected to failing memory. The refusal count has to be read
          // before the block ends and the watch is gone.
          AllocationWatch watch(failAfter, onlyOne);
          status = ProcessRequest(&request, "1.0");
          refusals = watch.Refused();
        }
        EXPECT_EQ(status, 403);
        EXPECT_EQ(request.Written(), ForbiddenPage);
        // A run without a refusal made no more than failAfter allocations, so each one has had its
        // turn and larger values would only repeat it. The bound of 50 ends the loop even if
        // refusals keep coming.
        if (refusals == 0 || failAfter == 50) break;
      }
    }
  }
}

TEST(ProcessRequest, AbsentPathIsForwardedAsSlash) {
  // The cast gives the list one element type: a bare nullptr beside a string literal would leave
  // the compiler unable to deduce it.
  for (const char* query : {static_cast<const char*>(nullptr), "x=1"}) {
    SCOPED_TRACE(query != nullptr ? query : "no query");
    ScriptedTarget target({ReadRequest(), SendBytes(ReplyOk)});
    ForwardSettings settings = Settings(target.Port());
    // A forbidden list that does not match "/" shows that an absent path is judged and then
    // forwarded, not simply waved past because there is nothing to compare.
    strcpy(settings.Forbidden, "/admin");
    FakeRequest request(&settings);
    SetGet(&request, nullptr);
    if (query != nullptr) request.SetVariable("QUERY_STRING", query);
    EXPECT_EQ(ProcessRequest(&request, "1.0"), 200);
    target.Finish();
    // The request line must carry "/" even though no path was given, and the query follows it:
    // "GET /?x=1 HTTP/1.0". Without a query there is no question mark either.
    EXPECT_EQ(target.Received(), std::string("GET /") + (query != nullptr ? "?x=1" : "") +
                                     " HTTP/1.0\r\nHost: 127.0.0.1:" +
                                     std::to_string(target.Port()) + "\r\n\r\n");
    EXPECT_EQ(request.Written(), ReplyOk);
  }
}

TEST(ProcessRequest, RelaysTheTargetReplyInOneWriteWithItsStatus) {
  // The reply holds control characters and a NUL, so any handling of it as a C string would cut it
  // short. The explicit length 9 keeps the NUL and what follows it in the expected text. There is
  // no Content-Length, so only the target's closing marks the end of the body.
  const std::string reply =
      "HTTP/1.0 404 Not Found\r\nContent-Type: text/plain\r\nX-Extra: \x01\x7F\r\n\r\n" +
      std::string("no\0such\r\n", 9);
  ScriptedTarget target({ReadRequest(), SendBytes(reply), CloseConnection()});
  ForwardSettings settings = Settings(target.Port());
  FakeRequest request(&settings);
  SetGet(&request, "/missing");
  EXPECT_EQ(ProcessRequest(&request, "1.0"), 404);
  // One write shows that the reply was held until complete and then sent as it was, with the 404
  // page of the target's own and none of the gateway's around it.
  ASSERT_EQ(request.Writes().size(), 1u);
  EXPECT_EQ(request.Writes()[0], reply);
  EXPECT_EQ(request.OutstandingVariables(), 0u);
}

// A reply too large to hold reaches the client as it arrives: no page
// after it, the target's status recorded, and a reply cut on the way ends
// the client connection in error, its log block without the closing line.
TEST(ProcessRequest, RepliesRelayedAsTheyArriveByOutcome) {
  // The body is three times the BufferLimit of 1000 set below, which forces the reply to be passed
  // on before it is complete.
  const std::string head = "HTTP/1.0 206 Partial\r\nContent-Length: 3000\r\n\r\n";
  const std::string body(3000, 'r');
  struct Case {
    const char* name;
    const char* path;
    std::vector<TargetStep> script;
    int32_t status;
    std::string written;
    ConnectionEnd end;
    std::vector<std::string> lines;
  };
  // In the cut case 1500 of 3000 bytes arrive. By then the head has reached the client, so the
  // status stays 206 and no error page can follow; the abort is the client's sign that the body is
  // incomplete. The target test reads the same large reply but must show only its own page, so
  // none of the 206 reply may leak into what is written.
  const Case cases[] = {
      {"whole", "/big", {ReadRequest(), SendBytes(head + body)}, 206, head + body,
       ConnectionClose, Block({"\tConnected", "\tData sent", "Reply sent back to browser"})},
      {"cut by the target", "/big",
       {ReadRequest(), SendBytes(head + body.substr(0, 1500)), Pause(50), CloseConnection()}, 206,
       head + body.substr(0, 1500), ConnectionAbort,
       Block({"\tConnected", "\tData sent", "\tNetwork error"})},
      {"the target test relays nothing", "/~~target", {ReadRequest(), SendBytes(head + body)}, 200,
       Page("200 OK", "text/html", GoodPage), ConnectionClose,
       Block({"\tConnected", "\tData sent", "Reply sent back to browser"})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    ScriptedTarget target(c.script);
    ForwardSettings settings = Settings(target.Port(), &dir);
    // Only this setting separates these cases from the ordinary relay: with room for the whole
    // reply, the cut one could still be replaced by an error page.
    settings.BufferLimit = 1000;
    FakeRequest request(&settings);
    SetGet(&request, c.path);
    EXPECT_EQ(ProcessRequest(&request, "1.0"), c.status);
    EXPECT_EQ(request.Written(), c.written);
    EXPECT_EQ(request.EndOfConnection, c.end);
    EXPECT_EQ(LogLines(ReadWholeFile(dir.File("fwd.txt"))), c.lines);
  }
}

TEST(ProcessRequest, FailedExchangeGivesTheCgiErrorPage) {
  ForwardSettings settings = Settings(RefusedLoopbackPort());
  FakeRequest request(&settings);
  SetGet(&request, "/a");
  EXPECT_EQ(ProcessRequest(&request, "1.0"), 500);
  EXPECT_EQ(request.Written(), CgiErrorPage);
}

TEST(ProcessRequest, MethodThatIsNotATokenGetsTheCgiErrorPage) {
  ScriptedTarget target({ReadRequest(500), SendBytes(ReplyOk)});
  ForwardSettings settings = Settings(target.Port());
  FakeRequest request(&settings);
  SetGet(&request, "/a");
  // The value contains blanks and line breaks. Copied into the request line as it stands, it would
  // give the target a complete request for "/admin" ahead of the one for "/a", which the path
  // lists never judged.
  request.SetVariable("REQUEST_METHOD", "GET /admin HTTP/1.0\r\n\r\nGET");
  EXPECT_EQ(ProcessRequest(&request, "1.0"), 500);
  EXPECT_EQ(request.Written(), CgiErrorPage);
  target.Finish();
  // A status of 500 alone would also fit a failed exchange. No accepted connection proves that the
  // method was refused before connecting.
  EXPECT_EQ(target.Accepted(), 0u);  // the target never heard of it
}

// A body that cannot go out whole reaches no target: one past the limit for
// a body of unknown length gets 413, one that ends before its announced
// length 500; both say why in the log. One of unknown length that fits
// arrives whole with its Content-Length.
TEST(ProcessRequest, BodyThatCannotGoOutWholeIsNeverSent) {
  struct Case {
    const char* name;
    const char* contentLength;  // nullptr: unknown length
    std::string body;
    int32_t status;
    std::string page;  // "": the target's reply
    std::vector<std::string> lines;
  };
  // The limit is 16, so 17 bytes and 16 bytes test both sides of it: 16 still fits. The failing
  // rows have no "Connected" line in their blocks, because the body is read in full before a
  // connection is made.
  const Case cases[] = {
      {"unknown length over the limit", nullptr, std::string(17, 'x'), 413,
       Page("413 Request Entity Too Large", "text/html", "<H2>Request Entity Too Large</H2>"),
       Block({"\tBody too large: more than 16 bytes"})},
      {"ends before its length", "10", "abc", 500, CgiErrorPage,
       Block({"\tBody cut short: 3 of 10 bytes"})},
      {"unknown length within the limit", nullptr, std::string(16, 'y'), 200, ReplyOk,
       Block({"\tConnected", "\tData sent", "Reply sent back to browser"})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    ScriptedTarget target({ReadRequest(), SendBytes(ReplyOk)});
    ForwardSettings settings = Settings(target.Port(), &dir);
    // This limit concerns bodies whose length the server does not announce. The row with
    // CONTENT_LENGTH "10" fails for a different reason: only 3 bytes come.
    settings.ChunkedBodyLimit = 16;
    FakeRequest request(&settings);
    SetGet(&request, "/up");
    request.SetVariable("REQUEST_METHOD", "POST");
    if (c.contentLength != nullptr) request.SetVariable("CONTENT_LENGTH", c.contentLength);
    request.SetLengthUnknown(c.contentLength == nullptr);
    request.SetBody(c.body, {5});
    EXPECT_EQ(ProcessRequest(&request, "1.0"), c.status);
    EXPECT_EQ(request.Written(), c.page);
    EXPECT_EQ(LogLines(ReadWholeFile(dir.File("fwd.txt"))), c.lines);
    target.Finish();
    // In the successful row the client announced no length, so the "Content-Length: 16" the target
    // receives was counted by the gateway from the body it had collected.
    if (c.status == 200) {
      EXPECT_EQ(target.Received(),
                "POST /up HTTP/1.0\r\nContent-Length: 16\r\nHost: 127.0.0.1:" +
                    std::to_string(target.Port()) + "\r\n\r\n" + c.body);
    } else {
      EXPECT_EQ(target.Accepted(), 0u);
    }
    EXPECT_EQ(request.OutstandingVariables(), 0u);
  }
}

TEST(ProcessRequest, EchoShowsTheComposedRequestUpToItsFirstNul) {
  // No target is started on this port: the echo page only composes the request and shows it, and
  // the port appears just in the Host line.
  ForwardSettings settings = Settings(8080);
  FakeRequest request(&settings);
  SetGet(&request, "/~~echo");
  request.SetVariable("REQUEST_METHOD", "POST");
  request.SetVariable("QUERY_STRING", "a=1");
  request.SetVariable("CONTENT_LENGTH", "5");
  request.SetVariable("SERVER_NAME", "www.example.org");
  // The body is 5 bytes with a NUL in third place. The composed request still says
  // "Content-Length: 5", but the page shows only "ab", and the page's own length counts the text
  // shown. Host names the target's address, not the SERVER_NAME the client used.
  request.SetBody(std::string("ab\0cd", 5));
  EXPECT_EQ(ProcessRequest(&request, "1.0"), 200);
  const std::string shown =
      "POST /~~echo?a=1 HTTP/1.0\r\nContent-Length: 5\r\nHost: 127.0.0.1:8080\r\n\r\nab";
  EXPECT_EQ(request.Written(), Page("200 OK", "text/plain", shown));
  EXPECT_EQ(request.OutstandingVariables(), 0u);
}

// The base object's channel has no client: no variables, no body, writes
// that go nowhere. Processing over it must still end in an orderly failure,
// without reaching for a target.
TEST(ProcessRequest, ChannelWithoutAClientGetsAnOrderlyFailure) {
  ScriptedTarget target({ReadRequest(500), SendBytes(ReplyOk)});
  ForwardSettings settings = Settings(target.Port());
  // The base type is used directly here instead of FakeRequest, so the calls a server would answer
  // fall to its default behaviour.
  ForwardRequest request(&settings);
  {
    AllocationWatch watch;
    EXPECT_EQ(ProcessRequest(&request, "1.0"), 500);
    // Live at 0 checks that the failing request gave back whatever memory it took on the way.
    EXPECT_EQ(watch.Live(), 0u);
  }
  target.Finish();
  EXPECT_EQ(target.Accepted(), 0u);
}

TEST(ProcessRequest, EchoWithoutAMethodFails) {
  ForwardSettings settings = Settings(8080);
  FakeRequest request(&settings);
  // SetGet is not used because it would supply the method. Without one no request can be composed,
  // and the echo reports that with its own plain text page, not the CGI error page the other
  // failures give.
  request.SetVariable("PATH_INFO", "/~~echo");
  EXPECT_EQ(ProcessRequest(&request, "1.0"), 500);
  EXPECT_EQ(request.Written(), Page("500 Internal Error", "text/plain", "Test failed"));
}

TEST(ProcessRequest, InfoPageShowsTheFiveValuesAndEmptyVersion) {
  ForwardSettings settings = Settings(8080);
  FakeRequest request(&settings);
  request.SetVariable("PATH_INFO", "/~~info");
  request.SetVariable("SCRIPT_NAME", "/dir/ext.dll");
  request.SetVariable("SERVER_SOFTWARE", "Test/1.0");
  request.SetVariable("SERVER_PROTOCOL", "HTTP/1.1");
  // An empty version leaves empty brackets after the script name, while a variable the server does
  // not have, here GATEWAY_INTERFACE, is shown as "n/a".
  EXPECT_EQ(ProcessRequest(&request, ""), 200);
  const std::string product =
      "<HTML><HEAD><TITLE>Information</TITLE></HEAD>\r\n<BODY>\r\n"
      "<H2>Product information</H2><BR>\r\n"
      "<B>Script name:</B> /dir/ext.dll ()<BR>\r\n"
      "<B>Server software:</B> Test/1.0<BR>\r\n"
      "<B>Server protocol:</B> HTTP/1.1<BR>\r\n"
      "<B>Gateway interface:</B> n/a<BR>\r\n"
      "<BR>\r\n<H2>Settings in effect</H2>\r\n";
  ASSERT_EQ(request.Writes().size(), 5u);
  const std::string& body = request.Writes()[4];
  // Only the start and the end of the body are compared. The settings listed between them can
  // change without touching this test.
  EXPECT_EQ(body.substr(0, product.size()), product);
  EXPECT_EQ(body.substr(body.size() - 16), "</BODY></HTML>\r\n");
  EXPECT_EQ(request.Writes()[2], "Content-length: " + std::to_string(body.size()) + "\r\n");
  const std::vector<std::string> fetched = {"PATH_INFO", "SCRIPT_NAME", "SERVER_SOFTWARE",
                                            "SERVER_PROTOCOL", "GATEWAY_INTERFACE"};
  // The list is compared in order and in full, including the variable that is absent. Fetching one
  // more variable for this page, or the same one twice, fails here.
  EXPECT_EQ(request.Fetched(), fetched);
  EXPECT_EQ(request.OutstandingVariables(), 0u);
}

// All four variables and the version argument come from outside the page, so each must have its
// markup characters replaced: < > & and both kinds of quotes. The two searches at the end look for
// a raw tag anywhere in the response, also in places the exact checks do not cover.
TEST(ProcessRequest, InfoPageEscapesReflectedValues) {
  ForwardSettings settings = Settings(8080);
  FakeRequest request(&settings);
  request.SetVariable("PATH_INFO", "/~~info");
  request.SetVariable("SCRIPT_NAME", "/x<script>alert('1')</script>");
  request.SetVariable("SERVER_SOFTWARE", "a&b");
  request.SetVariable("SERVER_PROTOCOL", "\"q\"");
  request.SetVariable("GATEWAY_INTERFACE", "<img src=x onerror=y>");
  EXPECT_EQ(ProcessRequest(&request, "1<2>"), 200);
  const std::string page = request.Written();
  EXPECT_NE(page.find("<B>Script name:</B> /x&lt;script&gt;alert(&#39;1&#39;)&lt;/script&gt; "
                      "(1&lt;2&gt;)<BR>"),
            std::string::npos);
  EXPECT_NE(page.find("<B>Server software:</B> a&amp;b<BR>"), std::string::npos);
  EXPECT_NE(page.find("<B>Server protocol:</B> &quot;q&quot;<BR>"), std::string::npos);
  EXPECT_NE(page.find("<B>Gateway interface:</B> &lt;img src=x onerror=y&gt;<BR>"),
            std::string::npos);
  EXPECT_EQ(page.find("<script"), std::string::npos);
  EXPECT_EQ(page.find("<img"), std::string::npos);
}

TEST(ProcessRequest, InfoPageWithValuesBeyondFourKilobytesStaysWhole) {
  ForwardSettings settings = Settings(8080);
  FakeRequest request(&settings);
  request.SetVariable("PATH_INFO", "/~~info");
  // The three values add up to 9000 bytes, so the page cannot be built in a fixed 4 KB buffer. A
  // truncated page would lose its closing tags, and a length worked out apart from the text would
  // not match the body.
  request.SetVariable("SCRIPT_NAME", std::string(5000, 's'));
  request.SetVariable("SERVER_SOFTWARE", std::string(3000, 'w'));
  EXPECT_EQ(ProcessRequest(&request, std::string(1000, 'v').c_str()), 200);
  ASSERT_EQ(request.Writes().size(), 5u);
  const std::string& body = request.Writes()[4];
  EXPECT_EQ(request.Writes()[2], "Content-length: " + std::to_string(body.size()) + "\r\n");
  EXPECT_EQ(body.substr(0, 45), "<HTML><HEAD><TITLE>Information</TITLE></HEAD>");
  EXPECT_EQ(body.substr(body.size() - 16), "</BODY></HTML>\r\n");
}

TEST(ProcessRequest, TargetTestAnyCompleteReplyIsGood) {
  // The test asks whether the target answers, not what it answers, so a complete 500 reply with an
  // empty body still counts as reached.
  ScriptedTarget target(
      {ReadRequest(), SendBytes("HTTP/1.0 500 Broken\r\nContent-Length: 0\r\n\r\n")});
  ForwardSettings settings = Settings(target.Port());
  FakeRequest request(&settings);
  SetGet(&request, "/~~target");
  request.SetVariable("REQUEST_METHOD", "POST");
  request.SetVariable("CONTENT_LENGTH", "3");
  request.SetVariable("HTTP_USER_AGENT", "Probe");
  request.SetBody("abc");
  EXPECT_EQ(ProcessRequest(&request, "1.0"), 200);
  EXPECT_EQ(request.Written(), Page("200 OK", "text/html", GoodPage));
  target.Finish();
  // The probe is a request of its own: always GET for "/", whatever the client sent. The client's
  // POST, its length and its three bytes are left out, and of the variables set here only the user
  // agent is carried over.
  EXPECT_EQ(target.Received(), "GET / HTTP/1.0\r\nUser-Agent: Probe\r\nHost: 127.0.0.1:" +
                                   std::to_string(target.Port()) + "\r\n\r\n");
}

TEST(ProcessRequest, TargetTestWithoutAReplyIsBad) {
  ForwardSettings settings = Settings(RefusedLoopbackPort());
  FakeRequest request(&settings);
  SetGet(&request, "/~~target");
  // An unreachable target is a result of the test and not a failure of the gateway, so the status
  // stays 200 and the page carries the bad news.
  EXPECT_EQ(ProcessRequest(&request, "1.0"), 200);
  EXPECT_EQ(request.Written(), Page("200 OK", "text/html", BadPage));
}

TEST(ProcessRequest, TargetTestThatCannotComposeGivesTheCgiErrorPage) {
  ForwardSettings settings = Settings(RefusedLoopbackPort());
  FakeRequest request(&settings);
  SetGet(&request, "/~~target");
  int32_t status;
  {
    // The first allocation is refused, so the probe request is never composed. That says nothing
    // about the target, which is why the answer is 500 and not the "Bad" page. The error page has
    // to get out all the same.
    AllocationWatch noMemory(0);
    status = ProcessRequest(&request, "1.0");
  }
  EXPECT_EQ(status, 500);
  EXPECT_EQ(request.Written(), CgiErrorPage);
  EXPECT_EQ(request.OutstandingVariables(), 0u);
}

TEST(ProcessRequest, LogBlocksByOutcome) {
  struct Case {
    const char* name;
    const char* path;
    bool targetAnswers;
    int32_t status;
    std::vector<std::string> lines;
  };
  // The number is taken from the platform's errno value, since it is not the same on every system.
  const std::string refusedLine = "Connection error: " + std::to_string(ECONNREFUSED);
  // The closing line belongs to requests that got as far as the target and then answered: the
  // refused target test has it because its page was sent, while the refused "/a" ends with the
  // error. Requests rejected by the lists and the two pages that need no target leave only the
  // banner and the time.
  const Case cases[] = {
      {"relayed", "/a", true, 200,
       Block({"\tConnected", "\tData sent", "Reply sent back to browser"})},
      {"target test reached", "/~~target", true, 200,
       Block({"\tConnected", "\tData sent", "Reply sent back to browser"})},
      {"target test refused", "/~~target", false, 200,
       Block({refusedLine, "Reply sent back to browser"})},
      {"connection refused", "/a", false, 500, Block({refusedLine})},
      {"rejected by the lists", "/forbidden", false, 403, Block({})},
      {"echo", "/~~echo", false, 200, Block({})},
      {"information page", "/~~info", false, 200, Block({})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    ScriptedTarget target({ReadRequest(), SendBytes(ReplyOk)});
    // A scripted target runs in each case, but the settings point to it only when it is meant to
    // answer.
    ForwardSettings settings =
        Settings(c.targetAnswers ? target.Port() : RefusedLoopbackPort(), &dir);
    strcpy(settings.Forbidden, "/forbidden");
    FakeRequest request(&settings);
    SetGet(&request, c.path);
    EXPECT_EQ(ProcessRequest(&request, "1.0"), c.status);
    EXPECT_EQ(request.Log, nullptr);  // closed at the end of the request
    EXPECT_EQ(LogLines(ReadWholeFile(dir.File("fwd.txt"))), c.lines);
  }
}

// A target name that did not resolve leaves no address: nothing is sent
// anywhere, the request fails, and the log names the name.
TEST(ProcessRequest, TargetNameThatDidNotResolveFailsWithoutConnecting) {
  // The counter is static because Open takes a plain function: a lambda converts to one only if it
  // captures nothing, and a static variable can be used without capture.
  static std::atomic<int> opened{0};
  // Starts from the platform's own services and replaces Open alone, so a connection attempted by
  // mistake would behave normally and still be counted. The table is declared before the scope
  // that installs it, and so outlives it.
  SocketServices counting = PlatformSocketServices;
  counting.Open = [](uint8_t family) {
    ++opened;
    return PlatformSocketOpen(family);
  };
  ScopedSocketServices installed(&counting);
  struct Case {
    const char* path;
    int32_t status;
    std::string page;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"/a", 500, CgiErrorPage, Block({"Name lookup error: missing.example"})},
      {"/~~target", 200, Page("200 OK", "text/html", BadPage),
       Block({"Name lookup error: missing.example", "Reply sent back to browser"})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    TempDir dir;
    ForwardSettings settings = Settings(8080, &dir);
    strcpy(settings.TargetServer, "missing.example");
    // A value-initialised address stands for "no address". The name is kept beside it because the
    // log line has to quote it.
    settings.TargetAddress = PlatformAddress{};
    FakeRequest request(&settings);
    SetGet(&request, c.path);
    opened = 0;
    EXPECT_EQ(ProcessRequest(&request, "1.0"), c.status);
    EXPECT_EQ(request.Written(), c.page);
    // Counting opened sockets is stricter than watching one target: it also catches an attempt to
    // connect to the empty address.
    EXPECT_EQ(opened.load(), 0);
    EXPECT_EQ(LogLines(ReadWholeFile(dir.File("fwd.txt"))), c.lines);
  }
}

TEST(ProcessRequest, BlocksOfLaterRequestsAreAppended) {
  TempDir dir;
  ForwardSettings settings = Settings(8080, &dir);
  // Each round builds a new request over the same settings, so the log is opened and closed twice.
  // Opening it must add to the file; if it truncated, only the second block would remain.
  for (int i = 0; i < 2; ++i) {
    FakeRequest request(&settings);
    SetGet(&request, "/~~echo");
    EXPECT_EQ(ProcessRequest(&request, "1.0"), 200);
  }
  EXPECT_EQ(LogLines(ReadWholeFile(dir.File("fwd.txt"))),
            (std::vector<std::string>{LogBannerText, "<time>", LogBannerText, "<time>"}));
}

TEST(ProcessRequest, LogThatCannotBeOpenedLeavesTheRequestServed) {
  TempDir dir;
  ScriptedTarget target({ReadRequest(), SendBytes(ReplyOk)});
  ForwardSettings settings = Settings(target.Port());
  settings.Log = 1;
  // The folder does not exist, so opening the log fails. The request must be relayed as usual, and
  // the gateway must not create the folder to make the log work.
  strcpy(settings.LogPath, dir.File("missing-folder/fwd.txt").c_str());
  FakeRequest request(&settings);
  SetGet(&request, "/a");
  EXPECT_EQ(ProcessRequest(&request, "1.0"), 200);
  EXPECT_EQ(request.Written(), ReplyOk);
  EXPECT_FALSE(FileExists(dir.File("missing-folder")));
}

TEST(ProcessRequest, LogOffOpensNoFile) {
  TempDir dir;
  ForwardSettings settings = Settings(8080);
  // A valid path is given on purpose: the missing file then shows that the log switch decides, not
  // an unusable path.
  strcpy(settings.LogPath, dir.File("fwd.txt").c_str());
  FakeRequest request(&settings);
  SetGet(&request, "/~~echo");
  EXPECT_EQ(ProcessRequest(&request, "1.0"), 200);
  EXPECT_FALSE(FileExists(dir.File("fwd.txt")));
}

// Diagnostics=1 answers the three paths for everyone, 0 for nobody (they are
// ordinary paths: the lists apply and they are forwarded), Local only for a
// client on a loopback address.
TEST(ProcessRequest, DiagnosticsModes) {
  struct Case {
    const char* name;
    DiagnosticsMode mode;
    const char* client;  // REMOTE_ADDR; nullptr: absent
    bool answered;
  };
  // For the local mode the address must really be loopback. All of 127/8 counts, as do ::1 and the
  // IPv4-mapped form, but "1270.0.0.1" shows that comparing the first characters with "127" is not
  // enough. A client without an address counts as remote.
  const Case cases[] = {
      {"on, remote client", DiagnosticsOn, "192.0.2.7", true},
      {"on, no address", DiagnosticsOn, nullptr, true},
      {"off, loopback client", DiagnosticsOff, "127.0.0.1", false},
      {"off, remote client", DiagnosticsOff, "192.0.2.7", false},
      {"local, 127.0.0.1", DiagnosticsLocal, "127.0.0.1", true},
      {"local, elsewhere in 127/8", DiagnosticsLocal, "127.1.2.3", true},
      {"local, ::1", DiagnosticsLocal, "::1", true},
      {"local, IPv4-mapped loopback", DiagnosticsLocal, "::ffff:127.0.0.1", true},
      {"local, remote client", DiagnosticsLocal, "192.0.2.7", false},
      {"local, address that only begins like loopback", DiagnosticsLocal, "1270.0.0.1", false},
      {"local, IPv6 client", DiagnosticsLocal, "2001:db8::1", false},
      {"local, no address", DiagnosticsLocal, nullptr, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* path : {"/~~echo", "/~~info", "/~~target"}) {
      SCOPED_TRACE(path);
      // Forwarded, the path reaches the target, whose reply comes back.
      ScriptedTarget target({ReadRequest(), SendBytes(ReplyOk)});
      ForwardSettings settings = Settings(target.Port());
      settings.Diagnostics = c.mode;
      FakeRequest request(&settings);
      SetGet(&request, path);
      if (c.client != nullptr) request.SetVariable("REMOTE_ADDR", c.client);
      EXPECT_EQ(ProcessRequest(&request, "1.0"), 200);
      target.Finish();
      if (c.answered) {
        // A forwarded reply arrives in one write that holds all of ReplyOk, so a first write with
        // nothing but the status line shows that the gateway answered with its own page. Of the
        // three, only the target test may then contact the target.
        EXPECT_EQ(request.Writes()[0], "HTTP/1.0 200 OK\r\n");
        EXPECT_EQ(target.Accepted(), strcmp(path, "/~~target") == 0 ? 1u : 0u);
      } else {
        EXPECT_EQ(request.Written(), ReplyOk);
        // The 5 added to the path's length are the four characters of "GET " and the blank after
        // the path, so a target path with anything appended does not pass.
        EXPECT_EQ(target.Received().substr(0, strlen(path) + 5), std::string("GET ") + path + " ");
      }
      EXPECT_EQ(request.OutstandingVariables(), 0u);

      // As ordinary paths they are subject to the lists.
      ForwardSettings listed = Settings(RefusedLoopbackPort());
      listed.Diagnostics = c.mode;
      strcpy(listed.Forbidden, "/~~");
      FakeRequest refused(&listed);
      SetGet(&refused, path);
      if (c.client != nullptr) refused.SetVariable("REMOTE_ADDR", c.client);
      EXPECT_EQ(ProcessRequest(&refused, "1.0"), c.answered ? 200 : 403);
    }
  }
}

// Settings the module could not look for (its own path unknown, a settings
// path too long, no memory to read the file) forward nothing: every request
// gets the 500 page, the diagnostic pages too, except the information page,
// which says why.
TEST(ProcessRequest, UnusableSettingsForwardNothing) {
  struct Case {
    SettingsState state;
    const char* shown;
  };
  const Case cases[] = {
      {SettingsNoModulePath, "the module cannot tell its own path"},
      {SettingsPathTooLong, "path would be longer than 255 characters"},
      {SettingsNoMemory, "could not be read for want of memory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shown);
    // The paths cover an ordinary request, two diagnostic pages and an absent path. The
    // information page is left out here and checked on its own below.
    for (const char* path : {"/a", "/~~echo", "/~~target", static_cast<const char*>(nullptr)}) {
      SCOPED_TRACE(path != nullptr ? path : "(no path)");
      ScriptedTarget target({ReadRequest(500), SendBytes(ReplyOk)});
      // The target is live and the other settings are usable, so State alone has to stop the
      // request. The count of accepted connections would reveal a request or a probe sent in spite
      // of it.
      ForwardSettings settings = Settings(target.Port());
      settings.State = c.state;
      FakeRequest request(&settings);
      SetGet(&request, path);
      EXPECT_EQ(ProcessRequest(&request, "1.0"), 500);
      EXPECT_EQ(request.Written(), CgiErrorPage);
      target.Finish();
      EXPECT_EQ(target.Accepted(), 0u);
    }
    ForwardSettings settings = Settings(RefusedLoopbackPort());
    settings.State = c.state;
    FakeRequest info(&settings);
    SetGet(&info, "/~~info");
    EXPECT_EQ(ProcessRequest(&info, "1.0"), 200);
    const std::string page = info.Written();
    // The page is searched for the reason belonging to this state, so mixing up two states' texts
    // fails even though the general sentence after it is the same for all three.
    EXPECT_NE(page.find(c.shown), std::string::npos);
    EXPECT_NE(page.find("Nothing is forwarded; every request gets the error page."),
              std::string::npos);
  }
}
