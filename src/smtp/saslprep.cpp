#include <korvex/smtp/saslprep.h>

#include <algorithm>
#include <cstdio>

#include <korvex/platform/host_text.h>

namespace korvex::smtp {
namespace {

struct Range {
  char32_t first;
  char32_t last;
};

bool InRanges(char32_t c, const Range* begin, const Range* end) {
  return std::any_of(begin, end, [c](const Range& r) { return c >= r.first && c <= r.last; });
}

// RFC 3454 table C.1.2: spaces beyond US-ASCII, mapped to the space.
constexpr Range kNonAsciiSpaces[] = {{0x00A0, 0x00A0}, {0x1680, 0x1680}, {0x2000, 0x200B},
                                     {0x202F, 0x202F}, {0x205F, 0x205F}, {0x3000, 0x3000}};

// RFC 3454 table B.1: commonly mapped to nothing.
constexpr Range kMappedToNothing[] = {{0x00AD, 0x00AD}, {0x034F, 0x034F}, {0x1806, 0x1806}, {0x180B, 0x180D},
                                      {0x200B, 0x200D}, {0x2060, 0x2060}, {0xFE00, 0xFE0F}, {0xFEFF, 0xFEFF}};

// Characters beyond US-ASCII that are assigned, permitted, written left to
// right and left as they stand by NFKC when no combining mark follows
// (none is admitted): precomposed Latin, Greek and Cyrillic letters, CJK
// ideographs, Hangul syllables and the kana, without the compatibility
// characters among them (ª ² ³ ´ µ ¸ ¹ º ¼ ½ ¾ ¨ ¯, Ĳ ĳ Ŀ ŀ ŉ ſ, ·).
constexpr Range kStable[] = {
    {0x00A1, 0x00A7}, {0x00A9, 0x00A9}, {0x00AB, 0x00AC}, {0x00AE, 0x00AE}, {0x00B0, 0x00B1}, {0x00B6, 0x00B7},
    {0x00BB, 0x00BB}, {0x00BF, 0x0131}, {0x0134, 0x013E}, {0x0141, 0x0148}, {0x014A, 0x017E}, {0x0386, 0x0386},
    {0x0388, 0x038A}, {0x038C, 0x038C}, {0x038E, 0x03A1}, {0x03A3, 0x03CE}, {0x0400, 0x045F}, {0x3041, 0x3096},
    {0x30A1, 0x30FA}, {0x4E00, 0x9FFF}, {0xAC00, 0xD7A3},
};

void AppendUtf8(char32_t c, platform::SecretText& out) {
  char bytes[4];
  std::size_t n = 0;
  if (c < 0x80) {
    bytes[n++] = static_cast<char>(c);
  } else if (c < 0x800) {
    bytes[n++] = static_cast<char>(0xC0 | (c >> 6));
    bytes[n++] = static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    bytes[n++] = static_cast<char>(0xE0 | (c >> 12));
    bytes[n++] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    bytes[n++] = static_cast<char>(0x80 | (c & 0x3F));
  } else {
    bytes[n++] = static_cast<char>(0xF0 | (c >> 18));
    bytes[n++] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    bytes[n++] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    bytes[n++] = static_cast<char>(0x80 | (c & 0x3F));
  }
  out.Append(std::string_view(bytes, n));
  platform::WipeMemory(bytes, sizeof bytes);
}

std::string Refusal(std::size_t position, char32_t c, const char* why) {
  char name[16];
  std::snprintf(name, sizeof name, "U+%04X", static_cast<unsigned>(c));
  return "character " + std::to_string(position) + " of the password is " + name + ", " + why;
}

}  // namespace

bool SaslPrep(std::string_view text, platform::SecretText& prepared, std::string& reason) {
  prepared.Clear();
  std::size_t position = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    ++position;
    char32_t c = 0;
    const std::size_t length = platform::DecodeUtf8(text, pos, c);
    if (length == 0) {
      prepared.Clear();
      reason = "character " + std::to_string(position) + " of the password is no UTF-8";
      return false;
    }
    pos += length;
    if (InRanges(c, std::begin(kMappedToNothing), std::end(kMappedToNothing))) continue;
    if (InRanges(c, std::begin(kNonAsciiSpaces), std::end(kNonAsciiSpaces))) c = U' ';
    if (c < 0x20 || c == 0x7F) {
      prepared.Clear();
      reason = Refusal(position, c, "a control character, which SASLprep prohibits");
      return false;
    }
    if (c >= 0x80 && !InRanges(c, std::begin(kStable), std::end(kStable))) {
      prepared.Clear();
      reason = Refusal(position, c, "which this client cannot prepare for SCRAM");
      return false;
    }
    AppendUtf8(c, prepared);
  }
  return true;
}

}  // namespace korvex::smtp
