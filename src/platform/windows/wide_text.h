#pragma once
// The system's wide (UTF-16) strings beside our two 8-bit forms: host
// strings and paths in UTF-8, and the control's text in the ANSI code page.

#include <string>
#include <string_view>

namespace korvex::platform::windows {

// UTF-8 to UTF-16. Bytes that are no valid UTF-8 are read in the ANSI code
// page instead, so a host that hands over 8-bit text loses nothing.
std::wstring WideFromUtf8(std::string_view text);
std::string Utf8FromWide(std::wstring_view text);

// The ANSI code page of the system. A character that the code page lacks
// becomes "?": no look-alike is put in its place.
std::wstring WideFromAnsi(std::string_view text);
std::string AnsiFromWide(std::wstring_view text);

}  // namespace korvex::platform::windows
