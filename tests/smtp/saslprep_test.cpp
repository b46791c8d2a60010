#include <korvex/smtp/saslprep.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <sstream>

#include "support/scripted_smtp_server.h"

namespace korvex::smtp {
namespace {

// RFC 4013 section 3's examples, the mappings of its tables, NFKC with the
// Unicode 3.2 data, the prohibited and unassigned code points and the
// bidirectional rules. The prepared forms are those that Python's stringprep
// and unicodedata.ucd_3_2_0 give (tests/support/saslprep.py).
TEST(SaslPrepTest, PreparesAsTheProfileSays) {
  const struct {
    const char* input;
    const char* prepared;  // nullptr: refused
    const char* reason = "";
  } cases[] = {
      // RFC 4013, section 3.
      {"I\u00ADX", "IX"},
      {"user", "user"},
      {"USER", "USER"},
      {"\u00AA", "a"},
      {"\u2168", "IX"},
      {"\u0007", nullptr, "character 1 of the password is U+0007, a control character, which SASLprep prohibits"},
      {"\u0627\u0031", nullptr,
       "character 2 of the password is U+0031, but a password with a right-to-left character (U+0627, "
       "character 1) must begin and end with one"},
      // The mappings.
      {"a\u200Bb\uFEFFc\u180Bd", "abcd"},       // mapped to nothing
      {"pass\u00A0word\u3000!", "pass word !"},  // spaces beyond US-ASCII
      {"\u00AD", ""},
      {"", ""},
      // NFKC.
      {"e\u0301", "\u00E9"},                                 // composed
      {"\u212B", "\u00C5"},                                  // a singleton: the Angstrom sign
      {"\uFB01ne", "fine"},                                  // a ligature
      {"\uFF21\uFF42", "Ab"},                                // full width
      {"\u1100\u1161\u11A8", "\uAC01"},                      // Hangul jamo become a syllable
      {"\uAC00\u11A8", "\uAC01"},                            // a syllable and a trailing consonant
      {"\uD7A3", "\uD7A3"},                                  // the last syllable stays
      {"a\u0323\u0307", "\u1EA1\u0307"},                     // marks in canonical order first
      {"a\u0307\u0323", "\u1EA1\u0307"},
      {"\u0958", "\u0915\u093C"},                            // a composition exclusion stays apart
      {"\u1E9B\u0323", "\u1E69"},                            // compatibility, then composition
      {"a\u0340", "\u00E0"},                                 // C.8 U+0340 becomes U+0300 first
      {"\U0001D400\U0001D41B", "Ab"},                        // mathematical letters beyond the BMP
      {"Gr\u00FC\u00DFe", "Gr\u00FC\u00DFe"},                // precomposed Latin stays
      {"\u041F\u0430\u0440\u043E\u043B\u044C", "\u041F\u0430\u0440\u043E\u043B\u044C"},
      {"\u5BC6\u7801", "\u5BC6\u7801"},
      // Prohibited after the mappings and the normalisation.
      {"ab\x7F", nullptr, "character 3 of the password is U+007F, a control character"},
      {"x\u0085", nullptr, "character 2 of the password is U+0085, a control character"},
      {"\uE000", nullptr, "character 1 of the password is U+E000, which SASLprep prohibits"},      // private use
      {"a\u200Eb", nullptr, "U+200E, which SASLprep prohibits"},                                  // C.8
      {"\uFFFE", nullptr, "U+FFFE, which SASLprep prohibits"},                                    // C.4
      {"\u2FF0", nullptr, "U+2FF0, which SASLprep prohibits"},                                    // C.7
      {"\U000E0041", nullptr, "U+E0041, which SASLprep prohibits"},                               // C.9
      {"\uFFFC", nullptr, "U+FFFC, which SASLprep prohibits"},                                    // C.2.2
      // Unassigned in Unicode 3.2, though assigned later.
      {"\u0221", nullptr, "character 1 of the password is U+0221, which Unicode 3.2 leaves unassigned"},
      {"ok\u20B9", nullptr, "character 3 of the password is U+20B9, which Unicode 3.2 leaves unassigned"},
      // Bidirectional rules.
      {"\u05D0\u05D1", "\u05D0\u05D1"},
      {"\u0627\u0031\u0628", "\u0627\u0031\u0628"},
      {"\uFE8D\u0628", "\u0627\u0628"},  // a presentation form, normalised first
      {"\u05D0a\u05D1", nullptr,
       "character 1 of the password is U+05D0, written right to left, and character 2 is U+0061, written left to "
       "right"},
      {"1\u05D0", nullptr, "character 1 of the password is U+0031, but a password with a right-to-left character"},
      {"\u05D0 ", nullptr, "character 2 of the password is U+0020"},
      {"\u05D0\u00A0", nullptr, "character 2 of the password is U+00A0, which becomes U+0020"},
      // Refused characters are named by where they stand in the input.
      {"\u00AD\u00ADx\u2168\u0007", nullptr, "character 5 of the password is U+0007"},
      {"ok\xC3", nullptr, "character 3 of the password is no UTF-8"},
      {"\xED\xA0\x80", nullptr, "character 1 of the password is no UTF-8"},  // an encoded surrogate
  };
  for (const auto& c : cases) {
    platform::SecretText prepared("left over");
    std::string reason;
    const bool done = SaslPrep(c.input, prepared, reason);
    EXPECT_EQ(done, c.prepared != nullptr) << c.input << ": " << reason;
    if (c.prepared != nullptr) {
      EXPECT_EQ(prepared.value(), c.prepared) << c.input;
    } else {
      EXPECT_TRUE(prepared.empty());
      EXPECT_NE(reason.find(c.reason), std::string::npos) << reason;
    }
  }
}

std::u32string CodePoints(const std::string& name) {
  std::u32string text;
  if (name == "empty") return text;
  std::istringstream parts(name);
  for (std::string part; std::getline(parts, part, '.');) text += static_cast<char32_t>(std::stoul(part, nullptr, 16));
  return text;
}

std::string Utf8(const std::u32string& text) {
  std::string out;
  for (const char32_t c : text) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

std::string Hex(const std::u32string& text) {
  std::string out;
  for (const char32_t c : text) {
    char part[16];
    std::snprintf(part, sizeof part, "%s%04X", out.empty() ? "" : ".", static_cast<unsigned>(c));
    out += part;
  }
  return out.empty() ? "empty" : out;
}

// The client's NFKC and SASLprep against Python's (unicodedata.ucd_3_2_0 and
// the stringprep module, tests/smtp/saslprep_reference.py): every code point
// alone, every canonical composition pair with and without blocking marks,
// and 20000 random texts of the characters where the two have work to do.
// What the client prepares, it prepares again to the same.
TEST(SaslPrepTest, AgreesWithPythonsStringprepAndUnicode32) {
  if (!std::filesystem::exists("/usr/bin/python3")) GTEST_SKIP() << "needs /usr/bin/python3";
  const std::string output = testing::RunTool(
      std::string("/usr/bin/python3 ") + KORVEX_SOURCE_DIR + "/tests/smtp/saslprep_reference.py", "");
  std::map<char32_t, std::u32string> single;  // the code points that NFKC changes
  std::istringstream lines(output);
  std::size_t texts = 0;
  std::size_t mismatches = 0;
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string kind, input, expected;
    fields >> kind >> input >> expected;
    ASSERT_TRUE((kind == "nfkc" || kind == "prep") && !expected.empty()) << line;
    const std::u32string text = CodePoints(input);
    if (kind == "nfkc") {
      if (text.size() == 1) single[text[0]] = CodePoints(expected);
      const std::string got = Hex(NormalizeNfkc(text));
      if (got != expected && ++mismatches <= 20) ADD_FAILURE() << "NFKC of " << input << ": " << got << ", not " << expected;
      continue;
    }
    ++texts;
    platform::SecretText prepared;
    std::string reason;
    const std::string got = SaslPrep(Utf8(text), prepared, reason) ? std::string(prepared.value()) : std::string("-");
    const std::string want = expected == "-" ? expected : Utf8(CodePoints(expected));
    if (got != want && ++mismatches <= 20) {
      ADD_FAILURE() << "SASLprep of " << input << ": " << (got == "-" ? reason : got) << ", not " << expected;
    }
    // A prepared text is its own preparation.
    platform::SecretText again;
    if (got != "-" && (!SaslPrep(got, again, reason) || again.value() != got) && ++mismatches <= 20) {
      ADD_FAILURE() << "SASLprep of the prepared form of " << input << " changes it";
    }
  }
  EXPECT_GE(texts, 20000u);
  EXPECT_GT(single.size(), 4000u);
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    const auto found = single.find(c);
    const std::u32string want = found != single.end() ? found->second : std::u32string(1, c);
    if (NormalizeNfkc(std::u32string(1, c)) != want && ++mismatches <= 20) {
      ADD_FAILURE() << "NFKC of " << Hex(std::u32string(1, c)) << ": " << Hex(NormalizeNfkc(std::u32string(1, c)))
                    << ", not " << Hex(want);
    }
  }
  EXPECT_EQ(mismatches, 0u);
}

}  // namespace
}  // namespace korvex::smtp
