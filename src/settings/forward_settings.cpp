#include "settings/forward_settings.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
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

// Resolves one target's name into its address: an empty name is loopback,
// "localhost" is loopback without a lookup, any other name goes through the
// resolver (answers kept for a short time). A name that does not resolve
// leaves the address 0, so that nothing is forwarded there, rather than
// sending the request, cookies and credentials included, to whatever
// listens locally. A loopback address keeps the default name. A target
// written as an IPv6 address is read as one, never looked up.
static void ResolveOne(char* name, size_t size, PlatformAddress* address, bool literal) {
  if (name[0] != '\0') {
    if (strcmp(name, "localhost") == 0) {
      *address = LoopbackAddress;
    } else {
      PlatformAddress found;
      const bool resolved = literal ? ParseIPv6Address(name, &found)
                                    : ResolveTargetName(name, &found, PlatformMonotonicMilliseconds());
      if (!resolved) {
        memset(address, 0, sizeof *address);
        return;
      }
      // The unspecified address (0.0.0.0) reaches this machine.
      *address = found != IPv4Address(0) ? found : LoopbackAddress;
    }
  }
  if (*address == LoopbackAddress) CopyText(name, size, DefaultTargetServer);
}

// Resolves every target of the list; the first one's address is also
// TargetServer's, with one lookup per name (a single plain name keeps its
// loopback renaming in TargetServer too).
static void ResolveTarget(ForwardSettings* settings) {
  // A name too long for a target's record stands as written in TargetServer
  // alone (see ReadTargets): looked up as written, once.
  if (settings->TargetCount == 1 &&
      strlen(settings->TargetServer) >= sizeof settings->Targets[0].Name) {
    ResolveOne(settings->TargetServer, SettingsTextSize, &settings->TargetAddress, false);
    settings->Targets[0].Address = settings->TargetAddress;
    return;
  }
  const bool plain =
      settings->TargetCount == 1 && strcmp(settings->Targets[0].Name, settings->TargetServer) == 0;
  for (int32_t i = 0; i < settings->TargetCount; ++i) {
    TargetEntry* target = &settings->Targets[i];
    target->Address = LoopbackAddress;
    ResolveOne(target->Name, sizeof target->Name, &target->Address, target->IPv6);
  }
  if (settings->TargetCount == 0) {
    ResolveOne(settings->TargetServer, SettingsTextSize, &settings->TargetAddress, false);
    return;
  }
  settings->TargetAddress = settings->Targets[0].Address;
  if (plain) CopyText(settings->TargetServer, SettingsTextSize, settings->Targets[0].Name);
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

// A token of HTTP (RFC 9110): the characters a cookie's name may have.
static bool IsCookieName(const char* name) {
  if (name[0] == '\0') return false;
  for (const char* c = name; *c != '\0'; ++c) {
    const unsigned char b = static_cast<unsigned char>(*c);
    if (b <= 0x20 || b >= 0x7F || strchr("()<>@,;:\\\"/[]?={}", b) != nullptr) return false;
  }
  return true;
}

// TargetTlsVerify: only a value that reads as the number 0 turns the check
// off; a word the module does not know ("no", "off") leaves it on.
static uint8_t TlsVerifyOf(PlatformProfileFile* file) {
  char text[32];
  PlatformProfileFileString(file, SettingsSection, "TargetTlsVerify", "1", text, sizeof text);
  const ProfileNumber number = ReadProfileNumber(text);
  return text[0] != '\0' && number.Whole && !number.Overflow && number.Value == 0 ? 0 : 1;
}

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

  // The settings last read whole from the file at LastGood.SettingsPath,
  // and whether that file had its [Forward] section.
  bool HaveLastGood;
  bool LastGoodHadSection;
  ForwardSettings LastGood;

  // What the web server's log was last told of: the trouble, and the stamp
  // of the file it concerned (zero when there was none).
  bool Announced;
  SettingsTrouble AnnouncedTrouble;
  PlatformFileStamp AnnouncedStamp;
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

// Under the lock: sets settings->Announce for the first request that meets
// these warnings or this trouble since the file (of stamp) last changed.
void DecideAnnouncementLocked(const PlatformFileStamp& stamp, ForwardSettings* settings) {
  const bool fresh = !Cache.Announced || Cache.AnnouncedTrouble != settings->Trouble ||
                     !SameStamp(Cache.AnnouncedStamp, stamp);
  settings->Announce = false;
  if (!fresh) return;
  Cache.Announced = true;
  Cache.AnnouncedTrouble = settings->Trouble;
  Cache.AnnouncedStamp = stamp;
  settings->Announce = settings->Trouble != TroubleNone || settings->WarningCount > 0;
}

void DecideAnnouncement(const PlatformFileStamp& stamp, ForwardSettings* settings) {
  settings->Announce = false;
  PlatformLock* const lock = Lock();
  if (lock == nullptr) return;
  PlatformLockAcquire(lock);
  DecideAnnouncementLocked(stamp, settings);
  PlatformLockRelease(lock);
}

// Copies the cached keys into settings when they were read from the file at
// settings->SettingsPath as it is now, and decides whether they are to be
// told (under the same lock, which every request takes once).
bool TakeCachedKeys(const PlatformFileStamp& stamp, ForwardSettings* settings) {
  if (!Settled(stamp)) return false;
  PlatformLock* const lock = Lock();
  if (lock == nullptr) return false;
  PlatformLockAcquire(lock);
  const bool hit = Cache.Filled && strcmp(Cache.Path, settings->SettingsPath) == 0 &&
                   SameStamp(Cache.Stamp, stamp);
  if (hit) {
    *settings = Cache.Keys;
    DecideAnnouncementLocked(stamp, settings);
  }
  PlatformLockRelease(lock);
  return hit;
}

// Keeps settings as the last read whole, and, when the file has settled,
// also as the keys of its stamp.
void KeepGoodSettings(const PlatformFileStamp& stamp, const ForwardSettings& settings,
                      bool hadSection) {
  PlatformLock* const lock = Lock();
  if (lock == nullptr) return;
  PlatformLockAcquire(lock);
  Cache.HaveLastGood = true;
  Cache.LastGoodHadSection = hadSection;
  Cache.LastGood = settings;
  if (Settled(stamp)) {
    Cache.Filled = true;
    CopyText(Cache.Path, SettingsTextSize, settings.SettingsPath);
    Cache.Stamp = stamp;
    Cache.Keys = settings;
  }
  PlatformLockRelease(lock);
}

// The last settings read whole from the file at path, into *kept.
bool TakeLastGood(const char* path, ForwardSettings* kept, bool* hadSection) {
  PlatformLock* const lock = Lock();
  if (lock == nullptr) return false;
  PlatformLockAcquire(lock);
  const bool have = Cache.HaveLastGood && strcmp(Cache.LastGood.SettingsPath, path) == 0;
  if (have) {
    *kept = Cache.LastGood;
    *hadSection = Cache.LastGoodHadSection;
  }
  PlatformLockRelease(lock);
  return have;
}

// How often a file that changes while it is read is read again.
const int ReadAttempts = 3;

// What one read of the settings file came to.
enum FileReading { ReadWhole, ReadAbsent, ReadUnreadable, ReadMoved, ReadNoMemory };

// Reads the file at settings->SettingsPath once: its bytes checked, its keys
// read from it, and whether it stood still meanwhile (the same stamp before
// and after, and as many bytes as the stamp's size).
FileReading ReadSettingsFile(ForwardSettings* settings, PlatformFileStamp* stamp,
                             bool* hasSection, size_t* length, int32_t* error) {
  PlatformFileStamp before;
  const bool stampedBefore = PlatformFileStampOf(settings->SettingsPath, &before);
  char* contents = nullptr;
  const PlatformFileRead read = PlatformReadFile(settings->SettingsPath, &contents, length, error);
  if (read == PlatformFileAbsent) return ReadAbsent;
  if (read == PlatformFileUnreadable) {
    if (!stampedBefore) before = PlatformFileStamp{};
    *stamp = before;
    return ReadUnreadable;
  }
  if (read == PlatformFileNoMemory) return ReadNoMemory;

  SettingsCheck check;
  CheckSettingsText(contents, *length, &check);
  *hasSection = check.HasSection;
  settings->WarningCount = check.Count;
  CopyText(settings->Warnings, SettingsWarningsSize, check.Text);
  PlatformProfileFile* file = PlatformProfileOpenContents(settings->SettingsPath, contents, *length);
  free(contents);
  if (file == nullptr) return ReadNoMemory;
  try {
    ReadKeys(file, settings);
  } catch (...) {
    PlatformProfileClose(file);
    throw;
  }
  PlatformProfileClose(file);

  const bool stampedAfter = PlatformFileStampOf(settings->SettingsPath, stamp);
  const bool still = stampedBefore && stampedAfter && SameStamp(before, *stamp) &&
                     stamp->Size == *length;
  return still ? ReadWhole : ReadMoved;
}

}  // namespace

void ForgetCachedSettings() {
  DropFirstUseLock(&CacheLock, [] {
    Cache.Filled = false;
    Cache.HaveLastGood = false;
    Cache.Announced = false;
  });
}

// The one target of a list that names none: TargetServer and TargetPort.
static void SetDefaultTarget(ForwardSettings* settings) {
  TargetEntry* target = &settings->Targets[0];
  CopyText(target->Name, sizeof target->Name, settings->TargetServer);
  CopyText(target->Written, sizeof target->Written, settings->TargetServer);
  target->Address = settings->TargetAddress;
  target->Port = settings->TargetPort;
  target->Weight = 1;
  target->IPv6 = false;
  settings->TargetCount = 1;
}

// Every key at its default, no file read, nothing to say.
static void SetDefaults(ForwardSettings* settings) {
  CopyText(settings->TargetServer, SettingsTextSize, DefaultTargetServer);
  settings->TargetAddress = LoopbackAddress;
  settings->TargetPort = DefaultTargetPort;
  SetDefaultTarget(settings);
  settings->TargetList[0] = '\0';
  settings->Balance = BalanceRoundRobin;
  settings->Affinity = AffinityNone;
  CopyText(settings->AffinityCookieName, SettingsTextSize, DefaultAffinityCookie);
  settings->TargetRetryAfter = DefaultTargetRetryAfter;
  settings->HealthPath[0] = '\0';
  settings->HealthInterval = DefaultHealthInterval;
  settings->RewriteLocation = 0;
  settings->StreamChunkedUploads = 0;
  CopyText(settings->Allowed, SettingsTextSize, DefaultAllowed);
  settings->Forbidden[0] = '\0';
  settings->Timeout = DefaultTimeout;
  settings->Log = 0;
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
  settings->TargetTls = 0;
  CopyText(settings->TargetTlsName, SettingsTextSize, DefaultTargetServer);
  settings->TargetTlsNameGiven = false;
  settings->TargetTlsVerify = 1;
  settings->TargetTlsCa[0] = '\0';
  settings->Trouble = TroubleNone;
  settings->TroubleCode = 0;
  settings->Kept = false;
  settings->WarningCount = 0;
  settings->Warnings[0] = '\0';
  settings->Announce = false;
}

// Reads the file, again while it changes under the read, and decides what
// stands: the file read whole, the defaults of a file that is not there, or
// the last settings read whole when the file cannot stand for them now.
static void ReadOrKeep(ForwardSettings* settings) {
  PlatformFileStamp stamp{};
  bool hasSection = false;
  size_t length = 0;
  int32_t error = 0;
  FileReading reading = ReadMoved;
  for (int attempt = 0; attempt < ReadAttempts && reading == ReadMoved; ++attempt) {
    reading = ReadSettingsFile(settings, &stamp, &hasSection, &length, &error);
  }
  if (reading == ReadNoMemory) {
    settings->State = SettingsNoMemory;
    return;
  }

  ForwardSettings kept;
  bool keptHadSection = false;
  const bool haveKept = TakeLastGood(settings->SettingsPath, &kept, &keptHadSection);
  SettingsTrouble trouble = TroubleNone;
  switch (reading) {
    case ReadWhole:
      // Only a file that had its section can lose it; an empty file read
      // again is the same file.
      if (haveKept && keptHadSection && !hasSection) {
        trouble = length == 0 ? TroubleEmpty : TroubleNoSection;
      }
      break;
    case ReadAbsent:
      trouble = haveKept ? TroubleGone : TroubleNone;
      break;
    case ReadUnreadable:
      trouble = TroubleUnreadable;
      break;
    default:
      trouble = TroubleChanging;
      break;
  }

  if (reading == ReadWhole && trouble == TroubleNone) {
    settings->State = SettingsFound;
    KeepGoodSettings(stamp, *settings, hasSection);
  } else if (reading == ReadAbsent && !haveKept) {
    SetDefaults(settings);  // an earlier attempt may have read keys
  } else if (haveKept) {
    *settings = kept;
    settings->Kept = true;
  } else {
    SetDefaults(settings);
    settings->State = SettingsUnreadable;
  }
  settings->Trouble = trouble;
  settings->TroubleCode = trouble == TroubleUnreadable ? error : 0;
  DecideAnnouncement(stamp, settings);
}

void LoadForwardSettings(const char* modulePath, ForwardSettings* settings) {
  SetDefaults(settings);
  settings->LogPath[0] = '\0';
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
  if (PlatformFileStampOf(settings->SettingsPath, &stamp) && TakeCachedKeys(stamp, settings)) {
    ResolveTarget(settings);
    return;
  }

  // The file is held in memory while it is read; running out of it is a
  // failure of the settings, never a reason to serve on the defaults.
  try {
    ReadOrKeep(settings);
  } catch (...) {
    settings->State = SettingsNoMemory;
  }
  if (settings->State == SettingsNoMemory) {
    settings->LogPath[0] = '\0';
    return;
  }
  ResolveTarget(settings);
}

// TargetServer: one target, as written, or the list of them; the first
// one also stands in TargetServer and TargetPort. Names are resolved later.
static void ReadTargets(PlatformProfileFile* file, ForwardSettings* settings) {
  PlatformProfileFileString(file, SettingsSection, "TargetServer", "", settings->TargetList,
                            SettingsTextSize);
  TargetItem items[MaxTargets];
  const int count = ParseTargetList(settings->TargetList, strlen(settings->TargetList),
                                    settings->TargetPort, items, nullptr, nullptr);
  if (count == 0) {
    // Looked up as written, as a single name always was: one that cannot
    // be a target's does not resolve, and nothing is forwarded.
    CopyText(settings->TargetServer, SettingsTextSize, settings->TargetList);
    settings->TargetAddress = LoopbackAddress;
    SetDefaultTarget(settings);
    return;
  }
  for (int i = 0; i < count; ++i) {
    TargetEntry* target = &settings->Targets[i];
    CopyText(target->Name, sizeof target->Name, items[i].Name);
    CopyText(target->Written, sizeof target->Written, items[i].Name);
    target->Port = items[i].Port;
    target->Weight = items[i].Weight;
    target->IPv6 = items[i].IPv6;
    memset(&target->Address, 0, sizeof target->Address);
  }
  settings->TargetCount = count;
  CopyText(settings->TargetServer, SettingsTextSize, items[0].Name);
  settings->TargetAddress = LoopbackAddress;
  settings->TargetPort = items[0].Port;
}

// The keys of the [Forward] section, over the opened file; TargetServer as
// written there, not yet resolved.
static void ReadKeys(PlatformProfileFile* file, ForwardSettings* settings) {
  settings->TargetPort = static_cast<uint16_t>(
      PlatformProfileFileInt(file, SettingsSection, "TargetPort", DefaultTargetPort));
  ReadTargets(file, settings);
  settings->Timeout = static_cast<int32_t>(
      PlatformProfileFileInt(file, SettingsSection, "Timeout", DefaultTimeout));
  // A time that is not positive would fail every request at once.
  if (settings->Timeout <= 0) settings->Timeout = DefaultTimeout;
  PlatformProfileFileString(file, SettingsSection, "Allowed", DefaultAllowed, settings->Allowed,
                            SettingsTextSize);
  PlatformProfileFileString(file, SettingsSection, "Forbidden", "", settings->Forbidden,
                            SettingsTextSize);
  settings->Log = static_cast<uint8_t>(PlatformProfileFileInt(file, SettingsSection, "Log", 0));

  settings->ChunkedBodyLimit =
      PlatformProfileFileInt(file, SettingsSection, "ChunkedBodyLimit", DefaultChunkedBodyLimit);
  settings->PassHeaders = static_cast<PassHeadersMode>(
      ReadChoice(file, "PassHeaders", PassHeadersWords, 2, PassHeadersTable));
  settings->XForwarded =
      static_cast<uint8_t>(PlatformProfileFileInt(file, SettingsSection, "XForwarded", 0));
  settings->PreserveHost =
      static_cast<uint8_t>(PlatformProfileFileInt(file, SettingsSection, "PreserveHost", 0));
  settings->Diagnostics = static_cast<DiagnosticsMode>(
      ReadChoice(file, "Diagnostics", DiagnosticsWords, 3, DiagnosticsOn));
  settings->Relay = static_cast<RelayMode>(ReadChoice(file, "Relay", RelayWords, 2, RelayRaw));
  settings->BufferLimit =
      PlatformProfileFileInt(file, SettingsSection, "BufferLimit", DefaultBufferLimit);
  settings->TargetKeepAlive =
      static_cast<uint8_t>(PlatformProfileFileInt(file, SettingsSection, "TargetKeepAlive", 0));
  settings->TargetIdleConnections = PlatformProfileFileInt(
      file, SettingsSection, "TargetIdleConnections", DefaultTargetIdleConnections);
  settings->LoopThreads =
      PlatformProfileFileInt(file, SettingsSection, "LoopThreads", DefaultLoopThreads);
  settings->Balance = static_cast<BalanceMode>(
      ReadChoice(file, "Balance", BalanceWords, 2, BalanceRoundRobin));
  settings->Affinity = static_cast<AffinityMode>(
      ReadChoice(file, "Affinity", AffinityWords, 3, AffinityNone));
  PlatformProfileFileString(file, SettingsSection, "AffinityCookie", DefaultAffinityCookie,
                            settings->AffinityCookieName, SettingsTextSize);
  // A name that is no cookie name (empty, or with a separator, a blank or a
  // control character) could not be set nor found: the default stands.
  if (!IsCookieName(settings->AffinityCookieName)) {
    CopyText(settings->AffinityCookieName, SettingsTextSize, DefaultAffinityCookie);
  }
  settings->TargetRetryAfter = static_cast<int32_t>(PlatformProfileFileInt(
      file, SettingsSection, "TargetRetryAfter", DefaultTargetRetryAfter));
  if (settings->TargetRetryAfter <= 0) settings->TargetRetryAfter = DefaultTargetRetryAfter;
  PlatformProfileFileString(file, SettingsSection, "HealthPath", "", settings->HealthPath,
                            SettingsTextSize);
  // A path that is not one would never be asked for as meant.
  if (settings->HealthPath[0] != '/') settings->HealthPath[0] = '\0';
  settings->HealthInterval = static_cast<int32_t>(PlatformProfileFileInt(
      file, SettingsSection, "HealthInterval", DefaultHealthInterval));
  if (settings->HealthInterval <= 0) settings->HealthInterval = DefaultHealthInterval;
  settings->RewriteLocation =
      static_cast<uint8_t>(PlatformProfileFileInt(file, SettingsSection, "RewriteLocation", 0));
  settings->StreamChunkedUploads = static_cast<uint8_t>(
      PlatformProfileFileInt(file, SettingsSection, "StreamChunkedUploads", 0));
  settings->TargetTls =
      static_cast<uint8_t>(PlatformProfileFileInt(file, SettingsSection, "TargetTls", 0));
  PlatformProfileFileString(file, SettingsSection, "TargetTlsName", "", settings->TargetTlsName,
                            SettingsTextSize);
  settings->TargetTlsNameGiven = settings->TargetTlsName[0] != '\0';
  if (!settings->TargetTlsNameGiven) {
    // The name as written, before a loopback name becomes its address.
    CopyText(settings->TargetTlsName, SettingsTextSize,
             settings->TargetServer[0] != '\0' ? settings->TargetServer : DefaultTargetServer);
  }
  settings->TargetTlsVerify = TlsVerifyOf(file);
  PlatformProfileFileString(file, SettingsSection, "TargetTlsCa", "", settings->TargetTlsCa,
                            SettingsTextSize);
}

void DescribeSettingsTrouble(const ForwardSettings* settings, char* text, size_t size) {
  text[0] = '\0';
  const char* what = nullptr;
  switch (settings->Trouble) {
    case TroubleNone:
      return;
    case TroubleUnreadable:
      what = "cannot be opened or read";
      break;
    case TroubleChanging:
      what = "changed while it was read, each time it was read";
      break;
    case TroubleGone:
      what = "is gone";
      break;
    case TroubleEmpty:
      what = "is empty";
      break;
    case TroubleNoSection:
      what = "has lost its [Forward] section";
      break;
  }
  char code[40] = "";
  if (settings->Trouble == TroubleUnreadable && settings->TroubleCode != 0) {
    snprintf(code, sizeof code, " (system error %ld)", static_cast<long>(settings->TroubleCode));
  }
  snprintf(text, size, "%s %s%s: %s", settings->SettingsPath, what, code,
           settings->Kept ? "the last settings read whole are kept"
                          : "no settings have been read whole, nothing is forwarded");
}
