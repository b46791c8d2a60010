/*
 * Carries a control's properties to and from a stream or a property bag. The writers store each
 * value as it is exchanged and keep the first error, after which they store nothing more. A load
 * takes two passes: a reader records the values it finds in a LoadedSet, then LoadedSetApplier
 * copies them into the fields. Recorded values carry no key, only their position, so both passes
 * must exchange the same properties in the same order. A stream relies on that order too, because
 * its readers and writers ignore the key names.
 */
#include <korvex/com/persistence.h>

#include <string>

#include <korvex/com/variant_convert.h>
#include <korvex/platform/host_text.h>
#include <korvex/platform/text.h>
#include <korvex/platform/windows/wide_text.h>

namespace korvex::com {
namespace {

// A stored text longer than this is no text of ours: the stream is broken
// and must not make us allocate what its length claims.
constexpr std::uint32_t kLargestStoredText = 16u << 20;

// Marks a stored text that is UTF-8: the code page could not hold it.
constexpr std::uint32_t kUtf8LengthFlag = 0x80000000u;

// What a stream holds for a text: its 8-bit form when that gives the same text
// back, as streams always held it; its UTF-8 otherwise.
struct StoredText {
  platform::Text bytes;
  // Says how to read `bytes`: UTF-8 when true, the ANSI code page when false. It becomes the top
  // bit of the stored length.
  bool utf8 = false;
};
StoredText StoredForm(const std::string& host_text) {
  StoredText stored;
  // On failure the whole struct is replaced, so whatever HoldsInAnsi left in `bytes` is dropped.
  if (!platform::HoldsInAnsi(host_text, stored.bytes)) stored = {host_text, true};
  return stored;
}

// BagWriter and BagReader share these names. A changed name would no longer be found in bags saved
// before, and a missing key is not reported as an error.
constexpr std::string_view kVersionKey = "_Version";
constexpr std::string_view kExtentXKey = "_ExtentX";
constexpr std::string_view kExtentYKey = "_ExtentY";

// Writes the lowest byte first whatever the processor's own order: 0x00010002 becomes 02 00 01 00.
// StreamReader::ReadNumber is the inverse.
void PutNumber(unsigned char* out, std::uint32_t number) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<unsigned char>(number >> (8 * i));
}

std::wstring Key(std::string_view key) { return platform::windows::WideFromUtf8(key); }

VARIANT NumberVariant(LONG number) {
  VARIANT value;
  ::VariantInit(&value);
  value.vt = VT_I4;
  value.lVal = number;
  return value;
}

}  // namespace

// --- Saving to a stream ---

void StreamWriter::Write(const void* bytes, ULONG count) {
  // The first failure sticks and turns every later write into a no-op, so callers need to check
  // only result() at the end. A count of zero occurs for an empty text, which is stored as its
  // length alone.
  if (FAILED(result_) || count == 0) return;
  ULONG written = 0;
  const HRESULT result = stream_->Write(bytes, count, &written);
  if (FAILED(result)) {
    result_ = result;
  } else if (written != count) {
    // A stream may report success and still take fewer bytes than it was given; that counts as a
    // failed save.
    result_ = STG_E_WRITEFAULT;
  }
}

// The caller's version is set to the one being saved. The header is 12 bytes, the amount
// StreamSizer::ExchangeVersion adds; the two must change together.
void StreamWriter::ExchangeVersion(std::uint32_t& version, std::uint32_t current) {
  version = current;
  unsigned char header[12];
  PutNumber(header, current);
  PutNumber(header + 4, static_cast<std::uint32_t>(extent_.cx));
  PutNumber(header + 8, static_cast<std::uint32_t>(extent_.cy));
  Write(header, sizeof header);
}

void StreamWriter::ExchangeBool(std::string_view, std::int32_t& value) {
  unsigned char number[4];
  // Any non-zero value is stored as 1, so a field holding -1 loads back as 1.
  PutNumber(number, value != 0 ? 1 : 0);
  Write(number, sizeof number);
}

void StreamWriter::ExchangeString(std::string_view, platform::Text& value) {
  const StoredText stored = StoredForm(value);
  if (stored.bytes.size() > kLargestStoredText) {
    // An earlier error is kept, since it is the one that stopped the save. Nothing is written for
    // the refused text, not even its length.
    result_ = FAILED(result_) ? result_ : E_INVALIDARG;
    return;
  }
  unsigned char length[4];
  // The size is at most 0x01000000 here, so the top bit is free for the flag: five bytes of UTF-8
  // give 0x80000005, five ANSI bytes give 5.
  PutNumber(length, static_cast<std::uint32_t>(stored.bytes.size()) | (stored.utf8 ? kUtf8LengthFlag : 0));
  Write(length, sizeof length);
  Write(stored.bytes.data(), static_cast<ULONG>(stored.bytes.size()));
}

void StreamSizer::ExchangeString(std::string_view, platform::Text& value) {
  // Measures the same stored form that StreamWriter writes, after a 4-byte length. The host text's
  // own size would be wrong whenever the code page needs fewer bytes than UTF-8.
  size_ += 4 + StoredForm(value).bytes.size();
}

void StreamWriter::ExchangeShort(std::string_view, std::int16_t& value) {
  unsigned char number[4];
  // The step through 16 unsigned bits keeps the sign from spreading: -1 is stored as 0x0000FFFF.
  // Extended to 0xFFFFFFFF, it would be rejected by StreamReader::ReadShort.
  PutNumber(number, static_cast<std::uint16_t>(value));
  Write(number, sizeof number);
}

// --- Saving to a property bag ---

void BagWriter::Write(std::string_view key, VARIANT& value) {
  if (SUCCEEDED(result_)) {
    std::wstring name = Key(key);
    const HRESULT result = bag_->Write(name.c_str(), &value);
    if (FAILED(result)) result_ = result;
  }
  ::VariantClear(&value);
}

void BagWriter::ExchangeVersion(std::uint32_t& version, std::uint32_t current) {
  version = current;
  VARIANT number = NumberVariant(static_cast<LONG>(current));
  Write(kVersionKey, number);
  VARIANT width = NumberVariant(extent_.cx);
  Write(kExtentXKey, width);
  VARIANT height = NumberVariant(extent_.cy);
  Write(kExtentYKey, height);
}

void BagWriter::ExchangeBool(std::string_view key, std::int32_t& value) {
  VARIANT flag;
  ::VariantInit(&flag);
  flag.vt = VT_BOOL;
  // VARIANT_TRUE is -1, not 1, so the field's value cannot simply be copied.
  flag.boolVal = value != 0 ? VARIANT_TRUE : VARIANT_FALSE;
  Write(key, flag);
}

void BagWriter::ExchangeString(std::string_view key, platform::Text& value) {
  VARIANT text;
  ::VariantInit(&text);
  text.bstrVal = MakeBstr(value);
  if (text.bstrVal == nullptr) {
    if (SUCCEEDED(result_)) result_ = E_OUTOFMEMORY;
    return;
  }
  // The type is set only once there is a string, since it is what makes VariantClear free bstrVal.
  text.vt = VT_BSTR;
  Write(key, text);
}

void BagWriter::ExchangeShort(std::string_view key, std::int16_t& value) {
  VARIANT number;
  ::VariantInit(&number);
  number.vt = VT_I2;
  number.iVal = value;
  Write(key, number);
}

// --- Loading: the whole set is read before anything changes ---

void LoadingExchange::ExchangeVersion(std::uint32_t& version, std::uint32_t) {
  if (FAILED(result_)) return;
  result_ = ReadVersion(loaded_.version, loaded_.extent);
  // Any stored version is accepted.
  if (SUCCEEDED(result_) && loaded_.version) version = *loaded_.version;
}

// Adds exactly one entry whatever happens: an empty one stands for a missing key, a failed read or
// a read skipped after an earlier failure. Without it, every later value would move up one place
// and reach the wrong field in LoadedSetApplier.
void LoadingExchange::ExchangeBool(std::string_view key, std::int32_t&) {
  std::optional<std::int32_t> value;
  if (SUCCEEDED(result_)) result_ = ReadBool(key, value);
  if (value) {
    loaded_.values.emplace_back(std::in_place, *value);
  } else {
    loaded_.values.emplace_back();
  }
}

void LoadingExchange::ExchangeString(std::string_view key, platform::Text&) {
  std::optional<platform::Text> value;
  if (SUCCEEDED(result_)) result_ = ReadString(key, value);
  if (value) {
    loaded_.values.emplace_back(std::in_place, std::move(*value));
  } else {
    loaded_.values.emplace_back();
  }
}

void LoadingExchange::ExchangeShort(std::string_view key, std::int16_t&) {
  std::optional<std::int32_t> value;
  if (SUCCEEDED(result_)) result_ = ReadShort(key, value);
  // Recorded as a 32-bit number, like a Boolean; LoadedSetApplier::ExchangeShort narrows it again.
  if (value) {
    loaded_.values.emplace_back(std::in_place, *value);
  } else {
    loaded_.values.emplace_back();
  }
}

HRESULT StreamReader::ReadNumber(std::uint32_t& number) {
  unsigned char bytes[4];
  ULONG got = 0;
  const HRESULT result = stream_->Read(bytes, sizeof bytes, &got);
  if (FAILED(result)) return result;
  // At the end of a stream, Read can succeed with fewer bytes than asked for, so the count has to
  // be checked as well.
  if (got != sizeof bytes) return STG_E_READFAULT;
  // Each byte is widened before its shift, so a top byte of 0x80 or more never reaches the sign
  // bit of an int.
  number = static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
           static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
  return S_OK;
}

HRESULT StreamReader::ReadVersion(std::optional<std::uint32_t>& version, std::optional<SIZEL>& extent) {
  std::uint32_t stored = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  HRESULT result = ReadNumber(stored);
  if (SUCCEEDED(result)) result = ReadNumber(width);
  if (SUCCEEDED(result)) result = ReadNumber(height);
  if (FAILED(result)) return result;
  // The results are set only after all three numbers were read, so a stream cut short inside the
  // header yields neither version nor extent.
  version = stored;
  extent = SIZEL{static_cast<LONG>(width), static_cast<LONG>(height)};
  return S_OK;
}

HRESULT StreamReader::ReadBool(std::string_view, std::optional<std::int32_t>& value) {
  std::uint32_t stored = 0;
  const HRESULT result = ReadNumber(stored);
  if (FAILED(result)) return result;
  value = stored != 0 ? 1 : 0;
  return S_OK;
}

HRESULT StreamReader::ReadString(std::string_view, std::optional<platform::Text>& value) {
  std::uint32_t length = 0;
  HRESULT result = ReadNumber(length);
  if (FAILED(result)) return result;
  const bool utf8 = (length & kUtf8LengthFlag) != 0;
  // The flag must go before the size check: 0x80000005 means five bytes, not a length beyond the
  // limit.
  length &= ~kUtf8LengthFlag;
  if (length > kLargestStoredText) return STG_E_READFAULT;
  platform::Text text(length, '\0');
  std::uint32_t done = 0;
  // A stream may deliver a text in several pieces. A read that succeeds with no bytes ends the
  // load, as the loop would otherwise never finish. A length of zero skips the loop and yields an
  // empty text, which still counts as a stored value.
  while (done < length) {
    ULONG got = 0;
    result = stream_->Read(text.data() + done, length - done, &got);
    if (FAILED(result)) return result;
    if (got == 0) return STG_E_READFAULT;
    done += got;
  }
  value = utf8 ? platform::WholeHostText(text) : platform::AnsiToHost(text);
  return S_OK;
}

HRESULT StreamReader::ReadShort(std::string_view, std::optional<std::int32_t>& value) {
  std::uint32_t stored = 0;
  const HRESULT result = ReadNumber(stored);
  if (FAILED(result)) return result;
  // The upper half is zero in everything StreamWriter stores for a short. Within range, the casts
  // restore the sign: 0xFFFF becomes -1.
  if (stored > 0xFFFFu) return STG_E_READFAULT;
  value = static_cast<std::int16_t>(static_cast<std::uint16_t>(stored));
  return S_OK;
}

// Has three outcomes: S_OK with a value of the asked type, which the caller must clear if it owns
// memory; S_FALSE for a missing key; or a failure. S_FALSE passes SUCCEEDED, so callers compare
// with S_OK before they touch the value.
HRESULT BagReader::Read(std::string_view key, VARTYPE type, VARIANT& value) {
  ::VariantInit(&value);
  // Tells the bag which type is wanted.
  value.vt = type;
  const std::wstring name = Key(key);
  const HRESULT result = bag_->Read(name.c_str(), &value, log_);
  if (FAILED(result)) {
    ::VariantClear(&value);
    // A key that the bag never held leaves its field as it was.
    return result == E_INVALIDARG ? S_FALSE : result;
  }
  if (value.vt != type) {
    // Bags that keep text hand back VT_BSTR whatever was asked for.
    const HRESULT changed = ::VariantChangeType(&value, &value, 0, type);
    if (FAILED(changed)) {
      ::VariantClear(&value);
      return changed;
    }
  }
  return S_OK;
}

HRESULT BagReader::ReadVersion(std::optional<std::uint32_t>& version, std::optional<SIZEL>& extent) {
  VARIANT value;
  HRESULT result = Read(kVersionKey, VT_I4, value);
  if (FAILED(result)) return result;
  if (result == S_OK) version = static_cast<std::uint32_t>(value.lVal);
  VARIANT width;
  VARIANT height;
  result = Read(kExtentXKey, VT_I4, width);
  if (FAILED(result)) return result;
  const bool has_width = result == S_OK;
  result = Read(kExtentYKey, VT_I4, height);
  if (FAILED(result)) return result;
  // Half an extent is no extent: both keys must be present.
  if (has_width && result == S_OK) extent = SIZEL{width.lVal, height.lVal};
  return S_OK;
}

HRESULT BagReader::ReadBool(std::string_view key, std::optional<std::int32_t>& value) {
  VARIANT flag;
  const HRESULT result = Read(key, VT_BOOL, flag);
  // Only S_OK means that the flag was filled. A missing key leaves the optional empty and is
  // reported as success. VARIANT_TRUE, -1, becomes 1.
  if (result == S_OK) value = flag.boolVal != VARIANT_FALSE ? 1 : 0;
  return FAILED(result) ? result : S_OK;
}

HRESULT BagReader::ReadString(std::string_view key, std::optional<platform::Text>& value) {
  VARIANT text;
  const HRESULT result = Read(key, VT_BSTR, text);
  if (result == S_OK) {
    // The text is copied out first, because the BSTR is freed right after.
    value = Utf8FromBstr(text.bstrVal);
    ::VariantClear(&text);
  }
  return FAILED(result) ? result : S_OK;
}

HRESULT BagReader::ReadShort(std::string_view key, std::optional<std::int32_t>& value) {
  VARIANT number;
  const HRESULT result = Read(key, VT_I2, number);
  if (result == S_OK) value = number.iVal;
  return FAILED(result) ? result : S_OK;
}

void LoadedSetApplier::ExchangeVersion(std::uint32_t& version, std::uint32_t) {
  if (loaded_.version) version = *loaded_.version;
}

void LoadedSetApplier::ExchangeBool(std::string_view, std::int32_t& value) {
  // Running out of entries leaves the remaining fields as they are.
  if (next_ >= loaded_.values.size()) return;
  // The position advances even when the entry is empty, so a missing key uses up its place and the
  // next field still gets its own value.
  const auto& stored = loaded_.values[next_++];
  // The type test keeps std::get from throwing if the two passes ever exchange different kinds at
  // the same position.
  if (stored && std::holds_alternative<std::int32_t>(*stored)) value = std::get<std::int32_t>(*stored);
}

void LoadedSetApplier::ExchangeString(std::string_view, platform::Text& value) {
  if (next_ >= loaded_.values.size()) return;
  const auto& stored = loaded_.values[next_++];
  if (stored && std::holds_alternative<platform::Text>(*stored)) value = std::get<platform::Text>(*stored);
}

void LoadedSetApplier::ExchangeShort(std::string_view, std::int16_t& value) {
  if (next_ >= loaded_.values.size()) return;
  const auto& stored = loaded_.values[next_++];
  if (stored && std::holds_alternative<std::int32_t>(*stored)) {
    // Lossless, as both readers record only numbers that came from 16 bits.
    value = static_cast<std::int16_t>(std::get<std::int32_t>(*stored));
  }
}

}  // namespace korvex::com
