/*
 * Splits a log text at its newlines and puts a fixed word in place of each line shaped like a time
 * stamp. Only the shape counts, so a day of 99 passes too.
 */
#include "support/log_lines.h"

const char LogBannerText[] = "------------------------ LOG ------------------------";

namespace {

bool OneOf(const std::string& word, const char* const* names, int count) {
  for (int i = 0; i < count; ++i) {
    if (word == names[i]) return true;
  }
  return false;
}

bool Digits(const std::string& text, size_t at, size_t count) {
  for (size_t i = at; i < at + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
  }
  return true;
}

// "Www Mmm DD HH:MM:SS YYYY"
bool IsTimeStamp(const std::string& line) {
  static const char* const Weekdays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const Months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // The length comes first: Digits and the fixed positions, up to 23, have no range check of their
  // own.
  return line.size() == 24 && OneOf(line.substr(0, 3), Weekdays, 7) && line[3] == ' ' &&
         OneOf(line.substr(4, 3), Months, 12) && line[7] == ' ' && Digits(line, 8, 2) &&
         line[10] == ' ' && Digits(line, 11, 2) && line[13] == ':' && Digits(line, 14, 2) &&
         line[16] == ':' && Digits(line, 17, 2) && line[19] == ' ' && Digits(line, 20, 4);
}

}  // namespace

std::vector<std::string> LogLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    lines.push_back(IsTimeStamp(line) ? "<time>" : line);
    // Steps over the newline, so one at the end of the text adds no empty line, while blank lines
    // inside stay: "a\n\nb\n" gives "a", "" and "b".
    start = end + 1;
  }
  return lines;
}
