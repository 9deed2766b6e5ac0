// The shared string helpers: the case-insensitive search of the path lists
// and the reply header, the byte search, bounded copies, the list splitter
// the "%ld"-style number reader and the byte classes of HTTP heads.
#include "common/text.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

TEST(FindNoCase, FoldsOnlyTheLettersAToZ) {
  struct Case {
    const char* name;
    const char* text;
    const char* pattern;
    long offset;  // -1: not found
  };
  const Case cases[] = {
      {"same case", "/Admin/x", "/Admin", 0},
      {"upper text, lower pattern", "/ADMIN", "/admin", 0},
      {"lower text, upper pattern", "/admin", "/ADMIN", 0},
      {"found later in the text", "xx\ncontent-length: 5", "\nContent-Length:", 2},
      {"empty pattern at the first byte", "abc", "", 0},
      {"empty text, empty pattern", "", "", 0},
      {"not there", "/public", "/admin", -1},
      {"pattern longer than text", "/a", "/abc", -1},
      // 0x40 and 0x60, 0x5B and 0x7B differ by 0x20 but are no letters.
      {"@ is not `", "@", "`", -1},
      {"[ is not {", "x[", "x{", -1},
      // Latin-1 capital A umlaut (0xC4) and small (0xE4): no locale folding.
      {"8-bit bytes compare exactly", "/\xC4", "/\xE4", -1},
      {"8-bit bytes equal", "/\xC4x", "\xC4X", 1},
      {"UTF-8 capital E acute is not small", "/\xC3\x89", "/\xC3\xA9", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const char* found = FindNoCase(c.text, c.pattern);
    if (c.offset < 0) {
      EXPECT_EQ(found, nullptr);
    } else {
      EXPECT_EQ(found, c.text + c.offset);  // a position in the text passed in
    }
  }
}

TEST(FindNoCase, LeavesBothStringsUnchanged) {
  char text[] = "GET /ADMIN";
  char pattern[] = "ADMIN";
  EXPECT_EQ(FindNoCase(text, pattern), text + 5);
  EXPECT_STREQ(text, "GET /ADMIN");
  EXPECT_STREQ(pattern, "ADMIN");
}

TEST(FindBytes, SeesPastNulBytes) {
  const char data[] = "ab\0c\r\n\r\nd";
  const size_t length = sizeof data - 1;
  EXPECT_EQ(FindBytes(data, length, "\r\n\r\n", 4), data + 4);
  EXPECT_EQ(FindBytes(data, length, "\0c", 2), data + 2);
  EXPECT_EQ(FindBytes(data, 7, "\r\n\r\n", 4), nullptr);  // cut before the last LF
  EXPECT_EQ(FindBytes(data, length, "x", 1), nullptr);
  EXPECT_EQ(FindBytes(data, 2, "abc", 3), nullptr);
  EXPECT_EQ(FindBytes(data, length, "", 0), nullptr);
}

// Every one of the 256 bytes against the token characters of HTTP written
// out in full, and against the controls a field value may not hold.
TEST(ByteClasses, TokenAndFieldTextBytesOverAllBytes) {
  const std::string token =
      "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz!#$%&'*+-.^_`|~";
  for (int c = 0; c < 256; ++c) {
    const unsigned char byte = static_cast<unsigned char>(c);
    EXPECT_EQ(IsTokenByte(byte), token.find(static_cast<char>(byte)) != std::string::npos) << c;
    const bool control = c < 0x20 || c == 0x7F;
    EXPECT_EQ(IsFieldTextByte(byte), c == '\t' || !control) << c;
  }
  EXPECT_TRUE(IsBlank(' '));
  EXPECT_TRUE(IsBlank('\t'));
  EXPECT_FALSE(IsBlank('\n'));
  EXPECT_FALSE(IsBlank('\0'));
}

TEST(CopyText, CutsToTheBufferAndTerminates) {
  char buffer[6];
  memset(buffer, 'x', sizeof buffer);
  EXPECT_TRUE(CopyText(buffer, sizeof buffer, "hello"));
  EXPECT_STREQ(buffer, "hello");
  EXPECT_FALSE(CopyText(buffer, sizeof buffer, "hello!"));
  EXPECT_STREQ(buffer, "hello");
  EXPECT_TRUE(CopyText(buffer, 1, ""));
  EXPECT_STREQ(buffer, "");
}

TEST(AppendText, RefusesWhatDoesNotFitAndKeepsTheText) {
  char buffer[8] = "abc";
  EXPECT_TRUE(AppendText(buffer, sizeof buffer, "defg"));  // 7 characters and the NUL
  EXPECT_STREQ(buffer, "abcdefg");
  EXPECT_FALSE(AppendText(buffer, sizeof buffer, "h"));
  EXPECT_STREQ(buffer, "abcdefg");
}

TEST(NextListItem, GivesNonEmptyUntrimmedItemsAndKeepsItsPlaceInTheCursor) {
  struct Case {
    const char* list;
    std::vector<std::string> items;
  };
  const Case cases[] = {
      {"/a,/b", {"/a", "/b"}},
      {",,/a,,,/b,", {"/a", "/b"}},
      {"/a, /b ", {"/a", " /b "}},
      {"", {}},
      {",,,", {}},
      {"/only", {"/only"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.list);
    std::vector<std::string> items;
    const char* cursor = c.list;
    size_t length = 0;
    for (int guard = 0; guard < 100; ++guard) {
      const char* item = NextListItem(&cursor, &length);
      if (item == nullptr) break;
      items.emplace_back(item, length);
    }
    EXPECT_EQ(items, c.items);
  }
}

TEST(NextListItem, TwoSplitsInterleaveWithoutDisturbingEachOther) {
  const char* first = "/a,/b";
  const char* second = "/x,/y";
  const auto next = [](const char** cursor) {
    size_t length = 0;
    const char* item = NextListItem(cursor, &length);
    return item != nullptr ? std::string(item, length) : std::string("(none)");
  };
  EXPECT_EQ(next(&first), "/a");
  EXPECT_EQ(next(&second), "/x");
  EXPECT_EQ(next(&first), "/b");
  EXPECT_EQ(next(&second), "/y");
  EXPECT_EQ(next(&first), "(none)");
}

TEST(ScanDecimal, ReadsLikeThePercentLdConversion) {
  struct Case {
    const char* text;
    bool read;
    int64_t value;
    bool overflow;
  };
  const Case cases[] = {
      {"42", true, 42, false},
      {"  \t\r\n 7", true, 7, false},
      {"+5", true, 5, false},
      {"-3", true, -3, false},
      {"12abc", true, 12, false},
      {"007", true, 7, false},
      {"abc", false, 0, false},
      {"", false, 0, false},
      {"- 5", false, 0, false},
      {"+-5", false, 0, false},
      {"\x01"
       "5",
       false, 0, false},  // a control byte that is no white space
      {"9223372036854775807", true, INT64_MAX, false},
      {"-9223372036854775808", true, INT64_MIN, false},
      {"9223372036854775808", true, INT64_MAX, true},
      {"-99999999999999999999", true, INT64_MIN, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    int64_t value = 0;
    bool overflow = false;
    EXPECT_EQ(ScanDecimal(c.text, &value, &overflow), c.read);
    if (c.read) {
      EXPECT_EQ(value, c.value);
      EXPECT_EQ(overflow, c.overflow);
    }
  }
}
