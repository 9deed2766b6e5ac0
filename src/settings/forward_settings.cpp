#include "settings/forward_settings.h"

#include <cstring>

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
    }
  } catch (...) {
    settings->State = SettingsNoMemory;
  }
  PlatformProfileClose(file);
  if (settings->State == SettingsNoMemory) settings->LogPath[0] = '\0';
}

// The keys of the [Forward] section, over the opened file.
static void ReadKeys(PlatformProfileFile* file, ForwardSettings* settings) {
  PlatformProfileFileString(file, SettingsSection, "TargetServer", "", settings->TargetServer,
                            SettingsTextSize);
  ResolveTarget(settings);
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
}
