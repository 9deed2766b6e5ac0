// The request log's writers and the form of each line.
#include "log/request_log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "dispatch/process_request.h"
#include "platform/platform.h"
#include "support/fake_request.h"
#include "support/log_lines.h"
#include "support/temp_dir.h"

TEST(FormatLogTime, UtcFieldsWithZeroPaddedDay) {
  struct Case {
    time_t when;
    const char* line;
  };
  const Case cases[] = {
      {965379907, "Fri Aug 04 09:05:07 2000\n"},  // 4 August 2000, 09:05:07 UTC
      {0, "Thu Jan 01 00:00:00 1970\n"},
      {951782400, "Tue Feb 29 00:00:00 2000\n"},
      {1009843199, "Mon Dec 31 23:59:59 2001\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    char line[32];
    memset(line, 'x', sizeof line);
    FormatLogTime(c.when, line);
    EXPECT_STREQ(line, c.line);
    EXPECT_EQ(strlen(line), 25u);
  }
}

TEST(FormatLogTime, TimeThatCannotBeShownGivesAnEmptyLine) {
  // Year 10000 and later do not fit the four digits of the line.
  char line[32];
  FormatLogTime(static_cast<time_t>(253402300800LL), line);
  EXPECT_STREQ(line, "\n");
}

// A request's lines are held until its log closes, then reach the file in
// one piece, so that no other request's block comes between them.
TEST(LogWriters, ABlockReachesTheFileWholeWhenItsLogCloses) {
  TempDir dir;
  const std::string path = dir.File("fwd.txt");
  FILE* first = PlatformLogOpen(path.c_str());
  FILE* second = PlatformLogOpen(path.c_str());
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  LogBanner(first);
  LogBanner(second);
  LogEvent("Connected", first);
  LogError("Connection error: %s%ld", "", 111, second);
  LogError("No socket: %s%ld\n", "", -1, first);
  EXPECT_EQ(ReadWholeFile(path), "");  // nothing yet while both are open
  EXPECT_TRUE(PlatformLogClose(second));
  const std::string one = ReadWholeFile(path);
  EXPECT_EQ(LogLines(one), (std::vector<std::string>{LogBannerText, "<time>", "Connection error: 111"}));
  EXPECT_TRUE(PlatformLogClose(first));
  EXPECT_EQ(LogLines(ReadWholeFile(path)),
            (std::vector<std::string>{LogBannerText, "<time>", "Connection error: 111", LogBannerText,
                                      "<time>", "\tConnected", "No socket: -1", ""}));
}

TEST(LogWriters, OpeningAppendsToWhatIsThere) {
  TempDir dir;
  const std::string path = dir.File("fwd.txt");
  dir.Write("fwd.txt", "earlier\n");
  FILE* stream = PlatformLogOpen(path.c_str());
  ASSERT_NE(stream, nullptr);
  LogEvent("Data sent", stream);
  PlatformLogClose(stream);
  EXPECT_EQ(ReadWholeFile(path), "earlier\n\tData sent\n");
  EXPECT_EQ(PlatformLogOpen(dir.File("no/such/dir.txt").c_str()), nullptr);
}

// The log opens only a regular file, never through a symbolic link: a link,
// a FIFO or a folder under the log's name gives no stream, at once, and the
// file a link points at is neither changed nor created.
TEST(LogWriters, OnlyARegularFileIsOpenedAndNoLinkIsFollowed) {
  struct Case {
    const char* name;
    void (*make)(const TempDir& dir, const std::string& path);
  };
  const Case cases[] = {
      {"link to a file",
       [](const TempDir& dir, const std::string& path) {
         dir.Write("elsewhere.txt", "precious\n");
         ASSERT_EQ(symlink(dir.File("elsewhere.txt").c_str(), path.c_str()), 0);
       }},
      {"link to nothing",
       [](const TempDir& dir, const std::string& path) {
         ASSERT_EQ(symlink(dir.File("elsewhere.txt").c_str(), path.c_str()), 0);
       }},
      {"FIFO without a reader",
       [](const TempDir&, const std::string& path) { ASSERT_EQ(mkfifo(path.c_str(), 0600), 0); }},
      {"folder",
       [](const TempDir&, const std::string& path) { ASSERT_EQ(mkdir(path.c_str(), 0700), 0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.File("fwd.txt");
    c.make(dir, path);
    const bool hadTarget = FileExists(dir.File("elsewhere.txt"));
    EXPECT_EQ(PlatformLogOpen(path.c_str()), nullptr);
    if (hadTarget) {
      EXPECT_EQ(ReadWholeFile(dir.File("elsewhere.txt")), "precious\n");
    } else {
      EXPECT_FALSE(FileExists(dir.File("elsewhere.txt")));
    }
  }
}

// Requests that run at the same time append to one file through streams of
// their own: every block arrives whole, whatever the order.
TEST(LogWriters, ConcurrentRequestsLoseNoLine) {
  TempDir dir;
  const int perThread = 50;
  const auto serve = [&] {
    for (int i = 0; i < perThread; ++i) {
      ForwardSettings settings = TestSettings();
      settings.Log = 1;
      strcpy(settings.LogPath, dir.File("fwd.txt").c_str());
      FakeRequest request(&settings);
      request.SetVariable("PATH_INFO", "/~~info");
      ProcessRequest(&request, "1.0");
    }
  };
  std::thread a(serve), b(serve);
  a.join();
  b.join();
  const std::vector<std::string> lines = LogLines(ReadWholeFile(dir.File("fwd.txt")));
  ASSERT_EQ(lines.size(), 4u * perThread);
  int banners = 0, stamps = 0;
  for (const std::string& line : lines) {
    banners += line == LogBannerText;
    stamps += line == "<time>";
  }
  EXPECT_EQ(banners, 2 * perThread);
  EXPECT_EQ(stamps, 2 * perThread);
}

// A log that cannot be opened leaves the requests served and says so once
// in the web server's log, until it works again; a request with a
// settings warning tells it there and in its block, once.
TEST(LogWriters, ALogThatCannotBeOpenedIsToldOnceUntilItWorks) {
  TempDir dir;
  ASSERT_EQ(mkdir(dir.File("fwd.txt").c_str(), 0700), 0);
  ForwardSettings settings = TestSettings();
  settings.Log = 1;
  strcpy(settings.LogPath, dir.File("fwd.txt").c_str());
  const auto serve = [&settings] {
    FakeRequest request(&settings);
    request.SetVariable("PATH_INFO", "/~~info");
    EXPECT_EQ(ProcessRequest(&request, "1.0"), 200);
    return request.ServerLog();
  };
  const std::vector<std::string> first = serve();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0], "DralinISAPI: the log " + dir.File("fwd.txt") +
                          " cannot be opened: requests are served without it");
  EXPECT_TRUE(serve().empty());

  ASSERT_EQ(rmdir(dir.File("fwd.txt").c_str()), 0);
  settings.Announce = true;
  settings.WarningCount = 1;
  strcpy(settings.SettingsPath, "fwd.ini");
  strcpy(settings.Warnings, "line 2: Relay=x is not one of Raw, Headers: Raw is used\n");
  EXPECT_EQ(serve(), (std::vector<std::string>{"DralinISAPI: settings file fwd.ini line 2: Relay=x "
                                               "is not one of Raw, Headers: Raw is used"}));
  const std::vector<std::string> lines = LogLines(ReadWholeFile(dir.File("fwd.txt")));
  EXPECT_EQ(lines, (std::vector<std::string>{LogBannerText, "<time>",
                                             "Settings line 2: Relay=x is not one of Raw, Headers: "
                                             "Raw is used"}));

  ASSERT_EQ(remove(dir.File("fwd.txt").c_str()), 0);
  ASSERT_EQ(mkdir(dir.File("fwd.txt").c_str(), 0700), 0);
  settings.Announce = false;
  EXPECT_EQ(serve().size(), 1u);  // failing again after it worked
}
