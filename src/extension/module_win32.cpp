// The module's hold on Windows: the load and unload hook, its own path and
// the version text from its version resource.
#include <cstring>

#include "extension/isapi.h"
#include "extension/module.h"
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

// The FileVersion entry of the string table under the translation
// "000004b0" (language neutral, Unicode); no other translation is tried.
void GetModuleVersionString(const char* modulePath, char* destination) {
  destination[0] = '\0';
  DWORD scratch = 0;
  const DWORD size = GetFileVersionInfoSizeA(modulePath, &scratch);
  if (size == 0) return;
  const HGLOBAL block = GlobalAlloc(GMEM_FIXED, size);
  if (block == nullptr) return;
  if (GetFileVersionInfoA(modulePath, 0, size, block)) {
    char query[] = "\\StringFileInfo\\000004b0\\FileVersion";
    LPVOID value = nullptr;
    UINT valueLength = 0;
    if (VerQueryValueA(block, query, &value, &valueLength) && value != nullptr &&
        valueLength > 0) {
      const char* text = static_cast<const char*>(value);
      size_t copied = 0;
      while (copied < static_cast<size_t>(VersionTextSize - 1) && copied < valueLength &&
             text[copied] != '\0') {
        destination[copied] = text[copied];
        ++copied;
      }
      destination[copied] = '\0';
    }
  }
  GlobalFree(block);
}
