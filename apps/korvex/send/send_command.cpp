#include "korvex/send/send_command.h"

#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <vector>

#include "korvex/config/account_config.h"
#include "korvex/console/event_lines.h"
#include "korvex/host/control_host.h"
#include "korvex/host/exit_status.h"
#include "korvex/send/send_batch.h"
#include "korvex/send/send_credentials.h"
#include "korvex/send/send_failure.h"
#include "korvex/send/send_log.h"
#include "korvex/send/send_options.h"
#include "korvex/send/send_progress.h"
#include "korvex/send/send_report.h"
#include "korvex/send/send_setup.h"
#include "korvex/send/send_write_back.h"
#include <korvex/framework/automation/automation_error.h>
#include <korvex/platform/ascii.h>

namespace korvex::cli {
namespace {

using framework::AutomationError;
using framework::Variant;

// One run of `korvex send`: the pieces in order, each failure ending it
// with its line and status. The set-up, the credentials, the progress, the
// report and the write-backs are pieces of their own; the job runs the send
// and, with --batch, one send a line on one kept session.
class SendJob {
 public:
  SendJob(const SendOptions& options, std::ostream& out, std::ostream& err,
          message::PreparedMessage* prepared = nullptr)
      : options_(options), out_(out), err_(err), prepared_(prepared), progress_(options_, err_) {}

  int Run() {
    try {
      if (options_.batch) return ToInt(RunBatch());
      Execute();
      return ToInt(ExitStatus::kOk);
    } catch (const Failure& failure) {
      progress_.EndBar();
      // Every failure line may quote what the relay sent: nothing of it
      // reaches the terminal as a control character.
      err_ << "korvex: " << VisibleText(failure.message) << '\n';
      return ToInt(failure.status);
    }
  }

 private:
  bool sending() const {
    return !options_.to.value_or("").empty() || !options_.cc.value_or("").empty() || !options_.bcc.value_or("").empty();
  }

  void Execute() {
    if (!sending() && !options_.save_profile) {
      throw Failure{ExitStatus::kUsage, "send: no recipient: give --to, --cc or --bcc (see korvex send --help)"};
    }
    const std::optional<std::string> body = ReadBody(options_);
    progress_.attachment_sizes() = CheckAttachmentFiles(options_);

    std::optional<ControlHost> host;
    CreateControl(host);
    EventCallbacks callbacks;
    progress_.Listen(callbacks, true);
    host->Advise(&callbacks);

    // Staged files go with the command, on every way out, unless the user
    // asked to keep them.
    const AttachmentCleanup cleanup(*host);

    try {
      FillControl(*host, options_, body);
      if (options_.save_profile) SaveProfile(*host, *options_.save_profile);
      if (!sending()) return;
      CheckReadyToSend(host->dispatch());
      GiveCredentials(*host, options_, err_);
      AddHeaders(host->dispatch(), options_);
      AddAttachments(*host, options_, progress_.staging());
      Send(*host);
    } catch (const AutomationError& error) {
      throw Failure{ExitStatus::kInternal,
                    "the control raised " + platform::HexCode(error.code()) + " " + error.description()};
    }
  }

  // --- A batch: one control, one kept and pipelined session, one message a
  // line, each reported in a line of its own ---

  ExitStatus RunBatch() {
    try {
      CheckBatchOptions(options_);
    } catch (const UsageError& error) {
      throw Failure{ExitStatus::kUsage, std::string("send: ") + error.what()};
    }
    std::ifstream file;
    std::istream* in = &std::cin;
    if (*options_.batch != "-") {
      std::error_code error;
      if (std::filesystem::is_directory(*options_.batch, error)) {
        throw Failure{ExitStatus::kNoInput, "cannot read the batch file " + *options_.batch + ": is a directory"};
      }
      file.open(*options_.batch, std::ios::binary);
      if (!file) throw Failure{ExitStatus::kNoInput, "cannot read the batch file " + *options_.batch};
      in = &file;
    }
    const std::optional<std::string> body = ReadBody(options_);

    std::optional<ControlHost> host;
    CreateControl(host);
    EventCallbacks callbacks;
    progress_.Listen(callbacks, false);
    host->Advise(&callbacks);
    const AttachmentCleanup cleanup(*host);
    framework::Dispatch& control = host->dispatch();

    const SendOptions command_line = options_;
    ExitStatus first_failure = ExitStatus::kOk;
    std::size_t sent = 0;
    std::size_t failed = 0;
    try {
      FillControl(*host, options_, body);
      if (control.Get("SMTPServer").AsString().empty() && control.Get("SmtpServerIP").AsString().empty()) {
        throw Failure{ExitStatus::kUsage, "send: no relay: give --server or --server-ip (or a --profile that names one)"};
      }
      GiveCredentials(*host, options_, err_);
      // What every line starts from: the command line's message, and the
      // profile's.
      std::vector<std::pair<const char*, Variant>> defaults;
      for (const char* name : kMessageProperties) defaults.emplace_back(name, control.Get(name));
      control.Put("KeepConnection", Variant::Bool(true));
      control.Put("Pipelining", Variant::Bool(true));

      std::optional<BatchResult> stopped;  // the session could not be opened: the rest stays unsent
      std::string text;
      for (std::size_t number = 1; std::getline(*in, text); ++number) {
        if (!text.empty() && text.back() == '\r') text.pop_back();
        if (text.find_first_not_of(" \t") == std::string::npos) continue;
        BatchResult result;
        if (stopped) {
          result = *stopped;
        } else {
          result = SendBatchLine(*host, command_line, defaults, text);
          if (!result.sent && SessionCouldNotBeOpened(host->LastSendAccount())) {
            stopped = result;
            stopped->error = "not sent: the session could not be opened (" + result.error + ")";
            stopped->error_no = 0;
          }
        }
        result.line = number;
        if (result.sent) {
          ++sent;
        } else {
          ++failed;
          if (first_failure == ExitStatus::kOk) first_failure = result.status;
        }
        out_ << BatchResultLine(result) << std::endl;
      }
      control.Call("Disconnect");
    } catch (const AutomationError& error) {
      throw Failure{ExitStatus::kInternal,
                    "the control raised " + platform::HexCode(error.code()) + " " + error.description()};
    }
    if (in->bad()) throw Failure{ExitStatus::kIoError, "reading the batch file " + DisplayName(*options_.batch) + " failed"};
    if (failed != 0) {
      err_ << "korvex: " << sent << " of " << sent + failed << " messages sent\n";
    }
    return first_failure;
  }

  // One line of a batch: its message from the line and the command line,
  // sent on the kept session.
  BatchResult SendBatchLine(ControlHost& host, const SendOptions& command_line,
                            const std::vector<std::pair<const char*, Variant>>& defaults, const std::string& text) {
    framework::Dispatch& control = host.dispatch();
    BatchResult result;
    attempted_ = false;
    try {
      try {
        options_ = MergeBatchLine(command_line, ParseBatchLine(text));
      } catch (const UsageError& error) {
        throw Failure{ExitStatus::kDataError, error.what()};
      }
      const std::optional<std::string> body = ReadBody(options_);
      progress_.attachment_sizes() = CheckAttachmentFiles(options_);
      for (const auto& [name, value] : defaults) control.Put(name, value);
      control.Call("RemoveAllHeaderData");
      FillControl(host, options_, body);
      if (!sending()) throw Failure{ExitStatus::kUsage, "no recipient: give \"to\", \"cc\" or \"bcc\""};
      CheckReadyToSend(control);
      AddHeaders(control, options_);
      AddAttachments(host, options_, progress_.staging());
      attempted_ = true;
      Send(host);
      result.sent = true;
      result.message_id = control.Get("LastMessageId").AsString();
    } catch (const Failure& failure) {
      result.status = failure.status;
      result.error = failure.message;
      if (attempted_) result.error_no = control.Get("ErrorNo").AsShort();
    } catch (const AutomationError& error) {
      result.status = ExitStatus::kDataError;
      result.error = "the control raised " + platform::HexCode(error.code()) + " " + error.description();
    }
    // A send that failed before the message was written leaves its
    // attachments listed; the next line's must not join them.
    host.RemoveLeftoverAttachments();
    return result;
  }

  // A failure to connect, greet, secure or log in, found by a send on a new
  // session: the next line would meet the same.
  bool SessionCouldNotBeOpened(const SendAccount& account) const { return attempted_ && account.session_not_opened; }

  // The message properties that a batch line may set, restored before each.
  static constexpr const char* kMessageProperties[] = {
      "SourceAddress", "SourceName",   "DestinationAddress", "CCDestinationAddress", "BCCDestinationAddress",
      "ReplyTo",       "SourceMailer", "Subject",            "MailData",             "Xtype",
      "Xsubtype",      "DkimDomain",   "DkimSelector",       "DkimKeyFile",          "ReturnReceipt",
      "DeliveryReceipt", "Smtputf8",   "GenerateMessageId"};

  // The send itself, then its report, its log line and the token written
  // back.
  void Send(ControlHost& host) {
    framework::Dispatch& control = host.dispatch();
    SetSendFlags(control, options_);
    progress_.BeginSend();
    try {
      if (prepared_ != nullptr) {
        host.SendPreparedMessage(*prepared_);
      } else {
        control.Call("SendMail");
      }
    } catch (const AutomationError& error) {
      progress_.EndSend();
      StoreRotatedRefreshToken(host, options_, err_);
      const Failure failure{ExitStatus::kIoError, "send failed at sending the message: " + error.description() + " (" +
                                                      platform::HexCode(error.code()) + ")"};
      LogSend(host, options_, failure.status, err_);
      throw failure;
    }
    progress_.EndSend();
    progress_.EndBar();
    const bool token_stored = StoreRotatedRefreshToken(host, options_, err_);
    const SendAccount& account = host.LastSendAccount();
    const SendReport outcome = JudgeSend(account, progress_.tracker());
    if (account.kind == FailureKind::kUnreadableKey) throw Failure{outcome.status, outcome.message};
    LogSend(host, options_, outcome.warning ? ExitStatus::kOk : outcome.status, err_);
    PrintSendLines(control, options_, account, outcome, err_);
    if (!outcome.warning && outcome.status != ExitStatus::kOk) throw Failure{outcome.status, outcome.message};
    if (!token_stored) throw Failure{ExitStatus::kIoError, "the message was sent, but the rotated refresh token was not stored (see above)"};
  }

  // The options of the message being sent: in a batch, those of its line.
  SendOptions options_;
  std::ostream& out_;
  std::ostream& err_;
  message::PreparedMessage* prepared_;  // nullptr: the message composed from the options
  SendProgress progress_;
  bool attempted_ = false;  // a batch line reached SendMail
};

}  // namespace

int RunSendCommand(std::span<const std::string> arguments, std::ostream& out, std::ostream& err) {
  SendOptions options;
  try {
    options = ParseSendOptions(arguments);
  } catch (const UsageError& error) {
    err << "korvex send: " << error.what() << "\nTry 'korvex send --help'.\n";
    return ToInt(ExitStatus::kUsage);
  }
  if (options.help) {
    out << SendHelp() << '\n' << ExitStatusHelp();
    return ToInt(ExitStatus::kOk);
  }
  // The account's settings come first, so that every option given on the
  // command line replaces them, and are judged by the same parser.
  try {
    const Configuration config = LoadConfigurationFor(options.config);
    if (const std::optional<ResolvedAccount> account = SelectAccount(config, options.account, options.from)) {
      std::vector<std::string> combined = AccountArguments(*account, options.given);
      combined.insert(combined.end(), arguments.begin(), arguments.end());
      try {
        options = ParseSendOptions(combined);
      } catch (const UsageError& error) {
        err << "korvex send: " << error.what() << " (with the account " << account->name << ")\n";
        return ToInt(ExitStatus::kUsage);
      }
      options.account = account->name;
    }
  } catch (const ConfigError& error) {
    err << "korvex: " << error.what() << '\n';
    return ToInt(ExitStatus::kConfig);
  }
  return SendJob(options, out, err).Run();
}

int RunPreparedSend(const SendOptions& options, message::PreparedMessage& prepared, std::ostream& out,
                    std::ostream& err) {
  return SendJob(options, out, err, &prepared).Run();
}

}  // namespace korvex::cli
