#include "forward/reply_relay.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/text.h"
#include "forward/affinity_cookie.h"
#include "forward/location_rewrite.h"
#include "http/reply_head.h"

namespace {

// Headers that concern one connection only, and those the web server writes
// itself; none of them is handed to the header call.
struct HeaderName {
  const char* Text;
  size_t Length;
};
constexpr HeaderName DroppedHeaders[] = {
    {"Connection", 10}, {"Keep-Alive", 10}, {"Proxy-Connection", 16}, {"Transfer-Encoding", 17},
    {"TE", 2},          {"Trailer", 7},     {"Upgrade", 7},           {"Date", 4},
    {"Server", 6}};

// Whether one of the head's Connection fields, the first of which starts at
// from (nullptr: there is none), lists the name. Asked for every field, so
// the walk starts at the first Connection field.
bool ListedInConnection(const char* from, const char* head, int32_t length, const char* name,
                        size_t nameLength) {
  if (from == nullptr) return false;
  const char* cursor = from;
  ReplyField field;
  while (NextReplyField(&cursor, head, length, &field)) {
    if (IsReplyField(field, "Connection") &&
        ListHoldsWord(field.Value, field.ValueLength, name, nameLength)) {
      return true;
    }
  }
  return false;
}

bool Dropped(const char* head, int32_t length, const ReplyField& field, const char* connection) {
  for (const HeaderName& name : DroppedHeaders) {
    if (SameTextNoCase(field.Name, field.NameLength, name.Text, name.Length)) return true;
  }
  return ListedInConnection(connection, head, length, field.Name, field.NameLength);
}

// Where the head's first Connection field starts, or nullptr.
const char* FirstConnectionField(const char* head, int32_t length) {
  const char* cursor = FirstReplyField(head, length);
  ReplyField field;
  while (NextReplyField(&cursor, head, length, &field)) {
    if (IsReplyField(field, "Connection")) return field.Line;
  }
  return nullptr;
}

void Append(char* text, size_t* used, const char* bytes, size_t count) {
  memcpy(text + *used, bytes, count);
  *used += count;
}

}  // namespace

// The block holds two texts: the status text (no longer than the status
// line) and the kept header lines (no longer than the head, but for a
// Content-Length list written as one number).
bool ParseReplyHead(const char* head, int32_t length, ReplyHead* parsed) {
  memset(parsed, 0, sizeof *parsed);
  if (head == nullptr || length <= 0) return false;
  TargetReplyHead facts;
  ReadTargetReplyHead(head, static_cast<size_t>(length), static_cast<size_t>(length) + 1, false,
                      &facts);
  if (facts.Verdict != ReplyHeadValid) return false;
  const size_t size = static_cast<size_t>(length);
  char* block = static_cast<char*>(malloc(2 * size + 64));
  if (block == nullptr) return false;
  char* const statusText = block;
  snprintf(statusText, 5, "%03d ", static_cast<int>(facts.Status));
  memcpy(statusText + 4, facts.Reason, facts.ReasonLength);
  statusText[4 + facts.ReasonLength] = '\0';
  char* const kept = statusText + facts.ReasonLength + 5;

  const char* const connection = FirstConnectionField(head, length);
  bool lengthKept = false;
  size_t keptLength = 0;
  const char* cursor = FirstReplyField(head, length);
  ReplyField field;
  while (NextReplyField(&cursor, head, length, &field)) {
    if (Dropped(head, length, field, connection)) continue;
    if (IsReplyField(field, "Content-Length")) {
      // A transfer coding frames the body; otherwise the one length, once.
      if (facts.HasTransferCoding || lengthKept) continue;
      lengthKept = true;
      parsed->HasContentLength = true;
      if (memchr(field.Value, ',', field.ValueLength) != nullptr) {
        char line[48];
        const int n = snprintf(line, sizeof line, "Content-Length: %lld\r\n",
                               static_cast<long long>(facts.ContentLength));
        Append(kept, &keptLength, line, static_cast<size_t>(n));
        continue;
      }
    }
    Append(kept, &keptLength, field.Line, field.LineLength);
  }
  Append(kept, &keptLength, "\r\n", 2);
  kept[keptLength] = '\0';

  parsed->Status = facts.Status;
  parsed->StatusText = statusText;
  parsed->Headers = kept;
  parsed->HeadersLength = static_cast<int32_t>(keptLength);
  parsed->HasTransferCoding = facts.HasTransferCoding;
  parsed->Block = block;
  return true;
}

void FreeReplyHead(ReplyHead* parsed) {
  free(parsed->Block);
  parsed->Block = nullptr;
}

bool ReplyEndKnown(const ReplyHead* parsed, bool headRequest) {
  const int32_t status = parsed->Status;
  if (headRequest || (status >= 100 && status < 200) || status == 204 || status == 304) return true;
  return parsed->HasContentLength && !parsed->HasTransferCoding;
}

HeadOutcome WriteReplyHead(ForwardRequest* request, const char* head, int32_t headLength) {
  if (request->Settings->Relay != RelayHeaders) {
    request->ReplyStarted = true;
    return request->WriteData(head, headLength) == headLength ? HeadWritten : HeadRefused;
  }
  ReplyHead parsed;
  if (!ParseReplyHead(head, headLength, &parsed)) return HeadUnparseable;
  char* method = request->GetVariable("REQUEST_METHOD");
  const bool headRequest = method != nullptr && strcmp(method, "HEAD") == 0;
  request->FreeVariable(method);
  const bool keep = ReplyEndKnown(&parsed, headRequest) && RequestAllowsKeep(request);
  request->ReplyStarted = true;
  char* const rewritten = RewriteReplyLocations(request, parsed.Headers, parsed.HeadersLength);
  const char* const headers = rewritten != nullptr ? rewritten : parsed.Headers;
  char* const pinned = AddAffinityCookie(request, parsed.Status, headers, strlen(headers));
  const bool sent =
      request->SendResponseHeader(parsed.StatusText, pinned != nullptr ? pinned : headers, keep);
  free(pinned);
  free(rewritten);
  FreeReplyHead(&parsed);
  if (!sent) return HeadRefused;
  if (keep) request->EndOfConnection = ConnectionKeep;
  return HeadWritten;
}

HeadOutcome RelayReply(ForwardRequest* request, const char* reply, int32_t headLength,
                       int32_t replyLength) {
  if (request->Settings->Relay != RelayHeaders) {
    request->ReplyStarted = true;
    return request->WriteData(reply, replyLength) == replyLength ? HeadWritten : HeadRefused;
  }
  const HeadOutcome outcome = WriteReplyHead(request, reply, headLength);
  if (outcome != HeadWritten || replyLength <= headLength) return outcome;
  const int32_t bodyLength = replyLength - headLength;
  if (request->WriteData(reply + headLength, bodyLength) == bodyLength) return HeadWritten;
  // A body cut short must not leave a kept connection waiting for the rest.
  request->EndOfConnection = ConnectionAbort;
  return HeadRefused;
}
