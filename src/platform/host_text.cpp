/*
 * Converts between UTF-8, ISO-8859-1 and the system's 8-bit form. DecodeUtf8 is the one judge of a
 * sequence: validation and the narrowing to ISO-8859-1 both walk the text through it. ToWire
 * builds on these to choose the character set, while WholeHostText and HoldsInAnsi lean on the
 * code page conversions of platform/text.h. Nothing here keeps state between calls.
 */
#include <korvex/platform/host_text.h>

#include <cstring>

namespace korvex::platform {
namespace {

// The length of the run of US-ASCII bytes at the start of `text`. Nearly all
// mail text is US-ASCII, which every conversion here leaves as it is, so the
// conversions skip such runs whole instead of taking them byte by byte.
std::size_t AsciiPrefix(std::string_view text) {
  std::size_t pos = 0;
  // Eight bytes at a time: a set top bit in any of them ends the fast part.
  constexpr unsigned long long kTopBits = 0x8080808080808080ull;
  // The bound keeps the eight-byte copy inside the view. With ten US-ASCII bytes and then 0xC3,
  // one word is skipped and the byte loop below stops at 10.
  while (pos + 8 <= text.size()) {
    unsigned long long word = 0;
    std::memcpy(&word, text.data() + pos, sizeof word);
    if ((word & kTopBits) != 0) break;
    pos += 8;
  }
  while (pos < text.size() && static_cast<unsigned char>(text[pos]) < 0x80) ++pos;
  return pos;
}

}  // namespace

// `pos` must lie inside `text`, since the lead byte is read unchecked. `code_point` is set only on
// success. For C3 A9 the lead gives 3, and 3 << 6 | 0x29 is U+00E9.
std::size_t DecodeUtf8(std::string_view text, std::size_t pos, char32_t& code_point) {
  const auto lead = static_cast<unsigned char>(text[pos]);
  std::size_t length = 0;
  char32_t value = 0;
  char32_t smallest = 0;
  if (lead < 0x80) {
    code_point = lead;
    return 1;
  } else if ((lead & 0xE0) == 0xC0) {
    length = 2, value = lead & 0x1F, smallest = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, value = lead & 0x0F, smallest = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, value = lead & 0x07, smallest = 0x10000;
  } else {
    return 0;
  }
  if (pos + length > text.size()) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    const auto next = static_cast<unsigned char>(text[pos + i]);
    if ((next & 0xC0) != 0x80) return 0;
    value = (value << 6) | (next & 0x3F);
  }
  // Refuses overlong forms, surrogates and values past U+10FFFF: C0 80 decodes to 0, below the
  // 0x80 that two bytes must reach.
  if (value < smallest || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0;
  code_point = value;
  return length;
}

bool IsValidUtf8(std::string_view text) {
  for (std::size_t pos = AsciiPrefix(text); pos < text.size();) {
    char32_t code_point = 0;
    const std::size_t length = DecodeUtf8(text, pos, code_point);
    if (length == 0) return false;
    pos += length;
  }
  return true;
}

std::string WholeHostText(std::string_view host_text) {
  if (IsValidUtf8(host_text)) return std::string(host_text);
  return AnsiToHost(host_text);
}

bool FitsLatin1(std::string_view text) {
  text.remove_prefix(AsciiPrefix(text));
  // A lead byte above 0xC3 begins a character above U+00FF.
  for (const char c : text) {
    // C3 BF is U+00FF, the last that fits; C4 80 is already U+0100. Bytes from 0xF8 up pass here,
    // but IsValidUtf8 refuses them.
    if (static_cast<unsigned char>(c) > 0xC3 && static_cast<unsigned char>(c) < 0xF8) return false;
  }
  return IsValidUtf8(text);
}

Text Latin1FromUtf8(std::string_view text) {
  const std::size_t ascii = AsciiPrefix(text);
  if (ascii == text.size()) return Text(text);
  Text latin1;
  latin1.reserve(text.size());
  latin1.append(text.substr(0, ascii));
  for (std::size_t pos = ascii; pos < text.size();) {
    char32_t code_point = 0;
    const std::size_t length = DecodeUtf8(text, pos, code_point);
    if (length == 0) {
      // A byte that starts no valid sequence is copied as it stands, and stepping by one keeps the
      // loop moving.
      latin1.push_back(text[pos++]);
      continue;
    }
    pos += length;
    latin1.push_back(code_point <= 0xFF ? static_cast<char>(code_point) : '?');
  }
  return latin1;
}

std::string Utf8FromLatin1(std::string_view text) {
  const std::size_t ascii = AsciiPrefix(text);
  if (ascii == text.size()) return std::string(text);
  std::string utf8;
  // Room for the worst case, two bytes for each one after the US-ASCII prefix.
  utf8.reserve(text.size() + (text.size() - ascii));
  utf8.append(text.substr(0, ascii));
  for (const char c : text.substr(ascii)) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x80) {
      utf8.push_back(c);
    } else {
      // 0xE9 becomes C3 A9: its top two bits go into the lead byte, its low six into the second.
      utf8.push_back(static_cast<char>(0xC0 | (byte >> 6)));
      utf8.push_back(static_cast<char>(0x80 | (byte & 0x3F)));
    }
  }
  return utf8;
}

WireText ToWire(std::string_view host_text) {
  if (AsciiPrefix(host_text) == host_text.size()) return {Text(host_text), Charset::kLatin1};
  if (FitsLatin1(host_text)) return {Latin1FromUtf8(host_text), Charset::kLatin1};
  return {Text(host_text), Charset::kUtf8};
}

bool HoldsInAnsi(std::string_view host_text, Text& ansi) {
  ansi = HostToAnsi(host_text);
  // Only the round trip shows whether the code page lost a character; a lossy form is cleared so
  // that the caller cannot store it.
  if (AnsiToHost(ansi) == host_text) return true;
  ansi.clear();
  return false;
}

}  // namespace korvex::platform
