// A target server on loopback that plays a script: it listens on 127.0.0.1
// at a port of the system's choosing, accepts connections, records every
// byte it receives on each, and answers with chunks, pauses, an early close,
// a reset or silence, as the test says.
#ifndef DRALIN_TESTS_UNIT_SUPPORT_SCRIPTED_TARGET_H
#define DRALIN_TESTS_UNIT_SUPPORT_SCRIPTED_TARGET_H

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct TargetStep {
  enum Kind { ReadRequest, ReadHead, Send, Pause, WaitForClose, Close, Reset, CloseUnread, ShutdownWrite };
  Kind What;
  std::string Bytes;
  int Milliseconds;
};

// Reads one HTTP request: up to the blank line, then as many bytes as its
// Content-Length says; at most milliseconds.
TargetStep ReadRequest(int milliseconds = 2000);
// Reads up to the request's blank line (and whatever came with it), at most
// milliseconds: the body is left unread.
TargetStep ReadHead(int milliseconds = 2000);
// Sends the bytes in one call.
TargetStep SendBytes(std::string bytes);
TargetStep Pause(int milliseconds);
// Sends nothing until the client closes its side, at most milliseconds.
TargetStep WaitForClose(int milliseconds = 5000);
// Closes the connection in the ordinary way (FIN).
TargetStep CloseConnection();
// Closes with SO_LINGER 0, so that the client sees a reset.
TargetStep ResetConnection();
// Ends the target's side (FIN) and reads no more: the connection stays
// open for the client's bytes, which are left unread.
TargetStep ShutdownWrite();
// Closes at once, bytes still unread: the system answers the client's next
// bytes with a reset, as for an application that refuses a body.
TargetStep CloseUnread();

class ScriptedTarget {
 public:
  // Plays script on each of up to connections connections, each on a
  // thread of its own. A connection still open at the end of its script is
  // closed in the ordinary way. It listens on 127.0.0.1, or on ::1 with
  // ipv6 (Listening() is false where the machine has no IPv6 loopback).
  explicit ScriptedTarget(std::vector<TargetStep> script, int connections = 1, bool ipv6 = false);
  ~ScriptedTarget();
  ScriptedTarget(const ScriptedTarget&) = delete;
  ScriptedTarget& operator=(const ScriptedTarget&) = delete;

  uint16_t Port() const { return port_; }
  bool Listening() const { return listener_ >= 0; }
  // Accepts what is still waiting, then waits for every script to end.
  void Finish();
  // After Finish: the bytes received on the connection-th connection, in
  // the order of acceptance, and how many connections were accepted.
  std::string Received(size_t connection = 0);
  size_t Accepted();

 private:
  void AcceptLoop(int connections);
  void Play(int socket, size_t index);

  std::vector<TargetStep> script_;
  int listener_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> finishing_{false};
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  std::mutex mutex_;
  std::vector<std::thread> players_;
  std::vector<std::string> received_;
};

// A loopback port on which nothing listens, so that a connection to it is
// refused. The port stays bound by the test program (one socket, opened at
// the first call), so that no other server takes it meanwhile.
uint16_t RefusedLoopbackPort();

#endif
