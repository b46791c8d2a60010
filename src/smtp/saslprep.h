#pragma once
// SASLprep (RFC 4013) of a password for SCRAM, as a stored string: spaces
// beyond US-ASCII become the space, the characters that map to nothing go,
// and every character left must be one that normalization (NFKC) leaves as
// it stands, assigned and permitted. Characters whose normalization would
// need the full Unicode tables (compatibility forms, combining marks, scripts
// outside the table below) are refused rather than guessed at: RFC 5802 lets
// a client refuse what it cannot prepare, and a wrong guess would make a
// proof that no server accepts.

#include <string>
#include <string_view>

#include <korvex/platform/secret_text.h>

namespace korvex::smtp {

// The prepared form of the UTF-8 text `text` in `prepared`; false with one
// line in `reason` (which never holds the text itself).
bool SaslPrep(std::string_view text, platform::SecretText& prepared, std::string& reason);

}  // namespace korvex::smtp
