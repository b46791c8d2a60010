#include "korvex/console/json_text.h"

#include <cstdint>

namespace korvex::cli {
namespace {

void AppendUnit(std::string& out, std::uint32_t unit) {
  static constexpr char kDigits[] = "0123456789abcdef";
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kDigits[(unit >> shift) & 0xF]);
}

void AppendCodePoint(std::string& out, std::uint32_t code_point) {
  if (code_point >= 0x10000) {
    const std::uint32_t offset = code_point - 0x10000;
    AppendUnit(out, 0xD800 + (offset >> 10));
    AppendUnit(out, 0xDC00 + (offset & 0x3FF));
  } else {
    AppendUnit(out, code_point);
  }
}

// The length of the valid UTF-8 sequence at `text[0]` and its code point;
// 0 when none starts there.
std::size_t DecodeUtf8(std::string_view text, std::uint32_t& code_point) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  std::size_t length = 0;
  // 0xC0 and 0xC1 could only start overlong two-byte forms, so they are refused here, as are
  // continuation bytes.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, code_point = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, code_point = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, code_point = lead & 0x07;
  } else {
    return 0;
  }
  if (text.size() < length) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return 0;
    // For E2 82 AC the value grows from 0x2 to 0x82 to 0x20AC, the euro sign.
    code_point = (code_point << 6) | (byte(i) & 0x3F);
  }
  // Overlong forms, surrogates and values beyond the last plane are no UTF-8.
  if ((length == 3 && code_point < 0x800) || (length == 4 && code_point < 0x10000) || code_point > 0x10FFFF ||
      (code_point >= 0xD800 && code_point <= 0xDFFF)) {
    return 0;
  }
  return length;
}

}  // namespace

std::string JsonString(std::string_view text) {
  std::string out = "\"";
  out.reserve(text.size() + 2);
  while (!text.empty()) {
    const auto c = static_cast<unsigned char>(text.front());
    std::size_t used = 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        if (c >= 0x20 && c < 0x7F) {
          out.push_back(static_cast<char>(c));
        } else if (c < 0x80) {
          AppendUnit(out, c);
        } else {
          std::uint32_t code_point = 0;
          used = DecodeUtf8(text, code_point);
          if (used == 0) {
            used = 1;
            code_point = c;
          }
          AppendCodePoint(out, code_point);
        }
    }
    text.remove_prefix(used);
  }
  out.push_back('"');
  return out;
}

}  // namespace korvex::cli
