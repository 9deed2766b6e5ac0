#include <cstring>

#include "common/text.h"
#include "request/forward_request.h"

// Reads a number as "%ld" reads it into *value. Returns false, leaving *value
// alone, when the number does not fit in 32 bits.
static bool ScanNumber(const char* text, int32_t* value) {
  int64_t number = 0;
  bool overflow = false;
  if (!ScanDecimal(text, &number, &overflow)) return true;
  if (overflow || number > INT32_MAX || number < INT32_MIN) return false;
  *value = static_cast<int32_t>(number);
  return true;
}

// Finds the end of the reply header ("\r\n\r\n"), the status code after the
// header's first blank or control byte, and the Content-Length. Each output
// stays 0 when its item is absent. A Content-Length too large for 32 bits
// reads as -1. The text is restored before the call returns.
void ForwardRequest::ScanReplyHeader(char* text, int32_t* headerLength, int32_t* status,
                                     int32_t* contentLength) {
  *headerLength = 0;
  *status = 0;
  *contentLength = 0;
  char* end = strstr(text, "\r\n\r\n");
  if (end == nullptr) return;
  *headerLength = static_cast<int32_t>(end - text) + 4;
  *end = '\0';

  const char* position = text;
  while (*position != '\0' && static_cast<unsigned char>(*position) > 32) ++position;
  ScanNumber(position, status);

  // A length beyond 32 bits reads as -1, which the exchange refuses.
  const char* field = FindNoCase(text, "\nContent-Length:");
  if (field != nullptr && !ScanNumber(field + 16, contentLength)) *contentLength = -1;

  *end = '\r';
}
