// The platform layer on Windows: the profile reader of the system, Windows
// Sockets 1.1 (started by the module at load), GetTickCount64 and gmtime_s.
// The request log's stream is in log_win32.cpp.
#include <winsock2.h>
#include <windows.h>

#include <cstring>
#include <ctime>

#include "platform/platform.h"

const int32_t PlatformWouldBlock = WSAEWOULDBLOCK;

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

// gethostbyname keeps its result per thread in Windows Sockets, so it is
// reentrant across the web server's threads.
bool PlatformResolveIPv4(const char* name, uint32_t* address) {
  const struct hostent* entry = gethostbyname(name);
  if (entry == nullptr || entry->h_addrtype != AF_INET || entry->h_length != 4 ||
      entry->h_addr_list == nullptr || entry->h_addr_list[0] == nullptr) {
    return false;
  }
  struct in_addr first;
  memcpy(&first, entry->h_addr_list[0], sizeof first);
  *address = ntohl(first.s_addr);
  return true;
}

void PlatformSocketsStart() {
  WSADATA data;
  WSAStartup(0x0101, &data);
}

void PlatformSocketsStop() { WSACleanup(); }

PlatformSocket PlatformSocketOpen() {
  const SOCKET handle = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (handle == INVALID_SOCKET) return PlatformInvalidSocket;
  return static_cast<PlatformSocket>(handle);
}

int PlatformSocketConnect(PlatformSocket socket, uint32_t address, uint16_t port) {
  struct sockaddr_in target;
  memset(&target, 0, sizeof target);
  target.sin_family = AF_INET;
  target.sin_port = htons(port);
  target.sin_addr.s_addr = htonl(address);
  const int result = connect(static_cast<SOCKET>(socket),
                             reinterpret_cast<const struct sockaddr*>(&target), sizeof target);
  return result == 0 ? 0 : -1;
}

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

bool PlatformSocketWaitReadable(PlatformSocket socket, int32_t milliseconds) {
  const int saved = WSAGetLastError();
  const int64_t deadline = PlatformMonotonicMilliseconds() + (milliseconds > 0 ? milliseconds : 0);
  bool readable = true;
  for (;;) {
    const int64_t left = deadline - PlatformMonotonicMilliseconds();
    fd_set readSet;
    fd_set failSet;
    FD_ZERO(&readSet);
    FD_ZERO(&failSet);
    FD_SET(static_cast<SOCKET>(socket), &readSet);
    FD_SET(static_cast<SOCKET>(socket), &failSet);
    struct timeval wait;
    wait.tv_sec = left > 0 ? static_cast<long>(left / 1000) : 0;
    wait.tv_usec = left > 0 ? static_cast<long>((left % 1000) * 1000) : 0;
    const int ready = select(0, &readSet, nullptr, &failSet, &wait);
    if (ready > 0) break;
    if (ready == 0) {
      readable = false;
      break;
    }
    if (WSAGetLastError() != WSAEINTR) break;  // let the receive report the failure
  }
  WSASetLastError(saved);
  return readable;
}

void PlatformSocketClose(PlatformSocket socket) {
  const int saved = WSAGetLastError();
  closesocket(static_cast<SOCKET>(socket));
  WSASetLastError(saved);
}

int32_t PlatformSocketError() { return WSAGetLastError(); }

int64_t PlatformMonotonicMilliseconds() { return static_cast<int64_t>(GetTickCount64()); }

bool PlatformUtcTime(time_t when, struct tm* fields) { return gmtime_s(fields, &when) == 0; }
