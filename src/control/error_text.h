#pragma once
// ErrorText: why the last SendMail failed, in one line of words — the step,
// ErrorNo and its meaning, and the relay's reply or the system's reason:
//   RCPT TO <bob@example.org> refused: 550 5.1.1 No such user (ErrorNo 550)
//   connect to relay.example.org failed: WSAECONNREFUSED, Connection refused (ErrorNo 10061)
// The texts are the control's 8-bit text, like every property it holds.

#include <string_view>
#include <utility>

#include <korvex/control/send_outcome.h>
#include <korvex/message/base64_staging.h>
#include <korvex/platform/text.h>
#include <korvex/smtp/dialogue.h>

namespace korvex {

// The one place where a send is put into words: the account of `outcome`,
// with the steps named by the properties as the host gave them (`names`),
// and `error_text` (ErrorText, in the control's 8-bit text) named with the
// envelope the dialogue ran with. `utf8_addresses`: the envelope's addresses
// went in UTF-8 (SMTPUTF8).
SendAccount AccountOf(const SendOutcome& outcome, const SendNames& names, const smtp::Envelope& envelope,
                      bool utf8_addresses, platform::Text& error_text);

// A dialogue that failed, named with the envelope it ran with.
platform::Text DialogueErrorText(const smtp::DialogueOutcome& outcome, const smtp::Envelope& envelope);

// A send refused before connecting: `byte` (CR, LF or a zero byte) stood at
// `offset` (0-based) in the property `property`.
platform::Text RefusalErrorText(std::string_view property, char byte, std::size_t offset);

// A send refused before connecting: the character `code_point`, character
// `offset` (0-based) of the property `property`, is beyond ISO-8859-1, which
// only SMTPUTF8 carries.
platform::Text BeyondLatin1ErrorText(std::string_view property, char32_t code_point, std::size_t offset);
// Where the first character beyond ISO-8859-1 stands in the host text `text`:
// its code point and its 0-based number among the characters.
std::pair<char32_t, std::size_t> FirstBeyondLatin1(std::string_view text);

// A send refused before connecting: the host name `name` of the property
// `property` has no valid A-label form, for `reason`.
platform::Text NoALabelErrorText(std::string_view property, std::string_view name, std::string_view reason);

// A file error that ended the message with an automation error.
platform::Text ContentErrorText(std::string_view description);

// Why AddAttachment refused `file` (the path as the host gave it):
//   AddAttachment /home/ann/report.pdf failed: the file does not exist
// `reason` is one of the phrases below or the words of a staging failure.
platform::Text AttachmentErrorText(std::string_view file, std::string_view reason);
// The reason for a source that could not be opened or staged.
platform::Text StagingFailureReason(const message::StagingFailure& failure);

// The reply's lines joined by " / ", without their line ends.
platform::Text ReplyInOneLine(std::string_view reply);

}  // namespace korvex
