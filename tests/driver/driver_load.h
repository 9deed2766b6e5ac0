// What the driver needs from the system it runs on: loading a module the way
// the web server does, running work on several threads at once, the time,
// replacing a file whole, and the process's peak memory.
#ifndef DRALIN_TESTS_DRIVER_DRIVER_LOAD_H
#define DRALIN_TESTS_DRIVER_DRIVER_LOAD_H

#include <ctime>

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

// The UTC time of when, from any thread (gmtime's result is shared).
void DriverUtcTime(time_t when, struct tm* fields);

// Waits about ms milliseconds.
void DriverSleepMs(unsigned ms);

// Renames from to to, replacing the file to at once (a reader opens the old
// file or the new one, never neither). Returns false when it cannot.
bool DriverReplaceFile(const char* from, const char* to);

// Makes and removes a folder; false when it cannot.
bool DriverMakeFolder(const char* path);
bool DriverRemoveFolder(const char* path);

// The process's peak resident memory so far, in KiB.
unsigned long DriverPeakMemoryKb();

#endif
