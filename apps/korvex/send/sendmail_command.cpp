#include "korvex/send/sendmail_command.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <vector>

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <korvex/message/prepared_message.h>
#include <korvex/platform/file.h>
#include <korvex/platform/host_name.h>
#include <korvex/platform/host_text.h>

#include "korvex/config/account_config.h"
#include "korvex/console/event_lines.h"
#include "korvex/console/interrupt_cleanup.h"
#include "korvex/host/exit_status.h"
#include "korvex/send/send_command.h"

namespace korvex::cli {
namespace {

using platform::Text;

// Standard input as the message. Redirected from a regular file it can be
// read twice, so that a relay that lists SIZE learns the size first; a pipe
// is read once.
class StandardInputMessage final : public message::MessageInput {
 public:
  StandardInputMessage() {
#if defined(_WIN32)
    _setmode(0, _O_BINARY);
    struct _stat64 status {};
    start_ = _lseeki64(0, 0, SEEK_CUR);
    seekable_ = start_ >= 0 && _fstat64(0, &status) == 0 && (status.st_mode & _S_IFREG) != 0;
#else
    struct stat status {};
    start_ = ::lseek(0, 0, SEEK_CUR);
    seekable_ = start_ >= 0 && ::fstat(0, &status) == 0 && S_ISREG(status.st_mode);
#endif
  }
  std::size_t Read(char* buffer, std::size_t size) override {
    while (true) {
#if defined(_WIN32)
      const int got = _read(0, buffer, static_cast<unsigned>(std::min<std::size_t>(size, 1 << 30)));
#else
      const ssize_t got = ::read(0, buffer, size);
#endif
      if (got >= 0) return static_cast<std::size_t>(got);
      if (errno == EINTR) continue;
      throw platform::FileError(platform::FileErrorKind::kIo, "standard input", errno);
    }
  }
  bool CanRestart() const override { return seekable_; }
  bool Restart() override {
    if (!seekable_) return false;
#if defined(_WIN32)
    return _lseeki64(0, start_, SEEK_SET) == start_;
#else
    return ::lseek(0, start_, SEEK_SET) == start_;
#endif
  }

 private:
  long long start_ = -1;
  bool seekable_ = false;
};

std::string Joined(const std::vector<Text>& addresses) {
  std::string list;
  for (const Text& address : addresses) {
    if (!list.empty()) list += ',';
    list += address;
  }
  return list;
}

// An address the message's own header gave for the envelope goes out as
// the message holds it, never converted: beyond US-ASCII that is UTF-8 over
// SMTPUTF8 (RFC 6531), which only --smtputf8 asks for. Without it such an
// address is refused, as the control refuses one for SendMessageFile; the
// reason, or nothing when the address may go.
std::optional<std::string> HeaderAddressRefusal(const Text& address, std::string_view field, bool smtputf8) {
  if (platform::IsAsciiText(address)) return std::nullopt;
  const std::string named = "the address " + VisibleText(address) + " of the message's " + std::string(field) + " field";
  if (!platform::IsValidUtf8(address)) return named + " is not UTF-8, so no relay can take it";
  if (smtputf8) return std::nullopt;
  return named + " is beyond US-ASCII: give --smtputf8 (or \"smtputf8 on\" in the account) to send it with SMTPUTF8";
}

int Usage(std::ostream& err, const std::string& what) {
  err << "korvex sendmail: " << what << "\nTry 'korvex sendmail --help'.\n";
  return ToInt(ExitStatus::kUsage);
}

}  // namespace

bool IsSendmailName(std::string_view program) {
  const std::size_t slash = program.find_last_of("/\\");
  std::string_view name = slash == std::string_view::npos ? program : program.substr(slash + 1);
  if (name.ends_with(".exe") || name.ends_with(".EXE")) name.remove_suffix(4);
  return name == "sendmail";
}

SendOptions ResolveSendmailSettings(const SendmailOptions& options, const std::optional<std::string>& header_from) {
  SendOptions settings = options.relay;
  const Configuration config = LoadConfigurationFor(options.relay.config);
  const std::optional<std::string> sender = options.from ? options.from : header_from;
  if (const std::optional<ResolvedAccount> account = SelectAccount(config, options.account, sender)) {
    // The account's settings first, the relay's options given after them,
    // judged by send's parser as one command line; -f and -F replace the
    // account's from and from-name.
    std::vector<std::string> given = options.relay.given;
    if (options.from) given.emplace_back("from");
    if (options.name) given.emplace_back("from-name");
    std::vector<std::string> combined = AccountArguments(*account, given);
    combined.insert(combined.end(), options.relay_arguments.begin(), options.relay_arguments.end());
    try {
      settings = ParseSendOptions(combined);
    } catch (const UsageError& error) {
      throw UsageError(std::string(error.what()) + " (with the account " + account->name + ")");
    }
    settings.account = account->name;
  }
  if (options.from) {
    settings.from = *options.from;
  } else if (!settings.from && header_from) {
    settings.from = *header_from;
  }
  if (options.name) settings.from_name = *options.name;
  return settings;
}

int RunSendmailCommand(std::span<const std::string> arguments, std::ostream& out, std::ostream& err) {
  SendmailOptions options;
  SendOptions settings;
  try {
    options = ParseSendmailOptions(arguments);
    if (options.help) {
      out << SendmailHelp() << '\n' << ExitStatusHelp();
      return ToInt(ExitStatus::kOk);
    }
  } catch (const UsageError& error) {
    return Usage(err, error.what());
  }

  StandardInputMessage input;
  message::PreparedMessage prepared(input);
  std::string reason;
  try {
    if (!prepared.ReadHeader(reason)) {
      err << "korvex: sendmail: the message on standard input is refused: " << reason << '\n';
      return ToInt(ExitStatus::kDataError);
    }
  } catch (const platform::FileError& error) {
    err << "korvex: sendmail: cannot read standard input: " << std::strerror(error.os_error()) << '\n';
    return ToInt(ExitStatus::kIoError);
  }

  // The envelope: the sender as the settings resolve it (without -a and -f,
  // the message's From line is also the sender that picks the account); the
  // recipients given, and with -t those of the message's header.
  const std::vector<Text> header_from = prepared.Addresses("From");
  try {
    settings = ResolveSendmailSettings(
        options, header_from.empty() ? std::nullopt : std::optional<std::string>(header_from.front()));
  } catch (const UsageError& error) {
    return Usage(err, error.what());
  } catch (const ConfigError& error) {
    err << "korvex: " << error.what() << '\n';
    return ToInt(ExitStatus::kConfig);
  }
  if (!settings.from) return Usage(err, "no sender: give -f FROM, or a From line in the message");
  std::vector<std::pair<std::string_view, Text>> from_header;  // the envelope's addresses that the header gave
  if (!options.from && !header_from.empty() && settings.from == header_from.front()) {
    from_header.emplace_back("From", header_from.front());
  }
  std::vector<Text> to(options.recipients.begin(), options.recipients.end());
  std::vector<Text> cc;
  std::vector<Text> bcc;
  if (options.recipients_from_header) {
    for (Text& address : prepared.Addresses("To")) to.push_back(std::move(address));
    cc = prepared.Addresses("Cc");
    bcc = prepared.Addresses("Bcc");
    for (std::size_t i = options.recipients.size(); i < to.size(); ++i) from_header.emplace_back("To", to[i]);
    for (const Text& address : cc) from_header.emplace_back("Cc", address);
    for (const Text& address : bcc) from_header.emplace_back("Bcc", address);
  }
  for (const auto& [field, address] : from_header) {
    if (const std::optional<std::string> refused = HeaderAddressRefusal(address, field, settings.smtputf8)) {
      err << "korvex: sendmail: the message on standard input is refused: " << *refused << " (nothing was sent)\n";
      return ToInt(ExitStatus::kDataError);
    }
  }
  if (to.empty() && cc.empty() && bcc.empty()) {
    return Usage(err, options.recipients_from_header
                          ? "no recipient: the message names none in To, Cc or Bcc, and none is given"
                          : "no recipient: give them as arguments, or -t to take them from the message");
  }
  settings.to = Joined(to);
  if (!cc.empty()) settings.cc = Joined(cc);
  if (!bcc.empty()) settings.bcc = Joined(bcc);
  // A signed message is read twice: from a pipe its body is kept in a
  // temporary file first, here, so that an interrupt removes it as it
  // removes staged files.
  if (settings.dkim_domain && settings.dkim_selector && settings.dkim_key) {
    try {
      if (!prepared.KeepForRereading(reason)) {
        err << "korvex: sendmail: the message on standard input cannot be signed: " << reason << '\n';
        return ToInt(ExitStatus::kIoError);
      }
    } catch (const platform::FileError& error) {
      err << "korvex: sendmail: cannot keep the message for its signature: " << error.path()
          << (error.os_error() != 0 ? std::string(": ") + std::strerror(error.os_error()) : std::string()) << '\n';
      return ToInt(ExitStatus::kIoError);
    }
    if (!prepared.kept_body_path().empty()) interrupts::RecordTemporaryFile(prepared.kept_body_path());
  }
  return RunPreparedSend(settings, prepared, out, err);
}

}  // namespace korvex::cli
