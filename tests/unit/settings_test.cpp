// Loading the per-request settings from the file next to the module.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "platform/platform.h"
#include "settings/forward_settings.h"
#include "support/allocation_watch.h"
#include "support/temp_dir.h"

namespace {

// Loads from module path modulePath into a record that starts out filled
// with junk, so that every field must be set by the loader.
ForwardSettings Load(const std::string& modulePath) {
  // Both the junk fill and the loader work on this one record. Two loads therefore start from
  // identical bytes, padding included, which the memcmp of two loaded records further down relies
  // on.
  ForwardSettings settings;
  memset(&settings, 0xAB, sizeof settings);
  LoadForwardSettings(modulePath.c_str(), &settings);
  return settings;
}

struct Expected {
  const char* TargetServer;
  PlatformAddress TargetAddress;
  uint16_t TargetPort;
  int32_t Timeout;
  const char* Allowed;
  const char* Forbidden;
  uint8_t Log;
};

// Initialised by position, so the order must follow the members of Expected. Forbidden is empty
// and Log is off when nothing sets them.
const Expected Defaults = {
    DefaultTargetServer, LoopbackAddress, DefaultTargetPort, DefaultTimeout, DefaultAllowed, "", 0};

// The defaults as change leaves them.
template <typename Change>
Expected Changed(Change change) {
  // Works on a copy, so one case cannot alter the defaults that the other cases are built from.
  Expected e = Defaults;
  change(&e);
  return e;
}

// Compares texts by content, not by pointer. The two paths and State are left out, because they
// depend on the directory and on whether a file exists; callers check them separately.
void ExpectSettings(const ForwardSettings& s, const Expected& e) {
  EXPECT_STREQ(s.TargetServer, e.TargetServer);
  EXPECT_EQ(s.TargetAddress, e.TargetAddress);
  EXPECT_EQ(s.TargetPort, e.TargetPort);
  EXPECT_EQ(s.Timeout, e.Timeout);
  EXPECT_STREQ(s.Allowed, e.Allowed);
  EXPECT_STREQ(s.Forbidden, e.Forbidden);
  EXPECT_EQ(s.Log, e.Log);
}

// Every field that a key sets, compared.
void ExpectSameKeys(const ForwardSettings& got, const ForwardSettings& want) {
  EXPECT_STREQ(got.TargetServer, want.TargetServer);
  EXPECT_EQ(got.TargetAddress, want.TargetAddress);
  EXPECT_EQ(got.TargetPort, want.TargetPort);
  EXPECT_EQ(got.Timeout, want.Timeout);
  EXPECT_STREQ(got.Allowed, want.Allowed);
  EXPECT_STREQ(got.Forbidden, want.Forbidden);
  EXPECT_EQ(got.Log, want.Log);
  EXPECT_EQ(got.ChunkedBodyLimit, want.ChunkedBodyLimit);
  EXPECT_EQ(got.PassHeaders, want.PassHeaders);
  EXPECT_EQ(got.XForwarded, want.XForwarded);
  EXPECT_EQ(got.PreserveHost, want.PreserveHost);
  EXPECT_EQ(got.Diagnostics, want.Diagnostics);
  EXPECT_EQ(got.Relay, want.Relay);
  EXPECT_EQ(got.BufferLimit, want.BufferLimit);
  EXPECT_EQ(got.TargetKeepAlive, want.TargetKeepAlive);
  EXPECT_EQ(got.TargetIdleConnections, want.TargetIdleConnections);
  EXPECT_EQ(got.LoopThreads, want.LoopThreads);
  EXPECT_EQ(got.TargetCount, want.TargetCount);
  EXPECT_STREQ(got.Targets[0].Name, want.Targets[0].Name);
  EXPECT_EQ(got.Targets[0].Address, want.Targets[0].Address);
  EXPECT_EQ(got.Targets[0].Port, want.Targets[0].Port);
  EXPECT_EQ(got.Balance, want.Balance);
  EXPECT_EQ(got.Affinity, want.Affinity);
  EXPECT_EQ(got.TargetRetryAfter, want.TargetRetryAfter);
  EXPECT_STREQ(got.HealthPath, want.HealthPath);
  EXPECT_EQ(got.HealthInterval, want.HealthInterval);
  EXPECT_EQ(got.RewriteLocation, want.RewriteLocation);
  EXPECT_EQ(got.StreamChunkedUploads, want.StreamChunkedUploads);
  EXPECT_EQ(got.TargetTls, want.TargetTls);
  EXPECT_STREQ(got.TargetTlsName, want.TargetTlsName);
  EXPECT_EQ(got.TargetTlsNameGiven, want.TargetTlsNameGiven);
  EXPECT_EQ(got.TargetTlsVerify, want.TargetTlsVerify);
  EXPECT_STREQ(got.TargetTlsCa, want.TargetTlsCa);
}

// The README's table of keys ("| `Key` | default | meaning |") as a
// settings file that sets each key to the default the table names.
std::string ReadmeDefaultsFile(const std::string& readme) {
  std::istringstream lines(readme);
  std::string line;
  // The keys must stand below this section line, since keys outside [Forward] are ignored.
  std::string file = "[Forward]\n";
  bool inTable = false;
  while (std::getline(lines, line)) {
    // rfind with position 0 can match only at the start of the line, so this is a prefix test.
    // Everything before this heading, other tables included, is skipped.
    if (line.rfind("| Key | Default |", 0) == 0) {
      inTable = true;
      continue;
    }
    if (!inTable) continue;
    // The first line that does not start with a bar ends the table, so later tables in the README
    // add no keys.
    if (line.empty() || line[0] != '|') break;
    std::vector<std::string> cells;
    // The leading bar is dropped first; otherwise the first cell would be an empty text and the
    // key would land in cells[1].
    std::istringstream row(line.substr(1));
    std::string cell;
    while (std::getline(row, cell, '|')) {
      cell.erase(std::remove(cell.begin(), cell.end(), '`'), cell.end());
      // Trims the blanks on both sides: " 80 " has its first character at 1 and its last at 2, so
      // 2 + 1 - 1 = 2 characters are kept. A cell of blanks alone gives npos, which substr would
      // answer with an exception, hence the separate case.
      const size_t first = cell.find_first_not_of(' ');
      cell = first == std::string::npos
                 ? ""
                 : cell.substr(first, cell.find_last_not_of(' ') + 1 - first);
      cells.push_back(cell);
    }
    // Passes over the rule row below the heading, whose first cell is dashes only, and over rows
    // without both a key and a default. An empty key cell counts as dashes only, too.
    if (cells.size() < 2 || cells[0].find_first_not_of('-') == std::string::npos) continue;
    // A default written as (empty) becomes a key with nothing after the equals sign: "|
    // `Forbidden` | (empty) |" turns into "Forbidden=".
    file += cells[0] + "=" + (cells[1] == "(empty)" ? "" : cells[1]) + "\n";
  }
  return file;
}

}  // namespace

TEST(LoadForwardSettings, FileCasesGiveTheirValuesAndDefaults) {
  struct Case {
    const char* name;
    const char* file;  // nullptr: no settings file at all
    Expected expected;
  };
  const Case cases[] = {
      {"no file", nullptr, Defaults},
      {"empty section", "[Forward]\n", Defaults},
      {"keys in another section", "[Other]\nTargetPort=1\nLog=1\n", Defaults},
      {"localhost", "[Forward]\nTargetServer=localhost\n", Defaults},
      {"name that does not resolve: no target, the name kept",
       "[Forward]\nTargetServer=unresolvable..invalid\n", Changed([](Expected* e) {
         e->TargetServer = "unresolvable..invalid";
         e->TargetAddress = PlatformAddress{};
       })},
      {"present but empty name", "[Forward]\nTargetServer=\n", Defaults},
      {"0.0.0.0", "[Forward]\nTargetServer=0.0.0.0\n", Defaults},
      {"127.0.0.2 is left alone", "[Forward]\nTargetServer=127.0.0.2\n", Changed([](Expected* e) {
         e->TargetServer = "127.0.0.2";
         e->TargetAddress = IPv4Address(0x7F000002);
       })},
      {"other address", "[Forward]\nTargetServer=192.0.2.10\n", Changed([](Expected* e) {
         e->TargetServer = "192.0.2.10";
         e->TargetAddress = IPv4Address(0xC000020A);
       })},
      {"port keeps its low 16 bits", "[Forward]\nTargetPort=65616\n",
       Changed([](Expected* e) { e->TargetPort = 80; })},
      {"negative port wraps", "[Forward]\nTargetPort=-1\n",
       Changed([](Expected* e) { e->TargetPort = 65535; })},
      // A Timeout that is not a positive number would fail every request
      // at once: it takes the default.
      {"negative timeout", "[Forward]\nTimeout=-5\n", Defaults},
      {"timeout 0", "[Forward]\nTimeout=0\n", Defaults},
      {"timeout without digits", "[Forward]\nTimeout=abc\n", Defaults},
      {"timeout beyond 31 bits", "[Forward]\nTimeout=3000000000\n", Defaults},
      {"timeout with a unit keeps its digits", "[Forward]\nTimeout=30s\n",
       Changed([](Expected* e) { e->Timeout = 30; })},
      {"Log 256 is off", "[Forward]\nLog=256\n", Defaults},
      {"Log 1 is on", "[Forward]\nLog=1\n", Changed([](Expected* e) { e->Log = 1; })},
      {"Log 257 keeps 1", "[Forward]\nLog=257\n", Changed([](Expected* e) { e->Log = 1; })},
      {"empty Allowed is no allow list", "[Forward]\nAllowed=\n",
       Changed([](Expected* e) { e->Allowed = ""; })},
      {"all keys",
       "[Forward]\nTargetServer=127.0.0.2\nTargetPort=81\nTimeout=7\n"
       "Allowed=/a,/b\nForbidden=/adm\nLog=1\n",
       {"127.0.0.2", IPv4Address(0x7F000002), 81, 7, "/a,/b", "/adm", 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    if (c.file != nullptr) dir.Write("fwd.ini", c.file);
    const ForwardSettings settings = Load(dir.File("fwd.dll"));
    ExpectSettings(settings, c.expected);
    EXPECT_EQ(settings.LogPath, dir.File("fwd.txt"));
    EXPECT_EQ(settings.SettingsPath, dir.File("fwd.ini"));
    EXPECT_EQ(settings.State, c.file != nullptr ? SettingsFound : SettingsFileMissing);
    EXPECT_TRUE(SettingsUsable(&settings));
  }
}

TEST(LoadForwardSettings, CapitalLocalhostIsLookedUpAndKeptUnlessLoopback) {
  TempDir dir;
  dir.Write("fwd.ini", "[Forward]\nTargetServer=LOCALHOST\n");
  const ForwardSettings settings = Load(dir.File("fwd.dll"));
  // The lookup decides: 127.0.0.1 gives the loopback name, any other
  // address keeps the name as written.
  EXPECT_EQ(settings.TargetAddress.Bytes[0], 127u);
  EXPECT_STREQ(settings.TargetServer,
               settings.TargetAddress == LoopbackAddress ? "127.0.0.1" : "LOCALHOST");
}

TEST(LoadForwardSettings, TextValuesAreCutTo255Characters) {
  TempDir dir;
  // 300 characters in all. The cut falls at 255, leaving one byte of the 256-byte field for the
  // NUL, and takes no notice of where a list entry ends.
  const std::string list = "/" + std::string(299, 'a');
  dir.Write("fwd.ini", "[Forward]\nAllowed=" + list + "\nForbidden=" + list + "\n");
  const ForwardSettings settings = Load(dir.File("fwd.dll"));
  EXPECT_EQ(std::string(settings.Allowed), list.substr(0, 255));
  EXPECT_EQ(std::string(settings.Forbidden), list.substr(0, 255));
}

TEST(LoadForwardSettings, ReadsTheFileAfreshOnEveryLoad) {
  TempDir dir;
  dir.Write("fwd.ini", "[Forward]\nTargetPort=1111\nForbidden=/old\n");
  EXPECT_EQ(Load(dir.File("fwd.dll")).TargetPort, 1111);
  // Forbidden is left out this time, so "/old" would show up if anything were carried over from
  // the first load.
  dir.Write("fwd.ini", "[Forward]\nTargetPort=2222\n");
  const ForwardSettings second = Load(dir.File("fwd.dll"));
  EXPECT_EQ(second.TargetPort, 2222);
  EXPECT_STREQ(second.Forbidden, "");
}

// Writes text to the file name with the access and write times that the
// file timesOf has before the write.
static void WriteWithTimesOf(const TempDir& dir, const std::string& name, const std::string& text,
                             const std::string& timesOf) {
  // The times are taken before the write because name and timesOf may be the same file. A failed
  // ASSERT here leaves only this helper; the calling test goes on.
  struct stat info;
  ASSERT_EQ(stat(dir.File(timesOf).c_str(), &info), 0);
  dir.Write(name, text);
  // utimensat expects the access time first and the modification time second. It cannot set the
  // change time, which moves to the present, and that is what gives such a write away.
  const struct timespec times[2] = {info.st_atim, info.st_mtim};
  ASSERT_EQ(utimensat(AT_FDCWD, dir.File(name).c_str(), times, 0), 0);
}

// A file left alone for two seconds is kept in memory after it is read;
// every way of changing it afterwards (writing the same number of bytes,
// writing and setting its times back, renaming another file over it with
// the same size and times, removing it) is seen by the next load. The keys
// come back the same from memory as from the file, TargetServer resolved.
TEST(LoadForwardSettings, ASettledFileKeptInMemoryIsReadAgainOnceItChanges) {
  TempDir dir;
  const std::string before = "[Forward]\nTargetPort=1111\nTargetServer=localhost\nLog=1\n";
  const std::string after = "[Forward]\nTargetPort=2222\nTargetServer=localhost\nLog=1\n";
  struct Case {
    const char* Name;
    void (*Change)(const TempDir& dir, const std::string& stem, const std::string& text);
    uint16_t Expected;
  };
  const Case cases[] = {
      {"unchanged", [](const TempDir&, const std::string&, const std::string&) {}, 1111},
      {"rewritten", [](const TempDir& dir, const std::string& stem,
                       const std::string& text) { dir.Write(stem + ".ini", text); },
       2222},
      {"rewritten, times set back",
       [](const TempDir& dir, const std::string& stem, const std::string& text) {
         WriteWithTimesOf(dir, stem + ".ini", text, stem + ".ini");
       },
       2222},
      {"replaced, same size and times",
       [](const TempDir& dir, const std::string& stem, const std::string& text) {
         WriteWithTimesOf(dir, stem + ".new", text, stem + ".ini");
         ASSERT_EQ(rename(dir.File(stem + ".new").c_str(), dir.File(stem + ".ini").c_str()), 0);
       },
       2222},
      // A file read before and gone now keeps the settings read from it.
      {"removed", [](const TempDir& dir, const std::string& stem,
                     const std::string&) { ASSERT_EQ(remove(dir.File(stem + ".ini").c_str()), 0); },
       1111},
  };
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    dir.Write("fwd" + std::to_string(i) + ".ini", before);
  }
  dir.Write("late.ini", before);
  sleep(3);  // past the two seconds after which a file counts as settled
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.Name);
    const std::string stem = "fwd" + std::to_string(i);
    const ForwardSettings first = Load(dir.File(stem + ".dll"));
    const ForwardSettings kept = Load(dir.File(stem + ".dll"));
    EXPECT_EQ(first.TargetPort, 1111);
    EXPECT_EQ(memcmp(&first, &kept, sizeof first), 0);
    EXPECT_STREQ(kept.TargetServer, DefaultTargetServer);
    EXPECT_EQ(kept.TargetAddress, LoopbackAddress);
    EXPECT_EQ(kept.State, SettingsFound);
    c.Change(dir, stem, after);
    const ForwardSettings changed = Load(dir.File(stem + ".dll"));
    EXPECT_EQ(changed.TargetPort, c.Expected);
    EXPECT_EQ(changed.Log, c.Expected == DefaultTargetPort ? 0 : 1);
  }

  // Written and set back to its times, then left alone again: only its
  // change time tells.
  EXPECT_EQ(Load(dir.File("late.dll")).TargetPort, 1111);
  cases[2].Change(dir, "late", after);
  sleep(3);
  EXPECT_EQ(Load(dir.File("late.dll")).TargetPort, 2222);
}

TEST(PlatformFileStampOf, TellsRegularFilesApartAndSeesEachChange) {
  TempDir dir;
  // a.ini and b.ini have the same three bytes, so File has to be what tells them apart.
  dir.Write("a.ini", "one");
  dir.Write("b.ini", "one");
  dir.Write("sub/c.ini", "x");
  PlatformFileStamp a, b, again;
  ASSERT_TRUE(PlatformFileStampOf(dir.File("a.ini").c_str(), &a));
  ASSERT_TRUE(PlatformFileStampOf(dir.File("b.ini").c_str(), &b));
  ASSERT_TRUE(PlatformFileStampOf(dir.File("a.ini").c_str(), &again));
  EXPECT_EQ(a.Size, 3u);
  EXPECT_NE(a.File, b.File);
  // The stamps are not initialised before the calls, so this holds only if every byte of them, any
  // padding included, is given a repeatable value. Code that compares stamps as bytes depends on
  // that.
  EXPECT_EQ(memcmp(&a, &again, sizeof a), 0);
  // Read after the stamps, so Changed cannot lie later if both use the same clock. The lower bound
  // allows 60 seconds, in nanoseconds, and would expose a value in another unit.
  const int64_t now = PlatformCalendarNanoseconds();
  EXPECT_LE(a.Changed, now);
  EXPECT_GT(a.Changed, now - 60 * 1000000000LL);
  // Writing sub/c.ini above made this directory; it exists, but is refused because it is not a
  // regular file.
  EXPECT_FALSE(PlatformFileStampOf(dir.File("sub").c_str(), &again));
  EXPECT_FALSE(PlatformFileStampOf(dir.File("missing.ini").c_str(), &again));
}

TEST(LoadForwardSettings, ADotInTheDirectoryNameCutsBothPathsThere) {
  TempDir dir;
  dir.Write("web.ini", "[Forward]\nTargetPort=1234\n");
  dir.Write("web.root/fwd.ini", "[Forward]\nTargetPort=9999\n");
  // The file name has no dot, so the last one in the path is that of "web.root": the cut leaves
  // "web", and web.ini is read instead of web.root/fwd.ini. The ports 1234 and 9999 tell which
  // file was used.
  const ForwardSettings settings = Load(dir.File("web.root/fwd"));
  EXPECT_EQ(settings.TargetPort, 1234);
  EXPECT_EQ(settings.LogPath, dir.File("web.txt"));
}

// A module path that is unknown (empty) or whose settings path would not fit
// reads no file, leaves no log path and makes the settings unusable.
TEST(LoadForwardSettings, ModulePathWithoutUsableSettingsPath) {
  TempDir dir;
  // 200 + 1 + 60 characters pass the limit of 255 together, while each name alone stays short
  // enough for common file systems. The settings file can therefore really exist, and its values
  // would show if it were read.
  const std::string folder = std::string(200, 'd') + "/" + std::string(60, 'e');
  dir.Write(folder + "/fwd.ini", "[Forward]\nTargetPort=1234\nLog=1\nAllowed=/x\n");
  const std::string tooLong = dir.File(folder + "/fwd.dll");
  ASSERT_GT(tooLong.size(), 255u);
  for (const auto& c : {std::make_pair(tooLong, SettingsPathTooLong),
                        std::make_pair(std::string(), SettingsNoModulePath)}) {
    SCOPED_TRACE(c.first.empty() ? "unknown" : "too long");
    const ForwardSettings settings = Load(c.first);
    // Unusable settings still carry the defaults rather than junk; callers have to ask
    // SettingsUsable and not judge by the fields.
    ExpectSettings(settings, Defaults);
    EXPECT_STREQ(settings.LogPath, "");
    EXPECT_STREQ(settings.SettingsPath, "");
    EXPECT_EQ(settings.State, c.second);
    EXPECT_FALSE(SettingsUsable(&settings));
  }
}

// A settings file that cannot be read for want of memory never leaves the
// defaults in force as if there were no file: each allocation fails in turn
// (operator new included), and every load either reads the file or is
// unusable, with nothing left allocated and no exception.
TEST(LoadForwardSettings, MemoryThatRunsOutMakesTheSettingsUnusable) {
  TempDir dir;
  dir.Write("fwd.ini", "[Forward]\nTargetPort=1234\nForbidden=/admin\n" +
                           std::string(20000, '#') + "\nLog=1\n");
  const std::string modulePath = dir.File("fwd.dll");
  for (int failAfter = 0; failAfter < 200; ++failAfter) {
    SCOPED_TRACE(failAfter);
    ForwardSettings settings;
    memset(&settings, 0xAB, sizeof settings);
    bool threw = false;
    int refused;
    size_t live;
    {
      AllocationWatch watch(failAfter, false, true);
      try {
        LoadForwardSettings(modulePath.c_str(), &settings);
      } catch (...) {
        threw = true;
      }
      ForgetCachedSettings();  // the lock and the settings kept for the process
      refused = watch.Refused();
      live = watch.Live();
    }
    EXPECT_FALSE(threw);
    EXPECT_EQ(live, 0u);
    if (settings.State == SettingsFound) {
      EXPECT_EQ(settings.TargetPort, 1234);
      EXPECT_STREQ(settings.Forbidden, "/admin");
      EXPECT_EQ(settings.Log, 1);
    } else {
      EXPECT_EQ(settings.State, SettingsNoMemory);
      EXPECT_FALSE(SettingsUsable(&settings));
      EXPECT_STREQ(settings.LogPath, "");
    }
    if (refused == 0) {
      EXPECT_EQ(settings.State, SettingsFound);
      EXPECT_GT(failAfter, 0);
      break;
    }
  }
}

TEST(DeriveModuleSidePath, CutsAtTheLastDotAndAppends) {
  struct Case {
    std::string module;
    const char* extension;
    std::string expected;
    bool fits;
  };
  // Only the last dot counts, wherever it stands: "fwd.dll.bak" keeps its ".dll", and a dot in a
  // directory name cuts the path there. Without a dot the extension is simply appended. The limit
  // applies to the result, not to the module path.
  const Case cases[] = {
      {"C:\\web\\fwd.dll", ".ini", "C:\\web\\fwd.ini", true},
      {"C:\\web\\fwd.dll", ".txt", "C:\\web\\fwd.txt", true},
      {"/srv/fwd", ".ini", "/srv/fwd.ini", true},
      {"C:\\web.root\\fwd", ".ini", "C:\\web.ini", true},
      {"C:\\web.root\\fwd", ".txt", "C:\\web.txt", true},
      {"fwd.dll.bak", ".ini", "fwd.dll.ini", true},
      {"", ".ini", ".ini", true},
      // 251 + 4 = 255 characters fit a 256-byte field; one more does not.
      {std::string(251, 'm') + ".dll", ".ini", std::string(251, 'm') + ".ini", true},
      {std::string(252, 'm') + ".dll", ".ini", "", false},
      {std::string(400, 'm'), ".txt", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.module.substr(0, 40));
    // The 16 extra bytes are a guard zone behind the field; the fill makes a write past the end
    // visible.
    char destination[SettingsTextSize + 16];
    memset(destination, 'x', sizeof destination);
    EXPECT_EQ(DeriveModuleSidePath(c.module.c_str(), c.extension, destination), c.fits);
    // When the path does not fit, the destination must be an empty text, not a shortened path that
    // could name another file.
    EXPECT_EQ(std::string(destination), c.expected);
    EXPECT_EQ(destination[SettingsTextSize], 'x');  // nothing written past the field
  }
}

TEST(LoadForwardSettings, DeploymentKeysTakeTheirWordsAndDefaults) {
  struct Case {
    const char* name;
    const char* file;
    uint32_t chunkedBodyLimit;
    PassHeadersMode passHeaders;
    uint8_t xForwarded;
    uint8_t preserveHost;
    DiagnosticsMode diagnostics;
    RelayMode relay;
    uint32_t bufferLimit;
    uint8_t targetKeepAlive;
    uint32_t targetIdleConnections;
  };
  // The defaults are written out as numbers, 32u << 20 being 33554432 bytes and 16u << 20 being
  // 16777216, so changing a constant in the loader's header fails here. Words are matched whole
  // and without regard to case: "LOCAL" is taken, while "Headers,Raw" is unknown and leaves Relay
  // at its default.
  const Case cases[] = {
      {"defaults", "[Forward]\n", 32u << 20, PassHeadersTable, 0, 0, DiagnosticsOn, RelayRaw,
       16u << 20, 0, 32},
      {"words in any case",
       "[Forward]\nPassHeaders=all\nDiagnostics=LOCAL\nRelay=headers\n", 32u << 20,
       PassHeadersAll, 0, 0, DiagnosticsLocal, RelayHeaders, 16u << 20, 0, 32},
      {"numbers and switches",
       "[Forward]\nChunkedBodyLimit=1000\nXForwarded=1\nPreserveHost=1\nDiagnostics=0\n"
       "BufferLimit=65536\nTargetKeepAlive=1\nTargetIdleConnections=4\n",
       1000, PassHeadersTable, 1, 1, DiagnosticsOff, RelayRaw, 65536, 1, 4},
      {"unknown words keep the defaults",
       "[Forward]\nPassHeaders=Some\nDiagnostics=yes\nRelay=Headers,Raw\n", 32u << 20,
       PassHeadersTable, 0, 0, DiagnosticsOn, RelayRaw, 16u << 20, 0, 32},
      {"empty words keep the defaults", "[Forward]\nPassHeaders=\nDiagnostics=\nRelay=\n",
       32u << 20, PassHeadersTable, 0, 0, DiagnosticsOn, RelayRaw, 16u << 20, 0, 32},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    dir.Write("fwd.ini", c.file);
    const ForwardSettings s = Load(dir.File("fwd.dll"));
    EXPECT_EQ(s.ChunkedBodyLimit, c.chunkedBodyLimit);
    EXPECT_EQ(s.PassHeaders, c.passHeaders);
    EXPECT_EQ(s.XForwarded, c.xForwarded);
    EXPECT_EQ(s.PreserveHost, c.preserveHost);
    EXPECT_EQ(s.Diagnostics, c.diagnostics);
    EXPECT_EQ(s.Relay, c.relay);
    EXPECT_EQ(s.BufferLimit, c.bufferLimit);
    EXPECT_EQ(s.TargetKeepAlive, c.targetKeepAlive);
    EXPECT_EQ(s.TargetIdleConnections, c.targetIdleConnections);
  }
}

TEST(LoadForwardSettings, LoopThreadsAsWrittenElseTwo) {
  struct Case {
    const char* file;
    uint32_t loopThreads;
  };
  const Case cases[] = {
      {"[Forward]\n", 2}, {"[Forward]\nLoopThreads=8\n", 8}, {"[Forward]\nLoopThreads=0\n", 0},
      {"[Forward]\nLoopThreads=\n", 2}, {"[Other]\nLoopThreads=5\n", 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    TempDir dir;
    dir.Write("fwd.ini", c.file);
    EXPECT_EQ(Load(dir.File("fwd.dll")).LoopThreads, c.loopThreads);
  }
}

// TLS to the target: off by default; the name checked is the one given,
// else TargetServer as written (before a loopback name becomes its
// address); the check of the certificate goes off only for a value that
// reads as 0.
TEST(LoadForwardSettings, TlsKeysTakeTheirValuesAndTheNameFollowsTheServer) {
  struct Case {
    const char* keys;
    uint8_t tls;
    const char* name;
    bool given;
    uint8_t verify;
    const char* ca;
  };
  const Case cases[] = {
      {"", 0, "127.0.0.1", false, 1, ""},
      {"TargetTls=1\nTargetServer=localhost\n", 1, "localhost", false, 1, ""},
      {"TargetTls=1\nTargetServer=192.0.2.10\n", 1, "192.0.2.10", false, 1, ""},
      {"TargetTls=1\nTargetServer=192.0.2.10\nTargetTlsName=api.test\n", 1, "api.test", true, 1,
       ""},
      {"TargetTlsName=\nTargetTlsCa=/etc/roots.pem\n", 0, "127.0.0.1", false, 1,
       "/etc/roots.pem"},
      {"TargetTlsVerify=0\n", 0, "127.0.0.1", false, 0, ""},
      {"TargetTlsVerify=00\n", 0, "127.0.0.1", false, 0, ""},
      {"TargetTlsVerify=no\n", 0, "127.0.0.1", false, 1, ""},
      {"TargetTlsVerify=off\n", 0, "127.0.0.1", false, 1, ""},
      {"TargetTlsVerify=0x\n", 0, "127.0.0.1", false, 1, ""},
      {"TargetTlsVerify=\n", 0, "127.0.0.1", false, 1, ""},
      {"TargetTlsVerify=256\n", 0, "127.0.0.1", false, 1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keys);
    TempDir dir;
    dir.Write("fwd.ini", std::string("[Forward]\n") + c.keys);
    const ForwardSettings s = Load(dir.File("fwd.dll"));
    EXPECT_EQ(s.TargetTls, c.tls);
    EXPECT_STREQ(s.TargetTlsName, c.name);
    EXPECT_EQ(s.TargetTlsNameGiven, c.given);
    EXPECT_EQ(s.TargetTlsVerify, c.verify);
    EXPECT_STREQ(s.TargetTlsCa, c.ca);
    // Read again from memory, the same.
    const ForwardSettings again = Load(dir.File("fwd.dll"));
    ExpectSameKeys(again, s);
  }
}

TEST(LoadForwardSettings, TooLongModulePathKeepsTheDeploymentDefaults) {
  TempDir dir;
  const std::string folder = std::string(200, 'd') + "/" + std::string(60, 'e');
  // No file is written here. The record starts as junk, so these fields show that the defaults are
  // set even when the load gives up on the path.
  const ForwardSettings s = Load(dir.File(folder + "/fwd.dll"));
  EXPECT_EQ(s.PassHeaders, PassHeadersTable);
  EXPECT_EQ(s.Diagnostics, DiagnosticsOn);
  EXPECT_EQ(s.Relay, RelayRaw);
  EXPECT_EQ(s.BufferLimit, DefaultBufferLimit);
  EXPECT_EQ(s.ChunkedBodyLimit, DefaultChunkedBodyLimit);
}

// The README's table names each key's default, and the release's sample
// settings file shows every key at it but the two it sets for a public site
// on IIS 7 and later (Diagnostics=Local, Relay=Headers), in CR LF lines the
// check finds nothing wrong with.
TEST(LoadForwardSettings, SampleFileAndReadmeTableShowTheDefaults) {
  TempDir none;
  ForwardSettings defaults = Load(none.File("fwd.dll"));
  const std::string sample = ReadWholeFile(DRALIN_SOURCE_DIR "/packaging/DralinISAPI.ini");
  const std::string table = ReadmeDefaultsFile(ReadWholeFile(DRALIN_SOURCE_DIR "/README.md"));
  for (const std::string* file : {&table, &sample}) {
    SCOPED_TRACE(*file);
    for (const char* key : {"\nTargetServer=", "\nTargetPort=", "\nTimeout=", "\nAllowed="}) {
      ASSERT_NE(file->find(key), std::string::npos) << key;
    }
    TempDir dir;
    dir.Write("fwd.ini", *file);
    const ForwardSettings read = Load(dir.File("fwd.dll"));
    if (file == &sample) {
      EXPECT_EQ(read.Diagnostics, DiagnosticsLocal);
      EXPECT_EQ(read.Relay, RelayHeaders);
      defaults.Diagnostics = DiagnosticsLocal;
      defaults.Relay = RelayHeaders;
      EXPECT_EQ(read.WarningCount, 0) << read.Warnings;
    }
    ExpectSameKeys(read, defaults);
  }
  size_t lineEnds = 0;
  for (size_t i = 0; i < sample.size(); ++i) {
    if (sample[i] != '\n') continue;
    ++lineEnds;
    EXPECT_TRUE(i > 0 && sample[i - 1] == '\r') << "a line end without CR at byte " << i;
  }
  EXPECT_GT(lineEnds, 20u);
}
