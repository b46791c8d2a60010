/*
 * Turns the outcome of one SendMail into a line of key=value fields for a log file, the system log
 * or both. LogSend fills a SendLogEntry from the control's properties, the host's byte count and
 * the exit status; SendLogFields renders it, and SendLogLine adds the local time for the file. The
 * envelope and the error are read from the control at that moment, so LogSend has to run before
 * anything resets them.
 */
#include "korvex/send/send_log.h"

#if defined(_WIN32)
#include <fstream>
#else
#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#endif

#include <array>
#include <ctime>
#include <ostream>

#include "korvex/console/json_text.h"

namespace korvex::cli {
namespace {

// A value stays bare unless that would blur the line: work stays work, but an empty text or one
// with a blank, quote, backslash or equals sign goes through JsonString. Control characters do
// too, so a line feed inside a value cannot start a second line.
std::string Value(const std::string& text) {
  if (text.empty() || text.find_first_of(" \t\"\\=") != std::string::npos) return JsonString(text);
  for (const char c : text) {
    // Without the cast, bytes from 0x80 up (UTF-8 text) would be negative where char is signed and
    // count as control characters.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return JsonString(text);
  }
  return text;
}

}  // namespace

std::string SendLogFields(const SendLogEntry& entry) {
  // No account is a bare dash, unlike the quoted empty text that Value gives for other empty
  // fields.
  return "account=" + (entry.account.empty() ? std::string("-") : Value(entry.account)) +
         " relay=" + Value(entry.relay) + " port=" + std::to_string(entry.port) + " from=" + Value(entry.from) +
         " recipients=" + Value(entry.recipients) + " size=" + std::to_string(entry.size) +
         " result=" + (entry.sent ? "sent" : "failed") + " exit=" + std::to_string(entry.exit_status) +
         " errorno=" + std::to_string(entry.error_no) + " errortext=" + JsonString(entry.error_text);
}

std::string SendLogLine(const SendLogEntry& entry, std::time_t now) {
  std::tm local{};
#if defined(_WIN32)
  localtime_s(&local, &now);
#else
  localtime_r(&now, &local);
#endif
  std::array<char, 40> stamp{};
  std::strftime(stamp.data(), stamp.size(), "%Y-%m-%dT%H:%M:%S%z", &local);
  std::string time(stamp.data());
  // +0100 becomes +01:00, as ISO 8601 writes an offset beside a time.
  if (time.size() >= 5) time.insert(time.size() - 2, 1, ':');
  return time + " " + SendLogFields(entry);
}

bool AppendLogLine(const std::string& path, const std::string& line, std::string& reason) {
  const std::string whole = line + "\n";
#if defined(_WIN32)
  std::ofstream out(path, std::ios::binary | std::ios::app);
  out << whole;
  // Closing flushes the buffer, so the test of the stream below also sees a failure that shows
  // only then.
  out.close();
  if (!out) reason = "cannot be written";
  return static_cast<bool>(out);
#else
  // O_APPEND puts each write at the current end of the file, even when another process has
  // extended it; the mode 0600 counts only when the file is created.
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY, 0600);
  if (fd < 0) {
    reason = std::strerror(errno);
    return false;
  }
  // One write: lines of sends that run at the same time do not interleave.
  const ssize_t written = ::write(fd, whole.data(), whole.size());
  // Saved at once, because close may overwrite errno.
  const int write_error = errno;
  ::close(fd);
  // errno has a meaning only for a negative result; a partial write sets none and gets its own
  // text.
  if (written != static_cast<ssize_t>(whole.size())) {
    reason = written < 0 ? std::strerror(write_error) : "a short write";
    return false;
  }
  return true;
#endif
}

// The "%s" keeps percent signs in the fields from being read as a format.
bool SendToSystemLog(const SendLogEntry& entry) {
#if defined(_WIN32)
  (void)entry;
  return false;
#else
  ::openlog("korvex", LOG_PID, LOG_MAIL);
  ::syslog(entry.sent ? LOG_INFO : LOG_ERR, "%s", SendLogFields(entry).c_str());
  ::closelog();
  return true;
#endif
}

void LogSend(ControlHost& host, const SendOptions& options, ExitStatus status, std::ostream& err) {
  if (!options.log && !options.syslog) return;
  framework::Dispatch& control = host.dispatch();
  SendLogEntry entry;
  entry.account = options.account.value_or("");
  entry.relay = control.Get("SMTPServer").AsString();
  // With --server-ip the host name is empty, so the address stands in as the relay.
  if (entry.relay.empty()) entry.relay = control.Get("SmtpServerIP").AsString();
  entry.port = static_cast<std::uint16_t>(control.Get("Port").AsLong());
  entry.from = control.Get("SourceAddress").AsString();
  // Empty lists are skipped, so To and Bcc without Cc join with one comma.
  for (const char* list : {"DestinationAddress", "CCDestinationAddress", "BCCDestinationAddress"}) {
    const std::string addresses = control.Get(list).AsString();
    if (addresses.empty()) continue;
    entry.recipients += (entry.recipients.empty() ? "" : ",") + addresses;
  }
  entry.size = host.LastContentBytes();
  entry.sent = status == ExitStatus::kOk;
  entry.exit_status = ToInt(status);
  entry.error_no = control.Get("ErrorNo").AsShort();
  entry.error_text = control.Get("ErrorText").AsString();
  std::string reason;
  if (options.log && !AppendLogLine(*options.log, SendLogLine(entry, std::time(nullptr)), reason)) {
    err << "korvex: warning: cannot write the log " << *options.log << ": " << reason << '\n';
  }
  if (options.syslog) SendToSystemLog(entry);
}

}  // namespace korvex::cli
