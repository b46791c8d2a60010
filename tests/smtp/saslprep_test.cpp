#include <korvex/smtp/saslprep.h>

#include <gtest/gtest.h>

namespace korvex::smtp {
namespace {

// RFC 4013 section 3's examples, the mappings of its tables, and what this
// client refuses rather than guesses.
TEST(SaslPrepTest, MapsWhatTheProfileMapsAndRefusesWhatItCannotPrepare) {
  const struct {
    const char* input;
    const char* prepared;  // nullptr: refused
    const char* reason = "";
  } cases[] = {
      {"user", "user"},
      {"USER", "USER"},
      {"I\u00ADX", "IX"},                  // soft hyphen: mapped to nothing
      {"a\u200Bb\uFEFFc", "abc"},          // zero-width space and no-break: nothing
      {"pass\u00A0word", "pass word"},     // no-break space: the space
      {"pass\u3000word", "pass word"},     // ideographic space
      {"", ""},
      {"Gr\u00FC\u00DFe", "Gr\u00FC\u00DFe"},              // precomposed Latin stays
      {"\u041F\u0430\u0440\u043E\u043B\u044C", "\u041F\u0430\u0440\u043E\u043B\u044C"},  // Cyrillic
      {"\u5BC6\u7801", "\u5BC6\u7801"},                    // CJK ideographs
      {"\u0007", nullptr, "character 1 of the password is U+0007, a control character"},
      {"ab\x7F", nullptr, "character 3 of the password is U+007F"},
      {"\u00AA", nullptr, "U+00AA, which this client cannot prepare"},  // NFKC makes it "a"
      {"\u2168", nullptr, "U+2168"},                                     // NFKC makes it "IX"
      {"e\u0301", nullptr, "character 2 of the password is U+0301"},     // a combining mark
      {"\u0627\u0031", nullptr, "U+0627"},                               // right to left
      {"\uE000", nullptr, "U+E000"},                                     // private use
      {"ok\xC3", nullptr, "character 3 of the password is no UTF-8"},
  };
  for (const auto& c : cases) {
    platform::SecretText prepared("left over");
    std::string reason;
    const bool done = SaslPrep(c.input, prepared, reason);
    EXPECT_EQ(done, c.prepared != nullptr) << c.input;
    if (c.prepared != nullptr) {
      EXPECT_EQ(prepared.value(), c.prepared) << c.input;
    } else {
      EXPECT_TRUE(prepared.empty());
      EXPECT_NE(reason.find(c.reason), std::string::npos) << reason;
    }
  }
}

}  // namespace
}  // namespace korvex::smtp
