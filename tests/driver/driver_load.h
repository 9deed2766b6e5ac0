// What the driver needs from the system it runs on: loading a module the way
// the web server does, running work on several threads at once, and the
// process's peak memory.
#ifndef DRALIN_TESTS_DRIVER_DRIVER_LOAD_H
#define DRALIN_TESTS_DRIVER_DRIVER_LOAD_H

#include "isapi.h"

struct LoadedModule {
  void* Handle;
  PFN_GETEXTENSIONVERSION GetExtensionVersion;
  PFN_HTTPEXTENSIONPROC HttpExtensionProc;
  PFN_TERMINATEEXTENSION TerminateExtension;
};

// Loads the module at path and looks up its three entry points by their
// plain names. Returns false, with a message on stderr, when any is missing.
bool DriverLoadModule(const char* path, LoadedModule* module);
void DriverUnloadModule(LoadedModule* module);

// Starts entry(argument) on a thread of its own; nullptr when it cannot.
typedef void* DriverThread;
DriverThread DriverStartThread(void (*entry)(void* argument), void* argument);
// Waits until the thread has ended, and releases it.
void DriverJoinThread(DriverThread thread);

// The process's peak resident memory so far, in KiB.
unsigned long DriverPeakMemoryKb();

#endif
