// Loading a module as IIS does: LoadLibraryA, then GetProcAddress for the
// plain names of the entry points. Threads through CreateThread; the peak
// working set through GetProcessMemoryInfo. rename() does not replace an
// existing file on Windows: MoveFileExA does.
#include <windows.h>
// After windows.h, which it needs.
#include <psapi.h>

#include <cstdio>
#include <cstring>

#include "driver_load.h"

// Puts the driver's system calls on Win32 ones and turns their results into true, false or a null
// handle. A load fills the caller's LoadedModule, whose entry points may be called until the
// unload frees the library. A thread's start record passes to the new thread, which frees it,
// while the caller holds the system's thread handle until the join closes it.
bool DriverLoadModule(const char* path, LoadedModule* module) {
  const HMODULE handle = LoadLibraryA(path);
  if (handle == nullptr) {
    fprintf(stderr, "LoadLibraryA(%s) failed: %lu\n", path, GetLastError());
    return false;
  }
  module->Handle = handle;
  module->GetExtensionVersion = reinterpret_cast<PFN_GETEXTENSIONVERSION>(
      reinterpret_cast<void*>(GetProcAddress(handle, "GetExtensionVersion")));
  module->HttpExtensionProc = reinterpret_cast<PFN_HTTPEXTENSIONPROC>(
      reinterpret_cast<void*>(GetProcAddress(handle, "HttpExtensionProc")));
  module->TerminateExtension = reinterpret_cast<PFN_TERMINATEEXTENSION>(
      reinterpret_cast<void*>(GetProcAddress(handle, "TerminateExtension")));
  if (module->GetExtensionVersion == nullptr || module->HttpExtensionProc == nullptr ||
      module->TerminateExtension == nullptr) {
    fprintf(stderr, "%s lacks an entry point\n", path);
    FreeLibrary(handle);
    return false;
  }
  return true;
}

void DriverUnloadModule(LoadedModule* module) {
  FreeLibrary(static_cast<HMODULE>(module->Handle));
  module->Handle = nullptr;
}

namespace {

struct ThreadStart {
  void (*Entry)(void*);
  void* Argument;
};

DWORD WINAPI ThreadMain(LPVOID parameter) {
  // Copied and freed before Entry runs, so the record is released however long the work takes and
  // the join has only the handle to close.
  const ThreadStart start = *static_cast<ThreadStart*>(parameter);
  delete static_cast<ThreadStart*>(parameter);
  start.Entry(start.Argument);
  return 0;
}

}  // namespace

DriverThread DriverStartThread(void (*entry)(void* argument), void* argument) {
  ThreadStart* start = new ThreadStart{entry, argument};
  const HANDLE thread = CreateThread(nullptr, 0, ThreadMain, start, 0, nullptr);
  // Without a thread, ThreadMain never runs to free the record; the null handle then tells the
  // caller.
  if (thread == nullptr) delete start;
  return thread;
}

void DriverJoinThread(DriverThread thread) {
  // Closing a handle does not wait for its thread, so the wait comes first.
  WaitForSingleObject(static_cast<HANDLE>(thread), INFINITE);
  CloseHandle(static_cast<HANDLE>(thread));
}

// gmtime_s here takes the result first and the time second, the reverse of gmtime_r.
void DriverUtcTime(time_t when, struct tm* fields) { gmtime_s(fields, &when); }

void DriverSleepMs(unsigned ms) { Sleep(ms); }

bool DriverReplaceFile(const char* from, const char* to) {
  // Without MOVEFILE_COPY_ALLOWED a move to another volume fails instead of becoming a copy.
  return MoveFileExA(from, to, MOVEFILE_REPLACE_EXISTING) != FALSE;
}

bool DriverMakeFolder(const char* path) { return CreateDirectoryA(path, nullptr) != FALSE; }

bool DriverRemoveFolder(const char* path) { return RemoveDirectoryA(path) != FALSE; }

unsigned long DriverPeakMemoryKb() {
  PROCESS_MEMORY_COUNTERS counters;
  memset(&counters, 0, sizeof counters);
  // The structure's size must be set before the call.
  counters.cb = sizeof counters;
  if (!GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters)) return 0;
  // Bytes to KiB: 10485760 gives 10240.
  return static_cast<unsigned long>(counters.PeakWorkingSetSize / 1024);
}
