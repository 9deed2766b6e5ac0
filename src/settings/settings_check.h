// The check of a settings file's text: what the reader would ignore, cut or
// read otherwise than the administrator probably meant, each with its line.
#ifndef DRALIN_SETTINGS_SETTINGS_CHECK_H
#define DRALIN_SETTINGS_SETTINGS_CHECK_H

#include <cstddef>

// Room for the warnings' text, terminator included.
const int SettingsWarningsSize = 2048;

// The words of the keys whose value is one of a few, in the order of their
// modes (PassHeadersMode, DiagnosticsMode, RelayMode,
// BalanceMode, AffinityMode).
inline constexpr const char* PassHeadersWords[] = {"Table", "All"};
inline constexpr const char* DiagnosticsWords[] = {"0", "1", "Local"};
inline constexpr const char* RelayWords[] = {"Raw", "Headers"};
inline constexpr const char* BalanceWords[] = {"RoundRobin", "LeastConnections"};
inline constexpr const char* AffinityWords[] = {"None", "ClientAddress", "Cookie"};

struct SettingsCheck {
  bool HasSection;  // the file has a [Forward] section
  int Count;        // warnings found, also those that did not fit in Text
  // One line per warning, each ending in "\n": "line 4: ..." (or without a
  // line number for what concerns the whole file); only whole lines, so the
  // warnings past the room are left out (Count still tells them).
  char Text[SettingsWarningsSize];
};

// Reads the length bytes of a settings file with the profile reader's rules
// (section and key names in any letter case, blanks around names and values
// dropped, matching quotes removed, the first [Forward] section and the
// first of repeated keys read) and reports, with what is used instead:
// unknown sections and keys, keys that are ignored (repeated, outside the
// section, a second section), values that do not parse or lie out of range,
// text cut to the field's size, and list items that can never match (blanks
// around them, not beginning with "/", empty). Pure: no file, no clock.
void CheckSettingsText(const char* bytes, size_t length, SettingsCheck* check);

#endif
