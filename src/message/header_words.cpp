/*
 * Splits text into encoded words or parameter segments that each stay within a length limit. Both
 * public encoders walk the input with CharacterLength, escape one whole character at a time and
 * start a new piece when the next escaped character would pass the limit, so a multi-byte
 * character is not split between pieces. EncodedWords counts the markup around the text against
 * its limit; ParameterContinuations counts the charset prefix but not the attribute name. No state
 * is kept between calls.
 */
#include <korvex/message/header_words.h>

#include <algorithm>

namespace korvex::message {
namespace {

using platform::Charset;
using platform::Text;

constexpr char kHex[] = "0123456789ABCDEF";

std::string_view CharsetName(Charset charset) { return charset == Charset::kUtf8 ? "utf-8" : "iso-8859-1"; }

// The length of the character that starts at `pos`: one byte in ISO-8859-1,
// the UTF-8 sequence in UTF-8 (a byte that begins none is one character).
std::size_t CharacterLength(std::string_view text, std::size_t pos, Charset charset) {
  if (charset == Charset::kLatin1) return 1;
  char32_t code_point = 0;
  // At least 1, because both encoding loops advance by this value and a 0 would hold them on the
  // same byte forever.
  return std::max<std::size_t>(1, platform::DecodeUtf8(text, pos, code_point));
}

// "=", "?" and "_" are left out since they have a meaning inside the word; they go out as =3D, =3F
// and =5F.
bool StandsInEncodedWord(unsigned char byte) {
  return (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9') ||
         std::string_view("!*+-/").find(static_cast<char>(byte)) != std::string_view::npos;
}

void AppendEscape(Text& out, char lead, unsigned char byte) {
  out.push_back(lead);
  out.push_back(kHex[byte >> 4]);
  out.push_back(kHex[byte & 0x0F]);
}

// One character in an encoded word's text.
Text QEncoded(std::string_view character) {
  Text encoded;
  for (const char c : character) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte == ' ') {
      encoded.push_back('_');
    } else if (StandsInEncodedWord(byte)) {
      encoded.push_back(c);
    } else {
      AppendEscape(encoded, '=', byte);
    }
  }
  return encoded;
}

// RFC 2231 §7's attribute-char: a token character but "*", "'" and "%".
bool IsAttributeChar(unsigned char byte) {
  return (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9') ||
         std::string_view("!#$&+-.^_`|~").find(static_cast<char>(byte)) != std::string_view::npos;
}

Text PercentEncoded(std::string_view character) {
  Text encoded;
  for (const char c : character) {
    const auto byte = static_cast<unsigned char>(c);
    if (IsAttributeChar(byte)) {
      encoded.push_back(c);
    } else {
      AppendEscape(encoded, '%', byte);
    }
  }
  return encoded;
}

}  // namespace

std::vector<Text> EncodedWords(std::string_view text, Charset charset, std::size_t first_limit) {
  const Text begin = "=?" + Text(CharsetName(charset)) + "?Q?";
  constexpr std::string_view kEnd = "?=";
  std::vector<Text> words;
  Text word;
  std::size_t limit = std::min(first_limit, kEncodedWordLimit);
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t length = std::min(CharacterLength(text, pos, charset), text.size() - pos);
    const std::string_view character = text.substr(pos, length);
    pos += length;
    // The header mode's rule: a line feed is dropped, so no text can end
    // the header line it is put into.
    if (character == "\n") continue;
    const Text encoded = QEncoded(character);
    // In UTF-8 the opening takes 10 characters and the end 2, so a limit of 75 leaves 63. A
    // two-byte character costs 6: after ten of them the word has 70, and an eleventh would make
    // 78, so the word closes at 72.
    if (!word.empty() && word.size() + encoded.size() + kEnd.size() > limit) {
      words.push_back(word + Text(kEnd));
      word.clear();
      limit = kEncodedWordLimit;
    }
    // The opening is added only once a character follows, so a text of nothing but line feeds
    // gives no word.
    if (word.empty()) word = begin;
    word += encoded;
  }
  if (!word.empty()) words.push_back(word + Text(kEnd));
  return words;
}

Text FoldedEncodedWords(std::string_view text, Charset charset, std::size_t first_limit) {
  Text folded;
  for (const Text& word : EncodedWords(text, charset, first_limit)) {
    if (!folded.empty()) folded += kFold;
    folded += word;
  }
  return folded;
}

std::vector<Text> ParameterContinuations(std::string_view attribute, std::string_view value, Charset charset,
                                         std::size_t segment_limit) {
  std::vector<Text> segments;
  Text segment = Text(CharsetName(charset)) + "''";
  const auto close = [&] {
    // The index is the count of segments before this one is added, which numbers them 0, 1, 2
    // without a gap.
    segments.push_back(Text(attribute) + "*" + std::to_string(segments.size()) + "*=" + segment);
    segment.clear();
  };
  for (std::size_t pos = 0; pos < value.size();) {
    const std::size_t length = std::min(CharacterLength(value, pos, charset), value.size() - pos);
    const Text encoded = PercentEncoded(value.substr(pos, length));
    pos += length;
    if (!segment.empty() && segment.size() + encoded.size() > segment_limit) close();
    segment += encoded;
  }
  // An empty value still gives one segment, holding just the charset prefix.
  if (!segment.empty() || segments.empty()) close();
  return segments;
}

}  // namespace korvex::message
