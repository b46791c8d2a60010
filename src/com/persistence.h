#pragma once
// The exchange objects that carry the control's persisted set through the
// system's storage: a stream (IPersistStreamInit) or a property bag
// (IPersistPropertyBag). The control's DoPropExchange runs on them as it
// runs on every other exchange: the version first, then the eight keys of
// version 0x00010001, then the keys that each later minor version adds, up
// to the version the set was saved with. A control saves the lowest version
// that holds every property it has away from its default, so a control at
// its defaults still saves 0x00010001 and the eight keys alone; 0x00010002
// adds Port, Security, UserName, AuthMethod and TlsCaFile (never Password),
// and the later minors are listed beside kPersistenceVersion in
// control/korvex_ctrl.h. A load reads the keys of the version it finds.
// The base exchange of the control itself, its extent, follows the version.
//
// Stream form, all numbers 32-bit little-endian:
//   version, extent width, extent height (HIMETRIC),
//   then per key in exchange order: a Boolean as 0 or 1, a 16-bit number
//   as its unsigned 16 bits, a text as its length and its 8-bit characters
//   (the ANSI code page); a text that the code page cannot hold has the top
//   bit of its length set and is UTF-8.
// Property bag: "_Version" (VT_I4), "_ExtentX" and "_ExtentY" (VT_I4), then
// the keys by name, Booleans as VT_BOOL, numbers as VT_I2 and texts as VT_BSTR.
//
// A load reads the whole set first and changes the control only when all
// of it could be read, so a broken stream or bag leaves the control as it
// was.

#include <korvex/com/system.h>

#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include <korvex/framework/automation/property_exchange.h>

namespace korvex::com {

class StreamWriter final : public framework::PropExchange {
 public:
  StreamWriter(IStream* stream, SIZEL extent) : stream_(stream), extent_(extent) {}
  bool IsLoading() const override { return false; }
  void ExchangeVersion(std::uint32_t& version, std::uint32_t current) override;
  void ExchangeBool(std::string_view key, std::int32_t& value) override;
  void ExchangeString(std::string_view key, platform::Text& value) override;
  void ExchangeShort(std::string_view key, std::int16_t& value) override;
  HRESULT result() const { return result_; }

 private:
  void Write(const void* bytes, ULONG count);
  IStream* stream_;
  SIZEL extent_;
  HRESULT result_ = S_OK;
};

// Counts the bytes that a StreamWriter would write.
class StreamSizer final : public framework::PropExchange {
 public:
  bool IsLoading() const override { return false; }
  void ExchangeVersion(std::uint32_t&, std::uint32_t) override { size_ += 12; }
  void ExchangeBool(std::string_view, std::int32_t&) override { size_ += 4; }
  void ExchangeString(std::string_view, platform::Text& value) override;
  void ExchangeShort(std::string_view, std::int16_t&) override { size_ += 4; }
  std::uint64_t size() const { return size_; }

 private:
  std::uint64_t size_ = 0;
};

class BagWriter final : public framework::PropExchange {
 public:
  BagWriter(IPropertyBag* bag, SIZEL extent) : bag_(bag), extent_(extent) {}
  bool IsLoading() const override { return false; }
  void ExchangeVersion(std::uint32_t& version, std::uint32_t current) override;
  void ExchangeBool(std::string_view key, std::int32_t& value) override;
  void ExchangeString(std::string_view key, platform::Text& value) override;
  void ExchangeShort(std::string_view key, std::int16_t& value) override;
  HRESULT result() const { return result_; }

 private:
  void Write(std::string_view key, VARIANT& value);
  IPropertyBag* bag_;
  SIZEL extent_;
  HRESULT result_ = S_OK;
};

// What a load read, in exchange order; a key that the bag does not hold
// is nothing, and leaves its field as it was.
struct LoadedSet {
  std::optional<std::uint32_t> version;
  std::optional<SIZEL> extent;
  std::vector<std::optional<std::variant<std::int32_t, platform::Text>>> values;
};

// Reads the set and records it; changes no field.
class LoadingExchange : public framework::PropExchange {
 public:
  bool IsLoading() const override { return true; }
  void ExchangeVersion(std::uint32_t& version, std::uint32_t current) override;
  void ExchangeBool(std::string_view key, std::int32_t& value) override;
  void ExchangeString(std::string_view key, platform::Text& value) override;
  void ExchangeShort(std::string_view key, std::int16_t& value) override;
  HRESULT result() const { return result_; }
  const LoadedSet& loaded() const { return loaded_; }

 protected:
  virtual HRESULT ReadVersion(std::optional<std::uint32_t>& version, std::optional<SIZEL>& extent) = 0;
  virtual HRESULT ReadBool(std::string_view key, std::optional<std::int32_t>& value) = 0;
  virtual HRESULT ReadString(std::string_view key, std::optional<platform::Text>& value) = 0;
  virtual HRESULT ReadShort(std::string_view key, std::optional<std::int32_t>& value) = 0;

 private:
  LoadedSet loaded_;
  HRESULT result_ = S_OK;
};

class StreamReader final : public LoadingExchange {
 public:
  explicit StreamReader(IStream* stream) : stream_(stream) {}

 private:
  HRESULT ReadVersion(std::optional<std::uint32_t>& version, std::optional<SIZEL>& extent) override;
  HRESULT ReadBool(std::string_view key, std::optional<std::int32_t>& value) override;
  HRESULT ReadString(std::string_view key, std::optional<platform::Text>& value) override;
  HRESULT ReadShort(std::string_view key, std::optional<std::int32_t>& value) override;
  HRESULT ReadNumber(std::uint32_t& number);
  IStream* stream_;
};

class BagReader final : public LoadingExchange {
 public:
  BagReader(IPropertyBag* bag, IErrorLog* log) : bag_(bag), log_(log) {}

 private:
  HRESULT ReadVersion(std::optional<std::uint32_t>& version, std::optional<SIZEL>& extent) override;
  HRESULT ReadBool(std::string_view key, std::optional<std::int32_t>& value) override;
  HRESULT ReadString(std::string_view key, std::optional<platform::Text>& value) override;
  HRESULT ReadShort(std::string_view key, std::optional<std::int32_t>& value) override;
  // S_FALSE when the bag holds no such key.
  HRESULT Read(std::string_view key, VARTYPE type, VARIANT& value);
  IPropertyBag* bag_;
  IErrorLog* log_;
};

// Writes a recorded set into the control's fields, in exchange order.
class LoadedSetApplier final : public framework::PropExchange {
 public:
  explicit LoadedSetApplier(const LoadedSet& loaded) : loaded_(loaded) {}
  bool IsLoading() const override { return true; }
  void ExchangeVersion(std::uint32_t& version, std::uint32_t current) override;
  void ExchangeBool(std::string_view key, std::int32_t& value) override;
  void ExchangeString(std::string_view key, platform::Text& value) override;
  void ExchangeShort(std::string_view key, std::int16_t& value) override;

 private:
  const LoadedSet& loaded_;
  std::size_t next_ = 0;
};

}  // namespace korvex::com
