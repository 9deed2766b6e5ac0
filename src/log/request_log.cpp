#include "log/request_log.h"

#include <atomic>
#include <cstdio>

#include "platform/platform.h"

// The extern declaration in the header gives this const external linkage; without it the name
// would be local to this file.
const char LogClosingLine[] = "Reply sent back to browser\n";

void FormatLogTime(time_t when, char* line) {
  static const char* const Weekdays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const Months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  struct tm fields;
  // The range checks keep the table indexes valid and the year at four digits at most, so 24
  // characters, the newline and the NUL fill exactly 26 bytes.
  if (!PlatformUtcTime(when, &fields) || fields.tm_wday < 0 || fields.tm_wday > 6 ||
      fields.tm_mon < 0 || fields.tm_mon > 11 || fields.tm_year + 1900 < 0 ||
      fields.tm_year + 1900 > 9999) {
    line[0] = '\n';
    line[1] = '\0';
    return;
  }
  snprintf(line, 26, "%s %s %02d %02d:%02d:%02d %04d\n", Weekdays[fields.tm_wday],
           Months[fields.tm_mon], fields.tm_mday, fields.tm_hour, fields.tm_min, fields.tm_sec,
           fields.tm_year + 1900);
}

void LogBanner(FILE* stream) {
  char stamp[32];
  FormatLogTime(time(nullptr), stamp);
  fputs("------------------------ LOG ------------------------\n", stream);
  fputs(stamp, stream);
}

void LogEvent(const char* text, FILE* stream) {
  fprintf(stream, "\t%s\n", text);
}

void LogText(const char* format, const char* text, FILE* stream) {
  // The format comes from the gateway itself and carries one "%s".
  fprintf(stream, format, text);
  fputs("\n", stream);
}

void LogError(const char* format, const char* prefix, int32_t code, FILE* stream) {
  // The format comes from the gateway itself and carries "%s" and "%ld".
  fprintf(stream, format, prefix, static_cast<long>(code));
  fputs("\n", stream);
}

namespace {
// Whether the log has failed since it last worked.
std::atomic<bool> LogFailing{false};
}  // namespace

bool LogFailureIsNew() { return !LogFailing.exchange(true); }

void LogWorked() { LogFailing.store(false); }
