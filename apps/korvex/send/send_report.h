#pragma once
// Why a send failed, told in one line from the control's account of it (the
// step that failed and what ErrorNo holds, in the control's words) with the
// last Status event seen, and the exit status that tells refusals, network
// failures and bad input apart: this host's own table.

#include <iosfwd>
#include <optional>
#include <string>

#include <korvex/control/send_account.h>
#include <korvex/framework/automation/dispatch.h>
#include "korvex/host/exit_status.h"
#include "korvex/send/send_options.h"
#include <korvex/transport/status_code.h>

namespace korvex::cli {

// The last Status event of one SendMail other than Progress: the report
// names it beside the step.
class SendTracker {
 public:
  void OnStatus(transport::StatusCode code);
  std::optional<transport::StatusCode> last_status() const { return last_status_; }

 private:
  std::optional<transport::StatusCode> last_status_;
};

struct SendReport {
  ExitStatus status = ExitStatus::kOk;
  // One line without a prefix, the control characters of what the relay
  // said shown escaped; empty for a clean success.
  std::string message;
  // The relay took the message and only what came after failed.
  bool warning = false;
};

// The exit status of each kind of failure.
ExitStatus ExitStatusOf(FailureKind kind);

SendReport JudgeSend(const SendAccount& account, const SendTracker& tracker);

// The lines after a send that the control ran and that did not end the
// command: with --verbose the staged attachments kept, the Message-ID and a
// receipt that the relay could not take; a warning when the relay took the
// message and only what came after failed.
void PrintSendLines(framework::Dispatch& control, const SendOptions& options, const SendAccount& account,
                    const SendReport& outcome, std::ostream& err);

}  // namespace korvex::cli
