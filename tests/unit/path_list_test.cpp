// The allow and deny lists: a prefix test per comma-separated item, the
// letters A to Z compared without regard to case, in every form in which a
// target may read the path.
#include "dispatch/path_list.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "support/allocation_watch.h"

namespace {

std::string Form(const char* path, PathForm form) {
  char result[PathFormSize];
  if (!WritePathForm(path, strlen(path), form, result, sizeof result)) return "<does not fit>";
  return result;
}

}  // namespace

TEST(MatchPathList, PrefixCasesAsWritten) {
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
      {"/", "/any", false},
      {"/\xC3\xA9", "/\xC3\x89", false},  // 8-bit bytes compare exactly
      {"/\xC3\xA9/x", "/\xC3\xA9", true},
      {"/[x", "/{X", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " in " + c.list);
    EXPECT_EQ(MatchPathList(c.path, c.list, PathAsWritten), c.matches ? ListMatches : ListNoMatch);
  }
}

TEST(MatchPathList, NoPathMatchesNothingAndTheListStaysUnchanged) {
  char list[] = "/a,/b";
  for (int f = 0; f < PathFormCount; ++f) {
    EXPECT_EQ(MatchPathList(nullptr, list, static_cast<PathForm>(f)), ListNoMatch);
  }
  EXPECT_EQ(MatchPathList("/b", list, PathResolved), ListMatches);
  EXPECT_STREQ(list, "/a,/b");
}

// Items go through the form of the path they are compared with.
TEST(MatchPathList, ItemsArePutInTheForm) {
  struct Case {
    const char* path;  // already in form
    const char* list;
    PathForm form;
    ListMatch match;
  };
  const Case cases[] = {
      {"/a/b/c", "/a//b", PathResolved, ListMatches},
      {"/a/b/c", "/a//b", PathAsWritten, ListNoMatch},
      {"/a/b", "/a/./b", PathResolved, ListMatches},
      {"/admin", "/x/../admin", PathResolved, ListMatches},
      {"/admin", "\\admin", PathResolved, ListMatches},
      {"/admin", "/admin;x", PathWithoutParameters, ListMatches},
      {"/admin", "/admin;x", PathResolved, ListNoMatch},
      {"/b", "/a, /b", PathResolved, ListNoMatch},  // a blank first: the item stays as it is
      {"/app/x", "/(S(a))/app", PathWithoutSessionData, ListMatches},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " in " + c.list + ", form " + std::to_string(c.form));
    EXPECT_EQ(MatchPathList(c.path, c.list, c.form), c.match);
  }
}

TEST(MatchPathList, AnItemTooLongForItsFormLeavesTheMatchUndecided) {
  const std::string longItem = "/" + std::string(ListItemFormSize, 'x');
  const std::string list = "/a," + longItem;
  EXPECT_EQ(MatchPathList("/b", list.c_str(), PathResolved), ListUndecided);
  EXPECT_EQ(MatchPathList("/a", list.c_str(), PathResolved), ListMatches);
  // A long segment that ".." takes back, or that is all path parameters,
  // still had to be written out: the item stays undecided in that form.
  const std::string takenBack = "/" + std::string(ListItemFormSize, 'x') + "/../b";
  EXPECT_EQ(MatchPathList("/b", takenBack.c_str(), PathResolved), ListUndecided);
  const std::string parameters = "/b;" + std::string(ListItemFormSize, 'x');
  EXPECT_EQ(MatchPathList("/b", parameters.c_str(), PathWithoutParameters), ListMatches);
  EXPECT_EQ(MatchPathList("/b", parameters.c_str(), PathResolved), ListUndecided);
  // As written no copy is made, so any length is compared.
  EXPECT_EQ(MatchPathList(("/" + std::string(ListItemFormSize, 'x') + "/y").c_str(), list.c_str(),
                          PathAsWritten),
            ListMatches);
}

TEST(WritePathForm, Cases) {
  struct Case {
    const char* path;
    const char* resolved;
    const char* withoutParameters;
    const char* withoutSessionData;
  };
  const Case cases[] = {
      {"/a/b", "/a/b", "/a/b", "/a/b"},
      {"//admin", "/admin", "/admin", "/admin"},
      {"\\admin", "/admin", "/admin", "/admin"},
      {"/x/..\\admin", "/admin", "/admin", "/admin"},
      {"/a/./b", "/a/b", "/a/b", "/a/b"},
      {"/a//b///c", "/a/b/c", "/a/b/c", "/a/b/c"},
      {"/a/", "/a/", "/a/", "/a/"},
      {"/a/.", "/a/", "/a/", "/a/"},
      {"/a/..", "/", "/", "/"},
      {"/..", "/", "/", "/"},
      {"/../../admin", "/admin", "/admin", "/admin"},
      {"/a/b/../../../c", "/c", "/c", "/c"},
      {"/", "/", "/", "/"},
      {"/...", "/...", "/...", "/..."},  // three dots are a name
      {"/a..b/c", "/a..b/c", "/a..b/c", "/a..b/c"},
      // Path parameters: dropped from each segment before dots are resolved.
      {"/;/admin", "/;/admin", "/admin", "/;/admin"},
      {"/;x=1/admin", "/;x=1/admin", "/admin", "/;x=1/admin"},
      {"/.;/admin", "/.;/admin", "/admin", "/.;/admin"},
      {"/x/..;/admin", "/x/..;/admin", "/admin", "/x/..;/admin"},
      {"/public/..;/admin", "/public/..;/admin", "/admin", "/public/..;/admin"},
      {"/a/..;x/..;y/admin", "/a/..;x/..;y/admin", "/admin", "/a/..;x/..;y/admin"},
      {"/admin;jsessionid=1", "/admin;jsessionid=1", "/admin", "/admin;jsessionid=1"},
      {"/a;p/b;q/", "/a;p/b;q/", "/a/b/", "/a;p/b;q/"},
      {"/admin/;", "/admin/;", "/admin/", "/admin/;"},
      {"/;", "/;", "/", "/;"},
      {"/a;b=c/../x", "/x", "/x", "/x"},
      // ASP.NET's cookieless session data: dropped once the path is resolved.
      {"/(S(abc))/admin", "/(S(abc))/admin", "/(S(abc))/admin", "/admin"},
      {"/(X(1)S(abc))/admin/x", "/(X(1)S(abc))/admin/x", "/(X(1)S(abc))/admin/x", "/admin/x"},
      {"/app/(S(a))/(A(b))/admin", "/app/(S(a))/(A(b))/admin", "/app/(S(a))/(A(b))/admin",
       "/app/admin"},
      {"/admin/(S(a))", "/admin/(S(a))", "/admin/(S(a))", "/admin/"},
      {"/(S(a))", "/(S(a))", "/(S(a))", "/"},
      {"/x/(S(a))/../admin", "/x/admin", "/x/admin", "/x/admin"},
      {"/(S(a))x/admin", "/(S(a))x/admin", "/(S(a))x/admin", "/(S(a))x/admin"},
      {"/(S(a)/admin", "/(S(a)/admin", "/(S(a)/admin", "/(S(a)/admin"},
      {"/(Sa)/admin", "/(Sa)/admin", "/(Sa)/admin", "/(Sa)/admin"},
      {"/()/admin", "/()/admin", "/()/admin", "/()/admin"},
      {"/(S(a)(b))/x", "/(S(a)(b))/x", "/(S(a)(b))/x", "/(S(a)(b))/x"},
      // Without a leading separator: the same in every form.
      {"", "", "", ""},
      {"a/../b", "a/../b", "a/../b", "a/../b"},
      {" /;/admin", " /;/admin", " /;/admin", " /;/admin"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(Form(c.path, PathAsWritten), c.path);
    EXPECT_EQ(Form(c.path, PathResolved), c.resolved);
    EXPECT_EQ(Form(c.path, PathWithoutParameters), c.withoutParameters);
    // No backslash follows a ";" here: both readings of parameters agree.
    EXPECT_EQ(Form(c.path, PathWithoutRawParameters), c.withoutParameters);
    EXPECT_EQ(Form(c.path, PathWithoutSessionData), c.withoutSessionData);
  }
}

// A backslash after a ";": taken as "/" before the parameters are dropped,
// or dropped with them as a servlet container reads the path as it came.
TEST(WritePathForm, BackslashesInsideParameters) {
  struct Case {
    const char* path;
    const char* resolved;
    const char* withoutParameters;
    const char* withoutRawParameters;
  };
  const Case cases[] = {
      {"/x/..;\\b/admin", "/x/..;/b/admin", "/b/admin", "/admin"},
      {"/public/..;\\..\\x/admin", "/public/x/admin", "/x/admin", "/admin"},
      {"/x/..;a\\..\\admin", "/x/admin", "/admin", "/"},
      {"/x/..\\;/admin", "/;/admin", "/admin", "/admin"},
      {"/a;\\", "/a;/", "/a/", "/a"},
      {"/a;p\\b;q/c", "/a;p/b;q/c", "/a/b/c", "/a/c"},
      {"\\;\\admin", "/;/admin", "/admin", "/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(Form(c.path, PathResolved), c.resolved);
    EXPECT_EQ(Form(c.path, PathWithoutParameters), c.withoutParameters);
    EXPECT_EQ(Form(c.path, PathWithoutRawParameters), c.withoutRawParameters);
    EXPECT_EQ(Form(c.path, PathWithoutSessionData), c.resolved);
  }
}

TEST(WritePathForm, RefusesWhatDoesNotFit) {
  char buffer[9];
  for (int f = 0; f < PathFormCount; ++f) {
    SCOPED_TRACE(f);
    const PathForm form = static_cast<PathForm>(f);
    EXPECT_TRUE(WritePathForm("/abcdefg", 8, form, buffer, sizeof buffer));
    EXPECT_STREQ(buffer, "/abcdefg");
    EXPECT_FALSE(WritePathForm("/abcdefgh", 9, form, buffer, sizeof buffer));
    EXPECT_FALSE(WritePathForm("/abcdefg/", 9, form, buffer, sizeof buffer));
    // Shorter once resolved: only the written form is too long.
    EXPECT_EQ(WritePathForm("/abc//def", 9, form, buffer, sizeof buffer), form != PathAsWritten);
  }
  // Only the given length is read.
  EXPECT_TRUE(WritePathForm("/a/..xyz", 5, PathResolved, buffer, sizeof buffer));
  EXPECT_STREQ(buffer, "/");
}

// The decision: allowed in every form, forbidden in none.
TEST(PathRefusedByLists, Decisions) {
  struct Case {
    const char* allowed;
    const char* forbidden;
    const char* path;
    bool refused;
  };
  const Case cases[] = {
      {"/", "", "/anything", false},
      {"", "", "/anything", false},
      {"", "", "", false},  // no list: nothing is judged
      {"/a", "", "/b", true},
      {"/", "/admin", "/admin", true},
      {"/", "/admin", "/public", false},
      // Path parameters, as a servlet container drops them.
      {"/", "/admin", "/;/admin", true},
      {"/", "/admin", "/;x=1/admin", true},
      {"/", "/admin", "/.;/admin", true},
      {"/", "/admin", "/x/..;/admin", true},
      {"/", "/admin", "/ADMIN;jsessionid=1/x", true},
      {"/", "/admin", "/..;/..;/admin", true},
      {"/", "/admin", "/x/..;\\b/admin/secret.html", true},
      {"/", "/admin", "/public/..;\\..\\x/admin", true},
      {"/", "/admin", "/x/..;a\\..\\admin", true},
      {"/public", "", "/public/..;\\b/public/x", true},  // "/b/public/x", backslashes first
      {"/public,/api", "", "/public/..;/admin", true},
      {"/public,/api", "", "/public;x/a", false},
      {"/public,/api", "", "/api/v1;v=2/x", false},
      // The forms keep what the written and resolved forms already caught.
      {"/", "/admin", "//admin/..;/x", true},  // "/admin/..;/x" to a target that keeps ";"
      {"/", "/admin", "/x/..\\admin", true},
      {"/a", "", "/a/../b", true},
      // Session data, as ASP.NET drops it.
      {"/", "/admin", "/(S(abc))/admin", true},
      {"/", "/admin", "/(X(1)S(abc))/ADMIN/x", true},
      {"/app", "", "/app/(S(abc))/page", false},
      {"/app", "", "/(S(abc))/app/page", true},  // not /app as written
      // Items through the form of the path they are compared with.
      {"/a//b", "", "/a//b/c", false},
      {"/a//b", "", "/a/b/c", true},  // as written it does not begin with /a//b
      {"/a/./b", "", "/a/./b/x", false},
      {"/x/../public", "", "/x/../public/y", false},
      {"\\\\public", "", "\\\\public\\y", false},
      {"/", "/a//b", "/a/b", true},
      {"/", "/x/../admin", "/admin", true},
      {"/", "/admin;", "/admin", true},
      // Too long to judge: refused.
      {"/", "", nullptr, true},
  };
  const std::string tooLong = "/" + std::string(PathFormSize - 1, 'a');
  for (const Case& c : cases) {
    const char* path = c.path != nullptr ? c.path : tooLong.c_str();
    SCOPED_TRACE(std::string("Allowed ") + c.allowed + ", Forbidden " + c.forbidden + ", path " +
                 std::string(path).substr(0, 40));
    EXPECT_EQ(PathRefusedByLists(path, c.allowed, c.forbidden), c.refused);
  }
  const std::string longest = "/" + std::string(PathFormSize - 2, 'a');
  EXPECT_FALSE(PathRefusedByLists(longest.c_str(), "/", "/b"));
  EXPECT_FALSE(PathRefusedByLists(tooLong.c_str(), "", ""));
}

TEST(PathRefusedByLists, AnItemThatCannotBeJudgedRefuses) {
  const std::string longItem = "/" + std::string(ListItemFormSize, 'x');
  EXPECT_TRUE(PathRefusedByLists("/public", "/", longItem.c_str()));
  EXPECT_TRUE(PathRefusedByLists("/public", longItem.c_str(), ""));
  EXPECT_FALSE(PathRefusedByLists("/public", ("/public," + longItem).c_str(), ""));
}

// Judging a path asks for no memory at all, so that memory running out
// cannot turn a refusal into a pass.
TEST(PathRefusedByLists, AsksForNoMemory) {
  struct Case {
    const char* allowed;
    const char* forbidden;
    const char* path;
  };
  const Case cases[] = {
      {"/", "/admin", "/admin"},
      {"/", "/admin", "/;/admin"},
      {"/", "/admin", "/public"},
      {"/public,/api", "", "/public/..;/admin"},
      {"/a//b", "/x;", "/a//b/c"},
      {"/", "/admin", "/(S(a))/admin"},
      {"/", "/admin,/secret", "//x/../secret"},
  };
  const size_t count = sizeof cases / sizeof cases[0];
  bool expected[count];
  for (size_t i = 0; i < count; ++i) {
    expected[i] = PathRefusedByLists(cases[i].path, cases[i].allowed, cases[i].forbidden);
  }
  bool judged[count];
  int counted;
  size_t asked;
  {
    AllocationWatch noMemory(0);
    for (size_t i = 0; i < count; ++i) {
      judged[i] = PathRefusedByLists(cases[i].path, cases[i].allowed, cases[i].forbidden);
    }
    counted = noMemory.Counted();  // before Sizes, which makes a vector
    asked = noMemory.Sizes().size();
  }
  EXPECT_EQ(asked, 0u);
  EXPECT_EQ(counted, 0);
  for (size_t i = 0; i < count; ++i) {
    SCOPED_TRACE(cases[i].path);
    EXPECT_EQ(judged[i], expected[i]);
  }
}
