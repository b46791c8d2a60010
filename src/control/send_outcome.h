#pragma once
// What one SendMail came to, as facts: the dialogue's outcome or the refusal
// before connecting, and the account the control makes of them.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <korvex/control/send_account.h>
#include <korvex/smtp/dialogue.h>

namespace korvex {

// A send refused before it connected: which rule refused which property, and
// where in its text.
struct SendRefusal {
  enum class Rule {
    kNone,
    kForbiddenByte,    // a CR, LF or zero byte (`character`) at byte `offset` (0-based)
    kBeyondLatin1,     // the code point `character`, character `offset` (0-based), where only
                       // SMTPUTF8 could carry it
    kNoALabel,         // the host name `text` has no A-label, for `reason`
    kDkimKey,          // the key file `text` cannot sign, for `reason`
    kMessageFile,      // SendMessageFile: the file `text` `reason` ("does not exist", ...)
    kPreparedHeader,   // a prepared message whose header cannot be sent, or that cannot be
                       // signed as asked, for `reason`
    kPreparedAddress,  // the address `text` (8-bit text) of the prepared message's field
                       // `reason` cannot go into a command as it stands; `needs_smtputf8`:
                       // it is UTF-8 beyond US-ASCII, which Smtputf8 would send
  };
  Rule rule = Rule::kNone;
  char32_t character = 0;
  std::size_t offset = 0;
  std::string text{};    // host text
  std::string reason{};  // host text
  bool needs_smtputf8 = false;
};

// The properties as the host set them when SendMail began (host text): the
// names that a report gives the steps.
struct SendNames {
  std::string relay;  // SMTPServer, else SmtpServerIP
  std::uint16_t port = 25;
  std::string domain;
  std::string from;
  std::string to;
  std::string cc;
  std::string bcc;
};

// What the last SendMail came to: the dialogue's outcome or, for a send
// refused before it connected, the property and the rule that refused it.
struct SendOutcome {
  smtp::DialogueOutcome dialogue;
  bool refused_before_connecting = false;
  std::string_view refused_property;  // "Domain", "SourceAddress", ...
  SendRefusal refused;
  // The file error (or the prepared message's line) that stopped the message
  // in the middle, in words (the control's 8-bit text); empty when none did.
  std::string content_failure;
  std::string refusal;  // its ErrorText, as hosts read it
  // The outcome in words (error_text.cpp).
  SendAccount account;
};

}  // namespace korvex
