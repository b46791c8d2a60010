#pragma once
// The log of sends that --log and --syslog keep: one line per SendMail, as
// mail administrators read a mailer's log, with the time, the account, the
// relay, the envelope, the size, the result and ErrorText:
//
//   2026-12-26T04:44:44+00:00 account=work relay=smtp.example.org port=587
//   from=alice@example.org recipients=bob@example.org,carol@example.org
//   size=1832 result=sent exit=0 errorno=0 errortext=""
//
// (one line). A value with a blank, a quote or nothing in it is quoted as
// JSON quotes it; no secret is ever part of it.

#include <cstdint>
#include <ctime>
#include <iosfwd>
#include <string>

#include "korvex/host/control_host.h"
#include "korvex/host/exit_status.h"
#include "korvex/send/send_options.h"

namespace korvex::cli {

struct SendLogEntry {
  std::string account;  // empty: none
  std::string relay;
  std::uint16_t port = 25;
  std::string from;
  std::string recipients;  // To, Cc and Bcc, comma-separated: the envelope
  std::uint64_t size = 0;  // the content's bytes as sent
  bool sent = false;
  int exit_status = 0;
  int error_no = 0;
  std::string error_text;
};

// The line without its time (syslog adds its own) ...
std::string SendLogFields(const SendLogEntry& entry);
// ... and with the local time in front, in ISO 8601 with the offset.
std::string SendLogLine(const SendLogEntry& entry, std::time_t now);

// Appends `line` and a line end to the file at `path` in one write, creating
// it readable by the user alone; false with a reason when it cannot.
bool AppendLogLine(const std::string& path, const std::string& line, std::string& reason);

// Sends the fields to the system log (facility mail, "korvex"): info for a
// sent message, err for a failed one. False where there is no system log.
bool SendToSystemLog(const SendLogEntry& entry);

// --log and --syslog: one line for the SendMail that ran, from the control
// as it stands after it; a log that cannot be written is a warning on `err`.
void LogSend(ControlHost& host, const SendOptions& options, ExitStatus status, std::ostream& err);

}  // namespace korvex::cli
