// The platform layer on POSIX systems: BSD sockets, getaddrinfo, poll,
// clock_gettime, gmtime_r and stdio streams in append mode.
#include "platform/platform.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/socket_address.h"

const int32_t PlatformWouldBlock = EAGAIN;
const int32_t PlatformTimedOut = ETIMEDOUT;

bool PlatformResolve(const char* name, PlatformAddress* address) {
  memset(address, 0, sizeof *address);
  // An address literal needs no resolver (which would also look at its own
  // configuration files on every call).
  if (inet_pton(AF_INET, name, address->Bytes) == 1) {
    address->Family = PlatformIPv4;
    return true;
  }
  if (inet_pton(AF_INET6, name, address->Bytes) == 1) {
    address->Family = PlatformIPv6;
    return true;
  }
  return LookUpAddress(name, address);
}

// Sockets need no start-up here.
void PlatformSocketsStart() {}
void PlatformSocketsStop() {}

// Non-blocking from the start: every send and receive asks not to block
// anyway, and the connect needs no switch of the mode and back.
PlatformSocket PlatformSocketOpen(uint8_t family) {
  const int domain = family == PlatformIPv6 ? AF_INET6 : AF_INET;
  const int descriptor = socket(domain, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
  if (descriptor < 0) return PlatformInvalidSocket;
  return descriptor;
}

namespace {

// Polls for events until they hold or milliseconds have passed, resuming
// after a signal. Returns the events that hold (errors and hang-ups count as
// all of them), 0 on time-out, -1 when poll itself fails.
int PollFor(int descriptor, short events, int32_t milliseconds) {
  const int64_t deadline = PlatformMonotonicMilliseconds() + (milliseconds > 0 ? milliseconds : 0);
  struct pollfd watched;
  watched.fd = descriptor;
  watched.events = events;
  for (;;) {
    const int64_t left = deadline - PlatformMonotonicMilliseconds();
    watched.revents = 0;
    const int ready = poll(&watched, 1, left > 0 ? static_cast<int>(left) : 0);
    if (ready > 0) {
      if ((watched.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) return events;
      return watched.revents & events;
    }
    if (ready == 0) return 0;
    if (errno != EINTR) return -1;
  }
}

}  // namespace

// The connection is made on a non-blocking descriptor, so that the wait for
// it has a bound; a descriptor switched for it is switched back afterwards.
int PlatformSocketConnect(PlatformSocket socket, const PlatformAddress& address, uint16_t port,
                          int32_t milliseconds) {
  const int descriptor = static_cast<int>(socket);
  struct sockaddr_storage target;
  const socklen_t targetSize = static_cast<socklen_t>(FillSocketAddress(address, port, &target));
  const int flags = fcntl(descriptor, F_GETFL);
  if (flags < 0) return -1;
  const bool switched = (flags & O_NONBLOCK) == 0;
  if (switched && fcntl(descriptor, F_SETFL, flags | O_NONBLOCK) != 0) return -1;
  int result = 0;
  if (connect(descriptor, reinterpret_cast<struct sockaddr*>(&target), targetSize) != 0) {
    result = -1;
    // In progress (or interrupted, which goes on the same way): wait for the
    // outcome instead of calling connect again.
    if (errno == EINPROGRESS || errno == EINTR) {
      const int ready = PollFor(descriptor, POLLOUT, milliseconds);
      int failure = 0;
      socklen_t size = sizeof failure;
      if (ready == 0) {
        errno = ETIMEDOUT;
      } else if (ready > 0 &&
                 getsockopt(descriptor, SOL_SOCKET, SO_ERROR, &failure, &size) == 0) {
        if (failure == 0) result = 0;
        else errno = failure;
      }
    }
  }
  if (switched) {
    const int saved = errno;
    fcntl(descriptor, F_SETFL, flags);
    errno = saved;
  }
  return result;
}

int32_t PlatformSocketSend(PlatformSocket socket, const void* data, int32_t length) {
  // MSG_NOSIGNAL keeps a peer that has gone from raising SIGPIPE in the web
  // server's process.
  ssize_t sent;
  do {
    sent = send(static_cast<int>(socket), data, static_cast<size_t>(length),
                MSG_NOSIGNAL | MSG_DONTWAIT);
  } while (sent < 0 && errno == EINTR);
  return sent < 0 ? -1 : static_cast<int32_t>(sent);
}

int32_t PlatformSocketReceive(PlatformSocket socket, void* buffer, int32_t size) {
  ssize_t received;
  do {
    received = recv(static_cast<int>(socket), buffer, static_cast<size_t>(size), MSG_DONTWAIT);
  } while (received < 0 && errno == EINTR);
  return received < 0 ? -1 : static_cast<int32_t>(received);
}

// Every send and receive here asks not to block (MSG_DONTWAIT), so the
// socket itself never needs switching, and the two system calls per switch
// are saved.
bool PlatformSocketSetNonBlocking(PlatformSocket, bool) { return true; }

uint32_t PlatformSocketWait(PlatformSocket socket, uint32_t events, int32_t milliseconds) {
  const int saved = errno;
  short watched = 0;
  if ((events & PlatformSocketReadable) != 0) watched |= POLLIN;
  if ((events & PlatformSocketWritable) != 0) watched |= POLLOUT;
  const int ready = PollFor(static_cast<int>(socket), watched, milliseconds);
  errno = saved;
  if (ready < 0) return events;  // let the next call report the failure
  uint32_t found = 0;
  if ((ready & POLLIN) != 0) found |= PlatformSocketReadable;
  if ((ready & POLLOUT) != 0) found |= PlatformSocketWritable;
  return found;
}

void PlatformSocketClose(PlatformSocket socket) {
  const int saved = errno;
  close(static_cast<int>(socket));
  errno = saved;
}

int32_t PlatformSocketError() { return errno; }

int64_t PlatformMonotonicMilliseconds() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

bool PlatformUtcTime(time_t when, struct tm* fields) { return gmtime_r(&when, fields) != nullptr; }

static int64_t Nanoseconds(const struct timespec& time) {
  return static_cast<int64_t>(time.tv_sec) * 1000000000 + time.tv_nsec;
}

bool PlatformFileStampOf(const char* path, PlatformFileStamp* stamp) {
  struct stat info;
  if (stat(path, &info) != 0 || !S_ISREG(info.st_mode)) return false;
  stamp->Volume = static_cast<uint64_t>(info.st_dev);
  stamp->File = static_cast<uint64_t>(info.st_ino);
  stamp->Size = static_cast<uint64_t>(info.st_size);
  stamp->Written = Nanoseconds(info.st_mtim);
  stamp->Changed = Nanoseconds(info.st_ctim);
  return true;
}

int64_t PlatformCalendarNanoseconds() {
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  return Nanoseconds(now);
}

// "a" opens with O_APPEND: the one write at the close lands at the file's
// end at that moment, so concurrent requests' blocks never overwrite each
// other; the stream's buffer is larger than any block, so that a block is
// one write.
// Only a regular file, and never through a symbolic link: a link planted
// under the log's name must not make the module create or append to a file
// elsewhere. O_NONBLOCK keeps a FIFO under that name from holding the
// request until a reader comes (it fails, or is refused as not regular).
// Larger than any request's block of log lines.
static const size_t LogBlockSize = 65536;

FILE* PlatformLogOpen(const char* path) {
  const int descriptor = open(path,
                              O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY |
                                  O_CLOEXEC,
                              0666);
  if (descriptor < 0) return nullptr;
  struct stat info;
  if (fstat(descriptor, &info) != 0 || !S_ISREG(info.st_mode)) {
    close(descriptor);
    return nullptr;
  }
  fcntl(descriptor, F_SETFL, O_APPEND);  // blocking again
  FILE* stream = fdopen(descriptor, "a");
  if (stream == nullptr) {
    close(descriptor);
    return nullptr;
  }
  setvbuf(stream, nullptr, _IOFBF, LogBlockSize);
  return stream;
}

bool PlatformLogClose(FILE* stream) {
  const bool written = ferror(stream) == 0;
  return fclose(stream) == 0 && written;
}
