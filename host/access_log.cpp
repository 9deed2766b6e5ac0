#include "access_log.h"

#include <civetweb.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>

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

void WriteAccessLine(const HostRequest& request, unsigned status) {
  timespec wall;
  timespec end;
  clock_gettime(CLOCK_REALTIME, &wall);
  clock_gettime(CLOCK_MONOTONIC, &end);
  const double ms = static_cast<double>(end.tv_sec - request.Start.tv_sec) * 1e3 +
                    static_cast<double>(end.tv_nsec - request.Start.tv_nsec) / 1e6;
  const mg_request_info* info = request.Info;
  const char* query = info->query_string;
  char* line = CurrentThreadScratch()->Line;
  const size_t capacity = sizeof CurrentThreadScratch()->Line;
  int n = snprintf(
      line, capacity, "%s %s:%d %s %.*s%s%s %u %" PRIu64 " %.3fms\n", TimeStamp(wall.tv_sec),
      info->remote_addr, info->remote_port, info->request_method, static_cast<int>(kMaxRequestHead),
      info->request_uri != nullptr ? info->request_uri : "-", query != nullptr ? "?" : "",
      query != nullptr ? query : "", status, request.BytesWritten, ms);
  if (n < 0) return;
  if (static_cast<size_t>(n) >= capacity) {
    n = static_cast<int>(capacity - 1);
    line[n - 1] = '\n';
  }
  const char* p = line;
  size_t left = static_cast<size_t>(n);
  while (left > 0) {
    const ssize_t written = write(STDERR_FILENO, p, left);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    p += written;
    left -= static_cast<size_t>(written);
  }
}
