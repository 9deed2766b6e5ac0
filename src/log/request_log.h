// Writers of the request log: one block of lines per request.
#ifndef DRALIN_LOG_REQUEST_LOG_H
#define DRALIN_LOG_REQUEST_LOG_H

#include <cstdint>
#include <cstdio>
#include <ctime>

// The banner line, then the UTC time stamp line; one flush.
void LogBanner(FILE* stream);
// "\t" text "\n", flushed.
void LogEvent(const char* text, FILE* stream);
// format filled with prefix ("%s") and code ("%ld"), then "\n", flushed.
void LogError(const char* format, const char* prefix, int32_t code, FILE* stream);
// format filled with text ("%s"), then "\n", flushed.
void LogText(const char* format, const char* text, FILE* stream);
// The time stamp line for when, such as "Fri Aug 04 09:05:07 2000\n", into
// line (at least 26 bytes); "\n" alone when the time cannot be converted.
void FormatLogTime(time_t when, char* line);

extern const char LogClosingLine[];  // "Reply sent back to browser\n"

#endif
