#pragma once
// The media type that a file name gives, for an attachment's Content-Type:
// the system's mime.types where it has one (Debian's /etc/mime.types), else
// a built-in table of the common types, else application/octet-stream.

#include <string>
#include <string_view>

#include <korvex/platform/text.h>

namespace korvex::message {

inline constexpr std::string_view kDefaultMediaType = "application/octet-stream";

// "report.PDF" -> "application/pdf"; a name without a known extension ->
// kDefaultMediaType. The extension is what follows the name's last dot,
// matched without regard to case. The system's table is read once per
// process.
platform::Text MediaTypeOf(std::string_view file_name);

// The lookup in a mime.types text of its own ("type ext1 ext2 ..." per line,
// "#" comments): the type that the text lists for `extension` (lower
// case), or "" when it lists none. The first line that names it wins.
platform::Text MediaTypeInTable(std::string_view table, std::string_view extension);

// The built-in table alone: "" for an extension it does not list.
platform::Text BuiltInMediaType(std::string_view extension);

}  // namespace korvex::message
