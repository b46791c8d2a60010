/*
 * Checks how header text outside plain ASCII is written: as encoded words for field values and as
 * numbered segments for parameters. In both forms the text is cut where an escaped character ends,
 * never inside it, and the expected output is spelled out in full so that a cut in the wrong place
 * shows. The cases sit on the length limits, one character below or above the point where a new
 * word or segment starts.
 */
#include <korvex/message/header_words.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korvex::message {
namespace {

using platform::Charset;
using platform::Text;

std::string Repeat(std::string_view piece, int count) {
  std::string text;
  for (int i = 0; i < count; ++i) text += piece;
  return text;
}

// Expected words written out by hand from RFC 2047 §4.2 and §5(3); each was
// decoded back by Python's email.header to the text of its case. A UTF-8 word
// has 63 characters of room ("=?utf-8?Q?" and "?=" take 12), an ISO-8859-1
// word 58; "€" is "=E2=82=AC", nine characters that never split.
TEST(HeaderWordsTest, EncodedWordsHoldWholeCharactersAndNeverPass75) {
  struct Case {
    const char* name;
    std::string text;
    Charset charset;
    // Applies to the first word alone, as when a field name already takes part of the line. With
    // 20, the 12 characters of frame leave room for "abcdefgh", and "ij" goes to a second word
    // that has the full 75 again.
    std::size_t first_limit;
    std::vector<Text> words;
  };
  // The emoji row has 52 letters and needs 12 more characters, 64 in all against 63 of room, so
  // the emoji moves whole. In the last row one character is written despite a limit of 0, since a
  // word without text would make no headway.
  const std::vector<Case> cases = {
      {"empty", "", Charset::kUtf8, 75, {}},
      {"only a line feed", "\n", Charset::kUtf8, 75, {}},
      {"specials", "a b_c=d?e(f)\"g", Charset::kLatin1, 75, {"=?iso-8859-1?Q?a_b=5Fc=3Dd=3Fe=28f=29=22g?="}},
      {"the allowed punctuation", "!*+-/", Charset::kLatin1, 75, {"=?iso-8859-1?Q?!*+-/?="}},
      {"ISO-8859-1", "caf\xE9", Charset::kLatin1, 75, {"=?iso-8859-1?Q?caf=E9?="}},
      {"CR escaped, LF dropped", "a\r\nb", Charset::kUtf8, 75, {"=?utf-8?Q?a=0Db?="}},
      {"63 letters: 75 exactly", Repeat("a", 63), Charset::kUtf8, 75, {"=?utf-8?Q?" + Repeat("a", 63) + "?="}},
      {"64 letters", Repeat("a", 64), Charset::kUtf8, 75, {"=?utf-8?Q?" + Repeat("a", 63) + "?=", "=?utf-8?Q?a?="}},
      {"58 letters in ISO-8859-1",
       Repeat("a", 59),
       Charset::kLatin1,
       75,
       {"=?iso-8859-1?Q?" + Repeat("a", 58) + "?=", "=?iso-8859-1?Q?a?="}},
      {"seven euros: 75 exactly",
       Repeat("\xE2\x82\xAC", 7),
       Charset::kUtf8,
       75,
       {"=?utf-8?Q?" + Repeat("=E2=82=AC", 7) + "?="}},
      {"a letter and seven euros: the seventh moves whole",
       "a" + Repeat("\xE2\x82\xAC", 7),
       Charset::kUtf8,
       75,
       {"=?utf-8?Q?a" + Repeat("=E2=82=AC", 6) + "?=", "=?utf-8?Q?=E2=82=AC?="}},
      {"an emoji is twelve characters",
       Repeat("a", 52) + "\xF0\x9F\x98\x80",
       Charset::kUtf8,
       75,
       {"=?utf-8?Q?" + Repeat("a", 52) + "?=", "=?utf-8?Q?=F0=9F=98=80?="}},
      {"a shorter first word", "abcdefghij", Charset::kUtf8, 20, {"=?utf-8?Q?abcdefgh?=", "=?utf-8?Q?ij?="}},
      {"a first word with no room still holds one character",
       "ab",
       Charset::kUtf8,
       0,
       {"=?utf-8?Q?a?=", "=?utf-8?Q?b?="}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<Text> words = EncodedWords(c.text, c.charset, c.first_limit);
    EXPECT_EQ(words, c.words);
    // A first word may pass its own smaller limit, but not the general one.
    for (const Text& word : words) EXPECT_LE(word.size(), kEncodedWordLimit) << word;
  }
  // Words are joined by a line break and a space. Readers drop white space between neighbouring
  // encoded words, so the fold adds nothing to the text.
  EXPECT_EQ(FoldedEncodedWords(Repeat("a", 64), Charset::kUtf8),
            "=?utf-8?Q?" + Repeat("a", 63) + "?=\r\n =?utf-8?Q?a?=");
}

// RFC 2231 §3 and §4: numbered segments, the charset in the first, "%XX"
// for every byte outside attribute-char, each segment whole characters.
TEST(HeaderWordsTest, ParameterContinuationsSplitOnWholeCharacters) {
  struct Case {
    const char* name;
    std::string value;
    Charset charset;
    // Counts what follows the "=", the charset prefix included. With 12, "utf-8''caf" takes 10 and
    // the six characters of "%C3%A9" no longer fit. With 4, the prefix alone is too long, so the
    // first segment carries no text and the value starts in the second.
    std::size_t limit;
    std::vector<Text> segments;
  };
  const std::vector<Case> cases = {
      {"one segment", "a.txt", Charset::kUtf8, 60, {"name*0*=utf-8''a.txt"}},
      {"the empty value", "", Charset::kUtf8, 60, {"name*0*=utf-8''"}},
      {"a character moves whole", "caf\xC3\xA9.txt", Charset::kUtf8, 12, {"name*0*=utf-8''caf", "name*1*=%C3%A9.txt"}},
      {"ISO-8859-1 and the specials",
       "a b;\"c\xE9*'%",
       Charset::kLatin1,
       60,
       {"name*0*=iso-8859-1''a%20b%3B%22c%E9%2A%27%25"}},
      {"three segments",
       "abcdefghijkl",
       Charset::kUtf8,
       4,
       {"name*0*=utf-8''", "name*1*=abcd", "name*2*=efgh", "name*3*=ijkl"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ParameterContinuations("name", c.value, c.charset, c.limit), c.segments);
  }
}

}  // namespace
}  // namespace korvex::message
