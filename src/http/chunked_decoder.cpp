#include "http/chunked_decoder.h"

#include <cstring>

#include "common/text.h"

namespace {

enum Phase : uint8_t {
  SizeFirst,     // the first hex digit of a chunk size
  SizeDigits,    // more digits, blanks, ";" or CR
  SizeBlanks,    // blanks after the size: more of them, ";" or CR
  Extension,     // a chunk extension, up to CR
  SizeLineEnd,   // the LF of a size line
  Data,          // chunk data
  DataCr,        // the CR after chunk data
  DataLf,        // the LF after it
  TrailerStart,  // a trailer field's first byte, or the CR of the last line
  TrailerName,   // a trailer field's name, up to ":"
  TrailerValue,  // its value, up to CR
  TrailerLf,     // the LF of a trailer line
  LastLf,        // the LF of the body's last line
  Ended,
  Broken,
};

int HexValue(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The phase after byte c in phase, for every phase but Data.
Phase Next(ChunkedDecoder* decoder, Phase phase, unsigned char c) {
  switch (phase) {
    case SizeFirst:
    case SizeDigits: {
      const int digit = HexValue(c);
      if (digit >= 0) {
        if (decoder->Remaining > (static_cast<uint64_t>(INT64_MAX) >> 4)) return Broken;
        decoder->Remaining = decoder->Remaining * 16 + static_cast<uint64_t>(digit);
        return SizeDigits;
      }
      if (phase == SizeFirst) return Broken;
      if (IsBlank(static_cast<char>(c))) return SizeBlanks;
      if (c == ';') return Extension;
      return c == '\r' ? SizeLineEnd : Broken;
    }
    case SizeBlanks:
      if (IsBlank(static_cast<char>(c))) return SizeBlanks;
      if (c == ';') return Extension;
      return c == '\r' ? SizeLineEnd : Broken;
    case Extension:
      if (c == '\r') return SizeLineEnd;
      return IsFieldTextByte(c) ? Extension : Broken;
    case SizeLineEnd:
      if (c != '\n') return Broken;
      return decoder->Remaining == 0 ? TrailerStart : Data;
    case DataCr:
      return c == '\r' ? DataLf : Broken;
    case DataLf:
      return c == '\n' ? SizeFirst : Broken;
    case TrailerStart:
      if (c == '\r') return LastLf;
      return IsTokenByte(c) ? TrailerName : Broken;
    case TrailerName:
      if (c == ':') return TrailerValue;
      return IsTokenByte(c) ? TrailerName : Broken;
    case TrailerValue:
      if (c == '\r') return TrailerLf;
      return IsFieldTextByte(c) ? TrailerValue : Broken;
    case TrailerLf:
      return c == '\n' ? TrailerStart : Broken;
    case LastLf:
      return c == '\n' ? Ended : Broken;
    default:
      return Broken;
  }
}

}  // namespace

void StartChunkedDecoder(ChunkedDecoder* decoder) {
  decoder->Phase = SizeFirst;
  decoder->Remaining = 0;
}

ChunkedStep DecodeChunked(ChunkedDecoder* decoder, const char* input, size_t length, char* output) {
  ChunkedStep step = {ChunkedMore, 0, 0};
  Phase phase = static_cast<Phase>(decoder->Phase);
  size_t at = 0;
  while (at < length && phase != Ended && phase != Broken) {
    if (phase == Data) {
      size_t run = length - at;
      if (run > decoder->Remaining) run = static_cast<size_t>(decoder->Remaining);
      if (output != nullptr) memmove(output + step.Produced, input + at, run);
      step.Produced += run;
      at += run;
      decoder->Remaining -= run;
      if (decoder->Remaining == 0) phase = DataCr;
      continue;
    }
    phase = Next(decoder, phase, static_cast<unsigned char>(input[at]));
    ++at;
  }
  decoder->Phase = phase;
  if (phase == Ended) {
    step.Outcome = ChunkedEnd;
  } else if (phase == Broken) {
    step.Outcome = ChunkedMalformed;
  }
  step.Consumed = at;
  return step;
}
