// The profile (INI) reader of the POSIX platform: the rules of the Windows
// profile reader, so that one settings file means the same on both systems.
#include <gtest/gtest.h>

#include <string>

#include "platform/platform.h"
#include "support/temp_dir.h"

namespace {

// Asks for a key of the section "Forward" and returns the text as a string. The size given to the
// reader may be smaller than the real buffer, which is how tests provoke cutting, but it must not
// be more than 512.
std::string ProfileString(const std::string& path, const char* key, const char* defaultText,
                          uint32_t size = 256) {
  char buffer[512];
  PlatformProfileString("Forward", key, defaultText, buffer, size, path.c_str());
  return buffer;
}

}  // namespace

// The default asked for is the word "default", so a key that is present but empty, which gives "",
// can be told from a missing one.
TEST(ProfileString, FollowsTheWindowsReaderRules) {
  struct Case {
    const char* name;
    const char* file;
    const char* key;
    const char* expected;
  };
  // Two rules are easy to break here. A value that is one lone quote has the same first and last
  // character, yet it is no pair and stays. A later section of the same name is not searched at
  // all, even for a key that the first one lacks.
  const Case cases[] = {
      {"plain", "[Forward]\nKey=value\n", "Key", "value"},
      {"section name in any case", "[fOrWaRd]\nKey=value\n", "Key", "value"},
      {"key name in any case", "[Forward]\nKEY=value\n", "key", "value"},
      {"blanks around names and value", "  [ Forward ]  \n\t Key \t=  some value \t\n", "Key",
       "some value"},
      {"CR LF line ends", "[Forward]\r\nKey=value\r\nOther=x\r\n", "Key", "value"},
      {"lone CR line ends", "[Forward]\rOther=x\rKey=value\r", "Key", "value"},
      {"double quotes removed", "[Forward]\nKey=\"quoted value\"\n", "Key", "quoted value"},
      {"single quotes removed", "[Forward]\nKey='quoted'\n", "Key", "quoted"},
      {"quotes that do not match stay", "[Forward]\nKey=\"half'\n", "Key", "\"half'"},
      {"one quote stays", "[Forward]\nKey=\"\n", "Key", "\""},
      {"first of repeated keys wins", "[Forward]\nKey=first\nKey=second\n", "Key", "first"},
      {"only the first of repeated sections",
       "[Forward]\nKey=first\n[Other]\nKey=other\n[Forward]\nKey=second\nLater=x\n", "Key",
       "first"},
      {"a key of a later repeated section is missing", "[Forward]\nKey=first\n[Forward]\nLater=x\n",
       "Later", "default"},
      {"line without = is no key", "[Forward]\nKey\nKey=value\n", "Key", "value"},
      {"present empty value is not missing", "[Forward]\nKey=\n", "Key", ""},
      {"value of blanks only is empty", "[Forward]\nKey=   \n", "Key", ""},
      {"missing key", "[Forward]\nOther=1\n", "Key", "default"},
      {"missing section", "[Other]\nKey=value\n", "Key", "default"},
      {"key before any section", "Key=value\n[Forward]\n", "Key", "default"},
      {"= inside the value", "[Forward]\nKey=a=b\n", "Key", "a=b"},
      {"comment lines are no keys", "[Forward]\n;Key=commented\nKey=value\n", "Key", "value"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has a directory of its own, so no file from an earlier case can answer for it.
    TempDir dir;
    dir.Write("s.ini", c.file);
    EXPECT_EQ(ProfileString(dir.File("s.ini"), c.key, "default"), c.expected);
  }
}

TEST(ProfileString, QuotedValueThatJustFitsLosesItsLastCharacterAsOnWindows) {
  // The closing quote is dropped only where the copy holds it; a quoted
  // value of exactly size - 1 inner characters loses its last one instead.
  TempDir dir;
  // All three are read with size 6, which leaves room for five characters and the terminator.
  dir.Write("s.ini", "[Forward]\nFits=\"abcd\"\nJust=\"abcde\"\nOver=\"abcdefg\"\n");
  const std::string path = dir.File("s.ini");
  // Four inner characters and the closing quote make five, so the quote is in the copy and is
  // dropped from there.
  EXPECT_EQ(ProfileString(path, "Fits", "", 6), "abcd");
  // Five inner characters fill the copy and leave no room for the closing quote, so "e" is dropped
  // in its place.
  EXPECT_EQ(ProfileString(path, "Just", "", 6), "abcd");
  // Seven inner characters are more than size - 1: the value is cut to five and loses nothing
  // further.
  EXPECT_EQ(ProfileString(path, "Over", "", 6), "abcde");
}

TEST(ProfileString, MissingFileGivesTheDefaultAndValuesAreCutToSizeLessOne) {
  TempDir dir;
  // The file was not written: a file that cannot be found is treated like a missing key, not as an
  // error.
  EXPECT_EQ(ProfileString(dir.File("none.ini"), "Key", "fallback"), "fallback");
  dir.Write("s.ini", "[Forward]\nKey=abcdefgh\n");
  EXPECT_EQ(ProfileString(dir.File("s.ini"), "Key", "", 5), "abcd");
  // The default obeys the same bound as a value: size 5 gives four characters.
  EXPECT_EQ(ProfileString(dir.File("s.ini"), "Missing", "longdefault", 5), "long");
}

TEST(ProfileInt, ReadsSignAndLeadingDigitsAndWrapsNegativeValues) {
  struct Case {
    const char* name;
    const char* line;  // nullptr: the key is missing
    uint32_t expected;
  };
  // The result is unsigned, so -5 becomes 4294967296 - 5 = 4294967291. A prefix sets the base, and
  // reading stops at the first character that is no digit in it: "0b102" is read as binary 10,
  // which is 2, and "0X1F" as the decimal 0 before the "X".
  const Case cases[] = {
      {"plain", "Key=42", 42},
      {"blanks trimmed", "Key=   42   ", 42},
      {"plus sign", "Key=+7", 7},
      {"negative wraps", "Key=-5", 4294967291u},
      {"leading digits", "Key=12abc", 12},
      {"not a number", "Key=abc", 0},
      {"hexadecimal prefix", "Key=0x1F", 31},
      {"octal prefix", "Key=0o17", 15},
      {"binary prefix", "Key=0b101", 5},
      {"upper-case X is no prefix", "Key=0X1F", 0},
      {"digits beyond the base end the number", "Key=0b102", 2},
      {"only the first 29 characters count", "Key=000000000000000000000000000005", 0},
      {"29 characters are read whole", "Key=00000000000000000000000000005", 5},
      {"quoted", "Key=\"9\"", 9},
      {"empty gives the default", "Key=", 555},
      {"missing gives the default", nullptr, 555},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // For the missing key the section is still written, with another key in it, so that it is the
    // key and not the section that is not found.
    dir.Write("s.ini",
              std::string("[Forward]\n") + (c.line != nullptr ? c.line : "Other=1") + "\n");
    // No other case expects 555, so the default cannot be mistaken for a number that was read.
    // Text without digits gives 0, not the default; an empty value does give the default, unlike
    // in the string reader.
    EXPECT_EQ(PlatformProfileInt("Forward", "Key", 555, dir.File("s.ini").c_str()), c.expected);
  }
  TempDir dir;
  // A negative default wraps in the same way: -1 comes back as 4294967295.
  EXPECT_EQ(PlatformProfileInt("Forward", "Key", -1, dir.File("none.ini").c_str()), 4294967295u);
}

TEST(ProfileFile, OneOpenedFileAnswersKeysOfSeveralSectionsInAnyOrder) {
  // The opened file keeps what it found for the section asked last: asking
  // another section, or the same one again, must still give that section's
  // own values.
  TempDir dir;
  dir.Write("s.ini",
            "[Forward]\nKey=first\nShared=f\n[Other]\nKey=other\n[Forward]\nLater=x\n"
            "[Third]\r\nShared=t\r\n");
  struct Case {
    const char* section;
    const char* key;
    const char* expected;
  };
  // The order matters. "Forward" returns after other sections and in another case, and "Third" is
  // asked for "Key" straight after "Forward" answered it, so values left from the previous section
  // would show up as "first" instead of "none".
  const Case cases[] = {
      {"Forward", "Key", "first"},   {"Other", "Key", "other"},    {"forward", "Shared", "f"},
      {"Third", "Shared", "t"},      {"Forward", "Later", "none"}, {"OTHER", "Shared", "none"},
      {"Missing", "Key", "none"},    {"Forward", "Key", "first"},  {"Third", "Key", "none"},
  };
  // One handle serves all the cases; opening the file anew for each would hide a mistake in what
  // is kept between questions.
  PlatformProfileFile* file = PlatformProfileOpen(dir.File("s.ini").c_str());
  ASSERT_NE(file, nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.section) + "/" + c.key);
    char buffer[64];
    PlatformProfileFileString(file, c.section, c.key, "none", buffer, sizeof buffer);
    EXPECT_STREQ(buffer, c.expected);
  }
  // The checks in the loop are EXPECTs, which do not leave the test, so the file is closed even
  // after a failed case.
  PlatformProfileClose(file);
}
