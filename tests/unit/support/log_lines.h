// Reading back the request log in tests.
#ifndef DRALIN_TESTS_UNIT_SUPPORT_LOG_LINES_H
#define DRALIN_TESTS_UNIT_SUPPORT_LOG_LINES_H

#include <string>
#include <vector>

// The first line of every block.
extern const char LogBannerText[];

// The lines of a log text, each without its "\n". Every line that has the
// form of a time stamp ("Fri Aug 04 09:05:07 2000") reads "<time>", so that
// whole blocks compare as literals.
std::vector<std::string> LogLines(const std::string& text);

#endif
