#include "access_log.h"

#include <civetweb.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <ctime>
#include <cstring>
#include <string_view>

// The time stamp of the current second, formatted once per second per thread.
static const char* TimeStamp(time_t now) {
  static thread_local time_t cachedSecond = -1;
  static thread_local char cached[32];
  if (now != cachedSecond) {
    struct tm parts;
    gmtime_r(&now, &parts);
    strftime(cached, sizeof cached, "%Y-%m-%dT%H:%M:%SZ", &parts);
    cachedSecond = now;
  }
  return cached;
}

// Appends pieces to a line, dropping what does not fit.
struct LineSink {
  char* Dest;
  size_t Capacity;
  size_t Length;
};

static void Append(LineSink* sink, std::string_view piece) {
  const size_t room = sink->Capacity - sink->Length;
  const size_t n = piece.size() < room ? piece.size() : room;
  memcpy(sink->Dest + sink->Length, piece.data(), n);
  sink->Length += n;
}

// Appends the decimal digits of value, at least minDigits of them.
static void AppendNumber(LineSink* sink, uint64_t value, int minDigits = 1) {
  char digits[24];
  char* end = digits + sizeof digits;
  char* p = end;
  do {
    *--p = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0 || end - p < minDigits);
  Append(sink, std::string_view(p, static_cast<size_t>(end - p)));
}

void WriteAccessLine(const HostRequest& request, unsigned status) {
  timespec wall;
  timespec end;
  clock_gettime(CLOCK_REALTIME, &wall);
  clock_gettime(CLOCK_MONOTONIC, &end);
  const int64_t nanoseconds = (static_cast<int64_t>(end.tv_sec) - request.Start.tv_sec) * 1000000000 +
                              (end.tv_nsec - request.Start.tv_nsec);
  const uint64_t micros = nanoseconds > 0 ? static_cast<uint64_t>(nanoseconds + 500) / 1000 : 0;
  const mg_request_info* info = request.Info;
  const char* uri = info->request_uri != nullptr ? info->request_uri : "-";
  // Formatted by hand: printf with a floating-point field is most of the
  // host's own time in a short request.
  LineSink sink = {CurrentThreadScratch()->Line, sizeof CurrentThreadScratch()->Line - 1, 0};
  Append(&sink, TimeStamp(wall.tv_sec));
  Append(&sink, " ");
  Append(&sink, info->remote_addr);
  Append(&sink, ":");
  AppendNumber(&sink, static_cast<uint64_t>(info->remote_port));
  Append(&sink, " ");
  Append(&sink, info->request_method);
  Append(&sink, " ");
  Append(&sink, std::string_view(uri, strnlen(uri, kMaxRequestHead)));
  if (info->query_string != nullptr) {
    Append(&sink, "?");
    Append(&sink, info->query_string);
  }
  Append(&sink, " ");
  AppendNumber(&sink, status);
  Append(&sink, " ");
  AppendNumber(&sink, request.BytesWritten);
  Append(&sink, " ");
  AppendNumber(&sink, micros / 1000);
  Append(&sink, ".");
  AppendNumber(&sink, micros % 1000, 3);
  Append(&sink, "ms");
  // The capacity keeps a byte for the end of the line.
  sink.Dest[sink.Length++] = '\n';

  const char* p = sink.Dest;
  size_t left = sink.Length;
  while (left > 0) {
    const ssize_t written = write(STDERR_FILENO, p, left);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    p += written;
    left -= static_cast<size_t>(written);
  }
}
