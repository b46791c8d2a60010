// The control's account of a send: the step as a report names it (with the
// properties as the host gave them), what ErrorNo holds, and the kind of
// failure, from the outcome alone.

#include <korvex/control/error_text.h>

#include <gtest/gtest.h>

namespace korvex {
namespace {

using smtp::DialogueOutcome;
using smtp::Phase;
using smtp::RecipientList;
using Cause = DialogueOutcome::Cause;

// The To list holds two addresses, the Cc list one, and the Bcc list starts with a comma, so its
// first element is empty and still counts: Bcc index 0 is reported as RCPT TO:<>, recipient 1 of
// 2. Changing a list here changes the expected step strings in the rows below.
const SendNames kNames{"relay.test", 25, "client.test", "me@a.test", "x@b.test,y@b.test", "c@b.test", ",h@b.test"};

// One failed dialogue, written as a positional row, so the order of the fields is part of the
// table below. The defaults let a row stop after the error number when no reply, recipient or
// reason matters; a row that needs a reason has to spell out the list and index before it.
struct Failed {
  Phase phase;
  Cause cause;
  int error_no;
  // The raw reply with its line ends. The account drops the last CRLF and joins the lines with a
  // slash, so 550-no and 550 really become one quoted line. An empty reply with Cause::kReply and
  // number 0 stands for a connection closed without an answer.
  const char* reply = "";
  RecipientList list = RecipientList::kTo;
  std::size_t recipient = 0;
  // When set, it leads the detail. A kSecurity failure then appends its number in brackets, while
  // a refusing reply follows after a semicolon in the usual ErrorNo wording.
  const char* reason = "";
};

// Copies the row into a SendOutcome and asks AccountOf for the account, with a default envelope
// and the fixed names, so that only the row can make a difference between cases. The two checks on
// the text sit here because they hold for each failure, whatever its kind.
SendAccount AccountOfFailure(const Failed& failed) {
  SendOutcome outcome;
  outcome.dialogue.phase = failed.phase;
  outcome.dialogue.cause = failed.cause;
  // The outcome takes the number as 16 signed bits, at most 32767. The largest in the table,
  // 12902, fits; one that did not would come back changed and fail the error_no comparison.
  outcome.dialogue.error_no = static_cast<std::int16_t>(failed.error_no);
  outcome.dialogue.reply = failed.reply;
  outcome.dialogue.list = failed.list;
  outcome.dialogue.recipient = failed.recipient;
  outcome.dialogue.reason = failed.reason;
  outcome.dialogue.relay = "relay.test";
  platform::Text error_text;
  SendAccount account = AccountOf(outcome, kNames, smtp::Envelope{}, false, error_text);
  // The text leaves AccountOf twice, in the account and through the last argument, and both have
  // to agree. EXPECT is used since the ASSERT macros return without a value and do not compile in
  // a function that returns one.
  EXPECT_EQ(account.error_text, error_text);
  EXPECT_FALSE(error_text.empty());
  return account;
}

// The number alone does not decide the meaning. 10060 with Cause::kSystem is named WSAETIMEDOUT
// and is temporary, yet the same 10060 with Cause::kReply is quoted as the relay's words and is
// permanent. A reply of 250 at DATA is a permanent failure too, because that step waits for 354.
TEST(SendAccountTest, NamesTheStepWhatErrorNoHoldsAndTheKind) {
  const struct {
    const char* name;
    Failed failed;
    // Depends on the phase as well as on cause and number. A closed connection, code 0 with an
    // empty reply, is kTemporary at RCPT TO but kAfterAcceptance at QUIT; a reply in the 400s is
    // kTemporary at HELO but kSessionTemporary at AUTH.
    FailureKind kind;
    const char* step;
    const char* detail;
  } cases[] = {
      {"refused connection",
       {Phase::kConnect, Cause::kSystem, 10061},
       FailureKind::kTemporary,
       "connecting to relay.test port 25",
       "ErrorNo 10061 WSAECONNREFUSED (Connection refused)"},
      {"unknown host",
       {Phase::kConnect, Cause::kSystem, 11001},
       FailureKind::kPermanent,
       "connecting to relay.test port 25",
       "ErrorNo 11001 WSAHOST_NOT_FOUND (Host not found)"},
      {"timeout connecting",
       {Phase::kConnect, Cause::kSystem, 10060},
       FailureKind::kTemporary,
       "connecting to relay.test port 25",
       "ErrorNo 10060 WSAETIMEDOUT (Connection timed out)"},
      {"timeout before the greeting",
       {Phase::kGreeting, Cause::kSystem, 10060},
       FailureKind::kTemporary,
       "the greeting of relay.test",
       "ErrorNo 10060 WSAETIMEDOUT (Connection timed out)"},
      {"greeting 554",
       {Phase::kGreeting, Cause::kReply, 554, "554 go away\r\n"},
       FailureKind::kPermanent,
       "the greeting of relay.test",
       "ErrorNo 554, the relay replied \"554 go away\""},
      {"HELO 421",
       {Phase::kHelo, Cause::kReply, 421, "421 shutting down\r\n"},
       FailureKind::kTemporary,
       "HELO client.test",
       "ErrorNo 421, the relay replied \"421 shutting down\""},
      {"multi-line refusal",
       {Phase::kMailFrom, Cause::kReply, 550, "550-no\r\n550 really\r\n"},
       FailureKind::kPermanent,
       "MAIL FROM:<me@a.test>",
       "ErrorNo 550, the relay replied \"550-no / 550 really\""},
      {"second To refused",
       {Phase::kRcptTo, Cause::kReply, 551, "551 moved\r\n", RecipientList::kTo, 1},
       FailureKind::kPermanent,
       "RCPT TO:<y@b.test> (To recipient 2 of 2)",
       "ErrorNo 551, the relay replied \"551 moved\""},
      {"reset on the first Cc",
       {Phase::kRcptTo, Cause::kSystem, 10054, "", RecipientList::kCc, 0},
       FailureKind::kTemporary,
       "RCPT TO:<c@b.test> (Cc recipient 1 of 1)",
       "ErrorNo 10054 WSAECONNRESET (Connection reset by peer)"},
      {"empty Bcc element closed",
       {Phase::kRcptTo, Cause::kReply, 0, "", RecipientList::kBcc, 0},
       FailureKind::kTemporary,
       "RCPT TO:<> (Bcc recipient 1 of 2)",
       "ErrorNo 0, the relay closed the connection without a reply"},
      {"DATA 354 expected",
       {Phase::kData, Cause::kReply, 250, "250 what\r\n"},
       FailureKind::kPermanent,
       "DATA",
       "ErrorNo 250, the relay replied \"250 what\""},
      {"content send failed",
       {Phase::kContent, Cause::kSystem, 10053, ""},
       FailureKind::kTemporary,
       "sending the message",
       "ErrorNo 10053 WSAECONNABORTED (Software caused connection abort)"},
      {"end of data 452",
       {Phase::kEndOfData, Cause::kReply, 452, "452 full\r\n"},
       FailureKind::kTemporary,
       "the end of the message",
       "ErrorNo 452, the relay replied \"452 full\""},
      // Replies whose code looks like a socket error number are replies.
      {"reply 10060 at RCPT",
       {Phase::kRcptTo, Cause::kReply, 10060, "10060 custom\r\n", RecipientList::kTo, 0},
       FailureKind::kPermanent,
       "RCPT TO:<x@b.test> (To recipient 1 of 2)",
       "ErrorNo 10060, the relay replied \"10060 custom\""},
      {"reply 11001 greeting",
       {Phase::kGreeting, Cause::kReply, 11001, "11001 hello\r\n"},
       FailureKind::kPermanent,
       "the greeting of relay.test",
       "ErrorNo 11001, the relay replied \"11001 hello\""},
      {"reply 10054 at DATA",
       {Phase::kData, Cause::kReply, 10054, "10054 reset?\r\n"},
       FailureKind::kPermanent,
       "DATA",
       "ErrorNo 10054, the relay replied \"10054 reset?\""},
      {"no reply code",
       {Phase::kGreeting, Cause::kReply, 0, "hello\r\n"},
       FailureKind::kPermanent,
       "the greeting of relay.test",
       "ErrorNo 0, the relay replied \"hello\", which begins with no reply code"},
      // TLS and sign-in failures are kinds of their own.
      {"credentials in a plain session",
       {Phase::kConnect, Cause::kSecurity, 12902, "", RecipientList::kTo, 0,
        "a user name is set, but the session is not encrypted (Security 0)"},
       FailureKind::kPlainCredentials,
       "connecting to relay.test port 25",
       "a user name is set, but the session is not encrypted (Security 0) (ErrorNo 12902)"},
      {"certificate for another name",
       {Phase::kTlsHandshake, Cause::kSecurity, 12045, "", RecipientList::kTo, 0,
        "the relay's certificate is for mail.test, not relay.test"},
       FailureKind::kSessionRefused,
       "the TLS handshake with relay.test",
       "the relay's certificate is for mail.test, not relay.test (ErrorNo 12045)"},
      {"handshake reset",
       {Phase::kTlsHandshake, Cause::kSecurity, 10054, "", RecipientList::kTo, 0, "the connection was reset"},
       FailureKind::kSessionTemporary,
       "the TLS handshake with relay.test",
       "the connection was reset (ErrorNo 10054)"},
      {"credentials refused",
       {Phase::kAuth, Cause::kReply, 535, "535 5.7.8 no\r\n"},
       FailureKind::kSignInRefused,
       "AUTH",
       "ErrorNo 535, the relay replied \"535 5.7.8 no\""},
      {"token refused",
       {Phase::kAuth, Cause::kReply, 535, "535 5.7.8 no\r\n", RecipientList::kTo, 0,
        "the relay refused the token: invalid_token"},
       FailureKind::kSignInRefused, "AUTH",
       "the relay refused the token: invalid_token; ErrorNo 535, the relay replied \"535 5.7.8 no\""},
      {"AUTH refused for now",
       {Phase::kAuth, Cause::kReply, 454, "454 try later\r\n"},
       FailureKind::kSessionTemporary,
       "AUTH",
       "ErrorNo 454, the relay replied \"454 try later\""},
      // After the end-of-data mark was taken, only QUIT failed.
      {"QUIT closed",
       {Phase::kQuit, Cause::kReply, 0, ""},
       FailureKind::kAfterAcceptance,
       "QUIT",
       "ErrorNo 0, the relay closed the connection without a reply"},
      // The report keeps a reply's empty lines, as its console lines do.
      {"reply with an empty line",
       {Phase::kMailFrom, Cause::kReply, 550, "550-a\r\n\r\n550 b\r\n"},
       FailureKind::kPermanent,
       "MAIL FROM:<me@a.test>",
       "ErrorNo 550, the relay replied \"550-a /  / 550 b\""},
  };
  for (const auto& c : cases) {
    // All rows run through the same expectations, so the trace is what tells which row failed.
    SCOPED_TRACE(c.name);
    const SendAccount account = AccountOfFailure(c.failed);
    EXPECT_EQ(account.kind, c.kind);
    EXPECT_EQ(account.step, c.step);
    EXPECT_EQ(account.detail, c.detail);
    // The account keeps the plain number even where the detail puts words around it, and 0 where
    // the relay gave no code.
    EXPECT_EQ(account.error_no, c.failed.error_no);
  }
}

// No dialogue took place here, so the texts report ErrorNo 0 and the outcome carries the property
// and the broken rule instead. A bad character and an unusable signing key differ in kind:
// kRefusedProperty against kUnreadableKey.
TEST(SendAccountTest, ARefusalBeforeConnectingIsACauseOfItsOwn) {
  const struct {
    const char* name;
    std::string_view property;
    // Rule, character and zero-based position, then for the key rule the path and the reason. The
    // text counts from one: position 1 in SourceMailer reads as character 2.
    SendRefusal refused;
    FailureKind kind;
    const char* error_text;
  } cases[] = {
      {"a CR",
       "SourceMailer",
       {SendRefusal::Rule::kForbiddenByte, U'\r', 1},
       FailureKind::kRefusedProperty,
       "refused before connecting: a CR (carriage return) at character 2 of SourceMailer (ErrorNo 0)"},
      {"a zero byte",
       "Domain",
       {SendRefusal::Rule::kForbiddenByte, U'\0', 0},
       FailureKind::kRefusedProperty,
       "refused before connecting: a zero byte at character 1 of Domain (ErrorNo 0)"},
      {"beyond ISO-8859-1",
       "DestinationAddress",
       {SendRefusal::Rule::kBeyondLatin1, U'\u20AC', 4},
       FailureKind::kRefusedProperty,
       "refused before connecting: U+20AC, beyond ISO-8859-1, at character 5 of DestinationAddress, which only "
       "SMTPUTF8 could carry (ErrorNo 0)"},
      {"a key that cannot sign",
       "DkimKeyFile",
       {SendRefusal::Rule::kDkimKey, 0, 0, "/keys/k.pem", "it does not exist"},
       FailureKind::kUnreadableKey,
       "DKIM key /keys/k.pem refused: it does not exist (nothing was sent; ErrorNo 0)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SendOutcome outcome;
    // The dialogue part keeps its defaults, so the expected texts draw on the refusal alone.
    outcome.refused_before_connecting = true;
    outcome.refused_property = c.property;
    outcome.refused = c.refused;
    platform::Text error_text;
    const SendAccount account = AccountOf(outcome, kNames, smtp::Envelope{}, false, error_text);
    EXPECT_EQ(account.kind, c.kind);
    EXPECT_EQ(account.property, c.property);
    EXPECT_EQ(account.error_text, c.error_text);
    EXPECT_EQ(error_text, c.error_text);
  }
}

// The result pairs the first character above U+00FF with its zero-based character index. In the
// first string each U+00E9 takes two bytes but lies within ISO-8859-1 and counts once, so U+20AC
// is found at index 4, although it starts at byte 6.
TEST(SendAccountTest, FirstBeyondLatin1CountsCharactersNotBytes) {
  // A hex escape runs on as long as hex digits follow. The t ends the one before it; a letter from
  // a to f in that place would be read as part of the escape.
  EXPECT_EQ(FirstBeyondLatin1("\xC3\xA9t\xC3\xA9 \xE2\x82\xAC"), (std::pair<char32_t, std::size_t>{U'\u20AC', 4}));
  EXPECT_EQ(FirstBeyondLatin1("\xE6\x97\xA5@b.test"), (std::pair<char32_t, std::size_t>{U'\u65E5', 0}));
}

TEST(SendAccountTest, ASuccessHasNoAccountButTheReceiptNote) {
  SendOutcome outcome;
  outcome.dialogue.result = 1;
  outcome.dialogue.phase = Phase::kDone;
  outcome.dialogue.delivery_receipt = DialogueOutcome::DeliveryReceipt::kNotOffered;
  // Starts with a leftover text, so the empty string expected below proves that AccountOf clears
  // it instead of leaving it untouched.
  platform::Text error_text = "old";
  const SendAccount account = AccountOf(outcome, kNames, smtp::Envelope{}, false, error_text);
  EXPECT_EQ(account.kind, FailureKind::kNone);
  EXPECT_EQ(error_text, "");
  EXPECT_EQ(account.step, "");
  // The missing receipt travels in a flag of its own, since a successful send must leave the error
  // text empty.
  EXPECT_TRUE(account.delivery_receipt_not_offered);
}

}  // namespace
}  // namespace korvex
