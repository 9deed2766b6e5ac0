// Fuzzes the decoder of chunked reply bodies. The input is the coding as the
// target sends it. It is decoded whole, in place, one byte at a time and (for
// inputs of up to 512 bytes) cut once at every byte; each way must give the
// body, the outcome and the bytes used that a small model of the coding
// gives for the whole input.
#include <cctype>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "http/chunked_decoder.h"
#include "fuzz_check.h"

namespace {

struct Result {
  ChunkedOutcome Outcome;
  std::string Body;
  size_t Consumed;  // with ChunkedEnd: the bytes up to the end of the body
};

// The model: a reader of the whole coding that says, at the first byte that
// cannot belong to it, malformed, and when the bytes run out, more.
class Model {
 public:
  explicit Model(const std::string& coding) : text_(coding) {}

  Result Run() {
    const ChunkedOutcome outcome = Read();
    return Result{outcome, body_, at_};
  }

 private:
  static bool Hex(char c) { return strchr("0123456789abcdefABCDEF", c) != nullptr && c != 0; }
  static bool Text(unsigned char c) { return c == '\t' || (c >= 0x20 && c != 0x7F); }
  static bool Token(unsigned char c) {
    return c != 0 && (isalnum(c) || strchr("!#$%&'*+-.^_`|~", c) != nullptr) && c < 0x80;
  }

  bool More() const { return at_ < text_.size(); }
  unsigned char Peek() const { return static_cast<unsigned char>(text_[at_]); }

  // Expects CR LF: more, malformed, or (returning ChunkedEnd) read.
  ChunkedOutcome LineEnd() {
    for (char want : {'\r', '\n'}) {
      if (!More()) return ChunkedMore;
      if (Peek() != want) return ChunkedMalformed;
      ++at_;
    }
    return ChunkedEnd;
  }

  ChunkedOutcome Read() {
    for (;;) {
      // The size: hex digits, below 2^63.
      unsigned __int128 size = 0;
      size_t digits = 0;
      while (More() && Hex(static_cast<char>(Peek()))) {
        const char c = static_cast<char>(Peek());
        size = size * 16 + static_cast<unsigned>(isdigit(c) ? c - '0' : (c | 0x20) - 'a' + 10);
        if (size >= (static_cast<unsigned __int128>(1) << 63)) return ChunkedMalformed;
        ++digits;
        ++at_;
      }
      if (!More()) return ChunkedMore;
      if (digits == 0) return ChunkedMalformed;
      while (More() && (Peek() == ' ' || Peek() == '\t')) ++at_;
      if (More() && Peek() == ';') {
        while (More() && Peek() != '\r') {
          if (!Text(Peek())) return ChunkedMalformed;
          ++at_;
        }
      }
      ChunkedOutcome end = LineEnd();
      if (end != ChunkedEnd) return end;
      if (size == 0) break;
      const size_t available = text_.size() - at_;
      const size_t run = size < available ? static_cast<size_t>(size) : available;
      body_.append(text_, at_, run);
      at_ += run;
      if (run < size) return ChunkedMore;
      end = LineEnd();
      if (end != ChunkedEnd) return end;
    }
    // Trailer fields, then the last line.
    for (;;) {
      if (!More()) return ChunkedMore;
      if (Peek() == '\r') return LineEnd();
      size_t name = 0;
      while (More() && Peek() != ':') {
        if (!Token(Peek())) return ChunkedMalformed;
        ++name;
        ++at_;
      }
      if (!More()) return ChunkedMore;
      if (name == 0) return ChunkedMalformed;
      ++at_;  // the colon
      while (More() && Peek() != '\r') {
        if (!Text(Peek())) return ChunkedMalformed;
        ++at_;
      }
      const ChunkedOutcome end = LineEnd();
      if (end != ChunkedEnd) return end;
    }
  }

  const std::string& text_;
  size_t at_ = 0;
  std::string body_;
};

// Decodes coding in steps ending at the cuts (ascending), in place or into a
// buffer of its own, up to the first outcome other than more.
Result Decode(const std::string& coding, const std::vector<size_t>& cuts, bool inPlace) {
  ChunkedDecoder decoder;
  StartChunkedDecoder(&decoder);
  Result result = {ChunkedMore, "", 0};
  std::vector<char> piece;
  std::vector<char> output;
  size_t from = 0;
  for (size_t i = 0; i <= cuts.size(); ++i) {
    const size_t end = i < cuts.size() ? cuts[i] : coding.size();
    piece.assign(coding.begin() + static_cast<std::ptrdiff_t>(from),
                 coding.begin() + static_cast<std::ptrdiff_t>(end));
    output.assign(piece.size(), 0);
    char* out = inPlace ? piece.data() : output.data();
    const ChunkedStep step = DecodeChunked(&decoder, piece.data(), piece.size(), out);
    FUZZ_CHECK(step.Consumed <= piece.size());
    FUZZ_CHECK(step.Produced <= step.Consumed);
    FUZZ_CHECK(step.Outcome != ChunkedMore || step.Consumed == piece.size());
    result.Body.append(out, step.Produced);
    result.Consumed += step.Consumed;
    result.Outcome = step.Outcome;
    if (step.Outcome != ChunkedMore) {
      // Settled: a further step uses nothing and says the same.
      const ChunkedStep again = DecodeChunked(&decoder, "0\r\n\r\n", 5, out);
      FUZZ_CHECK(again.Outcome == step.Outcome && again.Consumed == 0 && again.Produced == 0);
      break;
    }
    from = end;
  }
  return result;
}

void CheckSame(const Result& got, const Result& want) {
  FUZZ_CHECK(got.Outcome == want.Outcome);
  FUZZ_CHECK(got.Body == want.Body);
  if (want.Outcome == ChunkedEnd) FUZZ_CHECK(got.Consumed == want.Consumed);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string coding(reinterpret_cast<const char*>(data), size);
  const Result want = Model(coding).Run();

  CheckSame(Decode(coding, {}, false), want);
  CheckSame(Decode(coding, {}, true), want);
  std::vector<size_t> cuts;
  for (size_t i = 1; i < size; ++i) cuts.push_back(i);
  CheckSame(Decode(coding, cuts, true), want);
  if (size <= 512) {
    for (size_t cut = 0; cut <= size; ++cut) CheckSame(Decode(coding, {cut}, cut % 2 == 0), want);
  }
  return 0;
}
