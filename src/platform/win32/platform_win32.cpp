// The platform layer on Windows: the profile reader of the system, Windows
// Sockets 1.1 (started by the module at load), GetTickCount64 and gmtime_s.
// The request log's stream is in log_win32.cpp.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <cstring>
#include <ctime>

#include "platform/platform.h"
#include "platform/socket_address.h"

const int32_t PlatformWouldBlock = WSAEWOULDBLOCK;
const int32_t PlatformTimedOut = WSAETIMEDOUT;

uint32_t PlatformProfileString(const char* section, const char* key, const char* defaultText,
                               char* buffer, uint32_t size, const char* path) {
  return GetPrivateProfileStringA(section, key, defaultText, buffer, size, path);
}

// The system's reader gives 0 for a present empty value on some versions and
// the default on others (Wine); look at the text first so that an empty value
// always gives the default, as the interface promises.
uint32_t PlatformProfileInt(const char* section, const char* key, int32_t defaultValue,
                            const char* path) {
  char probe[2];
  if (GetPrivateProfileStringA(section, key, "", probe, sizeof probe, path) == 0) {
    return static_cast<uint32_t>(defaultValue);
  }
  return GetPrivateProfileIntA(section, key, defaultValue, path);
}

// getaddrinfo is reentrant; a literal is converted without the resolver.
bool PlatformResolve(const char* name, PlatformAddress* address) {
  return LookUpAddress(name, address);
}

void PlatformSocketsStart() {
  WSADATA data;
  WSAStartup(0x0101, &data);
}

void PlatformSocketsStop() { WSACleanup(); }

PlatformSocket PlatformSocketOpen(uint8_t family) {
  const SOCKET handle = socket(family == PlatformIPv6 ? AF_INET6 : AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (handle == INVALID_SOCKET) return PlatformInvalidSocket;
  return static_cast<PlatformSocket>(handle);
}

namespace {

// Waits with select until one of the sets holds or milliseconds have passed,
// resuming after an interruption. Returns select's count, 0 on time-out.
int SelectFor(SOCKET handle, bool read, bool write, int32_t milliseconds, fd_set* readSet,
              fd_set* writeSet, fd_set* failSet) {
  const int64_t deadline = PlatformMonotonicMilliseconds() + (milliseconds > 0 ? milliseconds : 0);
  for (;;) {
    const int64_t left = deadline - PlatformMonotonicMilliseconds();
    FD_ZERO(readSet);
    FD_ZERO(writeSet);
    FD_ZERO(failSet);
    if (read) FD_SET(handle, readSet);
    if (write) FD_SET(handle, writeSet);
    FD_SET(handle, failSet);
    struct timeval wait;
    wait.tv_sec = left > 0 ? static_cast<long>(left / 1000) : 0;
    wait.tv_usec = left > 0 ? static_cast<long>((left % 1000) * 1000) : 0;
    const int ready = select(0, readSet, writeSet, failSet, &wait);
    if (ready >= 0 || WSAGetLastError() != WSAEINTR) return ready;
  }
}

}  // namespace

// The connection is made in non-blocking mode, so that the wait for it has a
// bound; a failed attempt shows in the failure set, its reason in SO_ERROR.
int PlatformSocketConnect(PlatformSocket socket, const PlatformAddress& address, uint16_t port,
                          int32_t milliseconds) {
  const SOCKET handle = static_cast<SOCKET>(socket);
  struct sockaddr_storage target;
  const int targetSize = static_cast<int>(FillSocketAddress(address, port, &target));
  u_long mode = 1;
  if (ioctlsocket(handle, FIONBIO, &mode) != 0) return -1;
  int result = 0;
  if (connect(handle, reinterpret_cast<const struct sockaddr*>(&target), targetSize) != 0) {
    result = -1;
    if (WSAGetLastError() == WSAEWOULDBLOCK) {
      fd_set readSet, writeSet, failSet;
      const int ready = SelectFor(handle, false, true, milliseconds, &readSet, &writeSet, &failSet);
      if (ready == 0) {
        WSASetLastError(WSAETIMEDOUT);
      } else if (ready > 0 && FD_ISSET(handle, &writeSet)) {
        result = 0;
      } else if (ready > 0) {
        int failure = 0;
        int size = sizeof failure;
        getsockopt(handle, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&failure), &size);
        WSASetLastError(failure != 0 ? failure : WSAECONNREFUSED);
      }
    }
  }
  const int saved = WSAGetLastError();
  mode = 0;
  ioctlsocket(handle, FIONBIO, &mode);
  WSASetLastError(saved);
  return result;
}

// Does not block once the exchange has switched the socket to non-blocking.
int32_t PlatformSocketSend(PlatformSocket socket, const void* data, int32_t length) {
  const int sent = send(static_cast<SOCKET>(socket), static_cast<const char*>(data), length, 0);
  return sent == SOCKET_ERROR ? -1 : sent;
}

// Windows Sockets has no per-call "don't wait": the exchange switches the
// socket to non-blocking mode (FIONBIO) before it receives.
int32_t PlatformSocketReceive(PlatformSocket socket, void* buffer, int32_t size) {
  const int received = recv(static_cast<SOCKET>(socket), static_cast<char*>(buffer), size, 0);
  return received == SOCKET_ERROR ? -1 : received;
}

bool PlatformSocketSetNonBlocking(PlatformSocket socket, bool nonBlocking) {
  const int saved = WSAGetLastError();
  u_long mode = nonBlocking ? 1 : 0;
  const bool switched = ioctlsocket(static_cast<SOCKET>(socket), FIONBIO, &mode) == 0;
  WSASetLastError(saved);
  return switched;
}

uint32_t PlatformSocketWait(PlatformSocket socket, uint32_t events, int32_t milliseconds) {
  const int saved = WSAGetLastError();
  const SOCKET handle = static_cast<SOCKET>(socket);
  fd_set readSet, writeSet, failSet;
  const int ready = SelectFor(handle, (events & PlatformSocketReadable) != 0,
                              (events & PlatformSocketWritable) != 0, milliseconds, &readSet,
                              &writeSet, &failSet);
  WSASetLastError(saved);
  if (ready < 0 || (ready > 0 && FD_ISSET(handle, &failSet))) return events;
  uint32_t found = 0;
  if (ready > 0 && FD_ISSET(handle, &readSet)) found |= PlatformSocketReadable;
  if (ready > 0 && FD_ISSET(handle, &writeSet)) found |= PlatformSocketWritable;
  return found;
}

void PlatformSocketClose(PlatformSocket socket) {
  const int saved = WSAGetLastError();
  closesocket(static_cast<SOCKET>(socket));
  WSASetLastError(saved);
}

int32_t PlatformSocketError() { return WSAGetLastError(); }

int64_t PlatformMonotonicMilliseconds() { return static_cast<int64_t>(GetTickCount64()); }

bool PlatformUtcTime(time_t when, struct tm* fields) { return gmtime_s(fields, &when) == 0; }

// A file time (100 ns steps since 1601) in nanoseconds since 1970.
static int64_t Nanoseconds(int64_t fileTime) {
  return (fileTime - 116444736000000000LL) * 100;
}

// The handle asks for attributes only, shares everything and opens no
// directory (that needs FILE_FLAG_BACKUP_SEMANTICS).
bool PlatformFileStampOf(const char* path, PlatformFileStamp* stamp) {
  HANDLE file = CreateFileA(path, FILE_READ_ATTRIBUTES,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  BY_HANDLE_FILE_INFORMATION info;
  FILE_BASIC_INFO times;
  const bool known = GetFileType(file) == FILE_TYPE_DISK && GetFileInformationByHandle(file, &info) &&
                     GetFileInformationByHandleEx(file, FileBasicInfo, &times, sizeof times);
  CloseHandle(file);
  if (!known || (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return false;
  stamp->Volume = info.dwVolumeSerialNumber;
  stamp->File = (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  stamp->Size = (static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  stamp->Written = Nanoseconds(times.LastWriteTime.QuadPart);
  stamp->Changed = Nanoseconds(times.ChangeTime.QuadPart);
  return true;
}

int64_t PlatformCalendarNanoseconds() {
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  return Nanoseconds((static_cast<int64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime);
}
