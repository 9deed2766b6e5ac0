// Fuzzes the one reader of a target's reply head and the steps built on it.
// The input is a reply as the target sends it (interim replies, the head, a
// body, whatever follows). Checked:
// - the framing step gives the same verdict and facts however the bytes are
//   cut: whole, one byte at a time, and (inputs of up to 512 bytes) cut once
//   at every byte;
// - a valid head is what it says: it ends with its blank line, its status is
//   a code, its fields cover it exactly, its framing facts agree with its
//   fields and its reuse with its facts; the header relay takes exactly the
//   heads the reader takes, and the fields it keeps make a valid head again,
//   with at most the one Content-Length the reader found;
// - a chunked body after a valid head decodes alike whole and cut at every
//   byte, through the decoder and in the reply buffer in both modes, and the
//   decoded reply framed by its length is a valid head with that length;
// - the exchange over a fake socket table never hands back or relays a
//   reply the framing refuses, nor more bytes than the framing says.
//
// Input: byte 0 holds flags (bit 0: the request is HEAD; bit 1: a head limit
// of 64 bytes; bit 2: the target closes after the bytes, else it goes
// silent; bit 3: the exchange relays with Relay=Headers, else Raw; bit 4: a
// BufferLimit of 40 bytes, so that larger replies are relayed as they
// arrive), byte 1 the size of the pieces the fake socket hands out (+ 1),
// then the reply bytes.
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "forward/exchange.h"
#include "forward/keep_alive.h"
#include "forward/reply_relay.h"
#include "forward/reply_reuse.h"
#include "fuzz_check.h"
#include "http/chunked_decoder.h"
#include "http/reply_framing.h"
#include "http/reply_head.h"
#include "net/socket_services.h"

namespace {

const int64_t FullLimit = 64 * 1024;
const int64_t SmallLimit = 64;
const size_t EveryCutUpTo = 512;

// What the framing step concluded over some delivery of the bytes.
struct Framed {
  FramingOutcome Outcome;
  size_t Dropped;  // bytes of interim replies before the reply
  ReplyHeadVerdict Verdict;
  int64_t HeadLength;
  int32_t Status;
  ReplyBodyKind Body;
  int64_t ContentLength;
  bool Reusable;
  int64_t Length;  // with FramingComplete
};

bool operator==(const Framed& a, const Framed& b) {
  return a.Outcome == b.Outcome && a.Dropped == b.Dropped && a.Verdict == b.Verdict &&
         a.HeadLength == b.HeadLength && a.Status == b.Status && a.Body == b.Body &&
         a.ContentLength == b.ContentLength && a.Reusable == b.Reusable && a.Length == b.Length;
}

// Drives the framing step as the exchange does: the bytes arrive up to each
// cut (ascending) and then to their end, where the target closes when
// closed says so; interim replies are dropped.
Framed Frame(const std::string& bytes, const std::vector<size_t>& cuts, bool closed, bool head,
             int64_t limit) {
  ReplyFraming framing;
  StartReplyFraming(&framing, head, limit);
  size_t start = 0;
  FramingOutcome outcome = FramingMore;
  for (size_t i = 0; i <= cuts.size() && outcome == FramingMore; ++i) {
    const bool last = i == cuts.size();
    const size_t end = last ? bytes.size() : cuts[i];
    for (;;) {
      outcome = FrameReply(&framing, bytes.data() + start, static_cast<int64_t>(end - start),
                           last && closed);
      if (outcome != FramingInterim) break;
      FUZZ_CHECK(framing.Head.Length > 0 &&
                 framing.Head.Length <= static_cast<int64_t>(end - start));
      start += static_cast<size_t>(framing.Head.Length);
      StartReplyFraming(&framing, head, limit);
    }
    if (last && closed) FUZZ_CHECK(outcome != FramingMore);
  }
  const TargetReplyHead& h = framing.Head;
  if (outcome == FramingComplete) {
    FUZZ_CHECK(framing.Length >= h.Length &&
               framing.Length <= static_cast<int64_t>(bytes.size() - start));
  }
  if (outcome == FramingInvalid) FUZZ_CHECK(h.Verdict == ReplyHeadInvalid && h.Fault != nullptr);
  return Framed{outcome,  start,           h.Verdict,  h.Length,
                h.Status, h.Body,          h.ContentLength, h.Reusable,
                outcome == FramingComplete ? framing.Length : 0};
}

void CheckFramingAtEveryCut(const std::string& bytes, bool closed, bool head, int64_t limit) {
  const Framed whole = Frame(bytes, {}, closed, head, limit);
  std::vector<size_t> cuts;
  for (size_t i = 1; i < bytes.size(); ++i) cuts.push_back(i);
  FUZZ_CHECK(Frame(bytes, cuts, closed, head, limit) == whole);
  if (bytes.size() <= EveryCutUpTo) {
    for (size_t cut = 0; cut <= bytes.size(); ++cut) {
      FUZZ_CHECK(Frame(bytes, {cut}, closed, head, limit) == whole);
    }
  }
}

std::string Lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 0x20);
  }
  return text;
}

std::string Trim(const std::string& text) {
  size_t from = 0;
  size_t to = text.size();
  while (from < to && (text[from] == ' ' || text[from] == '\t')) ++from;
  while (to > from && (text[to - 1] == ' ' || text[to - 1] == '\t')) --to;
  return text.substr(from, to - from);
}

std::vector<std::string> Items(const std::string& list) {
  std::vector<std::string> items;
  size_t from = 0;
  for (;;) {
    const size_t comma = list.find(',', from);
    items.push_back(Trim(list.substr(from, comma == std::string::npos ? std::string::npos
                                                                       : comma - from)));
    if (comma == std::string::npos) return items;
    from = comma + 1;
  }
}

// What a plain reading of a valid head's fields says of its framing.
struct FieldFacts {
  int ContentLengthFields = 0;
  std::vector<std::string> ContentLengths;  // every item of every Content-Length
  bool TransferCoding = false;
  bool Close = false;
};

// Walks the fields of a valid head: they follow the status line without a
// gap, each is a whole CR LF line with a name, and they end at the blank line.
FieldFacts WalkFields(const char* bytes, const TargetReplyHead& head) {
  const char* const end = bytes + head.Length;
  const char* statusEnd = static_cast<const char*>(memchr(bytes, '\n', static_cast<size_t>(head.Length)));
  FUZZ_CHECK(statusEnd != nullptr && statusEnd[-1] == '\r');
  const char* cursor = FirstReplyField(bytes, head.Length);
  FUZZ_CHECK(cursor == statusEnd + 1);
  FUZZ_CHECK(head.Reason >= bytes && head.Reason + head.ReasonLength == statusEnd - 1);
  FieldFacts facts;
  ReplyField field;
  const char* expected = cursor;
  while (NextReplyField(&cursor, bytes, head.Length, &field)) {
    FUZZ_CHECK(field.Line == expected && field.LineLength >= 3);
    FUZZ_CHECK(field.Line + field.LineLength <= end - 2);
    FUZZ_CHECK(memcmp(field.Line + field.LineLength - 2, "\r\n", 2) == 0);
    FUZZ_CHECK(memchr(field.Line, '\r', field.LineLength - 2) == nullptr);
    FUZZ_CHECK(field.Name == field.Line && field.NameLength > 0 && field.Name[field.NameLength] == ':');
    FUZZ_CHECK(field.Value >= field.Name + field.NameLength + 1 &&
               field.Value + field.ValueLength <= field.Line + field.LineLength - 2);
    expected = cursor;
    const std::string name = Lower(std::string(field.Name, field.NameLength));
    const std::string value(field.Value, field.ValueLength);
    if (name == "content-length") {
      ++facts.ContentLengthFields;
      for (const std::string& item : Items(value)) facts.ContentLengths.push_back(item);
    } else if (name == "transfer-encoding") {
      facts.TransferCoding = true;
    } else if (name == "connection") {
      for (const std::string& item : Items(value)) facts.Close |= Lower(item) == "close";
    }
  }
  FUZZ_CHECK(expected == end - 2);
  return facts;
}

void CheckValidHead(const std::string& bytes, const TargetReplyHead& head, bool headRequest,
                    int64_t limit) {
  const char* const data = bytes.data();
  FUZZ_CHECK(head.Fault == nullptr);
  FUZZ_CHECK(head.Length >= 4 && head.Length <= static_cast<int64_t>(bytes.size()) &&
             head.Length <= limit);
  FUZZ_CHECK(memcmp(data + head.Length - 4, "\r\n\r\n", 4) == 0);
  // The first blank line ends the head.
  FUZZ_CHECK(bytes.find("\r\n\r\n") == static_cast<size_t>(head.Length - 4));
  FUZZ_CHECK(head.Status >= 100 && head.Status <= 599 && head.Minor >= 0 && head.Minor <= 9);
  FUZZ_CHECK(memchr(data, '\0', static_cast<size_t>(head.Length)) == nullptr);

  const FieldFacts facts = WalkFields(data, head);
  FUZZ_CHECK(head.HasContentLength == (facts.ContentLengthFields > 0));
  FUZZ_CHECK(head.HasTransferCoding == facts.TransferCoding);
  FUZZ_CHECK(head.ConnectionClose == facts.Close);
  if (head.HasContentLength) {
    // Every item the same decimal number.
    for (const std::string& item : facts.ContentLengths) {
      FUZZ_CHECK(!item.empty() && item.find_first_not_of("0123456789") == std::string::npos);
      FUZZ_CHECK(item == facts.ContentLengths[0] ||
                 strtoll(item.c_str(), nullptr, 10) == strtoll(facts.ContentLengths[0].c_str(), nullptr, 10));
    }
    if (!head.HasTransferCoding) {
      FUZZ_CHECK(head.ContentLength == strtoll(facts.ContentLengths[0].c_str(), nullptr, 10));
    }
  }
  if (!head.HasContentLength || head.HasTransferCoding) FUZZ_CHECK(head.ContentLength == 0);

  const bool noBody = head.Status < 200 || head.Status == 204 || head.Status == 304 || headRequest;
  FUZZ_CHECK((head.Body == ReplyBodyNone) == noBody);
  if (!noBody) {
    if (head.HasTransferCoding) {
      FUZZ_CHECK(head.Body == ReplyBodyChunked || head.Body == ReplyBodyUntilClose);
    } else {
      FUZZ_CHECK(head.Body == (head.HasContentLength ? ReplyBodyLength : ReplyBodyUntilClose));
    }
  }
  if (head.Reusable) {
    FUZZ_CHECK(head.Minor >= 1 && !head.ConnectionClose && head.Status != 101);
    FUZZ_CHECK(head.Body != ReplyBodyUntilClose);
    FUZZ_CHECK(!(head.HasTransferCoding && head.HasContentLength));
  }
}

// The header relay takes what the reader takes, and keeps fields that make a
// valid head again, with at most one Content-Length: the reader's, and none
// when a transfer coding frames the body.
void CheckRelayedHead(const std::string& bytes) {
  if (bytes.empty() || bytes.size() > INT32_MAX - 1) return;
  TargetReplyHead facts;
  ReadTargetReplyHead(bytes.data(), bytes.size(), bytes.size() + 1, false, &facts);
  ReplyHead parsed;
  const bool ok = ParseReplyHead(bytes.data(), static_cast<int32_t>(bytes.size()), &parsed);
  FUZZ_CHECK(ok == (facts.Verdict == ReplyHeadValid));
  if (!ok) return;
  FUZZ_CHECK(parsed.Status == facts.Status);
  const std::string statusText = parsed.StatusText;
  FUZZ_CHECK(statusText.size() >= 4 && statusText[3] == ' ' &&
             atoi(statusText.substr(0, 3).c_str()) == facts.Status);
  const std::string headers(parsed.Headers, static_cast<size_t>(parsed.HeadersLength));
  FUZZ_CHECK(headers.size() >= 2 && headers.compare(headers.size() - 2, 2, "\r\n") == 0);
  const std::string again = "HTTP/1.1 " + statusText + "\r\n" + headers;
  const bool hasLength = parsed.HasContentLength;
  FreeReplyHead(&parsed);

  TargetReplyHead kept;
  ReadTargetReplyHead(again.data(), again.size(), again.size() + 1, false, &kept);
  FUZZ_CHECK(kept.Verdict == ReplyHeadValid);
  FUZZ_CHECK(kept.Length == static_cast<int64_t>(again.size()));
  FUZZ_CHECK(kept.Status == facts.Status);
  FUZZ_CHECK(!kept.HasTransferCoding && !kept.ConnectionClose);
  const FieldFacts keptFields = WalkFields(again.data(), kept);
  FUZZ_CHECK(keptFields.ContentLengthFields <= 1);
  FUZZ_CHECK(hasLength == (keptFields.ContentLengthFields == 1));
  if (facts.HasTransferCoding) FUZZ_CHECK(keptFields.ContentLengthFields == 0);
  if (keptFields.ContentLengthFields == 1) {
    FUZZ_CHECK(keptFields.ContentLengths.size() == 1);
    FUZZ_CHECK(kept.ContentLength == facts.ContentLength);
  }
}

struct Decoded {
  ChunkedOutcome Outcome;
  std::string Body;  // decoded, or (keeping the coding) the coded bytes checked
  int64_t Extra;     // with ChunkedEnd: bytes after the end
};

bool operator==(const Decoded& a, const Decoded& b) {
  return a.Outcome == b.Outcome && a.Body == b.Body && (a.Outcome != ChunkedEnd || a.Extra == b.Extra);
}

// Decodes the coding with DecodeChunked, the pieces ending at the cuts.
Decoded DecodeSteps(const std::string& coding, const std::vector<size_t>& cuts) {
  ChunkedDecoder decoder;
  StartChunkedDecoder(&decoder);
  Decoded result = {ChunkedMore, "", 0};
  size_t from = 0;
  for (size_t i = 0; i <= cuts.size(); ++i) {
    const size_t end = i < cuts.size() ? cuts[i] : coding.size();
    std::vector<char> out(end - from + 1);
    const ChunkedStep step = DecodeChunked(&decoder, coding.data() + from, end - from, out.data());
    FUZZ_CHECK(step.Consumed <= end - from && step.Produced <= step.Consumed);
    result.Body.append(out.data(), step.Produced);
    result.Outcome = step.Outcome;
    if (step.Outcome == ChunkedEnd) result.Extra = static_cast<int64_t>(coding.size() - from - step.Consumed);
    if (step.Outcome != ChunkedMore) break;
    from = end;
  }
  return result;
}

// Decodes the body in the reply buffer after the head, as the exchange does:
// the pieces arrive after what is held, ending at the cuts of the body.
// *buffer is left as the exchange holds it.
Decoded DecodeHeld(const std::string& reply, int64_t headLength, const std::vector<size_t>& cuts,
                   bool keepCoding, std::vector<char>* buffer) {
  std::vector<char>& data = *buffer;
  data.assign(reply.size() + 1, 0);
  memcpy(data.data(), reply.data(), static_cast<size_t>(headLength));
  HeldChunkedBody body;
  StartHeldChunkedBody(&body, headLength, keepCoding);
  int64_t held = headLength;
  size_t from = static_cast<size_t>(headLength);
  Decoded result = {ChunkedMore, "", 0};
  for (size_t i = 0; i <= cuts.size(); ++i) {
    const size_t end = i < cuts.size() ? static_cast<size_t>(headLength) + cuts[i] : reply.size();
    memcpy(data.data() + held, reply.data() + from, end - from);
    held += static_cast<int64_t>(end - from);
    from = end;
    int64_t extra = -1;
    result.Outcome = DecodeHeldChunks(&body, data.data(), &held, &extra);
    FUZZ_CHECK(body.Decoded >= headLength && body.Decoded <= held);
    if (result.Outcome == ChunkedMore) FUZZ_CHECK(held == body.Decoded && extra == 0);
    if (result.Outcome == ChunkedEnd) {
      FUZZ_CHECK(extra >= 0);
      result.Extra = extra + static_cast<int64_t>(reply.size() - end);  // and those yet to come
    }
    if (result.Outcome != ChunkedMore) break;
  }
  // The head is never touched.
  FUZZ_CHECK(memcmp(data.data(), reply.data(), static_cast<size_t>(headLength)) == 0);
  result.Body.assign(data.data() + headLength, static_cast<size_t>(body.Decoded - headLength));
  return result;
}

void CheckChunkedBody(const std::string& bytes, const TargetReplyHead& head) {
  const std::string coding = bytes.substr(static_cast<size_t>(head.Length));
  const Decoded whole = DecodeSteps(coding, {});
  std::vector<size_t> every;
  for (size_t i = 1; i < coding.size(); ++i) every.push_back(i);
  FUZZ_CHECK(DecodeSteps(coding, every) == whole);

  std::vector<char> buffer;
  for (const bool keepCoding : {false, true}) {
    const Decoded held = DecodeHeld(bytes, head.Length, {}, keepCoding, &buffer);
    FUZZ_CHECK(held.Outcome == whole.Outcome);
    if (whole.Outcome == ChunkedEnd) FUZZ_CHECK(held.Extra == whole.Extra);
    if (whole.Outcome != ChunkedMalformed) {
      // Decoded: the body; kept coded: the coding up to where it stopped.
      FUZZ_CHECK(held.Body == (keepCoding ? coding.substr(0, coding.size() - static_cast<size_t>(held.Extra))
                                          : whole.Body));
    }
    FUZZ_CHECK(DecodeHeld(bytes, head.Length, every, keepCoding, &buffer) == held);
    if (coding.size() <= EveryCutUpTo) {
      for (size_t cut = 0; cut <= coding.size(); ++cut) {
        FUZZ_CHECK(DecodeHeld(bytes, head.Length, {cut}, keepCoding, &buffer) == held);
      }
    }
  }
  if (whole.Outcome != ChunkedEnd) return;

  // The decoded reply, framed by its length, as the exchange holds it.
  DecodeHeld(bytes, head.Length, {}, false, &buffer);
  int64_t length = 0;
  char* framed = FrameDecodedReply(buffer.data(), head.Length,
                                   static_cast<int64_t>(whole.Body.size()), &length);
  FUZZ_CHECK(framed != nullptr);
  const int64_t bodySize = static_cast<int64_t>(whole.Body.size());
  FUZZ_CHECK(length >= bodySize && framed[length] == '\0');
  TargetReplyHead again;
  ReadTargetReplyHead(framed, static_cast<size_t>(length), static_cast<size_t>(length) + 1, false,
                      &again);
  FUZZ_CHECK(again.Verdict == ReplyHeadValid);
  FUZZ_CHECK(again.Length == length - bodySize);
  FUZZ_CHECK(again.Status == head.Status && again.Minor == head.Minor);
  FUZZ_CHECK(again.Body == ReplyBodyLength && again.ContentLength == bodySize);
  FUZZ_CHECK(!again.HasTransferCoding && again.ConnectionClose == head.ConnectionClose);
  FUZZ_CHECK(again.Reusable == (head.Minor >= 1 && !head.ConnectionClose));
  FUZZ_CHECK(memcmp(framed + again.Length, whole.Body.data(), whole.Body.size()) == 0);
  free(framed);
}

// The exchange over a fake socket table that hands out the bytes in pieces.
struct Delivery {
  const char* Bytes;
  size_t Length;
  size_t Piece;
  bool Close;  // after the bytes: a close, else nothing ever comes
  size_t Position;
  int Opened;
  int Closed;
  int EndedPolls;
  int32_t LastError;
};

Delivery Current;

PlatformSocket FakeOpen(uint8_t) {
  ++Current.Opened;
  return 7;
}
int FakeConnect(PlatformSocket, const PlatformAddress&, uint16_t, int32_t) { return 0; }
int32_t FakeSend(PlatformSocket, const void*, int32_t length) { return length; }
int32_t FakeReceive(PlatformSocket socket, void* buffer, int32_t size) {
  FUZZ_CHECK(socket == 7 && Current.Closed == 0 && size > 0);
  if (Current.Position < Current.Length) {
    size_t chunk = Current.Length - Current.Position;
    if (chunk > Current.Piece) chunk = Current.Piece;
    if (chunk > static_cast<size_t>(size)) chunk = static_cast<size_t>(size);
    memcpy(buffer, Current.Bytes + Current.Position, chunk);
    Current.Position += chunk;
    return static_cast<int32_t>(chunk);
  }
  // The exchange must decide soon after the bytes have ended.
  FUZZ_CHECK(++Current.EndedPolls < 100);
  if (Current.Close) return 0;
  Current.LastError = PlatformWouldBlock;
  return -1;
}
bool FakeSetNonBlocking(PlatformSocket, bool) { return true; }
uint32_t FakeWait(PlatformSocket, uint32_t events, int32_t) { return events; }
void FakeClose(PlatformSocket socket) {
  FUZZ_CHECK(socket == 7);
  ++Current.Closed;
}
int32_t FakeLastError() { return Current.LastError; }

const SocketServices FakeServices = {FakeOpen,           FakeConnect, FakeSend,  FakeReceive,
                                     FakeSetNonBlocking, FakeWait,    FakeClose, FakeLastError};

// A request object that keeps what is written to the client.
class RecordingRequest : public ForwardRequest {
 public:
  explicit RecordingRequest(ForwardSettings* settings) : ForwardRequest(settings) {}
  int32_t WriteData(const void* bytes, int32_t length) override {
    Written.append(static_cast<const char*>(bytes), static_cast<size_t>(length));
    return length;
  }
  bool SendResponseHeader(const char*, const char*, bool) override {
    HeadSent = true;
    return true;
  }
  std::string Written;
  bool HeadSent = false;
};

void CheckExchange(const std::string& bytes, size_t piece, bool close, bool head, bool headers,
                   bool smallBuffer) {
  // What the framing says of the whole delivery (the exchange's head limit).
  const Framed framed = Frame(bytes, {}, close, head, FullLimit);
  const std::string reply = bytes.substr(framed.Dropped);
  TargetReplyHead facts;
  ReadTargetReplyHead(reply.data(), reply.size(), FullLimit, head, &facts);

  ForwardSettings settings;
  memset(&settings, 0, sizeof settings);
  strcpy(settings.TargetServer, "127.0.0.1");
  settings.TargetAddress = LoopbackAddress;
  settings.TargetPort = 8080;
  settings.Timeout = 0;  // a silent target fails at its first empty poll
  settings.BufferLimit = smallBuffer ? 40 : DefaultBufferLimit;
  settings.Relay = headers ? RelayHeaders : RelayRaw;

  Current = Delivery{bytes.data(), bytes.size(), piece, close, 0, 0, 0, 0, 0};
  const char* request = head ? "HEAD / HTTP/1.1\r\n\r\n" : "GET / HTTP/1.1\r\n\r\n";
  InstallSocketServices(&FakeServices);
  RecordingRequest forward(&settings);
  ExchangeResult result = ExchangeWithTarget(&forward, request, static_cast<int32_t>(strlen(request)));
  const ExchangeOutcome outcome = result.Outcome;
  char* const held = result.Reply;
  const int64_t heldLength = result.ReplyLength;
  result.Reply = nullptr;
  ReleaseExchange(&result);
  InstallSocketServices(nullptr);
  FUZZ_CHECK(Current.Opened == 1 && Current.Closed == 1);

  if (outcome == ExchangeHeld || outcome == ExchangeRelayed) {
    // Only a reply the framing takes, whose head the reader finds valid.
    FUZZ_CHECK(framed.Outcome == FramingComplete || framed.Outcome == FramingChunked);
    FUZZ_CHECK(facts.Verdict == ReplyHeadValid);
  }
  // A reply the framing refuses or that has not ended is never complete.
  bool ended = framed.Outcome == FramingComplete;
  if (framed.Outcome == FramingChunked) {
    ended = DecodeSteps(reply.substr(static_cast<size_t>(framed.HeadLength)), {}).Outcome == ChunkedEnd;
  }
  if (!ended) FUZZ_CHECK(outcome == ExchangeFailed || outcome == ExchangeCut);
  if (headers) FUZZ_CHECK(!forward.HeadSent || facts.Verdict == ReplyHeadValid);
  if (outcome == ExchangeFailed) FUZZ_CHECK(forward.Written.empty() && !forward.HeadSent);

  if (outcome == ExchangeHeld) {
    FUZZ_CHECK(held != nullptr && held[heldLength] == '\0');
    TargetReplyHead got;
    ReadTargetReplyHead(held, static_cast<size_t>(heldLength), FullLimit, head, &got);
    FUZZ_CHECK(got.Verdict == ReplyHeadValid && got.Status == facts.Status);
    if (framed.Outcome == FramingComplete) {
      // Exactly the reply the framing found.
      FUZZ_CHECK(heldLength == framed.Length);
      FUZZ_CHECK(memcmp(held, reply.data(), static_cast<size_t>(heldLength)) == 0);
    } else if (headers) {
      // Decoded, then framed by its length: never more than that length.
      FUZZ_CHECK(got.Body == ReplyBodyLength && heldLength == got.Length + got.ContentLength);
    } else {
      // Kept coded: the reply as it came, up to its last chunk.
      FUZZ_CHECK(memcmp(held, reply.data(), static_cast<size_t>(heldLength)) == 0);
    }
  }
  free(held);
  if (!headers && outcome != ExchangeFailed) {
    // Relay=Raw: a beginning of the reply as it came, never past its length.
    FUZZ_CHECK(reply.compare(0, forward.Written.size(), forward.Written) == 0);
    if (framed.Outcome == FramingComplete) {
      FUZZ_CHECK(static_cast<int64_t>(forward.Written.size()) <= framed.Length);
      if (outcome == ExchangeRelayed) FUZZ_CHECK(static_cast<int64_t>(forward.Written.size()) == framed.Length);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint8_t flags = data[0];
  const size_t piece = static_cast<size_t>(data[1]) + 1;
  const std::string bytes(reinterpret_cast<const char*>(data) + 2, size - 2);
  const bool headRequest = (flags & 1) != 0;
  const int64_t limit = (flags & 2) != 0 ? SmallLimit : FullLimit;
  const bool close = (flags & 4) != 0;

  CheckFramingAtEveryCut(bytes, close, headRequest, limit);

  TargetReplyHead head;
  ReadTargetReplyHead(bytes.data(), bytes.size(), static_cast<size_t>(limit), headRequest, &head);
  if (head.Verdict == ReplyHeadValid) {
    CheckValidHead(bytes, head, headRequest, limit);
    if (head.Body == ReplyBodyChunked) CheckChunkedBody(bytes, head);
  } else {
    FUZZ_CHECK((head.Verdict == ReplyHeadInvalid) == (head.Fault != nullptr));
  }
  CheckRelayedHead(head.Verdict == ReplyHeadValid ? bytes.substr(0, static_cast<size_t>(head.Length))
                                                  : bytes);

  CheckExchange(bytes, piece, close, headRequest, (flags & 8) != 0, (flags & 16) != 0);
  return 0;
}
