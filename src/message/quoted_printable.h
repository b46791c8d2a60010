#pragma once
// Quoted-printable for the subject, the sender's name and the body, and the
// test that tells whether a text can go out without it. The test and the
// encoder share one set of safe bytes; the encoder also writes the space as
// itself, though the test counts it as unsafe.

#include <cstddef>
#include <string_view>

#include <korvex/platform/text.h>
#include <korvex/transport/line_sender.h>

namespace korvex::message {

// Longest encoded text on one body line before its soft line break "=".
inline constexpr std::size_t kQuotedPrintableLineLimit = 75;

// True for % to <, > and ?, A to Z, _ and a to z.
bool IsSafeChar(unsigned char byte);

// True when `text` holds a byte outside the safe set (any space is one).
bool NeedsEncoding(std::string_view text);

// The rule for one byte.
class CQuotedP {
 public:
  // A safe byte or the space as itself, any other byte as its escape.
  platform::Text EncodeChar(unsigned char byte) const;
  // "=" and two capital hexadecimal digits, the high four bits first.
  platform::Text HexEscape(unsigned char byte) const;
};

// Header mode: the encoded text for an encoded word. A line feed is dropped;
// a carriage return is escaped as "=0D" like any other unsafe byte, so that
// no text can end the header line it is put into.
platform::Text EncodeQuotedPrintable(std::string_view text);

// Body mode: encodes `text` and sends it line by line through `sender`,
// breaking a line with a soft line break "=" when it reaches 75 characters or
// before an escape that would take it past 75. A carriage return ends a line;
// so does a line feed that does not follow a carriage return (texts from
// systems that break lines with LF alone keep their lines). Stops at the first
// failed send and answers false; true when every line went out.
// With `escape_line_end_space`, a space that would end an encoded line
// goes out as "=20": readers drop white space at a line's end.
bool EncodeQuotedPrintable(std::string_view text, transport::LineSender& sender, bool escape_line_end_space = false);

}  // namespace korvex::message
