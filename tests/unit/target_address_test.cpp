// Target addresses as text (the information page, the logs, the Host line)
// and compared (the keys of kept connections).
#include <gtest/gtest.h>

#include <string>

#include "net/target_address.h"

namespace {

// Builds an address from its groups, each stored high byte first: 0x2001 becomes 0x20, 0x01. Give
// at most eight groups; eight fill the sixteen bytes.
PlatformAddress Six(std::initializer_list<unsigned> groups) {
  PlatformAddress address = {PlatformIPv6, {}};
  int i = 0;
  for (const unsigned group : groups) {
    address.Bytes[2 * i] = static_cast<uint8_t>(group >> 8);
    address.Bytes[2 * i + 1] = static_cast<uint8_t>(group);
    ++i;
  }
  return address;
}

std::string Text(const PlatformAddress& address) {
  // The longest text here has eight groups of four digits and seven colons, 39 characters, so it
  // fits with its end mark.
  char text[48];
  FormatAddress(address, text, sizeof text);
  return text;
}

}  // namespace

TEST(FormatAddress, WritesEachFamilyInItsShortestForm) {
  // IPv4 values are written with the first number in the highest byte: 0xC000020A is 0xC0, 0x00,
  // 0x02, 0x0A, thus 192.0.2.10. The last case, an address without a family, gives empty text.
  const struct {
    PlatformAddress address;
    const char* text;
  } cases[] = {
      {IPv4Address(0x7F000001), "127.0.0.1"},
      {IPv4Address(0xC000020A), "192.0.2.10"},
      {IPv4Address(0xFFFFFFFF), "255.255.255.255"},
      {Six({0, 0, 0, 0, 0, 0, 0, 1}), "::1"},
      {Six({0, 0, 0, 0, 0, 0, 0, 0}), "::"},
      {Six({0x2001, 0xdb8, 0, 0, 0, 0, 0, 7}), "2001:db8::7"},
      {Six({0xfe80, 0, 0, 0, 0, 0, 0, 0}), "fe80::"},
      // One zero group stays as 0; of two runs the longer goes, of equal ones the first.
      {Six({0x2001, 0xdb8, 0, 1, 1, 1, 1, 1}), "2001:db8:0:1:1:1:1:1"},
      {Six({1, 0, 0, 2, 0, 0, 0, 3}), "1:0:0:2::3"},
      {Six({1, 0, 0, 2, 3, 0, 0, 4}), "1::2:3:0:0:4"},
      {Six({0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff}),
       "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
      {PlatformAddress{}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Text(c.address), c.text);
  }
}

// Brackets keep the colons of the address apart from the one before the port. The functions that
// take a host as text must add them too, yet leave a name such as app.example as it is.
TEST(FormatAddressPort, PutsAnIPv6AddressInBrackets) {
  char text[64];
  FormatAddressPort(IPv4Address(0x7F000001), 8080, text, sizeof text);
  EXPECT_STREQ(text, "127.0.0.1:8080");
  FormatAddressPort(Six({0, 0, 0, 0, 0, 0, 0, 1}), 8081, text, sizeof text);
  EXPECT_STREQ(text, "[::1]:8081");
  FormatHost("::1", text, sizeof text);
  EXPECT_STREQ(text, "[::1]");
  FormatHost("app.example", text, sizeof text);
  EXPECT_STREQ(text, "app.example");
  FormatHostPort("2001:db8::7", 80, text, sizeof text);
  EXPECT_STREQ(text, "[2001:db8::7]:80");
  FormatHostPort("app.example", 8080, text, sizeof text);
  EXPECT_STREQ(text, "app.example:8080");
}

TEST(SameAddress, ComparesTheFamilyAndEveryByte) {
  const PlatformAddress v4 = IPv4Address(0x7F000001);
  // Only the family is changed in this copy, so a comparison of the bytes alone would wrongly find
  // the two equal.
  PlatformAddress sameBytesOtherFamily = v4;
  sameBytesOtherFamily.Family = PlatformIPv6;
  EXPECT_TRUE(v4 == IPv4Address(0x7F000001));
  EXPECT_FALSE(v4 == sameBytesOtherFamily);
  EXPECT_FALSE(Six({0, 0, 0, 0, 0, 0, 0, 1}) == Six({0, 0, 0, 0, 0, 0, 0, 2}));
  EXPECT_FALSE(AddressKnown(PlatformAddress{}));
}

TEST(ParseIPv6Address, ReadsWhatIsWrittenAsAnIPv6AddressAndNothingElse) {
  const struct {
    const char* text;
    const char* shown;  // as FormatAddress writes it back; nullptr: not an address
  } cases[] = {
      {"::1", "::1"},
      {"::", "::"},
      {"2001:DB8::7", "2001:db8::7"},
      {"2001:db8:0:0:0:0:0:7", "2001:db8::7"},
      {"fe80::", "fe80::"},
      {"1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7:8"},
      {"1::8", "1::8"},
      {"::ffff:192.0.2.1", "::ffff:c000:201"},
      {"0001:0:0:0:0:0:0:0001", "1::1"},
      {"Fdrw", nullptr},
      {"app.example", nullptr},
      {"127.0.0.1", nullptr},
      {"1:2:3:4:5:6:7", nullptr},
      {"1:2:3:4:5:6:7:8:9", nullptr},
      {"1::2::3", nullptr},
      {":1::2", nullptr},
      {"1::2:", nullptr},
      {"12345::", nullptr},
      {"::1%eth0", nullptr},
      {"::256.0.0.1", nullptr},
      {"::01.2.3.4", nullptr},
      {"1:2:3:4:5:6:7::8", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    PlatformAddress address;
    EXPECT_EQ(ParseIPv6Address(c.text, &address), c.shown != nullptr);
    // The address is read only after a success, so the test asks nothing about what a refused text
    // leaves in it.
    if (c.shown != nullptr) {
      EXPECT_EQ(Text(address), c.shown);
    }
  }
}
