// Loading an ISAPI extension module and finding its three entry points.
#ifndef ISAPI_HOST_MODULE_LOADER_H
#define ISAPI_HOST_MODULE_LOADER_H

#include <string>

#include "isapi.h"

struct IsapiModule {
  void* Handle = nullptr;
  PFN_GETEXTENSIONVERSION GetExtensionVersion = nullptr;
  PFN_HTTPEXTENSIONPROC HttpExtensionProc = nullptr;
  PFN_TERMINATEEXTENSION TerminateExtension = nullptr;
};

// Loads the module file at path and resolves GetExtensionVersion,
// HttpExtensionProc and TerminateExtension. On failure nothing stays loaded
// and error names the file and, for a missing entry point, the symbol.
bool LoadIsapiModule(const std::string& path, IsapiModule* module, std::string* error);

// Unloads a module loaded by LoadIsapiModule.
void UnloadIsapiModule(IsapiModule* module);

#endif
