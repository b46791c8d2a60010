#include <korvex/platform/text.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korvex::platform {
namespace {

TEST(TextTest, HostTextBecomesLatin1) {
  // Expected values: the ISO-8859-1 byte of each code point, "?" above U+00FF.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"plain ASCII", "plain ASCII"},
      {"caf\xC3\xA9", "caf\xE9"},
      {"\xC2\x80\xC3\xBF", "\x80\xFF"},
      {"\xE2\x82\xAC 5", "? 5"},         // U+20AC
      {"\xF0\x9F\x93\xA7", "?"},         // U+1F4E7, four bytes, one character
      {"\xE9t\xE9", "\xE9t\xE9"},        // not UTF-8: byte for byte
      {"\xC3\xA9\xE9", "\xC3\xA9\xE9"},  // one bad byte makes the whole text bytes
      {"\xC0\x80", "\xC0\x80"},          // an overlong form is no UTF-8
      {"\xED\xA0\x80", "\xED\xA0\x80"},  // nor is a surrogate
  };
  for (const auto& [host, ansi] : cases) EXPECT_EQ(HostToAnsi(host), ansi) << host;
}

TEST(TextTest, Latin1BecomesUtf8AndRoundTrips) {
  std::string every_byte;
  for (int byte = 1; byte < 256; ++byte) every_byte.push_back(static_cast<char>(byte));
  const std::string host = AnsiToHost(every_byte);
  EXPECT_EQ(host.size(), 127u + 2u * 128u);
  EXPECT_EQ(HostToAnsi(host), every_byte);
  EXPECT_EQ(AnsiToHost("caf\xE9"), "caf\xC3\xA9");
}

}  // namespace
}  // namespace korvex::platform
