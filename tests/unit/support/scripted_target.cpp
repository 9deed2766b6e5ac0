/*
 * Plays one script of steps against each client that connects, so that a test decides what a
 * server sends, when it stays silent and how it closes. The constructor binds and listens, then
 * starts an acceptor thread, which gives each accepted socket a thread of its own running Play.
 * That thread gathers the received bytes locally and stores them in received_ only when its script
 * is over, so Received is complete after Finish. mutex_ guards players_ and received_, while two
 * atomic flags end the waits: finishing_ stops the accepting once nobody is waiting, and
 * stopping_, set by the destructor, also cuts scripts short.
 */
#include "support/scripted_target.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

namespace {

using Clock = std::chrono::steady_clock;

// Every wait of the target is cut into slices of this many milliseconds, so
// that it notices a stop request soon.
const int SliceMilliseconds = 20;
// The longest that the target waits for a connection.
const int AcceptMilliseconds = 10000;

int64_t MillisecondsSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Returns a socket that is bound but not yet listening, which the caller owns, or -1. The port is
// written only on success.
int BoundSocket(uint16_t* port, bool ipv6) {
  const int s = socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return -1;
  sockaddr_storage address;
  // The zeroed address asks for port 0, at which bind picks a free port; getsockname below reads
  // back which one it was.
  memset(&address, 0, sizeof address);
  socklen_t size = 0;
  if (ipv6) {
    auto* six = reinterpret_cast<sockaddr_in6*>(&address);
    six->sin6_family = AF_INET6;
    six->sin6_addr = in6addr_loopback;
    size = sizeof *six;
  } else {
    auto* four = reinterpret_cast<sockaddr_in*>(&address);
    four->sin_family = AF_INET;
    four->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    size = sizeof *four;
  }
  if (bind(s, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
      getsockname(s, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    close(s);
    return -1;
  }
  *port = ntohs(ipv6 ? reinterpret_cast<sockaddr_in6*>(&address)->sin6_port
                     : reinterpret_cast<sockaddr_in*>(&address)->sin_port);
  return s;
}

// Waits at most milliseconds for the socket to become readable.
bool Readable(int s, int milliseconds) {
  // A hangup or an error also makes poll return more than 0, so a closed connection counts as
  // readable and the recv that follows tells the difference.
  pollfd watched = {s, POLLIN, 0};
  return poll(&watched, 1, milliseconds) > 0;
}

// The Content-Length of a request header, or 0.
size_t RequestBodyLength(const std::string& header) {
  std::string lower;
  for (const char c : header) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 0x20 : c);
  // The leading line break ties the match to the start of a header line. The 17 below is the
  // length of this search text, and strtoul skips the space after the colon and stops at the
  // line's end.
  const size_t field = lower.find("\r\ncontent-length:");
  if (field == std::string::npos) return 0;
  return static_cast<size_t>(strtoul(lower.c_str() + field + 17, nullptr, 10));
}

}  // namespace

TargetStep ReadRequest(int milliseconds) { return {TargetStep::ReadRequest, "", milliseconds}; }
TargetStep ReadHead(int milliseconds) { return {TargetStep::ReadHead, "", milliseconds}; }
TargetStep CloseUnread() { return {TargetStep::CloseUnread, "", 0}; }
TargetStep ShutdownWrite() { return {TargetStep::ShutdownWrite, "", 0}; }
TargetStep SendBytes(std::string bytes) { return {TargetStep::Send, std::move(bytes), 0}; }
TargetStep Pause(int milliseconds) { return {TargetStep::Pause, "", milliseconds}; }
TargetStep WaitForClose(int milliseconds) { return {TargetStep::WaitForClose, "", milliseconds}; }
TargetStep CloseConnection() { return {TargetStep::Close, "", 0}; }
TargetStep ResetConnection() { return {TargetStep::Reset, "", 0}; }

ScriptedTarget::ScriptedTarget(std::vector<TargetStep> script, int connections, bool ipv6)
    : script_(std::move(script)) {
  // The thread starts here in the body, not in the initializer list, because mutex_ and the
  // vectors it uses are declared after acceptor_ and would not exist yet. When binding or
  // listening fails, no thread starts and Finish has nothing to join.
  listener_ = BoundSocket(&port_, ipv6);
  if (listener_ >= 0 && listen(listener_, 16) != 0) {
    close(listener_);
    listener_ = -1;
  }
  if (listener_ >= 0) acceptor_ = std::thread(&ScriptedTarget::AcceptLoop, this, connections);
}

ScriptedTarget::~ScriptedTarget() {
  // Set before Finish, so that a script in a long wait ends after about one slice. The listener is
  // closed only when no thread can use it any more.
  stopping_ = true;
  Finish();
  if (listener_ >= 0) close(listener_);
}

void ScriptedTarget::AcceptLoop(int connections) {
  const Clock::time_point start = Clock::now();
  for (int accepted = 0; accepted < connections && !stopping_;) {
    // Read before the poll: when it is true, the poll that finds nobody waiting surely ran after
    // Finish was called, so no connection made before that call is missed.
    const bool last = finishing_;
    if (!Readable(listener_, last ? 0 : SliceMilliseconds)) {
      if (last || MillisecondsSince(start) > AcceptMilliseconds) break;
      continue;
    }
    const int s = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (s < 0) continue;
    ++accepted;
    // The slot and the thread are added under one lock. Play gets an index, not a reference,
    // because a later emplace_back may move the strings.
    std::lock_guard<std::mutex> lock(mutex_);
    received_.emplace_back();
    players_.emplace_back(&ScriptedTarget::Play, this, s, received_.size() - 1);
  }
}

void ScriptedTarget::Play(int s, size_t index) {
  std::string got;
  // Takes what has arrived within milliseconds; false once the client has
  // closed its side.
  const auto take = [&](int milliseconds) {
    // Silence is not an end: true here means only that the client has not closed.
    if (!Readable(s, milliseconds)) return true;
    char chunk[4096];
    const ssize_t n = recv(s, chunk, sizeof chunk, MSG_DONTWAIT);
    if (n > 0) got.append(chunk, static_cast<size_t>(n));
    return n > 0 || (n < 0 && errno == EAGAIN);
  };
  bool open = true;
  for (const TargetStep& step : script_) {
    if (!open || stopping_) break;
    const Clock::time_point start = Clock::now();
    switch (step.What) {
      case TargetStep::ReadRequest: {
        bool more = true;
        while (more && !stopping_ && MillisecondsSince(start) < step.Milliseconds) {
          // The body counts as well: "POST / HTTP/1.1" and "Content-Length: 5" put the blank
          // line's search text at 34, so the request is complete at 34 + 4 + 5 = 43 bytes.
          const size_t end = got.find("\r\n\r\n");
          if (end != std::string::npos &&
              got.size() >= end + 4 + RequestBodyLength(got.substr(0, end + 2))) {
            break;
          }
          more = take(SliceMilliseconds);
        }
        break;
      }
      case TargetStep::ReadHead:
        while (!stopping_ && MillisecondsSince(start) < step.Milliseconds &&
               got.find("\r\n\r\n") == std::string::npos && take(SliceMilliseconds)) {
        }
        break;
      case TargetStep::ShutdownWrite:
        shutdown(s, SHUT_WR);
        break;
      case TargetStep::CloseUnread:
        close(s);
        open = false;
        break;
      case TargetStep::Send:
        // Without MSG_NOSIGNAL, sending to a client that has already gone would raise SIGPIPE and
        // end the whole test program.
        send(s, step.Bytes.data(), step.Bytes.size(), MSG_NOSIGNAL);
        break;
      case TargetStep::Pause:
        while (!stopping_ && MillisecondsSince(start) < step.Milliseconds) {
          // The last slice is shortened to what is left: a pause of 50 sleeps about 20, 20 and 10.
          std::this_thread::sleep_for(std::chrono::milliseconds(
              std::min<int64_t>(SliceMilliseconds, step.Milliseconds - MillisecondsSince(start))));
        }
        break;
      case TargetStep::WaitForClose:
        while (!stopping_ && MillisecondsSince(start) < step.Milliseconds &&
               take(SliceMilliseconds)) {
        }
        break;
      case TargetStep::Close:
      case TargetStep::Reset: {
        // take(0) is also true when nothing is there, so the second condition is what ends the
        // loop on a quiet connection.
        while (take(0) && Readable(s, 0)) {
        }
        if (step.What == TargetStep::Reset) {
          // Lingering switched on with a time of zero makes close send a reset instead of a FIN.
          const linger abrupt = {1, 0};
          setsockopt(s, SOL_SOCKET, SO_LINGER, &abrupt, sizeof abrupt);
        }
        close(s);
        open = false;
        break;
      }
    }
  }
  if (open) {
    // Unread bytes would turn the close into a reset: take them first.
    while (take(0) && Readable(s, 0)) {
    }
    close(s);
  }
  std::lock_guard<std::mutex> lock(mutex_);
  received_[index] = got;
}

void ScriptedTarget::Finish() {
  finishing_ = true;
  // The acceptor goes first, since it alone adds players. They are joined outside the lock because
  // each takes mutex_ as its last act, and holding it here would deadlock. A second call finds
  // nothing to join.
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::thread> players;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    players.swap(players_);
  }
  for (std::thread& player : players) player.join();
}

std::string ScriptedTarget::Received(size_t connection) {
  std::lock_guard<std::mutex> lock(mutex_);
  return connection < received_.size() ? received_[connection] : std::string();
}

size_t ScriptedTarget::Accepted() {
  std::lock_guard<std::mutex> lock(mutex_);
  return received_.size();
}

uint16_t RefusedLoopbackPort() {
  // Bound once and kept for the whole program, never listening: no other
  // server can take the port, and every connection to it is refused.
  static uint16_t port = 0;
  // A static local is initialized once even when several threads call, and BoundSocket fills port
  // during that initialization. The descriptor is never closed, which keeps the port taken.
  static const int held = BoundSocket(&port, false);
  (void)held;
  return port;
}
