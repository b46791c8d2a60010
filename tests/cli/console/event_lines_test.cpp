#include "korvex/console/event_lines.h"

#include <gtest/gtest.h>

namespace korvex::cli {
namespace {

// What a relay's reply may hold and how it reaches the terminal: control
// characters as \xNN, every other character as received.
TEST(EventLinesTest, ControlCharactersOfARelayAreMadeVisible) {
  const struct {
    std::string text;
    std::string shown;
  } cases[] = {
      {"250 ok", "250 ok"},
      {"550 \x1b]0;owned\x07title", "550 \\x1b]0;owned\\x07title"},
      {"550 \x1b[2J\x1b[Hcleared", "550 \\x1b[2J\\x1b[Hcleared"},
      {std::string("a\0b", 3), "a\\x00b"},
      {"tab\there \x7f del", "tab\\x09here \\x7f del"},
      // U+009B, the one-byte CSI, in the host's UTF-8; U+00E9 stays.
      {"csi \xC2\x9B"
       "2J caf\xC3\xA9 \xC2\xA0nbsp",
       "csi \\x9b2J caf\xC3\xA9 \xC2\xA0nbsp"},
      // Bytes that are no UTF-8 are shown as bytes.
      {"raw \x9b \xC3 end", "raw \\x9b \\xc3 end"},
      {"back\\slash \\x1b", "back\\slash \\x1b"},
      {"\xE2\x82\xAC euro", "\xE2\x82\xAC euro"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shown);
    EXPECT_EQ(VisibleText(c.text), c.shown);
    EXPECT_EQ(ReplyInOneLine(c.text + "\r\n"), c.shown);
    EXPECT_EQ(ResponseLines(c.text + "\r\n"), std::vector<std::string>{"Response " + c.shown});
    EXPECT_EQ(ReceivedLines(c.text + "\r\n"), std::vector<std::string>{"<- " + c.shown});
    EXPECT_EQ(SentLine(c.text), "-> " + c.shown);
  }
  EXPECT_EQ(ReceivedLines("250-a\r\n250 b\r\n"), (std::vector<std::string>{"<- 250-a", "<- 250 b"}));
  EXPECT_EQ(ReceivedLines(""), std::vector<std::string>{"<- (none: the connection was closed)"});
  EXPECT_EQ(ReplyInOneLine("550-a\x1b\r\n550 b\x07\r\n"), "550-a\\x1b / 550 b\\x07");
}

}  // namespace
}  // namespace korvex::cli
