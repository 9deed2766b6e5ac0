// A module that lacks HttpExtensionProc: isapi-host must refuse it by name.
#include <cstring>

#include "isapi.h"

extern "C" __attribute__((visibility("default"))) BOOL GetExtensionVersion(HSE_VERSION_INFO* v) {
  v->dwExtensionVersion = 4u << 16;
  strcpy(v->lpszExtensionDesc, "no entry point");
  return TRUE;
}

extern "C" __attribute__((visibility("default"))) BOOL TerminateExtension(DWORD) { return TRUE; }
