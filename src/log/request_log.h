// Writers of the request log: one block of lines per request.
#ifndef DRALIN_LOG_REQUEST_LOG_H
#define DRALIN_LOG_REQUEST_LOG_H

#include <cstdint>
#include <cstdio>
#include <ctime>

// The writers add to the request's block, which reaches the file whole when
// the stream closes (PlatformLogClose), never interleaved with another's.
// The banner line, then the UTC time stamp line.
void LogBanner(FILE* stream);
// "\t" text "\n".
void LogEvent(const char* text, FILE* stream);
// format filled with prefix ("%s") and code ("%ld"), then "\n".
void LogError(const char* format, const char* prefix, int32_t code, FILE* stream);
// format filled with text ("%s"), then "\n".
void LogText(const char* format, const char* text, FILE* stream);
// The time stamp line for when, such as "Fri Aug 04 09:05:07 2000\n", into
// line (at least 26 bytes); "\n" alone when the time cannot be converted.
void FormatLogTime(time_t when, char* line);

// Whether a failure to open or write the log is the first since it last
// worked, so that each spell of failures is told once; LogWorked ends one.
bool LogFailureIsNew();
void LogWorked();

extern const char LogClosingLine[];  // "Reply sent back to browser\n"

#endif
