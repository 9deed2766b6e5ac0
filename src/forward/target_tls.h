// TLS to the target (TargetTls=1): a session of the platform's TLS engine
// between the exchange machine's sends and receives and the driver's socket
// operations, so that the machine sees the target's plain bytes and stays
// unaware of TLS. The session moves bytes through memory only; each driver
// carries its encrypted bytes with its own socket operations: the blocking
// driver with the *Now functions below, the loop driver with the loop's
// sends and receives of TargetTlsOutput and TargetTlsInput.
//
// The trust (roots, whether to check) is made once per TargetTlsCa file
// version and TargetTlsVerify, and kept for the process with the last
// resumable session of each target name; the last handshake's facts are
// kept for the information page.
#ifndef DRALIN_FORWARD_TARGET_TLS_H
#define DRALIN_FORWARD_TARGET_TLS_H

#include <cstddef>
#include <cstdint>

#include "net/socket_services.h"
#include "platform/platform.h"
#include "settings/forward_settings.h"

struct TargetTls;

// Bytes of the target's records received in one piece.
const size_t TargetTlsInputSize = 17 * 1024;

// The name sent as SNI and checked against the certificate of target index
// of the settings' list: TargetTlsName when it is given; else, with several
// targets, the target's own name as the list writes it; else (one target,
// or index -1) TargetServer as written, which TargetTlsName then holds.
const char* TargetTlsNameOf(const ForwardSettings* settings, int32_t index);

// A new session to a target of the settings that goes by name (see
// TargetTlsNameOf), or nullptr with the reason in failure ("cannot load
// the roots of ...").
TargetTls* OpenTargetTls(const ForwardSettings* settings, const char* name, char* failure,
                         size_t size);
// Frees the session, keeping its resumable state for the next one to the
// same target.
void CloseTargetTls(TargetTls* tls);
// Whether a kept connection's session serves requests with these settings
// to the target that goes by name (the same name, roots and check).
bool TargetTlsServes(const TargetTls* tls, const ForwardSettings* settings, const char* name);
// Why the session failed, once it has ("certificate refused: certificate
// has expired").
const char* TargetTlsFailure(const TargetTls* tls);

// The handshake, one step at a time: what the driver is to do next.
enum TlsStep : uint8_t {
  TlsStepDone,     // the session is ready for the request
  TlsStepSend,     // send TargetTlsOutput, then report it with TargetTlsSent
  TlsStepReceive,  // receive into TargetTlsInput, then report it with TargetTlsReceived
  TlsStepFailed,   // see TargetTlsFailure
};
TlsStep TargetTlsHandshakeStep(TargetTls* tls);

// Encrypted bytes waiting to go to the target, and the count of those sent.
const char* TargetTlsOutput(const TargetTls* tls);
size_t TargetTlsOutputLength(const TargetTls* tls);
void TargetTlsSent(TargetTls* tls, size_t count);
// Where the target's encrypted bytes are received (TargetTlsInputSize
// bytes), and the count that came.
char* TargetTlsInput(TargetTls* tls);
bool TargetTlsReceived(TargetTls* tls, size_t count);

// For the loop driver. Seal: encrypts length bytes into the output (false
// on failure). Open: decrypts into buffer what the bytes received so far
// give; true with *result the count of bytes (> 0), 0 when the target ended
// the session, or a negated system code on failure; false when more bytes
// must be received first.
bool TargetTlsSeal(TargetTls* tls, const char* data, size_t length);
bool TargetTlsOpen(TargetTls* tls, char* buffer, size_t size, int64_t* result);

// Whether the session holds bytes of the target's not yet handed out, a
// record read in part included: a connection with any is not kept.
bool TargetTlsBuffered(TargetTls* tls);

// For the blocking driver, on a non-blocking socket: as the socket
// services' Send and Receive (a count, 0 at the target's close, or -1),
// with the code of a failure, PlatformWouldBlock included, in *code. A send
// that would block is offered the same bytes again. Handshake runs the
// whole handshake within milliseconds: 0, or a negated system code.
int32_t TargetTlsSendNow(TargetTls* tls, const SocketServices* net, PlatformSocket socket,
                         const char* data, int32_t length, int32_t* code);
int32_t TargetTlsReceiveNow(TargetTls* tls, const SocketServices* net, PlatformSocket socket,
                            char* buffer, int32_t size, int32_t* code);
int64_t TargetTlsHandshakeNow(TargetTls* tls, const SocketServices* net, PlatformSocket socket,
                              int32_t milliseconds);

// For both drivers: what a TLS failure leaves in the logs. Start opens the
// connection's session and runs its handshake on the blocking socket: 0, or
// a negated system code with the failure told (NoteTlsFailure). Note tells
// the failure of session tls (nullptr: the session could not be made; code:
// the failing operation's system code, which only the TLS layer's own code
// leaves unexplained): a line in the request's log, and the cause kept in
// cause. NoteTlsCause makes a kept cause the request's failure cause (the
// web server's log line) when the exchange failed.
class ForwardRequest;
int64_t StartTargetTls(ForwardRequest* request, const char* name, const SocketServices* net,
                       PlatformSocket socket, int32_t milliseconds, TargetTls** tls, char* cause,
                       size_t size);
void NoteTlsFailure(ForwardRequest* request, const TargetTls* tls, int64_t code, char* cause,
                    size_t size);
void NoteTlsFailureText(ForwardRequest* request, const char* why, char* cause, size_t size);
void NoteTlsCause(ForwardRequest* request, uint8_t outcome, const char* cause);

// The last handshake that succeeded in the process, and the last failure.
struct TlsHandshakeRecord {
  bool Any;  // a handshake has succeeded
  PlatformTlsFacts Facts;
  char Name[SettingsTextSize];
  char When[32];  // UTC, "2027-01-01T01:02:03Z"
  char LastFailure[SettingsTextSize + 192];
};
void LastTlsHandshake(TlsHandshakeRecord* record);

// Frees what the process keeps (trusts, sessions, the record's lock), at
// the extension's end.
void ForgetTargetTls();

#endif
