#include <korvex/control/error_text.h>

#include <cstdio>
#include <string>
#include <vector>

#include <korvex/platform/host_text.h>
#include <korvex/platform/windows_socket_errors.h>

namespace korvex {

using platform::Text;
using smtp::DialogueOutcome;
using smtp::Phase;

namespace {

Text ErrorNoSuffix(std::int16_t error_no) { return " (ErrorNo " + std::to_string(error_no) + ")"; }

// The step as the dialogue ran it, with what it sent.
Text Step(const DialogueOutcome& outcome, const smtp::Envelope& envelope) {
  const Text& relay = outcome.relay;
  switch (outcome.phase) {
    case Phase::kConnect: return "connect to " + relay;
    case Phase::kGreeting: return "greeting of " + relay;
    case Phase::kHelo: return "HELO " + envelope.domain;
    case Phase::kEhlo: return "EHLO " + envelope.domain;
    case Phase::kTlsHandshake: return "TLS handshake with " + relay;
    case Phase::kMailFrom: return "MAIL FROM <" + envelope.source_address + ">";
    case Phase::kRcptTo: return "RCPT TO <" + outcome.recipient_text + ">";
    default: return Text(smtp::PhaseName(outcome.phase));
  }
}

// The addresses of a race, when it tried more than one: "; tried
// 2001:db8::25 (WSAETIMEDOUT), 192.0.2.25 (WSAECONNREFUSED)", the first few.
Text AddressesTried(const std::vector<platform::ConnectAttempt>& attempts) {
  constexpr std::size_t kNamed = 4;
  if (attempts.size() < 2) return {};
  Text text = "; tried ";
  for (std::size_t i = 0; i < attempts.size() && i < kNamed; ++i) {
    if (i > 0) text += ", ";
    const int error = attempts[i].error;
    const platform::wsa::ErrorInfo info = platform::wsa::Describe(error);
    text += attempts[i].address + " (" +
            (error == platform::kAttemptAbandoned ? Text("abandoned")
             : info.name.empty()                  ? std::to_string(error)
                                                  : Text(info.name)) +
            ")";
  }
  if (attempts.size() > kNamed) text += " and " + std::to_string(attempts.size() - kNamed) + " more";
  return text;
}

Text Reason(const DialogueOutcome& outcome) {
  switch (outcome.cause) {
    case DialogueOutcome::Cause::kReply:
      if (outcome.reply.empty()) return " failed: the relay closed the connection without a reply";
      if (smtp::ReplyCode(outcome.reply) == 0) {
        return " refused: " + ReplyInOneLine(outcome.reply) + ", which begins with no reply code";
      }
      // A refused token: what the relay's challenge said, then its reply.
      if (!outcome.reason.empty()) return " refused: " + Text(outcome.reason) + ", " + ReplyInOneLine(outcome.reply);
      return " refused: " + ReplyInOneLine(outcome.reply);
    case DialogueOutcome::Cause::kSystem: {
      const platform::wsa::ErrorInfo info = platform::wsa::Describe(outcome.error_no);
      const Text tried = AddressesTried(outcome.connect_attempts);
      if (info.name.empty()) return " failed: system error " + std::to_string(outcome.error_no) + tried;
      return " failed: " + Text(info.name) + ", " + Text(info.text) + tried;
    }
    case DialogueOutcome::Cause::kNotOffered:
    case DialogueOutcome::Cause::kSecurity:
    case DialogueOutcome::Cause::kInvalidSecurity: return " failed: " + Text(outcome.reason);
    case DialogueOutcome::Cause::kTooLarge: return " not sent: " + Text(smtp::TooLargeReason(outcome));
    case DialogueOutcome::Cause::kContent:
    case DialogueOutcome::Cause::kNone: break;
  }
  return " failed";
}

std::string_view ByteName(char byte) {
  switch (byte) {
    case '\r': return "a CR (carriage return)";
    case '\n': return "an LF (line feed)";
    default: return "a zero byte";
  }
}

}  // namespace

Text DialogueErrorText(const DialogueOutcome& outcome, const smtp::Envelope& envelope) {
  if (outcome.result == 1) return {};
  // Credentials in a plain session, and a Security that names no session,
  // are refused before anything connects.
  if ((outcome.cause == DialogueOutcome::Cause::kSecurity && outcome.phase == Phase::kConnect) ||
      outcome.cause == DialogueOutcome::Cause::kInvalidSecurity) {
    return "refused before connecting: " + Text(outcome.reason) + ErrorNoSuffix(outcome.error_no);
  }
  return Step(outcome, envelope) + Reason(outcome) + ErrorNoSuffix(outcome.error_no);
}

Text RefusalErrorText(std::string_view property, char byte, std::size_t offset) {
  return "refused before connecting: " + Text(ByteName(byte)) + " at character " + std::to_string(offset + 1) + " of " +
         Text(property) + ErrorNoSuffix(0);
}

std::pair<char32_t, std::size_t> FirstBeyondLatin1(std::string_view text) {
  std::size_t number = 0;
  char32_t code_point = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    ++number;
    const std::size_t length = platform::DecodeUtf8(text, pos, code_point);
    if (length == 0 || code_point > 0xFF) break;
    pos += length;
  }
  return {code_point, number == 0 ? 0 : number - 1};
}

Text BeyondLatin1ErrorText(std::string_view property, char32_t code_point, std::size_t offset) {
  char name[16];
  std::snprintf(name, sizeof name, "U+%04X", static_cast<unsigned>(code_point));
  return "refused before connecting: " + Text(name) + ", beyond ISO-8859-1, at character " +
         std::to_string(offset + 1) + " of " + Text(property) + ", which only SMTPUTF8 could carry" + ErrorNoSuffix(0);
}

Text NoALabelErrorText(std::string_view property, std::string_view name, std::string_view reason) {
  return "refused before connecting: the name \"" + platform::HostToAnsi(name) + "\" in " + Text(property) +
         " has no valid A-label (IDNA 2008): " + Text(reason) + ErrorNoSuffix(0);
}

Text ContentErrorText(std::string_view description) {
  return Text(smtp::PhaseName(Phase::kContent)) + " failed: " + Text(description) + ErrorNoSuffix(0);
}

Text AttachmentErrorText(std::string_view file, std::string_view reason) {
  return "AddAttachment " + platform::HostToAnsi(file) + " failed: " + Text(reason);
}

Text StagingFailureReason(const message::StagingFailure& failure) {
  using Step = message::StagingFailure::Step;
  switch (failure.step) {
    case Step::kTempDirectory: return "staging failed: the system names no temporary directory";
    case Step::kCreateStaged: return "staging failed: no staged file can be made in " + failure.temp_directory;
    case Step::kOpenSource: break;
  }
  if (failure.directory) return "it is a directory, not a file";
  switch (failure.kind) {
    case platform::FileErrorKind::kNotFound: return "the file does not exist";
    case platform::FileErrorKind::kAccessDenied:
      return "the file is not readable (permission denied, or not a regular file)";
    case platform::FileErrorKind::kSharingViolation: return "the file is held by another program";
    case platform::FileErrorKind::kDiskFull:
    case platform::FileErrorKind::kIo: break;
  }
  return "the file cannot be opened";
}

Text ReplyInOneLine(std::string_view reply) {
  Text joined;
  std::size_t start = 0;
  while (start < reply.size()) {
    std::size_t end = reply.find_first_of("\r\n", start);
    if (end == std::string_view::npos) end = reply.size();
    if (end > start) {
      if (!joined.empty()) joined += " / ";
      joined.append(reply.substr(start, end - start));
    }
    start = end + 1;
  }
  return joined;
}

namespace {

namespace wsa = platform::wsa;

bool IsSocketError(int error_no) { return !wsa::Describe(error_no).name.empty(); }
// Any other number in ErrorNo is the number that began the relay's reply.
bool IsReplyCode(int error_no) { return error_no != 0 && !IsSocketError(error_no); }
bool IsTemporaryReply(int error_no) { return error_no >= 400 && error_no < 500; }
// Retrying will not help while the relay's name is unknown.
bool IsUnknownHost(int error_no) {
  return error_no == wsa::kHOST_NOT_FOUND || error_no == wsa::kNO_DATA || error_no == wsa::kNO_RECOVERY;
}

std::string RecipientStep(const DialogueOutcome& outcome, const SendNames& names) {
  const smtp::RecipientList list = outcome.list;
  const std::string& text = list == smtp::RecipientList::kTo   ? names.to
                            : list == smtp::RecipientList::kCc ? names.cc
                                                               : names.bcc;
  const char* name = list == smtp::RecipientList::kTo ? "To" : list == smtp::RecipientList::kCc ? "Cc" : "Bcc";
  // The element as the host gave it: its list split as the dialogue split the
  // wire form of it, at the same commas.
  const std::vector<std::string> elements = smtp::SplitRecipientList(text);
  const std::size_t index = outcome.recipient;
  if (index >= elements.size()) return std::string("RCPT TO (") + name + ")";
  return "RCPT TO:<" + elements[index] + "> (" + name + " recipient " + std::to_string(index + 1) + " of " +
         std::to_string(elements.size()) + ")";
}

std::string ReportStep(const DialogueOutcome& outcome, const SendNames& names) {
  switch (outcome.phase) {
    case Phase::kConnect: return "connecting to " + names.relay + " port " + std::to_string(names.port);
    case Phase::kGreeting: return "the greeting of " + names.relay;
    case Phase::kHelo: return "HELO " + names.domain;
    case Phase::kEhlo: return "EHLO " + names.domain;
    case Phase::kStartTls: return "STARTTLS";
    case Phase::kTlsHandshake: return "the TLS handshake with " + names.relay;
    case Phase::kAuth: return "AUTH";
    case Phase::kMailFrom: return "MAIL FROM:<" + names.from + ">";
    case Phase::kRcptTo: return RecipientStep(outcome, names);
    case Phase::kData: return "DATA";
    case Phase::kContent: return "sending the message";
    case Phase::kEndOfData: return "the end of the message";
    case Phase::kQuit: return "QUIT";
    case Phase::kDone: return "the end of the session";
    case Phase::kReset: return "RSET";
  }
  return "an unknown step";
}

// The reply's lines joined by " / " as a report shows them: every line
// ending (CR LF, CR or LF) ends one line, and empty lines stay.
std::string ReportReply(std::string_view reply) {
  std::string joined;
  bool first = true;
  while (!reply.empty()) {
    const std::size_t end = reply.find_first_of("\r\n");
    if (!first) joined += " / ";
    first = false;
    joined.append(reply.substr(0, end));
    if (end == std::string_view::npos) break;
    reply.remove_prefix(end + ((reply[end] == '\r' && end + 1 < reply.size() && reply[end + 1] == '\n') ? 2 : 1));
  }
  return joined;
}

std::string DescribeSystemError(int error_no) {
  const wsa::ErrorInfo info = wsa::Describe(error_no);
  if (info.name.empty()) return "ErrorNo " + std::to_string(error_no) + " (a socket error)";
  return "ErrorNo " + std::to_string(error_no) + " " + std::string(info.name) + " (" + std::string(info.text) + ")";
}

std::string DescribeReply(int error_no, const std::string& reply) {
  if (reply.empty()) return "ErrorNo " + std::to_string(error_no) + ", the relay closed the connection without a reply";
  if (error_no == 0) {
    return "ErrorNo 0, the relay replied \"" + ReportReply(reply) + "\", which begins with no reply code";
  }
  return "ErrorNo " + std::to_string(error_no) + ", the relay replied \"" + ReportReply(reply) + "\"";
}

// What ErrorNo holds when the kind of failure does not say.
std::string DescribeErrorNo(int error_no, const std::string& reply) {
  if (IsSocketError(error_no)) return DescribeSystemError(error_no);
  if (IsReplyCode(error_no)) {
    return "ErrorNo " + std::to_string(error_no) + ", the relay replied \"" + ReportReply(reply) + "\"";
  }
  return DescribeReply(0, reply);
}

// What ErrorNo holds, told from the kind of failure the dialogue reports:
// a relay's reply may begin with any number, one that looks like a socket
// error number too ("10060 custom" is a reply, not a timeout).
std::string Describe(const DialogueOutcome& outcome, const std::string& reply) {
  switch (outcome.cause) {
    case DialogueOutcome::Cause::kSystem: return DescribeSystemError(outcome.error_no);
    case DialogueOutcome::Cause::kReply: return DescribeReply(outcome.error_no, reply);
    case DialogueOutcome::Cause::kTooLarge:
      return "ErrorNo " + std::to_string(outcome.error_no) + ", " + smtp::TooLargeReason(outcome);
    default: return DescribeErrorNo(outcome.error_no, reply);
  }
}

bool IsSessionFailure(const DialogueOutcome& outcome) {
  return outcome.cause == DialogueOutcome::Cause::kSecurity ||
         outcome.cause == DialogueOutcome::Cause::kInvalidSecurity || outcome.phase == Phase::kAuth;
}

// A failure of TLS or of authentication: kinds of its own, so that a host
// can tell a relay that will not be trusted or will not take the credentials
// from one that refused the message.
FailureKind SessionFailureKind(const DialogueOutcome& outcome) {
  const int error_no = outcome.error_no;
  if (error_no == smtp::kCredentialsNeedTls) return FailureKind::kPlainCredentials;
  if (outcome.cause == DialogueOutcome::Cause::kSystem ||
      (outcome.cause == DialogueOutcome::Cause::kReply && IsTemporaryReply(error_no)) ||
      (outcome.cause == DialogueOutcome::Cause::kSecurity && IsSocketError(error_no))) {
    return FailureKind::kSessionTemporary;
  }
  if (outcome.phase == Phase::kAuth) return FailureKind::kSignInRefused;
  return FailureKind::kSessionRefused;
}

FailureKind MessageFailureKind(const DialogueOutcome& outcome, const std::string& reply) {
  const int error_no = outcome.error_no;
  // The end-of-data mark was answered 250: the relay has taken
  // responsibility for the message.
  if (outcome.phase == Phase::kQuit) return FailureKind::kAfterAcceptance;
  switch (outcome.cause) {
    case DialogueOutcome::Cause::kReply:
      // A close in place of a reply may be a relay that restarts; a 4xx asks
      // for a retry; every other reply is a refusal.
      return reply.empty() || IsTemporaryReply(error_no) ? FailureKind::kTemporary : FailureKind::kPermanent;
    case DialogueOutcome::Cause::kSystem:
      return IsUnknownHost(error_no) ? FailureKind::kPermanent : FailureKind::kTemporary;
    default:
      if (IsReplyCode(error_no)) return IsTemporaryReply(error_no) ? FailureKind::kTemporary : FailureKind::kPermanent;
      if (IsUnknownHost(error_no) || (error_no == 0 && !reply.empty())) return FailureKind::kPermanent;
      return FailureKind::kTemporary;
  }
}

bool SessionNotOpened(const DialogueOutcome& outcome) {
  const DialogueOutcome::Cause cause = outcome.cause;
  if (cause != DialogueOutcome::Cause::kReply && cause != DialogueOutcome::Cause::kSystem &&
      cause != DialogueOutcome::Cause::kSecurity) {
    return false;
  }
  switch (outcome.phase) {
    case Phase::kConnect:
    case Phase::kGreeting:
    case Phase::kHelo:
    case Phase::kEhlo:
    case Phase::kStartTls:
    case Phase::kTlsHandshake:
    case Phase::kAuth: return true;
    default: return false;
  }
}

Text RefusalText(const SendOutcome& outcome) {
  const SendRefusal& refused = outcome.refused;
  const std::string_view property = outcome.refused_property;
  switch (refused.rule) {
    case SendRefusal::Rule::kForbiddenByte:
      return RefusalErrorText(property, static_cast<char>(refused.character), refused.offset);
    case SendRefusal::Rule::kBeyondLatin1: return BeyondLatin1ErrorText(property, refused.character, refused.offset);
    case SendRefusal::Rule::kNoALabel: return NoALabelErrorText(property, refused.text, refused.reason);
    case SendRefusal::Rule::kDkimKey:
      return platform::HostToAnsi("DKIM key " + refused.text + " refused: " + refused.reason +
                                  " (nothing was sent; ErrorNo 0)");
    case SendRefusal::Rule::kMessageFile:
      return platform::HostToAnsi("SendMessageFile " + refused.text + " failed: the file " + refused.reason +
                                  " (nothing was sent; ErrorNo 0)");
    case SendRefusal::Rule::kPreparedHeader:
      return platform::HostToAnsi("prepared message refused: " + refused.reason + " (nothing was sent; ErrorNo 0)");
    case SendRefusal::Rule::kPreparedAddress:
      if (refused.needs_smtputf8) {
        return "prepared message refused: the address " + platform::HostToAnsi(refused.text) + " of its " +
               refused.reason + " field is beyond US-ASCII, which only SMTPUTF8 carries: set Smtputf8 to send it so "
               "(nothing was sent; ErrorNo 0)";
      }
      return "prepared message refused: the address " + refused.text + " of its " + refused.reason +
             " field cannot go into a command as it stands (nothing was sent; ErrorNo 0)";
    case SendRefusal::Rule::kNone: break;
  }
  return {};
}

}  // namespace

SendAccount AccountOf(const SendOutcome& outcome, const SendNames& names, const smtp::Envelope& envelope,
                      bool utf8_addresses, Text& error_text) {
  SendAccount account;
  const DialogueOutcome& dialogue = outcome.dialogue;
  if (outcome.refused_before_connecting) {
    error_text = RefusalText(outcome);
    account.kind = outcome.refused.rule == SendRefusal::Rule::kDkimKey ? FailureKind::kUnreadableKey
                                                                       : FailureKind::kRefusedProperty;
    account.property = std::string(outcome.refused_property);
    account.error_text = platform::AnsiToHost(error_text);
    return account;
  }
  if (!outcome.content_failure.empty()) {
    error_text = ContentErrorText(outcome.content_failure);
  } else if (!utf8_addresses) {
    error_text = DialogueErrorText(dialogue, envelope);
  } else {
    // The addresses went in UTF-8; ErrorText holds the system's 8-bit text.
    smtp::Envelope named = envelope;
    for (Text* address : {&named.source_address, &named.destination_address, &named.cc_destination_address,
                          &named.bcc_destination_address}) {
      *address = platform::HostToAnsi(*address);
    }
    DialogueOutcome ansi = dialogue;
    ansi.reason = platform::HostToAnsi(ansi.reason);
    error_text = DialogueErrorText(ansi, named);
  }
  account.error_text = platform::AnsiToHost(error_text);
  account.error_no = dialogue.error_no;
  account.delivery_receipt_not_offered = dialogue.delivery_receipt == DialogueOutcome::DeliveryReceipt::kNotOffered;
  if (dialogue.result == 1 && outcome.content_failure.empty()) return account;

  const std::string reply = platform::AnsiToHost(dialogue.reply);
  account.step = ReportStep(dialogue, names);
  account.session_not_opened = SessionNotOpened(dialogue);
  if (IsSessionFailure(dialogue)) {
    account.kind = SessionFailureKind(dialogue);
    // The reason may quote the relay's certificate, whose names the relay
    // chose: a host shows its control characters as it shows a reply's.
    if (dialogue.cause == DialogueOutcome::Cause::kSecurity ||
        dialogue.cause == DialogueOutcome::Cause::kInvalidSecurity) {
      account.detail = platform::AnsiToHost(dialogue.reason) + " (ErrorNo " + std::to_string(dialogue.error_no) + ")";
    } else {
      // A refused token: the relay's error challenge said why (its status).
      const std::string why = dialogue.reason.empty() ? "" : platform::AnsiToHost(dialogue.reason) + "; ";
      account.detail = why + Describe(dialogue, reply);
    }
  } else if (!outcome.content_failure.empty()) {
    // The message itself stopped in the middle (a line it cannot carry, a
    // file that failed): its reason, not the relay's silence; the same
    // message would stop there again.
    account.kind = FailureKind::kPermanent;
    account.detail = platform::AnsiToHost(outcome.content_failure) + " (ErrorNo " + std::to_string(dialogue.error_no) + ")";
  } else if (dialogue.cause == DialogueOutcome::Cause::kNotOffered) {
    // The relay lacks an extension the message needs: it replied nothing
    // wrong, and a retry meets the same. The reason names the address in
    // the host's text.
    account.kind = FailureKind::kPermanent;
    account.detail = dialogue.reason + " (ErrorNo " + std::to_string(dialogue.error_no) + ")";
  } else {
    account.kind = MessageFailureKind(dialogue, reply);
    account.detail = Describe(dialogue, reply);
  }
  return account;
}

}  // namespace korvex
