#include "korvex/script/value.h"

#include <charconv>
#include <limits>
#include <string_view>

#include "korvex/console/json_text.h"
#include <korvex/framework/automation/automation_error.h>

namespace korvex::cli::script {
namespace {

using framework::AutomationError;

[[noreturn]] void InvalidCall() { throw AutomationError(kInvalidProcedureCall, "Invalid procedure call or argument"); }

std::string_view Trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// The bytes of the first UTF-8 character of `text` (one byte when it is
// not valid UTF-8: the control reads such a byte as a character too).
std::size_t FirstCharacterLength(std::string_view text) {
  const auto lead = static_cast<unsigned char>(text.front());
  std::size_t length = lead < 0xC2 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : lead < 0xF5 ? 4 : 1;
  if (length > text.size()) return 1;
  for (std::size_t i = 1; i < length; ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) return 1;
  }
  return length;
}

[[noreturn]] void RaiseOutOfStringSpace() {
  throw AutomationError(kOutOfStringSpace, "Out of string space: a script text holds at most " +
                                               std::to_string(kLongestScriptText) + " bytes");
}

}  // namespace

void CheckTextLength(std::uint64_t length) {
  if (length > kLongestScriptText) RaiseOutOfStringSpace();
}

std::string Value::ToText() const {
  if (const auto* b = std::get_if<bool>(&value_)) return *b ? "True" : "False";
  if (const auto* n = std::get_if<std::int64_t>(&value_)) return std::to_string(*n);
  if (const auto* s = std::get_if<std::string>(&value_)) return *s;
  return {};
}

std::int64_t Value::ToInteger() const {
  if (const auto* b = std::get_if<bool>(&value_)) return *b ? -1 : 0;
  if (const auto* n = std::get_if<std::int64_t>(&value_)) return *n;
  if (const auto* s = std::get_if<std::string>(&value_)) {
    std::string_view text = Trimmed(*s);
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) {
      throw AutomationError(kTypeMismatch, "Type mismatch");
    }
    return value;
  }
  return 0;
}

framework::Variant Value::ToVariant() const {
  if (const auto* b = std::get_if<bool>(&value_)) return framework::Variant::Bool(*b);
  if (const auto* n = std::get_if<std::int64_t>(&value_)) {
    if (*n >= std::numeric_limits<std::int16_t>::min() && *n <= std::numeric_limits<std::int16_t>::max()) {
      return framework::Variant::Short(static_cast<std::int16_t>(*n));
    }
    return framework::Variant::String(std::to_string(*n));
  }
  if (const auto* s = std::get_if<std::string>(&value_)) return framework::Variant::String(*s);
  return {};
}

Value Value::FromVariant(const framework::Variant& variant) {
  switch (variant.type()) {
    case framework::VarType::kEmpty: return {};
    case framework::VarType::kBool: return Bool(variant.AsBool());
    case framework::VarType::kShort: return Integer(variant.AsShort());
    case framework::VarType::kLong: return Integer(variant.AsLong());
    case framework::VarType::kString: return String(variant.AsString());
  }
  return {};
}

std::string Value::ToJson() const {
  if (const auto* b = std::get_if<bool>(&value_)) return *b ? "true" : "false";
  if (const auto* n = std::get_if<std::int64_t>(&value_)) return std::to_string(*n);
  if (const auto* s = std::get_if<std::string>(&value_)) return JsonString(*s);
  return "null";
}

std::string Chr(std::int64_t code) {
  if (code < 0 || code > 255) InvalidCall();
  // The control's code page is ISO-8859-1: character n is U+00nn.
  if (code < 0x80) return std::string(1, static_cast<char>(code));
  return {static_cast<char>(0xC0 | (code >> 6)), static_cast<char>(0x80 | (code & 0x3F))};
}

std::string RepeatCharacter(std::int64_t count, const Value& character) {
  if (count < 0) InvalidCall();
  std::string unit;
  if (character.is_string()) {
    const std::string text = character.ToText();
    if (text.empty()) InvalidCall();
    unit = text.substr(0, FirstCharacterLength(text));
  } else if (character.is_empty()) {
    throw AutomationError(kTypeMismatch, "Type mismatch");
  } else {
    unit = Chr(character.ToInteger());
  }
  std::string out;
  // Automation strings have a 32-bit length: no host could hold more.
  constexpr std::uint64_t kLongestString = 0x7FFFFFFF;
  if (static_cast<std::uint64_t>(count) > kLongestString / unit.size())
    throw AutomationError(kOutOfMemory, "Out of memory");
  if (static_cast<std::uint64_t>(count) > kLongestScriptText / unit.size()) RaiseOutOfStringSpace();
  try {
    out.reserve(unit.size() * static_cast<std::size_t>(count));
    for (std::int64_t i = 0; i < count; ++i) out += unit;
  } catch (const std::bad_alloc&) {
    throw AutomationError(kOutOfMemory, "Out of memory");
  } catch (const std::length_error&) {
    throw AutomationError(kOutOfMemory, "Out of memory");
  }
  return out;
}

}  // namespace korvex::cli::script
