#pragma once
// Texts as JSON string literals, so that CR, LF, quotes and every other
// character stay visible on one line and any JSON reader can parse them.

#include <string>
#include <string_view>

namespace korvex::cli {

// The text in double quotes; everything outside printable ASCII is escaped
// (\r, \n, \t, \", \\ and \uXXXX), so the literal is plain ASCII. The text is
// read as UTF-8; a byte that is not part of valid UTF-8 stands for the
// character of that value, as the control reads such a byte.
std::string JsonString(std::string_view text);

}  // namespace korvex::cli
