#include "platform/text.h"

// The ISO-8859-1 form of the conversions; on Windows the system converts
// through its ANSI code page instead (windows/text_windows.cpp).

#include <cstdint>

namespace korvex::platform {
namespace {

// Decodes one UTF-8 sequence at `pos`; returns its length, or 0 when the bytes
// there do not form a valid, shortest-form sequence.
std::size_t DecodeUtf8(std::string_view text, std::size_t pos, char32_t& code_point) {
  const auto lead = static_cast<unsigned char>(text[pos]);
  std::size_t length = 0;
  char32_t value = 0;
  char32_t smallest = 0;
  if (lead < 0x80) {
    code_point = lead;
    return 1;
  } else if ((lead & 0xE0) == 0xC0) {
    length = 2, value = lead & 0x1F, smallest = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, value = lead & 0x0F, smallest = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, value = lead & 0x07, smallest = 0x10000;
  } else {
    return 0;
  }
  if (pos + length > text.size()) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    const auto next = static_cast<unsigned char>(text[pos + i]);
    if ((next & 0xC0) != 0x80) return 0;
    value = (value << 6) | (next & 0x3F);
  }
  if (value < smallest || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0;
  code_point = value;
  return length;
}

bool IsValidUtf8(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    char32_t code_point = 0;
    const std::size_t length = DecodeUtf8(text, pos, code_point);
    if (length == 0) return false;
    pos += length;
  }
  return true;
}

}  // namespace

Text HostToAnsi(std::string_view host_text) {
  if (!IsValidUtf8(host_text)) return Text(host_text);
  Text ansi;
  ansi.reserve(host_text.size());
  for (std::size_t pos = 0; pos < host_text.size();) {
    char32_t code_point = 0;
    pos += DecodeUtf8(host_text, pos, code_point);
    ansi.push_back(code_point <= 0xFF ? static_cast<char>(code_point) : '?');
  }
  return ansi;
}

std::string AnsiToHost(std::string_view ansi_text) {
  std::string host;
  host.reserve(ansi_text.size());
  for (const char c : ansi_text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x80) {
      host.push_back(c);
    } else {
      host.push_back(static_cast<char>(0xC0 | (byte >> 6)));
      host.push_back(static_cast<char>(0x80 | (byte & 0x3F)));
    }
  }
  return host;
}

}  // namespace korvex::platform
