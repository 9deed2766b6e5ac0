// The chunked transfer coding of a reply body, decoded step by step as the
// bytes arrive: each step takes the decoder's state and the bytes received
// since the last one, writes the body bytes they hold and says whether the
// body has ended, needs more, or is malformed. However the bytes are cut
// into steps, the body and the outcome are the same.
//
// Accepted: chunk sizes in hex digits (leading zeros allowed, sizes below
// 2^63), blanks after a size, chunk extensions after ";" (any bytes but
// controls; not interpreted), trailer fields after the last chunk (a token
// name, ":", a value without controls; dropped). Every line ends in CR LF.
// Anything else is malformed.
#ifndef DRALIN_HTTP_CHUNKED_DECODER_H
#define DRALIN_HTTP_CHUNKED_DECODER_H

#include <cstddef>
#include <cstdint>

struct ChunkedDecoder {
  uint8_t Phase;       // where in the coding the next byte falls
  uint64_t Remaining;  // in a size line, the size so far; in chunk data, the bytes left
};

enum ChunkedOutcome {
  ChunkedMore = 0,       // every byte was used and the body goes on
  ChunkedEnd = 1,        // the body ended, with the line after the trailers
  ChunkedMalformed = 2,  // not chunked coding: the body cannot be trusted
};

struct ChunkedStep {
  ChunkedOutcome Outcome;
  size_t Consumed;  // input bytes used; with ChunkedEnd, the bytes after the end are not
  size_t Produced;  // body bytes written to output
};

// A decoder at the start of a body.
void StartChunkedDecoder(ChunkedDecoder* decoder);

// Decodes the length bytes at input, writing the body bytes they carry to
// output, which has room for length bytes and may be input itself (the body
// is never longer than its coding, so writing never overtakes reading).
// With output nullptr the coding is only checked: nothing is written, and
// Produced still counts the body bytes.
// After ChunkedEnd or ChunkedMalformed every further step returns the same
// outcome and uses nothing.
ChunkedStep DecodeChunked(ChunkedDecoder* decoder, const char* input, size_t length, char* output);

#endif
