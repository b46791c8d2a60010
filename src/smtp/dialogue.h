#pragma once
// The SMTP dialogue of one send, in lock-step: each command is sent whole and
// its one reply judged against the one code accepted for it before anything
// else goes out. The first failure ends the send.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <korvex/platform/secret_text.h>
#include <korvex/platform/text.h>
#include <korvex/smtp/connection.h>
#include <korvex/smtp/credentials_source.h>
#include <korvex/smtp/ehlo_reply.h>
#include <korvex/smtp/sasl.h>

namespace korvex::smtp {

enum class Phase {
  kConnect,
  kGreeting,
  kHelo,
  kEhlo,
  kStartTls,
  kTlsHandshake,
  kAuth,
  kMailFrom,
  kRcptTo,
  kData,
  kContent,
  kEndOfData,
  kQuit,
  kDone,
  kReset,  // RSET before the next transaction of a kept session
};

// What each phase is: the name a failure gives its step, the command it
// sends (empty when it sends none of its own), the one reply code that
// accepts it (0: no reply of its own) and the wait limit of that reply
// (nullptr: none). One row per phase, in the order of the enum: dialogue.cpp
// ties the table to the enum with a static_assert, so a new phase does not
// compile without its row.
struct PhaseRow {
  Phase phase;
  std::string_view name;
  std::string_view command;
  int accepted_code;
  WaitLimits::Limit WaitLimits::*limit;
};

inline constexpr std::array<PhaseRow, 15> kPhaseTable = {{
    {Phase::kConnect, "connect", "", 0, &WaitLimits::connect},
    {Phase::kGreeting, "greeting", "", 220, &WaitLimits::greeting},
    {Phase::kHelo, "HELO", "HELO", 250, &WaitLimits::helo},
    {Phase::kEhlo, "EHLO", "EHLO", 250, &WaitLimits::helo},
    {Phase::kStartTls, "STARTTLS", "STARTTLS", 220, &WaitLimits::helo},
    {Phase::kTlsHandshake, "TLS handshake", "", 0, &WaitLimits::tls_handshake},
    {Phase::kAuth, "AUTH", "AUTH", 235, &WaitLimits::auth},
    {Phase::kMailFrom, "MAIL FROM", "MAIL FROM", 250, &WaitLimits::mail_from},
    {Phase::kRcptTo, "RCPT TO", "RCPT TO", 250, &WaitLimits::rcpt_to},
    {Phase::kData, "DATA", "DATA", 354, &WaitLimits::data_initiation},
    {Phase::kContent, "content", "", 0, &WaitLimits::send_stall},
    {Phase::kEndOfData, "end of data", ".", 250, &WaitLimits::end_of_data},
    {Phase::kQuit, "QUIT", "QUIT", 221, &WaitLimits::quit},
    {Phase::kDone, "done", "", 0, nullptr},
    {Phase::kReset, "RSET", "RSET", 250, &WaitLimits::mail_from},
}};

constexpr const PhaseRow& PhaseRowOf(Phase phase) { return kPhaseTable[static_cast<std::size_t>(phase)]; }

// "connect", "greeting", "HELO", ... as a failure names its step.
constexpr std::string_view PhaseName(Phase phase) { return PhaseRowOf(phase).name; }

enum class RecipientList { kTo, kCc, kBcc };

// The properties that the dialogue reads, as they stood when SendMail began.
struct Envelope {
  platform::Text smtp_server;
  platform::Text smtp_server_ip;
  platform::Text domain;
  platform::Text source_address;
  platform::Text destination_address;
  platform::Text cc_destination_address;
  platform::Text bcc_destination_address;
};

// The failures of the sessions with TLS or authentication that no reply code
// names (the handshake's own are in platform/tls.h).
inline constexpr std::int16_t kStartTlsNotOffered = 12900;     // the EHLO reply lists no STARTTLS; also
                                                               // ErrorNo of a Security that names no session
inline constexpr std::int16_t kNoCommonAuthMechanism = 12901;  // no mechanism both sides speak
inline constexpr std::int16_t kCredentialsNeedTls = 12902;     // UserName set in a plain session
inline constexpr std::int16_t kSmtputf8NotOffered = 12903;     // an address needs SMTPUTF8, which the relay does not list
inline constexpr std::int16_t kServerNotProven = 12904;        // SCRAM: the relay did not prove that it knows the password

enum class Security : std::int16_t {
  kPlain = 0,        // the plain session: HELO, nothing encrypted
  kStartTls = 1,     // EHLO, STARTTLS required, then EHLO again inside TLS
  kImplicitTls = 2,  // TLS from the first byte
};

// How each kind of session opens. One opener runs every kind; the rows are
// all that tells them apart. One row per Security, in the order of the
// enum (dialogue.cpp ties them with a static_assert); a value with no row
// names no session and is refused before connecting.
struct SessionRow {
  Security security;
  bool tls_first;        // the TLS handshake before the greeting
  bool always_ehlo;      // EHLO, whatever the message needs; else EHLO only for an
                         // extension the host asked for (DSN, PIPELINING, SMTPUTF8), HELO otherwise
  bool helo_after_ehlo;  // a permanent refusal of EHLO is answered with HELO
  bool starttls;         // STARTTLS after the first EHLO (required), then EHLO again inside TLS
  bool credentials;      // UserName may sign in: the session is encrypted
};

inline constexpr std::array<SessionRow, 3> kSessionTable = {{
    {Security::kPlain, false, false, true, false, false},
    {Security::kStartTls, false, true, false, true, true},
    {Security::kImplicitTls, true, true, false, false, true},
}};

// The row of `security`; nullptr for a value that names no session.
constexpr const SessionRow* SessionRowOf(Security security) {
  const auto index = static_cast<std::size_t>(static_cast<std::int16_t>(security));
  return static_cast<std::int16_t>(security) >= 0 && index < kSessionTable.size() ? &kSessionTable[index] : nullptr;
}

// How the session protects itself, and who it authenticates as. With
// kPlain and no user name the dialogue is exactly the plain one.
struct SessionSecurity {
  Security security = Security::kPlain;
  platform::Text user_name;                        // empty: no AUTH
  const platform::SecretText* password = nullptr;  // the control's; never copied into the clear
  platform::Text auth_method;                      // "": SCRAM-SHA-256, PLAIN or LOGIN, the first offered
  std::string ca_file;                             // "": the system's trust store
  std::string scram_nonce_for_testing;             // "": from the system's random generator
  // The access tokens of XOAUTH2 and OAUTHBEARER when the control gets
  // them itself (an OAuth refresh token is set); nullptr: Password holds the
  // access token. Asked before AUTH, and again once after a refused token.
  CredentialsSource* tokens = nullptr;
};

// The data phase: writes the content between DATA and the end-of-data mark
// through the connection's SendLine and SendRaw; 1 written, 0 failed.
class ContentWriter {
 public:
  virtual ~ContentWriter() = default;
  virtual std::int16_t WriteContent(LineSender& sender) = 0;
  // The same, with the writer's own events sent to `events`: a pipelined
  // transaction holds them back until the replies before them are read.
  virtual std::int16_t WriteContent(LineSender& sender, TransportEvents& events) {
    (void)events;
    return WriteContent(sender);
  }
  // The exact number of bytes that WriteContent will write (lines with their
  // CR LF, without doubled dots), for a relay that lists SIZE; nothing when
  // it cannot be known in advance. Asked at most once, before MAIL FROM.
  virtual std::optional<std::uint64_t> ContentSize() { return std::nullopt; }
  // True when the content may hold bytes beyond US-ASCII in its lines: a
  // relay that lists 8BITMIME is then told so (BODY=8BITMIME). The messages
  // the writer composes are 7-bit; a message prepared elsewhere may be not.
  virtual bool MayHoldEightBitText() const { return false; }
};

// The reply code of a message refused for its size.
inline constexpr std::int16_t kMessageTooLarge = 552;

// The elements of a recipient list: every comma separates two, so n commas
// make n + 1 elements, the empty ones included, and the empty list has none.
// Nothing is trimmed.
std::vector<platform::Text> SplitRecipientList(const platform::Text& list);

// The number with which a reply begins, read as the C library's atoi reads
// it: 0 when no digit comes.
int ReplyCode(std::string_view reply);

// What one dialogue came to, and where and why it stopped when it failed.
struct DialogueOutcome {
  enum class Cause {
    kNone,      // the message and the QUIT were accepted
    kReply,     // a reply did not begin with the code expected: `reply` holds it (empty
                // when the relay closed the connection in place of a reply)
    kSystem,    // a socket call failed: `error_no` is its Windows Sockets number
    kContent,   // the content writer failed without a socket error of its own
    kSecurity,  // TLS or authentication failed: `reason` says why in words (never
                // with anything the control sent)
    kNotOffered,  // the relay does not list an extension that the message needs
                  // (SMTPUTF8): `reason` says which, and for what
    kTooLarge,         // larger than the relay's SIZE: refused before MAIL FROM
    kInvalidSecurity,  // refused before connecting: Security holds a value that names no
                       // session (only a loaded set can); `reason` says which
  };

  std::int16_t result = 0;        // 1 when the message and the QUIT were accepted, else 0
  Phase phase = Phase::kConnect;  // the phase that failed; kDone after a success
  std::int16_t error_no = 0;      // as ErrorNo holds it afterwards
  Cause cause = Cause::kNone;
  platform::Text reply;
  // For a failed RCPT TO: the list, the element's 0-based index and the
  // number of elements in that list.
  RecipientList list = RecipientList::kTo;
  std::size_t recipient = 0;
  // For a failed RCPT TO: the element itself, as RCPT TO carried it.
  platform::Text recipient_text;
  // The relay as the host named it (SmtpServer, else SmtpServerIP), and the
  // port the session used.
  platform::Text relay;
  std::uint16_t port = 0;
  std::size_t recipients = 0;
  // For kSecurity: "the relay's certificate is for mail.example.net, not
  // relay.example.org", "the relay does not offer STARTTLS", ...
  std::string reason;
  // For a failed connect: the addresses tried, in order, and how each ended.
  std::vector<platform::ConnectAttempt> connect_attempts;
  // Whether MAIL FROM and RCPT TO asked the relay for delivery status
  // notifications: only when the host wanted them and the relay listed DSN.
  enum class DeliveryReceipt { kNotWanted, kRequested, kNotOffered };
  DeliveryReceipt delivery_receipt = DeliveryReceipt::kNotWanted;
  // The session cannot carry another transaction although its failure was a
  // reply: the rest of a pipelined flight could not be read, or the relay
  // answered out of turn.
  bool session_lost = false;
  // For kTooLarge: the message's size and the most the relay takes.
  std::uint64_t message_size = 0;
  std::uint64_t size_limit = 0;
  // The bytes of content that went out (after 354 up to the end-of-data
  // mark, or in the BDAT chunks), as the wire carried them.
  std::uint64_t content_bytes = 0;
};

// "the message is 20971520 bytes, and the relay takes at most 10485760 (SIZE)"
std::string TooLargeReason(const DialogueOutcome& outcome);

class SmtpDialogue {
 public:
  // The connection keeps the socket error of its last failure; the dialogue
  // reads it into the outcome.
  SmtpDialogue(SmtpConnection& connection, TransportEvents& events);

  void SetSessionSecurity(const SessionSecurity& security) { security_ = security; }
  // Asks for delivery status notifications of success and failure, with the
  // headers of the message: the session greets with EHLO, and MAIL FROM and
  // RCPT TO carry the parameters when the relay lists DSN.
  void RequestDeliveryReceipt(bool wanted) { delivery_receipt_wanted_ = wanted; }

  // Sends MAIL FROM, the RCPT TO commands and DATA (or, with the relay's
  // CHUNKING, BDAT) in one flight and reads their replies in order, in a
  // session whose relay lists PIPELINING; lock-step otherwise.
  void UsePipelining(bool wanted) { pipelining_wanted_ = wanted; }

  // OpenSession, SendEnvelope, BeginData, the content, FinishSession.
  DialogueOutcome Run(const Envelope& envelope, ContentWriter& writer);

  // A session kept for several transactions: opened once, then one
  // transaction per message, then closed. Each returns the outcome of its
  // own step; result 1 when it succeeded.
  // OpenSession alone: connect, greeting, EHLO or HELO, TLS, AUTH.
  DialogueOutcome Open(const Envelope& envelope);
  // RSET first when `reset_first`, then MAIL FROM, RCPT TO, DATA, the
  // content and the end-of-data mark.
  DialogueOutcome Transaction(const Envelope& envelope, ContentWriter& writer, bool reset_first);
  // QUIT, and the connection closed when it was answered 221.
  DialogueOutcome Quit();
  // Whether the relay listed PIPELINING (and CHUNKING) in its EHLO reply.
  bool relay_pipelines() const { return relay_pipelines_; }
  // The message has an address that only SMTPUTF8 carries (`address`, as the
  // error names it; empty: none): the session greets with EHLO, the send
  // fails with kSmtputf8NotOffered before MAIL FROM when the relay does not
  // list SMTPUTF8, and MAIL FROM carries SMTPUTF8 (and BODY=8BITMIME where
  // the relay lists 8BITMIME).
  void RequireSmtputf8(platform::Text address) { smtputf8_address_ = std::move(address); }
  bool relay_chunks() const { return relay_chunks_; }

 private:
  // Every kind of session, as its row of kSessionTable says: connect, TLS
  // first where the row says so, the greeting, HELO or EHLO, STARTTLS and
  // EHLO again, what the extensions say, AUTH.
  std::int16_t OpenSession(const Envelope& envelope);
  std::int16_t Helo(const Envelope& envelope);
  std::int16_t Ehlo(const Envelope& envelope, EhloExtensions& extensions);
  void NoteDeliveryReceipt(const EhloExtensions& extensions);
  bool DeliveryReceiptRequested() const {
    return outcome_.delivery_receipt == DialogueOutcome::DeliveryReceipt::kRequested;
  }
  std::int16_t Handshake(const Envelope& envelope);
  std::int16_t Authenticate(const EhloExtensions& extensions, const Envelope& envelope);
  // One AUTH exchange with `client`; 1 at the 235, 0 with the outcome set.
  // `refused` when the relay answered the credentials with a failure reply.
  std::int16_t RunSaslExchange(SaslClient& client, bool& refused);
  // The last exchange failed because the relay ended the session: the
  // connection broke or closed, or the relay said 421.
  bool ClosedAfterRefusal() const;
  std::int16_t SecurityFailure(std::int16_t error_no, std::string reason);
  std::int16_t ReplyFailure(platform::Text reply);
  // `mail_parameters`: what MAIL FROM carries before the delivery receipt's.
  std::int16_t SendEnvelope(const Envelope& envelope, const platform::Text& mail_parameters);
  // What the relay's SIZE says: whether it lists the extension and the most it
  // takes (0: no limit given).
  void NoteSize(const EhloExtensions& extensions);
  // The MAIL FROM parameter that declares the message's size, empty when the
  // relay lists no SIZE or the size is not known; 0 when the message is
  // larger than the relay takes (the outcome then says so).
  std::int16_t SizeParameter(ContentWriter& writer, platform::Text& parameter);
  // Ends a session in which nothing more goes out: QUIT, its reply, and the
  // connection closed.
  void QuitQuietly();
  std::int16_t BeginData();
  std::int16_t FinishSession();
  std::int16_t EndData();
  std::int16_t QuitSession();
  std::int16_t Reset();
  std::int16_t RunTransaction(const Envelope& envelope, ContentWriter& writer);
  // RunTransaction, with the trace's content line however it ends.
  std::int16_t TracedTransaction(const Envelope& envelope, ContentWriter& writer);
  // MAIL FROM, the RCPT TO commands and, when the relay cannot deliver to
  // anyone on a refusal, DATA, in one flight (pipelining.cpp).
  std::int16_t SendPipelinedEnvelope(const Envelope& envelope, const platform::Text& size_parameter);
  // The whole transaction with BDAT (RFC 3030, chunking.cpp): the envelope,
  // the content in chunks and their replies, the first chunk in the
  // envelope's flight.
  std::int16_t RunChunkedTransaction(const Envelope& envelope, ContentWriter& writer,
                                     const platform::Text& size_parameter);
  // A message larger than a chunk whose exact size is known: the envelope's
  // replies first, then one BDAT of that size with the content written
  // straight onto the connection.
  std::int16_t RunStreamedChunk(const Envelope& envelope, ContentWriter& writer, const platform::Text& size_parameter,
                                std::uint64_t size);
  friend class ChunkSender;
  // Bytes that came before a flight answer no command of it: the session
  // fails with them as the reply and is not kept. False when none came.
  bool RepliedOutOfTurn();
  // The envelope replies of a flight, judged in order with the events of a
  // lock-step send up to DataRequest. `unread` counts the flight's replies
  // still to come; after a failure the rest of them are drained, the last
  // one a data command when `data_last`.
  std::int16_t ReadEnvelopeReplies(const std::array<std::vector<platform::Text>, 3>& lists, std::size_t& unread,
                                   bool data_last);
  void NotePipelining(const EhloExtensions& extensions);
  // Notes SMTPUTF8 and 8BITMIME; 0, with the outcome set, when the message
  // needs SMTPUTF8 and the relay does not list it.
  std::int16_t NoteSmtputf8(const EhloExtensions& extensions);
  std::int16_t Smtputf8NotOffered();
  // Reads the `unread` replies of a flight after its first failure, without
  // events, so that the next transaction of a kept session starts in step.
  void DrainFlight(std::size_t unread, bool data_last);

  std::int16_t SendRecipients(const platform::Text& list, RecipientList which, StatusCode begin, StatusCode end);
  // Sends `command` (empty: none) and reads one reply; 1 when it begins with
  // `expected_code`, else 0 with the socket error or the reply in the outcome.
  std::int16_t Exchange(const platform::Text& command, int expected_code, WaitLimits::Limit limit);
  // Sends the current phase's command line `command` (empty: none) and
  // judges its one reply by the phase's row of kPhaseTable.
  std::int16_t Exchange(const platform::Text& command);
  // The one place where the phase changes.
  void EnterPhase(Phase phase) { outcome_.phase = phase; }
  // The relay and port into the outcome, at the start of each step.
  void NoteRelay(const Envelope& envelope);
  // Takes the connection's socket error into the outcome.
  std::int16_t SocketFailure();

  SmtpConnection& connection_;
  TransportEvents& events_;
  DialogueOutcome outcome_;
  SessionSecurity security_;
  bool delivery_receipt_wanted_ = false;
  bool pipelining_wanted_ = false;
  bool relay_pipelines_ = false;
  platform::Text smtputf8_address_;
  bool relay_smtputf8_ = false;
  bool relay_8bitmime_ = false;
  bool size_offered_ = false;
  std::uint64_t size_limit_ = 0;
  bool relay_chunks_ = false;
  // The size that the current transaction's MAIL FROM declares, if any.
  std::optional<std::uint64_t> declared_size_;
  bool reopened_for_token_ = false;  // a new session was opened for a fresh token
};

}  // namespace korvex::smtp
