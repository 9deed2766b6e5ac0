// The three ISAPI entry points. The load and unload hooks, the module's path
// and its version text come from the system's own module file.
#include <cstdlib>
#include <cstring>
#include <new>

#include "common/text.h"
#include "dispatch/process_request.h"
#include "extension/isapi_forward_request.h"
#include "extension/module.h"
#include "forward/exchange_async.h"
#include "forward/target_tls.h"
#include "isapi.h"
#include "net/connection_pool.h"
#include "forward/target_health.h"
#include "forward/target_set.h"
#include "net/target_names.h"
#include "platform/platform.h"
#include "settings/forward_settings.h"

#if defined(_WIN32)
#define DRALIN_EXPORT extern "C"
#else
#define DRALIN_EXPORT extern "C" __attribute__((visibility("default")))
#endif

static const char ExtensionDescription[] = "Dralin-DralinISAPI ISAPI Extension";

DRALIN_EXPORT BOOL WINAPI GetExtensionVersion(HSE_VERSION_INFO* version) {
  version->dwExtensionVersion = 0x00040000;  // 4.0
  CopyText(version->lpszExtensionDesc, sizeof version->lpszExtensionDesc, ExtensionDescription);
  return TRUE;
}

// A request with its own settings, which live as long as it does: a
// request that goes on on the event loop outlives the call that made it.
struct SettledRequest : IsapiForwardRequest {
  explicit SettledRequest(EXTENSION_CONTROL_BLOCK* controlBlock)
      : IsapiForwardRequest(controlBlock, &OwnSettings) {}
  ForwardSettings OwnSettings;
};

// Runs one request on the calling server thread: settings, request object,
// version text, dispatcher, status. A forward that goes on on the event
// loop returns HSE_STATUS_PENDING and ends its session there. A module that
// cannot tell its own path loads no settings file, and the dispatcher then
// forwards nothing (the settings record says why).
static DWORD RunRequest(EXTENSION_CONTROL_BLOCK* controlBlock) {
  char modulePath[ModulePathSize];
  if (!GetModulePath(modulePath)) modulePath[0] = '\0';

  SettledRequest* request = new (std::nothrow) SettledRequest(controlBlock);
  if (request == nullptr) return HSE_STATUS_ERROR;
  LoadForwardSettings(modulePath, &request->OwnSettings);

  char versionText[VersionTextSize];
  GetModuleVersionString(modulePath, versionText);

  const int32_t status = ProcessRequest(request, versionText);
  if (status == RequestPending) return HSE_STATUS_PENDING;  // the request is not ours any more
  controlBlock->dwHttpStatusCode = static_cast<DWORD>(status);
  const ConnectionEnd end = request->EndOfConnection;
  ForwardRequest* base = request;
  delete base;
  if (end == ConnectionKeep) return HSE_STATUS_SUCCESS_AND_KEEP_CONN;
  if (end == ConnectionAbort) return HSE_STATUS_ERROR;
  return HSE_STATUS_SUCCESS;
}

// No exception may reach the web server, whose worker process it would end.
// The dispatcher ends a request that fails inside with the 500 page; this
// is the last guard around the rest.
DRALIN_EXPORT DWORD WINAPI HttpExtensionProc(EXTENSION_CONTROL_BLOCK* controlBlock) {
  try {
    return RunRequest(controlBlock);
  } catch (...) {
    return HSE_STATUS_ERROR;
  }
}

// Every unload, advisory or forced, is agreed to; the health checks and
// the event loops stop and the loops' threads are joined first (here, not at the module's unload,
// where no thread may be waited for), then the idle connections to targets
// close, and what was kept of names, settings and TLS trusts goes.
DRALIN_EXPORT BOOL WINAPI TerminateExtension(DWORD) {
  CloseLoopConnections();
  StopTargetHealth();
  PlatformLoopsStop();
  ForgetTargetHealth();
  CloseProcessConnectionPool();
  ForgetTargetNames();
  ForgetTargetSet();
  ForgetCachedSettings();
  ForgetTargetTls();
  return TRUE;
}
