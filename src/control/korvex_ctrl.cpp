#include <korvex/control/korvex_ctrl.h>

#include <algorithm>
#include <array>
#include <istream>
#include <ostream>

#include <korvex/control/kept_session.h>
#include <korvex/platform/host_text.h>
#include <korvex/smtp/sasl.h>

namespace korvex {

using framework::AutomationError;
using platform::Text;
using framework::Variant;

CKorvexCtrl::CKorvexCtrl() { OnResetState(); }

// The password's SecretText wipes it as the control goes. A kept session
// gets its QUIT; no event reaches a host that is letting the control go.
// Staged files are base64 copies of the host's files: a control that goes
// with attachments still listed (after a failed send, or none at all) takes
// them along, unless the host asked to keep them.
CKorvexCtrl::~CKorvexCtrl() {
  if (kept_) CloseKeptSession(true);
  if (dont_remove_ == 0) attachments_.RemoveAll();
}

// --- Events ---

void CKorvexCtrl::Advise(framework::EventSink* sink) {
  if (sink != nullptr && std::find(sinks_.begin(), sinks_.end(), sink) == sinks_.end()) {
    sinks_.push_back(sink);
  }
}

void CKorvexCtrl::Unadvise(framework::EventSink* sink) { std::erase(sinks_, sink); }

void CKorvexCtrl::FireEvent(framework::DispId event, std::span<const Variant> arguments) {
  // A handler may advise or unadvise sinks; the event goes to those advised
  // when it was fired. A staging fires one event per 45 bytes, so the usual
  // few sinks are copied without a heap allocation or a library call, and a
  // single sink, read once before its handler runs, needs no copy at all.
  const std::size_t count = sinks_.size();
  if (count == 1) {
    sinks_.front()->OnEvent(event, arguments);
    return;
  }
  constexpr std::size_t kFewSinks = 8;
  if (count <= kFewSinks) {
    std::array<framework::EventSink*, kFewSinks> few;
    for (std::size_t i = 0; i < count; ++i) few[i] = sinks_[i];
    for (std::size_t i = 0; i < count; ++i) few[i]->OnEvent(event, arguments);
    return;
  }
  const std::vector<framework::EventSink*> sinks = sinks_;
  for (framework::EventSink* sink : sinks) sink->OnEvent(event, arguments);
}

void CKorvexCtrl::FireStatus(StatusCode code, std::int16_t progress) {
  const std::array<Variant, 2> arguments = {Variant::Short(static_cast<std::int16_t>(code)), Variant::Short(progress)};
  FireEvent(dispid::kStatusEvent, arguments);
}

void CKorvexCtrl::FireProgressSteps(std::span<const std::int16_t> values) {
  std::array<Variant, 2> arguments = {Variant::Short(static_cast<std::int16_t>(StatusCode::kProgress)),
                                      Variant::Short(0)};
  for (const std::int16_t value : values) {
    arguments[1] = Variant::Short(value);
    // The list is read again for every event, as FireEvent reads it; a
    // single sink is called from here, without FireEvent's frame.
    if (sinks_.size() == 1) {
      sinks_.front()->OnEvent(dispid::kStatusEvent, arguments);
    } else {
      FireEvent(dispid::kStatusEvent, arguments);
    }
  }
}

void CKorvexCtrl::FireResponse(const Text& reply) {
  const std::array<Variant, 1> arguments = {Variant::String(platform::AnsiToHost(reply))};
  FireEvent(dispid::kResponseEvent, arguments);
}

void CKorvexCtrl::FireCommand(const Text& line) {
  // A line the control sent holds the host's text as it went out: in UTF-8
  // in an SMTPUTF8 session, else one byte per character. Read as a host text
  // is read, it shows what the host gave either way.
  const std::array<Variant, 1> arguments = {Variant::String(platform::WholeHostText(line))};
  FireEvent(dispid::kCommandEvent, arguments);
}

// --- Reset and persistence ---

void CKorvexCtrl::OnResetState() {
  ContentChanged();
  smtp_server_.clear();
  smtp_server_ip_.clear();
  dont_remove_ = 0;
  return_receipt_ = 0;
  delivery_receipt_ = 0;
  for (Text* text :
       {&bcc_destination_address_, &destination_address_, &domain_, &mail_data_, &source_address_, &source_mailer_,
        &source_name_, &subject_, &xsubtype_, &xtype_, &cc_destination_address_, &reply_to_}) {
    text->clear();
  }
  port_ = kDefaultPort;
  security_ = 0;
  user_name_.clear();
  password_.Clear();
  oauth_ = OAuthState{};
  auth_method_.clear();
  tls_ca_file_.clear();
  address_family_ = 0;
  smtputf8_ = 0;
  generate_message_id_ = 0;
  message_style_ = 0;
  dkim_domain_.clear();
  dkim_selector_.clear();
  dkim_key_file_.clear();
  dkim_keys_.Forget();
  keep_connection_ = 0;
  pipelining_ = 0;
  trace_commands_ = 0;
  Disconnect();
}

void CKorvexCtrl::DoPropExchange(framework::PropExchange& exchange) {
  ContentChanged();
  // At their defaults the submission properties leave no trace: the saved
  // set is the one that controls have always saved.
  const std::uint32_t current = !ReachPropertiesAtDefaults()           ? kPersistenceVersionWithReach
                                 : !DeliverableMailPropertiesAtDefaults() ? kPersistenceVersionWithDeliverableMail
                                 : SubmissionPropertiesAtDefaults()       ? kPersistenceVersion
                                                                          : kPersistenceVersionWithSubmission;
  std::uint32_t version = current;
  exchange.ExchangeVersion(version, current);
  // A load writes the fields directly: no setter runs, so loading SmtpServer
  // keeps SmtpServerIP, and nothing marks the control modified.
  framework::PX_Bool(exchange, "DeliveryReceipt", delivery_receipt_);
  framework::PX_Bool(exchange, "ReturnReceipt", return_receipt_);
  framework::PX_String(exchange, "Domain", domain_);
  framework::PX_String(exchange, "SmtpServer", smtp_server_);
  framework::PX_String(exchange, "SourceAddress", source_address_);
  framework::PX_String(exchange, "SourceMailer", source_mailer_);
  framework::PX_String(exchange, "SourceName", source_name_);
  framework::PX_Bool(exchange, "fDontRemove", dont_remove_);
  ExchangeSubmissionProperties(exchange, version);
  ExchangeDeliverableMailProperties(exchange, version);
  ExchangeReachProperties(exchange, version);
}

void CKorvexCtrl::ExchangeDeliverableMailProperties(framework::PropExchange& exchange, std::uint32_t version) {
  // Only a set saved with one of them away from its default holds them (the
  // stream form is positional): a control that does not use them saves the
  // set it always has.
  if (version < kPersistenceVersionWithDeliverableMail) return;
  framework::PX_Bool(exchange, "GenerateMessageId", generate_message_id_);
  std::int16_t style = message_style_;
  framework::PX_Short(exchange, "MessageStyle", style);
  // A stored style that names none is no style: the field keeps its value.
  if (style == 0 || style == 1) message_style_ = style;
  // The names only: the key itself is never in the stored form.
  framework::PX_String(exchange, "DkimDomain", dkim_domain_);
  framework::PX_String(exchange, "DkimSelector", dkim_selector_);
  framework::PX_String(exchange, "DkimKeyFile", dkim_key_file_);
}

bool CKorvexCtrl::DeliverableMailPropertiesAtDefaults() const {
  return generate_message_id_ == 0 && message_style_ == 0 && dkim_domain_.empty() && dkim_selector_.empty() &&
         dkim_key_file_.empty();
}

void CKorvexCtrl::ExchangeReachProperties(framework::PropExchange& exchange, std::uint32_t version) {
  if (version < kPersistenceVersionWithReach) return;
  std::int16_t family = address_family_;
  framework::PX_Short(exchange, "AddressFamily", family);
  // A stored family that names none is no family: the field keeps its value.
  if (family == 0 || family == 4 || family == 6) address_family_ = family;
  framework::PX_Bool(exchange, "Smtputf8", smtputf8_);
}

bool CKorvexCtrl::SubmissionPropertiesAtDefaults() const {
  return port_ == kDefaultPort && security_ == 0 && user_name_.empty() && auth_method_.empty() && tls_ca_file_.empty();
}

void CKorvexCtrl::ExchangeSubmissionProperties(framework::PropExchange& exchange, std::uint32_t version) {
  // A set saved before these keys existed (or at their defaults) holds none:
  // its stream form ends after the eight keys, and what follows there is
  // the container's.
  if (version < kPersistenceVersionWithSubmission) return;
  framework::PX_Short(exchange, "Port", port_);
  framework::PX_Short(exchange, "Security", security_);
  framework::PX_String(exchange, "UserName", user_name_);
  framework::PX_String(exchange, "AuthMethod", auth_method_);
  framework::PX_String(exchange, "TlsCaFile", tls_ca_file_);
  // The password is never saved.
}

void CKorvexCtrl::SaveProperties(std::ostream& out) { framework::SaveProperties(*this, out); }

void CKorvexCtrl::LoadProperties(std::istream& in) { framework::LoadProperties(*this, in); }

// --- Member properties ---

Text* CKorvexCtrl::TextField(framework::DispId id) {
  switch (id) {
    case dispid::kBCCDestinationAddress: return &bcc_destination_address_;
    case dispid::kDestinationAddress: return &destination_address_;
    case dispid::kDomain: return &domain_;
    case dispid::kMailData: return &mail_data_;
    case dispid::kSmtpServerIP: return &smtp_server_ip_;
    case dispid::kSourceAddress: return &source_address_;
    case dispid::kSourceMailer: return &source_mailer_;
    case dispid::kSourceName: return &source_name_;
    case dispid::kSubject: return &subject_;
    case dispid::kXsubtype: return &xsubtype_;
    case dispid::kXtype: return &xtype_;
    case dispid::kCCDestinationAddress: return &cc_destination_address_;
    case dispid::kReplyTo: return &reply_to_;
    case dispid::kSMTPServer: return &smtp_server_;
    case dispid::kUserName: return &user_name_;
    case dispid::kAuthMethod: return &auth_method_;
    case dispid::kTlsCaFile: return &tls_ca_file_;
    case dispid::kDkimDomain: return &dkim_domain_;
    case dispid::kDkimSelector: return &dkim_selector_;
    case dispid::kDkimKeyFile: return &dkim_key_file_;
    case dispid::kOAuthTokenUrl: return &oauth_.token_url;
    case dispid::kOAuthClientId: return &oauth_.client_id;
    case dispid::kOAuthScope: return &oauth_.scope;
    default: return nullptr;
  }
}

std::int32_t* CKorvexCtrl::BoolField(framework::DispId id) {
  switch (id) {
    case dispid::kDeliveryReceipt: return &delivery_receipt_;
    case dispid::kReturnReceipt: return &return_receipt_;
    case dispid::kfDontRemove: return &dont_remove_;
    case dispid::kSmtputf8: return &smtputf8_;
    case dispid::kGenerateMessageId: return &generate_message_id_;
    case dispid::kKeepConnection: return &keep_connection_;
    case dispid::kPipelining: return &pipelining_;
    case dispid::kTraceCommands: return &trace_commands_;
    default: return nullptr;
  }
}

Variant CKorvexCtrl::GetProperty(framework::DispId id) const {
  auto& self = const_cast<CKorvexCtrl&>(*this);
  if (const Text* text = self.TextField(id)) return Variant::String(*text);
  if (const std::int32_t* flag = self.BoolField(id)) return Variant::Bool(*flag != 0);
  switch (id) {
    case dispid::kACount: return Variant::Short(ACount());
    case dispid::kErrorNo: return Variant::Short(error_no_);
    case dispid::kErrorText: return Variant::String(ErrorText());
    case dispid::kMailTime: return Variant::String(platform::AnsiToHost(mail_time_));
    case dispid::kHCount: return Variant::Short(HCount());
    case dispid::kPort: return Variant::Long(static_cast<std::uint16_t>(port_));
    case dispid::kSecurity: return Variant::Short(security_);
    case dispid::kAddressFamily: return Variant::Short(address_family_);
    case dispid::kLastMessageId: return Variant::String(LastMessageId());
    case dispid::kMessageStyle: return Variant::Short(message_style_);
    // Never shown: the get of Password answers the empty text.
    case dispid::kPassword: return Variant::String("");
    case dispid::kOAuthClientSecret: return Variant::String("");
    case dispid::kOAuthRefreshToken: return Variant::String("");
    default: throw AutomationError(framework::DISP_E_MEMBERNOTFOUND, "Member not found");
  }
}

void CKorvexCtrl::PutProperty(framework::DispId id, const Variant& value) {
  const framework::Member* member = framework::FindMember(Members(), id);
  if (member == nullptr) throw AutomationError(framework::DISP_E_MEMBERNOTFOUND, "Member not found");
  if (member->access == framework::Access::kGetOnly) {
    throw AutomationError(framework::CTL_E_SETNOTSUPPORTED, framework::kSetNotSupportedText);
  }
  if (id == dispid::kOAuthClientSecret || id == dispid::kOAuthRefreshToken) {
    std::string host_text = value.AsString();
    Text converted = platform::WholeHostText(host_text);
    (id == dispid::kOAuthClientSecret ? oauth_.client_secret : oauth_.refresh_token).Assign(converted);
    oauth_.Forget();
    platform::WipeText(host_text);
    platform::WipeText(converted);
  } else if (id == dispid::kPassword) {
    std::string host_text = value.AsString();
    // SASL carries UTF-8: the password goes out as the host's text, whole.
    Text converted = platform::WholeHostText(host_text);
    password_.Assign(converted);
    platform::WipeText(host_text);
    platform::WipeText(converted);
  } else if (id == dispid::kPort) {
    const std::int32_t port = value.AsLong();
    if (port == 0 || port < -32768 || port > 65535) {
      throw AutomationError(framework::CTL_E_INVALIDPROPERTYVALUE, "Invalid property value");
    }
    port_ = static_cast<std::int16_t>(static_cast<std::uint16_t>(port));
  } else if (id == dispid::kSecurity) {
    const std::int16_t security = value.AsShort();
    if (security < 0 || security > 2) {
      throw AutomationError(framework::CTL_E_INVALIDPROPERTYVALUE, "Invalid property value");
    }
    security_ = security;
  } else if (id == dispid::kAddressFamily) {
    const std::int16_t family = value.AsShort();
    if (family != 0 && family != 4 && family != 6) {
      throw AutomationError(framework::CTL_E_INVALIDPROPERTYVALUE, "Invalid property value");
    }
    address_family_ = family;
  } else if (id == dispid::kMessageStyle) {
    const std::int16_t style = value.AsShort();
    if (style != 0 && style != 1) {
      throw AutomationError(framework::CTL_E_INVALIDPROPERTYVALUE, "Invalid property value");
    }
    message_style_ = style;
  } else if (Text* text = TextField(id)) {
    // Kept whole: a get gives back exactly what was set.
    Text converted = platform::WholeHostText(value.AsString());
    if (id == dispid::kAuthMethod && !smtp::IsKnownAuthMethod(converted)) {
      throw AutomationError(framework::CTL_E_INVALIDPROPERTYVALUE, "Invalid property value");
    }
    // SMTPServer and SmtpServerIP name the same relay two ways; setting the
    // name always drops the address, even to the same or the empty text.
    if (id == dispid::kSMTPServer) smtp_server_ip_.clear();
    // A kept access token belongs to the endpoint and client it came from.
    if (id == dispid::kOAuthTokenUrl || id == dispid::kOAuthClientId || id == dispid::kOAuthScope) oauth_.Forget();
    *text = std::move(converted);
  } else if (std::int32_t* flag = BoolField(id)) {
    *flag = value.AsBool() ? 1 : 0;
    if (id == dispid::kKeepConnection && *flag == 0) Disconnect();
  } else {
    throw AutomationError(framework::DISP_E_MEMBERNOTFOUND, "Member not found");
  }
  SetModifiedFlag(true);
}

std::string CKorvexCtrl::BCCDestinationAddress() const {
  return GetProperty(dispid::kBCCDestinationAddress).AsString();
}
void CKorvexCtrl::SetBCCDestinationAddress(std::string_view v) {
  PutProperty(dispid::kBCCDestinationAddress, Variant::String(std::string(v)));
}
bool CKorvexCtrl::DeliveryReceipt() const { return delivery_receipt_ != 0; }
void CKorvexCtrl::SetDeliveryReceipt(bool v) { PutProperty(dispid::kDeliveryReceipt, Variant::Bool(v)); }
void CKorvexCtrl::SetKeepConnection(bool v) { PutProperty(dispid::kKeepConnection, Variant::Bool(v)); }
void CKorvexCtrl::SetPipelining(bool v) { PutProperty(dispid::kPipelining, Variant::Bool(v)); }
void CKorvexCtrl::SetTraceCommands(bool v) { PutProperty(dispid::kTraceCommands, Variant::Bool(v)); }
std::string CKorvexCtrl::DestinationAddress() const { return GetProperty(dispid::kDestinationAddress).AsString(); }
void CKorvexCtrl::SetDestinationAddress(std::string_view v) {
  PutProperty(dispid::kDestinationAddress, Variant::String(std::string(v)));
}
std::string CKorvexCtrl::Domain() const { return GetProperty(dispid::kDomain).AsString(); }
void CKorvexCtrl::SetDomain(std::string_view v) { PutProperty(dispid::kDomain, Variant::String(std::string(v))); }
std::string CKorvexCtrl::MailData() const { return GetProperty(dispid::kMailData).AsString(); }
void CKorvexCtrl::SetMailData(std::string_view v) { PutProperty(dispid::kMailData, Variant::String(std::string(v))); }
bool CKorvexCtrl::ReturnReceipt() const { return return_receipt_ != 0; }
void CKorvexCtrl::SetReturnReceipt(bool v) { PutProperty(dispid::kReturnReceipt, Variant::Bool(v)); }
std::string CKorvexCtrl::SmtpServerIP() const { return GetProperty(dispid::kSmtpServerIP).AsString(); }
void CKorvexCtrl::SetSmtpServerIP(std::string_view v) {
  PutProperty(dispid::kSmtpServerIP, Variant::String(std::string(v)));
}
std::string CKorvexCtrl::SourceAddress() const { return GetProperty(dispid::kSourceAddress).AsString(); }
void CKorvexCtrl::SetSourceAddress(std::string_view v) {
  PutProperty(dispid::kSourceAddress, Variant::String(std::string(v)));
}
std::string CKorvexCtrl::SourceMailer() const { return GetProperty(dispid::kSourceMailer).AsString(); }
void CKorvexCtrl::SetSourceMailer(std::string_view v) {
  PutProperty(dispid::kSourceMailer, Variant::String(std::string(v)));
}
std::string CKorvexCtrl::SourceName() const { return GetProperty(dispid::kSourceName).AsString(); }
void CKorvexCtrl::SetSourceName(std::string_view v) {
  PutProperty(dispid::kSourceName, Variant::String(std::string(v)));
}
std::string CKorvexCtrl::Subject() const { return GetProperty(dispid::kSubject).AsString(); }
void CKorvexCtrl::SetSubject(std::string_view v) { PutProperty(dispid::kSubject, Variant::String(std::string(v))); }
std::string CKorvexCtrl::Xsubtype() const { return GetProperty(dispid::kXsubtype).AsString(); }
void CKorvexCtrl::SetXsubtype(std::string_view v) { PutProperty(dispid::kXsubtype, Variant::String(std::string(v))); }
std::string CKorvexCtrl::Xtype() const { return GetProperty(dispid::kXtype).AsString(); }
void CKorvexCtrl::SetXtype(std::string_view v) { PutProperty(dispid::kXtype, Variant::String(std::string(v))); }
std::string CKorvexCtrl::CCDestinationAddress() const { return GetProperty(dispid::kCCDestinationAddress).AsString(); }
void CKorvexCtrl::SetCCDestinationAddress(std::string_view v) {
  PutProperty(dispid::kCCDestinationAddress, Variant::String(std::string(v)));
}
std::string CKorvexCtrl::ReplyTo() const { return GetProperty(dispid::kReplyTo).AsString(); }
void CKorvexCtrl::SetReplyTo(std::string_view v) { PutProperty(dispid::kReplyTo, Variant::String(std::string(v))); }
bool CKorvexCtrl::fDontRemove() const { return dont_remove_ != 0; }
void CKorvexCtrl::SetfDontRemove(bool v) { PutProperty(dispid::kfDontRemove, Variant::Bool(v)); }
std::string CKorvexCtrl::MailTime() const { return platform::AnsiToHost(mail_time_); }
std::string CKorvexCtrl::SMTPServer() const { return GetProperty(dispid::kSMTPServer).AsString(); }
void CKorvexCtrl::SetSMTPServer(std::string_view v) {
  PutProperty(dispid::kSMTPServer, Variant::String(std::string(v)));
}
void CKorvexCtrl::SetPort(std::uint16_t v) { PutProperty(dispid::kPort, Variant::Long(v)); }
void CKorvexCtrl::SetSecurity(std::int16_t v) { PutProperty(dispid::kSecurity, Variant::Short(v)); }
void CKorvexCtrl::SetAddressFamily(std::int16_t v) { PutProperty(dispid::kAddressFamily, Variant::Short(v)); }
void CKorvexCtrl::SetSmtputf8(bool v) { PutProperty(dispid::kSmtputf8, Variant::Bool(v)); }
void CKorvexCtrl::SetGenerateMessageId(bool v) { PutProperty(dispid::kGenerateMessageId, Variant::Bool(v)); }
void CKorvexCtrl::SetMessageStyle(std::int16_t v) { PutProperty(dispid::kMessageStyle, Variant::Short(v)); }
std::string CKorvexCtrl::DkimDomain() const { return GetProperty(dispid::kDkimDomain).AsString(); }
void CKorvexCtrl::SetDkimDomain(std::string_view v) { PutProperty(dispid::kDkimDomain, Variant::String(std::string(v))); }
std::string CKorvexCtrl::DkimSelector() const { return GetProperty(dispid::kDkimSelector).AsString(); }
void CKorvexCtrl::SetDkimSelector(std::string_view v) {
  PutProperty(dispid::kDkimSelector, Variant::String(std::string(v)));
}
std::string CKorvexCtrl::DkimKeyFile() const { return GetProperty(dispid::kDkimKeyFile).AsString(); }
void CKorvexCtrl::SetDkimKeyFile(std::string_view v) {
  PutProperty(dispid::kDkimKeyFile, Variant::String(std::string(v)));
}
std::string CKorvexCtrl::UserName() const { return GetProperty(dispid::kUserName).AsString(); }
void CKorvexCtrl::SetUserName(std::string_view v) { PutProperty(dispid::kUserName, Variant::String(std::string(v))); }
void CKorvexCtrl::SetPassword(std::string_view v) {
  // Straight in, without the copies that a Variant would leave behind.
  Text converted = platform::WholeHostText(v);
  password_.Assign(converted);
  platform::WipeText(converted);
  SetModifiedFlag(true);
}
std::string CKorvexCtrl::OAuthTokenUrl() const { return GetProperty(dispid::kOAuthTokenUrl).AsString(); }
void CKorvexCtrl::SetOAuthTokenUrl(std::string_view v) {
  PutProperty(dispid::kOAuthTokenUrl, Variant::String(std::string(v)));
}
std::string CKorvexCtrl::OAuthClientId() const { return GetProperty(dispid::kOAuthClientId).AsString(); }
void CKorvexCtrl::SetOAuthClientId(std::string_view v) {
  PutProperty(dispid::kOAuthClientId, Variant::String(std::string(v)));
}
std::string CKorvexCtrl::OAuthScope() const { return GetProperty(dispid::kOAuthScope).AsString(); }
void CKorvexCtrl::SetOAuthScope(std::string_view v) { PutProperty(dispid::kOAuthScope, Variant::String(std::string(v))); }
void CKorvexCtrl::SetOAuthClientSecret(std::string_view v) {
  Text converted = platform::WholeHostText(v);
  oauth_.client_secret.Assign(converted);
  oauth_.Forget();
  platform::WipeText(converted);
  SetModifiedFlag(true);
}
void CKorvexCtrl::SetOAuthRefreshToken(std::string_view v) {
  Text converted = platform::WholeHostText(v);
  oauth_.refresh_token.Assign(converted);
  oauth_.Forget();
  platform::WipeText(converted);
  SetModifiedFlag(true);
}
std::string CKorvexCtrl::TakeRefreshToken() {
  std::string taken(oauth_.rotated_refresh_token.value());
  oauth_.rotated_refresh_token.Clear();
  return taken;
}
std::string CKorvexCtrl::AuthMethod() const { return GetProperty(dispid::kAuthMethod).AsString(); }
void CKorvexCtrl::SetAuthMethod(std::string_view v) {
  PutProperty(dispid::kAuthMethod, Variant::String(std::string(v)));
}
std::string CKorvexCtrl::TlsCaFile() const { return GetProperty(dispid::kTlsCaFile).AsString(); }
void CKorvexCtrl::SetTlsCaFile(std::string_view v) { PutProperty(dispid::kTlsCaFile, Variant::String(std::string(v))); }

}  // namespace korvex
