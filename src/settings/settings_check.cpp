/*
 * Walks the bytes of a settings file once, line by line, and turns what the loader would ignore,
 * cut or replace into warning lines. CheckSettingsText splits the lines and tracks the section,
 * CheckKey finds the key's row in Rules and stops at repeats, and CheckValue judges the value by
 * the row's kind. One Checker passes through all of them and gathers where each key stood and what
 * some of them came to. The checks that combine two keys read that state, so they run only after
 * the last line.
 */
#include "settings/settings_check.h"

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "common/text.h"
#include "settings/forward_settings.h"
#include "settings/target_list.h"

namespace {

using std::string_view;

// KeyCheck: a flag that is on by default and turned off only by a value
// that reads as 0 (TargetTlsVerify), so that a mistyped value keeps it on.
enum KeyKind {
  KeyText,
  KeyPath,
  KeyTargets,
  KeyPort,
  KeyTimeout,
  KeyFlag,
  KeyCheck,
  KeyNumber,
  KeyList,
  KeyChoice
};

// One row per key. Words and WordCount are used for KeyChoice alone; the other rows leave them
// nullptr and 0.
struct KeyRule {
  const char* Name;
  KeyKind Kind;
  uint32_t Default;            // KeyPort, KeyTimeout, KeyFlag, KeyNumber; KeyChoice: its word's index
  const char* const* Words;    // KeyChoice
  int WordCount;
};

// Every key of the [Forward] section, as the loader reads it.
const KeyRule Rules[] = {
    {"TargetServer", KeyTargets, 0, nullptr, 0},
    {"TargetPort", KeyPort, DefaultTargetPort, nullptr, 0},
    {"Timeout", KeyTimeout, static_cast<uint32_t>(DefaultTimeout), nullptr, 0},
    {"Allowed", KeyList, 0, nullptr, 0},
    {"Forbidden", KeyList, 0, nullptr, 0},
    {"Log", KeyFlag, 0, nullptr, 0},
    {"ChunkedBodyLimit", KeyNumber, DefaultChunkedBodyLimit, nullptr, 0},
    {"PassHeaders", KeyChoice, PassHeadersTable, PassHeadersWords, 2},
    {"XForwarded", KeyFlag, 0, nullptr, 0},
    {"PreserveHost", KeyFlag, 0, nullptr, 0},
    {"Diagnostics", KeyChoice, DiagnosticsOn, DiagnosticsWords, 3},
    {"Relay", KeyChoice, RelayRaw, RelayWords, 2},
    {"BufferLimit", KeyNumber, DefaultBufferLimit, nullptr, 0},
    {"TargetKeepAlive", KeyFlag, 0, nullptr, 0},
    {"TargetIdleConnections", KeyNumber, DefaultTargetIdleConnections, nullptr, 0},
    {"LoopThreads", KeyNumber, DefaultLoopThreads, nullptr, 0},
    {"Balance", KeyChoice, BalanceRoundRobin, BalanceWords, 2},
    {"Affinity", KeyChoice, AffinityNone, AffinityWords, 3},
    {"AffinityCookie", KeyText, 0, nullptr, 0},
    {"TargetRetryAfter", KeyTimeout, static_cast<uint32_t>(DefaultTargetRetryAfter), nullptr, 0},
    {"HealthPath", KeyPath, 0, nullptr, 0},
    {"HealthInterval", KeyTimeout, static_cast<uint32_t>(DefaultHealthInterval), nullptr, 0},
    {"RewriteLocation", KeyFlag, 0, nullptr, 0},
    {"StreamChunkedUploads", KeyFlag, 0, nullptr, 0},
    {"TargetTls", KeyFlag, 0, nullptr, 0},
    {"TargetTlsName", KeyText, 0, nullptr, 0},
    {"TargetTlsVerify", KeyCheck, 1, nullptr, 0},
    {"TargetTlsCa", KeyText, 0, nullptr, 0},
};
// Also the length of SeenLine and Used in Checker, which share their index with Rules, so a new
// row needs no change there.
const int RuleCount = sizeof Rules / sizeof Rules[0];

// The reader's buffers: text fields, words and numbers are cut to these.
const size_t WordSize = 32;
// At most 29 characters of a number take part in its conversion; the rest is cut before it is
// judged.
const size_t NumberSize = 30;

bool IsProfileBlank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

// The result is a view into the same bytes, so it lives only as long as they do. Text that is all
// blanks becomes empty.
string_view Trimmed(string_view text) {
  while (!text.empty() && IsProfileBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsProfileBlank(text.back())) text.remove_suffix(1);
  return text;
}

// The length of a goes along because a view into the file has no terminator; b must have one.
bool SameName(string_view a, const char* b) {
  return SameTextNoCase(a.data(), a.size(), b, strlen(b));
}

// A value as the reader hands it out: matching quotes around it removed.
string_view Unquoted(string_view value) {
  // The length test keeps a lone quote from counting as both ends. One pair is removed: "'x'" with
  // double quotes outside keeps its single ones, and a value opened with one kind and closed with
  // the other stays as it is.
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
      value.back() == value.front()) {
    return value.substr(1, value.size() - 2);
  }
  return value;
}

// The text of a value, cut as the reader cuts it into a buffer of size bytes.
void CopyCut(string_view value, size_t size, char* buffer) {
  // One byte is kept for the terminator: with a size of 32, a value of 31 bytes is copied whole
  // and one of 32 loses its last byte.
  const size_t copied = value.size() < size ? value.size() : size - 1;
  memcpy(buffer, value.data(), copied);
  buffer[copied] = '\0';
}

// The state of one check, alive for a single call of CheckSettingsText. Check belongs to the
// caller and receives the warnings.
struct Checker {
  SettingsCheck* Check;
  int SeenLine[RuleCount];  // the line each key was first given on, 0: not yet
  bool TlsOn;        // TargetTls as the loader reads it
  bool VerifyOff;    // TargetTlsVerify as the loader reads it
  // The word a choice key gives (its index) and whether a flag is on, as
  // the loader reads them; the rule's default until the key is met.
  uint32_t Used[RuleCount];

  // Adds one warning line; one that does not fit whole is counted only.
  void Warn(int line, const char* format, ...) __attribute__((format(printf, 3, 4)));
};

// Builds the line in a local buffer first, so that its full length is known before anything is
// added to Check->Text.
void Checker::Warn(int line, const char* format, ...) {
  char text[640];
  // A line of 0 means the warning concerns the whole file and gets no prefix.
  int used = line > 0 ? snprintf(text, sizeof text, "line %d: ", line) : 0;
  va_list arguments;
  va_start(arguments, format);
  // The message gets what the prefix left of the buffer; a longer one is cut there and still
  // terminated.
  vsnprintf(text + used, sizeof text - static_cast<size_t>(used), format, arguments);
  va_end(arguments);
  ++Check->Count;
  const size_t held = strlen(Check->Text);
  const size_t length = strlen(text);
  // The 2 stands for the line end and the terminator. With 2000 bytes held in 2048, a warning of
  // 46 bytes just fits and one of 47 is only counted. A shorter warning that comes later may still
  // be added.
  if (held + length + 2 > sizeof Check->Text) return;
  memcpy(Check->Text + held, text, length);
  Check->Text[held + length] = '\n';
  Check->Text[held + length + 1] = '\0';
}

// A value shown in a warning: at most 60 bytes, control bytes as "?".
struct Shown {
  // Room for 60 bytes, the three dots and the terminator.
  char Text[64];
  explicit Shown(string_view value) {
    size_t n = value.size() < 60 ? value.size() : 60;
    for (size_t i = 0; i < n; ++i) {
      // Unsigned, so that bytes from 0x80 up are not negative and taken for control bytes; they
      // are copied as they are.
      const unsigned char c = static_cast<unsigned char>(value[i]);
      Text[i] = c < 0x20 || c == 0x7F ? '?' : static_cast<char>(c);
    }
    // Only a cut value gets the dots: 60 bytes are shown whole, 61 as the first 60 and "...".
    if (value.size() > n) {
      memcpy(Text + n, "...", 3);
      n += 3;
    }
    Text[n] = '\0';
  }
};

// Splits the list at its commas and gives each item at most one warning, the first that applies.
// "/a,,b" gives three items: "/a" passes, the second is reported as empty and "b" as lacking its
// "/".
void CheckList(Checker* checker, int line, const char* key, string_view list) {
  size_t start = 0;
  for (;;) {
    const size_t comma = list.find(',', start);
    const string_view item =
        list.substr(start, comma == string_view::npos ? string_view::npos : comma - start);
    if (item.empty()) {
      // An empty list also yields one empty item here, but it simply means that no list is given,
      // so it gets no warning.
      if (list.size() > 0) {
        checker->Warn(line, "%s has an empty item (two commas, or one at an end): it is ignored",
                      key);
      }
    } else if (IsProfileBlank(item.front()) || IsProfileBlank(item.back())) {
      // Blanks are tested before the first character, since " /a" would otherwise be reported as
      // not beginning with "/".
      checker->Warn(line, "%s item \"%s\" has blanks around it and never matches a path: "
                    "write the items without blanks (\"/a,/b\")", key, Shown(item).Text);
    } else if (item.front() != '/' && item.front() != '\\') {
      checker->Warn(line, "%s item \"%s\" does not begin with \"/\" and never matches a path",
                    key, Shown(item).Text);
    }
    if (comma == string_view::npos) break;
    // After a comma at the very end, start equals the list's size; substr allows that and yields
    // the empty item to report.
    start = comma + 1;
  }
}

// The items of TargetServer that are not taken as written.
struct TargetWarnings {
  Checker* Owner;
  int Line;
};

// The report function handed to ParseTargetList; context must be the TargetWarnings set up in
// CheckValue. Positions come from 0 and are shown from 1. The Shown temporary lives until the Warn
// call ends, so its text may be passed on.
void WarnTargetItem(void* context, int position, const char* item, size_t length,
                    TargetItemFault fault) {
  const TargetWarnings* const warnings = static_cast<const TargetWarnings*>(context);
  warnings->Owner->Warn(warnings->Line, "TargetServer item %d \"%s\" %s", position + 1,
                        Shown(string_view(item, length)).Text, DescribeTargetItemFault(fault));
}

// Handles the kinds in three groups: texts, which return early, then choices, then numbers. The
// rule must be an element of Rules itself and not a copy, because its address gives the index into
// Used.
void CheckValue(Checker* checker, int line, const KeyRule& rule, string_view value) {
  const char* const key = rule.Name;
  if (rule.Kind == KeyText || rule.Kind == KeyPath || rule.Kind == KeyTargets ||
      rule.Kind == KeyList) {
    // A text of exactly SettingsTextSize bytes is already too long, because the terminator needs
    // one of them.
    if (value.size() >= static_cast<size_t>(SettingsTextSize)) {
      checker->Warn(line, "%s is longer than %d characters: only its first %d are used", key,
                    SettingsTextSize - 1, SettingsTextSize - 1);
      // Cut before the checks below, so that they judge the text that is used, including an item
      // the cut left incomplete.
      value = value.substr(0, static_cast<size_t>(SettingsTextSize) - 1);
    }
    if (rule.Kind == KeyList) CheckList(checker, line, key, value);
    if (rule.Kind == KeyPath && !value.empty() && value.front() != '/') {
      checker->Warn(line, "%s=%s does not begin with \"/\": no health checks are made", key,
                    Shown(value).Text);
    }
    if (rule.Kind == KeyTargets) {
      TargetWarnings warnings{checker, line};
      // The parsed items are dropped; the call is made for the faults it reports to
      // WarnTargetItem.
      TargetItem items[MaxTargets];
      ParseTargetList(value.data(), value.size(), DefaultTargetPort, items, WarnTargetItem,
                      &warnings);
    }
    return;
  }
  const ptrdiff_t index = &rule - Rules;
  if (rule.Kind == KeyChoice) {
    char word[WordSize];
    CopyCut(value, sizeof word, word);
    for (int i = 0; i < rule.WordCount; ++i) {
      if (EqualsNoCase(word, rule.Words[i])) {
        // The index is stored as the mode, so the words must stand in the order of their mode's
        // values.
        checker->Used[index] = static_cast<uint32_t>(i);
        return;
      }
    }
    // The longest list, "RoundRobin, LeastConnections", takes 28 characters; longer word lists
    // must still fit in here.
    char words[64] = "";
    for (int i = 0; i < rule.WordCount; ++i) {
      AppendText(words, sizeof words, i == 0 ? "" : ", ");
      AppendText(words, sizeof words, rule.Words[i]);
    }
    // Used needs no change: it has held the rule's default since before the first line was read.
    checker->Warn(line, "%s=%s is not one of %s: %s is used", key, Shown(value).Text, words,
                  rule.Words[rule.Default]);
    return;
  }

  // The numbers: an empty value takes the default, anything else what the
  // reader's conversion makes of it.
  char text[NumberSize];
  CopyCut(value, sizeof text, text);
  const ProfileNumber number = ReadProfileNumber(text);
  const bool empty = text[0] == '\0';
  const uint32_t read = empty ? rule.Default : number.Value;
  // Decides about warnings alone. The value reported as used comes from read, whether this holds
  // or not.
  const bool clean = !empty && number.Whole && !number.Negative && !number.Overflow;
  const Shown shown(value);
  switch (rule.Kind) {
    case KeyPort: {
      // The port keeps the low 16 bits of what was read, and the warning shows that result: 70000
      // becomes 4464.
      const uint16_t used = static_cast<uint16_t>(read);
      if (empty) {
        checker->Warn(line, "%s is empty: %u is used", key, used);
      } else if (!number.Whole) {
        checker->Warn(line, "%s=%s is not a number: %u is used", key, shown.Text, used);
      } else if (!clean || read == 0 || read > 65535) {
        checker->Warn(line, "%s=%s is out of range (1 to 65535): %u is used", key, shown.Text,
                      used);
      }
      break;
    }
    case KeyTimeout: {
      // Read as signed, so numbers above 2147483647 turn negative and take the default, just as 0
      // does: 4294967295 becomes -1.
      const int32_t asRead = static_cast<int32_t>(read);
      const int32_t used = asRead > 0 ? asRead : static_cast<int32_t>(rule.Default);
      if (empty) {
        checker->Warn(line, "%s is empty: %ld is used", key, static_cast<long>(used));
      } else if (!number.Whole) {
        checker->Warn(line, "%s=%s is not a number: %ld is used", key, shown.Text,
                      static_cast<long>(used));
      } else if (!clean || asRead <= 0) {
        checker->Warn(line, "%s=%s is not a positive number of seconds: %ld is used", key,
                      shown.Text, static_cast<long>(used));
      }
      break;
    }
    case KeyCheck: {
      // Each condition must hold to turn the check off; a value that is not a whole number, or
      // that overflows, leaves it on.
      const bool off = !empty && number.Whole && !number.Overflow && number.Value == 0;
      checker->VerifyOff = off;
      if (empty) {
        checker->Warn(line, "%s is empty: 1 (on) is used", key);
      } else if (strcmp(text, "0") != 0 && strcmp(text, "1") != 0) {
        checker->Warn(line, "%s=%s is not 0 or 1: %s is used", key, shown.Text,
                      off ? "0 (off)" : "1 (on)");
      }
      break;
    }
    case KeyFlag: {
      // Only the low 8 bits count: 256 reads as off and 257 as on.
      const bool on = static_cast<uint8_t>(read) != 0;
      // Kept apart for the warning at the end of CheckSettingsText, which needs this key together
      // with TargetTlsVerify.
      if (strcmp(key, "TargetTls") == 0) checker->TlsOn = on;
      checker->Used[index] = on ? 1 : 0;
      if (empty) {
        // The text names 0 outright, which holds because each KeyFlag row has the default 0; a
        // flag with another default needs another text.
        checker->Warn(line, "%s is empty: 0 (off) is used", key);
      } else if (strcmp(text, "0") != 0 && strcmp(text, "1") != 0) {
        checker->Warn(line, "%s=%s is not 0 or 1: %s is used", key, shown.Text,
                      on ? "1 (on)" : "0 (off)");
      }
      break;
    }
    // Only KeyNumber comes here, as the texts and choices have returned above. Zero is accepted,
    // and a value that gets a warning is still used as read.
    default:
      if (empty) {
        checker->Warn(line, "%s is empty: %lu is used", key, static_cast<unsigned long>(read));
      } else if (!clean) {
        checker->Warn(line, "%s=%s is not a number from 0 to 4294967295: %lu is used", key,
                      shown.Text, static_cast<unsigned long>(read));
      }
      break;
  }
}

// One key line of the first [Forward] section.
void CheckKey(Checker* checker, int line, string_view name, string_view value) {
  for (int i = 0; i < RuleCount; ++i) {
    if (!SameName(name, Rules[i].Name)) continue;
    // Lines count from 1, so 0 can stand for a key not met yet.
    if (checker->SeenLine[i] != 0) {
      checker->Warn(line, "%s is given again: ignored, the one on line %d is used", Rules[i].Name,
                    checker->SeenLine[i]);
      return;
    }
    // Marked before the value is looked at: a first line with a bad value still wins over a later
    // good one.
    checker->SeenLine[i] = line;
    // The value arrives trimmed and loses its quotes only now, so blanks inside the quotes stay
    // part of it.
    CheckValue(checker, line, Rules[i], Unquoted(value));
    return;
  }
  checker->Warn(line, "unknown key \"%s\" in [Forward]: ignored", Shown(name).Text);
}

// Takes the exact spelling used in Rules, letter case included. An unknown name gives 0, the index
// of TargetServer, so callers must pass names that are in the table.
int RuleIndex(const char* name) {
  for (int i = 0; i < RuleCount; ++i) {
    if (strcmp(Rules[i].Name, name) == 0) return i;
  }
  return 0;
}

// Keys that act through the web server's header call, given with
// Relay=Raw, where the reply goes as it came.
void WarnHeaderCallOnly(Checker* checker) {
  // Without a Relay line, or with an unknown word, Used holds the default RelayRaw, so the
  // warnings are given then too.
  if (checker->Used[RuleIndex("Relay")] == RelayHeaders) return;
  struct HeaderCallKey {
    const char* Key;
    uint32_t Active;  // the value that would act
    const char* Warning;
  };
  static const HeaderCallKey Keys[] = {
      {"TargetKeepAlive", 1,
       "TargetKeepAlive=1 does nothing with Relay=Raw: only Relay=Headers keeps target "
       "connections"},
      {"RewriteLocation", 1,
       "RewriteLocation=1 does nothing with Relay=Raw: only Relay=Headers rewrites the reply's "
       "headers"},
      {"Affinity", AffinityCookie,
       "Affinity=Cookie sets no cookie with Relay=Raw, so no client is pinned anew (a cookie a "
       "client brings is still followed): only Relay=Headers adds one"},
  };
  for (const HeaderCallKey& key : Keys) {
    const int index = RuleIndex(key.Key);
    // A key that was not given has no line to point at, and one set to another value, such as
    // Affinity=None, asks for nothing that Relay=Raw would withhold.
    if (checker->SeenLine[index] != 0 && checker->Used[index] == key.Active) {
      checker->Warn(checker->SeenLine[index], "%s", key.Warning);
    }
  }
}

}  // namespace

void CheckSettingsText(const char* bytes, size_t length, SettingsCheck* check) {
  check->HasSection = false;
  check->Count = 0;
  // Warn appends at the end of the text found here, so it must be empty before the first warning.
  check->Text[0] = '\0';
  Checker checker{check, {}, false, false, {}};
  // Keys that never appear keep these defaults, which WarnHeaderCallOnly relies on.
  for (int i = 0; i < RuleCount; ++i) checker.Used[i] = Rules[i].Default;

  string_view rest(bytes, length);
  // A UTF-8 byte order mark would otherwise hide the "[" of a section on the first line.
  if (rest.size() >= 3 && rest.substr(0, 3) == "\xEF\xBB\xBF") rest.remove_prefix(3);
  enum { BeforeAny, InForward, InOther } where = BeforeAny;
  // The count moves on in the loop's head, so blank lines and comments, skipped with continue, are
  // numbered too.
  for (int line = 1; !rest.empty(); ++line) {
    size_t end = 0;
    while (end < rest.size() && rest[end] != '\r' && rest[end] != '\n') ++end;
    const string_view text = Trimmed(rest.substr(0, end));
    // Steps onto the "\n" of a "\r\n" pair, so that the pair ends one line and not two.
    if (end + 1 < rest.size() && rest[end] == '\r' && rest[end + 1] == '\n') ++end;
    // Drops the line and its end; the last line may have no end to drop.
    rest.remove_prefix(end < rest.size() ? end + 1 : end);
    if (text.empty() || text.front() == ';' || text.front() == '#') continue;

    if (text.front() == '[') {
      // The last "]" closes the name and what follows it is ignored. A line with "[" but no "]"
      // goes on below as if it were a key line.
      const size_t close = text.rfind(']');
      if (close != string_view::npos) {
        const string_view name = Trimmed(text.substr(1, close - 1));
        if (SameName(name, "Forward") && !check->HasSection) {
          check->HasSection = true;
          where = InForward;
        } else if (SameName(name, "Forward")) {
          checker.Warn(line, "a second [Forward] section: its keys are ignored, only the first "
                       "section is read");
          where = InOther;
        } else {
          checker.Warn(line, "unknown section [%s]: its keys are ignored", Shown(name).Text);
          where = InOther;
        }
        continue;
      }
    }
    const size_t equals = text.find('=');
    // The section's own warning already covers its keys, so they are not reported one by one.
    if (where == InOther) continue;
    if (equals == string_view::npos) {
      checker.Warn(line, "\"%s\" is no key (it has no \"=\"): ignored", Shown(text).Text);
      continue;
    }
    // The first "=" divides the line; later ones belong to the value.
    const string_view name = Trimmed(text.substr(0, equals));
    if (where == BeforeAny) {
      checker.Warn(line, "\"%s\" stands before the [Forward] section: ignored", Shown(name).Text);
      continue;
    }
    CheckKey(&checker, line, name, Trimmed(text.substr(equals + 1)));
  }
  // Waits for the end of the file because the two keys may come in either order. VerifyOff is set
  // only by a TargetTlsVerify line, so the line looked up here exists.
  if (checker.TlsOn && checker.VerifyOff) {
    checker.Warn(checker.SeenLine[RuleIndex("TargetTlsVerify")],
                 "TargetTlsVerify=0: the target's certificate is not checked, so whoever "
                 "stands between the module and the target can read and change the traffic");
  }
  WarnHeaderCallOnly(&checker);
  if (!check->HasSection) {
    checker.Warn(0, "the file has no [Forward] section: every key has its default");
  }
}
