#include "korvex/send/send_command.h"

#if !defined(_WIN32)
#include <fcntl.h>
#include <unistd.h>
#endif

#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <vector>

#include "korvex/config/account_config.h"
#include "korvex/host/control_host.h"
#include "korvex/console/event_lines.h"
#include "korvex/host/exit_status.h"
#include "korvex/console/interrupt_cleanup.h"
#include "korvex/console/json_text.h"
#include "korvex/console/password_command.h"
#include "korvex/console/password_prompt.h"
#include "korvex/console/secret_file.h"
#include <korvex/platform/secret_text.h>
#include "korvex/console/progress_bar.h"
#include "korvex/send/send_batch.h"
#include "korvex/send/send_options.h"
#include "korvex/send/send_log.h"
#include "korvex/send/send_report.h"
#include "korvex/console/user_input.h"
#include <korvex/framework/automation/automation_error.h>
#include <korvex/framework/automation/property_exchange.h>
#include "korvex/console/terminal.h"
#include <korvex/platform/ascii.h>
#include <korvex/platform/host_text.h>

namespace korvex::cli {
namespace {

using framework::AutomationError;
using framework::Variant;
using transport::StatusCode;

// Attachments smaller than this are staged and sent too fast for a bar.
constexpr std::uintmax_t kProgressBarMinimumBytes = 64 * 1024;

// A failure that ends the command with its status and one line.
struct Failure {
  ExitStatus status;
  std::string message;
};

std::string FileName(const std::string& path) { return std::filesystem::path(path).filename().string(); }

// Without blocking, even when the file has become a FIFO since its type was
// checked (Windows has no FIFOs among its files).
bool CanOpenForReading(const std::string& path) {
#if defined(_WIN32)
  return static_cast<bool>(std::ifstream(path, std::ios::binary));
#else
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return false;
  ::close(fd);
  return true;
#endif
}

ExitStatus StatusForInput(InputFile::Status status) {
  return status == InputFile::Status::kReadError ? ExitStatus::kIoError : ExitStatus::kNoInput;
}

// The control a send runs on; one that cannot be made is an internal failure.
void CreateControl(std::optional<ControlHost>& host) {
  try {
    host.emplace();
  } catch (const ControlCreationError& error) {
    throw Failure{ExitStatus::kInternal, std::string("cannot create the control: ") + error.what()};
  }
}

class SendJob {
 public:
  SendJob(const SendOptions& options, std::ostream& out, std::ostream& err,
          message::PreparedMessage* prepared = nullptr)
      : options_(options), out_(out), err_(err), prepared_(prepared) {
    if (!options_.verbose && cli::IsTerminal(cli::StandardStream::kError)) bar_.emplace(err_);
  }

  int Run() {
    try {
      if (options_.batch) return ToInt(RunBatch());
      Execute();
      return ToInt(ExitStatus::kOk);
    } catch (const Failure& failure) {
      if (bar_) bar_->End();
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
    const std::optional<std::string> body = ReadBody();
    CheckAttachmentFiles();

    std::optional<ControlHost> host;
    CreateControl(host);
    EventCallbacks callbacks;
    callbacks.on_status = [this](StatusCode code, int progress) { OnStatus(code, progress); };
    callbacks.on_response = [this](const std::string& reply) { OnResponse(reply); };
    callbacks.on_command = [this](const std::string& line) {
      if (options_.verbose) err_ << SentLine(line) << '\n';
    };
    host->Advise(&callbacks);

    // Staged files go with the command, on every way out, unless the user
    // asked to keep them.
    const AttachmentCleanup cleanup(*host);

    try {
      Fill(*host, body);
      if (options_.save_profile) SaveProfile(*host);
      if (!sending()) return;
      CheckReadyToSend(host->dispatch());
      SetPassword(*host);
      AddHeaders(host->dispatch());
      AddAttachments(*host);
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
    const std::optional<std::string> body = ReadBody();

    std::optional<ControlHost> host;
    CreateControl(host);
    EventCallbacks callbacks;
    callbacks.on_status = [this](StatusCode code, int progress) { OnStatus(code, progress); };
    callbacks.on_response = [this](const std::string& reply) { OnResponse(reply); };
    host->Advise(&callbacks);
    const AttachmentCleanup cleanup(*host);
    framework::Dispatch& control = host->dispatch();

    const SendOptions command_line = options_;
    ExitStatus first_failure = ExitStatus::kOk;
    std::size_t sent = 0;
    std::size_t failed = 0;
    try {
      Fill(*host, body);
      if (control.Get("SMTPServer").AsString().empty() && control.Get("SmtpServerIP").AsString().empty()) {
        throw Failure{ExitStatus::kUsage, "send: no relay: give --server or --server-ip (or a --profile that names one)"};
      }
      SetPassword(*host);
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
      const std::optional<std::string> body = ReadBody();
      attachment_sizes_.clear();
      CheckAttachmentFiles();
      for (const auto& [name, value] : defaults) control.Put(name, value);
      control.Call("RemoveAllHeaderData");
      Fill(host, body);
      if (!sending()) throw Failure{ExitStatus::kUsage, "no recipient: give \"to\", \"cc\" or \"bcc\""};
      CheckReadyToSend(control);
      AddHeaders(control);
      AddAttachments(host);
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

  std::optional<std::string> ReadBody() const {
    if (options_.body) return ToCrLf(*options_.body);
    if (!options_.body_file) return std::nullopt;
    const InputFile file = ReadInputFile(*options_.body_file);
    if (file.status != InputFile::Status::kOk) {
      throw Failure{StatusForInput(file.status),
                    "cannot read the body file " + DisplayName(*options_.body_file) + ": " + file.reason};
    }
    return ToCrLf(file.contents);
  }

  // The type is checked before any open: opening a FIFO for reading waits
  // for a writer, and the control refuses anything but a regular file anyway.
  void CheckAttachmentFiles() {
    for (const AttachmentOption& attachment : options_.attachments) {
      std::error_code error;
      const auto status = std::filesystem::status(attachment.path, error);
      std::string reason;
      if (!std::filesystem::exists(status)) {
        reason = "no such file";
      } else if (std::filesystem::is_directory(status)) {
        reason = "is a directory";
      } else if (!std::filesystem::is_regular_file(status)) {
        reason = "is not a regular file";
      } else if (!CanOpenForReading(attachment.path)) {
        reason = "cannot be opened";
      }
      if (!reason.empty()) throw Failure{ExitStatus::kNoInput, "cannot attach " + attachment.path + ": " + reason};
      const std::uintmax_t size = std::filesystem::file_size(attachment.path, error);
      attachment_sizes_.push_back(error ? 0 : size);
    }
  }

  void Fill(ControlHost& host, const std::optional<std::string>& body) {
    framework::Dispatch& control = host.dispatch();
    if (options_.profile) LoadProfile(host);
    const auto put = [&control](const char* name, const std::optional<std::string>& value) {
      if (value) control.Put(name, Variant::String(*value));
    };
    put("SMTPServer", options_.server);
    if (options_.server_ip) {
      // A numeric address counts only while SMTPServer is empty.
      control.Put("SMTPServer", Variant::String(""));
      control.Put("SmtpServerIP", Variant::String(*options_.server_ip));
    }
    put("Domain", options_.domain);
    put("SourceAddress", options_.from);
    put("SourceName", options_.from_name);
    put("DestinationAddress", options_.to);
    put("CCDestinationAddress", options_.cc);
    put("BCCDestinationAddress", options_.bcc);
    put("ReplyTo", options_.reply_to);
    put("SourceMailer", options_.mailer);
    put("Subject", options_.subject);
    put("MailData", body);
    if (options_.keep_attachments) control.Put("fDontRemove", Variant::Bool(true));
    if (options_.html) {
      control.Put("Xtype", Variant::String("text"));
      control.Put("Xsubtype", Variant::String("html"));
    }
    if (options_.return_receipt) control.Put("ReturnReceipt", Variant::Bool(true));
    if (options_.delivery_receipt) control.Put("DeliveryReceipt", Variant::Bool(true));
    if (options_.port) control.Put("Port", Variant::Long(*options_.port));
    if (options_.security) control.Put("Security", Variant::Short(*options_.security));
    put("UserName", options_.user);
    put("AuthMethod", options_.auth);
    put("TlsCaFile", options_.ca_file);
    put("OAuthTokenUrl", options_.oauth_token_url);
    put("OAuthClientId", options_.oauth_client_id);
    put("OAuthScope", options_.oauth_scope);
    if (options_.address_family) control.Put("AddressFamily", Variant::Short(*options_.address_family));
    if (options_.smtputf8) control.Put("Smtputf8", Variant::Bool(true));
    put("DkimDomain", options_.dkim_domain);
    put("DkimSelector", options_.dkim_selector);
    put("DkimKeyFile", options_.dkim_key);
  }

  // The password goes to the control only when it will authenticate, and
  // only through a file, a variable or the terminal: an argument would show
  // in the process list and the shell's history.
  void SetPassword(ControlHost& host) {
    framework::Dispatch& control = host.dispatch();
    const std::string user = control.Get("UserName").AsString();
    const bool password_given = options_.password_file || options_.password_env || options_.password_command;
    if (user.empty()) {
      if (password_given) throw Failure{ExitStatus::kUsage, "send: a password without --user"};
      if (options_.oauth_refresh_token_file) {
        throw Failure{ExitStatus::kUsage, "send: --oauth-refresh-token-file without --user"};
      }
      return;
    }
    if (control.Get("Security").AsShort() == 0) {
      throw Failure{ExitStatus::kUsage, "send: --user needs --starttls or --tls: credentials never travel unencrypted"};
    }
    // From here on the process holds the password: no core dump may show it.
    KeepSecretsOutOfCoreDumps();
    if (options_.oauth_refresh_token_file) {
      SetOAuthSecrets(host);
      return;
    }
    std::string password;
    if (options_.password_file) {
      password = ReadSecretFile(*options_.password_file, "password file");
    } else if (options_.password_env) {
      const char* value = std::getenv(options_.password_env->c_str());
      if (value == nullptr) {
        throw Failure{ExitStatus::kUsage, "send: the variable " + *options_.password_env + " is not set"};
      }
      password = value;
    } else if (options_.password_command) {
      PasswordCommandResult got = RunPasswordCommand(*options_.password_command);
      if (got.status != PasswordCommandResult::Status::kOk) {
        platform::WipeText(got.secret);
        throw Failure{ExitStatus::kNoPermission, "send: the password command " + got.reason};
      }
      password = std::move(got.secret);
      platform::WipeText(got.secret);
    } else {
      std::optional<std::string> typed = ReadPasswordWithoutEcho("Password for " + user + ": ");
      if (!typed) {
        throw Failure{ExitStatus::kUsage, "send: no password for " + user +
                                              ": give --password-file, --password-env or --password-command "
                                              "(standard input "
                                              "is no terminal to ask on)"};
      }
      password = std::move(*typed);
      platform::WipeText(*typed);
    }
    host.SetPassword(password);
    platform::WipeText(password);
  }

  // The first line of a secret's file; `what` names the file in messages.
  std::string ReadSecretFile(const std::string& path, const char* what) {
    SecretLine secret = ReadSecretLine(path);
    InputFile& file = secret.file;
    if (file.status != InputFile::Status::kOk) {
      throw Failure{StatusForInput(file.status),
                    std::string("cannot read the ") + what + " " + DisplayName(path) + ": " + file.reason};
    }
    // As ssh and msmtp users expect: a secret that others can read is no secret.
    if (secret.others_can_read) {
      err_ << "korvex: warning: the " << what << " " << path << " can be read by others: chmod 600 it\n";
    }
    std::string contents = file.contents;
    platform::WipeText(file.contents);
    return contents;
  }

  // The control gets the access token itself, from the refresh token.
  void SetOAuthSecrets(ControlHost& host) {
    const std::string& path = *options_.oauth_refresh_token_file;
    std::string token = ReadSecretFile(path, "refresh token file");
    if (token.empty()) {
      throw Failure{ExitStatus::kDataError, "the refresh token file " + path + " holds no token on its first line"};
    }
    // A rotated token that cannot be stored would be lost with the old one
    // spent: korvex finds out before it asks for one.
    std::string reason;
    if (!CanReplaceSecretFile(path, reason)) {
      platform::WipeText(token);
      throw Failure{ExitStatus::kIoError, "cannot write a rotated refresh token back to " + path + ": " + reason};
    }
    host.SetOAuthRefreshToken(token);
    platform::WipeText(token);
    if (options_.oauth_client_secret_file) {
      std::string secret = ReadSecretFile(*options_.oauth_client_secret_file, "client secret file");
      host.SetOAuthClientSecret(secret);
      platform::WipeText(secret);
    }
  }

  // After every send that reached the endpoint: a refresh token that it
  // rotated replaces the file's, since the one in the file may be spent.
  // False when it could not be written, with the line already printed.
  bool StoreRotatedRefreshToken(ControlHost& host) {
    if (!options_.oauth_refresh_token_file) return true;
    std::string rotated = host.TakeRefreshToken();
    if (rotated.empty()) return true;
    const std::string& path = *options_.oauth_refresh_token_file;
    std::string reason;
    const bool written = ReplaceSecretFile(path, rotated, reason);
    platform::WipeText(rotated);
    if (!written) {
      err_ << "korvex: the token endpoint rotated the refresh token, but it could not be written to " << path << ": "
           << reason << "; the token in the file may no longer work\n";
      return false;
    }
    if (options_.verbose) err_ << "korvex: the token endpoint rotated the refresh token: written to " << path << '\n';
    return true;
  }

  void LoadProfile(ControlHost& host) {
    const InputFile file = ReadInputFile(*options_.profile);
    if (file.status != InputFile::Status::kOk) {
      throw Failure{StatusForInput(file.status),
                    "cannot read the profile " + DisplayName(*options_.profile) + ": " + file.reason};
    }
    std::istringstream in(file.contents);
    try {
      host.LoadProperties(in);
    } catch (const framework::PropertySetFormatError& error) {
      throw Failure{ExitStatus::kDataError,
                    DisplayName(*options_.profile) + " holds no Korvex profile: " + error.what()};
    }
  }

  void SaveProfile(ControlHost& host) {
    std::ofstream out(*options_.save_profile, std::ios::binary | std::ios::trunc);
    if (out) host.SaveProperties(out);
    out.close();
    if (!out) throw Failure{ExitStatus::kIoError, "cannot write the profile " + *options_.save_profile};
  }

  // What only this host asks for; the control refuses the texts that may
  // not go into a command when it is told to send, and names the property.
  void CheckReadyToSend(framework::Dispatch& control) {
    if (control.Get("SMTPServer").AsString().empty() && control.Get("SmtpServerIP").AsString().empty()) {
      throw Failure{ExitStatus::kUsage, "send: no relay: give --server or --server-ip (or a --profile that names one)"};
    }
    if (control.Get("SourceAddress").AsString().empty()) {
      throw Failure{ExitStatus::kUsage, "send: no sender: give --from (or a --profile that holds one)"};
    }
    if (control.Get("Domain").AsString().empty()) control.Put("Domain", Variant::String("localhost"));
  }

  void AddHeaders(framework::Dispatch& control) {
    for (const std::string& header : options_.headers) {
      try {
        control.Put("HeaderData", control.Get("HCount"), Variant::String(header));
      } catch (const AutomationError& error) {
        throw Failure{ExitStatus::kDataError, "--header " + JsonString(header) + " refused: " + error.description()};
      }
    }
  }

  void AddAttachments(ControlHost& host) {
    framework::Dispatch& control = host.dispatch();
    for (std::size_t i = 0; i < options_.attachments.size(); ++i) {
      const AttachmentOption& attachment = options_.attachments[i];
      staging_ = i;
      Variant added;
      try {
        const Variant arguments[] = {Variant::String(attachment.path), Variant::Short(attachment.type)};
        added = control.Call("AddAttachment", arguments);
      } catch (const AutomationError& error) {
        interrupts::RecordListed(host.StagedFiles(), options_.keep_attachments);
        throw Failure{ExitStatus::kIoError, "staging " + attachment.path + " failed: " + error.description() + " (" +
                                                platform::HexCode(error.code()) + ")"};
      }
      interrupts::RecordListed(host.StagedFiles(), options_.keep_attachments);
      if (!added.AsBool()) {
        throw Failure{ExitStatus::kIoError, "cannot stage " + attachment.path +
                                                ": it cannot be opened for reading alone (in use?), or the "
                                                "temporary directory cannot be written"};
      }
      if (!attachment.media_type.empty()) {
        try {
          const auto last = static_cast<std::int16_t>(control.Get("ACount").AsShort() - 1);
          control.Put("AttachmentMediaType", Variant::Short(last), Variant::String(attachment.media_type));
        } catch (const AutomationError& error) {
          throw Failure{ExitStatus::kDataError, "--attach " + attachment.path + ";type=" + attachment.media_type +
                                                    " refused: " + error.description()};
        }
      }
    }
    staging_.reset();
  }

  void Send(ControlHost& host) {
    framework::Dispatch& control = host.dispatch();
    tracker_ = SendTracker{};
    // Set here, after a profile was saved: what korvex always does is no
    // property of the profile.
    if (!options_.no_message_id) control.Put("GenerateMessageId", Variant::Bool(true));
    // The lines sent come from the control itself.
    if (options_.verbose) control.Put("TraceCommands", Variant::Bool(true));
    // The modern message always carries a Message-ID: one sent without it
    // is the classic one.
    if (!options_.classic && !options_.no_message_id) control.Put("MessageStyle", Variant::Short(1));
    in_send_ = true;
    try {
      if (prepared_ != nullptr) {
        host.SendPreparedMessage(*prepared_);
      } else {
        control.Call("SendMail");
      }
    } catch (const AutomationError& error) {
      in_send_ = false;
      StoreRotatedRefreshToken(host);
      const Failure failure{ExitStatus::kIoError, "send failed at sending the message: " + error.description() + " (" +
                                                      platform::HexCode(error.code()) + ")"};
      Log(host, failure.status);
      throw failure;
    }
    in_send_ = false;
    if (bar_) bar_->End();
    const bool token_stored = StoreRotatedRefreshToken(host);
    const SendAccount& account = host.LastSendAccount();
    const SendReport outcome = JudgeSend(account, tracker_);
    if (account.kind == FailureKind::kUnreadableKey) throw Failure{outcome.status, outcome.message};
    Log(host, outcome.warning ? ExitStatus::kOk : outcome.status);
    if (options_.verbose && options_.keep_attachments) ReportKeptAttachments(control);
    if (options_.verbose) {
      const std::string message_id = control.Get("LastMessageId").AsString();
      if (!message_id.empty()) err_ << "korvex: Message-ID: " << message_id << '\n';
    }
    if (options_.verbose && account.delivery_receipt_not_offered) {
      err_ << "korvex: the relay lists no DSN: no receipt requested\n";
    }
    if (outcome.warning) err_ << "korvex: warning: " << VisibleText(outcome.message) << '\n';
    if (!outcome.warning && outcome.status != ExitStatus::kOk) throw Failure{outcome.status, outcome.message};
    if (!token_stored) throw Failure{ExitStatus::kIoError, "the message was sent, but the rotated refresh token was not stored (see above)"};
  }

  // --log and --syslog: one line for the SendMail that ran.
  void Log(ControlHost& host, ExitStatus status) {
    if (!options_.log && !options_.syslog) return;
    framework::Dispatch& control = host.dispatch();
    SendLogEntry entry;
    entry.account = options_.account.value_or("");
    entry.relay = control.Get("SMTPServer").AsString();
    if (entry.relay.empty()) entry.relay = control.Get("SmtpServerIP").AsString();
    entry.port = static_cast<std::uint16_t>(control.Get("Port").AsLong());
    entry.from = control.Get("SourceAddress").AsString();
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
    if (options_.log && !AppendLogLine(*options_.log, SendLogLine(entry, std::time(nullptr)), reason)) {
      err_ << "korvex: warning: cannot write the log " << *options_.log << ": " << reason << '\n';
    }
    if (options_.syslog) SendToSystemLog(entry);
  }

  void ReportKeptAttachments(framework::Dispatch& control) {
    const int count = control.Get("ACount").AsShort();
    for (int i = 0; i < count; ++i) {
      const Variant index[] = {Variant::Short(static_cast<std::int16_t>(i))};
      err_ << "korvex: kept the staged attachment " << control.Get("AttachmentPath", index).AsString() << '\n';
    }
  }

  void OnStatus(StatusCode code, int progress) {
    if (code == StatusCode::kEncodeEnd) interrupts::RecordStagingInProgress();
    if (in_send_) tracker_.OnStatus(code);
    if (options_.verbose) {
      if (code != StatusCode::kProgress || options_.verbosity > 1) err_ << StatusLine(code, progress) << '\n';
      return;
    }
    if (!bar_) return;
    switch (code) {
      case StatusCode::kEncodeBegin:
        if (staging_ && attachment_sizes_[*staging_] >= kProgressBarMinimumBytes) {
          bar_->Begin("Staging " + FileName(options_.attachments[*staging_].path));
        }
        break;
      case StatusCode::kAttachmentBegin: {
        const std::size_t index = progress > 0 ? static_cast<std::size_t>(progress - 1) : 0;
        if (index < attachment_sizes_.size() && attachment_sizes_[index] >= kProgressBarMinimumBytes) {
          bar_->Begin("Sending " + FileName(options_.attachments[index].path));
        }
        break;
      }
      case StatusCode::kEncodeEnd:
      case StatusCode::kAttachmentEnd: bar_->End(); break;
      case StatusCode::kProgress: bar_->Update(progress); break;
      default: break;
    }
  }

  void OnResponse(const std::string& reply) {
    if (!options_.verbose) return;
    for (const std::string& line : ReceivedLines(reply)) err_ << line << '\n';
  }

  // The options of the message being sent: in a batch, those of its line.
  SendOptions options_;
  std::ostream& out_;
  std::ostream& err_;
  message::PreparedMessage* prepared_;  // nullptr: the message composed from the options
  std::optional<ProgressBar> bar_;
  std::vector<std::uintmax_t> attachment_sizes_;
  std::optional<std::size_t> staging_;
  SendTracker tracker_;
  bool in_send_ = false;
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
