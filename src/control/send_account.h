#pragma once
// What the last SendMail came to, in the control's words, for a host that
// reports it: ErrorText as hosts read it, the step and what ErrorNo holds as
// a longer report names them, and the kind of failure, which a host's own
// table turns into what it does next (retry, give up, ask for input). The
// outcome is put into words here once (error_text.cpp); nothing in this
// header names the protocol.

#include <cstdint>
#include <string>

namespace korvex {

enum class FailureKind {
  kNone,              // the relay accepted the message and the QUIT
  kRefusedProperty,   // refused before connecting for the text of a property
  kUnreadableKey,     // refused before connecting: the DKIM key file cannot sign
  kPlainCredentials,  // a user name in a session that is not encrypted
  kSessionTemporary,  // TLS or sign-in failed on a broken connection or a 4xx: a retry may help
  kSignInRefused,     // the relay refused the credentials (AUTH)
  kSessionRefused,    // TLS or sign-in failed otherwise: a relay not trusted, no common mechanism
  kTemporary,         // the message failed on a broken connection, a 4xx or a close: a retry may help
  kPermanent,         // the relay refused the message, or its name is unknown
  kAfterAcceptance,   // the relay took the message; only the QUIT after it failed
};

struct SendAccount {
  FailureKind kind = FailureKind::kNone;
  std::int16_t error_no = 0;
  // ErrorText, in the host's text.
  std::string error_text;
  // For a refusal before connecting: the property that was refused.
  std::string property;
  // The step that failed, as a report names it with the properties as the
  // host gave them: "connecting to relay.example.org port 25",
  // "RCPT TO:<bob@example.org> (To recipient 2 of 3)", "the TLS handshake
  // with relay.example.org".
  std::string step;
  // What ErrorNo holds and why: "ErrorNo 10061 WSAECONNREFUSED (Connection
  // refused)", "ErrorNo 550, the relay replied \"550 no such user\"", or the
  // reason of a TLS or sign-in failure with its ErrorNo.
  std::string detail;
  // The host asked for a delivery receipt, and the relay lists no DSN.
  bool delivery_receipt_not_offered = false;
  // The send failed to connect, greet, secure the session or sign in (a
  // reply, a socket error or a TLS or sign-in failure): a send on a new
  // session to the same relay would meet the same.
  bool session_not_opened = false;
};

}  // namespace korvex
