#pragma once
// The automation value that crosses the dispatch interface: empty, Boolean,
// 16-bit integer, string or 32-bit integer. Strings here are host strings (UTF-8); the control
// converts them to its 8-bit text when a value is set.

#include <cstdint>
#include <string>
#include <variant>

namespace korvex::framework {

// In the order of the stored alternatives below.
enum class VarType { kEmpty, kBool, kShort, kString, kLong };

class Variant {
 public:
  Variant() = default;
  static Variant Bool(bool value) { return Variant(Storage(value)); }
  static Variant Short(std::int16_t value) { return Variant(Storage(value)); }
  static Variant String(std::string value) { return Variant(Storage(std::move(value))); }
  static Variant Long(std::int32_t value) { return Variant(Storage(value)); }

  VarType type() const { return static_cast<VarType>(value_.index()); }
  bool is_empty() const { return type() == VarType::kEmpty; }

  // Coercions as automation makes them when a member asks for a type:
  // Booleans read as 0 or -1, strings as decimal numbers or "True"/"False".
  // A value that cannot be coerced raises the automation type mismatch error.
  bool AsBool() const;
  std::int16_t AsShort() const;  // a Long beyond 16 bits raises the overflow error
  std::int32_t AsLong() const;
  std::string AsString() const;

  // For a value that carried a secret: a string's bytes, its unused
  // capacity too, are overwritten and the value is left empty.
  void Wipe();

  friend bool operator==(const Variant&, const Variant&) = default;

 private:
  using Storage = std::variant<std::monostate, bool, std::int16_t, std::string, std::int32_t>;
  explicit Variant(Storage value) : value_(std::move(value)) {}
  Storage value_;
};

}  // namespace korvex::framework
