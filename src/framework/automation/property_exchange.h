#pragma once
// Property exchange: one operation of the control serves saving and loading
// through this object, which knows the direction and the stored form.
//
// The stored form (a host saves it to a file or stream and loads it back) is
// text, one item per line, each line ended by LF:
//
//   KORVEX-PROPERTY-SET 1
//   Version=0x00010001
//   <Key>=<value>
//   ...
//
// A Boolean value is "0" or "1"; a 16-bit number is decimal. A text value is its 8-bit characters, with
// "%", "=", every byte below 0x20 and every byte of 0x7F or more written as
// "%" and two capital hexadecimal digits, so any text survives the round trip.
// A text that the 8-bit form cannot hold is stored under "<Key>.utf-8" in
// place of "<Key>", as its UTF-8 bytes escaped the same way.
// Keys stand in the order the control exchanges them. A loader ignores keys it
// does not know and leaves a field whose key is missing as it was.

#include <cstdint>
#include <iosfwd>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <korvex/platform/text.h>

namespace korvex::framework {

class PropExchange {
 public:
  virtual ~PropExchange() = default;
  virtual bool IsLoading() const = 0;
  // Save writes `current`; load reads the stored number into `version`
  // (any value is accepted) and leaves it as it was when none is stored.
  virtual void ExchangeVersion(std::uint32_t& version, std::uint32_t current) = 0;
  virtual void ExchangeBool(std::string_view key, std::int32_t& value) = 0;
  // `value` is host text (UTF-8), kept whole by every stored form.
  virtual void ExchangeString(std::string_view key, platform::Text& value) = 0;
  virtual void ExchangeShort(std::string_view key, std::int16_t& value) = 0;
};

inline void PX_Bool(PropExchange& exchange, std::string_view key, std::int32_t& value) {
  exchange.ExchangeBool(key, value);
}
inline void PX_String(PropExchange& exchange, std::string_view key, platform::Text& value) {
  exchange.ExchangeString(key, value);
}
inline void PX_Short(PropExchange& exchange, std::string_view key, std::int16_t& value) {
  exchange.ExchangeShort(key, value);
}

// Raised by the loader for a stream that does not hold a property set.
class PropertySetFormatError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class PropertySetWriter final : public PropExchange {
 public:
  explicit PropertySetWriter(std::ostream& out);
  bool IsLoading() const override { return false; }
  void ExchangeVersion(std::uint32_t& version, std::uint32_t current) override;
  void ExchangeBool(std::string_view key, std::int32_t& value) override;
  void ExchangeString(std::string_view key, platform::Text& value) override;
  void ExchangeShort(std::string_view key, std::int16_t& value) override;

 private:
  std::ostream& out_;
};

class PropertySetReader final : public PropExchange {
 public:
  // Reads the whole set at once; raises PropertySetFormatError.
  explicit PropertySetReader(std::istream& in);
  bool IsLoading() const override { return true; }
  void ExchangeVersion(std::uint32_t& version, std::uint32_t current) override;
  void ExchangeBool(std::string_view key, std::int32_t& value) override;
  void ExchangeString(std::string_view key, platform::Text& value) override;
  void ExchangeShort(std::string_view key, std::int16_t& value) override;

 private:
  std::map<std::string, std::string, std::less<>> values_;
};

// An object whose persisted properties go through one exchange, as a
// container saves and loads them (the stored form above, a property bag).
class PersistentProperties {
 public:
  virtual ~PersistentProperties() = default;
  virtual void DoPropExchange(PropExchange& exchange) = 0;
};

// The object's properties in the stored form, and back. Load raises
// PropertySetFormatError for a stream that holds no set, before any
// property changes.
void SaveProperties(PersistentProperties& object, std::ostream& out);
void LoadProperties(PersistentProperties& object, std::istream& in);

}  // namespace korvex::framework
