// Framing of the target's reply: where its header ends, its status, and when
// the reply is complete. A pure step over the bytes received so far (state
// in, outcome out), so that the exchange, the tests and the fuzzer run the
// same rules without sockets.
//
// The header ends at the first "\r\n\r\n". A header with status 100-199 other
// than 101 is an interim reply: it is dropped and the bytes after it are
// framed as the reply (several interim replies may come). A reply with a
// Content-Length is complete once that many body bytes have arrived (more are
// dropped; 0 means the header alone). A reply without one is complete when
// the target closes the connection, except the replies that carry no body by
// definition (101, 204, 304 and the reply to a HEAD request), which end with
// their header. A header with a NUL before its end is never recognised.
#ifndef DRALIN_FORWARD_REPLY_FRAMING_H
#define DRALIN_FORWARD_REPLY_FRAMING_H

#include <cstddef>
#include <cstdint>

// What a reply header says.
struct ReplyHeader {
  int64_t Length;         // bytes up to and including "\r\n\r\n"; 0: no end found
  int32_t Status;         // the number after the first blank or control byte, or 0
  bool HasContentLength;  // a Content-Length field with a number
  int64_t ContentLength;  // its value; -1 when it does not fit in 63 bits
};

// Reads the header at the start of the length bytes at text: the end of the
// header, the status (0 when no number that fits in 32 bits follows the
// first byte of value 32 or less) and the first "\nContent-Length:" field
// (name in any letter case, number read as "%ld" reads it). Every output is 0
// when the end of the header is not among the bytes. Allocates nothing.
void ScanReplyHeader(const char* text, size_t length, ReplyHeader* header);

// The framing state of one exchange.
struct ReplyFraming {
  bool HeadRequest;  // the request was HEAD: the reply has no body
  int64_t Searched;  // bytes of the current reply already searched for the end of its header
  bool Blocked;      // a NUL came before the end of the header
  ReplyHeader Header;  // of the current reply; Header.Length 0 until its end is found
  bool UntilClose;     // no Content-Length: the body ends when the target closes
  int64_t Length;      // the whole reply's length, once known
};

enum FramingOutcome {
  FramingMore,      // more bytes are needed
  FramingInterim,   // the bytes begin with an interim reply of Header.Length bytes
  FramingComplete,  // the reply is the first Length bytes
  FramingCut,       // the target closed before the reply was complete
  FramingInvalid,   // a length no reply can have
};

// Starts the framing of a reply (also after an interim one).
void StartReplyFraming(ReplyFraming* framing, bool headRequest);

// One step: received bytes of the current reply have arrived, and closed
// tells whether the target has closed its side after them. Until the end of
// the header is found, all received bytes must be at bytes; after it, bytes
// is not read. On FramingInterim the caller drops the interim reply's
// Header.Length bytes, starts the framing again and steps over the rest.
FramingOutcome FrameReply(ReplyFraming* framing, const char* bytes, int64_t received, bool closed);

#endif
