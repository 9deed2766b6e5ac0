// What the entry points need from the system the module runs on.
#ifndef DRALIN_EXTENSION_MODULE_H
#define DRALIN_EXTENSION_MODULE_H

#include <cstddef>

const int ModulePathSize = 4096;
const int VersionTextSize = 256;

// The full path of the module file into buffer (ModulePathSize bytes), always
// terminated. Returns false, leaving buffer empty, when the system cannot
// tell it or it is longer than ModulePathSize - 1 characters.
bool GetModulePath(char* buffer);

// The module's version text, at most 255 characters, or empty.
void GetModuleVersionString(const char* modulePath, char* destination);

#endif
