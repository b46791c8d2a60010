#include "korvex/console/json_text.h"

#include <gtest/gtest.h>

namespace korvex::cli {
namespace {

// Expected literals follow RFC 8259: the two-character escapes where it has
// them, \u with four hexadecimal digits otherwise, surrogate pairs beyond
// the first plane.
TEST(JsonStringTest, EscapesEverythingOutsidePrintableAscii) {
  const struct {
    std::string_view text;
    const char* literal;
  } cases[] = {
      {"", "\"\""},
      {"250 OK\r\n", "\"250 OK\\r\\n\""},
      {"say \"hi\" \\ bye", "\"say \\\"hi\\\" \\\\ bye\""},
      {"\t\b\f", "\"\\t\\b\\f\""},
      {std::string_view("\0\x01\x1F\x7F", 4), "\"\\u0000\\u0001\\u001f\\u007f\""},
      {"caf\xC3\xA9", "\"caf\\u00e9\""},
      {"\xE2\x82\xAC", "\"\\u20ac\""},
      {"\xF0\x9F\x93\xA7", "\"\\ud83d\\udce7\""},
      // Bytes that are no UTF-8 stand for the character of their value.
      {"caf\xE9", "\"caf\\u00e9\""},
      {"\xC3", "\"\\u00c3\""},
      {"\xC0\xAF", "\"\\u00c0\\u00af\""},
      {"\xED\xA0\x80", "\"\\u00ed\\u00a0\\u0080\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(JsonString(c.text), c.literal) << c.literal;
  }
}

}  // namespace
}  // namespace korvex::cli
