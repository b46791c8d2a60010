#pragma once
// Host names on the wire are US-ASCII: an internationalised name travels as
// its A-label form (IDNA 2008 with the UTS #46 mapping, non-transitional), in
// the resolver's query, the TLS server name and wherever a domain stands in
// a command or a header line. The conversion is the system's own (libidn2 on
// POSIX, the system's IDN conversion on Windows); this is the narrow seam.

#include <optional>
#include <string>
#include <string_view>

namespace korvex::platform {

// The A-label form of the UTF-8 host name `name`. A US-ASCII name comes back
// byte for byte as it stands (no case folding, no checks: the resolver judges
// it as it always has); a name with a character beyond it is mapped and
// converted label by label. Nothing when the name has no valid A-label form
// (invalid UTF-8, a disallowed character, a label beyond 63 characters ...);
// `reason` then says why in a few words, when given.
std::optional<std::string> HostNameToAscii(std::string_view name, std::string* reason = nullptr);

// True when every byte of `text` is US-ASCII.
bool IsAsciiText(std::string_view text);

namespace system_idna {
// The system's conversion of a UTF-8 name that holds a character beyond
// US-ASCII; HostNameToAscii calls it. Nothing, with `reason`, on failure.
std::optional<std::string> ToAscii(const std::string& utf8_name, std::string& reason);
}  // namespace system_idna

}  // namespace korvex::platform
