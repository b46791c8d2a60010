#pragma once
// Why a send failed, told in one line: the step of the dialogue that failed
// (from the control's outcome of the send), the last Status event seen,
// ErrorNo and its meaning (the Windows Sockets error's name and text, or the
// relay's reply), and the exit status that tells refusals, network failures
// and bad input apart.

#include <cstdint>
#include <optional>
#include <string>

#include <korvex/control/korvex_ctrl.h>
#include "korvex/host/exit_status.h"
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

// What the send was given, to name the step that failed.
struct SendSettings {
  std::string relay;  // host name or address
  std::string domain;
  std::string from;
  std::string to;
  std::string cc;
  std::string bcc;
  std::uint16_t port = 25;
};

struct SendReport {
  ExitStatus status = ExitStatus::kOk;
  // One line without a prefix; empty for a clean success.
  std::string message;
  // The relay took the message and only what came after failed.
  bool warning = false;
};

SendReport JudgeSend(const korvex::SendOutcome& outcome, const SendTracker& tracker, const SendSettings& settings);

// "ErrorNo 10061 WSAECONNREFUSED (Connection refused)", or the reply.
std::string DescribeErrorNo(int error_no, const std::string& last_response);

}  // namespace korvex::cli
