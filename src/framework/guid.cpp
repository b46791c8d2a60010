/*
 * Converts GUIDs to and from their braced registry text. The fixed layout lets the parser read
 * each group at a known offset.
 */
#include <korvex/framework/guid.h>

#include <cstdio>

namespace korvex::framework {
namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Reads `digits` hexadecimal digits at `text[at]`.
std::optional<std::uint32_t> ReadHex(std::string_view text, std::size_t at, std::size_t digits) {
  // The caller must make sure that all the digits lie inside `text`, as nothing is checked here;
  // ParseGuid does so by its length test. Up to eight digits fit the result.
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < digits; ++i) {
    const int digit = HexDigit(text[at + i]);
    if (digit < 0) return std::nullopt;
    value = value << 4 | static_cast<std::uint32_t>(digit);
  }
  return value;
}

}  // namespace

std::string ToString(const Guid& guid) {
  // 38 characters and the terminating zero.
  char text[39];
  std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                static_cast<unsigned>(guid.data1), guid.data2, guid.data3, guid.data4[0], guid.data4[1], guid.data4[2],
                guid.data4[3], guid.data4[4], guid.data4[5], guid.data4[6], guid.data4[7]);
  return text;
}

std::optional<Guid> ParseGuid(std::string_view text) {
  // The length is tested first, because the other tests index into the text.
  if (text.size() != 38 || text.front() != '{' || text.back() != '}' || text[9] != '-' || text[14] != '-' ||
      text[19] != '-' || text[24] != '-') {
    return std::nullopt;
  }
  Guid guid;
  const auto data1 = ReadHex(text, 1, 8);
  const auto data2 = ReadHex(text, 10, 4);
  const auto data3 = ReadHex(text, 15, 4);
  if (!data1 || !data2 || !data3) return std::nullopt;
  guid.data1 = *data1;
  guid.data2 = static_cast<std::uint16_t>(*data2);
  guid.data3 = static_cast<std::uint16_t>(*data3);
  // The last two groups hold data4: two bytes, the dash, six bytes.
  constexpr std::size_t kByteAt[8] = {20, 22, 25, 27, 29, 31, 33, 35};
  // data4[1] is read at 22, the dash stands at 24, and data4[2] follows at 25.
  for (std::size_t i = 0; i < 8; ++i) {
    const auto byte = ReadHex(text, kByteAt[i], 2);
    if (!byte) return std::nullopt;
    guid.data4[i] = static_cast<std::uint8_t>(*byte);
  }
  return guid;
}

}  // namespace korvex::framework
