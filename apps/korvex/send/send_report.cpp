/*
 * Judges how a send ended and words the result. JudgeSend takes the control's account, gets the
 * exit status for its kind from ExitStatusOf and builds the message, adding the tracker's last
 * Status for temporary and permanent failures. PrintSendLines then reads the control again for the
 * verbose lines, so it must run while the control still holds that send's results.
 */
#include "korvex/send/send_report.h"

#include <ostream>

#include "korvex/console/event_lines.h"

namespace korvex::cli {

using transport::StatusCode;

void SendTracker::OnStatus(StatusCode code) {
  // A Progress event would hide the step it belongs to: after AttachmentBegin and then Progress,
  // last_status_ is still AttachmentBegin.
  if (code != StatusCode::kProgress) last_status_ = code;
}

ExitStatus ExitStatusOf(FailureKind kind) {
  switch (kind) {
    case FailureKind::kNone: return ExitStatus::kOk;
    case FailureKind::kRefusedProperty: return ExitStatus::kDataError;
    case FailureKind::kUnreadableKey: return ExitStatus::kNoInput;
    case FailureKind::kPlainCredentials: return ExitStatus::kUsage;
    case FailureKind::kSessionTemporary: return ExitStatus::kTempFail;
    case FailureKind::kSignInRefused: return ExitStatus::kNoPermission;
    case FailureKind::kSessionRefused: return ExitStatus::kProtocol;
    case FailureKind::kTemporary: return ExitStatus::kTempFail;
    case FailureKind::kPermanent: return ExitStatus::kUnavailable;
    // The relay has taken responsibility for the message: a failure of QUIT
    // must not make a script send it again.
    case FailureKind::kAfterAcceptance: return ExitStatus::kOk;
  }
  // Reached when kind holds none of the values above. Without a default label, the compiler can
  // warn about a new kind left out of the switch.
  return ExitStatus::kInternal;
}

SendReport JudgeSend(const SendAccount& account, const SendTracker& tracker) {
  SendReport report;
  // The relay chose its reply and its certificate's names: their control
  // characters are shown escaped.
  const std::string detail = VisibleText(account.detail);
  report.status = ExitStatusOf(account.kind);
  switch (account.kind) {
    case FailureKind::kNone: return report;
    case FailureKind::kRefusedProperty:
    case FailureKind::kUnreadableKey:
      // The control's own account names the property and what was wrong.
      report.message = "send " + account.error_text;
      break;
    case FailureKind::kPlainCredentials:
    case FailureKind::kSessionTemporary:
    case FailureKind::kSignInRefused:
    case FailureKind::kSessionRefused: report.message = "send failed at " + account.step + ": " + detail; break;
    case FailureKind::kTemporary:
    case FailureKind::kPermanent: {
      // A failure before any recorded event reads "(last Status: none)".
      const std::string last =
          tracker.last_status() ? std::string(transport::StatusCodeName(*tracker.last_status())) : "none";
      report.message = "send failed at " + account.step + " (last Status: " + last + "): " + detail;
      break;
    }
    case FailureKind::kAfterAcceptance:
      // The status is already kOk here, so the warning flag and the message alone carry the failed
      // QUIT to the caller.
      report.warning = true;
      report.message = "the relay accepted the message, but QUIT failed: " + detail;
      break;
  }
  return report;
}

void PrintSendLines(framework::Dispatch& control, const SendOptions& options, const SendAccount& account,
                    const SendReport& outcome, std::ostream& err) {
  // Indexes start at 0: an ACount of 2 reads AttachmentPath 0 and 1, and a count of 0 prints
  // nothing.
  if (options.verbose && options.keep_attachments) {
    const int count = control.Get("ACount").AsShort();
    for (int i = 0; i < count; ++i) {
      const framework::Variant index[] = {framework::Variant::Short(static_cast<std::int16_t>(i))};
      err << "korvex: kept the staged attachment " << control.Get("AttachmentPath", index).AsString() << '\n';
    }
  }
  if (options.verbose) {
    const std::string message_id = control.Get("LastMessageId").AsString();
    if (!message_id.empty()) err << "korvex: Message-ID: " << message_id << '\n';
  }
  if (options.verbose && account.delivery_receipt_not_offered) {
    err << "korvex: the relay lists no DSN: no receipt requested\n";
  }
  // Shown without --verbose too, since the exit status gives no sign of the failed QUIT.
  if (outcome.warning) err << "korvex: warning: " << VisibleText(outcome.message) << '\n';
}

}  // namespace korvex::cli
