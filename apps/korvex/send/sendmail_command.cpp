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

#include "korvex/config/account_config.h"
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
  std::vector<Text> to(options.recipients.begin(), options.recipients.end());
  std::vector<Text> cc;
  std::vector<Text> bcc;
  if (options.recipients_from_header) {
    for (Text& address : prepared.Addresses("To")) to.push_back(std::move(address));
    cc = prepared.Addresses("Cc");
    bcc = prepared.Addresses("Bcc");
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
