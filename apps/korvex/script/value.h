#pragma once
// The values of a host script: Empty, Boolean, integer and string, with the
// coercions of the script language. Strings are host strings (UTF-8), as
// they cross the dispatch interface.

#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>

#include <korvex/framework/automation/variant.h>

namespace korvex::cli::script {

// Errors of the script language's own functions, raised as automation
// errors so that they print like the control's.
inline constexpr std::uint32_t kInvalidProcedureCall = 0x800A0005;  // "Invalid procedure call or argument"
inline constexpr std::uint32_t kOutOfMemory = 0x800A0007;           // "Out of memory"
inline constexpr std::uint32_t kTypeMismatch = 0x800A000D;          // "Type mismatch"
inline constexpr std::uint32_t kOutOfStringSpace = 0x800A000E;      // "Out of string space"

// The longest text a script can make with String and "&": far more than any
// message needs, and little enough that a runaway script fails at once
// instead of taking minutes and gigabytes.
inline constexpr std::size_t kLongestScriptText = 64 * 1024 * 1024;

// Raises kOutOfStringSpace when a text of `length` bytes would be longer
// than kLongestScriptText.
void CheckTextLength(std::uint64_t length);

class Value {
 public:
  Value() = default;
  static Value Bool(bool value) { return Value(Storage(value)); }
  static Value Integer(std::int64_t value) { return Value(Storage(value)); }
  static Value String(std::string value) { return Value(Storage(std::move(value))); }

  bool is_empty() const { return std::holds_alternative<std::monostate>(value_); }
  bool is_string() const { return std::holds_alternative<std::string>(value_); }

  // The text that "&" joins: "" for Empty, "True"/"False", decimal digits.
  std::string ToText() const;
  // Booleans are -1 and 0, Empty is 0, a string must hold a decimal number;
  // raises kTypeMismatch otherwise.
  std::int64_t ToInteger() const;
  // The value as the dispatch interface carries it. That interface has no
  // 32-bit integer: a number outside 16 bits crosses as its decimal text,
  // which a member coerces as automation coerces a string (to an overflow
  // error where it wants a 16-bit number).
  framework::Variant ToVariant() const;
  static Value FromVariant(const framework::Variant& variant);

  // A JSON literal: null, true, false, a number or a string.
  std::string ToJson() const;

  friend bool operator==(const Value&, const Value&) = default;

 private:
  using Storage = std::variant<std::monostate, bool, std::int64_t, std::string>;
  explicit Value(Storage value) : value_(std::move(value)) {}
  Storage value_;
};

// Chr(n): the character n of the control's code page (0 to 255).
std::string Chr(std::int64_t code);
// String(n, c): n times the first character of c, or the character c;
// raises kOutOfStringSpace for a text longer than kLongestScriptText.
std::string RepeatCharacter(std::int64_t count, const Value& character);

}  // namespace korvex::cli::script
