// Loading a module as isapi-host does: dlopen, then dlsym for the entry
// points. Threads through pthreads.
#include <sys/stat.h>
#include <unistd.h>
#include <dlfcn.h>
#include <pthread.h>
#include <sys/resource.h>
#include <time.h>

#include <cstdio>

#include "driver_load.h"

// Puts the driver's system calls on POSIX ones and turns their status into true, false or a null
// handle. A load fills the caller's LoadedModule, whose entry points may be called until the
// unload closes the handle. A started thread is known by a heap record that lives until its join,
// so each one needs exactly one join.
bool DriverLoadModule(const char* path, LoadedModule* module) {
  void* handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    fprintf(stderr, "dlopen(%s) failed: %s\n", path, dlerror());
    return false;
  }
  module->Handle = handle;
  module->GetExtensionVersion =
      reinterpret_cast<PFN_GETEXTENSIONVERSION>(dlsym(handle, "GetExtensionVersion"));
  module->HttpExtensionProc =
      reinterpret_cast<PFN_HTTPEXTENSIONPROC>(dlsym(handle, "HttpExtensionProc"));
  module->TerminateExtension =
      reinterpret_cast<PFN_TERMINATEEXTENSION>(dlsym(handle, "TerminateExtension"));
  if (module->GetExtensionVersion == nullptr || module->HttpExtensionProc == nullptr ||
      module->TerminateExtension == nullptr) {
    fprintf(stderr, "%s lacks an entry point\n", path);
    dlclose(handle);
    return false;
  }
  return true;
}

void DriverUnloadModule(LoadedModule* module) {
  dlclose(module->Handle);
  module->Handle = nullptr;
}

namespace {

// The thread reads Entry and Argument from here, the join reads Thread.
struct ThreadStart {
  void (*Entry)(void*);
  void* Argument;
  pthread_t Thread;
};

void* ThreadMain(void* parameter) {
  const ThreadStart* start = static_cast<const ThreadStart*>(parameter);
  start->Entry(start->Argument);
  return nullptr;
}

}  // namespace

DriverThread DriverStartThread(void (*entry)(void* argument), void* argument) {
  ThreadStart* start = new ThreadStart{entry, argument, pthread_t()};
  // The new thread may run before Thread is stored, so ThreadMain leaves that field alone.
  if (pthread_create(&start->Thread, nullptr, ThreadMain, start) != 0) {
    delete start;
    return nullptr;
  }
  return start;
}

void DriverJoinThread(DriverThread thread) {
  ThreadStart* start = static_cast<ThreadStart*>(thread);
  // The record is freed after the join because the thread may not have read it yet.
  pthread_join(start->Thread, nullptr);
  delete start;
}

void DriverUtcTime(time_t when, struct tm* fields) { gmtime_r(&when, fields); }

void DriverSleepMs(unsigned ms) {
  struct timespec pause;
  pause.tv_sec = ms / 1000;
  // tv_nsec must stay below one second: 1500 ms gives 1 s and 500000000 ns.
  pause.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
  nanosleep(&pause, nullptr);
}

// Both paths must be on one file system, or rename fails.
bool DriverReplaceFile(const char* from, const char* to) { return rename(from, to) == 0; }

bool DriverMakeFolder(const char* path) { return mkdir(path, 0700) == 0; }

bool DriverRemoveFolder(const char* path) { return rmdir(path) == 0; }

unsigned long DriverPeakMemoryKb() {
  struct rusage usage;
  if (getrusage(RUSAGE_SELF, &usage) != 0) return 0;
  return static_cast<unsigned long>(usage.ru_maxrss);  // KiB on Linux
}
