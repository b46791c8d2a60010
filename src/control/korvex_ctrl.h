#pragma once
// CKorvexCtrl: the mail control. A host creates it, fills its properties, its
// attachment list and its extra header lines, and calls SendMail. It is an
// automation object: every member is reached through the dispatch interface
// _DKorvex (by DISPID or by name) and every event goes to the advised sinks.
// The typed C++ accessors below do exactly what the dispatch interface does,
// with host strings (UTF-8) converted to and from the control's 8-bit text.

#include <array>
#include <chrono>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <korvex/control/attachment_list.h>
#include <korvex/control/control_interfaces.h>
#include <korvex/control/dispids.h>
#include <korvex/control/dkim_keys.h>
#include <korvex/control/header_list.h>
#include <korvex/control/international_addresses.h>
#include <korvex/control/list_index.h>
#include <korvex/control/oauth_tokens.h>
#include <korvex/control/send_outcome.h>
#include <korvex/message/message_source.h>
#include <korvex/message/message_writer.h>
#include <korvex/message/prepared_message.h>
#include <korvex/framework/automation/dispatch.h>
#include <korvex/framework/automation/events.h>
#include <korvex/framework/automation/property_exchange.h>
#include <korvex/platform/file.h>
#include <korvex/platform/secret_text.h>
#include <korvex/platform/socket_library.h>
#include <korvex/platform/text.h>
#include <korvex/platform/tls.h>
#include <korvex/smtp/dialogue.h>
#include <korvex/transport/status_code.h>
#include <korvex/transport/transport_events.h>
#include <korvex/smtp/wait_limits.h>

namespace korvex {

using transport::StatusCode;

// The persistence version: major 1, minor 1. A control whose port, security
// or authentication properties are not at their defaults saves minor 2, with
// their keys after the eight.
inline constexpr std::uint32_t kPersistenceVersion = 0x00010001;
inline constexpr std::uint32_t kPersistenceVersionWithSubmission = 0x00010002;
// Minor 3: a control whose Message-ID, style or DKIM properties are not at
// their defaults saves them after the submission keys.
inline constexpr std::uint32_t kPersistenceVersionWithDeliverableMail = 0x00010003;
// Minor 4: a control whose reach properties (AddressFamily) are not at
// their defaults saves them after the keys of minor 3.
inline constexpr std::uint32_t kPersistenceVersionWithReach = 0x00010004;
inline constexpr std::int16_t kDefaultPort = 25;

// The members of _DKorvex in the order the type library declares them, and
// the events of _DKorvexEvents: the one source for dispatch, name lookup and
// the type library.
struct KeptSession;

std::span<const framework::Member> KorvexMembers();
std::span<const framework::EventMember> KorvexEvents();

class CKorvexCtrl final : public framework::Dispatch,
                          public framework::EventSource,
                          public framework::PersistentProperties,
                          public LastSendReport,
                          public PreparedMessageSender,
                          private transport::TransportEvents {
 public:
  CKorvexCtrl();
  ~CKorvexCtrl() override;
  CKorvexCtrl(const CKorvexCtrl&) = delete;
  CKorvexCtrl& operator=(const CKorvexCtrl&) = delete;

  // --- The dispatch interface ---
  std::span<const framework::Member> Members() const override { return KorvexMembers(); }
  std::span<const framework::EventMember> Events() const override { return KorvexEvents(); }
  framework::Variant Invoke(framework::DispId dispid, framework::InvokeKind kind,
                           std::span<const framework::Variant> arguments) override;

  // Event sinks (the connection point): every advised sink hears every
  // event, in the order advised.
  void Advise(framework::EventSink* sink) override;
  void Unadvise(framework::EventSink* sink) override;

  // --- Properties (DISPIDs 1 to 21) ---
  std::string BCCDestinationAddress() const;
  void SetBCCDestinationAddress(std::string_view value);
  bool DeliveryReceipt() const;
  void SetDeliveryReceipt(bool value);
  std::string DestinationAddress() const;
  void SetDestinationAddress(std::string_view value);
  std::string Domain() const;
  void SetDomain(std::string_view value);
  std::string MailData() const;
  void SetMailData(std::string_view value);
  bool ReturnReceipt() const;
  void SetReturnReceipt(bool value);
  std::string SmtpServerIP() const;
  void SetSmtpServerIP(std::string_view value);
  std::string SourceAddress() const;
  void SetSourceAddress(std::string_view value);
  std::string SourceMailer() const;
  void SetSourceMailer(std::string_view value);
  std::string SourceName() const;
  void SetSourceName(std::string_view value);
  std::string Subject() const;
  void SetSubject(std::string_view value);
  std::string Xsubtype() const;
  void SetXsubtype(std::string_view value);
  std::string Xtype() const;
  void SetXtype(std::string_view value);
  std::string CCDestinationAddress() const;
  void SetCCDestinationAddress(std::string_view value);
  std::string ReplyTo() const;
  void SetReplyTo(std::string_view value);
  bool fDontRemove() const;
  void SetfDontRemove(bool value);
  std::int16_t ACount() const;
  std::int16_t ErrorNo() const { return error_no_; }
  // Get-only: empty before any send and after a success; after a failed
  // send one line that names the step, ErrorNo, its meaning and the relay's
  // reply or the system's reason; after a failed AddAttachment, why the file
  // was not taken.
  std::string ErrorText() const { return platform::AnsiToHost(error_text_); }
  std::string MailTime() const;
  std::int16_t HCount() const;
  std::string SMTPServer() const;
  // Empties SmtpServerIP first, for every value.
  void SetSMTPServer(std::string_view value);

  // --- Submission properties (DISPIDs 40 to 45) ---
  // The relay's port, 1 to 65535 (a long at the dispatch interface). A put
  // of -32768 to -1 is taken as the port of the same 16 bits, as hosts of
  // the 16-bit property wrote ports above 32767; any other value outside
  // the range raises "Invalid property value".
  std::uint16_t Port() const { return static_cast<std::uint16_t>(port_); }
  void SetPort(std::uint16_t value);
  // 0 plain, 1 STARTTLS required, 2 TLS from the first byte; a put of any
  // other value raises "Invalid property value".
  std::int16_t Security() const { return security_; }
  void SetSecurity(std::int16_t value);
  std::string UserName() const;
  void SetUserName(std::string_view value);
  // Write-only in effect: the get answers the empty text. The old value is
  // wiped when it is replaced and when the control goes.
  std::string Password() const { return {}; }
  void SetPassword(std::string_view value);

  // --- OAuth 2.0 token refresh (DISPIDs 54 to 59) ---
  // With OAuthRefreshToken set, a send by XOAUTH2 or OAUTHBEARER gets its
  // access token from OAuthTokenUrl (HTTPS only, the certificate checked as
  // the relay's) and keeps it for later sends. OAuthClientSecret and
  // OAuthRefreshToken are secrets like Password: their gets answer "", they
  // are never saved, and they are wiped. None of the five is saved.
  std::string OAuthTokenUrl() const;
  void SetOAuthTokenUrl(std::string_view value);
  std::string OAuthClientId() const;
  void SetOAuthClientId(std::string_view value);
  void SetOAuthClientSecret(std::string_view value);
  void SetOAuthRefreshToken(std::string_view value);
  std::string OAuthScope() const;
  void SetOAuthScope(std::string_view value);
  // The refresh token that the endpoint rotated in place of the one set,
  // once: "" before a rotation and after the first take.
  std::string TakeRefreshToken();
  // "", "PLAIN", "LOGIN", "XOAUTH2", "OAUTHBEARER" or "SCRAM-SHA-256" (any
  // case); any other raises "Invalid property value". "" takes the first of
  // SCRAM-SHA-256, PLAIN and LOGIN that the relay offers.
  std::string AuthMethod() const;
  void SetAuthMethod(std::string_view value);
  std::string TlsCaFile() const;
  void SetTlsCaFile(std::string_view value);

  // --- Reach (DISPID 47) ---
  // 0 any address of the relay (IPv6 first when it has both), 4 IPv4 only,
  // 6 IPv6 only; a put of any other value raises "Invalid property value".
  std::int16_t AddressFamily() const { return address_family_; }
  void SetAddressFamily(std::int16_t value);
  // False: an address beyond ISO-8859-1 is refused before connecting, as
  // always. True: an address whose local part is beyond US-ASCII goes in
  // UTF-8 over SMTPUTF8 (ErrorNo 12903 when the relay does not list it), and
  // a domain beyond US-ASCII otherwise as its A-label.
  bool Smtputf8() const { return smtputf8_ != 0; }
  void SetSmtputf8(bool value);
  // --- Deliverable mail (DISPIDs 49 to 53 and 60) ---
  // When set, a message whose extra header lines name no Message-ID gets one
  // after its Date line: 128 random bits at the sender's domain.
  bool GenerateMessageId() const { return generate_message_id_ != 0; }
  void SetGenerateMessageId(bool value);
  // Get-only: the Message-ID of the last message written, generated or given;
  // "" before any and when that message carried none.
  std::string LastMessageId() const { return platform::AnsiToHost(last_message_id_); }
  // 0: the message as it has always been laid out; 1: as a strict RFC 5322
  // and MIME reader expects it. Any other value raises "Invalid property value".
  std::int16_t MessageStyle() const { return message_style_; }
  void SetMessageStyle(std::int16_t value);
  // With all three set, every message is signed (DKIM, relaxed/relaxed):
  // d= DkimDomain, s= DkimSelector, with the PEM private key in the file
  // DkimKeyFile (RSA of 1024 bits or more: rsa-sha256; Ed25519:
  // ed25519-sha256). The key is read when a send starts and wiped after use;
  // a key that cannot be used refuses the send before it connects, with
  // ErrorNo 0 and ErrorText naming the file and the reason.
  std::string DkimDomain() const;
  void SetDkimDomain(std::string_view value);
  std::string DkimSelector() const;
  void SetDkimSelector(std::string_view value);
  std::string DkimKeyFile() const;
  void SetDkimKeyFile(std::string_view value);
  // --- Bulk sends (DISPIDs 61 to 63); not persisted ---
  // True: a SendMail that succeeds leaves the session open, and the next one
  // to the same relay, port, security and user goes straight to MAIL FROM on
  // it. A put of False closes the kept session (Disconnect).
  bool KeepConnection() const { return keep_connection_ != 0; }
  void SetKeepConnection(bool value);
  // True: in an EHLO session whose relay lists PIPELINING, MAIL FROM, the
  // RCPT TO commands and DATA (or, with CHUNKING, BDAT and the message) go
  // in one flight, their replies read in order.
  bool Pipelining() const { return pipelining_ != 0; }
  void SetPipelining(bool value);
  // QUIT and close, if a session is kept open; nothing otherwise, and nothing
  // while a send runs (the send ends its session itself once KeepConnection
  // is False).
  void Disconnect();
  // --- The trace (DISPID 65); not persisted ---
  // True: the Command event tells every line the control sends, before it
  // goes: each command as sent, "AUTH PLAIN (credentials hidden)" in place
  // of credentials, "(credentials hidden)" for the answers of a SASL
  // exchange, and "(message content, 28 417 306 bytes)" for the content.
  // False, the default: no Command event, and nothing traced.
  bool TraceCommands() const { return trace_commands_ != 0; }
  void SetTraceCommands(bool value);

  // --- Methods and indexed properties ---
  // Stages `file` at once and lists it; false when it cannot be staged, and
  // ErrorText says why (not found, not readable, a directory, staging failed).
  // A read or write error while staging raises an automation error.
  bool AddAttachment(std::string_view file, std::int16_t type);
  // 1 when the message and the QUIT were accepted, 0 otherwise (ErrorNo and
  // ErrorText say why).
  std::int16_t SendMail();
  // Sends the message prepared in `file` (RFC 5322, any line ends) as it
  // stands, through the same dialogue and with the same events and results
  // as SendMail; it is read line by line, so memory stays flat at any size.
  // The envelope: SourceAddress, else the address of the message's From
  // field; the three recipient lists, else, when all three are empty, the
  // addresses of its To, Cc and Bcc fields. Line ends become CR LF; Bcc and
  // Resent-Bcc fields are left out; a From field (SourceAddress with
  // SourceName), a Date and a Message-ID are added when the message has
  // none. MailTime and LastMessageId hold the message's. With the DKIM
  // properties set the message is signed as it goes, the signature line
  // first; nothing else of the control goes into the message: not its
  // texts, extra header lines or attachments. A file that cannot be opened
  // returns 0 with ErrorNo 0 and ErrorText saying why.
  std::int16_t SendMessageFile(std::string_view file);
  // The same for a message from any input (a pipe, standard input): its
  // header is read here. An input that cannot be read twice is sent without
  // the SIZE declaration, which needs the length first; when it is to be
  // signed, its body is kept in a temporary file for the two readings.
  std::int16_t SendPreparedMessage(message::PreparedMessage& prepared) override;
  // The last send's outcome, for C++ hosts that report failures in their own
  // words (a call of SendMail from an event handler during a send leaves it).
  const SendOutcome& LastSendOutcome() const { return last_send_; }
  const SendAccount& LastSendAccount() const override { return last_send_.account; }
  std::uint64_t LastContentBytes() const override { return last_send_.dialogue.content_bytes; }
  bool RemoveAttachment(std::int16_t index);
  bool RemoveAllAttachments();
  bool RemoveAllHeaderData();
  bool RemoveHeaderData(std::int16_t index);
  // The getters raise "Invalid index" (0x800A017D) for an index outside the list.
  std::int16_t AttachmentType(std::int16_t index) const;
  std::string AttachmentName(std::int16_t index) const;
  std::string AttachmentPath(std::int16_t index) const;
  // The media type that attachment `index`'s part carries in the modern
  // style (MessageStyle 1): "" (the default) takes the one its name gives.
  // A put takes "" or a type/subtype of RFC 2045's token characters
  // ("application/pdf"), else raises "Invalid property value"; the classic
  // style keeps its two types. Both raise "Invalid index" outside the list.
  std::string AttachmentMediaType(std::int16_t index) const;
  void SetAttachmentMediaType(std::int16_t index, std::string_view media_type);
  std::string HeaderData(std::int16_t index) const;
  // Validates and normalises one extra header line; replaces line `index`, or
  // appends when `index` is outside the list. Raises 0x800A017C on refusal:
  // "String must be US-ASCII" (any character outside US-ASCII, also one the
  // 8-bit text cannot hold), "String can not contain CR or LF characters",
  // "String can not contain NUL characters", "Field name can not be empty or
  // contain spaces or control characters" (the text before the first colon,
  // or the whole text without one, must be printable US-ASCII), and, for an
  // append to a list that already holds 32767 lines (the most a 16-bit index
  // can address), "Too many header lines: at most 32767".
  void SetHeaderData(std::int16_t index, std::string_view text);
  void AboutBox() {}

  // --- For the framework and the container ---
  void OnResetState();
  void DoPropExchange(framework::PropExchange& exchange) override;
  // The submission properties, after the eight keys, from version
  // kPersistenceVersionWithSubmission on.
  void ExchangeSubmissionProperties(framework::PropExchange& exchange, std::uint32_t version);
  bool SubmissionPropertiesAtDefaults() const;
  // The reach properties, after the submission keys, from version
  // kPersistenceVersionWithReach on.
  void ExchangeReachProperties(framework::PropExchange& exchange, std::uint32_t version);
  bool ReachPropertiesAtDefaults() const { return address_family_ == 0 && smtputf8_ == 0; }
  // GenerateMessageId, MessageStyle and the DKIM names, after the submission
  // properties, from version kPersistenceVersionWithDeliverableMail on.
  void ExchangeDeliverableMailProperties(framework::PropExchange& exchange, std::uint32_t version);
  bool DeliverableMailPropertiesAtDefaults() const;
  void SaveProperties(std::ostream& out);
  // Raises framework::PropertySetFormatError for a stream that holds no set.
  void LoadProperties(std::istream& in);
  bool IsModified() const { return modified_; }
  void SetModifiedFlag(bool modified) {
    modified_ = modified;
    ContentChanged();
  }
  bool IsInvokeAllowed(framework::DispId) const { return true; }

  // --- Test seam: another socket library, port, wait limits or TLS library.
  // Users always get the system's libraries and the Port property's port;
  // nothing else configures them. ---
  struct TransportSettings {
    platform::SocketLibrary* library = nullptr;  // nullptr: the system's
    std::optional<std::uint16_t> port;           // nothing: the Port property
    smtp::WaitLimits limits;
    platform::WaitLimit token_limit{30000};  // the token endpoint's whole exchange
    platform::TlsLibrary* tls = nullptr;  // nullptr: the system's
  };
  void SetTransportForTesting(const TransportSettings& settings) { transport_ = settings; }
  // Another limit on how long a kept session may stand idle.
  void SetKeptIdleLimitForTesting(std::chrono::milliseconds limit) { kept_idle_limit_ = limit; }

  // The name an attachment shows: the part of the path after its last
  // separator (reverse solidus, colon, and on this platform the solidus).
  static platform::Text BaseName(const platform::Text& path);

 private:
  // transport::TransportEvents
  void FireStatus(StatusCode code, std::int16_t progress) override;
  void FireResponse(const platform::Text& reply) override;
  void FireProgressSteps(std::span<const std::int16_t> values) override;
  bool TracesCommands() const override { return trace_commands_ != 0; }
  void FireCommand(const platform::Text& line) override;
  void FireEvent(framework::DispId event, std::span<const framework::Variant> arguments);

  // The writer reads the control through an adapter (korvex_ctrl_send.cpp),
  // because its texts are 8-bit while the typed accessors above speak UTF-8.
  friend class WriterSource;

  // The member properties, one code path for dispatch and typed accessors.
  platform::Text* TextField(framework::DispId dispid);
  std::int32_t* BoolField(framework::DispId dispid);
  framework::Variant GetProperty(framework::DispId dispid) const;
  void PutProperty(framework::DispId dispid, const framework::Variant& value);

  // Reads the DKIM key, writes the message once to hash it and makes its
  // signature line with the stamps that the send then repeats; false (the
  // send refused before connecting) when the key cannot sign.
  bool SignMessage(message::MessageSource& source, message::MessageStamps& stamps, platform::Text& signature_line);
  // The same for a prepared message with the fields that the send adds: its
  // body is read once for the hash (an input that cannot go back is kept in
  // a temporary file first); false (refused before connecting) when the key
  // cannot sign or the message cannot be read twice.
  bool SignPreparedMessage(message::PreparedMessage& prepared, const message::AddedFields& added,
                           platform::Text& signature_line);
  // Refuses the send for a DKIM key that cannot sign, for `reason`.
  void RefuseDkimSend(const std::string& reason);

  // The first of the properties that go into commands or header lines as they
  // stand and hold a character beyond ISO-8859-1; nothing when all fit.
  std::optional<std::pair<std::string_view, const platform::Text*>> PropertyBeyondLatin1() const;
  // The refusal rules (international_addresses.h): the properties that go
  // into commands and header lines as they stand, with the checks that apply
  // to each and, for addresses, the form Smtputf8 gives them.
  std::array<CommandProperty, 9> CommandProperties() const;

  // The send over the kept session (korvex_ctrl_send.cpp): reused when its
  // key matches, still fresh and quiet, else replaced; left open unless
  // the session was lost.
  smtp::DialogueOutcome SendOnKeptSession(const smtp::Envelope& envelope, const smtp::SessionSecurity& security,
                                          smtp::ContentWriter& content);
  // SendMail (`prepared` nullptr) and the sends of a prepared message.
  std::int16_t RunSend(message::PreparedMessage* prepared);
  // QUIT (its events fired unless `silently`) and close.
  void CloseKeptSession(bool silently);
  // A send refused before connecting, for `property` by the rule `refused`.
  void RefuseSend(std::string_view property, SendRefusal refused);
  // The last send's account and ErrorText, from its outcome (error_text.cpp
  // holds the words).
  void PutSendIntoWords(const smtp::Envelope& envelope, bool utf8_addresses);

  // --- Fields, in the order of the control's data model ---
  std::int16_t error_no_ = 0;
  platform::Text error_text_;
  SendOutcome last_send_;
  SendNames names_;  // the properties that name the steps, as the last send began
  platform::Text mail_time_;
  AttachmentList attachments_;
  HeaderList header_lines_;
  platform::Text smtp_server_;
  platform::Text bcc_destination_address_;
  std::int32_t delivery_receipt_ = 0;
  platform::Text destination_address_;
  platform::Text domain_;
  platform::Text mail_data_;
  std::int32_t return_receipt_ = 0;
  platform::Text smtp_server_ip_;
  platform::Text source_address_;
  platform::Text source_mailer_;
  platform::Text source_name_;
  platform::Text subject_;
  platform::Text xsubtype_;
  platform::Text xtype_;
  platform::Text cc_destination_address_;
  platform::Text reply_to_;
  std::int32_t dont_remove_ = 0;
  std::int16_t port_ = kDefaultPort;  // the port's 16 bits, as stored forms hold them
  std::int16_t security_ = 0;
  platform::Text user_name_;
  platform::SecretText password_;
  OAuthState oauth_;
  platform::Text auth_method_;
  platform::Text tls_ca_file_;
  std::int16_t address_family_ = 0;
  std::int32_t smtputf8_ = 0;
  platform::Text smtputf8_address_;  // of the send under way: the address that needs SMTPUTF8
  std::int32_t generate_message_id_ = 0;
  platform::Text last_message_id_;
  std::int16_t message_style_ = 0;
  platform::Text dkim_domain_;
  platform::Text dkim_selector_;
  platform::Text dkim_key_file_;
  DkimKeys dkim_keys_;  // the key made of the file's text, while the text stays the same
  std::int32_t keep_connection_ = 0;
  std::int32_t pipelining_ = 0;
  std::int32_t trace_commands_ = 0;

  bool modified_ = false;
  // Counts every change a host can make to what the message holds, so that a
  // send can tell whether the message it counted is still the one to send.
  std::uint64_t content_generation_ = 0;
  void ContentChanged() { ++content_generation_; }
  bool busy_ = false;  // a send or a staging runs
  std::vector<framework::EventSink*> sinks_;
  TransportSettings transport_;
  std::unique_ptr<KeptSession> kept_;
  std::optional<std::chrono::milliseconds> kept_idle_limit_;  // nothing: the control's own  // while KeepConnection holds a session open
};

}  // namespace korvex
