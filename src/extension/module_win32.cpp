// The module's hold on Windows: the load and unload hook, its own path and
// the version text from its version resource.
#include <cstring>

#include "common/text.h"
#include "extension/module.h"
#include "isapi.h"
#include "platform/platform.h"

// Written once at process attach, before any request; only read afterwards.
static HINSTANCE ModuleHandle = nullptr;

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
  (void)reserved;
  switch (reason) {
    case DLL_PROCESS_ATTACH:
      ModuleHandle = instance;
      PlatformSocketsStart();
      break;
    case DLL_PROCESS_DETACH:
      PlatformSocketsStop();
      break;
    default:
      break;
  }
  return TRUE;
}

bool GetModulePath(char* buffer) {
  // At most ModulePathSize - 1 characters; a path that fills them may have
  // been cut (older systems leave it unterminated too), and a cut path names
  // another file, so it counts as no path.
  const DWORD length = GetModuleFileNameA(ModuleHandle, buffer, ModulePathSize - 1);
  if (length == 0 || length >= static_cast<DWORD>(ModulePathSize - 1)) {
    buffer[0] = '\0';
    return false;
  }
  buffer[length] = '\0';
  return true;
}

// The version text: the FileVersion entry of the string table under the
// translation "000004b0" (language neutral, Unicode); no other translation is
// tried. The first request that reads the resource keeps what it found for
// all later ones (a loaded module's resource does not change); a request that
// cannot read it leaves the reading to the next.
static INIT_ONCE VersionRead = INIT_ONCE_STATIC_INIT;
static char VersionText[VersionTextSize];

static BOOL CALLBACK ReadVersionText(PINIT_ONCE, PVOID modulePath, PVOID*) {
  const char* path = static_cast<const char*>(modulePath);
  DWORD scratch = 0;
  const DWORD size = GetFileVersionInfoSizeA(path, &scratch);
  if (size == 0) return FALSE;
  const HGLOBAL block = GlobalAlloc(GMEM_FIXED, size);
  if (block == nullptr) return FALSE;
  if (!GetFileVersionInfoA(path, 0, size, block)) {
    GlobalFree(block);
    return FALSE;
  }
  char query[] = "\\StringFileInfo\\000004b0\\FileVersion";
  LPVOID value = nullptr;
  UINT valueLength = 0;
  size_t copied = 0;
  if (VerQueryValueA(block, query, &value, &valueLength) && value != nullptr) {
    const char* text = static_cast<const char*>(value);
    while (copied < static_cast<size_t>(VersionTextSize - 1) && copied < valueLength &&
           text[copied] != '\0') {
      VersionText[copied] = text[copied];
      ++copied;
    }
  }
  VersionText[copied] = '\0';
  GlobalFree(block);
  return TRUE;
}

void GetModuleVersionString(const char* modulePath, char* destination) {
  destination[0] = '\0';
  if (InitOnceExecuteOnce(&VersionRead, ReadVersionText, const_cast<char*>(modulePath), nullptr)) {
    CopyText(destination, VersionTextSize, VersionText);
  }
}
