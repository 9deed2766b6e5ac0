// The module on POSIX systems: the load hooks stand where DllMain stands,
// and the module's own file is found through the dynamic loader.
#include <dlfcn.h>
#include <pthread.h>

#include "common/text.h"
#include "extension/module.h"
#include "platform/platform.h"

#ifndef DRALIN_VERSION
#define DRALIN_VERSION ""
#endif

// The module's own file, as the loader names it; found once, at the first
// request rather than at load: a host that loads a private copy of the file
// (the nginx module does) names the copy after the installed file only once
// the load has returned.
static char ModuleFilePath[ModulePathSize];
static pthread_once_t ModuleFileFound = PTHREAD_ONCE_INIT;

static void FindModuleFile() {
  Dl_info info;
  // A path too long for the buffer is no path: a cut one names another file.
  if (dladdr(reinterpret_cast<void*>(&FindModuleFile), &info) != 0 && info.dli_fname != nullptr &&
      !CopyText(ModuleFilePath, sizeof ModuleFilePath, info.dli_fname)) {
    ModuleFilePath[0] = '\0';
  }
}

__attribute__((constructor)) static void ModuleLoaded() { PlatformSocketsStart(); }

__attribute__((destructor)) static void ModuleUnloaded() { PlatformSocketsStop(); }

bool GetModulePath(char* buffer) {
  pthread_once(&ModuleFileFound, FindModuleFile);
  CopyText(buffer, ModulePathSize, ModuleFilePath);
  return buffer[0] != '\0';
}

// The version is built into the module; there is no version resource here.
void GetModuleVersionString(const char*, char* destination) {
  CopyText(destination, VersionTextSize, DRALIN_VERSION);
}
