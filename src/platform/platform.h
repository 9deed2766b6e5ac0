// Operating-system services of the gateway.
//
// Everything that differs between systems sits behind this header, with one
// implementation per system (posix/ and win32/). The core includes nothing
// else of the system: settings files, name lookup, TCP sockets and the wait
// for a reply, clocks, the UTC conversion, the request log's file stream and
// the lock over what the request threads share, and the event loops on
// which exchanges wait without holding a thread.
#ifndef DRALIN_PLATFORM_PLATFORM_H
#define DRALIN_PLATFORM_PLATFORM_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <ctime>

// Profile (INI) files, with the Windows profile reader's rules: section and
// key names without regard to letter case, blanks around names and values
// dropped, matching quotes removed, the first of repeated keys and sections
// wins, a present empty value is a value.

// Copies the value of key in section of the file at path into buffer (cut to
// size - 1 characters and terminated), or defaultText when the file, the
// section or the key is missing. Returns the number of characters copied.
uint32_t PlatformProfileString(const char* section, const char* key, const char* defaultText,
                               char* buffer, uint32_t size, const char* path);

// The value of key as an unsigned 32-bit integer (optional sign, leading
// decimal digits, negative values wrapping), or defaultValue when the file,
// the section or the key is missing or the value is empty.
uint32_t PlatformProfileInt(const char* section, const char* key, int32_t defaultValue,
                            const char* path);

// Reading a whole file: what came of it.
enum PlatformFileRead {
  PlatformFileReadWhole = 0,  // *contents holds the file
  PlatformFileAbsent = 1,     // no file at the path (nor its folder)
  PlatformFileUnreadable = 2, // something is there, but it cannot be opened or read as a file
  PlatformFileNoMemory = 3,   // no memory for the contents
};
// The most bytes of a file that PlatformReadFile reads; a larger one is
// unreadable.
const size_t PlatformFileReadMost = 1024 * 1024;
// Reads the regular file at path whole into a new malloc block of *length
// bytes and a NUL (free it with free). PlatformFileUnreadable also for a
// folder or a file larger than PlatformFileReadMost; *error is then the
// system's own error number (0 when there is none).
PlatformFileRead PlatformReadFile(const char* path, char** contents, size_t* length,
                                  int32_t* error);

// A settings file read once for a series of lookups, so that one request
// pays one read of the file however many keys it asks for. A file that
// cannot be read behaves as an empty one (every key missing). Open returns
// nullptr when memory runs out for the record or for the file's contents;
// the lookups then give every default.
struct PlatformProfileFile;
PlatformProfileFile* PlatformProfileOpen(const char* path);
// As PlatformProfileString and PlatformProfileInt, over the opened file.
uint32_t PlatformProfileFileString(PlatformProfileFile* file, const char* section,
                                   const char* key, const char* defaultText, char* buffer,
                                   uint32_t size);
uint32_t PlatformProfileFileInt(PlatformProfileFile* file, const char* section, const char* key,
                                int32_t defaultValue);
// As PlatformProfileOpen, for a file whose contents (length bytes) have just
// been read: where the system has a profile reader of its own, it reads the
// file at path again itself; elsewhere the contents are read.
PlatformProfileFile* PlatformProfileOpenContents(const char* path, const char* contents,
                                                 size_t length);
void PlatformProfileClose(PlatformProfileFile* file);
// Whether the opened file exists as a file (else every key is missing).
bool PlatformProfileFound(const PlatformProfileFile* file);

// What tells whether a file has changed without reading it: the file's
// identity on its volume, its size, and the times of its last write and of
// its last change (contents or attributes; tools that copy or restore files
// set the write time, not this one), in nanoseconds of the calendar clock of
// PlatformCalendarNanoseconds.
struct PlatformFileStamp {
  uint64_t Volume;
  uint64_t File;
  uint64_t Size;
  int64_t Written;
  int64_t Changed;
};
// Fills stamp for the regular file at path. Returns false when there is no
// regular file there or it cannot be examined.
bool PlatformFileStampOf(const char* path, PlatformFileStamp* stamp);
// The calendar clock, in nanoseconds since 1970, as file times are kept.
int64_t PlatformCalendarNanoseconds();

// An IPv4 or IPv6 address, a plain record compared byte for byte (unused
// bytes are 0).
const uint8_t PlatformNoAddress = 0;  // none: the name did not resolve
const uint8_t PlatformIPv4 = 4;
const uint8_t PlatformIPv6 = 6;
struct PlatformAddress {
  uint8_t Family;     // PlatformNoAddress, PlatformIPv4 or PlatformIPv6
  uint8_t Bytes[16];  // network byte order; an IPv4 address in the first 4
};

// Looks name up (an address literal without the resolver): its first IPv4
// address, else, for a name that has only IPv6 ones, its first IPv6
// address. Reentrant. Returns false when the name cannot be resolved.
bool PlatformResolve(const char* name, PlatformAddress* address);

// TCP sockets. A socket is an opaque handle; PlatformInvalidSocket marks none.
typedef intptr_t PlatformSocket;
const PlatformSocket PlatformInvalidSocket = -1;

// The system's own number for "no data waiting" on a non-blocking socket.
extern const int32_t PlatformWouldBlock;
// The system's own number for an operation that ran out of time.
extern const int32_t PlatformTimedOut;

// Starts and stops the socket library for the process (nothing to do where
// sockets need no start-up).
void PlatformSocketsStart();
void PlatformSocketsStop();

// A new TCP stream socket of the family (PlatformIPv4 or PlatformIPv6), or
// PlatformInvalidSocket.
PlatformSocket PlatformSocketOpen(uint8_t family = PlatformIPv4);
// Connects to address:port (the port in host byte order; the socket opened
// for the address's family), waiting at most milliseconds. 0 on success; -1 on failure with the reason in the last
// socket error, PlatformTimedOut when the time ran out. The socket's mode is
// as it was.
int PlatformSocketConnect(PlatformSocket socket, const PlatformAddress& address, uint16_t port,
                          int32_t milliseconds);
// Sends at most length bytes. It never blocks on POSIX systems; on Windows
// only once the socket is non-blocking, and on a blocking socket it waits
// until the system has taken them. Returns the count accepted, or -1 with
// the last socket error PlatformWouldBlock when no byte fits now, or another
// on a failure.
int32_t PlatformSocketSend(PlatformSocket socket, const void* data, int32_t length);
// Receives at most size bytes. It never blocks on POSIX systems; on Windows
// only once the socket is non-blocking (PlatformSocketSetNonBlocking), and on
// a blocking socket it waits for data. Returns the count, 0 when the peer has
// closed, or -1 on no data or a failure (see PlatformSocketError).
int32_t PlatformSocketReceive(PlatformSocket socket, void* buffer, int32_t size);
// Switches the socket to non-blocking (true) or blocking (false) mode.
// Returns false when the system refused the switch. Leaves the last socket
// error as it was.
bool PlatformSocketSetNonBlocking(PlatformSocket socket, bool nonBlocking);
// What a wait watches for and reports.
const uint32_t PlatformSocketReadable = 1;  // data waits, or the peer has closed or failed
const uint32_t PlatformSocketWritable = 2;  // a send can take bytes, or the connection failed
// Waits at most milliseconds (0: do not wait) until one of events holds;
// returns those that hold, 0 on time-out. A failed connection counts as
// every event watched, so that the next call reports it. An interrupted
// wait is resumed within the same bound.
uint32_t PlatformSocketWait(PlatformSocket socket, uint32_t events, int32_t milliseconds);
void PlatformSocketClose(PlatformSocket socket);
// The calling thread's last socket error, as the system numbers it. Calls
// that succeed leave it unchanged.
int32_t PlatformSocketError();

// A lock over the few records that the request threads of the process share
// (the pool of idle target connections). Not recursive. Create returns
// nullptr when the system cannot make one.
struct PlatformLock;
PlatformLock* PlatformLockCreate();
void PlatformLockAcquire(PlatformLock* lock);
void PlatformLockRelease(PlatformLock* lock);
// Destroys a lock that no thread holds; nullptr is ignored.
void PlatformLockDestroy(PlatformLock* lock);

// A clock that only goes forward, in milliseconds from an arbitrary start.
int64_t PlatformMonotonicMilliseconds();

// Converts a calendar time to UTC calendar fields without shared state.
// Returns false when the time cannot be converted.
bool PlatformUtcTime(time_t when, struct tm* fields);

// The request log's stream: opened for appending, holding what a request
// writes until it closes, so that each request's block reaches the file's
// end whole in one write, never overwriting or interleaving with another's.
// On Windows the stream is a text stream (LF stored as CR LF). Returns
// nullptr when the file cannot be opened.
FILE* PlatformLogOpen(const char* path);
// Writes the block out at the file's end and closes the stream. Returns
// false when the block could not be written whole.
bool PlatformLogClose(FILE* stream);

// Event loops: a few threads, each running one loop, on which sockets and
// timers complete without a thread waiting for them (one implementation for
// every system, over asio). Each completion runs a handler with its context
// on the loop's thread; the handlers of one loop never run at the same time.
// A handler's result is >= 0 for bytes moved (0 on a receive: the peer has
// closed), a negated system error number on failure, or
// PlatformLoopCancelled for an operation cancelled or closed before it
// completed. Every operation started runs its handler exactly once. Calls on
// one socket or timer come from one thread at a time (from its loop's
// handlers, or before the loop has any operation of it); Cancel and Close
// may come from any thread, and take effect on the loop's thread.
struct PlatformLoop;
struct PlatformLoopSocket;
struct PlatformLoopTimer;
typedef void (*PlatformLoopHandler)(void* context, int64_t result);
// Negative, and unlike any negated system error number.
extern const int64_t PlatformLoopCancelled;

// Starts count loops (at least one), each with one thread, once: later calls
// do nothing and say whether the loops run. Returns false when the loops
// cannot be started (none then runs, and a later call tries again).
bool PlatformLoopsStart(uint32_t count);
// Stops and joins every loop thread: operations still pending complete with
// PlatformLoopCancelled, operations started from then on too, posted
// handlers run; sockets and timers not closed by then are closed and freed.
// For the end of the extension (never from a loop's own thread, nor from
// DllMain); a later PlatformLoopsStart starts afresh.
void PlatformLoopsStop();
// One of the loops, each in turn; nullptr when they do not run.
PlatformLoop* PlatformLoopNext();
// Runs handler with result 0 on the loop's thread, soon; from any thread.
void PlatformLoopPost(PlatformLoop* loop, PlatformLoopHandler handler, void* context);

// A TCP socket of the loop of the family (PlatformIPv4 or PlatformIPv6;
// Nagle's delay off: each send is a whole piece), or nullptr when the
// system gives none.
PlatformLoopSocket* PlatformLoopSocketOpen(PlatformLoop* loop, uint8_t family = PlatformIPv4);
// Connects to address:port (the port in host byte order, the socket of the
// address's family); result 0 once connected.
void PlatformLoopConnect(PlatformLoopSocket* socket, const PlatformAddress& address, uint16_t port,
                         PlatformLoopHandler handler, void* context);
// Sends all length bytes (result length), or fails. The bytes stay untouched
// until the handler runs.
void PlatformLoopSend(PlatformLoopSocket* socket, const void* bytes, size_t length,
                      PlatformLoopHandler handler, void* context);
// Receives some bytes, at most size (size > 0), into buffer.
void PlatformLoopReceive(PlatformLoopSocket* socket, void* buffer, size_t size,
                         PlatformLoopHandler handler, void* context);
// The system's socket under the loop's, for a check without I/O (is it
// readable?); it stays the loop's.
PlatformSocket PlatformLoopSocketNative(PlatformLoopSocket* socket);
// Pending operations complete with PlatformLoopCancelled; the socket stays
// open (a timed-out operation is cancelled this way, not by closing).
void PlatformLoopSocketCancel(PlatformLoopSocket* socket);
// Cancels and closes the socket. Every pending handler still runs once; the
// record is freed after the last, and must not be used after this call.
void PlatformLoopSocketClose(PlatformLoopSocket* socket);

// A timer of the loop, or nullptr.
PlatformLoopTimer* PlatformLoopTimerOpen(PlatformLoop* loop);
// Runs handler with result 0 once milliseconds have passed (at once for 0 or
// less). A wait still pending is cancelled first.
void PlatformLoopTimerStart(PlatformLoopTimer* timer, int64_t milliseconds,
                            PlatformLoopHandler handler, void* context);
// A pending wait completes with PlatformLoopCancelled.
void PlatformLoopTimerCancel(PlatformLoopTimer* timer);
// Cancels the timer; freed after its last handler, not to be used after.
void PlatformLoopTimerClose(PlatformLoopTimer* timer);

// The loops' clock: monotonic milliseconds from an arbitrary start.
int64_t PlatformLoopNow();

// TLS client sessions that move bytes through memory only: the caller
// carries the encrypted bytes between a session and its socket, so that the
// same session serves a blocking socket and a loop's. TLS 1.2 and 1.3,
// ALPN "http/1.1". One implementation per system: OpenSSL on POSIX,
// Schannel on Windows (where the system may lack TLS 1.3, and sessions
// resume from Schannel's own cache: PlatformTlsSessionOf gives none).

// The roots a session trusts and whether it checks the peer at all; shared
// by the sessions of any thread. caFile: a PEM file of trusted roots, empty
// for the system's store. Returns nullptr with the reason in error when it
// cannot be made.
struct PlatformTlsTrust;
PlatformTlsTrust* PlatformTlsTrustOpen(const char* caFile, bool verify, char* error,
                                       size_t size);
void PlatformTlsTrustClose(PlatformTlsTrust* trust);

// One client session. name: a host name (sent as SNI and checked against
// the certificate) or an IPv4 or IPv6 address (checked, not sent). nullptr
// when no memory.
struct PlatformTls;
PlatformTls* PlatformTlsOpen(PlatformTlsTrust* trust, const char* name);
void PlatformTlsClose(PlatformTls* tls);

enum PlatformTlsState {
  PlatformTlsReady = 0,     // handshake done / bytes read
  PlatformTlsWantRead = 1,  // more encrypted bytes from the peer are needed
  PlatformTlsEnded = 2,     // the peer closed the session (close_notify)
  PlatformTlsFailed = 3,    // see PlatformTlsFailure
};
// Runs the handshake as far as the bytes fed allow. Bytes to send wait in
// the session's output (PlatformTlsTakeOutput), also once it is Ready.
PlatformTlsState PlatformTlsHandshake(PlatformTls* tls);
// Hands the session length encrypted bytes received from the peer.
bool PlatformTlsFeed(PlatformTls* tls, const void* bytes, size_t length);
// Moves at most size encrypted bytes to send into buffer; returns the count.
size_t PlatformTlsTakeOutput(PlatformTls* tls, void* buffer, size_t size);
size_t PlatformTlsOutputLength(PlatformTls* tls);
// Encrypts length bytes into the output. False on failure.
bool PlatformTlsWrite(PlatformTls* tls, const void* bytes, size_t length);
// Decrypts at most size bytes into buffer: their count (> 0) with Ready,
// else 0 with the state.
size_t PlatformTlsRead(PlatformTls* tls, void* buffer, size_t size, PlatformTlsState* state);
// Whether decrypted bytes, or encrypted ones not yet decrypted, wait in the
// session (a read may give bytes without any from the peer).
bool PlatformTlsBuffered(PlatformTls* tls);
// Why the session failed: "certificate has expired", "tlsv1 alert
// protocol version", ...
const char* PlatformTlsFailure(PlatformTls* tls);

// What a finished handshake agreed on, and the peer's certificate.
struct PlatformTlsFacts {
  char Protocol[16];   // "TLSv1.3"
  char Cipher[64];     // "TLS_AES_256_GCM_SHA384"
  char Subject[160];   // "CN=target.test"
  char Expires[40];    // "Jan  1 00:00:00 2030 GMT"
  char Alpn[16];       // "http/1.1", or empty
  bool Resumed;        // the session was resumed
};
void PlatformTlsFactsOf(PlatformTls* tls, PlatformTlsFacts* facts);

// Session resumption: the session's ticket to offer on the next session to
// the same peer (nullptr when there is none); kept sessions are released
// with PlatformTlsSessionFree.
struct PlatformTlsSession;
PlatformTlsSession* PlatformTlsSessionOf(PlatformTls* tls);
void PlatformTlsOffer(PlatformTls* tls, PlatformTlsSession* session);
void PlatformTlsSessionFree(PlatformTlsSession* session);

// The system's number for a failure of the TLS layer, as a socket error.
extern const int32_t PlatformTlsFailureCode;

#endif
