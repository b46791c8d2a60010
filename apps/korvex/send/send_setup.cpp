/*
 * Takes a send from parsed options to a control that is ready to run it. ReadBody and
 * CheckAttachmentFiles touch only files and need no control. FillControl then loads the profile
 * and lays the options over it, and CheckReadyToSend looks at the combined result, so it has to
 * come after. AddHeaders and AddAttachments append to the control's lists, and SetSendFlags adds
 * the last switches. Errors caught on the way become a Failure that carries the exit status and
 * the line to show.
 */
#include "korvex/send/send_setup.h"

#if !defined(_WIN32)
#include <fcntl.h>
#include <unistd.h>
#endif

#include <filesystem>
#include <fstream>
#include <sstream>

#include "korvex/console/interrupt_cleanup.h"
#include "korvex/console/json_text.h"
#include "korvex/console/user_input.h"
#include "korvex/send/send_failure.h"
#include <korvex/framework/automation/automation_error.h>
#include <korvex/framework/automation/property_exchange.h>
#include <korvex/platform/ascii.h>

namespace korvex::cli {
namespace {

using framework::AutomationError;
using framework::Variant;

// Without blocking, even when the file has become a FIFO since its type was
// checked (Windows has no FIFOs among its files).
bool CanOpenForReading(const std::string& path) {
#if defined(_WIN32)
  return static_cast<bool>(std::ifstream(path, std::ios::binary));
#else
  // O_NOCTTY keeps a terminal opened here from becoming the controlling one, and O_CLOEXEC keeps
  // the descriptor out of a program started meanwhile.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return false;
  ::close(fd);
  return true;
#endif
}

// The file is read whole before the control sees it, which keeps two failures apart: an unreadable
// file gets the status for its input error, while readable contents in the wrong format give
// kDataError.
void LoadProfile(ControlHost& host, const std::string& profile) {
  const InputFile file = ReadInputFile(profile);
  if (file.status != InputFile::Status::kOk) {
    throw Failure{StatusForInput(file.status), "cannot read the profile " + DisplayName(profile) + ": " + file.reason};
  }
  std::istringstream in(file.contents);
  try {
    host.LoadProperties(in);
  } catch (const framework::PropertySetFormatError& error) {
    throw Failure{ExitStatus::kDataError, DisplayName(profile) + " holds no Korvex profile: " + error.what()};
  }
}

}  // namespace

void CreateControl(std::optional<ControlHost>& host) {
  try {
    // emplace destroys a control already held before it builds the new one, and host is left empty
    // when the constructor throws.
    host.emplace();
  } catch (const ControlCreationError& error) {
    throw Failure{ExitStatus::kInternal, std::string("cannot create the control: ") + error.what()};
  }
}

// A body given as text wins over a body file. The result is nothing only when neither option is
// present; an empty --body still yields a value, so FillControl writes MailData instead of leaving
// what the profile loaded.
std::optional<std::string> ReadBody(const SendOptions& options) {
  if (options.body) return ToCrLf(*options.body);
  if (!options.body_file) return std::nullopt;
  const InputFile file = ReadInputFile(*options.body_file);
  if (file.status != InputFile::Status::kOk) {
    throw Failure{StatusForInput(file.status),
                  "cannot read the body file " + DisplayName(*options.body_file) + ": " + file.reason};
  }
  return ToCrLf(file.contents);
}

// The type is checked before any open: opening a FIFO for reading waits
// for a writer, and the control refuses anything but a regular file anyway.
std::vector<std::uintmax_t> CheckAttachmentFiles(const SendOptions& options) {
  std::vector<std::uintmax_t> sizes;
  for (const AttachmentOption& attachment : options.attachments) {
    std::error_code error;
    // With an error_code, status reports a failure through its result instead of throwing, so the
    // reason can be worded below.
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
    // Storing 0 for an unknown size keeps sizes parallel to options.attachments, which
    // SendProgress indexes with the same number. Such a file stays below the bar's minimum.
    sizes.push_back(error ? 0 : size);
  }
  return sizes;
}

void FillControl(ControlHost& host, const SendOptions& options, const std::optional<std::string>& body) {
  framework::Dispatch& control = host.dispatch();
  // Loaded first so that the options below override it: a profile's Subject stays unless --subject
  // is given.
  if (options.profile) LoadProfile(host, *options.profile);
  // An absent option writes nothing and so leaves the profile's value. One given as an empty
  // string is written and clears it.
  const auto put = [&control](const char* name, const std::optional<std::string>& value) {
    if (value) control.Put(name, Variant::String(*value));
  };
  put("SMTPServer", options.server);
  if (options.server_ip) {
    // A numeric address counts only while SMTPServer is empty.
    control.Put("SMTPServer", Variant::String(""));
    control.Put("SmtpServerIP", Variant::String(*options.server_ip));
  }
  put("Domain", options.domain);
  put("SourceAddress", options.from);
  put("SourceName", options.from_name);
  put("DestinationAddress", options.to);
  put("CCDestinationAddress", options.cc);
  put("BCCDestinationAddress", options.bcc);
  put("ReplyTo", options.reply_to);
  put("SourceMailer", options.mailer);
  put("Subject", options.subject);
  put("MailData", body);
  // The switches are written only when set. Leaving one out does not put False, so a True from the
  // profile remains.
  if (options.keep_attachments) control.Put("fDontRemove", Variant::Bool(true));
  if (options.html) {
    control.Put("Xtype", Variant::String("text"));
    control.Put("Xsubtype", Variant::String("html"));
  }
  if (options.return_receipt) control.Put("ReturnReceipt", Variant::Bool(true));
  if (options.delivery_receipt) control.Put("DeliveryReceipt", Variant::Bool(true));
  // Put as a Long because a port can exceed the signed 16-bit limit of 32767, as 50000 does.
  if (options.port) control.Put("Port", Variant::Long(*options.port));
  if (options.security) control.Put("Security", Variant::Short(*options.security));
  put("UserName", options.user);
  put("AuthMethod", options.auth);
  put("TlsCaFile", options.ca_file);
  put("OAuthTokenUrl", options.oauth_token_url);
  put("OAuthClientId", options.oauth_client_id);
  put("OAuthScope", options.oauth_scope);
  if (options.address_family) control.Put("AddressFamily", Variant::Short(*options.address_family));
  if (options.smtputf8) control.Put("Smtputf8", Variant::Bool(true));
  put("DkimDomain", options.dkim_domain);
  put("DkimSelector", options.dkim_selector);
  put("DkimKeyFile", options.dkim_key);
}

// Reads the control and not the options, so a relay or sender that came from the profile counts as
// well. It must therefore run after FillControl.
void CheckReadyToSend(framework::Dispatch& control) {
  if (control.Get("SMTPServer").AsString().empty() && control.Get("SmtpServerIP").AsString().empty()) {
    throw Failure{ExitStatus::kUsage, "send: no relay: give --server or --server-ip (or a --profile that names one)"};
  }
  if (control.Get("SourceAddress").AsString().empty()) {
    throw Failure{ExitStatus::kUsage, "send: no sender: give --from (or a --profile that holds one)"};
  }
  // Fills in a name only where neither the profile nor --domain gave one.
  if (control.Get("Domain").AsString().empty()) control.Put("Domain", Variant::String("localhost"));
}

void AddHeaders(framework::Dispatch& control, const SendOptions& options) {
  for (const std::string& header : options.headers) {
    try {
      // Writing at index HCount appends: with two lines present the new one goes to index 2. The
      // count is read again for each header, so lines already in the control are kept and the
      // order given is preserved.
      control.Put("HeaderData", control.Get("HCount"), Variant::String(header));
    } catch (const AutomationError& error) {
      throw Failure{ExitStatus::kDataError, "--header " + JsonString(header) + " refused: " + error.description()};
    }
  }
}

void AddAttachments(ControlHost& host, const SendOptions& options, std::optional<std::size_t>& staging) {
  framework::Dispatch& control = host.dispatch();
  for (std::size_t i = 0; i < options.attachments.size(); ++i) {
    const AttachmentOption& attachment = options.attachments[i];
    // Set before the call, because SendProgress looks up the file's name and size through this
    // index when the encoding begins. It stays set if staging throws.
    staging = i;
    Variant added;
    try {
      const Variant arguments[] = {Variant::String(attachment.path), Variant::Short(attachment.type)};
      added = control.Call("AddAttachment", arguments);
    } catch (const AutomationError& error) {
      // The list of staged files is recorded on the failure path too, before the throw, so the
      // interrupt code has the current list whichever way the call ends.
      interrupts::RecordListed(host.StagedFiles(), options.keep_attachments);
      throw Failure{ExitStatus::kIoError, "staging " + attachment.path + " failed: " + error.description() + " (" +
                                              platform::HexCode(error.code()) + ")"};
    }
    interrupts::RecordListed(host.StagedFiles(), options.keep_attachments);
    // The call has two ways to fail: an AutomationError, handled above, and a plain False, which
    // brings no description, so the likely causes are spelled out here.
    if (!added.AsBool()) {
      throw Failure{ExitStatus::kIoError, "cannot stage " + attachment.path +
                                              ": it cannot be opened for reading alone (in use?), or the "
                                              "temporary directory cannot be written"};
    }
    if (!attachment.media_type.empty()) {
      try {
        // The attachment just added is the last one, so an ACount of 3 gives index 2. The loop's i
        // would be wrong if the control already held attachments before this loop.
        const auto last = static_cast<std::int16_t>(control.Get("ACount").AsShort() - 1);
        control.Put("AttachmentMediaType", Variant::Short(last), Variant::String(attachment.media_type));
      } catch (const AutomationError& error) {
        throw Failure{ExitStatus::kDataError, "--attach " + attachment.path + ";type=" + attachment.media_type +
                                                  " refused: " + error.description()};
      }
    }
  }
  // Tells the progress display that no file is being staged any more.
  staging.reset();
}

void SetSendFlags(framework::Dispatch& control, const SendOptions& options) {
  // With neither --classic nor --no-message-id, both GenerateMessageId and MessageStyle 1 are put.
  // With --classic alone only GenerateMessageId is, and with --no-message-id neither.
  if (!options.no_message_id) control.Put("GenerateMessageId", Variant::Bool(true));
  // The lines sent come from the control itself.
  if (options.verbose) control.Put("TraceCommands", Variant::Bool(true));
  // The modern message always carries a Message-ID: one sent without it
  // is the classic one.
  if (!options.classic && !options.no_message_id) control.Put("MessageStyle", Variant::Short(1));
}

}  // namespace korvex::cli
