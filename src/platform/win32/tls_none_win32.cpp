// TLS on Windows is not built yet (Schannel is to come): every trust fails
// to open, so that a forward with TargetTls=1 fails and says why, while the
// rest of the module works as before.
#include <winsock2.h>

#include <cstdio>

#include "platform/platform.h"

const int32_t PlatformTlsFailureCode = WSAECONNABORTED;

PlatformTlsTrust* PlatformTlsTrustOpen(const char*, bool, char* error, size_t size) {
  snprintf(error, size, "TLS to the target is not available in this build");
  return nullptr;
}
void PlatformTlsTrustClose(PlatformTlsTrust*) {}
PlatformTls* PlatformTlsOpen(PlatformTlsTrust*, const char*) { return nullptr; }
void PlatformTlsClose(PlatformTls*) {}
PlatformTlsState PlatformTlsHandshake(PlatformTls*) { return PlatformTlsFailed; }
bool PlatformTlsFeed(PlatformTls*, const void*, size_t) { return false; }
size_t PlatformTlsTakeOutput(PlatformTls*, void*, size_t) { return 0; }
size_t PlatformTlsOutputLength(PlatformTls*) { return 0; }
bool PlatformTlsWrite(PlatformTls*, const void*, size_t) { return false; }
size_t PlatformTlsRead(PlatformTls*, void*, size_t, PlatformTlsState* state) {
  *state = PlatformTlsFailed;
  return 0;
}
bool PlatformTlsBuffered(PlatformTls*) { return false; }
const char* PlatformTlsFailure(PlatformTls*) {
  return "TLS to the target is not available in this build";
}
void PlatformTlsFactsOf(PlatformTls*, PlatformTlsFacts* facts) { *facts = PlatformTlsFacts{}; }
PlatformTlsSession* PlatformTlsSessionOf(PlatformTls*) { return nullptr; }
void PlatformTlsOffer(PlatformTls*, PlatformTlsSession*) {}
void PlatformTlsSessionFree(PlatformTlsSession*) {}
