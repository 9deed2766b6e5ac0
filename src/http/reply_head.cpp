#include "http/reply_head.h"

#include <cstring>

#include "common/text.h"

namespace {

const char HeadEnd[] = "\r\n\r\n";

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// An invalid head has no length, whichever byte gave it away, so that the
// verdict is the same however the bytes arrived.
void Refuse(TargetReplyHead* head, const char* fault) {
  head->Verdict = ReplyHeadInvalid;
  head->Fault = fault;
  head->Length = 0;
}

// The line at [start, end) up to its CR LF; its length without it.
size_t LineLength(const char* start, const char* end) {
  const char* cr = static_cast<const char*>(memchr(start, '\r', static_cast<size_t>(end - start)));
  return static_cast<size_t>((cr != nullptr ? cr : end) - start);
}

// "HTTP/1." digit, blanks, three digits from 100 to 599, then the end or a
// blank and the reason (field text).
const char* ReadStatusLine(const char* line, size_t length, TargetReplyHead* head) {
  const char* p = line;
  const char* const end = line + length;
  if (length < 12 || memcmp(p, "HTTP/1.", 7) != 0 || !IsDigit(p[7])) return "bad status line";
  head->Minor = p[7] - '0';
  p += 8;
  if (*p != ' ') return "bad status line";
  while (p < end && *p == ' ') ++p;
  if (end - p < 3 || !IsDigit(p[0]) || !IsDigit(p[1]) || !IsDigit(p[2])) {
    return "bad status line";
  }
  const int32_t code = (p[0] - '0') * 100 + (p[1] - '0') * 10 + (p[2] - '0');
  if (code < 100 || code > 599) return "bad status code";
  p += 3;
  if (p < end) {
    if (*p != ' ') return "bad status line";
    ++p;
  }
  for (const char* r = p; r < end; ++r) {
    if (*r == '\0') return "bad status line";
  }
  head->Status = code;
  head->Reason = p;
  head->ReasonLength = static_cast<size_t>(end - p);
  return nullptr;
}

// Splits a field line [line, line + length) into its name and value, or says
// what is wrong with it.
const char* SplitField(const char* line, size_t length, ReplyField* field) {
  if (IsBlank(line[0])) return "folded header line";
  if (memchr(line, ':', length) == nullptr) return "header line without a colon";
  size_t name = 0;
  while (name < length && IsTokenByte(static_cast<unsigned char>(line[name]))) ++name;
  if (line[name] != ':') return name == 0 || !IsBlank(line[name]) ? "bad header name"
                                                                   : "blank before a header's colon";
  if (name == 0) return "bad header name";
  const char* value = line + name + 1;
  const char* stop = line + length;
  // The head has no CR or LF but in its line ends; a NUL is the one other
  // byte no value may hold. Other control bytes pass, as they came.
  if (memchr(value, '\0', static_cast<size_t>(stop - value)) != nullptr) return "NUL in a header";
  while (value < stop && IsBlank(*value)) ++value;
  while (stop > value && IsBlank(stop[-1])) --stop;
  field->Name = line;
  field->NameLength = name;
  field->Value = value;
  field->ValueLength = static_cast<size_t>(stop - value);
  return nullptr;
}

// The items of a comma-separated list, blanks around each left out.
bool NextItem(const char** cursor, const char* end, const char** item, size_t* itemLength) {
  const char* p = *cursor;
  if (p > end) return false;
  const char* comma = static_cast<const char*>(memchr(p, ',', static_cast<size_t>(end - p)));
  const char* stop = comma != nullptr ? comma : end;
  *cursor = stop + 1;
  while (p < stop && IsBlank(*p)) ++p;
  const char* last = stop;
  while (last > p && IsBlank(last[-1])) --last;
  *item = p;
  *itemLength = static_cast<size_t>(last - p);
  return true;
}

// Every item of a Content-Length value must be the same decimal number, and
// the same as any earlier field's (*length, -1 before the first).
const char* ReadContentLength(const ReplyField& field, int64_t* length) {
  const char* cursor = field.Value;
  const char* const end = field.Value + field.ValueLength;
  const char* item = nullptr;
  size_t itemLength = 0;
  while (NextItem(&cursor, end, &item, &itemLength)) {
    if (itemLength == 0) return "bad Content-Length";
    int64_t value = 0;
    for (size_t i = 0; i < itemLength; ++i) {
      if (!IsDigit(item[i]) || value > (INT64_MAX - 9) / 10) return "bad Content-Length";
      value = value * 10 + (item[i] - '0');
    }
    if (*length >= 0 && *length != value) return "differing Content-Length values";
    *length = value;
  }
  return nullptr;
}

// The last coding of a Transfer-Encoding value so far says how the body ends.
const char* ReadTransferCoding(const ReplyField& field, bool* lastChunked) {
  const char* cursor = field.Value;
  const char* const end = field.Value + field.ValueLength;
  const char* item = nullptr;
  size_t itemLength = 0;
  bool any = false;
  while (NextItem(&cursor, end, &item, &itemLength)) {
    if (itemLength == 0) continue;
    any = true;
    *lastChunked = SameTextNoCase(item, itemLength, "chunked", 7);
  }
  return any ? nullptr : "empty Transfer-Encoding";
}

}  // namespace

bool ReplyHeadPrefixPlausible(const char* bytes, size_t length, size_t from) {
  for (size_t i = from > 0 ? from - 1 : 0; i < length; ++i) {
    const char c = bytes[i];
    if (c == '\0') return false;
    if (c == '\n' && (i == 0 || bytes[i - 1] != '\r')) return false;
    if (c == '\r' && i + 1 < length && bytes[i + 1] != '\n') return false;
  }
  return true;
}

void ReadTargetReplyHead(const char* bytes, size_t length, size_t limit, bool headRequest,
                         TargetReplyHead* head) {
  memset(head, 0, sizeof *head);
  const char* const blank = FindBytes(bytes, length < limit ? length : limit, HeadEnd, 4);
  if (blank == nullptr) {
    if (!ReplyHeadPrefixPlausible(bytes, length < limit ? length : limit, 0)) {
      Refuse(head, "bad line end or NUL in the head");
    } else if (length >= limit) {
      Refuse(head, "head too large");
    }
    return;
  }
  const char* const end = blank + 4;
  head->Length = end - bytes;
  if (!ReplyHeadPrefixPlausible(bytes, static_cast<size_t>(head->Length), 0)) {
    Refuse(head, "bad line end or NUL in the head");
    return;
  }
  // From here every CR is followed by LF and every LF follows a CR.
  const char* fault = ReadStatusLine(bytes, LineLength(bytes, end), head);
  if (fault != nullptr) {
    Refuse(head, fault);
    return;
  }

  int64_t contentLength = -1;
  bool lastChunked = false;
  const char* cursor = FirstReplyField(bytes, head->Length);
  while (cursor < end - 2) {
    const size_t lineLength = LineLength(cursor, end);
    ReplyField field = {cursor, lineLength + 2, nullptr, 0, nullptr, 0};
    fault = SplitField(cursor, lineLength, &field);
    cursor += lineLength + 2;
    if (fault == nullptr && IsReplyField(field, "Content-Length")) {
      head->HasContentLength = true;
      fault = ReadContentLength(field, &contentLength);
    } else if (fault == nullptr && IsReplyField(field, "Transfer-Encoding")) {
      head->HasTransferCoding = true;
      fault = ReadTransferCoding(field, &lastChunked);
    } else if (fault == nullptr && IsReplyField(field, "Connection")) {
      if (ListHoldsWord(field.Value, field.ValueLength, "close", 5)) head->ConnectionClose = true;
    }
    if (fault != nullptr) {
      Refuse(head, fault);
      return;
    }
  }

  const int32_t status = head->Status;
  if (status < 200 || status == 204 || status == 304 || headRequest) {
    head->Body = ReplyBodyNone;
  } else if (head->HasTransferCoding) {
    head->Body = lastChunked ? ReplyBodyChunked : ReplyBodyUntilClose;
  } else if (head->HasContentLength) {
    head->Body = ReplyBodyLength;
  } else {
    head->Body = ReplyBodyUntilClose;
  }
  if (head->HasContentLength && !head->HasTransferCoding) head->ContentLength = contentLength;
  head->Reusable = head->Minor >= 1 && !head->ConnectionClose && status != 101 &&
                   head->Body != ReplyBodyUntilClose &&
                   !(head->HasTransferCoding && head->HasContentLength);
  head->Verdict = ReplyHeadValid;
}

const char* FirstReplyField(const char* head, int64_t length) {
  const char* lf = static_cast<const char*>(memchr(head, '\n', static_cast<size_t>(length)));
  return lf != nullptr ? lf + 1 : head + length;
}

bool NextReplyField(const char** cursor, const char* head, int64_t length, ReplyField* field) {
  const char* const end = head + length;
  const char* line = *cursor;
  if (end - line <= 2) return false;
  const size_t lineLength = LineLength(line, end);
  if (lineLength == 0) return false;
  *field = ReplyField{line, lineLength + 2, nullptr, 0, nullptr, 0};
  SplitField(line, lineLength, field);
  *cursor = line + lineLength + 2;
  return true;
}

bool IsReplyField(const ReplyField& field, const char* name) {
  return SameTextNoCase(field.Name, field.NameLength, name, strlen(name));
}
