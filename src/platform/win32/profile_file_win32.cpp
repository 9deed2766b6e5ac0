// Settings files on Windows: the system's profile reader keeps its own view
// of the file, so an opened profile file is only its path, and every lookup
// goes to GetPrivateProfileStringA / GetPrivateProfileIntA.
#include <cstdlib>
#include <cstring>

#include <windows.h>

#include "common/text.h"
#include "platform/platform.h"

// Opens, queries and closes settings files by path, and separately reads a whole file into memory.
// An opened profile owns a copy of its path and a flag, set at opening, that tells whether a plain
// file was there; neither a handle nor contents are held. String and integer lookups pass the
// stored path on, and give the caller's default when the profile is null. The whole-file read uses
// no profile: it hands back an allocated, terminated block only when it succeeds, otherwise an
// outcome and, where a system call failed, its error code.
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
  const DWORD attributes = GetFileAttributesA(path);
  file->Found = attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
  return file;
}

// The contents and their length are ignored: lookups still go to the path, and only the found flag
// is forced, even if no file exists there.
PlatformProfileFile* PlatformProfileOpenContents(const char* path, const char*, size_t) {
  PlatformProfileFile* file = PlatformProfileOpen(path);
  if (file != nullptr) file->Found = true;
  return file;
}

// Shared for reading, writing and deletion, so that the read never stands in
// the way of an editor or of a rename over the file.
PlatformFileRead PlatformReadFile(const char* path, char** contents, size_t* length,
                                  int32_t* error) {
  *contents = nullptr;
  *length = 0;
  *error = 0;
  // Asked before opening so that a directory is told apart; it gives unreadable with the error
  // left at 0.
  const DWORD attributes = GetFileAttributesA(path);
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    const DWORD code = GetLastError();
    *error = static_cast<int32_t>(code);
    return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND ? PlatformFileAbsent
                                                                       : PlatformFileUnreadable;
  }
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return PlatformFileUnreadable;
  const HANDLE handle = CreateFileA(path, GENERIC_READ,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  // The file can vanish after the attribute query, so absence is sorted out again here.
  if (handle == INVALID_HANDLE_VALUE) {
    const DWORD code = GetLastError();
    *error = static_cast<int32_t>(code);
    return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND ? PlatformFileAbsent
                                                                       : PlatformFileUnreadable;
  }
  LARGE_INTEGER size;
  // Stays unreadable for anything that is not a disk file or exceeds the size limit, with the
  // error still 0.
  PlatformFileRead outcome = PlatformFileUnreadable;
  char* block = nullptr;
  size_t held = 0;
  if (!GetFileSizeEx(handle, &size)) {
    *error = static_cast<int32_t>(GetLastError());
  } else if (GetFileType(handle) == FILE_TYPE_DISK && size.QuadPart >= 0 &&
             static_cast<uint64_t>(size.QuadPart) <= PlatformFileReadMost) {
    // One byte more than the size said, so that a file that grew while it
    // was read shows as longer than its stamp.
    const size_t room = static_cast<size_t>(size.QuadPart) + 2;
    block = static_cast<char*>(malloc(room));
    outcome = block != nullptr ? PlatformFileReadWhole : PlatformFileNoMemory;
    // Reads may come in parts. For a size of 10, room is 12: at most 11 bytes are read, and the
    // last place is kept for the terminator.
    while (block != nullptr && held + 1 < room) {
      DWORD count = 0;
      if (!ReadFile(handle, block + held, static_cast<DWORD>(room - 1 - held), &count, nullptr)) {
        *error = static_cast<int32_t>(GetLastError());
        outcome = PlatformFileUnreadable;
        break;
      }
      // End of file; a file that shrank meanwhile still counts as whole, with the shorter length.
      if (count == 0) break;
      held += count;
    }
  }
  CloseHandle(handle);
  if (outcome != PlatformFileReadWhole) {
    free(block);
    return outcome;
  }
  block[held] = '\0';
  *contents = block;
  *length = held;
  return outcome;
}

bool PlatformProfileFound(const PlatformProfileFile* file) { return file != nullptr && file->Found; }

void PlatformProfileClose(PlatformProfileFile* file) {
  if (file == nullptr) return;
  free(file->Path);
  free(file);
}

uint32_t PlatformProfileFileString(PlatformProfileFile* file, const char* section,
                                   const char* key, const char* defaultText, char* buffer,
                                   uint32_t size) {
  if (file == nullptr) {
    // With no room nothing is written, so the buffer must not be measured below.
    if (size == 0) return 0;
    CopyText(buffer, size, defaultText);
    return static_cast<uint32_t>(strlen(buffer));
  }
  return PlatformProfileString(section, key, defaultText, buffer, size, file->Path);
}

uint32_t PlatformProfileFileInt(PlatformProfileFile* file, const char* section, const char* key,
                                int32_t defaultValue) {
  // A negative default wraps: -1 comes back as 4294967295.
  if (file == nullptr) return static_cast<uint32_t>(defaultValue);
  return PlatformProfileInt(section, key, defaultValue, file->Path);
}
