#pragma once
// Texts that do not fit one header line: encoded words folded on whole
// characters (RFC 2047 §2, §5) and parameter values continued over several
// lines (RFC 2231 §3, §4). Pure functions; the message writer decides when a
// text needs them, so that every text that fits goes out as it always has.

#include <cstddef>
#include <string_view>
#include <vector>

#include <korvex/platform/host_text.h>
#include <korvex/platform/text.h>

namespace korvex::message {

// RFC 5322 §2.1.1: a line is at most 998 characters without its CR LF.
inline constexpr std::size_t kHeaderLineLimit = 998;
// RFC 2047 §2: an encoded word is at most 75 characters, and a line that
// holds one at most 76.
inline constexpr std::size_t kEncodedWordLimit = 75;
inline constexpr std::size_t kEncodedWordLineLimit = 76;
// What joins two lines of one header field: CR LF and one space.
inline constexpr std::string_view kFold = "\r\n ";

// The bytes `text` (in `charset`; CR LF and LF as the header mode takes
// them: an LF is dropped, a CR escaped) as standard "Q" encoded words, each
// at most kEncodedWordLimit characters, the first at most `first_limit`
// (at least the room of one character), every word holding whole characters.
// Letters, digits and "!*+-/" stand as themselves, the space as "_", every
// other byte as "=XX": the set that RFC 2047 §5(3) allows in a phrase, which
// also holds in a comment and in unstructured text. An empty text gives no
// word.
std::vector<platform::Text> EncodedWords(std::string_view text, platform::Charset charset,
                                         std::size_t first_limit = kEncodedWordLimit);

// The words joined by kFold: one header field over as many lines.
platform::Text FoldedEncodedWords(std::string_view text, platform::Charset charset,
                                  std::size_t first_limit = kEncodedWordLimit);

// RFC 2231 continuations of the parameter `attribute` holding `value` (in
// `charset`): "name*0*=utf-8''caf%C3%A9", "name*1*=...", ..., each segment's
// value at most `segment_limit` characters and made of whole characters.
// The bytes outside RFC 2231's attribute-char set are "%XX".
std::vector<platform::Text> ParameterContinuations(std::string_view attribute, std::string_view value,
                                                   platform::Charset charset, std::size_t segment_limit = 60);

}  // namespace korvex::message
