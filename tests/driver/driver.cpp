// Runs request fixtures through a module the way the web server does: loads
// it, calls GetExtensionVersion, then HttpExtensionProc once per fixture with
// a control block whose callbacks behave as IIS's do, and records the reply
// bytes, the status the module recorded and the request log it wrote.
//
//   dralin-driver [--define NAME=VALUE]... [--setting KEY=VALUE]...
//                 [--threads T --repeat R [--rewrite atomic|in-place]]
//                 [--stream-check 1] [--completions late|early]
//                 [--io-completion accept|refuse] MODULE OUTPUT FIXTURE...
//
// For each fixture the settings file next to the module (MODULE cut at its
// last "." with ".ini") is written from the fixture, or removed when the
// fixture has none, and the log file (".txt") is removed before the request
// and read after it. Each fixture but the first meets the module as a
// recycled worker would: TerminateExtension, then GetExtensionVersion
// again, so that what it keeps of earlier settings is gone. A fixture with
// earlier settings first runs its request once over those ("earlier-status"),
// then lays out its own file. What the module adds to the web server's log
// (HSE_APPEND_LOG_PARAMETER) is kept per request, one line per call
// ("server-log"). Each --setting line is put first in the fixture's
// [Forward] section, where it wins over the fixture's own line of that key.
// The header calls (HSE_REQ_SEND_RESPONSE_HEADER and _EX) write the head as
// IIS does: its own status line HTTP/1.1 <status>, Date and Server, then the
// extension's lines; "Connection: close" when the connection is not kept.
// With --threads, the first fixture alone runs T x R times on T threads at
// once, and OUTPUT tells the distinct replies and the log. There each
// "@REQUEST@" in the fixture's variables and body stands for the request's
// number, 0 to T x R - 1, written in nine digits (so the body keeps its
// length). With --rewrite, the settings file is written again and again
// while the threads run, the first fixture's settings and the second's in
// turn: "atomic" writes a new file and renames it over the old one,
// "in-place" truncates and writes the file itself. With
// --stream-check 1 the reply is not kept: its head is, its bytes are
// counted, its body is compared with the "stream" target's pattern, and the
// driver's peak memory before and after each request is shown.
//
// The asynchronous calls are those of IIS: HSE_REQ_IO_COMPLETION sets the
// completion; WriteClient with HSE_IO_ASYNC and HSE_REQ_ASYNC_READ_CLIENT
// return at once and each runs on the request's completion thread, which calls the
// completion; one at a time (a second is refused with 87); a result of
// HSE_STATUS_PENDING waits (at most two minutes) for HSE_REQ_DONE_WITH_SESSION
// from any thread, whose result is shown as session-result. By default a
// completion comes after the call that started it has returned; with
// --completions early it comes before (the call returns once it has ended,
// or after 200 ms), to catch an extension that assumes otherwise. With
// --io-completion refuse, HSE_REQ_IO_COMPLETION fails with 87, as from a
// host where an extension must answer synchronously.
#include <atomic>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "driver_fixture.h"
#include "driver_load.h"
#include "isapi.h"

namespace {

const DWORD InvalidParameter = 87;  // ERROR_INVALID_PARAMETER
const DWORD ReadFailure = 64;       // ERROR_NETNAME_DELETED: the client has gone

struct Connection;

// One asynchronous operation, run on the request's completion thread.
struct Operation {
  Connection* Channel;
  bool Write;
  void* Buffer;
  DWORD Size;
  std::atomic<int> Returned;   // the call that started it has returned
  std::atomic<int> Completed;  // its completion has returned
};

// A request's asynchronous side, shared by the extension's threads and the
// operations'.
struct AsyncState {
  EXTENSION_CONTROL_BLOCK* Block;
  PFN_HSE_IO_COMPLETION Callback;
  void* Context;
  std::atomic<int> Outstanding;
  std::atomic<int> SessionDone;
  DWORD SessionResult;
  std::atomic_flag Lock;  // over the list
  std::vector<Operation*> Operations;
  // The request's completion thread, started with its first operation: it
  // takes each operation from Next, as a web server's pool thread would.
  DriverThread Worker;
  std::atomic<Operation*> Next;
  std::atomic<int> Stop;
};

// One request's connection, reached through ConnID.
struct Connection {
  const Fixture* Request;
  size_t BodyOffset;  // the next body byte ReadClient hands out
  uint32_t ReadCalls;
  std::string Reply;
  std::vector<uint32_t> Writes;
  std::vector<std::string> Reads;  // "asked/got" per ReadClient call
  uint32_t SupportCalls;
  std::string HeaderCall;  // "ex keep=1", "old", or empty: none made
  std::string ServerLog;   // each HSE_APPEND_LOG_PARAMETER text, and a line end
  // With --stream-check: the reply's bytes are not kept but counted, the
  // head alone is kept, and the body is compared with StreamPattern.
  uint64_t Count;
  uint64_t BodyBytes;
  uint64_t Mismatches;
  bool Left;  // the client has gone (the fixture's client-leaves-after)
  AsyncState* Async;
};

bool StreamCheck = false;
bool EarlyCompletions = false;
bool RefuseIoCompletion = false;

// The byte at offset i of the body that the scripted target's "stream"
// behaviour sends: a pattern that changes with every MiB, so that a lost or
// repeated piece shows.
unsigned char StreamPattern(uint64_t i) {
  return static_cast<unsigned char>(i * 7 + 3 + (i >> 20) * 13);
}

// Takes reply bytes from the module: keeps them, or with --stream-check keeps
// the head and checks the body.
void TakeReply(Connection* connection, const char* bytes, size_t count) {
  connection->Count += count;
  if (!StreamCheck) {
    connection->Reply.append(bytes, count);
    return;
  }
  size_t at = 0;
  const size_t headEnd = connection->Reply.find("\r\n\r\n");
  if (headEnd == std::string::npos) {
    // Still in the head: keep bytes up to its end.
    const size_t before = connection->Reply.size();
    connection->Reply.append(bytes, count < 65536 ? count : 65536);
    const size_t end = connection->Reply.find("\r\n\r\n", before > 3 ? before - 3 : 0);
    if (end == std::string::npos) return;
    connection->Reply.resize(end + 4);
    at = end + 4 - before;
  }
  for (; at < count; ++at) {
    if (static_cast<unsigned char>(bytes[at]) != StreamPattern(connection->BodyBytes)) {
      ++connection->Mismatches;
    }
    ++connection->BodyBytes;
  }
}

Connection* ConnectionOf(HCONN handle) { return static_cast<Connection*>(handle); }

// Size includes the terminator; a buffer too small fails with 122 and the
// size needed; a variable the server doesn't have fails with 1413.
BOOL WINAPI DriverGetServerVariable(HCONN handle, LPSTR name, LPVOID buffer, LPDWORD size) {
  const Connection* connection = ConnectionOf(handle);
  const std::string* value = FindVariable(*connection->Request, name);
  if (value == nullptr) {
    SetLastError(ERROR_INVALID_INDEX);
    return FALSE;
  }
  const DWORD needed = static_cast<DWORD>(value->size() + 1);
  if (*size < needed) {
    *size = needed;
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  memcpy(buffer, value->c_str(), needed);
  *size = needed;
  return TRUE;
}

// Sends everything it is given, up to where the client leaves; returns 0 or
// the error, with the bytes sent in *size.
DWORD Send(Connection* connection, const void* bytes, DWORD* size) {
  const int32_t leaves = connection->Request->ClientLeavesAfter;
  DWORD error = 0;
  if (connection->Left) {
    *size = 0;
    error = ReadFailure;
  } else if (leaves >= 0 && connection->Count + *size >= static_cast<uint64_t>(leaves)) {
    *size = static_cast<DWORD>(static_cast<uint64_t>(leaves) - connection->Count);
    connection->Left = true;
    error = ReadFailure;
  }
  TakeReply(connection, static_cast<const char*>(bytes), *size);
  if (!StreamCheck) connection->Writes.push_back(*size);
  return error;
}

BOOL StartOperation(Connection* connection, bool write, void* buffer, DWORD size);

BOOL WINAPI DriverWriteClient(HCONN handle, LPVOID bytes, LPDWORD size, DWORD flags) {
  Connection* connection = ConnectionOf(handle);
  if (flags & HSE_IO_ASYNC) return StartOperation(connection, true, bytes, *size);
  const DWORD error = Send(connection, bytes, size);
  if (error != 0) SetLastError(error);
  return error == 0;
}

// The body after the preloaded bytes, at most the fixture's chunk size per
// call; TRUE with 0 bytes once the client has sent everything.
BOOL WINAPI DriverReadClient(HCONN handle, LPVOID buffer, LPDWORD size) {
  Connection* connection = ConnectionOf(handle);
  const Fixture& request = *connection->Request;
  const uint32_t call = connection->ReadCalls++;
  if (request.ReadFailAfter >= 0 && call >= static_cast<uint32_t>(request.ReadFailAfter)) {
    connection->Reads.push_back(std::to_string(*size) + "/fail");
    SetLastError(ReadFailure);
    return FALSE;
  }
  size_t count = request.Body.size() - connection->BodyOffset;
  if (count > *size) count = *size;
  if (!request.Chunks.empty()) {
    const uint32_t chunk =
        request.Chunks[call < request.Chunks.size() ? call : request.Chunks.size() - 1];
    if (count > chunk) count = chunk;
  }
  memcpy(buffer, request.Body.data() + connection->BodyOffset, count);
  connection->BodyOffset += count;
  connection->Reads.push_back(std::to_string(*size) + "/" + std::to_string(count));
  *size = static_cast<DWORD>(count);
  return TRUE;
}

// The head the web server writes for a header call. Only once, and before
// any WriteClient.
BOOL WriteHead(Connection* connection, std::string status, const std::string& headers,
               bool keep, const char* call) {
  if (!connection->HeaderCall.empty() || !connection->Reply.empty() ||
      status.find_first_of("\r\n") != std::string::npos) {
    SetLastError(InvalidParameter);
    return FALSE;
  }
  if (status.empty()) status = "200 OK";
  char date[64];
  struct tm fields;
  DriverUtcTime(time(nullptr), &fields);
  strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S GMT", &fields);
  std::string head = "HTTP/1.1 " + status + "\r\nDate: " + date + "\r\nServer: dralin-driver\r\n";
  if (!keep) head += "Connection: close\r\n";
  head += headers.empty() ? std::string("\r\n") : headers;
  TakeReply(connection, head.data(), head.size());
  connection->Writes.push_back(static_cast<uint32_t>(head.size()));
  connection->HeaderCall = std::string(call) + (keep ? " keep=1" : " keep=0");
  return TRUE;
}

void Locked(AsyncState* state, const std::function<void()>& work) {
  while (state->Lock.test_and_set(std::memory_order_acquire)) {
  }
  work();
  state->Lock.clear(std::memory_order_release);
}

// An operation's thread: by default it waits until the call that started
// it has returned, then writes or reads as the synchronous call would and
// calls the completion.
void RunOperation(void* argument) {
  Operation* operation = static_cast<Operation*>(argument);
  Connection* connection = operation->Channel;
  AsyncState* state = connection->Async;
  for (int i = 0; !EarlyCompletions && operation->Returned.load() == 0 && i < 12000; ++i) {
    DriverSleepMs(i < 2000 ? 0 : 1);
  }
  DWORD bytes = operation->Size;
  DWORD error = 0;
  if (operation->Write) {
    error = Send(connection, operation->Buffer, &bytes);
  } else if (!DriverReadClient(connection, operation->Buffer, &bytes)) {
    error = GetLastError();
  }
  state->Outstanding.store(0);
  state->Callback(state->Block, state->Context, bytes, error);
  operation->Completed.store(1);
}

// The completion thread: runs each operation handed to it, and polls
// between them, at once while operations come fast, then every millisecond.
void RunWorker(void* argument) {
  AsyncState* state = static_cast<AsyncState*>(argument);
  int idle = 0;
  for (;;) {
    Operation* operation = state->Next.exchange(nullptr);
    if (operation != nullptr) {
      idle = 0;
      RunOperation(operation);
      continue;
    }
    if (state->Stop.load() != 0) return;
    DriverSleepMs(idle++ < 2000 ? 0 : 1);
  }
}

BOOL StartOperation(Connection* connection, bool write, void* buffer, DWORD size) {
  AsyncState* state = connection->Async;
  if (state->Callback == nullptr || state->Outstanding.exchange(1) != 0) {
    SetLastError(InvalidParameter);
    return FALSE;
  }
  Operation* operation = new Operation();
  operation->Channel = connection;
  operation->Write = write;
  operation->Buffer = buffer;
  operation->Size = size;
  if (state->Worker == nullptr) state->Worker = DriverStartThread(RunWorker, state);
  if (state->Worker == nullptr) {
    delete operation;
    state->Outstanding.store(0);
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
  Locked(state, [&] { state->Operations.push_back(operation); });
  state->Next.store(operation);
  for (int i = 0; EarlyCompletions && operation->Completed.load() == 0 && i < 200; ++i) {
    DriverSleepMs(1);
  }
  operation->Returned.store(1);
  return TRUE;
}

std::string Counted(const char* text, DWORD length) {
  return text != nullptr ? std::string(text, length) : std::string();
}

BOOL WINAPI DriverServerSupportFunction(HCONN handle, DWORD request, LPVOID buffer, LPDWORD size,
                                        LPDWORD dataType) {
  Connection* connection = ConnectionOf(handle);
  // A question whether the client is still there comes on a timer: how
  // many come depends on timing, so they are not counted.
  if (request != HSE_REQ_IS_CONNECTED) ++connection->SupportCalls;
  if (request == HSE_REQ_SEND_RESPONSE_HEADER_EX && buffer != nullptr) {
    const HSE_SEND_HEADER_EX_INFO* info = static_cast<const HSE_SEND_HEADER_EX_INFO*>(buffer);
    return WriteHead(connection, Counted(info->pszStatus, info->cchStatus),
                     Counted(info->pszHeader, info->cchHeader), info->fKeepConn != FALSE, "ex");
  }
  if (request == HSE_APPEND_LOG_PARAMETER && buffer != nullptr && size != nullptr) {
    connection->ServerLog += Counted(static_cast<const char*>(buffer), *size) + "\n";
    return TRUE;
  }
  if (request == HSE_REQ_SEND_RESPONSE_HEADER) {
    const char* status = static_cast<const char*>(buffer);
    const char* headers = reinterpret_cast<const char*>(dataType);
    return WriteHead(connection, status != nullptr ? status : "", headers != nullptr ? headers : "",
                     true, "old");
  }
  AsyncState* state = connection->Async;
  if (request == HSE_REQ_IO_COMPLETION && !RefuseIoCompletion) {
    state->Callback = reinterpret_cast<PFN_HSE_IO_COMPLETION>(buffer);
    state->Context = dataType;
    return TRUE;
  }
  if (request == HSE_REQ_ASYNC_READ_CLIENT && buffer != nullptr && size != nullptr) {
    return StartOperation(connection, false, buffer, *size);
  }
  if (request == HSE_REQ_IS_CONNECTED && buffer != nullptr) {
    *static_cast<BOOL*>(buffer) = connection->Left ? FALSE : TRUE;
    return TRUE;
  }
  if (request == HSE_REQ_DONE_WITH_SESSION) {
    state->SessionResult = buffer != nullptr ? *static_cast<DWORD*>(buffer) : HSE_STATUS_SUCCESS;
    state->SessionDone.store(1);
    return TRUE;
  }
  SetLastError(InvalidParameter);
  return FALSE;
}

struct RequestResult {
  DWORD Result;
  DWORD SessionResult;  // HSE_REQ_DONE_WITH_SESSION's, after HSE_STATUS_PENDING
  DWORD Status;
  Connection Channel;
};

LPSTR VariableOrEmpty(const Fixture& request, const char* name) {
  const std::string* value = FindVariable(request, name);
  return const_cast<char*>(value != nullptr ? value->c_str() : "");
}

// One call of HttpExtensionProc over a fresh control block.
void RunRequest(const LoadedModule& module, const Fixture& request, RequestResult* result) {
  result->Channel = Connection{&request, request.Preload, 0, {}, {}, {}, 0, {}, {}, 0, 0, 0,
                               request.ClientLeavesAfter == 0, nullptr};
  std::vector<BYTE> preloaded(request.Body.begin(), request.Body.begin() + request.Preload);
  EXTENSION_CONTROL_BLOCK block;
  memset(&block, 0, sizeof block);
  block.cbSize = sizeof block;
  block.dwVersion = (8u << 16) | 0u;
  block.ConnID = &result->Channel;
  block.dwHttpStatusCode = 200;  // as IIS starts it
  block.lpszMethod = VariableOrEmpty(request, "REQUEST_METHOD");
  block.lpszQueryString = VariableOrEmpty(request, "QUERY_STRING");
  block.lpszPathInfo = VariableOrEmpty(request, "PATH_INFO");
  block.lpszPathTranslated = VariableOrEmpty(request, "PATH_TRANSLATED");
  block.cbTotalBytes = request.Total;
  block.cbAvailable = request.Preload;
  block.lpbData = preloaded.empty() ? nullptr : preloaded.data();
  block.lpszContentType = VariableOrEmpty(request, "CONTENT_TYPE");
  block.GetServerVariable = DriverGetServerVariable;
  block.WriteClient = DriverWriteClient;
  block.ReadClient = DriverReadClient;
  block.ServerSupportFunction = DriverServerSupportFunction;
  AsyncState state;
  state.Block = &block;
  state.Callback = nullptr;
  state.Context = nullptr;
  state.Outstanding.store(0);
  state.SessionDone.store(0);
  state.SessionResult = 0;
  state.Lock.clear();
  state.Worker = nullptr;
  state.Next.store(nullptr);
  state.Stop.store(0);
  result->Channel.Async = &state;
  result->Result = module.HttpExtensionProc(&block);
  for (int i = 0; result->Result == HSE_STATUS_PENDING && state.SessionDone.load() == 0 && i < 120000;
       ++i) {
    DriverSleepMs(1);
  }
  result->SessionResult = state.SessionDone.load() != 0 ? state.SessionResult : 0;
  // The completion thread may still be on its way out of the last completion.
  state.Stop.store(1);
  if (state.Worker != nullptr) DriverJoinThread(state.Worker);
  for (Operation* operation : state.Operations) delete operation;
  result->Channel.Async = nullptr;
  result->Status = block.dwHttpStatusCode;
}

std::string ModuleSidePath(const std::string& modulePath, const char* extension) {
  const size_t dot = modulePath.rfind('.');
  return (dot == std::string::npos ? modulePath : modulePath.substr(0, dot)) + extension;
}

std::string ModuleFolder(const std::string& modulePath) {
  const size_t slash = modulePath.find_last_of("/\\");
  return slash == std::string::npos ? std::string() : modulePath.substr(0, slash + 1);
}

bool WriteWholeFile(const std::string& path, const std::string& contents) {
  FILE* file = fopen(path.c_str(), "wb");
  if (file == nullptr) return false;
  const bool written = fwrite(contents.data(), 1, contents.size(), file) == contents.size();
  return fclose(file) == 0 && written;
}

std::string ReadWholeFile(const std::string& path) {
  std::string contents;
  FILE* file = fopen(path.c_str(), "rb");
  if (file == nullptr) return contents;
  char chunk[4096];
  size_t count;
  while ((count = fread(chunk, 1, sizeof chunk, file)) > 0) contents.append(chunk, count);
  fclose(file);
  return contents;
}

// The fixture's settings with the extra lines put first in its [Forward]
// section (the first of repeated keys counts).
std::string SettingsWith(const std::string& settings, const std::string& extra) {
  if (extra.empty()) return settings;
  size_t at = 0;
  while (at < settings.size()) {
    const size_t end = settings.find('\n', at);
    const size_t next = end == std::string::npos ? settings.size() : end + 1;
    // A section line as the profile reader reads it: blanks around the name
    // and inside the brackets ignored, letters in any case.
    std::string name;
    for (const char c : settings.substr(at, next - at)) {
      if (c != ' ' && c != '\t' && c != '\r' && c != '\n') name += static_cast<char>(tolower(c));
    }
    const bool forward = name == "[forward]";
    if (forward) return settings.substr(0, next) + extra + settings.substr(next);
    at = next;
  }
  return settings + "[Forward]\r\n" + extra;
}

// Lays out the module's folder for a fixture: its settings file (or none,
// or an empty one, or a folder in its place), its other files, no log file.
bool PrepareFolder(const std::string& modulePath, const Fixture& request,
                   const std::string& extraSettings) {
  const std::string settingsPath = ModuleSidePath(modulePath, ".ini");
  remove(ModuleSidePath(modulePath, ".txt").c_str());
  remove(settingsPath.c_str());
  DriverRemoveFolder(settingsPath.c_str());
  if (request.SettingsAs == "folder") return DriverMakeFolder(settingsPath.c_str());
  if (request.SettingsAs == "empty") return WriteWholeFile(settingsPath, "");
  if (request.SettingsAs == "written") return WriteWholeFile(settingsPath, request.Settings);
  if (request.HasSettings &&
      !WriteWholeFile(settingsPath, SettingsWith(request.Settings, extraSettings))) {
    return false;
  }
  for (const auto& file : request.Files) {
    if (!WriteWholeFile(ModuleFolder(modulePath) + file.first, file.second)) return false;
  }
  return true;
}

void CleanFolder(const std::string& modulePath, const Fixture& request) {
  for (const auto& file : request.Files) remove((ModuleFolder(modulePath) + file.first).c_str());
  DriverRemoveFolder(ModuleSidePath(modulePath, ".ini").c_str());
}

void PutLine(std::string* out, const std::string& key, const std::string& value) {
  *out += key + " " + value + "\n";
}

void PutBlock(std::string* out, const std::string& key, const std::string& bytes) {
  PutLine(out, key, std::to_string(bytes.size()));
  *out += bytes;
  *out += "\n";
}

template <typename List>
std::string Joined(const List& items) {
  std::string text;
  for (const auto& item : items) {
    if (!text.empty()) text += " ";
    text += std::to_string(item);
  }
  return text;
}

std::string JoinedTexts(const std::vector<std::string>& items) {
  std::string text;
  for (const auto& item : items) text += (text.empty() ? "" : " ") + item;
  return text;
}

const char RequestMark[] = "@REQUEST@";
const size_t RequestMarkLength = sizeof RequestMark - 1;

// The text with every RequestMark replaced by the number in as many digits.
std::string Numbered(const std::string& text, uint32_t number) {
  char digits[16];
  snprintf(digits, sizeof digits, "%0*u", static_cast<int>(RequestMarkLength), number);
  std::string out = text;
  for (size_t at = out.find(RequestMark); at != std::string::npos;
       at = out.find(RequestMark, at + RequestMarkLength)) {
    out.replace(at, RequestMarkLength, digits);
  }
  return out;
}

// The fixture as request number `number` of a concurrent run sends it.
Fixture NumberedFixture(const Fixture& fixture, uint32_t number) {
  Fixture copy = fixture;
  for (auto& variable : copy.Variables) variable.second = Numbered(variable.second, number);
  copy.Body = Numbered(copy.Body, number);
  return copy;
}

struct ConcurrentRun {
  const LoadedModule* Module;
  std::vector<Fixture> Requests;       // this thread's, numbered
  std::vector<RequestResult> Results;  // one per request
  std::atomic<int>* Finished;          // threads that have run all theirs
};

void RunConcurrently(void* argument) {
  ConcurrentRun* run = static_cast<ConcurrentRun*>(argument);
  for (size_t i = 0; i < run->Requests.size(); ++i) {
    RunRequest(*run->Module, run->Requests[i], &run->Results[i]);
  }
  run->Finished->fetch_add(1);
}

struct Rewrites {
  long Written;
  long Failed;
};

// Writes the settings file again and again, the second text and the first in
// turn, until `threads` threads have finished; at most MaxRewrites times.
Rewrites RewriteWhileRunning(const std::string& settingsPath, const std::string texts[2],
                             bool atomic, const std::atomic<int>& finished, int threads) {
  const long MaxRewrites = 1000000;
  const std::string fresh = settingsPath + ".new";
  Rewrites done = {0, 0};
  while (finished.load() < threads && done.Written + done.Failed < MaxRewrites) {
    const std::string& text = texts[(done.Written + done.Failed) % 2 == 0 ? 1 : 0];
    const bool written = atomic ? WriteWholeFile(fresh, text) &&
                                      DriverReplaceFile(fresh.c_str(), settingsPath.c_str())
                                : WriteWholeFile(settingsPath, text);
    ++(written ? done.Written : done.Failed);
    DriverSleepMs(1);
  }
  remove(fresh.c_str());
  return done;
}

int Usage() {
  fprintf(stderr,
          "usage: dralin-driver [--define NAME=VALUE]... [--setting KEY=VALUE]... [--threads T "
          "--repeat R [--rewrite atomic|in-place]] [--stream-check 1] [--completions late|early] "
          "[--io-completion accept|refuse] MODULE OUTPUT FIXTURE...\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  FixtureDefines defines;
  std::string extraSettings;
  int threads = 0;
  int repeat = 1;
  std::string rewrite;
  int next = 1;
  while (next + 1 < argc && strncmp(argv[next], "--", 2) == 0) {
    if (strcmp(argv[next], "--define") == 0) {
      const char* const definition = argv[next + 1];
      const char* equals = strchr(definition, '=');
      if (equals == nullptr) return Usage();
      defines[std::string(definition, static_cast<size_t>(equals - definition))] = equals + 1;
    } else if (strcmp(argv[next], "--setting") == 0) {
      extraSettings += std::string(argv[next + 1]) + "\r\n";
    } else if (strcmp(argv[next], "--threads") == 0) {
      threads = atoi(argv[next + 1]);
    } else if (strcmp(argv[next], "--stream-check") == 0) {
      StreamCheck = strcmp(argv[next + 1], "1") == 0;
    } else if (strcmp(argv[next], "--completions") == 0) {
      if (strcmp(argv[next + 1], "early") != 0 && strcmp(argv[next + 1], "late") != 0) return Usage();
      EarlyCompletions = strcmp(argv[next + 1], "early") == 0;
    } else if (strcmp(argv[next], "--io-completion") == 0) {
      if (strcmp(argv[next + 1], "refuse") != 0 && strcmp(argv[next + 1], "accept") != 0) return Usage();
      RefuseIoCompletion = strcmp(argv[next + 1], "refuse") == 0;
    } else if (strcmp(argv[next], "--repeat") == 0) {
      repeat = atoi(argv[next + 1]);
    } else if (strcmp(argv[next], "--rewrite") == 0) {
      rewrite = argv[next + 1];
      if (rewrite != "atomic" && rewrite != "in-place") return Usage();
    } else {
      return Usage();
    }
    next += 2;
  }
  if (argc - next < 3 || threads < 0 || threads > 64 || repeat < 1 || repeat > 10000 ||
      (!rewrite.empty() && (threads == 0 || argc - next < 4))) {
    return Usage();
  }
  const std::string modulePath = argv[next];
  const std::string outputPath = argv[next + 1];

  std::vector<Fixture> fixtures;
  for (int i = next + 2; i < argc; ++i) {
    fixtures.emplace_back();
    if (!ReadFixture(argv[i], defines, &fixtures.back())) return 1;
  }
  if (!rewrite.empty() && !(fixtures[0].HasSettings && fixtures[1].HasSettings)) {
    fprintf(stderr, "--rewrite needs settings in the first two fixtures\n");
    return 2;
  }

  LoadedModule module;
  if (!DriverLoadModule(modulePath.c_str(), &module)) return 1;

  std::string out;
  HSE_VERSION_INFO version;
  memset(&version, 0, sizeof version);
  const BOOL announced = module.GetExtensionVersion(&version);
  char versionWord[16];
  snprintf(versionWord, sizeof versionWord, "%08lx", static_cast<unsigned long>(version.dwExtensionVersion));
  PutLine(&out, "extension-version", std::to_string(announced) + " " + versionWord);
  PutLine(&out, "extension-description", version.lpszExtensionDesc);

  bool prepared = true;
  if (threads == 0) {
    for (const Fixture& request : fixtures) {
      if (&request != &fixtures.front()) {
        module.TerminateExtension(HSE_TERM_MUST_UNLOAD);
        module.GetExtensionVersion(&version);
      }
      std::string earlierStatus;
      if (request.HasEarlierSettings) {
        Fixture earlier = request;
        earlier.SettingsAs.clear();
        earlier.HasSettings = true;
        earlier.Settings = request.EarlierSettings;
        prepared = prepared && PrepareFolder(modulePath, earlier, extraSettings);
        RequestResult first;
        RunRequest(module, earlier, &first);
        earlierStatus = std::to_string(first.Status);
      }
      prepared = prepared && PrepareFolder(modulePath, request, extraSettings);
      RequestResult result;
      const unsigned long peakBefore = DriverPeakMemoryKb();
      RunRequest(module, request, &result);
      const unsigned long peakAfter = DriverPeakMemoryKb();
      CleanFolder(modulePath, request);
      PutLine(&out, "== fixture", request.Name);
      PutLine(&out, "result", std::to_string(result.Result));
      if (result.Result == HSE_STATUS_PENDING) {
        PutLine(&out, "session-result", std::to_string(result.SessionResult));
      }
      PutLine(&out, "status", std::to_string(result.Status));
      PutLine(&out, "writes", Joined(result.Channel.Writes));
      PutLine(&out, "reads", JoinedTexts(result.Channel.Reads));
      PutLine(&out, "support-calls", std::to_string(result.Channel.SupportCalls));
      PutLine(&out, "header-call", result.Channel.HeaderCall);
      // Whether the --setting lines reached the module through a file.
      const bool extraRead = (request.HasSettings && request.SettingsAs.empty()) || request.HasEarlierSettings;
      PutLine(&out, "settings-file", extraRead ? "1" : "0");
      if (request.HasEarlierSettings) PutLine(&out, "earlier-status", earlierStatus);
      if (StreamCheck) {
        PutLine(&out, "reply-bytes", std::to_string(result.Channel.Count));
        PutLine(&out, "body-bytes", std::to_string(result.Channel.BodyBytes));
        PutLine(&out, "pattern-mismatches", std::to_string(result.Channel.Mismatches));
        PutLine(&out, "peak-memory-kb", std::to_string(peakBefore) + " " + std::to_string(peakAfter));
      }
      PutBlock(&out, "reply", result.Channel.Reply);
      PutBlock(&out, "server-log", result.Channel.ServerLog);
      PutBlock(&out, "log", ReadWholeFile(ModuleSidePath(modulePath, ".txt")));
    }
  } else {
    const Fixture& request = fixtures.front();
    prepared = PrepareFolder(modulePath, request, extraSettings);
    std::vector<ConcurrentRun> runs(static_cast<size_t>(threads));
    std::atomic<int> finished(0);
    uint32_t number = 0;
    for (ConcurrentRun& run : runs) {
      run = ConcurrentRun{&module, {}, std::vector<RequestResult>(static_cast<size_t>(repeat)),
                          &finished};
      for (int i = 0; i < repeat; ++i) run.Requests.push_back(NumberedFixture(request, number++));
    }
    std::vector<DriverThread> started;
    for (ConcurrentRun& run : runs) {
      const DriverThread thread = DriverStartThread(RunConcurrently, &run);
      if (thread != nullptr) started.push_back(thread);
    }
    Rewrites rewrites = {0, 0};
    if (!rewrite.empty()) {
      const std::string texts[2] = {SettingsWith(fixtures[0].Settings, extraSettings),
                                    SettingsWith(fixtures[1].Settings, extraSettings)};
      rewrites = RewriteWhileRunning(ModuleSidePath(modulePath, ".ini"), texts,
                                     rewrite == "atomic", finished,
                                     static_cast<int>(started.size()));
    }
    for (const DriverThread thread : started) DriverJoinThread(thread);
    if (started.size() != runs.size()) {
      fprintf(stderr, "could start only %d of %d threads\n", static_cast<int>(started.size()), threads);
      return 1;
    }
    CleanFolder(modulePath, request);
    // Each distinct reply with its result, its status and how many requests
    // got it.
    std::map<std::tuple<DWORD, DWORD, std::string>, int> distinct;
    int requests = 0;
    for (const ConcurrentRun& run : runs) {
      for (const RequestResult& result : run.Results) {
        // A request that went on asynchronously ends with its session's result.
        const DWORD ended =
            result.Result == HSE_STATUS_PENDING ? result.SessionResult : result.Result;
        ++distinct[std::make_tuple(ended, result.Status, result.Channel.Reply)];
        ++requests;
      }
    }
    PutLine(&out, "== concurrent", request.Name);
    PutLine(&out, "requests", std::to_string(requests));
    if (!rewrite.empty()) {
      PutLine(&out, "rewrites", std::to_string(rewrites.Written));
      PutLine(&out, "rewrite-failures", std::to_string(rewrites.Failed));
    }
    PutLine(&out, "distinct-replies", std::to_string(distinct.size()));
    for (const auto& entry : distinct) {
      PutLine(&out, "count", std::to_string(entry.second));
      PutLine(&out, "result", std::to_string(std::get<0>(entry.first)));
      PutLine(&out, "status", std::to_string(std::get<1>(entry.first)));
      PutBlock(&out, "reply", std::get<2>(entry.first));
    }
    PutBlock(&out, "log", ReadWholeFile(ModuleSidePath(modulePath, ".txt")));
  }

  PutLine(&out, "terminate", std::to_string(module.TerminateExtension(HSE_TERM_MUST_UNLOAD)));
  DriverUnloadModule(&module);
  if (!prepared) fprintf(stderr, "cannot lay out the module's folder\n");
  if (!WriteWholeFile(outputPath, out)) {
    fprintf(stderr, "cannot write %s\n", outputPath.c_str());
    return 1;
  }
  return prepared ? 0 : 1;
}
