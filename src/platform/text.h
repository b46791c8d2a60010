#pragma once
// The system's 8-bit text, one byte per character, in the ANSI code page of
// the platform (ISO-8859-1 here), beside the hosts' UTF-8. The conversions
// below are the only place where the two meet.

#include <string>
#include <string_view>

namespace korvex::platform {

// 8-bit text in the ANSI code page, one byte per character. The control keeps
// the host's text whole (platform/host_text.h); this form serves paths of the
// system, server replies and the texts that are US-ASCII by rule.
using Text = std::string;

// UTF-8 becomes ANSI. A character above U+00FF becomes "?", as the
// Windows conversion does. Input that is not valid UTF-8 is taken byte for
// byte, so hosts that already hold 8-bit text lose nothing.
Text HostToAnsi(std::string_view host_text);

// ANSI becomes UTF-8.
std::string AnsiToHost(std::string_view ansi_text);

}  // namespace korvex::platform
