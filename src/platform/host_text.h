#pragma once
// The control keeps the host's text whole, as UTF-8. Mail goes out in
// ISO-8859-1, one byte per character, whenever a text fits it, so that such
// messages stay byte for byte what they have always been; a text that holds a
// character beyond it goes out in UTF-8 and says so. These are the pure
// conversions between the three forms; platform/text.h holds the code page of
// the system.

#include <cstddef>
#include <string>
#include <string_view>

#include <korvex/platform/text.h>

namespace korvex::platform {

// Decodes one UTF-8 sequence at `pos`; returns its length, or 0 when the bytes
// there do not form a valid, shortest-form sequence.
std::size_t DecodeUtf8(std::string_view text, std::size_t pos, char32_t& code_point);
bool IsValidUtf8(std::string_view text);

// What a set keeps: valid UTF-8 as it is; any other input is 8-bit text of the
// system's code page (a host that already holds 8-bit text loses nothing) and
// is read as AnsiToHost reads it.
std::string WholeHostText(std::string_view host_text);

// True when every character of the UTF-8 `text` is at most U+00FF.
bool FitsLatin1(std::string_view text);

// UTF-8 to ISO-8859-1; meant for texts that fit, a character beyond it becomes "?".
Text Latin1FromUtf8(std::string_view text);
std::string Utf8FromLatin1(std::string_view text);

// The character set a text travels in.
enum class Charset { kLatin1, kUtf8 };

// The bytes of a host text on the wire and the character set they are in.
struct WireText {
  Text bytes;
  Charset charset = Charset::kLatin1;
};
WireText ToWire(std::string_view host_text);

// The system's 8-bit form of a host text when that form gives the same text
// back, as stored profiles have always held it; empty when it does not.
bool HoldsInAnsi(std::string_view host_text, Text& ansi);

}  // namespace korvex::platform
