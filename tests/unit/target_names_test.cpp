// The target's name through the resolver, with answers kept for a short
// time: a lookup replaced by a scripted one (the name seam), a test clock.
#include "net/target_names.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "settings/forward_settings.h"
#include "support/temp_dir.h"

namespace {

// The scripted resolver: names it knows resolve to their address, others do
// not; "slow.example" waits until the test lets it answer.
struct ScriptedResolver {
  std::mutex Lock;
  std::condition_variable Changed;
  std::map<std::string, uint32_t> Addresses;
  std::map<std::string, int> Lookups;
  bool SlowMayAnswer = true;
  int SlowWaiting = 0;
};

ScriptedResolver* Resolver = nullptr;

bool ScriptedLookup(const char* name, PlatformAddress* address) {
  std::unique_lock<std::mutex> lock(Resolver->Lock);
  ++Resolver->Lookups[name];
  if (strcmp(name, "slow.example") == 0) {
    ++Resolver->SlowWaiting;
    Resolver->Changed.notify_all();
    Resolver->Changed.wait_for(lock, std::chrono::seconds(10),
                               [] { return Resolver->SlowMayAnswer; });
    --Resolver->SlowWaiting;
  }
  const auto found = Resolver->Addresses.find(name);
  if (found == Resolver->Addresses.end()) return false;
  *address = IPv4Address(found->second);
  return true;
}

// The table's answer as an IPv4 number (the scripted resolver gives only
// those).
bool ResolveIPv4(const char* name, uint32_t* address, int64_t now) {
  PlatformAddress found;
  if (!ResolveTargetName(name, &found, now)) return false;
  EXPECT_EQ(found.Family, PlatformIPv4);
  *address = (uint32_t{found.Bytes[0]} << 24) | (uint32_t{found.Bytes[1]} << 16) |
             (uint32_t{found.Bytes[2]} << 8) | found.Bytes[3];
  return true;
}

class TargetNames : public ::testing::Test {
 protected:
  void SetUp() override {
    Resolver = &resolver_;
    ForgetTargetNames();
    InstallNameLookup(ScriptedLookup);
  }
  void TearDown() override {
    InstallNameLookup(nullptr);
    ForgetTargetNames();
    Resolver = nullptr;
  }
  int Lookups(const std::string& name) {
    std::lock_guard<std::mutex> lock(resolver_.Lock);
    return resolver_.Lookups[name];
  }
  ScriptedResolver resolver_;
};

const int64_t Start = 1000000;

}  // namespace

TEST_F(TargetNames, AnAnswerIsKeptForItsLifetimeThenAskedAgain) {
  resolver_.Addresses["app.example"] = 0xC0000201;
  struct Step {
    int64_t at;        // from Start
    uint32_t address;  // what the resolver answers from now on (0: does not resolve)
    bool resolved;     // what ResolveTargetName gives
    int lookups;       // the resolver's count after the step
  };
  const Step steps[] = {
      {0, 0xC0000201, true, 1},
      {1, 0xC0000201, true, 1},
      {TargetNameLifetimeMilliseconds - 1, 0xC0000299, true, 1},  // the old answer still holds
      {TargetNameLifetimeMilliseconds, 0xC0000299, true, 2},      // asked again: the new one
      {TargetNameLifetimeMilliseconds + 5, 0, true, 2},
      {2 * TargetNameLifetimeMilliseconds, 0, false, 3},                // it stops resolving
      {2 * TargetNameLifetimeMilliseconds + 10, 0xC0000201, false, 3},  // a failure is kept too
      {3 * TargetNameLifetimeMilliseconds, 0xC0000201, true, 4},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.at);
    {
      std::lock_guard<std::mutex> lock(resolver_.Lock);
      if (step.address != 0) {
        resolver_.Addresses["app.example"] = step.address;
      } else {
        resolver_.Addresses.erase("app.example");
      }
    }
    uint32_t address = 0;
    EXPECT_EQ(ResolveIPv4("app.example", &address, Start + step.at), step.resolved);
    EXPECT_EQ(Lookups("app.example"), step.lookups);
  }
  uint32_t address = 0;
  ASSERT_TRUE(
      ResolveIPv4("app.example", &address, Start + 3 * TargetNameLifetimeMilliseconds));
  EXPECT_EQ(address, 0xC0000201u);
}

TEST_F(TargetNames, NamesAreKeptApartAndTheOldestGivesWay) {
  for (int i = 0; i <= TargetNamesKept; ++i) {
    resolver_.Addresses["host" + std::to_string(i)] = 0x0A000000u + static_cast<uint32_t>(i);
  }
  // One more name than the table holds, each a millisecond later.
  for (int i = 0; i <= TargetNamesKept; ++i) {
    uint32_t address = 0;
    ASSERT_TRUE(ResolveIPv4(("host" + std::to_string(i)).c_str(), &address, Start + i));
    EXPECT_EQ(address, 0x0A000000u + static_cast<uint32_t>(i));
  }
  // The others are still kept; the first gave way to the last, and is
  // asked again.
  for (int i = TargetNamesKept; i >= 0; --i) {
    const std::string name = "host" + std::to_string(i);
    uint32_t address = 0;
    ASSERT_TRUE(ResolveIPv4(name.c_str(), &address, Start + 100));
    EXPECT_EQ(address, 0x0A000000u + static_cast<uint32_t>(i));
    EXPECT_EQ(Lookups(name), i == 0 ? 2 : 1) << name;
  }
}

TEST_F(TargetNames, ANameTooLongToKeepIsAskedEveryTime) {
  const std::string name(300, 'a');
  resolver_.Addresses[name] = 0x0A000001;
  uint32_t address = 0;
  EXPECT_TRUE(ResolveIPv4(name.c_str(), &address, Start));
  EXPECT_TRUE(ResolveIPv4(name.c_str(), &address, Start + 1));
  EXPECT_EQ(address, 0x0A000001u);
  EXPECT_EQ(Lookups(name), 2);
}

// While one request waits for a slow resolver to refresh an expired answer,
// the others go on with the answer kept and do not wait.
TEST_F(TargetNames, ASlowResolverCostsOneRequestNotAll) {
  resolver_.Addresses["slow.example"] = 0xC0000201;
  uint32_t address = 0;
  ASSERT_TRUE(ResolveIPv4("slow.example", &address, Start));

  {
    std::lock_guard<std::mutex> lock(resolver_.Lock);
    resolver_.SlowMayAnswer = false;
    resolver_.Addresses["slow.example"] = 0xC0000202;
  }
  const int64_t expired = Start + TargetNameLifetimeMilliseconds;
  std::atomic<uint32_t> refreshed{0};
  std::thread first([&] {
    uint32_t found = 0;
    if (ResolveIPv4("slow.example", &found, expired)) refreshed = found;
  });
  {
    std::unique_lock<std::mutex> lock(resolver_.Lock);
    ASSERT_TRUE(resolver_.Changed.wait_for(lock, std::chrono::seconds(10),
                                           [&] { return resolver_.SlowWaiting == 1; }));
  }
  // Meanwhile: answered at once from the table, with the kept address.
  const auto before = std::chrono::steady_clock::now();
  for (int i = 1; i <= 20; ++i) {
    uint32_t kept = 0;
    ASSERT_TRUE(ResolveIPv4("slow.example", &kept, expired + i));
    EXPECT_EQ(kept, 0xC0000201u);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(2));
  EXPECT_EQ(Lookups("slow.example"), 2);

  {
    std::lock_guard<std::mutex> lock(resolver_.Lock);
    resolver_.SlowMayAnswer = true;
    resolver_.Changed.notify_all();
  }
  first.join();
  EXPECT_EQ(refreshed.load(), 0xC0000202u);
  ASSERT_TRUE(ResolveIPv4("slow.example", &address, expired + 100));
  EXPECT_EQ(address, 0xC0000202u);
  EXPECT_EQ(Lookups("slow.example"), 2);
}

// What the settings make of the resolver's answers.
TEST_F(TargetNames, SettingsTakeTheAnswerAndKeepAnUnresolvedNameWithoutATarget) {
  resolver_.Addresses["app.example"] = 0xC0000201;
  resolver_.Addresses["loop.example"] = 0x7F000001;
  resolver_.Addresses["zero.example"] = 0;
  struct Case {
    const char* line;  // the TargetServer line, or nullptr for none
    const char* server;
    PlatformAddress address;
    int lookups;  // of the name in the line
  };
  const Case cases[] = {
      {nullptr, "127.0.0.1", LoopbackAddress, 0},
      {"TargetServer=", "127.0.0.1", LoopbackAddress, 0},
      {"TargetServer=localhost", "127.0.0.1", LoopbackAddress, 0},
      {"TargetServer=app.example", "app.example", IPv4Address(0xC0000201), 1},
      {"TargetServer=loop.example", "127.0.0.1", LoopbackAddress, 1},
      {"TargetServer=zero.example", "127.0.0.1", LoopbackAddress, 1},
      {"TargetServer=missing.example", "missing.example", PlatformAddress{}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line != nullptr ? c.line : "no TargetServer");
    TempDir dir;
    dir.Write("fwd.ini", std::string("[Forward]\n") + (c.line != nullptr ? c.line : "") + "\n");
    for (int round = 0; round < 2; ++round) {  // the second from the table
      ForwardSettings settings;
      memset(&settings, 0xAB, sizeof settings);
      LoadForwardSettings(dir.File("fwd.dll").c_str(), &settings);
      EXPECT_STREQ(settings.TargetServer, c.server);
      EXPECT_EQ(settings.TargetAddress, c.address);
    }
    if (c.line != nullptr && strchr(c.line, '.') != nullptr) {
      EXPECT_EQ(Lookups(strchr(c.line, '=') + 1), c.lookups);
    }
  }
}

// A target in brackets is an IPv6 address or nothing: a name there is
// never looked up, and does not resolve.
TEST_F(TargetNames, ANameInBracketsIsNotLookedUp) {
  resolver_.Addresses["app.example"] = 0xC0000201;
  TempDir dir;
  dir.Write("fwd.ini", "[Forward]\nTargetServer=[app.example]:81,[::1]:82,app.example:83\n");
  ForwardSettings settings;
  LoadForwardSettings(dir.File("fwd.dll").c_str(), &settings);
  ASSERT_EQ(settings.TargetCount, 3);
  EXPECT_FALSE(AddressKnown(settings.Targets[0].Address));
  EXPECT_EQ(settings.Targets[1].Address.Family, PlatformIPv6);
  EXPECT_TRUE(settings.Targets[2].Address == IPv4Address(0xC0000201));
  EXPECT_EQ(Lookups("app.example"), 1);  // for the third only
}

const PlatformAddress SixLoopback = {PlatformIPv6,
                                     {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}};

// The platform's own lookup: literals of both families without the
// resolver, a name's IPv4 address before its IPv6 one.
TEST(PlatformResolve, GivesLiteralsOfBothFamiliesAndIPv4First) {
  const PlatformAddress sixLoopback = SixLoopback;
  const struct {
    const char* name;
    bool resolved;
    PlatformAddress address;
  } cases[] = {
      {"127.0.0.1", true, IPv4Address(0x7F000001)},
      {"192.0.2.10", true, IPv4Address(0xC000020A)},
      {"::1", true, sixLoopback},
      {"[::1]", false, PlatformAddress{}},
      {"localhost", true, IPv4Address(0x7F000001)},  // both in many hosts files: IPv4 first
      {"missing.invalid", false, PlatformAddress{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PlatformAddress found;
    EXPECT_EQ(PlatformResolve(c.name, &found), c.resolved);
    if (c.resolved) {
      EXPECT_TRUE(found == c.address);
    }
  }
}

// A name of /etc/hosts with only IPv6 addresses, the first of them ::1,
// gives that (skipped when the file names none).
TEST(PlatformResolve, GivesTheIPv6AddressOfANameThatHasOnlyThat) {
  std::ifstream hosts("/etc/hosts");
  std::map<std::string, std::vector<std::string>> families;
  std::string line;
  while (std::getline(hosts, line)) {
    std::istringstream words(line.substr(0, line.find('#')));
    std::string address, name;
    if (!(words >> address)) continue;
    while (words >> name) families[name].push_back(address);
  }
  std::string onlySix;
  for (const auto& entry : families) {
    bool six = true;
    for (const std::string& a : entry.second) six = six && a.find(':') != std::string::npos;
    if (six && entry.second.front() == "::1") onlySix = entry.first;
  }
  if (onlySix.empty()) GTEST_SKIP() << "/etc/hosts names no host with only ::1";
  PlatformAddress found;
  ASSERT_TRUE(PlatformResolve(onlySix.c_str(), &found)) << onlySix;
  EXPECT_TRUE(found == SixLoopback) << onlySix;
}
