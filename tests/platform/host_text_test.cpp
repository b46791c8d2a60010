#include <korvex/platform/host_text.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korvex::platform {
namespace {

TEST(HostTextTest, EachTextTravelsInISO88591WhenItFitsAndInUtf8Otherwise) {
  // Expected bytes: the ISO-8859-1 code of each character when all are at
  // most U+00FF, else the UTF-8 as the host gave it.
  struct Case {
    std::string host;
    Text wire;
    Charset charset;
  };
  const std::vector<Case> cases = {
      {"", "", Charset::kLatin1},
      {"plain", "plain", Charset::kLatin1},
      {"caf\xC3\xA9 \xC3\xBF", "caf\xE9 \xFF", Charset::kLatin1},
      {"\xC2\x80", "\x80", Charset::kLatin1},                                    // U+0080, the first above ASCII
      {"\xC4\x80", "\xC4\x80", Charset::kUtf8},                                  // U+0100, the first beyond
      {"caf\xC3\xA9 \xE2\x82\xAC", "caf\xC3\xA9 \xE2\x82\xAC", Charset::kUtf8},  // one character decides
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80", Charset::kUtf8},                  // four bytes, one character
  };
  for (const auto& c : cases) {
    const WireText wire = ToWire(c.host);
    EXPECT_EQ(wire.bytes, c.wire) << c.host;
    EXPECT_EQ(wire.charset, c.charset) << c.host;
    EXPECT_EQ(FitsLatin1(c.host), c.charset == Charset::kLatin1) << c.host;
    if (c.charset == Charset::kLatin1) {
      EXPECT_EQ(Utf8FromLatin1(wire.bytes), c.host);
    }
  }
}

TEST(HostTextTest, OneCharacterDecidesWhereverItStandsInALongText) {
  // The conversions take runs of US-ASCII a word at a time: a character above
  // it must be seen at every offset, across every word boundary, with ASCII
  // before and after it.
  struct Insert {
    std::string host;
    Text latin1;  // what ToWire gives when the text fits; empty when it does not
    bool valid;
  };
  const std::vector<Insert> inserts = {
      {"\xC3\xA9", "\xE9", true},       // U+00E9 fits
      {"\xE2\x82\xAC", "", true},       // U+20AC does not
      {"\xFF", "", false},              // no UTF-8 at all
      {"\xC3", "", false},              // a sequence cut short
  };
  for (const auto& insert : inserts) {
    for (std::size_t before = 0; before <= 17; ++before) {
      for (const std::size_t after : {0, 1, 7, 8, 9}) {
        const std::string host = std::string(before, 'a') + insert.host + std::string(after, 'z');
        const std::string where = "at " + std::to_string(before) + " with " + std::to_string(after) + " after";
        EXPECT_EQ(IsValidUtf8(host), insert.valid) << where;
        EXPECT_EQ(FitsLatin1(host), !insert.latin1.empty()) << where;
        const WireText wire = ToWire(host);
        if (!insert.latin1.empty()) {
          const Text expected = std::string(before, 'a') + insert.latin1 + std::string(after, 'z');
          EXPECT_EQ(wire.bytes, expected) << where;
          EXPECT_EQ(wire.charset, Charset::kLatin1) << where;
          EXPECT_EQ(Latin1FromUtf8(host), expected) << where;
          EXPECT_EQ(Utf8FromLatin1(expected), host) << where;
        } else {
          EXPECT_EQ(wire.bytes, host) << where;
          EXPECT_EQ(wire.charset, Charset::kUtf8) << where;
        }
      }
    }
  }
}

TEST(HostTextTest, ASetKeepsUtf8WholeAndReadsOtherBytesAsTheSystemsText) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"\xE2\x82\xAC 5", "\xE2\x82\xAC 5"},
      {"\xE9t\xE9", "\xC3\xA9t\xC3\xA9"},            // not UTF-8: 8-bit text, every byte a character
      {"\xC3\xA9\xE9", "\xC3\x83\xC2\xA9\xC3\xA9"},  // one bad byte makes the whole text 8-bit
      {"\xED\xA0\x80", "\xC3\xAD\xC2\xA0\xC2\x80"},  // a surrogate is no UTF-8
  };
  for (const auto& [host, kept] : cases) EXPECT_EQ(WholeHostText(host), kept) << host;
}

}  // namespace
}  // namespace korvex::platform
