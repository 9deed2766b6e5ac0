// The allow and deny lists: a plain prefix test per comma-separated item,
// the letters A to Z compared without regard to case.
#include "dispatch/path_list.h"

#include <gtest/gtest.h>

#include <string>

TEST(PathMatchesList, PrefixCases) {
  struct Case {
    const char* path;
    const char* list;
    bool matches;
  };
  const Case cases[] = {
      {"/a/b", "/a", true},
      {"/A/b", "/a", true},
      {"/abc", "/a", true},
      {"/b", "/a", false},
      {"/admin", "/adm", true},  // a prefix, not a whole segment
      {"/ADM/x", "/adm", true},
      {"/Adm", "/adm", true},
      {"/x/adm", "/adm", false},  // found, but not at the start
      {"/b", "/a, /b", false},    // the second item begins with a blank
      {" /b", "/a, /b", true},
      {"/b", "/a,/b", true},
      {"/b", ",,/a,,/b,,", true},
      {"/a", "", false},
      {"/a", ",,,", false},
      {"", "/", false},  // an empty path does not begin with "/"
      {"/", "/", true},
      {"/any", "/", true},
      {"/\xC3\xA9", "/\xC3\x89", false},  // 8-bit bytes compare exactly
      {"/\xC3\xA9/x", "/\xC3\xA9", true},
      {"/[x", "/{X", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " in " + c.list);
    EXPECT_EQ(PathMatchesList(c.path, c.list), c.matches);
  }
}

TEST(PathMatchesList, NoPathMatchesNothingAndTheListStaysUnchanged) {
  char list[] = "/a,/b";
  EXPECT_FALSE(PathMatchesList(nullptr, list));
  EXPECT_TRUE(PathMatchesList("/b", list));
  EXPECT_STREQ(list, "/a,/b");
}

// The form in which a target may read a path: the lists judge it too, so
// that "//admin" or "/x/..\admin" cannot pass a list that holds "/admin".
TEST(CanonicalListPath, Cases) {
  struct Case {
    const char* path;
    const char* canonical;
  };
  const Case cases[] = {
      {"/a/b", "/a/b"},
      {"//admin", "/admin"},
      {"\\admin", "/admin"},
      {"/x/..\\admin", "/admin"},
      {"/a/./b", "/a/b"},
      {"/a//b///c", "/a/b/c"},
      {"/a/", "/a/"},
      {"/a/.", "/a/"},
      {"/a/..", "/"},
      {"/..", "/"},
      {"/../../admin", "/admin"},
      {"/a/b/../../../c", "/c"},
      {"/", "/"},
      {"/...", "/..."},  // three dots are a name
      {"/a..b/c", "/a..b/c"},
      {"", ""},  // no leading separator: unchanged
      {"a/../b", "a/../b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(CanonicalListPath(c.path), c.canonical);
  }
}
