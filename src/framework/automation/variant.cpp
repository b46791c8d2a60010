/*
 * Coerces a stored automation value to the type a caller asks for, by switching on the alternative
 * the variant holds. AsShort carries the shared rules: AsBool falls back on it for strings that
 * are not "true" or "false", and AsLong for empty, Boolean and 16-bit values. Failures leave as
 * AutomationError, either type mismatch or overflow.
 */
#include <korvex/framework/automation/variant.h>

#include <charconv>
#include <limits>

#include <korvex/framework/automation/automation_error.h>
#include <korvex/platform/ascii.h>
#include <korvex/platform/secret_text.h>

namespace korvex::framework {
namespace {

[[noreturn]] void TypeMismatch() { throw AutomationError(DISP_E_TYPEMISMATCH, "Type mismatch"); }

std::string_view Trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

}  // namespace

bool Variant::AsBool() const {
  switch (type()) {
    case VarType::kEmpty: return false;
    case VarType::kBool: return std::get<bool>(value_);
    case VarType::kShort: return std::get<std::int16_t>(value_) != 0;
    case VarType::kLong: return std::get<std::int32_t>(value_) != 0;
    case VarType::kString: {
      const std::string_view text = Trimmed(std::get<std::string>(value_));
      if (platform::EqualsIgnoringAsciiCase(text, "true")) return true;
      if (platform::EqualsIgnoringAsciiCase(text, "false")) return false;
      // Numeric text counts as true unless it is zero. It takes the 16-bit route, so "40000"
      // raises overflow, and "yes" or an empty string raises type mismatch.
      return AsShort() != 0;
    }
  }
  TypeMismatch();
}

namespace {

// A decimal number in a string, within [low, high].
template <typename Integer>
Integer ParsedNumber(std::string_view text) {
  text = Trimmed(text);
  // std::from_chars accepts a leading minus but no plus, so the plus is taken off here.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  long long value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Must come before the range check. For a number too large even for long long, from_chars still
  // moves `end` past the digits, so it gets through to the overflow error, while "12x" stops at
  // the x and is a mismatch.
  if (text.empty() || error == std::errc::invalid_argument || end != text.data() + text.size()) {
    TypeMismatch();
  }
  if (error == std::errc::result_out_of_range || value < std::numeric_limits<Integer>::min() ||
      value > std::numeric_limits<Integer>::max()) {
    throw AutomationError(DISP_E_OVERFLOW, "Overflow");
  }
  return static_cast<Integer>(value);
}

}  // namespace

std::int16_t Variant::AsShort() const {
  switch (type()) {
    case VarType::kEmpty: return 0;
    // True is -1, all bits set, and AsLong passes the same value on.
    case VarType::kBool: return std::get<bool>(value_) ? -1 : 0;
    case VarType::kShort: return std::get<std::int16_t>(value_);
    case VarType::kLong: {
      const std::int32_t value = std::get<std::int32_t>(value_);
      if (value < std::numeric_limits<std::int16_t>::min() || value > std::numeric_limits<std::int16_t>::max()) {
        throw AutomationError(DISP_E_OVERFLOW, "Overflow");
      }
      return static_cast<std::int16_t>(value);
    }
    case VarType::kString: return ParsedNumber<std::int16_t>(std::get<std::string>(value_));
  }
  TypeMismatch();
}

std::int32_t Variant::AsLong() const {
  switch (type()) {
    case VarType::kLong: return std::get<std::int32_t>(value_);
    case VarType::kString: return ParsedNumber<std::int32_t>(std::get<std::string>(value_));
    case VarType::kEmpty:
    case VarType::kBool:
    // These three always fit 16 bits, so AsShort cannot raise overflow for them.
    case VarType::kShort: return AsShort();
  }
  TypeMismatch();
}

void Variant::Wipe() {
  // The bytes have to be overwritten before the assignment below, which destroys the string and
  // releases its buffer.
  if (auto* text = std::get_if<std::string>(&value_)) platform::WipeText(*text);
  value_ = std::monostate();
}

std::string Variant::AsString() const {
  switch (type()) {
    case VarType::kEmpty: return {};
    // AsBool reads these words back, as it ignores case; AsShort and AsLong refuse them as a type
    // mismatch.
    case VarType::kBool: return std::get<bool>(value_) ? "True" : "False";
    case VarType::kShort: return std::to_string(std::get<std::int16_t>(value_));
    case VarType::kLong: return std::to_string(std::get<std::int32_t>(value_));
    case VarType::kString: return std::get<std::string>(value_);
  }
  TypeMismatch();
}

}  // namespace korvex::framework
