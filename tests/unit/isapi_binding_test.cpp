// The binding of the request channel to the web server's control block,
// driven through a fake control block whose callbacks behave as IIS's do.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "dispatch/process_request.h"
#include "extension/isapi_forward_request.h"
#include "support/allocation_watch.h"
#include "support/loop_results.h"
#include "support/fake_request.h"
#include "support/scripted_target.h"

namespace {

// The web server behind the control block; ConnID points at it.
struct FakeServer {
  std::map<std::string, std::string> Variables;
  bool CountWithoutTerminator = false;  // a server whose count leaves out the NUL
  bool FailSecondFetch = false;
  std::vector<DWORD> Offered;  // the sizes GetServerVariable was offered

  std::vector<std::string> ClientPieces;  // what the client sends, piece by piece
  int FailReadAt = -1;                    // the ReadClient call that fails
  std::vector<DWORD> Asked;               // the sizes ReadClient was asked for

  std::vector<std::string> Writes;
  std::vector<DWORD> Reserved;
  DWORD WriteShortBy = 0;

  // The asynchronous calls. How an operation the server takes completes:
  // inside the call, waiting there until the extension's handler has run
  // (Inline); from a thread of the server's own after the call returned
  // (Later); or not at all, the call failing (Refuse).
  enum Completion { Inline, Later, Refuse };
  EXTENSION_CONTROL_BLOCK* Block = nullptr;
  bool RefuseCallback = false;
  PFN_HSE_IO_COMPLETION Callback = nullptr;
  void* CallbackContext = nullptr;
  Completion Completes = Inline;
  DWORD CompletionError = 0;
  LoopResults* HandlerRan = nullptr;  // what Inline waits for
  std::vector<std::thread> Threads;
  std::vector<DWORD> AsyncReadFlags;
  int ConnectedAnswer = -1;  // -1: the call fails; else the BOOL it gives
  std::vector<DWORD> DoneStatus;
  bool TouchedAfterDone = false;
  std::thread::id CallbackThread;

  ~FakeServer() {
    for (std::thread& thread : Threads) thread.join();
  }
  void Touch() {
    if (!DoneStatus.empty()) TouchedAfterDone = true;
  }
  // Completes an operation of bytes as Completes says; false: refused.
  bool Complete(DWORD bytes) {
    if (Completes == Refuse) {
      SetLastError(ERROR_NETNAME_DELETED);
      return FALSE;
    }
    if (Callback == nullptr) return FALSE;
    if (Completes == Inline) {
      const size_t before = HandlerRan != nullptr ? HandlerRan->Count() : 0;
      CallbackThread = std::this_thread::get_id();
      Callback(Block, CallbackContext, bytes, CompletionError);
      if (HandlerRan != nullptr) HandlerRan->WaitFor(before + 1);
      return TRUE;
    }
    Threads.emplace_back([this, bytes] {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      CallbackThread = std::this_thread::get_id();
      Callback(Block, CallbackContext, bytes, CompletionError);
    });
    return TRUE;
  }
  std::vector<std::string> LogParameters;  // the texts of HSE_APPEND_LOG_PARAMETER
};

FakeServer* ServerOf(HCONN connection) { return static_cast<FakeServer*>(connection); }

BOOL WINAPI GetServerVariable(HCONN connection, LPSTR name, LPVOID buffer, LPDWORD size) {
  FakeServer* server = ServerOf(connection);
  server->Touch();
  server->Offered.push_back(*size);
  const auto found = server->Variables.find(name);
  if (found == server->Variables.end()) {
    SetLastError(ERROR_INVALID_INDEX);
    return FALSE;
  }
  if (server->FailSecondFetch && server->Offered.size() == 2) {
    SetLastError(ERROR_NO_DATA);
    return FALSE;
  }
  const DWORD needed = static_cast<DWORD>(found->second.size() + 1);
  if (*size < needed) {
    *size = needed;
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  memcpy(buffer, found->second.c_str(), needed);
  *size = server->CountWithoutTerminator ? needed - 1 : needed;
  return TRUE;
}

BOOL WINAPI ReadClient(HCONN connection, LPVOID buffer, LPDWORD size) {
  FakeServer* server = ServerOf(connection);
  server->Touch();
  server->Asked.push_back(*size);
  if (static_cast<int>(server->Asked.size()) - 1 == server->FailReadAt) return FALSE;
  if (server->ClientPieces.empty()) {
    *size = 0;  // the client has closed
    return TRUE;
  }
  std::string& piece = server->ClientPieces.front();
  const DWORD n = piece.size() < *size ? static_cast<DWORD>(piece.size()) : *size;
  memcpy(buffer, piece.data(), n);
  piece.erase(0, n);
  if (piece.empty()) server->ClientPieces.erase(server->ClientPieces.begin());
  *size = n;
  return TRUE;
}

BOOL WINAPI WriteClient(HCONN connection, LPVOID bytes, LPDWORD size, DWORD reserved) {
  FakeServer* server = ServerOf(connection);
  server->Touch();
  server->Writes.emplace_back(static_cast<const char*>(bytes), *size);
  server->Reserved.push_back(reserved);
  if ((reserved & HSE_IO_ASYNC) != 0) return server->Complete(*size);
  *size -= server->WriteShortBy;
  return TRUE;
}

BOOL WINAPI ServerSupportFunction(HCONN connection, DWORD request, LPVOID buffer, LPDWORD size,
                                  LPDWORD type) {
  FakeServer* server = ServerOf(connection);
  server->Touch();
  switch (request) {
    case HSE_REQ_IO_COMPLETION:
      if (server->RefuseCallback) return FALSE;
      server->Callback = reinterpret_cast<PFN_HSE_IO_COMPLETION>(buffer);
      server->CallbackContext = type;
      return TRUE;
    case HSE_REQ_ASYNC_READ_CLIENT: {
      server->AsyncReadFlags.push_back(*type);
      server->Asked.push_back(*size);
      DWORD n = 0;
      if (!server->ClientPieces.empty()) {
        std::string& piece = server->ClientPieces.front();
        n = piece.size() < *size ? static_cast<DWORD>(piece.size()) : *size;
        memcpy(buffer, piece.data(), n);
        piece.erase(0, n);
        if (piece.empty()) server->ClientPieces.erase(server->ClientPieces.begin());
      }
      return server->Complete(n);
    }
    case HSE_REQ_IS_CONNECTED:
      if (server->ConnectedAnswer < 0) return FALSE;
      *static_cast<BOOL*>(buffer) = server->ConnectedAnswer;
      return TRUE;
    case HSE_APPEND_LOG_PARAMETER:
      if (buffer == nullptr || size == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
      }
      server->LogParameters.emplace_back(static_cast<const char*>(buffer), *size);
      return TRUE;
    case HSE_REQ_DONE_WITH_SESSION:
      server->DoneStatus.push_back(*static_cast<DWORD*>(buffer));
      return TRUE;
    default:
      SetLastError(ERROR_INVALID_PARAMETER);
      return FALSE;
  }
}

// A control block over server with cbTotalBytes total and the preloaded
// bytes of preload.
struct FakeControlBlock {
  FakeControlBlock(FakeServer* server, DWORD total, const std::string& preload) : Preload(preload) {
    memset(&Block, 0, sizeof Block);
    Block.cbSize = sizeof Block;
    Block.ConnID = server;
    Block.cbTotalBytes = total;
    Block.cbAvailable = static_cast<DWORD>(Preload.size());
    Block.lpbData = reinterpret_cast<LPBYTE>(&Preload[0]);
    Block.GetServerVariable = GetServerVariable;
    Block.ReadClient = ReadClient;
    Block.WriteClient = WriteClient;
    Block.ServerSupportFunction = ServerSupportFunction;
    server->Block = &Block;
  }
  std::string Preload;
  EXTENSION_CONTROL_BLOCK Block;
};

}  // namespace

TEST(IsapiReadBody, PreloadedBytesFirstThenTheClient) {
  struct Case {
    const char* name;
    DWORD total;
    std::string preload;
    std::vector<std::string> client;
    int failReadAt;
    int32_t wanted;
    std::string expected;
    std::vector<DWORD> asked;
    int32_t consumed;
  };
  const Case cases[] = {
      {"body read ahead completely", 5, "hello", {"never"}, -1, 5, "hello", {}, 5},
      {"wanted less than read ahead", 10, "0123456789", {}, -1, 4, "0123", {}, 4},
      {"nothing read ahead: the client in pieces",
       10,
       "",
       {"abc", "def", "ghij"},
       -1,
       10,
       "abcdefghij",
       {10, 7, 4},
       0},
      {"read ahead, then the client", 10, "0123", {"456789"}, -1, 10, "0123456789", {6}, 4},
      {"client asked for no more than wanted", 10, "", {"abcdefghij"}, -1, 4, "abcd", {4}, 0},
      {"client asked for what the preload leaves", 10, "ab", {"cdefghij"}, -1, 5, "abcde", {3}, 2},
      {"wanted beyond cbTotalBytes", 6, "ab", {"cdefXYZ"}, -1, 100, "abcdef", {4}, 2},
      {"length unknown (0xFFFFFFFF): the client until it gives 0", 0xFFFFFFFF, "abc", {"def"}, -1,
       10, "abcdef", {7, 4}, 3},
      {"length unknown: no more than wanted", 0xFFFFFFFF, "", {"abcdefgh"}, -1, 5, "abcde", {5}, 0},
      {"ReadClient failing on its first call", 10, "ab", {"cdef"}, 0, 10, "ab", {8}, 2},
      {"ReadClient failing later", 10, "ab", {"cd", "ef"}, 1, 10, "abcd", {8, 6}, 2},
      {"zero bytes from the client end the loop", 10, "", {"abc"}, -1, 10, "abc", {10, 7}, 0},
      {"wanted 0", 3, "abc", {}, -1, 0, "", {}, 0},
      {"wanted negative", 3, "abc", {}, -1, -1, "", {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer server;
    server.ClientPieces = c.client;
    server.FailReadAt = c.failReadAt;
    FakeControlBlock control(&server, c.total, c.preload);
    ForwardSettings settings = TestSettings();
    IsapiForwardRequest request(&control.Block, &settings);
    std::string destination(c.wanted > 0 ? static_cast<size_t>(c.wanted) : 1, '\xEE');
    const int32_t placed = request.ReadBody(&destination[0], c.wanted);
    EXPECT_EQ(placed, static_cast<int32_t>(c.expected.size()));
    EXPECT_EQ(destination.substr(0, c.expected.size()), c.expected);
    if (c.expected.size() < destination.size()) {
      EXPECT_EQ(destination[c.expected.size()], '\xEE');  // nothing placed past the count
    }
    EXPECT_EQ(server.Asked, c.asked);
    EXPECT_EQ(request.PreloadConsumed, c.consumed);
  }
}

// A client that fails before anything was placed is told apart from the end
// of the body, so that a body of unknown length is not taken as complete.
TEST(IsapiReadBody, ClientFailingBeforeAnyByteIsAFailure) {
  for (const DWORD total : {DWORD{10}, DWORD{0xFFFFFFFF}}) {
    SCOPED_TRACE(total);
    FakeServer server;
    server.ClientPieces = {"abc"};
    server.FailReadAt = 0;
    FakeControlBlock control(&server, total, "");
    ForwardSettings settings = TestSettings();
    IsapiForwardRequest request(&control.Block, &settings);
    char destination[16];
    EXPECT_EQ(request.ReadBody(destination, 16), -1);
    EXPECT_EQ(request.BodyLengthUnknown(), total == 0xFFFFFFFF);
  }
}

TEST(IsapiReadBody, RemembersOnlyThePreloadedBytesItHandedOut) {
  FakeServer server;
  server.ClientPieces = {"defXYZ"};
  FakeControlBlock control(&server, 6, "abc");
  ForwardSettings settings = TestSettings();
  IsapiForwardRequest request(&control.Block, &settings);
  char first[2];
  ASSERT_EQ(request.ReadBody(first, 2), 2);
  EXPECT_EQ(std::string(first, 2), "ab");
  EXPECT_EQ(request.PreloadConsumed, 2);
  char second[16];
  const int32_t placed = request.ReadBody(second, 16);
  EXPECT_EQ(std::string(second, static_cast<size_t>(placed)), "cdef");
  EXPECT_EQ(server.Asked, std::vector<DWORD>{3});  // cbTotalBytes - cbAvailable, afresh
  EXPECT_EQ(request.PreloadConsumed, 3);
}

TEST(IsapiGetVariable, ProbesTheSizeThenFetchesIntoABlockOneLarger) {
  FakeServer server;
  server.Variables["REQUEST_METHOD"] = "POST";
  FakeControlBlock control(&server, 0, "");
  ForwardSettings settings = TestSettings();
  IsapiForwardRequest request(&control.Block, &settings);
  AllocationWatch watch;
  char* value = request.GetVariable("REQUEST_METHOD");
  ASSERT_NE(value, nullptr);
  EXPECT_STREQ(value, "POST");
  EXPECT_EQ(server.Offered, (std::vector<DWORD>{1, 5}));
  EXPECT_EQ(watch.Sizes(), std::vector<size_t>{6});
  request.FreeVariable(value);
  EXPECT_EQ(watch.Live(), 0u);
}

TEST(IsapiGetVariable, Cases) {
  struct Case {
    const char* name;
    const char* value;  // nullptr: the server has no such variable
    bool countWithoutTerminator;
    bool failSecondFetch;
    const char* expected;  // nullptr: none
  };
  const Case cases[] = {
      {"empty value is an empty text", "", false, false, ""},
      {"unknown variable is none", nullptr, false, false, nullptr},
      {"count without the terminator", "abc", true, false, "abc"},
      {"second fetch failing is none", "abc", false, true, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer server;
    if (c.value != nullptr) server.Variables["X"] = c.value;
    server.CountWithoutTerminator = c.countWithoutTerminator;
    server.FailSecondFetch = c.failSecondFetch;
    FakeControlBlock control(&server, 0, "");
    ForwardSettings settings = TestSettings();
    IsapiForwardRequest request(&control.Block, &settings);
    AllocationWatch watch;
    char* value = request.GetVariable("X");
    if (c.expected == nullptr) {
      EXPECT_EQ(value, nullptr);
      EXPECT_EQ(watch.Live(), 0u);  // nothing stays allocated
    } else {
      ASSERT_NE(value, nullptr);
      EXPECT_STREQ(value, c.expected);
    }
    request.FreeVariable(value);
    EXPECT_EQ(watch.Live(), 0u);
  }
}

TEST(IsapiGetVariable, ProbeFailingForAnotherReasonIsNone) {
  // The last error left by the callback decides, not one left from before.
  FakeServer server;
  FakeControlBlock control(&server, 0, "");
  control.Block.GetServerVariable = [](HCONN, LPSTR, LPVOID, LPDWORD size) -> BOOL {
    *size = 10;
    SetLastError(ERROR_NO_DATA);
    return FALSE;
  };
  ForwardSettings settings = TestSettings();
  IsapiForwardRequest request(&control.Block, &settings);
  SetLastError(ERROR_INSUFFICIENT_BUFFER);
  AllocationWatch watch;
  EXPECT_EQ(request.GetVariable("X"), nullptr);
  EXPECT_TRUE(watch.Sizes().empty());
}

TEST(IsapiWriteData, OneWriteClientWithTheBytesAndReservedZero) {
  FakeServer server;
  server.WriteShortBy = 2;
  FakeControlBlock control(&server, 0, "");
  ForwardSettings settings = TestSettings();
  IsapiForwardRequest request(&control.Block, &settings);
  const std::string bytes("a\0b\r\nc", 6);
  EXPECT_EQ(request.WriteData(bytes.data(), 6), 4);  // the count as the call left it
  EXPECT_EQ(server.Writes, std::vector<std::string>{bytes});
  EXPECT_EQ(server.Reserved, std::vector<DWORD>{0});
}

TEST(IsapiForwardRequest, PagesGoThroughWriteClientAndNoneIsFreedSafely) {
  FakeServer server;
  FakeControlBlock control(&server, 0, "");
  ForwardSettings settings = TestSettings();
  ForwardRequest* request = new IsapiForwardRequest(&control.Block, &settings);
  request->FreeVariable(nullptr);
  request->SendHtmlPage("403 Forbidden", "<H2>Forbidden</H2>");
  EXPECT_EQ(server.Writes.size(), 5u);
  EXPECT_EQ(server.Writes[0], "HTTP/1.0 403 Forbidden\r\n");
  delete request;  // through the base, as the entry point does
}

// The binding fetches each variable into a block of its own, so memory that
// runs out can make a present PATH_INFO read as absent for the lists and
// then be there when the request is composed. Each allocation of the request
// fails in turn, alone: no run may send a forbidden path to the target.
TEST(IsapiForwardRequest, ForbiddenPathNeverReachesTheTargetWhicheverAllocationFails) {
  for (const char* query : {static_cast<const char*>(nullptr), "x=1"}) {
    for (int failAt = 0;; ++failAt) {
      SCOPED_TRACE(std::to_string(failAt) + (query != nullptr ? " with a query" : ""));
      ScriptedTarget target({ReadRequest(), SendBytes("HTTP/1.0 200 OK\r\n\r\nok")});
      FakeServer server;
      server.Variables["REQUEST_METHOD"] = "GET";
      server.Variables["PATH_INFO"] = "/admin";
      if (query != nullptr) server.Variables["QUERY_STRING"] = query;
      FakeControlBlock control(&server, 0, "");
      ForwardSettings settings = TestSettings(target.Port());
      strcpy(settings.Forbidden, "/admin");
      IsapiForwardRequest request(&control.Block, &settings);
      int32_t status;
      int refusals;
      {
        AllocationWatch watch(failAt, true);
        status = ProcessRequest(&request, "1.0");
        refusals = watch.Refused();
      }
      target.Finish();
      EXPECT_EQ(target.Accepted(), 0u);
      EXPECT_TRUE(status == 403 || status == 500) << status;
      if (refusals == 0 || failAt == 50) break;
    }
  }
}

// The asynchronous path. The loops run for each test and stop after it.
class IsapiAsync : public ::testing::Test {
 protected:
  void TearDown() override { PlatformLoopsStop(); }
};

TEST_F(IsapiAsync, StartSetsTheCallbackAndStartsNothingElse) {
  FakeServer server;
  FakeControlBlock control(&server, 0, "");
  ForwardSettings settings = TestSettings();
  IsapiForwardRequest request(&control.Block, &settings);
  ASSERT_TRUE(request.StartAsync());
  EXPECT_NE(request.Loop, nullptr);
  EXPECT_NE(server.Callback, nullptr);
  EXPECT_EQ(server.CallbackContext, &request);
  EXPECT_TRUE(server.Writes.empty());
  EXPECT_TRUE(server.Asked.empty());
}

TEST_F(IsapiAsync, AServerThatRefusesTheCallbackKeepsTheBlockingPath) {
  FakeServer server;
  server.RefuseCallback = true;
  FakeControlBlock control(&server, 0, "");
  ForwardSettings settings = TestSettings();
  IsapiForwardRequest request(&control.Block, &settings);
  EXPECT_FALSE(request.StartAsync());
  EXPECT_EQ(request.Loop, nullptr);
  LoopResults results;
  EXPECT_FALSE(request.WriteAsync("x", 1, RecordResult, &results));
  EXPECT_TRUE(server.Writes.empty());
}

// A request that ends its session from the write's handler and is freed
// there, while WriteClient has not yet returned on the calling thread.
struct EndInHandler {
  IsapiForwardRequest* Request;
  LoopResults Results;
};

void EndAndFree(void* context, int64_t result) {
  EndInHandler* state = static_cast<EndInHandler*>(context);
  EXPECT_TRUE(state->Request->EndSession(200, ConnectionKeep));
  delete state->Request;
  state->Results.Add(result);
}

TEST_F(IsapiAsync, WriteCompletingBeforeWriteClientReturnsRunsOnTheLoop) {
  FakeServer server;
  FakeControlBlock control(&server, 0, "");
  ForwardSettings settings = TestSettings();
  EndInHandler state;
  state.Request = new IsapiForwardRequest(&control.Block, &settings);
  server.HandlerRan = &state.Results;
  ASSERT_TRUE(state.Request->StartAsync());
  const std::string bytes = "HTTP/1.0 200 OK\r\n\r\nhello";
  ASSERT_TRUE(state.Request->WriteAsync(bytes.data(), static_cast<int32_t>(bytes.size()),
                                        EndAndFree, &state));
  ASSERT_TRUE(state.Results.WaitFor(1));
  EXPECT_EQ(state.Results.At(0), static_cast<int64_t>(bytes.size()));
  EXPECT_NE(state.Results.Threads[0], std::this_thread::get_id());
  EXPECT_EQ(server.Writes, std::vector<std::string>{bytes});
  EXPECT_EQ(server.Reserved, std::vector<DWORD>{HSE_IO_ASYNC});
  EXPECT_EQ(server.DoneStatus, std::vector<DWORD>{HSE_STATUS_SUCCESS_AND_KEEP_CONN});
  EXPECT_EQ(control.Block.dwHttpStatusCode, 200u);
  EXPECT_FALSE(server.TouchedAfterDone);
}

TEST_F(IsapiAsync, CompletionFromTheServersThreadReachesTheLoopAndOneOperationAtATime) {
  FakeServer server;
  server.Completes = FakeServer::Later;
  FakeControlBlock control(&server, 10, "");
  ForwardSettings settings = TestSettings();
  IsapiForwardRequest request(&control.Block, &settings);
  ASSERT_TRUE(request.StartAsync());
  LoopResults results;
  ASSERT_TRUE(request.WriteAsync("abc", 3, RecordResult, &results));
  // While the write is outstanding nothing else starts, nor may the session end.
  char buffer[8];
  EXPECT_FALSE(request.WriteAsync("def", 3, RecordResult, &results));
  EXPECT_FALSE(request.ReadBodyAsync(buffer, 8, RecordResult, &results));
  EXPECT_FALSE(request.EndSession(200, ConnectionClose));
  ASSERT_TRUE(results.WaitFor(1));
  EXPECT_EQ(results.At(0), 3);
  EXPECT_NE(results.Threads[0], server.CallbackThread);
  EXPECT_NE(results.Threads[0], std::this_thread::get_id());
  EXPECT_EQ(server.Writes, std::vector<std::string>{"abc"});
  EXPECT_TRUE(server.Asked.empty());
  // Once it has completed, the next may start.
  ASSERT_TRUE(request.WriteAsync("def", 3, RecordResult, &results));
  ASSERT_TRUE(results.WaitFor(2));
  EXPECT_EQ(results.Values, (std::vector<int64_t>{3, 3}));
  EXPECT_EQ(results.Threads[0], results.Threads[1]);
}

// A client that leaves shows as a failed operation: an error in the
// completion, or a write the server does not take.
TEST_F(IsapiAsync, AClientThatLeavesFailsTheWrite) {
  struct Case {
    const char* name;
    FakeServer::Completion completes;
    DWORD error;
    bool started;
    int64_t result;
  };
  const Case cases[] = {
      {"completion with an error", FakeServer::Later, ERROR_NETNAME_DELETED, true,
       -static_cast<int64_t>(ERROR_NETNAME_DELETED)},
      {"aborted inside the call", FakeServer::Inline, ERROR_OPERATION_ABORTED, true,
       -static_cast<int64_t>(ERROR_OPERATION_ABORTED)},
      {"refused at once: no completion", FakeServer::Refuse, 0, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer server;
    server.Completes = c.completes;
    server.CompletionError = c.error;
    FakeControlBlock control(&server, 0, "");
    ForwardSettings settings = TestSettings();
    IsapiForwardRequest request(&control.Block, &settings);
    ASSERT_TRUE(request.StartAsync());
    LoopResults results;
    server.HandlerRan = &results;
    EXPECT_EQ(request.WriteAsync("abc", 3, RecordResult, &results), c.started);
    if (c.started) {
      ASSERT_TRUE(results.WaitFor(1));
      EXPECT_EQ(results.At(0), c.result);
    } else {
      // Nothing is outstanding: the session may end at once.
      EXPECT_TRUE(request.EndSession(500, ConnectionAbort));
      EXPECT_EQ(server.DoneStatus, std::vector<DWORD>{HSE_STATUS_ERROR});
      EXPECT_EQ(control.Block.dwHttpStatusCode, 500u);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(results.Count(), c.started ? 1u : 0u);
  }
}

// Reads until a result of 0 or less, each read started from the test's
// thread once the one before has completed.
std::string ReadWholeBody(IsapiForwardRequest* request, int32_t piece, int64_t* end) {
  std::string body;
  std::vector<char> buffer(static_cast<size_t>(piece));
  for (int i = 0; i < 100; ++i) {
    LoopResults results;
    request->ReadBodyAsync(buffer.data(), piece, RecordResult, &results);
    if (!results.WaitFor(1)) {
      *end = INT64_MIN;
      break;
    }
    *end = results.At(0);
    if (*end <= 0) break;
    body.append(buffer.data(), static_cast<size_t>(*end));
  }
  return body;
}

TEST_F(IsapiAsync, BodyReadAheadFirstThenAsynchronousReads) {
  struct Case {
    const char* name;
    DWORD total;
    std::string preload;
    std::vector<std::string> client;
    DWORD error;
    std::string expected;
    int64_t end;
    std::vector<DWORD> asked;
  };
  const Case cases[] = {
      {"read ahead whole: the server is not asked", 5, "hello", {"never"}, 0, "hello", 0, {}},
      {"read ahead, then reads of at most what is left", 10, "abc", {"defghij"}, 0, "abcdefghij",
       0, {4, 3}},
      {"length unknown: reads until the server gives 0", 0xFFFFFFFF, "ab", {"cdef", "g"}, 0,
       "abcdefg", 0, {4, 4, 4}},
      {"a known length cut short: the client left", 10, "ab", {"cd"}, 0, "abcd",
       -static_cast<int64_t>(ERROR_NETNAME_DELETED), {4, 4}},
      {"a failed read", 10, "", {"abcd"}, ERROR_NETNAME_DELETED, "",
       -static_cast<int64_t>(ERROR_NETNAME_DELETED), {4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer server;
    server.ClientPieces = c.client;
    server.CompletionError = c.error;
    server.Completes = FakeServer::Later;
    FakeControlBlock control(&server, c.total, c.preload);
    ForwardSettings settings = TestSettings();
    IsapiForwardRequest request(&control.Block, &settings);
    ASSERT_TRUE(request.StartAsync());
    int64_t end = 1;
    EXPECT_EQ(ReadWholeBody(&request, 4, &end), c.expected);
    EXPECT_EQ(end, c.end);
    EXPECT_EQ(server.Asked, c.asked);
    EXPECT_EQ(server.AsyncReadFlags, std::vector<DWORD>(c.asked.size(), HSE_IO_ASYNC));
  }
}

TEST_F(IsapiAsync, ClientConnectedAsTheServerSaysAndYesWhenItCannotTell) {
  const struct {
    int answer;
    bool expected;
  } cases[] = {{TRUE, true}, {FALSE, false}, {-1, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    FakeServer server;
    server.ConnectedAnswer = c.answer;
    FakeControlBlock control(&server, 0, "");
    ForwardSettings settings = TestSettings();
    IsapiForwardRequest request(&control.Block, &settings);
    EXPECT_EQ(request.ClientConnected(), c.expected);
  }
}

TEST_F(IsapiAsync, NothingOfTheServersIsTouchedAfterTheSessionEnds) {
  FakeServer server;
  server.ConnectedAnswer = TRUE;
  FakeControlBlock control(&server, 10, "");
  ForwardSettings settings = TestSettings();
  IsapiForwardRequest request(&control.Block, &settings);
  ASSERT_TRUE(request.StartAsync());
  ASSERT_TRUE(request.EndSession(404, ConnectionClose));
  EXPECT_EQ(server.DoneStatus, std::vector<DWORD>{HSE_STATUS_SUCCESS});
  LoopResults results;
  char buffer[4];
  EXPECT_FALSE(request.EndSession(404, ConnectionClose));
  EXPECT_FALSE(request.WriteAsync("x", 1, RecordResult, &results));
  EXPECT_FALSE(request.ReadBodyAsync(buffer, 4, RecordResult, &results));
  EXPECT_FALSE(request.ClientConnected());
  EXPECT_FALSE(server.TouchedAfterDone);
  EXPECT_EQ(server.DoneStatus.size(), 1u);
}

// A request that fails leaves one line in the web server's own log: the
// target, the cause and the time taken; the client still gets the page.
TEST(IsapiForwardRequest, AFailedRequestLeavesOneLineInTheServersLog) {
  struct Case {
    const char* name;
    const char* path;
    bool refuse;  // the target's port refuses connections
    const char* status;
    const char* cause;
  };
  const Case cases[] = {
      {"path refused by the lists", "/admin/x", false, "403 Forbidden", ": Path refused by the lists ("},
      {"connection refused", "/x", true, "500 Internal Error", ": Connection error: 111 ("},
      {"reply the module refuses", "/x", false, "500 Internal Error", ": Reply refused: bad status line ("},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedTarget target({ReadRequest(), SendBytes("garbage\r\n\r\n")});
    const uint16_t port = c.refuse ? RefusedLoopbackPort() : target.Port();
    FakeServer server;
    server.Variables["REQUEST_METHOD"] = "GET";
    server.Variables["PATH_INFO"] = c.path;
    FakeControlBlock control(&server, 0, "");
    ForwardSettings settings = TestSettings(port);
    strcpy(settings.Forbidden, "/admin");
    settings.Relay = RelayHeaders;
    IsapiForwardRequest request(&control.Block, &settings);
    ProcessRequest(&request, "1.0");
    target.Finish();
    ASSERT_EQ(server.LogParameters.size(), 1u);
    const std::string& line = server.LogParameters[0];
    const std::string prefix = "DralinISAPI: target 127.0.0.1:" + std::to_string(port) + c.cause;
    EXPECT_EQ(line.rfind(prefix, 0), 0u) << line;
    EXPECT_EQ(line.substr(line.size() - 4), " ms)") << line;
  }

  // A request that succeeds leaves nothing there.
  ScriptedTarget target({ReadRequest(), SendBytes("HTTP/1.0 200 OK\r\n\r\nok")});
  FakeServer server;
  server.Variables["REQUEST_METHOD"] = "GET";
  server.Variables["PATH_INFO"] = "/x";
  FakeControlBlock control(&server, 0, "");
  ForwardSettings settings = TestSettings(target.Port());
  IsapiForwardRequest request(&control.Block, &settings);
  EXPECT_EQ(ProcessRequest(&request, "1.0"), 200);
  target.Finish();
  EXPECT_TRUE(server.LogParameters.empty());
}

// On x86_64 the control block is laid out as Win64's, so that a module and a
// host built apart agree on it.
TEST(ExtensionControlBlock, LayoutMatchesTheWindowsDeclaration) {
  if (sizeof(void*) != 8) GTEST_SKIP() << "offsets checked for 64-bit builds";
  EXPECT_EQ(sizeof(EXTENSION_CONTROL_BLOCK), 192u);
  EXPECT_EQ(offsetof(EXTENSION_CONTROL_BLOCK, ConnID), 8u);
  EXPECT_EQ(offsetof(EXTENSION_CONTROL_BLOCK, dwHttpStatusCode), 16u);
  EXPECT_EQ(offsetof(EXTENSION_CONTROL_BLOCK, lpszLogData), 20u);
  EXPECT_EQ(offsetof(EXTENSION_CONTROL_BLOCK, lpszMethod), 104u);
  EXPECT_EQ(offsetof(EXTENSION_CONTROL_BLOCK, cbTotalBytes), 136u);
  EXPECT_EQ(offsetof(EXTENSION_CONTROL_BLOCK, cbAvailable), 140u);
  EXPECT_EQ(offsetof(EXTENSION_CONTROL_BLOCK, lpbData), 144u);
  EXPECT_EQ(offsetof(EXTENSION_CONTROL_BLOCK, GetServerVariable), 160u);
  EXPECT_EQ(offsetof(EXTENSION_CONTROL_BLOCK, WriteClient), 168u);
  EXPECT_EQ(offsetof(EXTENSION_CONTROL_BLOCK, ReadClient), 176u);
  EXPECT_EQ(offsetof(EXTENSION_CONTROL_BLOCK, ServerSupportFunction), 184u);
}
