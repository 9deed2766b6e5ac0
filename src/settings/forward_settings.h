// The per-request settings record and its loader.
#ifndef DRALIN_SETTINGS_FORWARD_SETTINGS_H
#define DRALIN_SETTINGS_FORWARD_SETTINGS_H

#include <cstddef>
#include <cstdint>

#include "net/target_address.h"
#include "settings/settings_check.h"
#include "settings/target_list.h"

// Size of every text field, terminator included.
const int SettingsTextSize = 256;

// How the request's headers reach the target.
enum PassHeadersMode {
  PassHeadersTable = 0,  // the fixed header table
  PassHeadersAll = 1,    // every header as the client sent it, but the hop-by-hop ones
};

// Whether the module answers its diagnostic paths itself.
enum DiagnosticsMode {
  DiagnosticsOff = 0,    // ordinary paths: the lists apply and they are forwarded
  DiagnosticsOn = 1,     // answered for every client
  DiagnosticsLocal = 2,  // answered only for clients on a loopback address
};

// How the target's reply goes back to the client.
enum RelayMode {
  RelayRaw = 0,      // the reply's own bytes, status line and header included
  RelayHeaders = 1,  // status and headers through the web server, then the body
};

// How a request's target is chosen among several.
enum BalanceMode {
  BalanceRoundRobin = 0,        // in turn, by weight
  BalanceLeastConnections = 1,  // the one with the fewest requests in progress, by weight
};

// Whether a client keeps to one target.
enum AffinityMode {
  AffinityNone = 0,           // each request by the balance rule
  AffinityClientAddress = 1,  // a client address to the same target while it is up
  AffinityCookie = 2,         // a client to the target its cookie (AffinityCookieName) names
};

// One target of the TargetServer list, resolved.
struct TargetEntry {
  char Name[TargetNameSize];     // as listed, or DefaultTargetServer for loopback
  char Written[TargetNameSize];  // as listed: the default TLS name (see TargetTlsName)
  PlatformAddress Address;       // Family 0: the name did not resolve
  uint16_t Port;
  uint16_t Weight;
  bool IPv6;  // written as an IPv6 address
};

// Whether the settings could be looked for at all. With any value but
// SettingsFound or SettingsFileMissing nothing is forwarded: the defaults
// would allow every path, whatever the missing file forbids.
enum SettingsState {
  SettingsFound = 0,          // the settings file was read
  SettingsFileMissing = 1,    // no file at the path: every key at its default
  SettingsNoModulePath = 2,   // the module cannot tell its own path
  SettingsPathTooLong = 3,    // the settings or log path would not fit in a text field
  SettingsNoMemory = 4,       // the file could not be read for want of memory
  SettingsUnreadable = 5,     // the file is there but was never read whole (see Trouble)
};

// Why the file on disk was not taken, although one is there or was: the
// settings are then the last ones read whole (Kept), or, with none read
// yet, State is SettingsUnreadable.
enum SettingsTrouble {
  TroubleNone = 0,
  TroubleUnreadable = 1,  // it cannot be opened or read (TroubleCode: the system's error, or 0)
  TroubleChanging = 2,    // it changed while it was read, every time it was tried
  TroubleGone = 3,        // it was read before and is gone now
  TroubleEmpty = 4,       // it was read before and is empty now
  TroubleNoSection = 5,   // it had a [Forward] section and has none now
};

struct ForwardSettings {
  // The first target (the only one, usually): its name as configured (or
  // DefaultTargetServer for loopback), address and port. The Host line
  // names it whichever target serves.
  char TargetServer[SettingsTextSize];
  PlatformAddress TargetAddress;  // Family 0: TargetServer did not resolve
  uint16_t TargetPort;
  // Every target of the TargetServer key, the first one included, and the
  // key as written.
  TargetEntry Targets[MaxTargets];
  int32_t TargetCount;
  char TargetList[SettingsTextSize];
  BalanceMode Balance;
  AffinityMode Affinity;
  char AffinityCookieName[SettingsTextSize];  // the cookie of Affinity=Cookie
  int32_t TargetRetryAfter;  // seconds a failed target is passed over
  // With several targets: the path each is asked for every HealthInterval
  // seconds (empty: no health checks).
  char HealthPath[SettingsTextSize];
  int32_t HealthInterval;
  uint8_t RewriteLocation;  // non-zero: redirects to a target point at the gateway (Relay=Headers)
  uint8_t StreamChunkedUploads;  // non-zero: a chunked upload goes chunked to an HTTP/1.1 target
  char Allowed[SettingsTextSize];    // comma-separated allowed prefixes; empty: no allow list
  char Forbidden[SettingsTextSize];  // comma-separated forbidden prefixes; empty: no deny list
  int32_t Timeout;                   // seconds to wait for the target's reply
  uint8_t Log;                       // non-zero: write the request log
  char LogPath[SettingsTextSize];

  uint32_t ChunkedBodyLimit;  // most bytes read of a body whose length is unknown
  PassHeadersMode PassHeaders;
  uint8_t XForwarded;    // non-zero: send X-Forwarded-For, -Proto and -Host
  uint8_t PreserveHost;  // non-zero: the Host line carries the client's Host
  DiagnosticsMode Diagnostics;
  RelayMode Relay;
  uint32_t BufferLimit;  // replies up to this many bytes are held whole before relaying
  uint8_t TargetKeepAlive;         // non-zero: keep connections to the target (Relay=Headers)
  uint32_t TargetIdleConnections;  // most idle connections kept per target
  uint32_t LoopThreads;  // event loop threads, started with the first request that needs them
  uint8_t TargetTls;     // non-zero: speak TLS to the target
  // The name sent as SNI and checked against the target's certificate: as
  // given (for every target), else TargetServer as written, and with
  // several targets each one's own as written (an address is checked as
  // one; see TargetTlsNameOf).
  char TargetTlsName[SettingsTextSize];
  bool TargetTlsNameGiven;
  uint8_t TargetTlsVerify;  // zero: any certificate is taken
  char TargetTlsCa[SettingsTextSize];  // PEM file of trusted roots; empty: the system's store

  char SettingsPath[SettingsTextSize];  // the settings file looked for, or empty
  SettingsState State;
  SettingsTrouble Trouble;
  int32_t TroubleCode;
  bool Kept;  // the settings are the last read whole, not what the file holds now
  // What the check of the file read found (see CheckSettingsText): warning
  // lines, and how many there were.
  int WarningCount;
  char Warnings[SettingsWarningsSize];
  // Whether this request is the first to see these warnings or this trouble
  // since the file last changed: it tells the web server's log.
  bool Announce;
};

// The defaults of the keys that name the target and bound the wait for its
// reply. The default name is also the one kept for any loopback address.
const char DefaultTargetServer[] = "127.0.0.1";
const uint16_t DefaultTargetPort = 8080;
const int32_t DefaultTimeout = 300;  // seconds
const int32_t DefaultTargetRetryAfter = 10;  // seconds
const int32_t DefaultHealthInterval = 10;    // seconds
const char DefaultAllowed[] = "/";
const char DefaultAffinityCookie[] = "DralinTarget";

// Whether the settings are the ones the administrator meant: a file read
// (or the last one read whole) or a file that does not exist (the
// documented defaults).
inline bool SettingsUsable(const ForwardSettings* settings) {
  return settings->State == SettingsFound || settings->State == SettingsFileMissing;
}

const uint32_t DefaultChunkedBodyLimit = 32u * 1024 * 1024;
const uint32_t DefaultBufferLimit = 16u * 1024 * 1024;
const uint32_t DefaultTargetIdleConnections = 32;
const uint32_t DefaultLoopThreads = 2;

const PlatformAddress LoopbackAddress = {PlatformIPv4, {127, 0, 0, 1}};

// Fills settings from the file next to the module: modulePath cut at its last
// "." with ".ini" appended, section "Forward". Whatever cannot be read takes
// its default, and State tells why: an empty modulePath (the module cannot
// tell it), a settings or log path that would not fit in a text field, or no
// memory to read the file read no file, leave LogPath empty and make the
// settings unusable. A file whose stamp is the one it had, for at least two
// seconds, when its keys were last read is not read again: the keys come
// from memory and only TargetServer is resolved anew. Throws nothing.
void LoadForwardSettings(const char* modulePath, ForwardSettings* settings);

// What became of the file, for the information page and the web server's
// log: "<path> cannot be opened or read (system error 13): the last
// settings read whole are kept", into text of size bytes. Empty when there
// is no trouble.
void DescribeSettingsTrouble(const ForwardSettings* settings, char* text, size_t size);

// Drops the keys kept from the last settings file read, so that the next
// load reads the file, and the lock over them (at the extension's end).
void ForgetCachedSettings();

// The module path cut at its last "." with extension appended, into
// destination of SettingsTextSize bytes. Returns false, leaving destination
// empty, when the result would not fit.
bool DeriveModuleSidePath(const char* modulePath, const char* extension, char* destination);

#endif
