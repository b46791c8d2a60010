#pragma once
// SASLprep (RFC 4013, the stringprep profile of RFC 3454) of a password for
// SCRAM, as a stored string: the characters that map to nothing go, spaces
// beyond US-ASCII become the space, the text is normalised to NFKC with the
// Unicode 3.2 data that stringprep fixes, and what comes out must hold no
// prohibited character, no code point that Unicode 3.2 leaves unassigned, and
// keep the bidirectional rules (no right-to-left character beside a
// left-to-right one; right to left, it begins and ends with a right-to-left
// character). The tables come from scripts/saslprep_tables.py.

#include <string>
#include <string_view>

#include <korvex/platform/secret_text.h>

namespace korvex::smtp {

// The prepared form of the UTF-8 text `text` in `prepared`; false with one
// line in `reason` (which never holds the text itself, only the code point
// that is refused and where it stands).
bool SaslPrep(std::string_view text, platform::SecretText& prepared, std::string& reason);

// NFKC of `text` with the Unicode 3.2 data: the normalisation that SaslPrep
// makes, on its own, for the tests that compare it with another one.
std::u32string NormalizeNfkc(std::u32string_view text);

}  // namespace korvex::smtp
