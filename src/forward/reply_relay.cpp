#include "forward/reply_relay.h"

#include <cstdlib>
#include <cstring>

#include "common/text.h"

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

// One line of the head: [Start, Start + Length), its CR LF or LF not included.
struct Line {
  const char* Start;
  size_t Length;
};

// The next line from *position up to end. Returns false at the end of the
// text, and for a CR that does not end a line.
bool NextLine(const char** position, const char* end, Line* line, bool* bad) {
  *bad = false;
  if (*position >= end) return false;
  const char* lf = static_cast<const char*>(memchr(*position, '\n', static_cast<size_t>(end - *position)));
  const char* lineEnd = lf != nullptr ? lf : end;
  line->Start = *position;
  line->Length = static_cast<size_t>(lineEnd - *position);
  if (line->Length > 0 && line->Start[line->Length - 1] == '\r') --line->Length;
  if (memchr(line->Start, '\r', line->Length) != nullptr) *bad = true;
  *position = lf != nullptr ? lf + 1 : end;
  return true;
}

// "HTTP/" digits "." digits, blanks, three digits, then the end or a blank
// and the reason. Writes "<code> <reason>" to text.
bool ParseStatusLine(const Line& line, int32_t* status, char* text) {
  const char* p = line.Start;
  const char* const end = line.Start + line.Length;
  if (line.Length < 5 || memcmp(p, "HTTP/", 5) != 0) return false;
  p += 5;
  const char* digits = p;
  while (p < end && *p >= '0' && *p <= '9') ++p;
  if (p == digits || p >= end || *p != '.') return false;
  digits = ++p;
  while (p < end && *p >= '0' && *p <= '9') ++p;
  if (p == digits || p >= end || *p != ' ') return false;
  while (p < end && *p == ' ') ++p;
  if (end - p < 3) return false;
  int32_t code = 0;
  for (int i = 0; i < 3; ++i) {
    if (p[i] < '0' || p[i] > '9') return false;
    code = code * 10 + (p[i] - '0');
  }
  if (code < 100) return false;
  const char* reason = p + 3;
  if (reason < end) {
    if (*reason != ' ') return false;
    ++reason;
  }
  for (const char* r = reason; r < end; ++r) {
    if (!IsFieldTextByte(static_cast<unsigned char>(*r))) return false;
  }
  *status = code;
  memcpy(text, p, 3);
  text[3] = ' ';
  const size_t reasonLength = static_cast<size_t>(end - reason);
  memcpy(text + 4, reason, reasonLength);
  text[4 + reasonLength] = '\0';
  return true;
}

// The fields of the head, unfolded, each "name:value" on its own NUL-ended
// entry, one after the other; Count of them.
struct FieldList {
  char* Text;
  size_t Used;
  int Count;
  const char* FirstConnection;  // the first Connection field, or nullptr
  int ConnectionIndex;          // its place among the fields
};

// The length of the name of the field that starts at field.
size_t NameLength(const char* field) { return static_cast<size_t>(strchr(field, ':') - field); }

// The value of a field with its leading and trailing blanks left out.
void FieldValue(const char* field, const char** value, size_t* length) {
  const char* v = strchr(field, ':') + 1;
  while (IsBlank(*v)) ++v;
  size_t n = strlen(v);
  while (n > 0 && IsBlank(v[n - 1])) --n;
  *value = v;
  *length = n;
}

// Whether one of the Connection fields lists the name. Asked for every field,
// so the walk starts at the first Connection field the parse noted.
bool ListedInConnection(const FieldList& fields, const char* name, size_t nameLength) {
  const char* field = fields.FirstConnection;
  if (field == nullptr) return false;
  for (int i = fields.ConnectionIndex; i < fields.Count; ++i, field += strlen(field) + 1) {
    if (!SameTextNoCase(field, NameLength(field), "Connection", 10)) continue;
    const char* value = nullptr;
    size_t valueLength = 0;
    FieldValue(field, &value, &valueLength);
    if (ListHoldsWord(value, valueLength, name, nameLength)) return true;
  }
  return false;
}

bool Dropped(const FieldList& fields, const char* field) {
  const size_t nameLength = NameLength(field);
  for (const HeaderName& name : DroppedHeaders) {
    if (SameTextNoCase(field, nameLength, name.Text, name.Length)) return true;
  }
  return ListedInConnection(fields, field, nameLength);
}

}  // namespace

// The block holds three texts, none longer than the head plus its ending:
// the status text, the unfolded fields, and the kept header lines.
bool ParseReplyHead(const char* head, int32_t length, ReplyHead* parsed) {
  memset(parsed, 0, sizeof *parsed);
  if (head == nullptr || length <= 0) return false;
  const size_t size = static_cast<size_t>(length);
  char* block = static_cast<char*>(malloc(3 * size + 8));
  if (block == nullptr) return false;
  char* const statusText = block;
  FieldList fields = {block + size + 2, 0, 0, nullptr, 0};
  char* const kept = fields.Text + size + 2;

  const char* position = head;
  const char* const end = head + size;
  Line line;
  bool bad = false;
  int32_t status = 0;
  if (!NextLine(&position, end, &line, &bad) || bad || !ParseStatusLine(line, &status, statusText)) {
    free(block);
    return false;
  }

  bool ok = true;
  while (ok && NextLine(&position, end, &line, &bad)) {
    if (bad) { ok = false; break; }
    if (line.Length == 0) break;  // the blank line that ends the head
    for (size_t i = 0; i < line.Length; ++i) {
      if (!IsFieldTextByte(static_cast<unsigned char>(line.Start[i]))) ok = false;
    }
    if (!ok) break;
    if (IsBlank(line.Start[0])) {
      // A continuation: the previous field goes on after one blank.
      if (fields.Count == 0) { ok = false; break; }
      size_t from = 0;
      while (from < line.Length && IsBlank(line.Start[from])) ++from;
      --fields.Used;  // over the previous field's NUL
      while (IsBlank(fields.Text[fields.Used - 1])) --fields.Used;
      if (from < line.Length) {
        fields.Text[fields.Used++] = ' ';
        memcpy(fields.Text + fields.Used, line.Start + from, line.Length - from);
        fields.Used += line.Length - from;
      }
      fields.Text[fields.Used++] = '\0';
      continue;
    }
    size_t name = 0;
    while (name < line.Length && IsTokenByte(static_cast<unsigned char>(line.Start[name]))) ++name;
    if (name == 0 || name >= line.Length || line.Start[name] != ':') { ok = false; break; }
    if (fields.FirstConnection == nullptr && SameTextNoCase(line.Start, name, "Connection", 10)) {
      fields.FirstConnection = fields.Text + fields.Used;
      fields.ConnectionIndex = fields.Count;
    }
    memcpy(fields.Text + fields.Used, line.Start, line.Length);
    fields.Used += line.Length;
    fields.Text[fields.Used++] = '\0';
    ++fields.Count;
  }
  if (!ok) {
    free(block);
    return false;
  }

  size_t keptLength = 0;
  const char* field = fields.Text;
  for (int i = 0; i < fields.Count; ++i, field += strlen(field) + 1) {
    const size_t nameLength = NameLength(field);
    if (SameTextNoCase(field, nameLength, "Transfer-Encoding", 17)) parsed->HasTransferCoding = true;
    if (Dropped(fields, field)) continue;
    if (SameTextNoCase(field, nameLength, "Content-Length", 14)) {
      const char* value = nullptr;
      size_t valueLength = 0;
      FieldValue(field, &value, &valueLength);
      size_t digits = 0;
      while (digits < valueLength && value[digits] >= '0' && value[digits] <= '9') ++digits;
      if (digits > 0 && digits == valueLength) parsed->HasContentLength = true;
    }
    const size_t fieldLength = strlen(field);
    memcpy(kept + keptLength, field, fieldLength);
    keptLength += fieldLength;
    kept[keptLength++] = '\r';
    kept[keptLength++] = '\n';
  }
  kept[keptLength++] = '\r';
  kept[keptLength++] = '\n';
  kept[keptLength] = '\0';

  parsed->Status = status;
  parsed->StatusText = statusText;
  parsed->Headers = kept;
  parsed->HeadersLength = static_cast<int32_t>(keptLength);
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
  const bool sent = request->SendResponseHeader(parsed.StatusText, parsed.Headers, keep);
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
