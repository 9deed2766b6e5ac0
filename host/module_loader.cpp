/*
 * Opens the shared object, looks up each entry point by name and casts the addresses into the
 * module struct. Loading is all or nothing: a missing symbol closes the handle again. Unloading
 * closes the handle and resets the struct.
 */
#include "module_loader.h"

#include <dlfcn.h>

bool LoadIsapiModule(const std::string& path, IsapiModule* module, std::string* error) {
  // A bare file name would make dlopen search the library path; the host
  // always means a file.
  const std::string file = path.find('/') == std::string::npos ? "./" + path : path;
  void* handle = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    // dlerror clears its message when read, so the result is kept rather than asked for twice.
    const char* reason = dlerror();
    *error = "cannot load module " + path + ": " + (reason != nullptr ? reason : "unknown error");
    return false;
  }
  static const char* const kNames[] = {"GetExtensionVersion", "HttpExtensionProc",
                                       "TerminateExtension"};
  void* symbols[3] = {};
  for (int i = 0; i < 3; ++i) {
    dlerror();
    symbols[i] = dlsym(handle, kNames[i]);
    if (symbols[i] == nullptr) {
      *error = "module " + path + " lacks the entry point " + kNames[i];
      dlclose(handle);
      return false;
    }
  }
  // The struct is written only once all three symbols are found, so a failed load leaves the
  // caller's copy untouched.
  module->Handle = handle;
  module->GetExtensionVersion = reinterpret_cast<PFN_GETEXTENSIONVERSION>(symbols[0]);
  module->HttpExtensionProc = reinterpret_cast<PFN_HTTPEXTENSIONPROC>(symbols[1]);
  module->TerminateExtension = reinterpret_cast<PFN_TERMINATEEXTENSION>(symbols[2]);
  return true;
}

void UnloadIsapiModule(IsapiModule* module) {
  if (module->Handle != nullptr) dlclose(module->Handle);
  *module = IsapiModule();
}
