#pragma once
// Small tools that the tests and the fuzz targets judge what went on the
// wire with, written apart from the code under test: line splitting, the
// line-break and plain-text checks, and a decoder of "=XX" escapes.
// Header-only, so that the fuzz targets take them without the test library.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvex::testing {

inline std::vector<std::string> SplitCrLf(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = text.find("\r\n", start);
    if (end == std::string_view::npos) {
      lines.emplace_back(text.substr(start));
      return lines;
    }
    lines.emplace_back(text.substr(start, end - start));
    start = end + 2;
  }
}

// Where a CR stands that no LF follows, or an LF that no CR precedes.
inline std::optional<std::size_t> BareLineBreak(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (bytes[i] == '\r' && (i + 1 == bytes.size() || bytes[i + 1] != '\n')) return i;
    if (bytes[i] == '\n' && (i == 0 || bytes[i - 1] != '\r')) return i;
  }
  return std::nullopt;
}

// Only what may stand in a header or body line unencoded: printable ASCII.
inline bool IsPlainLine(std::string_view line) {
  for (const char c : line) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte >= 0x7F) return false;
  }
  return true;
}

// The value of a capital hexadecimal digit, -1 for anything else.
inline int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "=XX" escapes back to bytes; nothing for a malformed escape.
inline std::optional<std::string> DecodeEscapes(std::string_view encoded) {
  std::string decoded;
  for (std::size_t i = 0; i < encoded.size(); ++i) {
    if (encoded[i] != '=') {
      decoded += encoded[i];
      continue;
    }
    if (i + 2 >= encoded.size()) return std::nullopt;
    const int high = HexValue(encoded[i + 1]);
    const int low = HexValue(encoded[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    decoded += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return decoded;
}

// CR LF, a lone CR and a lone LF each become "\n".
inline std::string NormalisedLineEnds(std::string_view text) {
  std::string normal;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      normal += '\n';
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      normal += text[i];
    }
  }
  return normal;
}

// Quoted-printable body lines back to text, every hard line ended by "\n";
// nothing when an escape is malformed.
inline std::optional<std::string> DecodeBodyLines(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) {
    const bool soft = !line.empty() && line.back() == '=';
    const std::optional<std::string> decoded =
        DecodeEscapes(soft ? std::string_view(line).substr(0, line.size() - 1) : std::string_view(line));
    if (!decoded) return std::nullopt;
    text += *decoded;
    if (!soft) text += '\n';
  }
  return text;
}

}  // namespace korvex::testing
