// The module on POSIX systems: the load hooks stand where DllMain stands,
// and the module's own file is found through the dynamic loader.
#include <dlfcn.h>

#include "common/text.h"
#include "extension/module.h"
#include "platform/platform.h"

#ifndef DRALIN_VERSION
#define DRALIN_VERSION ""
#endif

// The module's own file, as the loader mapped it; set once at load.
static char ModuleFilePath[ModulePathSize];

__attribute__((constructor)) static void ModuleLoaded() {
  Dl_info info;
  // A path too long for the buffer is no path: a cut one names another file.
  if (dladdr(reinterpret_cast<void*>(&ModuleLoaded), &info) != 0 && info.dli_fname != nullptr &&
      !CopyText(ModuleFilePath, sizeof ModuleFilePath, info.dli_fname)) {
    ModuleFilePath[0] = '\0';
  }
  PlatformSocketsStart();
}

__attribute__((destructor)) static void ModuleUnloaded() { PlatformSocketsStop(); }

bool GetModulePath(char* buffer) {
  CopyText(buffer, ModulePathSize, ModuleFilePath);
  return buffer[0] != '\0';
}

// The version is built into the module; there is no version resource here.
void GetModuleVersionString(const char*, char* destination) {
  CopyText(destination, VersionTextSize, DRALIN_VERSION);
}
