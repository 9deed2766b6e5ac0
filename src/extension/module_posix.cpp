// The module on POSIX systems: the load hooks stand where DllMain stands,
// and the module's own file is found through the dynamic loader.
#include <dlfcn.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "common/text.h"
#include "extension/module.h"
#include "platform/platform.h"

#ifndef DRALIN_VERSION
#define DRALIN_VERSION ""
#endif

// The module's own file, as the loader mapped it; set once at load.
static char ModuleFilePath[ModulePathSize];

// glibc raises its mmap threshold to the size of every large block freed, up
// to 32 MiB, so that each worker thread's arena then keeps a reply of up to
// that size resident after it is freed: 64 threads relaying 16 MB replies
// held 1 GB. A fixed threshold sends every block of 1 MiB or more (a whole
// reply, a large request body) to the system and back when it is freed.
static void KeepLargeBlocksOutOfTheArenas() {
#if defined(__GLIBC__)
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
#endif
}

__attribute__((constructor)) static void ModuleLoaded() {
  KeepLargeBlocksOutOfTheArenas();
  Dl_info info;
  if (dladdr(reinterpret_cast<void*>(&ModuleLoaded), &info) != 0 && info.dli_fname != nullptr) {
    CopyText(ModuleFilePath, sizeof ModuleFilePath, info.dli_fname);
  }
  PlatformSocketsStart();
}

__attribute__((destructor)) static void ModuleUnloaded() { PlatformSocketsStop(); }

void GetModulePath(char* buffer) { CopyText(buffer, ModulePathSize, ModuleFilePath); }

// The version is built into the module; there is no version resource here.
void GetModuleVersionString(const char*, char* destination) {
  CopyText(destination, VersionTextSize, DRALIN_VERSION);
}
