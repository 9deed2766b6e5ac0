// The one reader of a target's reply head. Every path that needs to know
// what a reply says (where its head ends, its status, how its body is
// framed, whether its connection may carry another request, the fields the
// web server is handed) asks this reader, so that they cannot disagree.
//
// The rules are those of HTTP/1.1 message framing, strict where a lenient
// reading would let a reply mean two things:
// - the status line is "HTTP/1." a digit, blanks, a three-digit code from 100
//   to 599, then the end of the line or a blank and a reason;
// - every line ends in CR LF; a lone CR or LF, a NUL, a line without a
//   colon, a name that is not a token (a blank before the colon among them)
//   and a folded line make the head invalid (other control bytes in values
//   and the reason pass as they came);
// - Content-Length values (several fields, or a list in one) must be the
//   same number; Transfer-Encoding frames the body when present (chunked
//   when its last coding is, else up to the close) and Content-Length is
//   then ignored;
// - 1xx, 204 and 304 replies and the reply to HEAD have no body;
// - a head longer than the limit is invalid.
// Pure: bytes in, a verdict and the facts out. No memory is allocated.
#ifndef DRALIN_HTTP_REPLY_HEAD_H
#define DRALIN_HTTP_REPLY_HEAD_H

#include <cstddef>
#include <cstdint>

enum ReplyBodyKind : uint8_t {
  ReplyBodyNone = 0,        // the reply ends with its head
  ReplyBodyLength = 1,      // ContentLength bytes follow the head
  ReplyBodyChunked = 2,     // chunked transfer coding: up to its last chunk and trailers
  ReplyBodyUntilClose = 3,  // up to the close of the connection
};

enum ReplyHeadVerdict : uint8_t {
  ReplyHeadIncomplete = 0,  // the head has not ended within the bytes; more may make it valid
  ReplyHeadValid = 1,
  ReplyHeadInvalid = 2,  // no more bytes can make it a reply: Fault says why
};

// What a reply head says.
struct TargetReplyHead {
  ReplyHeadVerdict Verdict;
  const char* Fault;   // why the head is invalid (a short text for logs), else nullptr
  int64_t Length;      // bytes up to and including the blank line (valid heads)
  int32_t Status;      // the code
  int32_t Minor;       // the minor version: HTTP/1.Minor
  const char* Reason;  // the reason as the target gave it (points into the head)
  size_t ReasonLength;
  ReplyBodyKind Body;
  int64_t ContentLength;   // the Content-Length, when there is one and no transfer coding; else 0
  bool HasContentLength;   // a Content-Length field (ignored when a transfer coding frames)
  bool HasTransferCoding;  // a Transfer-Encoding field
  bool ConnectionClose;    // a Connection field lists "close"
  // The connection may carry another request after this reply, once the
  // reply has been read exactly to its end: HTTP/1.1 or later, no "close",
  // a body whose end is known without the close, not a switch of protocols
  // (101), and not framed two ways at once (Transfer-Encoding with
  // Content-Length).
  bool Reusable;
};

// Reads the reply head at the start of the length bytes at bytes. limit is
// the most bytes a head may have; headRequest says the reply answers HEAD.
void ReadTargetReplyHead(const char* bytes, size_t length, size_t limit, bool headRequest,
                         TargetReplyHead* head);

// Whether the bytes received so far of a head that has not ended can still
// begin a valid one: false at the first NUL, lone LF or CR not followed by
// LF. from is where the bytes not yet checked begin; checking resumes there
// (one byte earlier, for a CR LF cut between two steps).
bool ReplyHeadPrefixPlausible(const char* bytes, size_t length, size_t from);

// One field line of a valid head.
struct ReplyField {
  const char* Line;  // the whole line, its CR LF included
  size_t LineLength;
  const char* Name;
  size_t NameLength;
  const char* Value;  // without the blanks around it
  size_t ValueLength;
};

// The fields of a head that ReadTargetReplyHead found valid, in order: start
// with *cursor at FirstReplyField(head, length) and call NextReplyField until
// it returns false (at the blank line).
const char* FirstReplyField(const char* head, int64_t length);
bool NextReplyField(const char** cursor, const char* head, int64_t length, ReplyField* field);

// Whether the field's name is name (letters compared without regard to case).
bool IsReplyField(const ReplyField& field, const char* name);

#endif
