// A request fixture: what the web server knows of one request and how it
// hands the body over.
//
// A fixture file has one directive per line; blank lines and lines that begin
// with "#" are skipped. In every text after the directive, \r \n \t \\ and
// \xHH stand for their bytes, and @NAME@ for a value given to the driver with
// --define NAME=VALUE (such as the target's port).
//
//   var NAME=value          a server variable (the value may be empty); a later
//                           line for the same name replaces the earlier one
//   body TEXT               appends TEXT to the request body
//   body-repeat N TEXT      appends TEXT N times
//   total N | unknown       cbTotalBytes (default: the body's length);
//                           "unknown" is 0xFFFFFFFF
//   preload N               cbAvailable, the bytes already in lpbData
//                           (default: the body's length, at most 49152)
//   chunks N...             the most bytes ReadClient returns on successive
//                           calls; the last size repeats (default: all asked)
//   read-fail-after N       ReadClient fails on every call after the first N
//   client-leaves-after N   the client goes once N reply bytes have reached
//                           it: later writes fail (asynchronous ones complete
//                           with ERROR_NETNAME_DELETED), HSE_REQ_IS_CONNECTED
//                           answers FALSE
//   settings LINE           a line of the settings file next to the module; a
//                           fixture without one runs with no settings file
//   settings-as empty|folder|written
//                           the settings file is there with no bytes, a
//                           folder stands in its place, or it holds the
//                           settings lines as written, without the
//                           driver's --setting lines
//   earlier-settings LINE   a line of the settings file that an earlier
//                           request, with the same variables, reads before
//                           the fixture's own file is laid out
//   file NAME LINE          a line of another file in the module's folder
//   include NAME            reads another fixture file (relative to this one)
//   expect ...              read by the test runner, not by the driver
#ifndef DRALIN_TESTS_DRIVER_DRIVER_FIXTURE_H
#define DRALIN_TESTS_DRIVER_DRIVER_FIXTURE_H

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

struct Fixture {
  std::string Name;
  std::vector<std::pair<std::string, std::string>> Variables;
  std::string Body;
  bool HasTotal;
  uint32_t Total;
  bool HasPreload;
  uint32_t Preload;
  std::vector<uint32_t> Chunks;
  int32_t ReadFailAfter;  // -1: never
  int32_t ClientLeavesAfter;  // -1: never
  bool HasSettings;
  std::string Settings;
  std::string SettingsAs;  // "", "empty" or "folder"
  bool HasEarlierSettings;
  std::string EarlierSettings;
  std::vector<std::pair<std::string, std::string>> Files;  // name, contents
};

// Reads the fixture at path. Returns false, with a message on stderr, on a
// file that cannot be read or a line that is not understood.
typedef std::map<std::string, std::string> FixtureDefines;
bool ReadFixture(const std::string& path, const FixtureDefines& defines, Fixture* fixture);

// The value of a variable, or nullptr when the fixture has none of that name.
const std::string* FindVariable(const Fixture& fixture, const std::string& name);

#endif
