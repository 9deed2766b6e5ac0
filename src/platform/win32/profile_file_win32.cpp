// Settings files on Windows: the system's profile reader keeps its own view
// of the file, so an opened profile file is only its path, and every lookup
// goes to GetPrivateProfileStringA / GetPrivateProfileIntA.
#include <cstdlib>
#include <cstring>

#include <windows.h>

#include "common/text.h"
#include "platform/platform.h"

// Ties a copied path to lookups by section and key: opening makes the handle, the string and
// integer lookups pass its path on, and closing frees it. A null handle, which opening returns
// when memory runs out, is accepted throughout and makes lookups answer with the caller's default.
struct PlatformProfileFile {
  char* Path;
  bool Found;
};

PlatformProfileFile* PlatformProfileOpen(const char* path) {
  PlatformProfileFile* file = static_cast<PlatformProfileFile*>(malloc(sizeof(PlatformProfileFile)));
  if (file == nullptr) return nullptr;
  file->Path = strdup(path);
  if (file->Path == nullptr) {
    free(file);
    return nullptr;
  }
  // A missing file or a directory still yields a handle; Found records the state at opening only,
  // and lookups don't consult it.
  const DWORD attributes = GetFileAttributesA(path);
  file->Found = attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
  return file;
}

bool PlatformProfileFound(const PlatformProfileFile* file) { return file != nullptr && file->Found; }

void PlatformProfileClose(PlatformProfileFile* file) {
  if (file == nullptr) return;
  // Path goes first, since it is reached through file.
  free(file->Path);
  free(file);
}

uint32_t PlatformProfileFileString(PlatformProfileFile* file, const char* section,
                                   const char* key, const char* defaultText, char* buffer,
                                   uint32_t size) {
  if (file == nullptr) {
    // With no room even for a terminator, strlen below would have no string to measure.
    if (size == 0) return 0;
    CopyText(buffer, size, defaultText);
    return static_cast<uint32_t>(strlen(buffer));
  }
  return PlatformProfileString(section, key, defaultText, buffer, size, file->Path);
}

uint32_t PlatformProfileFileInt(PlatformProfileFile* file, const char* section, const char* key,
                                int32_t defaultValue) {
  // A negative default wraps: -1 returns as 4294967295, as in PlatformProfileInt.
  if (file == nullptr) return static_cast<uint32_t>(defaultValue);
  return PlatformProfileInt(section, key, defaultValue, file->Path);
}
