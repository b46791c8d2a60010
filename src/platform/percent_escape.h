#pragma once
// The %XX escaping of the stored text forms (the stored property set and the
// registry file) and of extended MIME parameter values: a byte that the form
// cannot hold as it is becomes "%" and two upper-case hexadecimal digits.

#include <optional>
#include <string>
#include <string_view>

namespace korvex::platform {

// Appends `text` to `out`, escaping every byte for which `needs_escape`
// (a function of the byte as unsigned char) holds.
template <typename NeedsEscape>
void AppendPercentEscaped(std::string& out, std::string_view text, NeedsEscape needs_escape) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (needs_escape(byte)) {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0x0F];
    } else {
      out += c;
    }
  }
}

// Undoes AppendPercentEscaped (digits of either case); nothing for a "%"
// without two hexadecimal digits after it, or for a byte for which
// `refused_plain` holds standing unescaped.
template <typename RefusedPlain>
std::optional<std::string> PercentUnescaped(std::string_view text, RefusedPlain refused_plain) {
  const auto hex_value = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  std::string plain;
  plain.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte != '%') {
      if (refused_plain(byte)) return std::nullopt;
      plain += text[i];
      continue;
    }
    if (i + 2 >= text.size()) return std::nullopt;
    const int high = hex_value(text[i + 1]);
    const int low = hex_value(text[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    plain += static_cast<char>(high << 4 | low);
    i += 2;
  }
  return plain;
}

}  // namespace korvex::platform
