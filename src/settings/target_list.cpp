/*
 * Turns the text of a target list into TargetItem records and names a fault for each piece not
 * taken as written. ParseTargetList cuts the text at its commas and trims each piece; ParseItem
 * then takes it apart from the right, the weight first and the name and port after it. A bad
 * weight alone still leaves a usable target, while the other faults drop the item. Faults go to
 * the caller's report function, and nothing is kept between calls.
 */
#include "settings/target_list.h"

#include <cstring>
#include <string_view>

namespace {

using std::string_view;

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

string_view Trim(string_view text) {
  while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
  return text;
}

// A decimal number from 1 to most, digits only.
bool ReadNumber(string_view text, uint32_t most, uint32_t* value) {
  // Ten digits are enough for any 32-bit number and cannot overflow the 64-bit sum. Leading zeros
  // count towards the ten.
  if (text.empty() || text.size() > 10) return false;
  uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + static_cast<uint64_t>(c - '0');
  }
  if (n == 0 || n > most) return false;
  *value = static_cast<uint32_t>(n);
  return true;
}

// One item, without blanks around it.
TargetItemFault ParseItem(string_view item, uint16_t defaultPort, TargetItem* out) {
  TargetItemFault fault = ItemTaken;
  out->Weight = 1;
  // The last "*" starts the weight: "web:80 * 3" gives weight 3 and, once trimmed, "web:80".
  const size_t star = item.rfind('*');
  if (star != string_view::npos) {
    uint32_t weight = 0;
    if (ReadNumber(Trim(item.substr(star + 1)), MaxTargetWeight, &weight)) {
      out->Weight = static_cast<uint16_t>(weight);
    } else {
      // Noted but not returned, so that the name and port are still parsed; a fault found there
      // replaces this one.
      fault = ItemBadWeight;
    }
    item = Trim(item.substr(0, star));
  }
  string_view name = item;
  string_view port;
  bool hasPort = false;
  out->IPv6 = false;
  if (!item.empty() && item.front() == '[') {
    const size_t close = item.find(']');
    if (close == string_view::npos) return ItemBadBrackets;
    // For "[::1]:8080" the "]" is at 4, which gives the name "::1" and leaves ":8080" for the
    // port.
    name = item.substr(1, close - 1);
    const string_view after = item.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return ItemBadBrackets;
      port = after.substr(1);
      hasPort = true;
    }
    out->IPv6 = true;
  } else {
    const size_t colon = item.find(':');
    // A second colon marks the whole item as an address, so "fe80::1" stays in one piece.
    if (colon != string_view::npos && item.find(':', colon + 1) != string_view::npos) {
      out->IPv6 = true;  // a bare IPv6 address: no port can follow it
    } else if (colon != string_view::npos) {
      name = item.substr(0, colon);
      port = item.substr(colon + 1);
      hasPort = true;
    }
  }
  // Reached by items such as ":80", "*3" or "[]", which have text but no name.
  if (name.empty()) return ItemEmpty;
  if (name.size() >= static_cast<size_t>(TargetNameSize)) return ItemNameTooLong;
  uint32_t number = defaultPort;
  // A colon with nothing after it is a bad port; the default applies only where no colon
  // introduces one.
  if (hasPort && !ReadNumber(port, 65535, &number)) return ItemBadPort;
  memcpy(out->Name, name.data(), name.size());
  out->Name[name.size()] = '\0';
  out->Port = static_cast<uint16_t>(number);
  out->HasPort = hasPort;
  return fault;
}

}  // namespace

// The array must have room for MaxTargets items. Only taken items fill it, without gaps, whereas
// position counts every piece, so the two part after the first dropped one.
int ParseTargetList(const char* text, size_t length, uint16_t defaultPort, TargetItem* items,
                    TargetItemReport report, void* context) {
  const string_view list = Trim(string_view(text, length));
  if (list.empty()) return 0;
  int count = 0;
  int position = 0;
  size_t start = 0;
  for (;; ++position) {
    const size_t comma = list.find(',', start);
    const string_view raw =
        list.substr(start, comma == string_view::npos ? string_view::npos : comma - start);
    const string_view item = Trim(raw);
    TargetItemFault fault = ItemTooMany;
    // Once the list is full, further items are not parsed and keep the fault ItemTooMany; an empty
    // one is still reported as empty.
    if (count < MaxTargets || item.empty()) {
      TargetItem parsed;
      fault = item.empty() ? ItemEmpty : ParseItem(item, defaultPort, &parsed);
      if (fault == ItemTaken || fault == ItemBadWeight) {
        items[count++] = parsed;
      }
    }
    if (fault != ItemTaken && report != nullptr) {
      // The item points into the caller's text and has no terminator, so the report must go by the
      // length.
      report(context, position, item.data(), item.size(), fault);
    }
    if (comma == string_view::npos) break;
    start = comma + 1;
  }
  return count;
}

const char* DescribeTargetItemFault(TargetItemFault fault) {
  // The limits 100, 127 and 8 are written out in these texts and must follow MaxTargetWeight,
  // TargetNameSize and MaxTargets when those change.
  switch (fault) {
    case ItemTaken:
      return "taken";
    case ItemEmpty:
      return "is empty (two commas, or one at an end): it is ignored";
    case ItemBadPort:
      return "has a port that is not a number from 1 to 65535: the target is ignored";
    case ItemBadWeight:
      return "has a weight that is not a number from 1 to 100: 1 is used";
    case ItemBadBrackets:
      return "has a \"[\" without its \"]\", or something but \":port\" after it: the target "
             "is ignored";
    case ItemNameTooLong:
      return "has a name longer than 127 characters: the target is ignored";
    case ItemTooMany:
      return "is past the 8 targets a list may hold: it is ignored";
  }
  return "";
}
