// The TargetServer key: one target or a comma-separated list of them, each
// "name", "address", "name:port" or "[IPv6]:port", optionally weighted
// ("name:port*3"). Pure: the loader and the settings check read the key
// through the same parse.
#ifndef DRALIN_SETTINGS_TARGET_LIST_H
#define DRALIN_SETTINGS_TARGET_LIST_H

#include <cstddef>
#include <cstdint>

// Most targets of one list; items past it are ignored (with a warning).
const int MaxTargets = 8;
// Room for a target's name, terminator included.
const int TargetNameSize = 128;
// Weights run from 1 (the default) to this.
const uint32_t MaxTargetWeight = 100;

struct TargetItem {
  char Name[TargetNameSize];  // the name or address, an IPv6 address without its brackets
  uint16_t Port;              // the item's own port, else the default port
  bool HasPort;
  uint16_t Weight;
  bool IPv6;  // written as an IPv6 address
};

// Why an item was not taken as written.
enum TargetItemFault {
  ItemTaken = 0,
  ItemEmpty,        // nothing between two commas (or at an end): ignored
  ItemBadPort,      // the port is not a number from 1 to 65535: the item is ignored
  ItemBadWeight,    // the weight is not a number from 1 to MaxTargetWeight: 1 is used
  ItemBadBrackets,  // "[" without its "]" or with something else after it: ignored
  ItemNameTooLong,  // the name does not fit in TargetNameSize: ignored
  ItemTooMany,      // past MaxTargets: ignored
};

// Told of each item that was not taken as written: its position (from 0),
// its text and the fault.
typedef void (*TargetItemReport)(void* context, int position, const char* item, size_t length,
                                 TargetItemFault fault);

// Parses the list in text (length bytes) into at most MaxTargets items, the
// ones without a port taking defaultPort; report (when not nullptr) hears
// of every item not taken as written. Returns the count of items taken. An
// empty text gives no item (the caller's default target stands).
int ParseTargetList(const char* text, size_t length, uint16_t defaultPort, TargetItem* items,
                    TargetItemReport report, void* context);

// What a fault means, for the settings warnings ("its port is not a number
// from 1 to 65535: the item is ignored").
const char* DescribeTargetItemFault(TargetItemFault fault);

#endif
