#include <korvex/smtp/dialogue.h>

#include <array>
#include <cstdint>

#include <korvex/smtp/sasl.h>
#include <korvex/smtp/saslprep.h>

namespace korvex::smtp {

using platform::Text;

namespace {

// Every phase's row is where the enum puts it; a phase without a case here
// does not compile (-Wswitch), so none goes without its row.
constexpr bool PhaseTableFollowsTheEnum() {
  const auto at = [](Phase phase) {
    switch (phase) {
      case Phase::kConnect:
      case Phase::kGreeting:
      case Phase::kHelo:
      case Phase::kEhlo:
      case Phase::kStartTls:
      case Phase::kTlsHandshake:
      case Phase::kAuth:
      case Phase::kMailFrom:
      case Phase::kRcptTo:
      case Phase::kData:
      case Phase::kContent:
      case Phase::kEndOfData:
      case Phase::kQuit:
      case Phase::kDone:
      case Phase::kReset: return static_cast<std::size_t>(phase);
    }
    return kPhaseTable.size();
  };
  for (std::size_t i = 0; i < kPhaseTable.size(); ++i) {
    if (at(kPhaseTable[i].phase) != i) return false;
  }
  return at(Phase::kReset) + 1 == kPhaseTable.size();
}
static_assert(PhaseTableFollowsTheEnum(), "kPhaseTable has one row per Phase, in the enum's order");

constexpr bool SessionTableFollowsTheEnum() {
  const auto at = [](Security security) {
    switch (security) {
      case Security::kPlain:
      case Security::kStartTls:
      case Security::kImplicitTls: return static_cast<std::size_t>(security);
    }
    return kSessionTable.size();
  };
  for (std::size_t i = 0; i < kSessionTable.size(); ++i) {
    if (at(kSessionTable[i].security) != i) return false;
  }
  return at(Security::kImplicitTls) + 1 == kSessionTable.size();
}
static_assert(SessionTableFollowsTheEnum(), "kSessionTable has one row per Security, in the enum's order");

}  // namespace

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

SmtpDialogue::SmtpDialogue(SmtpConnection& connection, TransportEvents& events)
    : connection_(connection), events_(events) {}

void SmtpDialogue::NoteRelay(const Envelope& envelope) {
  outcome_.relay = !envelope.smtp_server.empty() ? envelope.smtp_server : envelope.smtp_server_ip;
  outcome_.port = connection_.port();
}

DialogueOutcome SmtpDialogue::Run(const Envelope& envelope, ContentWriter& writer) {
  outcome_ = DialogueOutcome{};
  reopened_for_token_ = false;
  NoteRelay(envelope);
  outcome_.result = [&]() -> std::int16_t {
    if (!OpenSession(envelope)) return 0;
    const std::uint64_t content_before = connection_.content_bytes_sent();
    const std::int16_t sent = TracedTransaction(envelope, writer);
    outcome_.content_bytes = connection_.content_bytes_sent() - content_before;
    if (!sent) {
      // Nothing of the message went out; the session ends in good order.
      if (outcome_.cause == DialogueOutcome::Cause::kTooLarge) QuitQuietly();
      return 0;
    }
    return QuitSession();
  }();
  return outcome_;
}

DialogueOutcome SmtpDialogue::Open(const Envelope& envelope) {
  outcome_ = DialogueOutcome{};
  reopened_for_token_ = false;
  NoteRelay(envelope);
  outcome_.result = OpenSession(envelope);
  return outcome_;
}

DialogueOutcome SmtpDialogue::Transaction(const Envelope& envelope, ContentWriter& writer, bool reset_first) {
  // What the opening found out about delivery receipts holds for the session.
  const DialogueOutcome::DeliveryReceipt receipt = outcome_.delivery_receipt;
  outcome_ = DialogueOutcome{};
  outcome_.delivery_receipt = receipt;
  NoteRelay(envelope);
  const std::uint64_t content_before = connection_.content_bytes_sent();
  outcome_.result = [&]() -> std::int16_t {
    if (reset_first && !Reset()) return 0;
    return TracedTransaction(envelope, writer);
  }();
  outcome_.content_bytes = connection_.content_bytes_sent() - content_before;
  return outcome_;
}

DialogueOutcome SmtpDialogue::Quit() {
  Text relay = std::move(outcome_.relay);
  outcome_ = DialogueOutcome{};
  outcome_.relay = std::move(relay);
  outcome_.port = connection_.port();
  outcome_.result = QuitSession();
  return outcome_;
}

std::int16_t SmtpDialogue::TracedTransaction(const Envelope& envelope, ContentWriter& writer) {
  // The content a failed transaction sent is traced as a sent one is: there
  // is no next command to bring its line, and a file error in the middle of
  // the message leaves by an exception.
  std::int16_t result = 0;
  try {
    result = RunTransaction(envelope, writer);
  } catch (...) {
    connection_.TraceContentSent();
    throw;
  }
  connection_.TraceContentSent();
  return result;
}

std::int16_t SmtpDialogue::RunTransaction(const Envelope& envelope, ContentWriter& writer) {
  // A session opened for another message may not carry this one.
  if (!smtputf8_address_.empty() && !relay_smtputf8_) return Smtputf8NotOffered();
  Text mail_parameters;
  if (!SizeParameter(writer, mail_parameters)) return 0;
  if (!smtputf8_address_.empty()) {
    mail_parameters += relay_8bitmime_ ? " SMTPUTF8 BODY=8BITMIME" : " SMTPUTF8";
  } else if (relay_8bitmime_ && writer.MayHoldEightBitText()) {
    mail_parameters += " BODY=8BITMIME";
  }
  if (pipelining_wanted_ && relay_pipelines_ && relay_chunks_) {
    return RunChunkedTransaction(envelope, writer, mail_parameters);
  }
  if (pipelining_wanted_ && relay_pipelines_) {
    if (!SendPipelinedEnvelope(envelope, mail_parameters)) return 0;
  } else {
    if (!SendEnvelope(envelope, mail_parameters)) return 0;
    if (!BeginData()) return 0;
  }
  EnterPhase(Phase::kContent);
  if (!writer.WriteContent(connection_)) {
    // The writer fails through the connection, which leaves its socket
    // error; only a writer of another kind fails without one.
    if (connection_.error_no() != 0) return SocketFailure();
    outcome_.cause = DialogueOutcome::Cause::kContent;
    return 0;
  }
  return EndData();
}

std::int16_t SmtpDialogue::Reset() {
  EnterPhase(Phase::kReset);
  return Exchange("RSET\r\n");
}

std::int16_t SmtpDialogue::OpenSession(const Envelope& envelope) {
  size_offered_ = false;
  size_limit_ = 0;
  const SessionRow* const row = SessionRowOf(security_.security);
  // Only a loaded set can hold a value without a row; whatever protection
  // it meant, the plain session is not it.
  if (row == nullptr) {
    SecurityFailure(kStartTlsNotOffered, "Security is " + std::to_string(static_cast<int>(security_.security)) +
                                             ", which names no session (0 plain, 1 STARTTLS, 2 TLS)");
    outcome_.cause = DialogueOutcome::Cause::kInvalidSecurity;
    return 0;
  }
  // Credentials never travel unencrypted: refused before anything connects.
  if (!row->credentials && !security_.user_name.empty()) {
    return SecurityFailure(kCredentialsNeedTls, "a user name is set, but the session is not encrypted (Security 0)");
  }
  // Pipelining needs the extension list, which only EHLO brings.
  const bool ehlo = row->always_ehlo || delivery_receipt_wanted_ || pipelining_wanted_ || !smtputf8_address_.empty();

  EnterPhase(Phase::kConnect);
  if (!connection_.OpenConnection(envelope.smtp_server, envelope.smtp_server_ip)) return SocketFailure();
  // Extension lists run over many lines and receives; each reply is read
  // whole, so that nothing of one is judged as the next.
  if (ehlo) connection_.ReadWholeReplies();

  if (row->tls_first && !Handshake(envelope)) return 0;

  EnterPhase(Phase::kGreeting);
  if (!Exchange({})) return 0;
  events_.FireStatus(StatusCode::kConnected, 0);

  if (!ehlo) {
    if (!Helo(envelope)) return 0;
    events_.FireStatus(StatusCode::kHeloAccepted, 0);
    return 1;
  }
  EhloExtensions extensions;
  if (!Ehlo(envelope, extensions)) {
    // A relay that answers EHLO with a permanent error speaks only the old
    // protocol: it knows no DSN either, and HELO opens the session; nor
    // SMTPUTF8, so a message that needs it goes no further.
    if (!row->helo_after_ehlo || outcome_.cause != DialogueOutcome::Cause::kReply || outcome_.error_no < 500) {
      return 0;
    }
    if (!smtputf8_address_.empty()) return Smtputf8NotOffered();
    DialogueOutcome fresh;
    fresh.relay = std::move(outcome_.relay);
    fresh.port = outcome_.port;
    outcome_ = std::move(fresh);
    if (!Helo(envelope)) return 0;
  }
  if (row->starttls) {
    EnterPhase(Phase::kStartTls);
    if (!extensions.Has("STARTTLS")) {
      // Nothing else goes out in the clear: no mail, and no credentials.
      QuitQuietly();
      return SecurityFailure(kStartTlsNotOffered, "the relay does not offer STARTTLS");
    }
    if (!Exchange("STARTTLS\r\n")) return 0;
    if (!Handshake(envelope)) return 0;
    // What the relay listed before TLS may have been forged on the way.
    extensions = EhloExtensions();
    if (!Ehlo(envelope, extensions)) return 0;
  }
  // Before any credential goes out for a message that cannot be sent.
  if (!NoteSmtputf8(extensions)) return 0;
  events_.FireStatus(StatusCode::kHeloAccepted, 0);
  NoteDeliveryReceipt(extensions);
  NotePipelining(extensions);
  NoteSize(extensions);

  if (!security_.user_name.empty() && !Authenticate(extensions, envelope)) return 0;
  return 1;
}

std::int16_t SmtpDialogue::Helo(const Envelope& envelope) {
  EnterPhase(Phase::kHelo);
  return Exchange("HELO " + connection_.GreetingName(envelope.domain) + "\r\n");
}

std::int16_t SmtpDialogue::NoteSmtputf8(const EhloExtensions& extensions) {
  relay_smtputf8_ = extensions.Has("SMTPUTF8");
  relay_8bitmime_ = extensions.Has("8BITMIME");
  if (!smtputf8_address_.empty() && !relay_smtputf8_) return Smtputf8NotOffered();
  return 1;
}

std::int16_t SmtpDialogue::Smtputf8NotOffered() {
  // Never a downgrade: nothing more goes to a relay that cannot take the
  // address, and the session is left without a word.
  EnterPhase(Phase::kEhlo);
  outcome_.error_no = kSmtputf8NotOffered;
  outcome_.cause = DialogueOutcome::Cause::kNotOffered;
  outcome_.reason = "the relay does not list SMTPUTF8, so it cannot take the address " + smtputf8_address_;
  return 0;
}

void SmtpDialogue::NoteSize(const EhloExtensions& extensions) {
  size_offered_ = extensions.Has("SIZE");
  size_limit_ = 0;
  const std::vector<std::string> parameters = extensions.Parameters("SIZE");
  if (parameters.empty()) return;
  // A limit that is no plain number reads as none: the relay still judges
  // the declared size itself.
  std::uint64_t limit = 0;
  for (const char c : parameters.front()) {
    if (c < '0' || c > '9' || limit > (UINT64_MAX - 9) / 10) return;
    limit = limit * 10 + static_cast<std::uint64_t>(c - '0');
  }
  size_limit_ = limit;
}

std::int16_t SmtpDialogue::SizeParameter(ContentWriter& writer, Text& parameter) {
  parameter.clear();
  declared_size_.reset();
  if (!size_offered_) return 1;
  const std::optional<std::uint64_t> size = writer.ContentSize();
  if (!size) return 1;
  if (size_limit_ != 0 && *size > size_limit_) {
    // Refused here rather than by the relay after the whole upload.
    EnterPhase(Phase::kMailFrom);
    outcome_.error_no = kMessageTooLarge;
    outcome_.cause = DialogueOutcome::Cause::kTooLarge;
    outcome_.message_size = *size;
    outcome_.size_limit = size_limit_;
    return 0;
  }
  parameter = " SIZE=" + std::to_string(*size);
  declared_size_ = size;
  return 1;
}

void SmtpDialogue::QuitQuietly() {
  Text reply;
  if (connection_.SendCommand("QUIT\r\n") && connection_.ReadReply(reply, connection_.limits().quit)) {
    connection_.CloseConnection();
  }
}

std::string TooLargeReason(const DialogueOutcome& outcome) {
  return "the message is " + std::to_string(outcome.message_size) + " bytes, and the relay takes at most " +
         std::to_string(outcome.size_limit) + " (SIZE)";
}

void SmtpDialogue::NotePipelining(const EhloExtensions& extensions) {
  relay_pipelines_ = extensions.Has("PIPELINING");
  relay_chunks_ = extensions.Has("CHUNKING");
}

void SmtpDialogue::NoteDeliveryReceipt(const EhloExtensions& extensions) {
  using DeliveryReceipt = DialogueOutcome::DeliveryReceipt;
  if (!delivery_receipt_wanted_) return;
  outcome_.delivery_receipt = extensions.Has("DSN") ? DeliveryReceipt::kRequested : DeliveryReceipt::kNotOffered;
}

std::int16_t SmtpDialogue::Ehlo(const Envelope& envelope, EhloExtensions& extensions) {
  EnterPhase(Phase::kEhlo);
  if (!connection_.SendCommand("EHLO " + connection_.GreetingName(envelope.domain) + "\r\n")) return SocketFailure();
  Text reply;
  if (!connection_.ReadReply(reply, connection_.limits().helo)) return SocketFailure();
  if (ReplyCode(reply) != 250) return ReplyFailure(std::move(reply));
  extensions = EhloExtensions::Parse(reply);
  return 1;
}

std::int16_t SmtpDialogue::Handshake(const Envelope& envelope) {
  EnterPhase(Phase::kTlsHandshake);
  platform::TlsClientSettings settings;
  // The certificate must be for the name the host gave, or for the address
  // when it gave only that.
  settings.server_name = !envelope.smtp_server.empty() ? envelope.smtp_server : envelope.smtp_server_ip;
  settings.ca_file = security_.ca_file;
  std::string reason;
  if (!connection_.StartTls(settings, connection_.limits().tls_handshake, reason)) {
    return SecurityFailure(connection_.error_no(), reason.empty() ? "the TLS handshake failed" : reason);
  }
  events_.FireStatus(StatusCode::kTlsEstablished, 0);
  return 1;
}

std::int16_t SmtpDialogue::Authenticate(const EhloExtensions& extensions, const Envelope& envelope) {
  EnterPhase(Phase::kAuth);
  static const platform::SecretText kNoPassword;
  const platform::SecretText& password = security_.password != nullptr ? *security_.password : kNoPassword;
  const std::vector<std::string> offered = extensions.AuthMechanisms();
  // A password that SCRAM cannot prepare still signs in by PLAIN or LOGIN
  // when the host left the choice to the control.
  platform::SecretText prepared;
  std::string prep_reason;
  const bool scram_possible = SaslPrep(password.value(), prepared, prep_reason);
  const std::optional<SaslMechanism> mechanism = ChooseSaslMechanism(security_.auth_method, offered, scram_possible);
  if (!mechanism) {
    std::string names;
    for (const std::string& name : offered) names += (names.empty() ? "" : " ") + name;
    const std::string wanted =
        security_.auth_method.empty() ? std::string("SCRAM-SHA-256, PLAIN or LOGIN") : security_.auth_method;
    return SecurityFailure(kNoCommonAuthMechanism, names.empty() ? "the relay offers no authentication"
                                                                 : "the relay offers " + names + ", not " + wanted);
  }
  SaslLogin login;
  login.user_name = security_.user_name;
  login.secret = &password;
  login.host = !envelope.smtp_server.empty() ? envelope.smtp_server : envelope.smtp_server_ip;
  login.port = connection_.port();
  login.client_nonce = security_.scram_nonce_for_testing;
  // A token that the control gets itself, before AUTH.
  CredentialsSource* const tokens = IsTokenMechanism(*mechanism) ? security_.tokens : nullptr;
  if (tokens != nullptr) {
    bool fetched = false;
    std::int16_t error_no = 0;
    std::string reason;
    if (!tokens->Secret(login.secret, fetched, error_no, reason)) return SecurityFailure(error_no, reason);
    if (fetched) events_.FireStatus(StatusCode::kTokenFetched, 0);
  }
  const DialogueOutcome before = outcome_;
  bool refused = false;
  SaslClient first(*mechanism, login);
  if (!RunSaslExchange(first, refused)) {
    if (!refused || tokens == nullptr) return 0;
    // The relay refused a token the control got itself: one fresh token and
    // one more AUTH in the same session, never more in one send. When no
    // fresh token comes, the relay's refusal is what the send reports.
    const DialogueOutcome refusal = outcome_;
    std::int16_t error_no = 0;
    std::string reason;
    if (!tokens->Renew(login.secret, error_no, reason)) {
      outcome_ = refusal;
      return 0;
    }
    events_.FireStatus(StatusCode::kTokenFetched, 0);
    outcome_ = before;
    SaslClient again(*mechanism, login);
    if (!RunSaslExchange(again, refused)) {
      // A relay that ends the session after its refusal (it closes, or says
      // 421) gets the fresh token in a new session, before MAIL FROM; that
      // session asks for no further token.
      if (refused || reopened_for_token_ || !ClosedAfterRefusal()) return 0;
      reopened_for_token_ = true;
      connection_.CloseConnection();
      outcome_ = before;
      return OpenSession(envelope);
    }
  }
  events_.FireStatus(StatusCode::kAuthenticated, 0);
  return 1;
}

std::int16_t SmtpDialogue::RunSaslExchange(SaslClient& client, bool& refused) {
  refused = false;
  const SaslMechanism mechanism = client.mechanism();
  platform::SecretText command;
  std::string reason;
  if (!client.Start(command, reason)) return SecurityFailure(kNoCommonAuthMechanism, reason);

  // Lock-step as everywhere: one command or answer, one reply. A 334 beyond
  // the mechanism's own steps ends the session, so that a relay cannot keep
  // the control answering forever.
  if (!connection_.SendSecretCommand(command.value())) return SocketFailure();
  for (;;) {
    Text reply;
    if (!connection_.ReadReply(reply, connection_.limits().auth)) return SocketFailure();
    const int code = ReplyCode(reply);
    if (code == 235) break;
    if (code != 334) {
      // A closed connection reads 0 and is no refusal of the credentials.
      refused = code >= 500;
      ReplyFailure(std::move(reply));
      if (!client.token_status().empty()) outcome_.reason = "the relay refused the token: " + client.token_status();
      return 0;
    }
    platform::SecretText answer;
    switch (client.Answer(reply, answer, reason)) {
      case SaslClient::Step::kAnswer:
        if (!connection_.SendSecretCommand(answer.value())) return SocketFailure();
        continue;
      case SaslClient::Step::kTooMany:
        ReplyFailure(std::move(reply));
        outcome_.cause = DialogueOutcome::Cause::kSecurity;
        outcome_.reason = "the relay asks for more than " + std::string(SaslMechanismName(mechanism)) + " has to say";
        return 0;
      case SaslClient::Step::kCancel: {
        // "*" ends the exchange (RFC 4954); whatever the relay answers, the
        // send fails for the reason found.
        Text cancelled;
        if (connection_.SendCommand("*\r\n")) connection_.ReadReply(cancelled, connection_.limits().auth);
        return SecurityFailure(kServerNotProven, reason);
      }
    }
  }
  // A relay that says 235 without proving that it knows the password may be
  // anyone: nothing of the message goes to it.
  if (!client.Finish(reason)) {
    Text reply;
    if (connection_.SendCommand("QUIT\r\n") && connection_.ReadReply(reply, connection_.limits().quit)) {
      connection_.CloseConnection();
    }
    return SecurityFailure(kServerNotProven, reason);
  }
  return 1;
}

bool SmtpDialogue::ClosedAfterRefusal() const {
  if (outcome_.cause == DialogueOutcome::Cause::kSystem) return true;
  return outcome_.cause == DialogueOutcome::Cause::kReply && (outcome_.error_no == 0 || outcome_.error_no == 421);
}

std::int16_t SmtpDialogue::SecurityFailure(std::int16_t error_no, std::string reason) {
  outcome_.error_no = error_no;
  outcome_.cause = DialogueOutcome::Cause::kSecurity;
  outcome_.reason = std::move(reason);
  return 0;
}

std::int16_t SmtpDialogue::ReplyFailure(Text reply) {
  outcome_.error_no = static_cast<std::int16_t>(ReplyCode(reply));
  outcome_.cause = DialogueOutcome::Cause::kReply;
  outcome_.reply = std::move(reply);
  return 0;
}

std::int16_t SmtpDialogue::SendEnvelope(const Envelope& envelope, const Text& mail_parameters) {
  EnterPhase(Phase::kMailFrom);
  events_.FireStatus(StatusCode::kSending, 0);
  // The notifications carry the headers only: the whole message would go
  // back to the sender with every notice.
  const Text receipt_parameters = DeliveryReceiptRequested() ? " RET=HDRS" : "";
  if (!Exchange("MAIL FROM:<" + envelope.source_address + ">" + mail_parameters + receipt_parameters + "\r\n", 250,
                connection_.limits().mail_from)) {
    return 0;
  }
  events_.FireStatus(StatusCode::kAccepted, 0);

  EnterPhase(Phase::kRcptTo);
  if (!SendRecipients(envelope.destination_address, RecipientList::kTo, StatusCode::kToBegin, StatusCode::kToEnd)) {
    return 0;
  }
  if (!SendRecipients(envelope.cc_destination_address, RecipientList::kCc, StatusCode::kCcBegin, StatusCode::kCcEnd)) {
    return 0;
  }
  if (!SendRecipients(envelope.bcc_destination_address, RecipientList::kBcc, StatusCode::kBccBegin,
                      StatusCode::kBccEnd)) {
    return 0;
  }
  return 1;
}

std::int16_t SmtpDialogue::SendRecipients(const Text& list, RecipientList which, StatusCode begin, StatusCode end) {
  events_.FireStatus(begin, 0);
  const std::vector<Text> elements = SplitRecipientList(list);
  outcome_.list = which;
  outcome_.recipients = elements.size();
  for (std::size_t i = 0; i < elements.size(); ++i) {
    outcome_.recipient = i;
    outcome_.recipient_text = elements[i];
    const Text parameters = DeliveryReceiptRequested() ? " NOTIFY=SUCCESS,FAILURE" : "";
    if (!Exchange("RCPT TO:<" + elements[i] + ">" + parameters + "\r\n")) {
      return 0;
    }
  }
  events_.FireStatus(end, 0);
  return 1;
}

std::int16_t SmtpDialogue::BeginData() {
  EnterPhase(Phase::kData);
  events_.FireStatus(StatusCode::kDataRequest, 0);
  if (!Exchange("DATA\r\n")) return 0;
  events_.FireStatus(StatusCode::kDataAccepted, 0);
  return 1;
}

std::int16_t SmtpDialogue::FinishSession() { return EndData() && QuitSession(); }

std::int16_t SmtpDialogue::EndData() {
  EnterPhase(Phase::kEndOfData);
  events_.FireStatus(StatusCode::kSending, 0);
  if (!Exchange(".\r\n")) return 0;
  events_.FireStatus(StatusCode::kAccepted, 0);
  return 1;
}

std::int16_t SmtpDialogue::QuitSession() {
  EnterPhase(Phase::kQuit);
  events_.FireStatus(StatusCode::kQuitting, 0);
  if (!Exchange("QUIT\r\n")) return 0;
  events_.FireStatus(StatusCode::kDisconnected, 0);
  connection_.CloseConnection();
  EnterPhase(Phase::kDone);
  return 1;
}

std::int16_t SmtpDialogue::Exchange(const Text& command) {
  const PhaseRow& row = PhaseRowOf(outcome_.phase);
  return Exchange(command, row.accepted_code, connection_.limits().*row.limit);
}

std::int16_t SmtpDialogue::Exchange(const Text& command, int expected_code, WaitLimits::Limit limit) {
  if (!command.empty() && !connection_.SendCommand(command)) return SocketFailure();
  Text reply;
  if (!connection_.ReadReply(reply, limit)) return SocketFailure();
  if (ReplyCode(reply) != expected_code) return ReplyFailure(std::move(reply));
  return 1;
}

std::int16_t SmtpDialogue::SocketFailure() {
  outcome_.error_no = connection_.error_no();
  outcome_.cause = DialogueOutcome::Cause::kSystem;
  if (outcome_.phase == Phase::kConnect) outcome_.connect_attempts = connection_.connect_attempts();
  return 0;
}

}  // namespace korvex::smtp
