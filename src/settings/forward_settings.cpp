#include "settings/forward_settings.h"

#include <atomic>
#include <cstring>

#include "common/first_use.h"
#include "common/text.h"
#include "net/target_names.h"
#include "platform/platform.h"

static const char SettingsSection[] = "Forward";

bool DeriveModuleSidePath(const char* modulePath, const char* extension, char* destination) {
  destination[0] = '\0';
  const char* dot = strrchr(modulePath, '.');
  const size_t stem = dot != nullptr ? static_cast<size_t>(dot - modulePath) : strlen(modulePath);
  if (stem + strlen(extension) + 1 > static_cast<size_t>(SettingsTextSize)) return false;
  memcpy(destination, modulePath, stem);
  destination[stem] = '\0';
  return AppendText(destination, SettingsTextSize, extension);
}

// Resolves TargetServer into TargetAddress: an empty name is loopback,
// "localhost" is loopback without a lookup, any other name goes through the
// resolver (answers kept for a short time). A name that does not resolve
// leaves TargetAddress 0, so that nothing is forwarded, rather than sending
// the request, cookies and credentials included, to whatever listens locally.
static void ResolveTarget(ForwardSettings* settings) {
  if (settings->TargetServer[0] != '\0') {
    if (strcmp(settings->TargetServer, "localhost") == 0) {
      settings->TargetAddress = LoopbackAddress;
    } else {
      uint32_t address = 0;
      if (!ResolveTargetName(settings->TargetServer, &address, PlatformMonotonicMilliseconds())) {
        settings->TargetAddress = 0;
        return;
      }
      settings->TargetAddress = address != 0 ? address : LoopbackAddress;
    }
  }
  if (settings->TargetAddress == LoopbackAddress) {
    CopyText(settings->TargetServer, SettingsTextSize, DefaultTargetServer);
  }
}

// Reads a key whose value is one of a few words, compared without regard to
// letter case; a missing key or a word not in the list gives the default.
static int ReadChoice(PlatformProfileFile* file, const char* key, const char* const* words,
                      int count, int defaultChoice) {
  char text[32];
  PlatformProfileFileString(file, SettingsSection, key, "", text, sizeof text);
  for (int choice = 0; choice < count; ++choice) {
    if (EqualsNoCase(text, words[choice])) return choice;
  }
  return defaultChoice;
}

static void ReadKeys(PlatformProfileFile* file, ForwardSettings* settings);

namespace {

// The keys last read from a settings file that had not changed for
// SettledNanoseconds, with that file's stamp. File times are taken from a
// coarse clock, so two writes in quick succession may leave the same times;
// once a file's last change is that far in the past, any later write, rename
// over it or change of its times gives it a new change time (or another
// identity), so an equal stamp means contents equal to those read.
const int64_t SettledNanoseconds = 2000000000;

struct SettingsCache {
  bool Filled;
  char Path[SettingsTextSize];
  PlatformFileStamp Stamp;
  ForwardSettings Keys;  // as ReadKeys left them, State SettingsFound
};

SettingsCache Cache;  // under CacheLock
std::atomic<PlatformLock*> CacheLock{nullptr};

PlatformLock* Lock() { return FirstUseLock(&CacheLock); }

bool SameStamp(const PlatformFileStamp& a, const PlatformFileStamp& b) {
  return a.Volume == b.Volume && a.File == b.File && a.Size == b.Size &&
         a.Written == b.Written && a.Changed == b.Changed;
}

// Whether the file's last write and change are long enough past (a time
// ahead of the clock is not).
bool Settled(const PlatformFileStamp& stamp) {
  const int64_t now = PlatformCalendarNanoseconds();
  return now - stamp.Written >= SettledNanoseconds && now - stamp.Changed >= SettledNanoseconds;
}

// Copies the cached keys into settings when they were read from the file at
// settings->SettingsPath as it is now.
bool TakeCachedKeys(const PlatformFileStamp& stamp, ForwardSettings* settings) {
  if (!Settled(stamp)) return false;
  PlatformLock* const lock = Lock();
  if (lock == nullptr) return false;
  PlatformLockAcquire(lock);
  const bool hit = Cache.Filled && strcmp(Cache.Path, settings->SettingsPath) == 0 &&
                   SameStamp(Cache.Stamp, stamp);
  if (hit) *settings = Cache.Keys;
  PlatformLockRelease(lock);
  return hit;
}

// Keeps the keys just read when the file had the same stamp before and
// after the read and has settled.
void KeepKeys(const PlatformFileStamp& before, const ForwardSettings& settings) {
  PlatformFileStamp after;
  if (!PlatformFileStampOf(settings.SettingsPath, &after) || !SameStamp(before, after) ||
      !Settled(after)) {
    return;
  }
  PlatformLock* const lock = Lock();
  if (lock == nullptr) return;
  PlatformLockAcquire(lock);
  Cache.Filled = true;
  CopyText(Cache.Path, SettingsTextSize, settings.SettingsPath);
  Cache.Stamp = after;
  Cache.Keys = settings;
  PlatformLockRelease(lock);
}

}  // namespace

void ForgetCachedSettings() {
  DropFirstUseLock(&CacheLock, [] { Cache.Filled = false; });
}

void LoadForwardSettings(const char* modulePath, ForwardSettings* settings) {
  CopyText(settings->TargetServer, SettingsTextSize, DefaultTargetServer);
  settings->TargetAddress = LoopbackAddress;
  settings->TargetPort = DefaultTargetPort;
  CopyText(settings->Allowed, SettingsTextSize, DefaultAllowed);
  settings->Forbidden[0] = '\0';
  settings->Timeout = DefaultTimeout;
  settings->Log = 0;
  settings->LogPath[0] = '\0';
  settings->ChunkedBodyLimit = DefaultChunkedBodyLimit;
  settings->PassHeaders = PassHeadersTable;
  settings->XForwarded = 0;
  settings->PreserveHost = 0;
  settings->Diagnostics = DiagnosticsOn;
  settings->Relay = RelayRaw;
  settings->BufferLimit = DefaultBufferLimit;
  settings->TargetKeepAlive = 0;
  settings->TargetIdleConnections = DefaultTargetIdleConnections;
  settings->LoopThreads = DefaultLoopThreads;

  settings->SettingsPath[0] = '\0';
  settings->State = SettingsFileMissing;

  // A module path that is unknown or too long for the fields reads no file
  // (every key takes its default) and leaves no log path, rather than using
  // a cut path.
  if (modulePath[0] == '\0') {
    settings->State = SettingsNoModulePath;
    return;
  }
  if (!DeriveModuleSidePath(modulePath, ".ini", settings->SettingsPath) ||
      !DeriveModuleSidePath(modulePath, ".txt", settings->LogPath)) {
    settings->SettingsPath[0] = '\0';
    settings->LogPath[0] = '\0';
    settings->State = SettingsPathTooLong;
    return;
  }

  // A file unchanged since its keys were read gives them again; its name
  // is still resolved afresh.
  PlatformFileStamp stamp;
  const bool stamped = PlatformFileStampOf(settings->SettingsPath, &stamp);
  if (stamped && TakeCachedKeys(stamp, settings)) {
    ResolveTarget(settings);
    return;
  }

  // The reader holds the file in memory; running out of it is a failure of
  // the settings, never a reason to serve on the defaults.
  PlatformProfileFile* file = nullptr;
  try {
    file = PlatformProfileOpen(settings->SettingsPath);
    if (file == nullptr) {
      settings->State = SettingsNoMemory;
    } else {
      if (PlatformProfileFound(file)) settings->State = SettingsFound;
      ReadKeys(file, settings);
      if (stamped && settings->State == SettingsFound) KeepKeys(stamp, *settings);
      ResolveTarget(settings);
    }
  } catch (...) {
    settings->State = SettingsNoMemory;
  }
  PlatformProfileClose(file);
  if (settings->State == SettingsNoMemory) settings->LogPath[0] = '\0';
}

// The keys of the [Forward] section, over the opened file; TargetServer as
// written there, not yet resolved.
static void ReadKeys(PlatformProfileFile* file, ForwardSettings* settings) {
  PlatformProfileFileString(file, SettingsSection, "TargetServer", "", settings->TargetServer,
                            SettingsTextSize);
  settings->TargetPort = static_cast<uint16_t>(
      PlatformProfileFileInt(file, SettingsSection, "TargetPort", DefaultTargetPort));
  settings->Timeout = static_cast<int32_t>(
      PlatformProfileFileInt(file, SettingsSection, "Timeout", DefaultTimeout));
  PlatformProfileFileString(file, SettingsSection, "Allowed", DefaultAllowed, settings->Allowed,
                            SettingsTextSize);
  PlatformProfileFileString(file, SettingsSection, "Forbidden", "", settings->Forbidden,
                            SettingsTextSize);
  settings->Log = static_cast<uint8_t>(PlatformProfileFileInt(file, SettingsSection, "Log", 0));

  settings->ChunkedBodyLimit =
      PlatformProfileFileInt(file, SettingsSection, "ChunkedBodyLimit", DefaultChunkedBodyLimit);
  static const char* const passHeaders[] = {"Table", "All"};
  settings->PassHeaders =
      static_cast<PassHeadersMode>(ReadChoice(file, "PassHeaders", passHeaders, 2, PassHeadersTable));
  settings->XForwarded =
      static_cast<uint8_t>(PlatformProfileFileInt(file, SettingsSection, "XForwarded", 0));
  settings->PreserveHost =
      static_cast<uint8_t>(PlatformProfileFileInt(file, SettingsSection, "PreserveHost", 0));
  static const char* const diagnostics[] = {"0", "1", "Local"};
  settings->Diagnostics =
      static_cast<DiagnosticsMode>(ReadChoice(file, "Diagnostics", diagnostics, 3, DiagnosticsOn));
  static const char* const relay[] = {"Raw", "Headers"};
  settings->Relay = static_cast<RelayMode>(ReadChoice(file, "Relay", relay, 2, RelayRaw));
  settings->BufferLimit =
      PlatformProfileFileInt(file, SettingsSection, "BufferLimit", DefaultBufferLimit);
  settings->TargetKeepAlive =
      static_cast<uint8_t>(PlatformProfileFileInt(file, SettingsSection, "TargetKeepAlive", 0));
  settings->TargetIdleConnections = PlatformProfileFileInt(
      file, SettingsSection, "TargetIdleConnections", DefaultTargetIdleConnections);
  settings->LoopThreads =
      PlatformProfileFileInt(file, SettingsSection, "LoopThreads", DefaultLoopThreads);
}
