#include <korvex/platform/host_name.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace korvex::platform {
namespace {

// Expected A-labels from RFC 3492's Punycode as libidn2 and Python's idna
// package (IDNA 2008, UTS #46 non-transitional) give them.
TEST(HostNameTest, ANameBeyondAsciiBecomesItsALabelAndAnAsciiNameStaysAsItIs) {
  struct Case {
    const char* name;
    std::optional<std::string> ascii;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"relay.example.org", "relay.example.org"},
      {"Relay.Example.ORG", "Relay.Example.ORG"},  // ASCII as it stands: no folding
      {"127.0.0.1", "127.0.0.1"},
      {"smtp_relay.example.org", "smtp_relay.example.org"},
      {"xn--rlay-bpa.example.org", "xn--rlay-bpa.example.org"},
      {"r\xC3\xA9lay.example.org", "xn--rlay-bpa.example.org"},
      {"R\xC3\x89LAY.example.org", "xn--rlay-bpa.example.org"},   // mapped to lower case first
      {"re\xCC\x81lay.example.org", "xn--rlay-bpa.example.org"},  // e and a combining accent: NFC
      {"fa\xC3\x9F.de", "xn--fa-hia.de"},                         // non-transitional: the sharp s stays
      {"\xE4\xBE\x8B\xE3\x81\x88.jp", "xn--r8jz45g.jp"},
      {"r\xC3\xA9lay.example.org.", "xn--rlay-bpa.example.org."},  // the root's dot stays
      {"\xE2\x98\x83.net", std::nullopt},                          // a symbol: disallowed in IDNA 2008
      {"r\xE9lay.example.org", std::nullopt},                      // ISO-8859-1, no UTF-8
      {"a\xC3\xA9\xE2\x82\xAC/b.org", std::nullopt},
  };
  for (const Case& c : cases) {
    std::string reason;
    EXPECT_EQ(HostNameToAscii(c.name, &reason), c.ascii) << c.name;
    EXPECT_EQ(reason.empty(), c.ascii.has_value()) << c.name << ": " << reason;
  }
}

TEST(HostNameTest, ALabelBeyondSixtyThreeCharactersHasNoValidForm) {
  std::string label;
  for (int i = 0; i < 60; ++i) label += "\xC3\xA9";
  std::string reason;
  EXPECT_EQ(HostNameToAscii(label + ".org", &reason), std::nullopt);
  EXPECT_FALSE(reason.empty());
}

}  // namespace
}  // namespace korvex::platform
