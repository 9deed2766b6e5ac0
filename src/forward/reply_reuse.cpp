#include "forward/reply_reuse.h"

#include <cinttypes>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/text.h"

namespace {

// One field line of a head: its name and its value without the blanks around
// it. A line that starts with a blank continues the field before it and
// carries that field's name.
struct FieldLine {
  const char* Line;  // the whole line, its line end included
  size_t LineLength;
  const char* Name;
  size_t NameLength;
  const char* Value;
  size_t ValueLength;
};

// Steps *cursor (below end) to the next field line of a head; false at the
// blank line or the end. The status line must have been passed already.
bool NextField(const char** cursor, const char* end, FieldLine* field) {
  const char* line = *cursor;
  const char* lineEnd =
      static_cast<const char*>(memchr(line, '\n', static_cast<size_t>(end - line)));
  if (lineEnd == nullptr) lineEnd = end;
  *cursor = lineEnd < end ? lineEnd + 1 : end;
  field->Line = line;
  field->LineLength = static_cast<size_t>(*cursor - line);
  const char* stop = lineEnd;
  if (stop > line && stop[-1] == '\r') --stop;
  if (stop == line) return false;

  const char* value = line;
  if (!IsBlank(*line)) {
    const char* colon =
        static_cast<const char*>(memchr(line, ':', static_cast<size_t>(stop - line)));
    if (colon == nullptr) colon = stop;
    field->Name = line;
    field->NameLength = static_cast<size_t>(colon - line);
    value = colon < stop ? colon + 1 : stop;
  }
  while (value < stop && IsBlank(*value)) ++value;
  while (stop > value && IsBlank(stop[-1])) --stop;
  field->Value = value;
  field->ValueLength = static_cast<size_t>(stop - value);
  return true;
}

// The start of a head's first field line (just after the status line).
const char* FirstField(const char* head, const char* end) {
  const char* lineEnd =
      static_cast<const char*>(memchr(head, '\n', static_cast<size_t>(end - head)));
  return lineEnd != nullptr ? lineEnd + 1 : end;
}

// The last item of a comma-separated list, blanks around it left out;
// false when the list has none.
bool LastItem(const char* list, size_t length, const char** item, size_t* itemLength) {
  const char* last = list + length;
  while (last > list && (IsBlank(last[-1]) || last[-1] == ',')) --last;
  if (last == list) return false;
  const char* first = last;
  while (first > list && first[-1] != ',') --first;
  while (IsBlank(*first)) ++first;
  *item = first;
  *itemLength = static_cast<size_t>(last - first);
  return true;
}

bool IsField(const FieldLine& field, const char* name) {
  return SameTextNoCase(field.Name, field.NameLength, name, strlen(name));
}

}  // namespace

ReplyBodyEnd ReplyBodyEndOf(const char* head, int32_t headLength, int32_t status,
                            bool headRequest) {
  if ((status >= 100 && status < 200) || status == 204 || status == 304 || headRequest) {
    return BodyEndsWithHead;
  }
  const char* end = head + headLength;
  const char* cursor = FirstField(head, end);
  FieldLine field = {head, 0, head, 0, head, 0};
  bool coded = false;
  bool lastChunked = false;
  bool length = false;
  while (NextField(&cursor, end, &field)) {
    if (IsField(field, "Transfer-Encoding")) {
      // The codings apply in order; the last one says how the body ends.
      const char* item = nullptr;
      size_t itemLength = 0;
      if (LastItem(field.Value, field.ValueLength, &item, &itemLength)) {
        coded = true;
        lastChunked = SameTextNoCase(item, itemLength, "chunked", 7);
      }
    } else if (IsField(field, "Content-Length")) {
      if (field.ValueLength > 0 && field.Value[0] >= '0' && field.Value[0] <= '9') length = true;
    }
  }
  if (coded) return lastChunked ? BodyEndsAtLastChunk : BodyEndsAtClose;
  return length ? BodyEndsAtLength : BodyEndsAtClose;
}

bool ReplyAllowsReuse(const char* head, int32_t headLength, ReplyBodyEnd bodyEnd, bool readToEnd) {
  if (bodyEnd == BodyEndsAtClose || !readToEnd) return false;
  if (headLength < 9 || memcmp(head, "HTTP/1.", 7) != 0 || head[7] < '1' || head[7] > '9' ||
      head[8] != ' ') {
    return false;
  }
  const char* end = head + headLength;
  const char* cursor = FirstField(head, end);
  FieldLine field = {head, 0, head, 0, head, 0};
  bool close = false;
  while (NextField(&cursor, end, &field)) {
    if (!IsField(field, "Connection")) continue;
    if (ListHoldsWord(field.Value, field.ValueLength, "close", 5)) close = true;
  }
  return !close;
}

char* FrameDecodedReply(const char* reply, int64_t headLength, int64_t bodyLength,
                        int64_t* replyLength) {
  const char* end = reply + headLength;
  char lengthLine[48];
  const int lengthLineSize =
      snprintf(lengthLine, sizeof lengthLine, "Content-Length: %" PRId64 "\r\n", bodyLength);
  // The new head: the status line and the fields kept, in order, then the
  // length and the blank line. A kept field's continuation lines stay with
  // it; a dropped field's go with it.
  const char* fields = FirstField(reply, end);
  char* framed = static_cast<char*>(
      malloc(static_cast<size_t>(headLength + lengthLineSize + 2 + bodyLength + 1)));
  if (framed == nullptr) return nullptr;
  size_t at = static_cast<size_t>(fields - reply);
  memcpy(framed, reply, at);
  const char* cursor = fields;
  FieldLine field = {reply, 0, reply, 0, reply, 0};
  while (NextField(&cursor, end, &field)) {
    if (IsField(field, "Transfer-Encoding") || IsField(field, "Content-Length") ||
        IsField(field, "Trailer")) {
      continue;
    }
    memcpy(framed + at, field.Line, field.LineLength);
    at += field.LineLength;
  }
  memcpy(framed + at, lengthLine, static_cast<size_t>(lengthLineSize));
  at += static_cast<size_t>(lengthLineSize);
  memcpy(framed + at, "\r\n", 2);
  at += 2;
  memcpy(framed + at, end, static_cast<size_t>(bodyLength));
  at += static_cast<size_t>(bodyLength);
  framed[at] = '\0';
  *replyLength = static_cast<int64_t>(at);
  return framed;
}
