// What the entry points need from the system the module runs on.
#ifndef DRALIN_EXTENSION_MODULE_H
#define DRALIN_EXTENSION_MODULE_H

#include <cstddef>

const int ModulePathSize = 4096;
const int VersionTextSize = 256;

// The full path of the module file into buffer (ModulePathSize bytes), always
// terminated; empty when the system cannot tell.
void GetModulePath(char* buffer);

// The module's version text, at most 255 characters, or empty.
void GetModuleVersionString(const char* modulePath, char* destination);

#endif
