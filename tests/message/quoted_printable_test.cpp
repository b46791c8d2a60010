#include <korvex/message/quoted_printable.h>

#include <gtest/gtest.h>

#include <cctype>
#include <random>
#include <string>
#include <vector>

#include "writer_fakes.h"

namespace korvex::message {
namespace {

using testing::RecordingSender;

std::string Repeat(std::string_view piece, std::size_t times) {
  std::string text;
  for (std::size_t i = 0; i < times; ++i) text += piece;
  return text;
}

// The bytes on both sides of every edge of the safe set, and the few that the
// encoder treats apart (the space, the line breaks, the top bytes).
struct ByteCase {
  unsigned char byte;
  bool safe;
  const char* encoded;
};

const ByteCase kByteCases[] = {
    {0x00, false, "=00"}, {0x09, false, "=09"}, {0x0A, false, "=0A"}, {0x0D, false, "=0D"}, {0x20, false, " "},
    {0x21, false, "=21"}, {0x22, false, "=22"}, {0x23, false, "=23"}, {0x24, false, "=24"}, {0x25, true, "%"},
    {0x3C, true, "<"},    {0x3D, false, "=3D"}, {0x3E, true, ">"},    {0x3F, true, "?"},    {0x40, false, "=40"},
    {0x41, true, "A"},    {0x5A, true, "Z"},    {0x5B, false, "=5B"}, {0x5C, false, "=5C"}, {0x5D, false, "=5D"},
    {0x5E, false, "=5E"}, {0x5F, true, "_"},    {0x60, false, "=60"}, {0x61, true, "a"},    {0x7A, true, "z"},
    {0x7B, false, "=7B"}, {0x7E, false, "=7E"}, {0x7F, false, "=7F"}, {0x80, false, "=80"}, {0xE9, false, "=E9"},
    {0xFF, false, "=FF"},
};

TEST(SafeSet, EdgesOfEveryRange) {
  const CQuotedP rule;
  for (const auto& c : kByteCases) {
    SCOPED_TRACE(static_cast<int>(c.byte));
    EXPECT_EQ(IsSafeChar(c.byte), c.safe);
    EXPECT_EQ(NeedsEncoding(std::string(1, static_cast<char>(c.byte))), c.safe ? false : true);
    EXPECT_EQ(rule.EncodeChar(c.byte), c.encoded);
  }
}

TEST(SafeSet, HexEscapeUsesCapitalDigitsHighFirst) {
  const CQuotedP rule;
  for (int byte = 0; byte < 256; ++byte) {
    const std::string escape = rule.HexEscape(static_cast<unsigned char>(byte));
    ASSERT_EQ(escape.size(), 3u);
    EXPECT_EQ(escape[0], '=');
    EXPECT_EQ(std::stoi(escape.substr(1), nullptr, 16), byte);
    EXPECT_FALSE(std::islower(static_cast<unsigned char>(escape[1])) ||
                 std::islower(static_cast<unsigned char>(escape[2])))
        << escape;
  }
}

TEST(NeedsEncodingTest, WholeTexts) {
  struct Case {
    std::string text;
    bool needs;
  };
  const Case cases[] = {
      {"", false},
      {"Hello", false},
      {"snake_case", false},
      {"50%", false},
      {"a+b/c", false},
      {"<word>", false},
      {"two words", true},
      {"a=b", true},
      {"anna@example.org", true},
      {"Hi!", true},
      {"[x]", true},
      {"{x}", true},
      {"~x", true},
      {"a\tb", true},
      {"a\rb", true},
      {"a\nb", true},
      {"Caf\xE9", true},
      // The one unsafe byte may stand anywhere, also at the end of a long text.
      {Repeat("a", 5000) + "\x80", true},
      {Repeat("Z", 5000), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40));
    EXPECT_EQ(NeedsEncoding(c.text), c.needs);
  }
}

TEST(HeaderMode, Texts) {
  struct Case {
    std::string text;
    std::string encoded;
  };
  const Case cases[] = {
      {"", ""},
      {"Anna Berg", "Anna Berg"},
      {"a=b", "a=3Db"},
      {"Caf\xE9", "Caf=E9"},
      {"a\nb", "ab"},
      // A carriage return is escaped, so a subject or sender name can neither
      // end the header line early nor start a header line of its own.
      {"one\r\ntwo", "one=0Dtwo"},
      {"Eve\rBcc: mallory", "Eve=0DBcc: mallory"},
      {"\r\n.\r\n", "=0D.=0D"},
      // Header mode never breaks a line: the encoded word stays whole.
      {Repeat("\xE9", 40), Repeat("=E9", 40)},
      {"tab\there?", "tab=09here?"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(EncodeQuotedPrintable(c.text), c.encoded);
  }
}

struct BodyCase {
  const char* name;
  std::string text;
  std::vector<std::string> lines;
};

std::vector<BodyCase> BodyCases() {
  const std::string a72 = Repeat("a", 72), a73 = Repeat("a", 73), a74 = Repeat("a", 74), a75 = Repeat("a", 75);
  return {
      {"one word", "Hello", {"Hello"}},
      {"ends with CR LF", "Hello\r\nBert\r\n", {"Hello", "Bert"}},
      {"ends without a break", "Hello\r\nBert", {"Hello", "Bert"}},
      {"two carriage returns", "a\r\rb", {"a", "", "b"}},
      {"80 letters", Repeat("a", 80), {a75 + "=", "aaaaa"}},
      {"75 letters", a75, {a75 + "="}},
      {"72 letters and an escape", a72 + "\xE9", {a72 + "=E9="}},
      {"73 letters and an escape", a73 + "\xE9", {a73 + "=", "=E9"}},
      {"74 letters and an equals sign", a74 + "=", {a74 + "=", "=3D"}},
      {"74 letters and a tab", a74 + "\tb", {a74 + "=", "=09b"}},
      {"empty", "", {}},
      {"60 escapes", Repeat("\xE9", 60), {Repeat("=E9", 25) + "=", Repeat("=E9", 25) + "=", Repeat("=E9", 10)}},
      {"trailing spaces stay", "ab  \r\ncd", {"ab  ", "cd"}},
      {"spaces are never escaped", Repeat(" ", 76), {Repeat(" ", 75) + "=", " "}},
      {"a break after a soft break", a75 + "\r\nb", {a75 + "=", "", "b"}},
      // Leading dots are the line sender's business, not the encoder's.
      {"leading dot", ".\r\n.x", {".", ".x"}},
      // Line feeds alone end lines as carriage returns do.
      {"LF line ends", "Hello\nBert\n", {"Hello", "Bert"}},
      {"two line feeds", "a\n\nb", {"a", "", "b"}},
      {"CR LF then LF", "a\r\n\nb", {"a", "", "b"}},
      {"LF then CR", "a\n\rb", {"a", "", "b"}},
      {"CR CR LF", "a\r\r\nb", {"a", "", "b"}},
      {"lone LF after soft break", a75 + "\nb", {a75 + "=", "", "b"}},
  };
}

TEST(BodyMode, WorkedExamplesAndEdges) {
  for (const auto& c : BodyCases()) {
    SCOPED_TRACE(c.name);
    RecordingSender sender;
    EXPECT_TRUE(EncodeQuotedPrintable(c.text, sender));
    EXPECT_EQ(sender.Lines(), c.lines);
  }
}

// Asked to, the encoder escapes the space that would end a line, which
// readers drop as white space that the transport added; a line stays within
// the 76 characters of an encoded line.
TEST(BodyMode, ASpaceThatEndsALineIsEscapedWhenAsked) {
  const std::string a73 = Repeat("a", 73), a74 = Repeat("a", 74);
  const BodyCase cases[] = {
      {"trailing spaces", "ab  \r\ncd ", {"ab =20", "cd=20"}},
      {"a space alone", " ", {"=20"}},
      {"inner spaces stay", "a b c", {"a b c"}},
      {"73 characters and a space", a73 + " \r\nx", {a73 + "=20", "x"}},
      {"74 characters and a space", a74 + " \r\nx", {a74 + " =", "", "x"}},
      {"a space before a soft break", a74 + " b", {a74 + " =", "b"}},
      {"75 spaces", Repeat(" ", 75), {Repeat(" ", 75) + "="}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingSender sender;
    EXPECT_TRUE(EncodeQuotedPrintable(c.text, sender, true));
    EXPECT_EQ(sender.Lines(), c.lines);
    for (const std::string& line : sender.Lines()) EXPECT_LE(line.size(), 76u);
  }
}

TEST(BodyMode, StopsAtTheFirstFailedSend) {
  // Four lines: two soft-broken pieces (the second ends at the hard break),
  // an empty line, a last line.
  const std::string text = Repeat("b", 140) + "\r\n\r\nend";
  RecordingSender all;
  ASSERT_TRUE(EncodeQuotedPrintable(text, all));
  const std::vector<std::string> lines = all.Lines();
  ASSERT_EQ(lines.size(), 4u);
  for (std::size_t fail_at = 1; fail_at <= lines.size(); ++fail_at) {
    SCOPED_TRACE(fail_at);
    RecordingSender sender;
    sender.fail_at = fail_at;
    EXPECT_FALSE(EncodeQuotedPrintable(text, sender));
    EXPECT_EQ(sender.sends, fail_at);
    EXPECT_EQ(sender.Lines(), std::vector<std::string>(lines.begin(), lines.begin() + (fail_at - 1)));
  }
}

// A decoder written from the rules of quoted-printable alone: "=" and two
// hexadecimal digits stand for a byte, "=" at the end of a line joins it to
// the next, every other line ends with CR LF. It refuses what a strict
// decoder would refuse.
std::optional<std::string> Decode(const std::vector<std::string>& lines) {
  std::string decoded;
  for (const auto& line : lines) {
    bool soft = false;
    for (std::size_t i = 0; i < line.size(); ++i) {
      const char c = line[i];
      if (c != '=') {
        if (c < 0x20 || c > 0x7E) return std::nullopt;
        decoded += c;
        continue;
      }
      if (i + 1 == line.size()) {
        soft = true;
        break;
      }
      if (i + 2 >= line.size()) return std::nullopt;
      const std::string hex = line.substr(i + 1, 2);
      if (!std::isxdigit(static_cast<unsigned char>(hex[0])) || !std::isxdigit(static_cast<unsigned char>(hex[1])) ||
          std::islower(static_cast<unsigned char>(hex[0])) || std::islower(static_cast<unsigned char>(hex[1]))) {
        return std::nullopt;
      }
      decoded += static_cast<char>(std::stoi(hex, nullptr, 16));
      i += 2;
    }
    if (!soft) decoded += "\r\n";
  }
  return decoded;
}

// What the encoder promises to keep: every byte but the line ends, and every
// line end as CR LF; whether the text ended with a line end is not kept.
std::string Normalised(const std::string& text) {
  std::string result;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      result += "\r\n";
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else if (text[i] == '\n') {
      result += "\r\n";
    } else {
      result += text[i];
    }
  }
  return result;
}

std::string WithoutFinalLineEnd(std::string text) {
  if (text.ends_with("\r\n")) text.resize(text.size() - 2);
  return text;
}

TEST(BodyMode, RoundTripThroughAnIndependentDecoder) {
  // Fixed seed: the same texts every run. The alphabet leans on the bytes
  // that decide line breaks and escapes.
  std::mt19937 random(20240607);
  const std::string alphabet = std::string("aZ09 .=\t\r\n\xE9\xFF_?") + '\0';
  std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
  std::uniform_int_distribution<std::size_t> length(0, 400);
  for (int round = 0; round < 500; ++round) {
    std::string text;
    const std::size_t size = length(random);
    for (std::size_t i = 0; i < size; ++i) text += alphabet[pick(random)];
    SCOPED_TRACE(round);
    RecordingSender sender;
    ASSERT_TRUE(EncodeQuotedPrintable(text, sender));
    const auto lines = sender.Lines();
    for (const auto& line : lines) {
      // A soft-broken line holds 73 to 75 characters and its "="; any other
      // line at most 74.
      if (line.ends_with("=")) {
        ASSERT_GE(line.size(), 74u) << line;
        ASSERT_LE(line.size(), 76u) << line;
      } else {
        ASSERT_LE(line.size(), 74u) << line;
      }
    }
    const auto decoded = Decode(lines);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(WithoutFinalLineEnd(*decoded), WithoutFinalLineEnd(Normalised(text)));
  }
}

}  // namespace
}  // namespace korvex::message
