// The per-request settings record and its loader.
#ifndef DRALIN_SETTINGS_FORWARD_SETTINGS_H
#define DRALIN_SETTINGS_FORWARD_SETTINGS_H

#include <cstdint>
#include <cstdio>

// Size of every text field, terminator included.
const int SettingsTextSize = 256;

struct ForwardSettings {
  char TargetServer[SettingsTextSize];  // as configured, or "127.0.0.1" for loopback
  uint32_t TargetAddress;               // IPv4, host byte order, never 0
  uint16_t TargetPort;
  char Allowed[SettingsTextSize];    // comma-separated allowed prefixes; empty: no allow list
  char Forbidden[SettingsTextSize];  // comma-separated forbidden prefixes; empty: no deny list
  int32_t Timeout;                   // seconds to wait for the target's reply
  uint8_t Log;                       // non-zero: write the request log
  char LogPath[SettingsTextSize];
  FILE* LogFile;  // the request's open log stream, or nullptr
};

const uint32_t LoopbackAddress = 0x7F000001;

// Fills settings from the file next to the module: modulePath cut at its last
// "." with ".ini" appended, section "Forward". Never fails: whatever cannot be
// read takes its default. A module path whose settings or log path would not
// fit in a text field reads no file and leaves LogPath empty.
void LoadForwardSettings(const char* modulePath, ForwardSettings* settings);

// The module path cut at its last "." with extension appended, into
// destination of SettingsTextSize bytes. Returns false, leaving destination
// empty, when the result would not fit.
bool DeriveModuleSidePath(const char* modulePath, const char* extension, char* destination);

#endif
