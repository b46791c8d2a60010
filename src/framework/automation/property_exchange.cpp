/*
 * Saves and loads an object's properties as lines of text through one interface, so the object's
 * single DoPropExchange serves both directions. The writer streams each item as it is exchanged.
 * The reader parses the whole stream into a map when it is constructed, and the later exchange
 * calls only look keys up there, so the order of lines in the stream does not matter. Numbers and
 * Booleans are checked when their key is asked for, not while parsing.
 */
#include <korvex/framework/automation/property_exchange.h>

#include <charconv>
#include <istream>
#include <ostream>

#include <korvex/platform/percent_escape.h>
#include <korvex/platform/ascii.h>
#include <korvex/platform/host_text.h>

namespace korvex::framework {
namespace {

constexpr std::string_view kFirstLine = "KORVEX-PROPERTY-SET 1";
constexpr std::string_view kVersionKey = "Version";
constexpr std::string_view kUtf8KeySuffix = ".utf-8";

// Escaping control bytes keeps a line break inside a value from ending its line: "50%" followed by
// LF is stored as "50%25%0A".
bool NeedsEscape(unsigned char byte) { return byte < 0x20 || byte >= 0x7F || byte == '%' || byte == '='; }

std::string Escape(std::string_view text) {
  std::string escaped;
  escaped.reserve(text.size());
  platform::AppendPercentEscaped(escaped, text, NeedsEscape);
  return escaped;
}

// Any byte may stand unescaped when it is read back.
std::string Unescape(std::string_view text) {
  // The predicate rejects no byte, so only a malformed escape yields an empty optional and the
  // exception.
  std::optional<std::string> plain = platform::PercentUnescaped(text, [](unsigned char) { return false; });
  if (!plain) throw PropertySetFormatError("broken escape in property set");
  return std::move(*plain);
}

}  // namespace

PropertySetWriter::PropertySetWriter(std::ostream& out) : out_(out) { out_ << kFirstLine << '\n'; }

void PropertySetWriter::ExchangeVersion(std::uint32_t& version, std::uint32_t current) {
  out_ << kVersionKey << '=' << platform::HexCode(current) << '\n';
  version = current;
}

void PropertySetWriter::ExchangeBool(std::string_view key, std::int32_t& value) {
  // Any non-zero value is stored as 1, so a -1 loads back as 1.
  out_ << key << '=' << (value != 0 ? '1' : '0') << '\n';
}

void PropertySetWriter::ExchangeString(std::string_view key, platform::Text& value) {
  // A text that the 8-bit form holds is stored as it always was; only one
  // beyond it takes the UTF-8 key, which older loaders skip.
  platform::Text ansi;
  if (platform::HoldsInAnsi(value, ansi)) {
    out_ << key << '=' << Escape(ansi) << '\n';
  } else {
    out_ << key << kUtf8KeySuffix << '=' << Escape(value) << '\n';
  }
}

void PropertySetWriter::ExchangeShort(std::string_view key, std::int16_t& value) {
  out_ << key << '=' << value << '\n';
}

PropertySetReader::PropertySetReader(std::istream& in) {
  std::string line;
  if (!std::getline(in, line)) throw PropertySetFormatError("empty property set");
  // Accepts a set whose lines came to end in CR LF; without this the comparison with the first
  // line would fail.
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (line != kFirstLine) throw PropertySetFormatError("not a Korvex property set");
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;
    const auto equals = line.find('=');
    if (equals == std::string::npos) throw PropertySetFormatError("property line without '='");
    // The split is at the first "=", and a value's own "=" is stored escaped. Only the value is
    // unescaped, the key is taken as it stands. When a key is repeated, the last line wins.
    values_[line.substr(0, equals)] = Unescape(std::string_view(line).substr(equals + 1));
  }
}

void PropertySetReader::ExchangeVersion(std::uint32_t& version, std::uint32_t /*current*/) {
  const auto found = values_.find(kVersionKey);
  if (found == values_.end()) return;
  std::string_view text = found->second;
  int base = 10;
  // "0x00010001" is read as base 16 and gives 65537, while text without the prefix is read as
  // decimal. The prefix has to go first because from_chars does not accept it.
  if (text.starts_with("0x") || text.starts_with("0X")) text.remove_prefix(2), base = 16;
  std::uint32_t stored = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), stored, base);
  // Digits followed by anything else are refused too, since `end` then stops short of the text's
  // end.
  if (error != std::errc() || end != text.data() + text.size()) {
    throw PropertySetFormatError("bad version in property set");
  }
  version = stored;
}

void PropertySetReader::ExchangeBool(std::string_view key, std::int32_t& value) {
  const auto found = values_.find(key);
  if (found == values_.end()) return;
  if (found->second == "0")
    value = 0;
  else if (found->second == "1")
    value = 1;
  else
    throw PropertySetFormatError("bad Boolean in property set: " + std::string(key));
}

void PropertySetReader::ExchangeString(std::string_view key, platform::Text& value) {
  // The UTF-8 key is tried first and wins when a set holds both forms; with neither present,
  // `value` keeps what it had.
  const auto utf8 = values_.find(std::string(key) + std::string(kUtf8KeySuffix));
  if (utf8 != values_.end()) {
    value = platform::WholeHostText(utf8->second);
    return;
  }
  const auto found = values_.find(key);
  if (found != values_.end()) value = platform::AnsiToHost(found->second);
}

void PropertySetReader::ExchangeShort(std::string_view key, std::int16_t& value) {
  const auto found = values_.find(key);
  if (found == values_.end()) return;
  const std::string& text = found->second;
  std::int16_t stored = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), stored);
  // from_chars reports 40000 as out of range for 16 bits, and "12x" leaves `end` before the "x";
  // both raise. Parsing into `stored` keeps `value` untouched when that happens.
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) {
    throw PropertySetFormatError("bad number in property set: " + std::string(key));
  }
  value = stored;
}

void SaveProperties(PersistentProperties& object, std::ostream& out) {
  PropertySetWriter writer(out);
  object.DoPropExchange(writer);
}

void LoadProperties(PersistentProperties& object, std::istream& in) {
  // The reader is complete before the object is asked for anything, so a wrong first line, a line
  // without "=" or a broken escape raises while the object is still unchanged.
  PropertySetReader reader(in);
  object.DoPropExchange(reader);
}

}  // namespace korvex::framework
