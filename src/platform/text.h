#pragma once
// Text inside the control is 8-bit, one byte per character, in the ANSI code
// page of the platform (ISO-8859-1 here). Hosts speak UTF-8; the conversions
// below are the only place where the two meet.

#include <string>
#include <string_view>

namespace korvex::platform {

// 8-bit text in the ANSI code page. On the wire one character is one byte.
using Text = std::string;

// A set: UTF-8 becomes ANSI. A character above U+00FF becomes "?", as the
// Windows conversion does. Input that is not valid UTF-8 is taken byte for
// byte, so hosts that already hold 8-bit text lose nothing.
Text HostToAnsi(std::string_view host_text);

// A get: ANSI becomes UTF-8.
std::string AnsiToHost(std::string_view ansi_text);

}  // namespace korvex::platform
