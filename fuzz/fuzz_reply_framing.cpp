// Fuzzes how a target's reply is framed. The input is a reply, the chunks it
// arrives in and the point where the target stops sending. The framing step
// is driven over those chunks directly, and a fake socket table hands the
// same delivery to ExchangeWithTarget; both are checked against a small model
// of the framing rules (interim replies included).
//
// Input: byte 0 holds flags (bits 0-1: how the delivery ends, 0 or 3 a close,
// 1 a reset, 2 nothing more ever arrives; bit 2: the request is a HEAD;
// bit 3: log to /dev/null; bit 4: a BufferLimit of 40 bytes, so that larger
// replies are relayed as they arrive), byte 1 the number k of chunk sizes,
// then k bytes of sizes (each byte + 1, used in turn), two bytes of close
// point (little-endian count of reply bytes delivered, 0xFFFF for all), then
// the reply bytes.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "forward/exchange.h"
#include "http/reply_framing.h"
#include "fuzz_check.h"
#include "fuzz_model.h"
#include "net/socket_services.h"

namespace {

enum EndMode { EndClose, EndReset, EndSilent };

// What the fake target delivers in one run.
struct Delivery {
  const uint8_t* Bytes;
  size_t Length;
  const uint8_t* Sizes;
  size_t SizeCount;
  EndMode End;
  size_t Position;
  size_t NextSize;
  int Opened;
  int Closed;
  int EndedPolls;  // receives after the last byte
  int32_t LastError;
};

Delivery Current;

PlatformSocket FakeOpen() {
  ++Current.Opened;
  return 7;
}
int FakeConnect(PlatformSocket, uint32_t, uint16_t, int32_t) { return 0; }
int32_t FakeSend(PlatformSocket, const void*, int32_t length) { return length; }

int32_t FakeReceive(PlatformSocket socket, void* buffer, int32_t size) {
  FUZZ_CHECK(socket == 7 && Current.Closed == 0);
  FUZZ_CHECK(size > 0);
  if (Current.Position < Current.Length) {
    size_t chunk = Current.Length - Current.Position;
    if (Current.SizeCount > 0) {
      const size_t wanted = static_cast<size_t>(Current.Sizes[Current.NextSize]) + 1;
      Current.NextSize = (Current.NextSize + 1) % Current.SizeCount;
      if (wanted < chunk) chunk = wanted;
    }
    if (chunk > static_cast<size_t>(size)) chunk = static_cast<size_t>(size);
    memcpy(buffer, Current.Bytes + Current.Position, chunk);
    Current.Position += chunk;
    return static_cast<int32_t>(chunk);
  }
  // The exchange must decide soon after the data has ended.
  FUZZ_CHECK(++Current.EndedPolls < 100);
  switch (Current.End) {
    case EndClose: return 0;
    case EndReset: Current.LastError = ECONNRESET; return -1;
    case EndSilent: Current.LastError = PlatformWouldBlock; return -1;
  }
  return -1;
}

bool FakeSetNonBlocking(PlatformSocket, bool) { return true; }
uint32_t FakeWait(PlatformSocket, uint32_t events, int32_t) { return events; }
void FakeClose(PlatformSocket socket) {
  FUZZ_CHECK(socket == 7);
  ++Current.Closed;
}
int32_t FakeLastError() { return Current.LastError; }

const SocketServices FakeServices = {FakeOpen,           FakeConnect,      FakeSend,
                                     FakeReceive,        FakeSetNonBlocking, FakeWait,
                                     FakeClose,          FakeLastError};

// What the model says of a delivery: the reply is Length bytes from Start
// (after the interim replies), or there is none yet (the target would have
// to send more or close), or it is cut by the close, or impossible.
enum ModelKind { ModelComplete, ModelMore, ModelCut, ModelInvalid };
struct ModelReply {
  ModelKind Kind;
  size_t Start;
  int64_t Length;
  int64_t Status;
};

ModelReply Model(const std::string& delivered, bool closed, bool head) {
  ModelReply result = {ModelMore, 0, 0, 0};
  const ModelKind lacking = closed ? ModelCut : ModelMore;
  for (;;) {
    result.Status = 0;
    const std::string rest = delivered.substr(result.Start);
    const size_t terminator = rest.find("\r\n\r\n");
    if (terminator == std::string::npos) return result.Kind = lacking, result;
    const std::string header = rest.substr(0, terminator);
    if (header.find('\0') != std::string::npos) return result.Kind = lacking, result;
    const int64_t headerLength = static_cast<int64_t>(terminator) + 4;

    size_t blank = 0;
    while (blank < header.size() && static_cast<unsigned char>(header[blank]) > 32) ++blank;
    int64_t code = 0;
    if (ModelNumber(header.c_str() + blank, &code) && ModelFits32(code)) result.Status = code;
    if (result.Status >= 100 && result.Status < 200 && result.Status != 101) {
      result.Start += static_cast<size_t>(headerLength);  // interim: dropped
      continue;
    }
    if ((result.Status >= 100 && result.Status < 200) || result.Status == 204 ||
        result.Status == 304 || head) {
      result.Length = headerLength;
      return result.Kind = ModelComplete, result;
    }
    const size_t field = ModelFoldCase(header).find("\ncontent-length:");
    int64_t contentLength = 0;
    bool overflow = false;
    if (field != std::string::npos &&
        ModelNumber(header.c_str() + field + 16, &contentLength, &overflow)) {
      if (overflow || contentLength < 0 || contentLength > INT64_MAX - headerLength) {
        return result.Kind = ModelInvalid, result;
      }
      result.Length = headerLength + contentLength;
      if (static_cast<int64_t>(rest.size()) >= result.Length) result.Kind = ModelComplete;
      else result.Kind = lacking;
      return result;
    }
    // No length: the body ends with the connection.
    result.Length = static_cast<int64_t>(rest.size());
    return result.Kind = closed ? ModelComplete : ModelMore, result;
  }
}

// Drives the framing step over the delivery in its chunks, as the exchange
// does: bytes held from the current reply's start, interim replies dropped.
void CheckFramingStep(const std::string& delivered, const uint8_t* sizes, size_t sizeCount,
                      bool closed, bool head) {
  const ModelReply model = Model(delivered, closed, head);
  ReplyFraming framing;
  StartReplyFraming(&framing, head);
  std::string held;
  size_t dropped = 0;
  size_t position = 0;
  size_t nextSize = 0;
  FramingOutcome outcome = FramingMore;
  while (outcome == FramingMore) {
    const bool ended = position == delivered.size();
    if (ended && !closed) break;
    size_t chunk = delivered.size() - position;
    if (sizeCount > 0) {
      const size_t wanted = static_cast<size_t>(sizes[nextSize]) + 1;
      nextSize = (nextSize + 1) % sizeCount;
      if (wanted < chunk) chunk = wanted;
    }
    held.append(delivered, position, chunk);
    position += chunk;
    while ((outcome = FrameReply(&framing, held.data(), static_cast<int64_t>(held.size()),
                                 ended)) == FramingInterim) {
      FUZZ_CHECK(framing.Header.Length > 0 &&
                 framing.Header.Length <= static_cast<int64_t>(held.size()));
      held.erase(0, static_cast<size_t>(framing.Header.Length));
      dropped += static_cast<size_t>(framing.Header.Length);
      StartReplyFraming(&framing, head);
    }
    if (ended) FUZZ_CHECK(outcome != FramingMore);
  }
  switch (model.Kind) {
    case ModelComplete:
      FUZZ_CHECK(outcome == FramingComplete);
      FUZZ_CHECK(dropped == model.Start && framing.Length == model.Length);
      FUZZ_CHECK(framing.Header.Status == model.Status);
      break;
    case ModelMore: FUZZ_CHECK(outcome == FramingMore); break;
    case ModelCut: FUZZ_CHECK(outcome == FramingCut); break;
    case ModelInvalid: FUZZ_CHECK(outcome == FramingInvalid); break;
  }
}

// A request object that keeps what is written to the client.
class RecordingRequest : public ForwardRequest {
 public:
  explicit RecordingRequest(ForwardSettings* settings) : ForwardRequest(settings) {}
  int32_t WriteData(const void* bytes, int32_t length) override {
    Written.append(static_cast<const char*>(bytes), static_cast<size_t>(length));
    return length;
  }
  std::string Written;
};

FILE* NullLog() {
  static FILE* log = fopen("/dev/null", "w");
  return log;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  const uint8_t flags = data[0];
  size_t sizeCount = data[1];
  size_t at = 2;
  if (sizeCount > size - at) sizeCount = size - at;
  const uint8_t* sizes = data + at;
  at += sizeCount;
  if (size - at < 2) return 0;
  const size_t closePoint = static_cast<size_t>(data[at]) | (static_cast<size_t>(data[at + 1]) << 8);
  at += 2;
  size_t length = size - at;
  if (closePoint != 0xFFFF && closePoint < length) length = closePoint;

  static const EndMode Ends[] = {EndClose, EndReset, EndSilent, EndClose};
  Current = Delivery{data + at, length, sizes, sizeCount, Ends[flags & 3], 0, 0, 0, 0, 0, 0};
  const bool head = (flags & 4) != 0;

  CheckFramingStep(std::string(reinterpret_cast<const char*>(Current.Bytes), Current.Length),
                   sizes, sizeCount, Current.End == EndClose, head);

  ForwardSettings settings;
  memset(&settings, 0, sizeof settings);
  strcpy(settings.TargetServer, "127.0.0.1");
  settings.TargetAddress = LoopbackAddress;
  settings.TargetPort = 8080;
  settings.Timeout = 0;  // a silent target fails at its first empty poll
  // A small limit: replies past it are relayed as they arrive.
  settings.BufferLimit = (flags & 16) != 0 ? 40 : DefaultBufferLimit;
  settings.Relay = RelayRaw;

  const char* request = head ? "HEAD / HTTP/1.0\r\n\r\n" : "GET / HTTP/1.0\r\n\r\n";
  InstallSocketServices(&FakeServices);
  ExchangeResult result;
  std::string relayed;
  {
    RecordingRequest forward(&settings);
    forward.Log = (flags & 8) != 0 ? NullLog() : nullptr;
    result = ExchangeWithTarget(&forward, request, static_cast<int32_t>(strlen(request)));
    if (result.Reply == nullptr) FUZZ_CHECK(Current.Closed == 1);
    relayed = forward.Written;
    FUZZ_CHECK((result.Outcome == ExchangeCut) == (forward.EndOfConnection == ConnectionAbort));
  }
  // The connection kept for after a held reply closes before the fake socket
  // table is removed; the reply stays for the checks.
  char* const reply = result.Reply;
  const int32_t replyLength = result.ReplyLength;
  const int32_t status = result.Status;
  const ExchangeOutcome outcome = result.Outcome;
  result.Reply = nullptr;
  ReleaseExchange(&result);
  InstallSocketServices(nullptr);

  FUZZ_CHECK(Current.Opened == 1 && Current.Closed == 1);
  const std::string delivered(reinterpret_cast<const char*>(Current.Bytes), Current.Position);
  const ModelReply model =
      Model(std::string(reinterpret_cast<const char*>(Current.Bytes), Current.Length),
            Current.End == EndClose, head);

  FUZZ_CHECK((reply != nullptr) == (outcome == ExchangeHeld));
  if (outcome != ExchangeHeld) FUZZ_CHECK(replyLength == 0);
  switch (outcome) {
    case ExchangeHeld:
      FUZZ_CHECK(model.Kind == ModelComplete && relayed.empty());
      FUZZ_CHECK(replyLength == model.Length);
      FUZZ_CHECK(replyLength <= static_cast<int64_t>(settings.BufferLimit) + 1);
      FUZZ_CHECK(model.Start + static_cast<size_t>(replyLength) <= delivered.size());
      FUZZ_CHECK(memcmp(reply, delivered.data() + model.Start, static_cast<size_t>(replyLength)) ==
                 0);
      FUZZ_CHECK(reply[replyLength] == '\0');
      FUZZ_CHECK(status == model.Status);
      free(reply);
      break;
    case ExchangeRelayed:
      // Exactly the reply, in the order it came.
      FUZZ_CHECK(model.Kind == ModelComplete && status == model.Status);
      FUZZ_CHECK(model.Length > static_cast<int64_t>(settings.BufferLimit));
      FUZZ_CHECK(relayed == delivered.substr(model.Start, static_cast<size_t>(model.Length)));
      break;
    case ExchangeCut:
      // A beginning of the reply, never more than its length.
      FUZZ_CHECK(model.Kind != ModelComplete);
      FUZZ_CHECK(delivered.compare(model.Start, relayed.size(), relayed) == 0);
      FUZZ_CHECK(relayed.empty() || static_cast<int64_t>(relayed.size()) <= model.Length);
      break;
    case ExchangeFailed:
      FUZZ_CHECK(model.Kind != ModelComplete && relayed.empty());
      break;
    case ExchangeUnheld: FUZZ_CHECK(false); break;
  }
  return 0;
}
