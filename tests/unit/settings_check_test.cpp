// The check of a settings file's text, and what the loader does with a file
// it cannot read whole.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "settings/forward_settings.h"
#include "settings/settings_check.h"
#include "support/temp_dir.h"

namespace {

// Runs the check over the text and hands back its messages as one string. A caller that also needs
// Count or HasSection passes its own check; without one a local record is used. Text is copied
// into the returned string, so nothing points into that local record once it is gone.
std::string Warnings(const std::string& text, SettingsCheck* check = nullptr) {
  SettingsCheck local;
  SettingsCheck* const used = check != nullptr ? check : &local;
  CheckSettingsText(text.data(), text.size(), used);
  return used->Text;
}

// Loads through the path of a module that need not exist: the tests write only the .ini beside it,
// such as fwd.ini for fwd.dll. What the loader remembers from earlier calls still counts, so two
// calls with the same path are a first and a later request in one process.
ForwardSettings Load(const std::string& modulePath) {
  ForwardSettings settings;
  // The junk makes a field the loader forgets to set show up: a Kept or Trouble left alone would
  // hold 0xAB bytes instead of a zero that looks right by chance.
  memset(&settings, 0xAB, sizeof settings);
  LoadForwardSettings(modulePath.c_str(), &settings);
  return settings;
}

}  // namespace

TEST(CheckSettingsText, ReportsEachMistakeWithItsLineAndWhatIsUsed) {
  struct Case {
    const char* name;
    const char* file;
    // Every message ends with a newline, and "" means that the check must stay silent. One line of
    // the file can give several messages: "/a, /b,,admin," splits at its commas into "/a", " /b",
    // "", "admin" and "", and all but the first are reported, in that order.
    const char* warnings;
  };
  // The value named as used is what is left after the number is cut to its field. Port 99999 less
  // 65536 is 34463, and -1 becomes 65535. The count 99999999999 less 23 times 4294967296 is
  // 1215752191. A switch keeps its low 8 bits, so 256 turns into 0 (off) while 2 stays nonzero
  // (on). Text without digits gives port 0, but an empty port gives the default 8080.
  const Case cases[] = {
      {"a clean file in the reader's forms",
       "; comment\r\n[ forward ]\r\n  targetserver = \"LocalHost\"\r\nTARGETPORT='81'\r\n# x\r\n"
       "Allowed=\r\nForbidden=/a,/b\r\nRelay=headers\r\nDiagnostics=local\r\nLog=1\r\n"
       "Timeout=0x10\r\n",
       ""},
      {"misspelt key", "[Forward]\nForbiden=/admin\n",
       "line 2: unknown key \"Forbiden\" in [Forward]: ignored\n"},
      {"unknown section and its keys", "[Forward]\n[Forwards]\nLog=1\n",
       "line 2: unknown section [Forwards]: its keys are ignored\n"},
      {"a second section", "[Forward]\nLog=1\n[forward]\nLog=0\n",
       "line 3: a second [Forward] section: its keys are ignored, only the first section is read\n"},
      {"keys before the section", "Log=1\n[Forward]\n",
       "line 1: \"Log\" stands before the [Forward] section: ignored\n"},
      {"a line without =", "[Forward]\nTargetPort 80\n",
       "line 2: \"TargetPort 80\" is no key (it has no \"=\"): ignored\n"},
      {"repeated key", "[Forward]\nTimeout=5\n\nTimeout=9\n",
       "line 4: Timeout is given again: ignored, the one on line 2 is used\n"},
      {"no section at all", "Log=1\n",
       "line 1: \"Log\" stands before the [Forward] section: ignored\n"
       "the file has no [Forward] section: every key has its default\n"},
      {"an empty file", "", "the file has no [Forward] section: every key has its default\n"},
      {"unknown words", "[Forward]\nRelay=Header\nDiagnostics=yes\nPassHeaders=\n",
       "line 2: Relay=Header is not one of Raw, Headers: Raw is used\n"
       "line 3: Diagnostics=yes is not one of 0, 1, Local: 1 is used\n"
       "line 4: PassHeaders= is not one of Table, All: Table is used\n"},
      {"port out of range keeps its low 16 bits", "[Forward]\nTargetPort=99999\n",
       "line 2: TargetPort=99999 is out of range (1 to 65535): 34463 is used\n"},
      {"port that is not a number", "[Forward]\nTargetPort=http\n",
       "line 2: TargetPort=http is not a number: 0 is used\n"},
      {"negative port", "[Forward]\nTargetPort=-1\n",
       "line 2: TargetPort=-1 is out of range (1 to 65535): 65535 is used\n"},
      {"empty port", "[Forward]\nTargetPort=\n", "line 2: TargetPort is empty: 8080 is used\n"},
      {"timeouts that are not positive", "[Forward]\nTimeout=abc\n[x]\n",
       "line 2: Timeout=abc is not a number: 300 is used\n"
       "line 3: unknown section [x]: its keys are ignored\n"},
      {"timeout 0", "[Forward]\nTimeout=0\n",
       "line 2: Timeout=0 is not a positive number of seconds: 300 is used\n"},
      {"timeout with a unit", "[Forward]\nTimeout=30s\n",
       "line 2: Timeout=30s is not a number: 30 is used\n"},
      {"TLS keys", "[Forward]\nTargetTls=yes\nTargetTlsVerify=no\nTargetTlsName=a.test\n"
       "TargetTlsCa=/r.pem\nTargetTlsVerify=0\n",
       "line 2: TargetTls=yes is not 0 or 1: 0 (off) is used\n"
       "line 3: TargetTlsVerify=no is not 0 or 1: 1 (on) is used\n"
       "line 6: TargetTlsVerify is given again: ignored, the one on line 3 is used\n"},
      {"an empty check stays on", "[Forward]\nTargetTlsVerify=\n",
       "line 2: TargetTlsVerify is empty: 1 (on) is used\n"},
      {"the check off with TLS on", "[Forward]\nTargetTls=1\n\nTargetTlsVerify=0\n",
       "line 4: TargetTlsVerify=0: the target's certificate is not checked, so whoever stands "
       "between the module and the target can read and change the traffic\n"},
      {"the check off in a form the loader reads as 0", "[Forward]\nTargetTlsVerify=00\n"
       "TargetTls=1\n",
       "line 2: TargetTlsVerify=00 is not 0 or 1: 0 (off) is used\n"
       "line 2: TargetTlsVerify=0: the target's certificate is not checked, so whoever stands "
       "between the module and the target can read and change the traffic\n"},
      {"the check off without TLS says nothing", "[Forward]\nTargetTlsVerify=0\n", ""},
      {"keys of the header call with Relay=Raw", "[Forward]\nTargetKeepAlive=1\n"
       "RewriteLocation=1\nAffinity=cookie\n",
       "line 2: TargetKeepAlive=1 does nothing with Relay=Raw: only Relay=Headers keeps target "
       "connections\n"
       "line 3: RewriteLocation=1 does nothing with Relay=Raw: only Relay=Headers rewrites the "
       "reply's headers\n"
       "line 4: Affinity=Cookie sets no cookie with Relay=Raw, so no client is pinned anew (a "
       "cookie a client brings is still followed): only Relay=Headers adds one\n"},
      {"the same with Relay=Headers, given after them, says nothing",
       "[Forward]\nTargetKeepAlive=1\nRewriteLocation=1\nAffinity=Cookie\nRelay=headers\n", ""},
      {"an unknown Relay word is Raw", "[Forward]\nRelay=Header\nTargetKeepAlive=1\n",
       "line 2: Relay=Header is not one of Raw, Headers: Raw is used\n"
       "line 3: TargetKeepAlive=1 does nothing with Relay=Raw: only Relay=Headers keeps target "
       "connections\n"},
      {"keys of the header call that are off say nothing",
       "[Forward]\nTargetKeepAlive=0\nRewriteLocation=0\nAffinity=ClientAddress\n", ""},
      {"flags", "[Forward]\nLog=yes\nXForwarded=2\nPreserveHost=256\n",
       "line 2: Log=yes is not 0 or 1: 0 (off) is used\n"
       "line 3: XForwarded=2 is not 0 or 1: 1 (on) is used\n"
       "line 4: PreserveHost=256 is not 0 or 1: 0 (off) is used\n"},
      {"numbers", "[Forward]\nBufferLimit=16M\nChunkedBodyLimit=-1\nTargetIdleConnections=99999999999\n",
       "line 2: BufferLimit=16M is not a number from 0 to 4294967295: 16 is used\n"
       "line 3: ChunkedBodyLimit=-1 is not a number from 0 to 4294967295: 4294967295 is used\n"
       "line 4: TargetIdleConnections=99999999999 is not a number from 0 to 4294967295: "
       "1215752191 is used\n"},
      {"list items that never match", "[Forward]\nForbidden=/a, /b,,admin,\n",
       "line 2: Forbidden item \" /b\" has blanks around it and never matches a path: write the "
       "items without blanks (\"/a,/b\")\n"
       "line 2: Forbidden has an empty item (two commas, or one at an end): it is ignored\n"
       "line 2: Forbidden item \"admin\" does not begin with \"/\" and never matches a path\n"
       "line 2: Forbidden has an empty item (two commas, or one at an end): it is ignored\n"},
      {"lines counted over CR LF, lone CR and LF", "[Forward]\r\n\rLog=x\n\r\nRelay=x",
       "line 3: Log=x is not 0 or 1: 0 (off) is used\n"
       "line 5: Relay=x is not one of Raw, Headers: Raw is used\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Warnings(c.file), c.warnings);
  }
}

// Uncut, the hundred messages come to 5484 characters. The cut is therefore put to the test only
// while SettingsWarningsSize is 5484 or less; a larger buffer needs more keys here.
TEST(CheckSettingsText, CutsTextToWholeLinesAndCountsAll) {
  std::string file = "[Forward]\n";
  for (int i = 0; i < 100; ++i) file += "Unknown" + std::to_string(i) + "=1\n";
  SettingsCheck check;
  const std::string text = Warnings(file, &check);
  // Count goes on past the point where the text is full, so it tells how many mistakes there are,
  // not how many messages fitted.
  EXPECT_EQ(check.Count, 100);
  EXPECT_TRUE(check.HasSection);
  // Has to stop the test here, because back() on an empty string is undefined.
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  // rfind from position 0 can match only at the start, so this asks whether the text begins with
  // the first mistake: the cut drops the last messages, not the earliest.
  EXPECT_EQ(text.rfind("line 2: unknown key \"Unknown0\"", 0), 0u);
  // Strictly less, which leaves room for the terminating null in the buffer.
  EXPECT_LT(text.size(), static_cast<size_t>(SettingsWarningsSize));

  // The value is 301 characters long, the slash and 300 letters, so 46 of them are lost.
  const std::string longList = "[Forward]\nAllowed=/" + std::string(300, 'a') + "\n";
  EXPECT_EQ(Warnings(longList), "line 2: Allowed is longer than 255 characters: only its first 255 "
                                "are used\n");
}

// The loader never takes a file it could not read whole for the settings:
// after a good read it keeps those settings, and says why; with none read
// yet a file that is there but unreadable forwards nothing.
TEST(LoadForwardSettings, KeepsTheLastSettingsReadWholeWhenTheFileCannotStandForThem) {
  // Both values differ from the defaults (8080 and an empty list), so settings that were kept
  // cannot be mistaken for defaults.
  const std::string good = "[Forward]\nTargetPort=1111\nForbidden=/admin\n";
  struct Case {
    const char* name;
    // The lambdas capture nothing, so they convert to a plain function pointer. A failed ASSERT
    // inside one leaves only that lambda; the test goes on with the load after it.
    void (*spoil)(const TempDir& dir);
    SettingsTrouble trouble;
  };
  const Case cases[] = {
      {"removed", [](const TempDir& dir) { ASSERT_EQ(remove(dir.File("fwd.ini").c_str()), 0); },
       TroubleGone},
      {"emptied", [](const TempDir& dir) { dir.Write("fwd.ini", ""); }, TroubleEmpty},
      {"section lost", [](const TempDir& dir) { dir.Write("fwd.ini", "TargetPort=2\n"); },
       TroubleNoSection},
      {"a folder in its place",
       [](const TempDir& dir) {
         ASSERT_EQ(remove(dir.File("fwd.ini").c_str()), 0);
         // The name must be free before mkdir can take it. A folder cannot be read as a file even
         // by root, whom permission bits would not stop.
         ASSERT_EQ(mkdir(dir.File("fwd.ini").c_str(), 0700), 0);
       },
       TroubleUnreadable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new folder for each case, so that it starts with its own good read and not with what an
    // earlier case left.
    TempDir dir;
    dir.Write("fwd.ini", good);
    const ForwardSettings first = Load(dir.File("fwd.dll"));
    // Without a good first read there is nothing to keep, and the checks below would mean nothing.
    ASSERT_EQ(first.TargetPort, 1111);
    EXPECT_FALSE(first.Kept);
    c.spoil(dir);
    const ForwardSettings spoilt = Load(dir.File("fwd.dll"));
    // The state stays that of the good read, so requests are still forwarded and /admin is still
    // forbidden; only Kept and Trouble tell that the file itself has failed.
    EXPECT_EQ(spoilt.State, SettingsFound);
    EXPECT_TRUE(spoilt.Kept);
    EXPECT_EQ(spoilt.Trouble, c.trouble);
    EXPECT_EQ(spoilt.TargetPort, 1111);
    EXPECT_STREQ(spoilt.Forbidden, "/admin");
    EXPECT_TRUE(spoilt.Announce);
    char text[512];
    DescribeSettingsTrouble(&spoilt, text, sizeof text);
    EXPECT_NE(strstr(text, "the last settings read whole are kept"), nullptr) << text;
    // Told once: the next request meets the same trouble silently.
    EXPECT_FALSE(Load(dir.File("fwd.dll")).Announce);

    // A good file again is taken.
    rmdir(dir.File("fwd.ini").c_str());
    // The folder case needs the rmdir before this write. In the other cases rmdir fails, which is
    // ignored, and the write creates or replaces the file.
    dir.Write("fwd.ini", "[Forward]\nTargetPort=2222\n");
    const ForwardSettings mended = Load(dir.File("fwd.dll"));
    EXPECT_EQ(mended.TargetPort, 2222);
    EXPECT_FALSE(mended.Kept);
    EXPECT_EQ(mended.Trouble, TroubleNone);
  }
}

TEST(LoadForwardSettings, WithNoneReadYetOnlyAnUnreadableFileStopsForwarding) {
  TempDir dir;
  // No file, and none read before under this path, is a state of its own, apart from a file that
  // is there but unreadable.
  EXPECT_EQ(Load(dir.File("absent.dll")).State, SettingsFileMissing);

  dir.Write("empty.ini", "");
  const ForwardSettings empty = Load(dir.File("empty.dll"));
  EXPECT_EQ(empty.State, SettingsFound);
  EXPECT_EQ(empty.TargetPort, DefaultTargetPort);
  // The one warning is that the file has no [Forward] section.
  EXPECT_EQ(empty.WarningCount, 1);
  // Read again, the same empty file is no file that lost its section.
  const ForwardSettings again = Load(dir.File("empty.dll"));
  EXPECT_EQ(again.Trouble, TroubleNone);
  EXPECT_FALSE(again.Kept);
  EXPECT_FALSE(again.Announce);

  ASSERT_EQ(mkdir(dir.File("folder.ini").c_str(), 0700), 0);
  const ForwardSettings folder = Load(dir.File("folder.dll"));
  EXPECT_EQ(folder.State, SettingsUnreadable);
  EXPECT_EQ(folder.Trouble, TroubleUnreadable);
  EXPECT_FALSE(SettingsUsable(&folder));
  // Even when unusable the record is filled in: the list is an empty string, not the junk it
  // started with.
  EXPECT_STREQ(folder.Forbidden, "");
}

// An announcement needs both a change of the file and something to say about it.
TEST(LoadForwardSettings, WarningsAreAnnouncedOncePerChangeOfTheFile) {
  TempDir dir;
  dir.Write("fwd.ini", "[Forward]\nRelay=Header\n");
  const ForwardSettings first = Load(dir.File("fwd.dll"));
  EXPECT_TRUE(first.Announce);
  EXPECT_EQ(first.WarningCount, 1);
  EXPECT_STREQ(first.Warnings, "line 2: Relay=Header is not one of Raw, Headers: Raw is used\n");
  EXPECT_FALSE(Load(dir.File("fwd.dll")).Announce);
  // Still one wrong word, so the number of warnings stays the same; the changed file alone brings
  // the new announcement.
  dir.Write("fwd.ini", "[Forward]\nRelay=Headerz\n");
  EXPECT_TRUE(Load(dir.File("fwd.dll")).Announce);
  dir.Write("fwd.ini", "[Forward]\nRelay=Headers\n");
  const ForwardSettings clean = Load(dir.File("fwd.dll"));
  // The file has changed here too, but there is nothing left to report.
  EXPECT_FALSE(clean.Announce);
  EXPECT_EQ(clean.WarningCount, 0);
}
