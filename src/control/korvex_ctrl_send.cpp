// SendMail: one message over one connection, from the properties and lists
// that the control holds when the dialogue and the writer reach them.

#include <korvex/control/busy_scope.h>
#include <korvex/control/dkim_keys.h>
#include <korvex/control/error_text.h>
#include <korvex/control/file_errors.h>
#include <korvex/control/kept_session.h>
#include <korvex/control/korvex_ctrl.h>
#include <korvex/framework/runtime_class.h>
#include <korvex/message/dkim.h>
#include <korvex/message/message_id.h>
#include <korvex/message/message_writer.h>
#include <korvex/message/header_words.h>
#include <korvex/message/prepared_message.h>
#include <korvex/message/stamps.h>
#include <korvex/platform/clock.h>
#include <korvex/platform/file.h>
#include <korvex/platform/secret_text.h>
#include <korvex/platform/signing.h>
#include <korvex/message/quoted_printable.h>
#include <korvex/smtp/connection.h>
#include <korvex/smtp/dialogue.h>

#include <algorithm>
#include <memory>
#include <tuple>
#include <utility>

#include <korvex/platform/ascii.h>
#include <korvex/control/international_addresses.h>
#include <korvex/platform/host_name.h>
#include <korvex/platform/host_text.h>

namespace korvex {

using platform::Text;

// The encoder is known by name, so that it can be created dynamically like
// the module's classes; it is registered here, beside the send that every
// host links in, so that the message layer needs no framework.
const framework::RuntimeClass kQuotedPClass("CQuotedP", std::type_identity<message::CQuotedP>{});

namespace {

Text Wire(const Text& host_text) { return platform::ToWire(host_text).bytes; }

// RFC 2045's token: printable US-ASCII without the space and the specials.
bool IsMimeToken(std::string_view text) {
  if (text.empty()) return false;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte >= 0x7F || std::string_view("()<>@,;:\\\"/[]?=").find(c) != std::string_view::npos) {
      return false;
    }
  }
  return true;
}

bool IsTextType(std::string_view type) { return platform::EqualsIgnoringAsciiCase(type, "text"); }

}  // namespace

// The control as the message writer reads it: copies in their wire form,
// every index checked against the lists as they are at that moment.
class WriterSource final : public message::MessageSource {
 public:
  // `international`: the addresses in the forms of a send with Smtputf8
  // set (international_addresses.h), which the header lines carry too.
  explicit WriterSource(CKorvexCtrl& control, const AddressTexts* international = nullptr)
      : control_(control), international_(international) {}

  Text SourceAddress() const override {
    return international_ ? international_->source_address : Wire(control_.source_address_);
  }
  Text SourceName() const override { return Wire(control_.source_name_); }
  Text DestinationAddress() const override {
    return international_ ? international_->destination_address : Wire(control_.destination_address_);
  }
  Text Subject() const override { return Wire(control_.subject_); }
  Text CCDestinationAddress() const override {
    return international_ ? international_->cc_destination_address : Wire(control_.cc_destination_address_);
  }
  Text BCCDestinationAddress() const override {
    return international_ ? international_->bcc_destination_address : Wire(control_.bcc_destination_address_);
  }
  Text ReplyTo() const override { return international_ ? international_->reply_to : Wire(control_.reply_to_); }
  Text SourceMailer() const override { return Wire(control_.source_mailer_); }
  Text MailData() const override { return Wire(control_.mail_data_); }
  bool DontRemove() const override { return control_.dont_remove_ != 0; }

  platform::WireText SourceNameText() const override { return platform::ToWire(control_.source_name_); }
  platform::WireText SubjectText() const override { return platform::ToWire(control_.subject_); }
  platform::WireText MailDataText() const override { return platform::ToWire(control_.mail_data_); }
  // Only a type of the text top-level type takes the body's place: the body
  // is text, with the charset and the transfer encoding of a text.
  Text BodyType() const override {
    if (!IsTextType(control_.xtype_) || !IsMimeToken(control_.xsubtype_)) return {};
    return control_.xtype_ + "/" + control_.xsubtype_;
  }
  bool ReturnReceipt() const override { return control_.return_receipt_ != 0; }
  bool GenerateMessageId() const override { return control_.generate_message_id_ != 0; }
  Text Domain() const override { return Wire(control_.domain_); }
  std::int16_t MessageStyle() const override { return control_.message_style_; }
  void SetLastMessageId(Text message_id) override { control_.last_message_id_ = std::move(message_id); }

  std::size_t HeaderLineCount() const override { return control_.header_lines_.size(); }
  std::optional<Text> HeaderLine(std::size_t index) const override { return control_.header_lines_.Find(index); }

  std::size_t AttachmentCount() const override { return control_.attachments_.size(); }
  std::optional<message::AttachmentEntry> Attachment(std::size_t index) const override {
    std::optional<message::AttachmentEntry> entry = control_.attachments_.Find(index);
    if (!entry) return std::nullopt;
    platform::WireText name = platform::ToWire(entry->name);
    entry->name = std::move(name.bytes);
    entry->name_charset = name.charset;
    return entry;
  }

  void SetMailTime(Text date_text) override { control_.mail_time_ = std::move(date_text); }
  void RemoveAllAttachments() override { control_.RemoveAllAttachments(); }

 private:
  CKorvexCtrl& control_;
  const AddressTexts* international_;
};

namespace {

class NoEvents final : public transport::TransportEvents {
 public:
  void FireStatus(StatusCode, std::int16_t) override {}
  void FireResponse(const Text&) override {}
  void FireProgressSteps(std::span<const std::int16_t>) override {}
};

// Passes on what a writer sends after the first `skip` lines, which went
// already.
class SkippingSender final : public transport::LineSender {
 public:
  SkippingSender(transport::LineSender& sender, std::size_t skip) : sender_(sender), skip_(skip) {}
  std::int16_t SendLine(Text text) override {
    if (skip_ == 0) return sender_.SendLine(std::move(text));
    --skip_;
    return 1;
  }
  std::int16_t SendRaw(const char* bytes, std::int16_t count) override { return sender_.SendRaw(bytes, count); }

 private:
  transport::LineSender& sender_;
  std::size_t skip_;
};

// The largest message whose lines the counting run keeps for the send.
constexpr std::uint64_t kLargestRecordedMessage = 256 * 1024;

// The content of the data phase: the message, headed by its signature line
// when it is signed, with the stamps that the signature covers.
class MessageContent final : public smtp::ContentWriter {
 public:
  // `generation` counts the host's changes to the message.
  MessageContent(message::MessageSource& source, transport::TransportEvents& events, const std::uint64_t& generation,
                 Text signature_line = {}, message::MessageStamps stamps = {})
      : source_(source),
        events_(events),
        generation_(generation),
        signature_line_(std::move(signature_line)),
        stamps_(std::move(stamps)) {}
  std::int16_t WriteContent(transport::LineSender& sender) override { return WriteContent(sender, events_); }
  // The writer runs once without sending, with the date and the boundary
  // that the send then repeats, so the size is the size of what goes out.
  // Staged files count by their length, unread. The lines of a small
  // message without attachments are kept, for the send to repeat.
  std::optional<std::uint64_t> ContentSize() override {
    message::MessageSizeCounter counter(&recorded_, kLargestRecordedMessage);
    NoEvents none;
    message::MessageWriter(source_, counter, none, &stamps_);
    counted_generation_ = generation_;
    // The signature line heads the message, with its CR LF.
    return counter.bytes() + (signature_line_.empty() ? 0 : signature_line_.size() + 2);
  }
  // Every way of sending writes the same bytes: the signature line, then the
  // message with the stamps that it covers.
  std::int16_t WriteContent(transport::LineSender& sender, transport::TransportEvents& events) override {
    if (!signature_line_.empty() && sender.SendLine(signature_line_) == 0) return 0;
    if (recorded_.whole && Unchanged()) return SendRecorded(sender, events);
    return message::MessageWriter(source_, sender, events, &stamps_);
  }

 private:
  // Nothing of the message changed since it was counted.
  bool Unchanged() const { return generation_ == counted_generation_ && source_.AttachmentCount() == 0; }

  // The counted lines as the writer would send them, telling the source
  // what it would tell it between them. A host that changes the message from
  // an event while it goes gets the rest written from what it holds then.
  std::int16_t SendRecorded(transport::LineSender& sender, transport::TransportEvents& events) {
    message::RecordedMessage recorded = std::move(recorded_);
    recorded_ = {};
    source_.SetLastMessageId({});
    std::size_t notice = 0;
    for (std::size_t line = 0; line <= recorded.lines.size(); ++line) {
      for (; notice < recorded.notices.size() && recorded.notices[notice].before_line == line; ++notice) {
        message::RecordedMessage::Notice& told = recorded.notices[notice];
        if (told.kind == message::RecordedMessage::Notice::Kind::kMailTime) {
          source_.SetMailTime(std::move(told.value));
        } else {
          source_.SetLastMessageId(std::move(told.value));
        }
      }
      if (line == recorded.lines.size()) break;
      if (!Unchanged()) {
        SkippingSender rest(sender, line);
        return message::MessageWriter(source_, rest, events, &stamps_);
      }
      if (sender.SendLine(std::move(recorded.lines[line])) == 0) return 0;
    }
    return 1;
  }

  message::MessageSource& source_;
  transport::TransportEvents& events_;
  const std::uint64_t& generation_;
  std::uint64_t counted_generation_ = 0;
  Text signature_line_;
  message::MessageStamps stamps_;
  message::RecordedMessage recorded_;
};


// CR and LF would end a command or a header line early; a zero byte has no
// place in either, and servers that read C strings cut the line there.
std::size_t ForbiddenByteAt(const Text& text) { return text.find_first_of(std::string_view("\r\n\0", 3)); }

}  // namespace

std::array<CommandProperty, 9> CKorvexCtrl::CommandProperties() const {
  // Addresses go into commands unchanged, and ReplyTo and SourceMailer into
  // header lines unencoded: a line break in any of them would let the host's
  // input inject commands or header lines, and a zero byte would cut them.
  // Addresses and the HELO argument go out as they stand, and a relay takes
  // nothing beyond ISO-8859-1 in them without SMTPUTF8.
  return {{
      {"Domain", &domain_, true, AddressForm::kDomain, &AddressTexts::domain},
      {"SourceAddress", &source_address_, true, AddressForm::kAddress, &AddressTexts::source_address},
      {"DestinationAddress", &destination_address_, true, AddressForm::kAddressList,
       &AddressTexts::destination_address},
      {"CCDestinationAddress", &cc_destination_address_, true, AddressForm::kAddressList,
       &AddressTexts::cc_destination_address},
      {"BCCDestinationAddress", &bcc_destination_address_, true, AddressForm::kAddressList,
       &AddressTexts::bcc_destination_address},
      {"ReplyTo", &reply_to_, true, AddressForm::kAddressList, &AddressTexts::reply_to},
      {"SourceMailer", &source_mailer_, false},
      {"DkimDomain", &dkim_domain_, false},
      {"DkimSelector", &dkim_selector_, false},
  }};
}

std::optional<std::pair<std::string_view, const Text*>> CKorvexCtrl::PropertyBeyondLatin1() const {
  for (const CommandProperty& property : CommandProperties()) {
    if (property.latin1_only && !platform::FitsLatin1(*property.text)) return std::pair{property.name, property.text};
  }
  return std::nullopt;
}

namespace {

// The fields of a prepared message that its signature covers beside the
// signer's standard ones, where the message has them: those that RFC 6376
// advises signing, threading and the transfer encoding. Trace fields
// (Received, Return-Path) and signatures of others are left out: relays add
// and change them on the way.
const std::vector<std::string>& PreparedSignedFieldNames() {
  static const std::vector<std::string> names = {
      "Sender",         "In-Reply-To", "References",    "Content-Transfer-Encoding",
      "Resent-Date",    "Resent-From", "Resent-Sender", "Resent-To",
      "Resent-Cc",      "List-Id",     "List-Help",     "List-Unsubscribe",
      "List-Subscribe", "List-Post",   "List-Owner",    "List-Archive"};
  return names;
}

message::DkimParameters DkimParametersOf(const Text& domain, const Text& selector,
                                         std::vector<std::string> extra_field_names) {
  message::DkimParameters parameters;
  parameters.domain = Wire(domain);
  parameters.selector = Wire(selector);
  parameters.timestamp = platform::CurrentClock().Now();
  parameters.extra_field_names = std::move(extra_field_names);
  return parameters;
}

}  // namespace

void CKorvexCtrl::RefuseDkimSend(const std::string& reason) {
  SendRefusal refused;
  refused.rule = SendRefusal::Rule::kDkimKey;
  refused.text = dkim_key_file_;
  refused.reason = reason;
  RefuseSend("DkimKeyFile", std::move(refused));
}

bool CKorvexCtrl::SignMessage(message::MessageSource& source, message::MessageStamps& stamps, Text& signature_line) {
  std::string reason;
  platform::SigningKey* key = dkim_keys_.Key(dkim_key_file_, reason);
  if (key == nullptr) {
    RefuseDkimSend(reason);
    return false;
  }
  stamps.rehearsal = true;
  message::DkimRecorder recorder;
  NoEvents quiet;
  message::MessageWriter(source, recorder, quiet, &stamps);
  stamps.rehearsal = false;
  std::vector<std::string> extra_field_names;
  for (std::size_t i = 0; i < header_lines_.size(); ++i) {
    if (const std::optional<Text> line = header_lines_.Find(i)) {
      extra_field_names.push_back(line->substr(0, line->find(':')));
    }
  }
  signature_line =
      message::DkimSignatureLine(DkimParametersOf(dkim_domain_, dkim_selector_, std::move(extra_field_names)),
                                 recorder.header_fields(), recorder.FinishBodyHash(), *key);
  if (signature_line.empty()) {
    RefuseDkimSend("it did not sign");
    return false;
  }
  return true;
}

bool CKorvexCtrl::SignPreparedMessage(message::PreparedMessage& prepared, const message::AddedFields& added,
                                      Text& signature_line) {
  std::string reason;
  platform::SigningKey* key = dkim_keys_.Key(dkim_key_file_, reason);
  if (key == nullptr) {
    RefuseDkimSend(reason);
    return false;
  }
  // Refused rather than sent unsigned: the host asked for a signature.
  const auto refuse = [this](const std::string& why) {
    SendRefusal refused;
    refused.rule = SendRefusal::Rule::kPreparedHeader;
    refused.reason = "it cannot be signed: " + why;
    RefuseSend("SendMessageFile", std::move(refused));
    return false;
  };
  // The body is read for its hash, then again for the send.
  if (!prepared.KeepForRereading(reason)) return refuse(reason);
  // The header fields and the body exactly as the send writes them, the
  // added Date and Message-ID included and the Bcc fields left out.
  message::DkimRecorder recorder;
  if (prepared.Write(recorder, added) == 0) return refuse(prepared.failure());
  signature_line =
      message::DkimSignatureLine(DkimParametersOf(dkim_domain_, dkim_selector_, PreparedSignedFieldNames()),
                                 recorder.header_fields(), recorder.FinishBodyHash(), *key);
  if (signature_line.empty()) {
    RefuseDkimSend("it did not sign");
    return false;
  }
  return true;
}

std::int16_t CKorvexCtrl::SendMail() { return RunSend(nullptr); }

std::int16_t CKorvexCtrl::SendMessageFile(std::string_view file) {
  if (busy_) return 0;
  message::FileMessageInput input;
  const std::string path(file);
  if (!input.Open(path)) {
    error_no_ = 0;
    last_send_ = SendOutcome{};
    const bool missing = input.last_open_error() == platform::FileErrorKind::kNotFound;
    SendRefusal refused;
    refused.rule = SendRefusal::Rule::kMessageFile;
    refused.text = path;
    refused.reason = missing ? "does not exist" : "cannot be opened for reading";
    RefuseSend("SendMessageFile", std::move(refused));
    return 0;
  }
  message::PreparedMessage prepared(input);
  return SendPreparedMessage(prepared);
}

std::int16_t CKorvexCtrl::SendPreparedMessage(message::PreparedMessage& prepared) {
  if (busy_) return 0;
  std::string reason;
  bool read = false;
  try {
    read = prepared.ReadHeader(reason);
  } catch (const platform::FileError& error) {
    reason = AutomationErrorFromFileError(error).description();
  }
  if (!read) {
    error_no_ = 0;
    last_send_ = SendOutcome{};
    SendRefusal refused;
    refused.rule = SendRefusal::Rule::kPreparedHeader;
    refused.reason = reason;
    RefuseSend("SendMessageFile", std::move(refused));
    return 0;
  }
  return RunSend(&prepared);
}

namespace {

// An address that the message's own header gave for the envelope: it goes
// into a command as it stands, so it must be one word of printable US-ASCII.
bool IsCommandAddress(const Text& address) {
  return !address.empty() && std::all_of(address.begin(), address.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte > 0x20 && byte < 0x7F && c != '<' && c != '>';
  });
}

// One beyond US-ASCII that SMTPUTF8 can carry as it stands (RFC 6531): one
// word of UTF-8 without a control character, C1 ones included.
bool IsUtf8CommandAddress(const Text& address) {
  if (address.empty() || !platform::IsValidUtf8(address)) return false;
  for (std::size_t i = 0; i < address.size(); ++i) {
    const auto byte = static_cast<unsigned char>(address[i]);
    if (byte <= 0x20 || byte == 0x7F || byte == '<' || byte == '>') return false;
    if (byte == 0xC2 && i + 1 < address.size() && static_cast<unsigned char>(address[i + 1]) <= 0x9F) return false;
  }
  return true;
}

// The envelope's lists as the message's header names them.
struct HeaderEnvelope {
  struct Refused {
    std::string_view field;
    Text address;
    bool needs_smtputf8;  // UTF-8 beyond US-ASCII: it could go with Smtputf8
  };
  Text source_address;
  Text destination_address;
  Text cc_destination_address;
  Text bcc_destination_address;
  // The first address of the sender, and of the recipients, that cannot go.
  std::optional<Refused> refused_sender;
  std::optional<Refused> refused_recipient;
  // The first address beyond US-ASCII in any of the fields: the message,
  // which goes as it stands, holds it in UTF-8 and so needs SMTPUTF8.
  Text beyond_ascii;
};

Text JoinedList(const std::vector<Text>& addresses) {
  Text list;
  for (const Text& address : addresses) {
    if (!list.empty()) list += ',';
    list += address;
  }
  return list;
}

HeaderEnvelope EnvelopeOfHeader(const message::PreparedMessage& prepared, bool smtputf8) {
  HeaderEnvelope envelope;
  const struct {
    std::string_view field;
    Text* list;
  } lists[] = {{"To", &envelope.destination_address},
               {"Cc", &envelope.cc_destination_address},
               {"Bcc", &envelope.bcc_destination_address},
               {"From", &envelope.source_address}};
  for (const auto& item : lists) {
    std::vector<Text> addresses = prepared.Addresses(item.field);
    if (item.field == "From" && addresses.size() > 1) addresses.resize(1);
    std::optional<HeaderEnvelope::Refused>& refused =
        item.field == "From" ? envelope.refused_sender : envelope.refused_recipient;
    for (const Text& address : addresses) {
      if (IsCommandAddress(address)) continue;
      const bool utf8 = IsUtf8CommandAddress(address);
      if (utf8 && envelope.beyond_ascii.empty()) envelope.beyond_ascii = address;
      if (utf8 && smtputf8) continue;
      if (!refused) refused = HeaderEnvelope::Refused{item.field, address, utf8};
    }
    *item.list = JoinedList(addresses);
  }
  return envelope;
}

// A From field from SourceAddress and SourceName, for a message that has none.
Text FromFieldValue(const Text& address, const platform::WireText& name) {
  if (name.bytes.empty()) return address;
  Text phrase;
  if (message::NeedsEncoding(name.bytes)) {
    phrase = message::FoldedEncodedWords(name.bytes, name.charset);
  } else {
    phrase = "\"";
    for (const char c : name.bytes) {
      if (c == '"' || c == '\\') phrase += '\\';
      phrase += c;
    }
    phrase += '"';
  }
  return phrase + " <" + address + ">";
}

// The trimmed value of a field, as LastMessageId and MailTime hold it.
Text TrimmedValue(const Text& value) {
  const std::size_t begin = value.find_first_not_of(" \t\r\n");
  if (begin == Text::npos) return {};
  const std::size_t end = value.find_last_not_of(" \t\r\n");
  return value.substr(begin, end - begin + 1);
}

// The content of a prepared message's data phase.
class PreparedContent final : public smtp::ContentWriter {
 public:
  PreparedContent(message::PreparedMessage& prepared, message::AddedFields added, Text signature_line)
      : prepared_(prepared), added_(std::move(added)), signature_line_(std::move(signature_line)) {}
  // The signature line, when it is signed, heads the message.
  std::int16_t WriteContent(transport::LineSender& sender) override {
    if (!signature_line_.empty() && sender.SendLine(signature_line_) == 0) return 0;
    return prepared_.Write(sender, added_);
  }
  std::optional<std::uint64_t> ContentSize() override {
    const std::optional<std::uint64_t> size = prepared_.Size(added_);
    if (!size || signature_line_.empty()) return size;
    return *size + signature_line_.size() + 2;
  }
  // The message is sent as it stands, whatever bytes its lines hold.
  bool MayHoldEightBitText() const override { return true; }

 private:
  message::PreparedMessage& prepared_;
  message::AddedFields added_;
  Text signature_line_;
};

}  // namespace

std::int16_t CKorvexCtrl::RunSend(message::PreparedMessage* prepared) {
  // A send or staging is under way and this call comes from one of its event
  // handlers: the running operation owns the connection and the lists.
  if (busy_) return 0;
  error_no_ = 0;
  error_text_.clear();
  last_send_ = SendOutcome{};
  names_ = SendNames{!smtp_server_.empty() ? smtp_server_ : smtp_server_ip_,
                     Port(),
                     domain_,
                     source_address_,
                     destination_address_,
                     cc_destination_address_,
                     bcc_destination_address_};

  // The refusal rules, before anything connects: first a line break or zero
  // byte in any property that goes out as it stands, then a character beyond
  // ISO-8859-1 where no relay takes one.
  for (const CommandProperty& property : CommandProperties()) {
    const std::size_t at = ForbiddenByteAt(*property.text);
    if (at == Text::npos) continue;
    SendRefusal refused;
    refused.rule = SendRefusal::Rule::kForbiddenByte;
    refused.character = static_cast<unsigned char>((*property.text)[at]);
    refused.offset = at;
    RefuseSend(property.name, std::move(refused));
    return 0;
  }
  // Addresses and the HELO argument go out as they stand, and a relay takes
  // nothing beyond ISO-8859-1 in them without SMTPUTF8, which only a host
  // that sets Smtputf8 asks for.
  std::optional<InternationalAddresses> international;
  if (smtputf8_ != 0) {
    AddressRefusal refusal;
    international = InternationalForms(CommandProperties(), refusal);
    if (!international) {
      SendRefusal refused;
      refused.rule = SendRefusal::Rule::kNoALabel;
      refused.text = refusal.address;
      refused.reason = refusal.reason;
      RefuseSend(refusal.property, std::move(refused));
      return 0;
    }
  } else if (const std::optional<std::pair<std::string_view, const Text*>> beyond = PropertyBeyondLatin1()) {
    SendRefusal refused;
    refused.rule = SendRefusal::Rule::kBeyondLatin1;
    std::tie(refused.character, refused.offset) = FirstBeyondLatin1(*beyond->second);
    RefuseSend(beyond->first, std::move(refused));
    return 0;
  }

  // A prepared message goes as it stands: one whose header holds an address
  // in UTF-8 needs SMTPUTF8, and then every address of the host's goes as
  // the host wrote it, in UTF-8, too.
  std::optional<HeaderEnvelope> own;
  if (prepared != nullptr) {
    own = EnvelopeOfHeader(*prepared, smtputf8_ != 0);
    if (international && international->needs_smtputf8.empty() && !own->beyond_ascii.empty()) {
      international->needs_smtputf8 = own->beyond_ascii;
      for (const CommandProperty& property : CommandProperties()) {
        if (property.form == AddressForm::kAddress || property.form == AddressForm::kAddressList) {
          international->wire.*property.wire = *property.text;
        }
      }
    }
  }

  // A host name on the wire is US-ASCII: a relay's name beyond it goes to
  // the resolver and into the TLS server name as its A-label (an ASCII name
  // goes as it stands), and a name that has none is refused here.
  std::string no_a_label;
  const std::optional<Text> relay_name = platform::HostNameToAscii(smtp_server_, &no_a_label);
  if (!relay_name) {
    SendRefusal refused;
    refused.rule = SendRefusal::Rule::kNoALabel;
    refused.text = smtp_server_;
    refused.reason = no_a_label;
    RefuseSend("SMTPServer", std::move(refused));
    return 0;
  }

  BusyScope busy(busy_);
  smtp::Envelope envelope{*relay_name,
                          Wire(smtp_server_ip_),
                          Wire(domain_),
                          Wire(source_address_),
                          Wire(destination_address_),
                          Wire(cc_destination_address_),
                          Wire(bcc_destination_address_)};
  if (international) {
    envelope.domain = international->wire.domain;
    envelope.source_address = international->wire.source_address;
    envelope.destination_address = international->wire.destination_address;
    envelope.cc_destination_address = international->wire.cc_destination_address;
    envelope.bcc_destination_address = international->wire.bcc_destination_address;
  }
  // A prepared message names its sender and, when the host gives no
  // recipient, its recipients itself.
  std::optional<message::AddedFields> added;
  if (prepared != nullptr) {
    const bool host_recipients = !envelope.destination_address.empty() || !envelope.cc_destination_address.empty() ||
                                 !envelope.bcc_destination_address.empty();
    // Only the addresses the envelope takes from the header are judged.
    const std::optional<HeaderEnvelope::Refused>& refused =
        envelope.source_address.empty() && own->refused_sender ? own->refused_sender
        : !host_recipients                                   ? own->refused_recipient
                                                             : std::nullopt;
    if (refused) {
      SendRefusal refused_address;
      refused_address.rule = SendRefusal::Rule::kPreparedAddress;
      refused_address.text = refused->address;
      refused_address.reason = std::string(refused->field);
      refused_address.needs_smtputf8 = refused->needs_smtputf8;
      RefuseSend("SendMessageFile", std::move(refused_address));
      return 0;
    }
    if (envelope.source_address.empty()) envelope.source_address = own->source_address;
    if (!host_recipients) {
      envelope.destination_address = own->destination_address;
      envelope.cc_destination_address = own->cc_destination_address;
      envelope.bcc_destination_address = own->bcc_destination_address;
    }
    added.emplace();
    if (!prepared->HasField("From")) {
      added->from = FromFieldValue(envelope.source_address, platform::ToWire(source_name_));
    }
    if (std::optional<Text> date = prepared->FieldValue("Date")) {
      mail_time_ = TrimmedValue(*date);
    } else {
      added->date = message::MakeDateText();
      mail_time_ = added->date;
    }
    if (std::optional<Text> id = prepared->FieldValue("Message-ID")) {
      last_message_id_ = TrimmedValue(*id);
    } else if (std::optional<Text> made =
                   message::MakeMessageId(message::MessageIdDomain(envelope.source_address, envelope.domain))) {
      added->message_id = *made;
      last_message_id_ = *made;
    } else {
      last_message_id_.clear();
    }
  }
  platform::SocketLibrary& library =
      transport_.library != nullptr ? *transport_.library : platform::SystemSocketLibrary();
  // The connection is closed and the library released on every way out,
  // also after a failure or a file error in the middle of the message.
  const std::uint16_t port = transport_.port.value_or(Port());
  smtp::SmtpConnection connection(library, *this, transport_.limits, port, transport_.tls);
  connection.SetAddressFamily(static_cast<platform::AddressFamily>(address_family_));
  smtp::SmtpDialogue dialogue(connection, *this);
  smtp::SessionSecurity security;
  security.security = static_cast<smtp::Security>(security_);
  // SASL carries UTF-8 (RFC 4616): the user name goes out as the host's
  // text, as the password does; the CA file is a path of the system, which
  // the host's text names as it stands.
  security.user_name = user_name_;
  security.password = &password_;
  security.auth_method = auth_method_;
  security.ca_file = tls_ca_file_;
  // With a refresh token the control gets the access token of XOAUTH2 and
  // OAUTHBEARER itself; the endpoint's certificate is checked as the relay's.
  OAuthTokens tokens(oauth_, tls_ca_file_, transport_.token_limit);
  if (oauth_.Wanted()) security.tokens = &tokens;
  dialogue.SetSessionSecurity(security);
  dialogue.RequestDeliveryReceipt(delivery_receipt_ != 0);
  dialogue.UsePipelining(pipelining_ != 0);
  const Text needs_smtputf8 = international ? international->needs_smtputf8 : Text();
  dialogue.RequireSmtputf8(needs_smtputf8);
  smtputf8_address_ = needs_smtputf8;
  WriterSource source(*this, international ? &international->wire : nullptr);
  // A signed message is written once before the send, to a recorder that
  // hashes it; the send writes the same bytes behind the signature.
  message::MessageStamps stamps;
  Text signature_line;
  const bool signing = !dkim_domain_.empty() && !dkim_selector_.empty() && !dkim_key_file_.empty();
  if (!signing) dkim_keys_.Forget();
  // A file that fails in the middle of the content fails the send there,
  // in words, and reaches the host as the automation error it is.
  const auto content_failure = [&](const platform::FileError& error) {
    framework::AutomationError raised = AutomationErrorFromFileError(error);
    last_send_.dialogue.phase = smtp::Phase::kContent;
    last_send_.dialogue.cause = smtp::DialogueOutcome::Cause::kContent;
    last_send_.content_failure = platform::HostToAnsi(raised.description());
    PutSendIntoWords(envelope, false);
    return raised;
  };
  if (signing) {
    try {
      const bool signed_message = prepared != nullptr ? SignPreparedMessage(*prepared, *added, signature_line)
                                                      : SignMessage(source, stamps, signature_line);
      if (!signed_message) return 0;
    } catch (const platform::FileError& error) {
      throw content_failure(error);
    }
  }
  MessageContent composed(source, *this, content_generation_, signature_line, std::move(stamps));
  std::optional<PreparedContent> as_prepared;
  if (prepared != nullptr) as_prepared.emplace(*prepared, std::move(*added), signature_line);
  smtp::ContentWriter& content = as_prepared ? static_cast<smtp::ContentWriter&>(*as_prepared) : composed;
  try {
    last_send_.dialogue =
        keep_connection_ != 0 ? SendOnKeptSession(envelope, security, content) : dialogue.Run(envelope, content);
  } catch (const platform::FileError& error) {
    // The message stopped in the middle: only the end of the connection
    // abandons its data phase.
    kept_.reset();
    throw content_failure(error);
  }
  error_no_ = last_send_.dialogue.error_no;
  // A prepared message that stopped on a line of its own says which.
  if (prepared != nullptr && last_send_.dialogue.cause == smtp::DialogueOutcome::Cause::kContent &&
      !prepared->failure().empty()) {
    last_send_.content_failure = prepared->failure();
  }
  PutSendIntoWords(envelope, !needs_smtputf8.empty());
  return last_send_.dialogue.result;
}

void CKorvexCtrl::RefuseSend(std::string_view property, SendRefusal refused) {
  last_send_.refused_before_connecting = true;
  last_send_.refused_property = property;
  last_send_.refused = std::move(refused);
  PutSendIntoWords(smtp::Envelope{}, false);
}

void CKorvexCtrl::PutSendIntoWords(const smtp::Envelope& envelope, bool utf8_addresses) {
  last_send_.account = AccountOf(last_send_, names_, envelope, utf8_addresses, error_text_);
  if (last_send_.refused_before_connecting) last_send_.refusal = last_send_.account.error_text;
}

namespace {

// Whether a failed transaction leaves a session that can carry the next one:
// only a refusal (4xx or 5xx) that the relay stated in step, and not its 421,
// which closes the session. A positive reply where another was due (354 to
// MAIL FROM, a 250 too many) means the relay and the control are out of step.
bool SessionSurvives(const smtp::DialogueOutcome& outcome) {
  constexpr int kServiceClosing = 421;
  if (outcome.cause != smtp::DialogueOutcome::Cause::kReply || outcome.session_lost) return false;
  const int code = smtp::ReplyCode(outcome.reply);
  return code >= 400 && code < 600 && code != kServiceClosing;
}

}  // namespace

smtp::DialogueOutcome CKorvexCtrl::SendOnKeptSession(const smtp::Envelope& envelope,
                                                     const smtp::SessionSecurity& security,
                                                     smtp::ContentWriter& content) {
  platform::SocketLibrary& library =
      transport_.library != nullptr ? *transport_.library : platform::SystemSocketLibrary();
  KeptSessionKey key;
  key.smtp_server = envelope.smtp_server;
  key.smtp_server_ip = envelope.smtp_server_ip;
  key.port = transport_.port.value_or(Port());
  key.security = security_;
  key.user_name = security.user_name;
  key.password = password_;
  key.auth_method = security.auth_method;
  key.ca_file = security.ca_file;
  key.domain = envelope.domain;
  key.delivery_receipt = delivery_receipt_ != 0;
  key.pipelining = pipelining_ != 0;
  // A session greeted for mail without SMTPUTF8 may not know of it.
  key.smtputf8 = !smtputf8_address_.empty();
  key.address_family = address_family_;
  key.library = transport_.library;
  key.tls = transport_.tls;

  using Clock = std::chrono::steady_clock;
  const std::chrono::milliseconds idle_limit = kept_idle_limit_.value_or(kKeptSessionIdleLimit);
  if (kept_ && (!(kept_->key == key) || Clock::now() - kept_->last_used > idle_limit)) CloseKeptSession(false);
  // Closed, reset or answered 421 while it stood idle: nothing of this
  // message has gone, so a new session takes its place without a word.
  if (kept_ && Clock::now() - kept_->last_used > kKeptSessionProbeAfter && !kept_->connection.PeerIsQuiet()) {
    kept_.reset();
  }

  for (int attempt = 0;; ++attempt) {
    const bool reused = kept_ != nullptr;
    if (!kept_) {
      transport::TransportEvents& events = *this;
      kept_ = std::make_unique<KeptSession>(key, library, events, transport_.limits, transport_.tls);
      kept_->connection.SetAddressFamily(static_cast<platform::AddressFamily>(key.address_family));
      kept_->dialogue.SetSessionSecurity(security);
      kept_->dialogue.RequestDeliveryReceipt(key.delivery_receipt);
      kept_->dialogue.UsePipelining(key.pipelining);
      kept_->dialogue.RequireSmtputf8(smtputf8_address_);
      smtp::DialogueOutcome opened = kept_->dialogue.Open(envelope);
      if (opened.result == 0) {
        kept_.reset();
        return opened;
      }
    }
    kept_->dialogue.RequireSmtputf8(smtputf8_address_);
    smtp::DialogueOutcome outcome = kept_->dialogue.Transaction(envelope, content, kept_->reset_first);
    kept_->last_used = Clock::now();
    if (outcome.result != 0) {
      kept_->reset_first = false;
    } else if (SessionSurvives(outcome)) {
      kept_->reset_first = true;
    } else {
      kept_.reset();
      // Lost at RSET or MAIL FROM, before any byte of the message: once more
      // on a new session.
      const bool before_message = outcome.phase == smtp::Phase::kReset || outcome.phase == smtp::Phase::kMailFrom;
      if (reused && attempt == 0 && before_message) continue;
    }
    // KeepConnection was set to False by a handler while the send ran.
    if (kept_ && keep_connection_ == 0) CloseKeptSession(false);
    return outcome;
  }
}

void CKorvexCtrl::CloseKeptSession(bool silently) {
  if (!kept_) return;
  if (silently) kept_->relay.Mute();
  kept_->dialogue.Quit();
  kept_.reset();
}

void CKorvexCtrl::Disconnect() {
  // A send in progress owns the session; it closes it when it ends.
  if (busy_ || !kept_) return;
  BusyScope busy(busy_);
  CloseKeptSession(false);
}

}  // namespace korvex
