#include <korvex/platform/connect_race.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korvex::platform {
namespace {

// An address whose record is its text, enough to tell duplicates apart.
ResolvedAddress Address(const std::string& text) {
  ResolvedAddress address;
  address.family = text.find(':') != std::string::npos ? AddressFamily::kIpv6 : AddressFamily::kIpv4;
  address.text = text;
  address.length = text.size();
  for (std::size_t i = 0; i < text.size() && i < address.record.size(); ++i) {
    address.record[i] = static_cast<unsigned char>(text[i]);
  }
  return address;
}

std::vector<std::string> Order(const std::vector<std::string>& answer) {
  std::vector<ResolvedAddress> addresses;
  for (const std::string& text : answer) addresses.push_back(Address(text));
  std::vector<std::string> order;
  for (const ResolvedAddress& address : ConnectOrder(addresses)) order.push_back(address.text);
  return order;
}

// Expected orders from RFC 8305, section 4: IPv6 first, then the families
// alternating, each in the order of the answer.
TEST(ConnectOrderTest, IPv6FirstThenTheFamiliesAlternate) {
  const struct {
    std::vector<std::string> answer;
    std::vector<std::string> order;
  } cases[] = {
      {{}, {}},
      {{"::1"}, {"::1"}},
      {{"192.0.2.1", "2001:db8::1"}, {"2001:db8::1", "192.0.2.1"}},
      {{"2001:db8::1", "2001:db8::2", "192.0.2.1", "192.0.2.2"},
       {"2001:db8::1", "192.0.2.1", "2001:db8::2", "192.0.2.2"}},
      {{"192.0.2.1", "192.0.2.2", "192.0.2.3", "2001:db8::1"},
       {"2001:db8::1", "192.0.2.1", "192.0.2.2", "192.0.2.3"}},
      {{"2001:db8::1", "2001:db8::2"}, {"2001:db8::1", "2001:db8::2"}},
      // Duplicates (a hosts file that names an address twice) are tried once.
      {{"2001:db8::1", "192.0.2.1", "2001:db8::1", "192.0.2.1"}, {"2001:db8::1", "192.0.2.1"}},
      // IPv4 alone: the first address, as the connect of old made it.
      {{"192.0.2.1", "192.0.2.2"}, {"192.0.2.1"}},
      {{"192.0.2.7"}, {"192.0.2.7"}},
  };
  for (const auto& c : cases) EXPECT_EQ(Order(c.answer), c.order) << ::testing::PrintToString(c.answer);
}

}  // namespace
}  // namespace korvex::platform
