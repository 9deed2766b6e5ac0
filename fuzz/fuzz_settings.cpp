// Fuzzes the settings reader with arbitrary settings files. Each input is
// written as the .ini next to a module path in a private temporary folder and
// read with LoadForwardSettings; the record must hold its invariants whatever
// the file says.
//
// Name lookups never reach the network: this program defines getaddrinfo
// itself (the C library's is not called), answering dotted IPv4 names as
// written (the loader may also take those without a lookup) and other names
// by a hash of the name: no address, 0.0.0.0,
// 127.0.0.1, an IPv6 entry before an IPv4 one, or a single IPv4 address.
// IPv6 addresses as written are taken without a lookup.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz_check.h"
#include "net/target_names.h"
#include "settings/forward_settings.h"

namespace {

std::string Folder;
std::string ModulePath;
std::string SettingsPath;

int Lookups;
std::string LookedUp;

// The address an IPv6 target written as name has: its literal, or none.
PlatformAddress SixLiteral(const char* name) {
  PlatformAddress address;
  memset(&address, 0, sizeof address);
  if (inet_pton(AF_INET6, name, address.Bytes) == 1) address.Family = PlatformIPv6;
  return address;
}

// What the fake lookup answers for name: false for no address, otherwise
// the first IPv4 address in host byte order through *address, and whether
// an IPv6 entry comes first through *sixFirst.
bool FakeAnswer(const char* name, uint32_t* address, bool* sixFirst) {
  *sixFirst = false;
  struct in_addr dotted;
  if (inet_pton(AF_INET, name, &dotted) == 1) {
    *address = ntohl(dotted.s_addr);
    return true;
  }
  uint32_t hash = 2166136261u;
  for (const char* p = name; *p != '\0'; ++p) hash = (hash ^ static_cast<uint8_t>(*p)) * 16777619u;
  switch (hash % 5) {
    case 0: return false;
    case 1: *address = 0; return true;
    case 2: *address = 0x7F000001; return true;
    case 3: *sixFirst = true; *address = 0xC0000200u | (hash >> 24); return true;
    default: *address = 0x0A000000u | (hash >> 8); return true;
  }
}

struct addrinfo* NewEntry(int family, const void* address, size_t size) {
  auto* entry = static_cast<struct addrinfo*>(calloc(1, sizeof(struct addrinfo)));
  entry->ai_family = family;
  entry->ai_socktype = SOCK_STREAM;
  entry->ai_addr = static_cast<struct sockaddr*>(malloc(size));
  memcpy(entry->ai_addr, address, size);
  entry->ai_addrlen = static_cast<socklen_t>(size);
  return entry;
}

}  // namespace

extern "C" int getaddrinfo(const char* name, const char*, const struct addrinfo*,
                           struct addrinfo** result) {
  ++Lookups;
  FUZZ_CHECK(strlen(name) < static_cast<size_t>(SettingsTextSize));
  LookedUp = name;
  uint32_t address = 0;
  bool sixFirst = false;
  if (!FakeAnswer(name, &address, &sixFirst)) return EAI_NONAME;
  struct sockaddr_in four;
  memset(&four, 0, sizeof four);
  four.sin_family = AF_INET;
  four.sin_addr.s_addr = htonl(address);
  struct addrinfo* entry = NewEntry(AF_INET, &four, sizeof four);
  if (sixFirst) {
    struct sockaddr_in6 six;
    memset(&six, 0, sizeof six);
    six.sin6_family = AF_INET6;
    six.sin6_addr.s6_addr[15] = 1;
    struct addrinfo* first = NewEntry(AF_INET6, &six, sizeof six);
    first->ai_next = entry;
    entry = first;
  }
  *result = entry;
  return 0;
}

extern "C" void freeaddrinfo(struct addrinfo* entry) {
  while (entry != nullptr) {
    struct addrinfo* next = entry->ai_next;
    free(entry->ai_addr);
    free(entry);
    entry = next;
  }
}

static void RemoveFolder() {
  unlink(SettingsPath.c_str());
  rmdir(Folder.c_str());
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char folder[] = "/tmp/dralin-fuzz-settings-XXXXXX";
  FUZZ_CHECK(mkdtemp(folder) != nullptr);
  Folder = folder;
  ModulePath = Folder + "/DralinISAPI.so";
  SettingsPath = Folder + "/DralinISAPI.ini";
  atexit(RemoveFolder);
  return 0;
}

static bool Terminated(const char* field) {
  return memchr(field, '\0', static_cast<size_t>(SettingsTextSize)) != nullptr;
}

static void Load(ForwardSettings* settings) {
  memset(settings, 0xAA, sizeof *settings);
  Lookups = 0;
  LookedUp.clear();
  ForgetTargetNames();  // every load asks the fake lookup
  LoadForwardSettings(ModulePath.c_str(), settings);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FILE* file = fopen(SettingsPath.c_str(), "wb");
  FUZZ_CHECK(file != nullptr);
  FUZZ_CHECK(fwrite(data, 1, size, file) == size);
  FUZZ_CHECK(fclose(file) == 0);

  // Each input meets the module as if it had just started: the settings of
  // an earlier input are not kept in place of this one.
  ForgetCachedSettings();
  ForwardSettings settings;
  Load(&settings);
  FUZZ_CHECK(settings.State == SettingsFound && !settings.Kept);
  FUZZ_CHECK(memchr(settings.Warnings, '\0', SettingsWarningsSize) != nullptr);
  FUZZ_CHECK(settings.WarningCount >= 0 && (settings.WarningCount == 0) == (settings.Warnings[0] == '\0'));

  FUZZ_CHECK(Terminated(settings.TargetServer));
  FUZZ_CHECK(Terminated(settings.Allowed));
  FUZZ_CHECK(Terminated(settings.Forbidden));
  FUZZ_CHECK(Terminated(settings.LogPath));
  FUZZ_CHECK(std::string(settings.LogPath) == Folder + "/DralinISAPI.txt");

  FUZZ_CHECK(settings.TargetCount > 1 || Lookups <= 1);
  if (settings.TargetCount > 1) {
    // Several targets: at most one lookup each, and an address written as
    // such is the target's address.
    FUZZ_CHECK(settings.TargetCount <= MaxTargets && Lookups <= settings.TargetCount);
    for (int i = 0; i < settings.TargetCount; ++i) {
      const TargetEntry& target = settings.Targets[i];
      FUZZ_CHECK(memchr(target.Name, '\0', sizeof target.Name) != nullptr);
      struct in_addr dotted;
      if (target.IPv6) {
        FUZZ_CHECK(target.Address == SixLiteral(target.Name));
      } else if (inet_pton(AF_INET, target.Name, &dotted) == 1) {
        FUZZ_CHECK(IPv4Address(ntohl(dotted.s_addr)) == target.Address);
      }
    }
  } else if (Lookups == 0) {
    // One target's address follows from the one lookup made, if any. No
    // lookup: no name, "localhost", a dotted address taken as written, or an
    // IPv6 target.
    struct in_addr dotted;
    if (settings.TargetCount == 1 && settings.Targets[0].IPv6) {
      FUZZ_CHECK(settings.TargetAddress == SixLiteral(settings.Targets[0].Name));
    } else if (settings.TargetAddress != LoopbackAddress) {
      FUZZ_CHECK(inet_pton(AF_INET, settings.TargetServer, &dotted) == 1);
      FUZZ_CHECK(IPv4Address(ntohl(dotted.s_addr)) == settings.TargetAddress);
    }
  } else {
    FUZZ_CHECK(!LookedUp.empty() && LookedUp != "localhost");
    uint32_t answered = 0;
    bool sixFirst = false;
    if (!FakeAnswer(LookedUp.c_str(), &answered, &sixFirst)) {
      answered = 0;  // does not resolve: nothing is forwarded
    } else if (answered == 0) {
      answered = 0x7F000001;  // 0.0.0.0 is this machine
    }
    FUZZ_CHECK(answered != 0 ? settings.TargetAddress == IPv4Address(answered)
                             : !AddressKnown(settings.TargetAddress));
    if (IPv4Address(answered) != LoopbackAddress) FUZZ_CHECK(LookedUp == settings.TargetServer);
  }
  if (settings.TargetCount <= 1 && settings.TargetAddress == LoopbackAddress) {
    FUZZ_CHECK(strcmp(settings.TargetServer, DefaultTargetServer) == 0);
  }

  // A file without any section header holds no key: every default applies.
  if (memchr(data, '[', size) == nullptr) {
    FUZZ_CHECK(Lookups == 0 && settings.TargetAddress == LoopbackAddress);
    FUZZ_CHECK(settings.TargetPort == DefaultTargetPort && settings.Timeout == DefaultTimeout &&
               settings.Log == 0);
    FUZZ_CHECK(strcmp(settings.Allowed, DefaultAllowed) == 0 && settings.Forbidden[0] == '\0');
  }

  // Reading the same file again gives the same record, its warnings told
  // only the first time.
  ForwardSettings again;
  Load(&again);
  FUZZ_CHECK(!again.Announce);
  FUZZ_CHECK(settings.Announce == (settings.WarningCount > 0));
  again.Announce = settings.Announce;
  FUZZ_CHECK(memcmp(&settings, &again, sizeof settings) == 0);
  return 0;
}
