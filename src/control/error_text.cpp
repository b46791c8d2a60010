#include <korvex/control/error_text.h>

#include <cstdio>
#include <string>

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

Text BeyondLatin1ErrorText(std::string_view property, std::string_view text) {
  std::size_t number = 0;
  char32_t code_point = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    ++number;
    const std::size_t length = platform::DecodeUtf8(text, pos, code_point);
    if (length == 0 || code_point > 0xFF) break;
    pos += length;
  }
  char name[16];
  std::snprintf(name, sizeof name, "U+%04X", static_cast<unsigned>(code_point));
  return "refused before connecting: " + Text(name) + ", beyond ISO-8859-1, at character " + std::to_string(number) +
         " of " + Text(property) + ", which only SMTPUTF8 could carry" + ErrorNoSuffix(0);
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

}  // namespace korvex
