// The TargetServer list: its items parsed, warned about, and loaded with
// their names resolved.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "settings/forward_settings.h"
#include "settings/settings_check.h"
#include "settings/target_list.h"
#include "support/temp_dir.h"

namespace {

// One call of the parser's fault callback, with the item's text copied.
struct Fault {
  int Position;
  std::string Item;
  TargetItemFault Kind;
};

// The item comes as a pointer and a length, so the string is built from both and does not rely on
// an end mark.
void Collect(void* context, int position, const char* item, size_t length,
             TargetItemFault fault) {
  static_cast<std::vector<Fault>*>(context)->push_back({position, std::string(item, length), fault});
}

// The items as "name|port|weight|v6" joined with spaces, for comparing.
std::string Parse(const std::string& text, std::vector<Fault>* faults) {
  TargetItem items[MaxTargets];
  // 81 is the port for items that name none: "app" comes back as app|81|1. The return value is the
  // number of items taken, and only that many entries are read below.
  const int count = ParseTargetList(text.data(), text.size(), 81, items, Collect, faults);
  std::string out;
  for (int i = 0; i < count; ++i) {
    if (i > 0) out += " ";
    // An item "[::1]:8081*2" thus reads ::1|8081|2|v6, its brackets gone from the name.
    out += std::string(items[i].Name) + "|" + std::to_string(items[i].Port) + "|" +
           std::to_string(items[i].Weight) + (items[i].IPv6 ? "|v6" : "");
  }
  return out;
}

// The faults differ in what they cost. A bad port, bad brackets or an empty name drops the item,
// while a bad weight keeps it with weight 1. Items past the eighth are dropped and reported one by
// one, so ten names give two ItemTooMany.
TEST(ParseTargetList, TakesEachFormAndReportsWhatItDoesNotTake) {
  struct Case {
    std::string text;
    const char* items;
    std::vector<TargetItemFault> faults;
  };
  const Case cases[] = {
      {"", "", {}},
      {"app", "app|81|1", {}},
      {"10.0.0.1:90", "10.0.0.1|90|1", {}},
      {" a , b:82 ,c*3", "a|81|1 b|82|1 c|81|3", {}},
      {"a:8081*2,b:8082*100", "a|8081|2 b|8082|100", {}},
      {"[::1]:8443", "::1|8443|1|v6", {}},
      {"[fe80::1]", "fe80::1|81|1|v6", {}},
      {"::1", "::1|81|1|v6", {}},
      {"[::1]:8081*2,127.0.0.1:8082", "::1|8081|2|v6 127.0.0.1|8082|1", {}},
      {"[::1]:", "", {ItemBadPort}},
      {"[]:80", "", {ItemEmpty}},
      {"a,,b", "a|81|1 b|81|1", {ItemEmpty}},
      {"a,", "a|81|1", {ItemEmpty}},
      {"a:0,b:65536,c:x,d:", "", {ItemBadPort, ItemBadPort, ItemBadPort, ItemBadPort}},
      {"a:65535", "a|65535|1", {}},
      {"a*0,b*101,c*x", "a|81|1 b|81|1 c|81|1", {ItemBadWeight, ItemBadWeight, ItemBadWeight}},
      {"[::1,b", "b|81|1", {ItemBadBrackets}},
      {"[::1]x,b", "b|81|1", {ItemBadBrackets}},
      {":80", "", {ItemEmpty}},
      {"a,b,c,d,e,f,g,h,i,j", "a|81|1 b|81|1 c|81|1 d|81|1 e|81|1 f|81|1 g|81|1 h|81|1",
       {ItemTooMany, ItemTooMany}},
      {std::string(TargetNameSize, 'n'), "", {ItemNameTooLong}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::vector<Fault> faults;
    EXPECT_EQ(Parse(c.text, &faults), c.items);
    std::vector<TargetItemFault> kinds;
    // Only the kinds are compared here, in the order of the reports; positions and texts have a
    // test of their own below.
    for (const Fault& f : faults) kinds.push_back(f.Kind);
    EXPECT_EQ(kinds, c.faults);
  }
}

TEST(ParseTargetList, ReportsEachFaultyItemWithItsPositionAndText) {
  std::vector<Fault> faults;
  // Positions count from 0 and the text comes without the spaces around it, so " b:x " is item 1,
  // "b:x". The item c*9999 is both taken, with weight 1, and reported.
  EXPECT_EQ(Parse("a, b:x ,c*9999", &faults), "a|81|1 c|81|1");
  ASSERT_EQ(faults.size(), 2u);
  EXPECT_EQ(faults[0].Position, 1);
  EXPECT_EQ(faults[0].Item, "b:x");
  EXPECT_EQ(faults[1].Position, 2);
  EXPECT_EQ(faults[1].Item, "c*9999");
}

// Checks settings held in memory, with no file involved. An empty result means that there was
// nothing to warn about.
std::string Warnings(const std::string& text) {
  SettingsCheck check;
  CheckSettingsText(text.data(), text.size(), &check);
  return check.Text;
}

TEST(CheckSettingsText, WarnsOfTargetItemsBalanceAndRetryTime) {
  struct Case {
    const char* file;
    const char* warnings;
  };
  const Case cases[] = {
      {"[Forward]\nTargetServer=a:8081,b:8082*2\nBalance=LeastConnections\nTargetRetryAfter=5\n",
       ""},
      {"[Forward]\n\nTargetServer=a:99999,b\n",
       "line 3: TargetServer item 1 \"a:99999\" has a port that is not a number from 1 to 65535: "
       "the target is ignored\n"},
      {"[Forward]\nTargetServer=[::1]:81,127.0.0.1:82\n", ""},
      {"[Forward]\nBalance=Random\n",
       "line 2: Balance=Random is not one of RoundRobin, LeastConnections: RoundRobin is used\n"},
      {"[Forward]\nTargetRetryAfter=0\n",
       "line 2: TargetRetryAfter=0 is not a positive number of seconds: 10 is used\n"},
      {"[Forward]\nHealthPath=/health\nHealthInterval=3\n", ""},
      {"[Forward]\nHealthPath=health\nHealthInterval=-1\n",
       "line 2: HealthPath=health does not begin with \"/\": no health checks are made\n"
       "line 3: HealthInterval=-1 is not a positive number of seconds: 10 is used\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    EXPECT_EQ(Warnings(c.file), c.warnings);
  }
}

ForwardSettings Load(const TempDir& dir) {
  ForwardSettings settings;
  // Filled with a pattern that is not zero, so that a field the loading forgets to set shows up as
  // a wrong value instead of passing for a zero default.
  memset(&settings, 0xAB, sizeof settings);
  // The settings are found from the module's path: fwd.dll, which need not exist, leads to the
  // fwd.ini beside it.
  LoadForwardSettings(dir.File("fwd.dll").c_str(), &settings);
  return settings;
}

// One list mixes the forms: a weight, a name to resolve, spaces after commas, IPv6 in brackets and
// a name that cannot be resolved. TargetServer, TargetAddress and TargetPort must repeat the first
// item.
TEST(LoadForwardSettings, ReadsEveryTargetAndNamesTheFirstInTargetServer) {
  TempDir dir;
  dir.Write("fwd.ini",
            "[Forward]\nTargetServer=127.0.0.2:9001*2, localhost, 192.0.2.7:9003,[::1]:9004,"
            "bad..name.invalid:9005\nTargetPort=9000\nBalance=leastconnections\n"
            "TargetRetryAfter=4\nHealthPath=/up\nHealthInterval=2\n");
  const ForwardSettings s = Load(dir);
  // Asserted, not expected: with another count the loop below would compare entries that were
  // never loaded.
  ASSERT_EQ(s.TargetCount, 5);
  EXPECT_STREQ(s.TargetServer, "127.0.0.2");
  EXPECT_EQ(s.TargetAddress, IPv4Address(0x7F000002u));
  EXPECT_EQ(s.TargetPort, 9001);
  struct Want {
    const char* name;
    PlatformAddress address;
    uint16_t port;
    uint16_t weight;
    bool v6;
  };
  const PlatformAddress v6Loopback = {PlatformIPv6, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}};
  // localhost names no port and gets 9000 from TargetPort, and its Name becomes the address it
  // resolved to. The unresolvable name stays in the list as written, with an empty address, so the
  // indexes of the others do not shift.
  const Want want[] = {{"127.0.0.2", IPv4Address(0x7F000002u), 9001, 2, false},
                       {"127.0.0.1", LoopbackAddress, 9000, 1, false},
                       {"192.0.2.7", IPv4Address(0xC0000207u), 9003, 1, false},
                       {"::1", v6Loopback, 9004, 1, true},
                       {"bad..name.invalid", PlatformAddress{}, 9005, 1, false}};
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    EXPECT_STREQ(s.Targets[i].Name, want[i].name);
    EXPECT_EQ(s.Targets[i].Address, want[i].address);
    EXPECT_EQ(s.Targets[i].Port, want[i].port);
    EXPECT_EQ(s.Targets[i].Weight, want[i].weight);
    EXPECT_EQ(s.Targets[i].IPv6, want[i].v6);
  }
  // The file says leastconnections: the case of the letters does not matter.
  EXPECT_EQ(s.Balance, BalanceLeastConnections);
  EXPECT_EQ(s.TargetRetryAfter, 4);
  EXPECT_STREQ(s.HealthPath, "/up");
  EXPECT_EQ(s.HealthInterval, 2);
  EXPECT_EQ(s.WarningCount, 0) << s.Warnings;
}

// Whatever the file says, one target is there in the end, and the single-target fields agree with
// Targets[0].
TEST(LoadForwardSettings, OneTargetOrNoneIsTheSingleTargetOfTargetServerAndTargetPort) {
  struct Case {
    const char* file;
    const char* server;
    PlatformAddress address;
    uint16_t port;
  };
  // A port in the item wins over TargetPort, so 83 is used and not 82, and 8080 stands in when
  // neither is given. An empty TargetServer counts as a missing one.
  const Case cases[] = {
      {"[Forward]\n", "127.0.0.1", LoopbackAddress, 8080},
      {"[Forward]\nTargetServer=\nTargetPort=81\n", "127.0.0.1", LoopbackAddress, 81},
      {"[Forward]\nTargetServer=127.0.0.3\nTargetPort=82\n", "127.0.0.3", IPv4Address(0x7F000003u), 82},
      {"[Forward]\nTargetServer=127.0.0.3:83\nTargetPort=82\n", "127.0.0.3", IPv4Address(0x7F000003u), 83},
      // Nothing that can be a target: looked up as written, which fails.
      {"[Forward]\nTargetServer=127.0.0.3:0\n", "127.0.0.3:0", PlatformAddress{}, 8080},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    // A fresh folder for each case, so that no case can read the file of the one before.
    TempDir dir;
    dir.Write("fwd.ini", c.file);
    const ForwardSettings s = Load(dir);
    EXPECT_STREQ(s.TargetServer, c.server);
    EXPECT_EQ(s.TargetAddress, c.address);
    EXPECT_EQ(s.TargetPort, c.port);
    ASSERT_EQ(s.TargetCount, 1);
    EXPECT_STREQ(s.Targets[0].Name, c.server);
    EXPECT_EQ(s.Targets[0].Address, c.address);
    EXPECT_EQ(s.Targets[0].Port, c.port);
    // None of these files sets the keys for balancing, retries or health checks, so each case also
    // shows their defaults.
    EXPECT_EQ(s.Balance, BalanceRoundRobin);
    EXPECT_EQ(s.TargetRetryAfter, DefaultTargetRetryAfter);
    EXPECT_STREQ(s.HealthPath, "");
    EXPECT_EQ(s.HealthInterval, DefaultHealthInterval);
  }
}

}  // namespace

// A cookie name with a space, ";" or "=" is not a token and gives way to the default, as an empty
// one does, while the affinity itself stays on. A mode that is not known, such as Cookies, turns
// affinity off but still leaves the default name in place.
TEST(LoadForwardSettings, AffinityCookieTakesATokenNameElseTheDefault) {
  struct Case {
    const char* lines;
    AffinityMode affinity;
    const char* name;
  };
  const Case cases[] = {
      {"Affinity=cookie\n", AffinityCookie, "DralinTarget"},
      {"Affinity=Cookie\nAffinityCookie=route_1\n", AffinityCookie, "route_1"},
      {"Affinity=Cookie\nAffinityCookie=\n", AffinityCookie, "DralinTarget"},
      {"Affinity=Cookie\nAffinityCookie=a b\n", AffinityCookie, "DralinTarget"},
      {"Affinity=Cookie\nAffinityCookie=a;b\n", AffinityCookie, "DralinTarget"},
      {"Affinity=Cookie\nAffinityCookie=a=b\n", AffinityCookie, "DralinTarget"},
      {"Affinity=Cookies\n", AffinityNone, "DralinTarget"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lines);
    TempDir dir;
    // Each case adds its lines to the same section with two targets, so only the affinity keys
    // vary.
    dir.Write("fwd.ini", std::string("[Forward]\nTargetServer=127.0.0.1:1,127.0.0.1:2\n") + c.lines);
    const ForwardSettings s = Load(dir);
    EXPECT_EQ(s.Affinity, c.affinity);
    EXPECT_STREQ(s.AffinityCookieName, c.name);
  }
  // The settings check must know these keys as well, or a valid file would be warned about.
  EXPECT_EQ(Warnings("[Forward]\nRelay=Headers\nAffinity=Cookie\nAffinityCookie=route\n"), "");
}
