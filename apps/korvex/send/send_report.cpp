#include "korvex/send/send_report.h"

#include <vector>

#include "korvex/console/event_lines.h"
#include <korvex/platform/windows_socket_errors.h>
#include <korvex/platform/text.h>
#include <korvex/smtp/dialogue.h>

namespace korvex::cli {

using transport::StatusCode;
namespace wsa = platform::wsa;

namespace {

bool IsSocketError(int error_no) { return !wsa::Describe(error_no).name.empty(); }
// Any other number in ErrorNo is the number that began the relay's reply.
bool IsReplyCode(int error_no) { return error_no != 0 && !IsSocketError(error_no); }

// Retrying will not help while the relay's name is unknown.
bool IsUnknownHost(int error_no) {
  return error_no == wsa::kHOST_NOT_FOUND || error_no == wsa::kNO_DATA || error_no == wsa::kNO_RECOVERY;
}

std::string RecipientStep(const smtp::DialogueOutcome& outcome, const SendSettings& settings) {
  const smtp::RecipientList list = outcome.list;
  const std::string& text = list == smtp::RecipientList::kTo   ? settings.to
                            : list == smtp::RecipientList::kCc ? settings.cc
                                                               : settings.bcc;
  const char* name = list == smtp::RecipientList::kTo ? "To" : list == smtp::RecipientList::kCc ? "Cc" : "Bcc";
  const std::vector<std::string> elements = smtp::SplitRecipientList(text);
  const std::size_t index = outcome.recipient;
  if (index >= elements.size()) return std::string("RCPT TO (") + name + ")";
  return "RCPT TO:<" + elements[index] + "> (" + name + " recipient " + std::to_string(index + 1) + " of " +
         std::to_string(elements.size()) + ")";
}

std::string StepText(const smtp::DialogueOutcome& outcome, const SendSettings& settings) {
  switch (outcome.phase) {
    case smtp::Phase::kConnect: return "connecting to " + settings.relay + " port " + std::to_string(settings.port);
    case smtp::Phase::kGreeting: return "the greeting of " + settings.relay;
    case smtp::Phase::kHelo: return "HELO " + settings.domain;
    case smtp::Phase::kEhlo: return "EHLO " + settings.domain;
    case smtp::Phase::kStartTls: return "STARTTLS";
    case smtp::Phase::kTlsHandshake: return "the TLS handshake with " + settings.relay;
    case smtp::Phase::kAuth: return "AUTH";
    case smtp::Phase::kMailFrom: return "MAIL FROM:<" + settings.from + ">";
    case smtp::Phase::kRcptTo: return RecipientStep(outcome, settings);
    case smtp::Phase::kData: return "DATA";
    case smtp::Phase::kContent: return "sending the message";
    case smtp::Phase::kEndOfData: return "the end of the message";
    case smtp::Phase::kQuit: return "QUIT";
    case smtp::Phase::kDone: return "the end of the session";
    case smtp::Phase::kReset: return "RSET";
  }
  return "an unknown step";
}

std::string DescribeSystemError(int error_no) {
  const wsa::ErrorInfo info = wsa::Describe(error_no);
  if (info.name.empty()) return "ErrorNo " + std::to_string(error_no) + " (a socket error)";
  return "ErrorNo " + std::to_string(error_no) + " " + std::string(info.name) + " (" + std::string(info.text) + ")";
}

std::string DescribeReply(int error_no, const std::string& reply) {
  if (reply.empty()) return "ErrorNo " + std::to_string(error_no) + ", the relay closed the connection without a reply";
  if (error_no == 0)
    return "ErrorNo 0, the relay replied \"" + ReplyInOneLine(reply) + "\", which begins with no reply code";
  return "ErrorNo " + std::to_string(error_no) + ", the relay replied \"" + ReplyInOneLine(reply) + "\"";
}

// What ErrorNo holds, told from the kind of failure the dialogue reports:
// a relay's reply may begin with any number, one that looks like a socket
// error number too ("10060 custom" is a reply, not a timeout).
std::string Describe(const smtp::DialogueOutcome& outcome, const std::string& reply) {
  switch (outcome.cause) {
    case smtp::DialogueOutcome::Cause::kSystem: return DescribeSystemError(outcome.error_no);
    case smtp::DialogueOutcome::Cause::kReply: return DescribeReply(outcome.error_no, reply);
    case smtp::DialogueOutcome::Cause::kTooLarge:
      return "ErrorNo " + std::to_string(outcome.error_no) + ", " + smtp::TooLargeReason(outcome);
    default: return DescribeErrorNo(outcome.error_no, reply);
  }
}

// A failure of TLS or of authentication: its own exit status, so that a
// script can tell a relay that will not be trusted or will not take the
// credentials from one that refused the message.
SendReport JudgeSecurityFailure(const smtp::DialogueOutcome& dialogue, const SendSettings& settings) {
  SendReport report;
  const int error_no = dialogue.error_no;
  if (dialogue.cause == smtp::DialogueOutcome::Cause::kSecurity ||
      dialogue.cause == smtp::DialogueOutcome::Cause::kInvalidSecurity) {
    // The reason may quote the relay's certificate, whose names the relay
    // chose: its control characters are shown as a reply's are.
    report.message = "send failed at " + StepText(dialogue, settings) + ": " +
                     VisibleText(platform::AnsiToHost(dialogue.reason)) + " (ErrorNo " + std::to_string(error_no) +
                     ")";
  } else {
    // A refused token: the relay's error challenge said why (its status).
    const std::string why = dialogue.reason.empty() ? "" : VisibleText(platform::AnsiToHost(dialogue.reason)) + "; ";
    report.message = "send failed at " + StepText(dialogue, settings) + ": " + why +
                     Describe(dialogue, platform::AnsiToHost(dialogue.reply));
  }
  if (error_no == smtp::kCredentialsNeedTls) {
    report.status = ExitStatus::kUsage;
  } else if (dialogue.cause == smtp::DialogueOutcome::Cause::kSystem ||
             (dialogue.cause == smtp::DialogueOutcome::Cause::kReply && error_no >= 400 && error_no < 500) ||
             (dialogue.cause == smtp::DialogueOutcome::Cause::kSecurity && IsSocketError(error_no))) {
    // A broken or timed-out connection, or a refusal for now: worth a retry.
    report.status = ExitStatus::kTempFail;
  } else if (dialogue.phase == smtp::Phase::kAuth) {
    report.status = ExitStatus::kNoPermission;
  } else {
    report.status = ExitStatus::kProtocol;
  }
  return report;
}

}  // namespace

void SendTracker::OnStatus(StatusCode code) {
  if (code != StatusCode::kProgress) last_status_ = code;
}

std::string DescribeErrorNo(int error_no, const std::string& last_response) {
  const wsa::ErrorInfo info = wsa::Describe(error_no);
  if (!info.name.empty()) {
    return "ErrorNo " + std::to_string(error_no) + " " + std::string(info.name) + " (" + std::string(info.text) + ")";
  }
  if (IsReplyCode(error_no)) {
    return "ErrorNo " + std::to_string(error_no) + ", the relay replied \"" + ReplyInOneLine(last_response) + "\"";
  }
  if (last_response.empty()) return "ErrorNo 0, the relay closed the connection without a reply";
  return "ErrorNo 0, the relay replied \"" + ReplyInOneLine(last_response) + "\", which begins with no reply code";
}

SendReport JudgeSend(const korvex::SendOutcome& sent, const SendTracker& tracker, const SendSettings& settings) {
  SendReport outcome;
  const smtp::DialogueOutcome& dialogue = sent.dialogue;
  if (!sent.refused_before_connecting && dialogue.result == 1) return outcome;

  if (sent.refused_before_connecting) {
    // The control refuses before connecting for a line break or a zero byte
    // in the domain, an address, ReplyTo or SourceMailer, a character beyond
    // ISO-8859-1 where only SMTPUTF8 could carry it, or a relay name with no
    // A-label; its account names the property and what was wrong.
    outcome.status = ExitStatus::kDataError;
    outcome.message = "send " + sent.refusal;
    return outcome;
  }

  const int error_no = dialogue.error_no;
  const std::string reply = platform::AnsiToHost(dialogue.reply);
  if (dialogue.cause == smtp::DialogueOutcome::Cause::kSecurity ||
      dialogue.cause == smtp::DialogueOutcome::Cause::kInvalidSecurity || dialogue.phase == smtp::Phase::kAuth) {
    return JudgeSecurityFailure(dialogue, settings);
  }
  std::string last = tracker.last_status() ? std::string(transport::StatusCodeName(*tracker.last_status())) : "none";
  outcome.message =
      "send failed at " + StepText(dialogue, settings) + " (last Status: " + last + "): " + Describe(dialogue, reply);

  if (dialogue.phase == smtp::Phase::kQuit) {
    // The end-of-data mark was answered 250: the relay has taken
    // responsibility for the message; a failure of QUIT must not make a
    // script send it again.
    outcome.status = ExitStatus::kOk;
    outcome.warning = true;
    outcome.message = "the relay accepted the message, but QUIT failed: " + Describe(dialogue, reply);
    return outcome;
  }

  switch (dialogue.cause) {
    case smtp::DialogueOutcome::Cause::kReply:
      // A close in place of a reply may be a relay that restarts; a 4xx asks
      // for a retry; every other reply is a refusal.
      if (reply.empty() || (error_no >= 400 && error_no < 500)) {
        outcome.status = ExitStatus::kTempFail;
      } else {
        outcome.status = ExitStatus::kUnavailable;
      }
      break;
    case smtp::DialogueOutcome::Cause::kSystem:
      outcome.status = IsUnknownHost(error_no) ? ExitStatus::kUnavailable : ExitStatus::kTempFail;
      break;
    default:
      if (IsReplyCode(error_no)) {
        outcome.status = (error_no >= 400 && error_no < 500) ? ExitStatus::kTempFail : ExitStatus::kUnavailable;
      } else if (IsUnknownHost(error_no)) {
        outcome.status = ExitStatus::kUnavailable;
      } else if (error_no == 0 && !reply.empty()) {
        outcome.status = ExitStatus::kUnavailable;
      } else {
        outcome.status = ExitStatus::kTempFail;
      }
      break;
  }
  return outcome;
}

}  // namespace korvex::cli
