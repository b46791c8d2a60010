// SendMail: one message over one connection, from the properties and lists
// that the control holds when the dialogue and the writer reach them.

#include "control/busy_scope.h"
#include "control/error_text.h"
#include "control/file_errors.h"
#include "control/korvex_ctrl.h"
#include "message/message_writer.h"
#include "smtp/connection.h"
#include "smtp/dialogue.h"

namespace korvex {

using platform::Text;

// The control as the message writer reads it: 8-bit texts, copies, every
// index checked against the lists as they are at that moment.
class WriterSource final : public message::MessageSource {
 public:
  explicit WriterSource(CKorvexCtrl& control) : control_(control) {}

  Text SourceAddress() const override { return control_.source_address_; }
  Text SourceName() const override { return control_.source_name_; }
  Text DestinationAddress() const override { return control_.destination_address_; }
  Text Subject() const override { return control_.subject_; }
  Text CCDestinationAddress() const override { return control_.cc_destination_address_; }
  Text BCCDestinationAddress() const override { return control_.bcc_destination_address_; }
  Text ReplyTo() const override { return control_.reply_to_; }
  Text SourceMailer() const override { return control_.source_mailer_; }
  Text MailData() const override { return control_.mail_data_; }
  bool DontRemove() const override { return control_.dont_remove_ != 0; }

  std::size_t HeaderLineCount() const override { return control_.header_lines_.size(); }
  std::optional<Text> HeaderLine(std::size_t index) const override { return control_.header_lines_.Find(index); }

  std::size_t AttachmentCount() const override { return control_.attachments_.size(); }
  std::optional<message::AttachmentEntry> Attachment(std::size_t index) const override {
    return control_.attachments_.Find(index);
  }

  void SetMailTime(Text date_text) override { control_.mail_time_ = std::move(date_text); }
  void RemoveAllAttachments() override { control_.RemoveAllAttachments(); }

 private:
  CKorvexCtrl& control_;
};

namespace {

class MessageContent final : public smtp::ContentWriter {
 public:
  MessageContent(message::MessageSource& source, transport::TransportEvents& events)
      : source_(source), events_(events) {}
  std::int16_t WriteContent(transport::LineSender& sender) override {
    return message::MessageWriter(source_, sender, events_);
  }

 private:
  message::MessageSource& source_;
  transport::TransportEvents& events_;
};

// CR and LF would end a command or a header line early; a zero byte has no
// place in either, and servers that read C strings cut the line there.
std::size_t ForbiddenByteAt(const Text& text) { return text.find_first_of(std::string_view("\r\n\0", 3)); }

}  // namespace

std::int16_t CKorvexCtrl::SendMail() {
  // A send or staging is under way and this call comes from one of its event
  // handlers: the running operation owns the connection and the lists.
  if (busy_) return 0;
  error_no_ = 0;
  error_text_.clear();
  last_send_ = SendOutcome{};

  // Addresses go into commands unchanged, and ReplyTo and SourceMailer into
  // header lines unencoded: a line break in any of them would let the host's
  // input inject commands or header lines, and a zero byte would cut them.
  const std::pair<std::string_view, const Text*> checked[] = {
      {"Domain", &domain_},
      {"SourceAddress", &source_address_},
      {"DestinationAddress", &destination_address_},
      {"CCDestinationAddress", &cc_destination_address_},
      {"BCCDestinationAddress", &bcc_destination_address_},
      {"ReplyTo", &reply_to_},
      {"SourceMailer", &source_mailer_},
  };
  for (const auto& [property, text] : checked) {
    const std::size_t at = ForbiddenByteAt(*text);
    if (at == Text::npos) continue;
    last_send_.refused_before_connecting = true;
    last_send_.refused_property = property;
    error_text_ = RefusalErrorText(property, (*text)[at], at);
    return 0;
  }

  BusyScope busy(busy_);
  const smtp::Envelope envelope{smtp_server_,        smtp_server_ip_,          domain_,
                                source_address_,     destination_address_,     cc_destination_address_,
                                bcc_destination_address_};
  platform::SocketLibrary& library =
      transport_.library != nullptr ? *transport_.library : platform::SystemSocketLibrary();
  // The connection is closed and the library released on every way out,
  // also after a failure or a file error in the middle of the message.
  std::int16_t socket_error = 0;
  // Port is a 16-bit signed property whose bits are the port number.
  const std::uint16_t port = transport_.port.value_or(static_cast<std::uint16_t>(port_));
  smtp::SmtpConnection connection(library, *this, socket_error, transport_.limits, port, transport_.tls);
  smtp::SmtpDialogue dialogue(connection, *this);
  smtp::SessionSecurity security;
  security.security = static_cast<smtp::Security>(security_);
  security.user_name = user_name_;
  security.password = &password_;
  security.auth_method = auth_method_;
  security.ca_file = tls_ca_file_;
  dialogue.SetSessionSecurity(security);
  WriterSource source(*this);
  MessageContent content(source, *this);
  try {
    last_send_.dialogue = dialogue.Run(envelope, content);
  } catch (const platform::FileError& error) {
    platform::AutomationError raised = AutomationErrorFromFileError(error);
    last_send_.dialogue.phase = smtp::Phase::kContent;
    last_send_.dialogue.cause = smtp::DialogueOutcome::Cause::kContent;
    error_text_ = ContentErrorText(platform::HostToAnsi(raised.description()));
    throw raised;
  }
  error_no_ = last_send_.dialogue.error_no;
  error_text_ = DialogueErrorText(last_send_.dialogue, envelope);
  return last_send_.dialogue.result;
}

}  // namespace korvex
