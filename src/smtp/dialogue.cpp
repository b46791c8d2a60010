#include "smtp/dialogue.h"

#include <array>
#include <cstdint>

#include "smtp/sasl.h"

namespace korvex::smtp {

using platform::Text;

std::string_view PhaseName(Phase phase) {
  static constexpr std::array<std::string_view, 14> kNames = {
      "connect",  "greeting", "HELO",    "EHLO",        "STARTTLS", "TLS handshake", "AUTH",
      "MAIL FROM", "RCPT TO", "DATA",    "content",     "end of data", "QUIT",     "done"};
  return kNames[static_cast<std::size_t>(phase)];
}

std::vector<Text> SplitRecipientList(const Text& list) {
  std::vector<Text> elements;
  if (list.empty()) return elements;
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = list.find(',', start);
    elements.push_back(list.substr(start, comma == Text::npos ? Text::npos : comma - start));
    if (comma == Text::npos) return elements;
    start = comma + 1;
  }
}

int ReplyCode(std::string_view reply) {
  std::size_t i = 0;
  const auto is_space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  while (i < reply.size() && is_space(reply[i])) ++i;
  bool negative = false;
  if (i < reply.size() && (reply[i] == '+' || reply[i] == '-')) negative = reply[i++] == '-';
  // Accumulated with wrap-around: only the low 16 bits reach ErrorNo.
  std::uint32_t value = 0;
  while (i < reply.size() && reply[i] >= '0' && reply[i] <= '9') {
    value = value * 10u + static_cast<std::uint32_t>(reply[i++] - '0');
  }
  return static_cast<int>(negative ? 0u - value : value);
}

SmtpDialogue::SmtpDialogue(SmtpConnection& connection, TransportEvents& events, std::int16_t& error_no)
    : connection_(connection), events_(events), error_no_(error_no) {}

std::int16_t SmtpDialogue::Run(const Envelope& envelope, ContentWriter& writer) {
  if (!OpenSession(envelope)) return 0;
  if (!SendEnvelope(envelope)) return 0;
  if (!BeginData()) return 0;
  phase_ = Phase::kContent;
  if (!writer.WriteContent(connection_)) return 0;
  return FinishSession();
}

std::int16_t SmtpDialogue::OpenSession(const Envelope& envelope) {
  if (security_.security == Security::kStartTls || security_.security == Security::kImplicitTls) {
    return OpenProtectedSession(envelope);
  }
  // Credentials never travel unencrypted: refused before anything connects.
  if (!security_.user_name.empty()) {
    return Fail(kCredentialsNeedTls, "a user name is set, but the session is not encrypted (Security is 0)");
  }
  phase_ = Phase::kConnect;
  if (!connection_.OpenConnection(envelope.smtp_server, envelope.smtp_server_ip)) return 0;

  phase_ = Phase::kGreeting;
  if (!Exchange({}, 220, connection_.limits().greeting)) return 0;
  events_.FireStatus(StatusCode::kConnected, 0);

  phase_ = Phase::kHelo;
  if (!Exchange("HELO " + envelope.domain + "\r\n", 250, connection_.limits().helo)) return 0;
  events_.FireStatus(StatusCode::kHeloAccepted, 0);
  return 1;
}

std::int16_t SmtpDialogue::OpenProtectedSession(const Envelope& envelope) {
  phase_ = Phase::kConnect;
  if (!connection_.OpenConnection(envelope.smtp_server, envelope.smtp_server_ip)) return 0;
  // Extension lists run over many lines and receives; each reply is read
  // whole, so that nothing of one is judged as the next.
  connection_.ReadWholeReplies();

  if (security_.security == Security::kImplicitTls && !Handshake(envelope)) return 0;

  phase_ = Phase::kGreeting;
  if (!Exchange({}, 220, connection_.limits().greeting)) return 0;
  events_.FireStatus(StatusCode::kConnected, 0);

  EhloExtensions extensions;
  if (!Ehlo(envelope, extensions)) return 0;
  if (security_.security == Security::kStartTls) {
    if (!extensions.Has("STARTTLS")) {
      // Nothing else goes out in the clear: no mail, and no credentials.
      phase_ = Phase::kQuit;
      Text reply;
      if (connection_.SendCommand("QUIT\r\n") && connection_.ReadReply(reply, connection_.limits().quit)) {
        connection_.CloseConnection();
      }
      phase_ = Phase::kStartTls;
      return Fail(kStartTlsNotOffered, "the relay does not offer STARTTLS");
    }
    phase_ = Phase::kStartTls;
    if (!Exchange("STARTTLS\r\n", 220, connection_.limits().helo)) {
      failure_reason_ = "the relay refused STARTTLS";
      return 0;
    }
    if (!Handshake(envelope)) return 0;
    // What the relay said before TLS may have been forged on the way.
    extensions = EhloExtensions();
    if (!Ehlo(envelope, extensions)) return 0;
  }
  events_.FireStatus(StatusCode::kHeloAccepted, 0);

  if (!security_.user_name.empty() && !Authenticate(extensions)) return 0;
  return 1;
}

std::int16_t SmtpDialogue::Ehlo(const Envelope& envelope, EhloExtensions& extensions) {
  phase_ = Phase::kEhlo;
  if (!connection_.SendCommand("EHLO " + envelope.domain + "\r\n")) return 0;
  Text reply;
  if (!connection_.ReadReply(reply, connection_.limits().helo)) return 0;
  const int code = ReplyCode(reply);
  if (code != 250) {
    error_no_ = static_cast<std::int16_t>(code);
    return 0;
  }
  extensions = EhloExtensions::Parse(reply);
  return 1;
}

std::int16_t SmtpDialogue::Handshake(const Envelope& envelope) {
  phase_ = Phase::kTlsHandshake;
  platform::TlsClientSettings settings;
  // The certificate must be for the name the host gave, or for the address
  // when it gave only that.
  settings.server_name = !envelope.smtp_server.empty() ? envelope.smtp_server : envelope.smtp_server_ip;
  settings.ca_file = security_.ca_file;
  std::string reason;
  if (!connection_.StartTls(settings, connection_.limits().tls_handshake, reason)) {
    failure_reason_ = reason.empty() ? "the TLS handshake failed" : std::move(reason);
    return 0;
  }
  events_.FireStatus(StatusCode::kTlsEstablished, 0);
  return 1;
}

std::int16_t SmtpDialogue::Authenticate(const EhloExtensions& extensions) {
  phase_ = Phase::kAuth;
  const std::optional<SaslMechanism> mechanism =
      ChooseSaslMechanism(security_.auth_method, extensions.AuthMechanisms());
  if (!mechanism) {
    std::string offered;
    for (const std::string& name : extensions.AuthMechanisms()) offered += (offered.empty() ? "" : " ") + name;
    const std::string wanted = security_.auth_method.empty() ? std::string("PLAIN or LOGIN") : security_.auth_method;
    return Fail(kNoCommonAuthMechanism, offered.empty() ? "the relay offers no authentication"
                                                        : "the relay offers " + offered + ", not " + wanted);
  }
  static const platform::SecretText kNoPassword;
  const platform::SecretText& password = security_.password != nullptr ? *security_.password : kNoPassword;
  const SaslExchange exchange = MakeSaslExchange(*mechanism, security_.user_name, password.value());

  // Lock-step as everywhere: one command or answer, one reply. Every 334
  // beyond the mechanism's own steps ends the session, so a relay cannot
  // keep the control answering forever.
  if (!connection_.SendSecretCommand(exchange.command.value())) return 0;
  for (std::size_t answered = 0;; ++answered) {
    Text reply;
    if (!connection_.ReadReply(reply, connection_.limits().auth)) return 0;
    const int code = ReplyCode(reply);
    if (code == 235) break;
    if (code != 334 || answered == exchange.answers.size()) {
      error_no_ = static_cast<std::int16_t>(code);
      failure_reason_ = code == 334 ? "the relay asked for more than " + std::string(SaslMechanismName(*mechanism)) +
                                          " has to say"
                                    : "the relay refused the " + std::string(SaslMechanismName(*mechanism)) +
                                          " authentication";
      return 0;
    }
    if (!connection_.SendSecretCommand(exchange.answers[answered].value())) return 0;
  }
  events_.FireStatus(StatusCode::kAuthenticated, 0);
  return 1;
}

std::int16_t SmtpDialogue::Fail(std::int16_t error_no, std::string reason) {
  error_no_ = error_no;
  failure_reason_ = std::move(reason);
  return 0;
}

std::int16_t SmtpDialogue::SendEnvelope(const Envelope& envelope) {
  phase_ = Phase::kMailFrom;
  events_.FireStatus(StatusCode::kSending, 0);
  if (!Exchange("MAIL FROM:<" + envelope.source_address + ">\r\n", 250, connection_.limits().mail_from)) {
    return 0;
  }
  events_.FireStatus(StatusCode::kAccepted, 0);

  phase_ = Phase::kRcptTo;
  if (!SendRecipients(envelope.destination_address, StatusCode::kToBegin, StatusCode::kToEnd)) return 0;
  if (!SendRecipients(envelope.cc_destination_address, StatusCode::kCcBegin, StatusCode::kCcEnd)) return 0;
  if (!SendRecipients(envelope.bcc_destination_address, StatusCode::kBccBegin, StatusCode::kBccEnd)) return 0;
  return 1;
}

std::int16_t SmtpDialogue::SendRecipients(const Text& list, StatusCode begin, StatusCode end) {
  events_.FireStatus(begin, 0);
  for (const Text& element : SplitRecipientList(list)) {
    if (!Exchange("RCPT TO:<" + element + ">\r\n", 250, connection_.limits().rcpt_to)) return 0;
  }
  events_.FireStatus(end, 0);
  return 1;
}

std::int16_t SmtpDialogue::BeginData() {
  phase_ = Phase::kData;
  events_.FireStatus(StatusCode::kDataRequest, 0);
  if (!Exchange("DATA\r\n", 354, connection_.limits().data_initiation)) return 0;
  events_.FireStatus(StatusCode::kDataAccepted, 0);
  return 1;
}

std::int16_t SmtpDialogue::FinishSession() {
  phase_ = Phase::kEndOfData;
  events_.FireStatus(StatusCode::kSending, 0);
  if (!Exchange(".\r\n", 250, connection_.limits().end_of_data)) return 0;
  events_.FireStatus(StatusCode::kAccepted, 0);

  phase_ = Phase::kQuit;
  events_.FireStatus(StatusCode::kQuitting, 0);
  if (!Exchange("QUIT\r\n", 221, connection_.limits().quit)) return 0;
  events_.FireStatus(StatusCode::kDisconnected, 0);
  connection_.CloseConnection();
  phase_ = Phase::kDone;
  return 1;
}

std::int16_t SmtpDialogue::Exchange(const Text& command, int expected_code, WaitLimits::Limit limit) {
  if (!command.empty() && !connection_.SendCommand(command)) return 0;
  Text reply;
  if (!connection_.ReadReply(reply, limit)) return 0;
  const int code = ReplyCode(reply);
  if (code != expected_code) {
    error_no_ = static_cast<std::int16_t>(code);
    return 0;
  }
  return 1;
}

}  // namespace korvex::smtp
