#pragma once
// ASCII helpers that several layers need: the case folding with which
// automation compares names and keywords (the letters A to Z only, whatever
// the code page), and hexadecimal digits for codes and numbers in texts.

#include <cstdint>
#include <string>
#include <string_view>

namespace korvex::platform {

constexpr char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
constexpr char AsciiUpper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// `text` with its ASCII letters in upper case: SMTP verbs, keywords and
// mechanism names, which the protocol compares without regard to case.
inline std::string AsciiUppercase(std::string_view text) {
  std::string upper(text);
  for (char& c : upper) c = AsciiUpper(c);
  return upper;
}

// Equal but for the case of ASCII letters.
constexpr bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  }
  return true;
}

// Ordered as EqualsIgnoringAsciiCase compares: by the folded bytes, unsigned.
struct AsciiCaseInsensitiveLess {
  using is_transparent = void;
  bool operator()(std::string_view left, std::string_view right) const {
    const std::size_t common = left.size() < right.size() ? left.size() : right.size();
    for (std::size_t i = 0; i < common; ++i) {
      const auto a = static_cast<unsigned char>(AsciiLower(left[i]));
      const auto b = static_cast<unsigned char>(AsciiLower(right[i]));
      if (a != b) return a < b;
    }
    return left.size() < right.size();
  }
};

// `value` as `digits` upper-case hexadecimal digits, more when it needs
// them: UpperHex(0x800A017C, 8) is "800A017C", UpperHex(0x409, 4) "0409".
inline std::string UpperHex(std::uint32_t value, int digits) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string text;
  do {
    text.insert(text.begin(), kDigits[value & 0xF]);
    value >>= 4;
  } while (value != 0);
  if (static_cast<int>(text.size()) < digits) text.insert(0, static_cast<std::size_t>(digits) - text.size(), '0');
  return text;
}

// A 32-bit code as hosts read it: "0x800A017C".
inline std::string HexCode(std::uint32_t value) { return "0x" + UpperHex(value, 8); }

}  // namespace korvex::platform
