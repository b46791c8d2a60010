/*
 * Plays scripted SMTP sessions through SmtpDialogue over a fake socket library and compares the
 * bytes sent, the outcome and the order of events with what each script expects. A test queues the
 * relay's replies first, because Run goes through the whole session in one call, then builds the
 * connection on the library and an event recorder, and the dialogue on that connection. Options
 * such as the delivery receipt or the session security are set before Run, which takes an envelope
 * and a content writer. Replies are consumed in queue order, so one left out of a script shifts
 * those after it onto the wrong commands. The table-driven tests build a fresh library for each
 * case, so no bytes, sockets or start-ups carry over.
 */
#include <korvex/smtp/dialogue.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <korvex/platform/windows_socket_errors.h>
#include "support/dialogue_transcripts.h"
#include "support/fake_socket_library.h"
#include "support/plain_tls_library.h"
#include "support/transport_recorder.h"

namespace korvex::smtp {
namespace {

using testing::Accepting;
using testing::Basic;
using testing::FakeSocketLibrary;
using testing::kEnd;
using testing::kFinish;
using testing::kOpen;
using testing::kStart;
using testing::RecordedEvent;
using testing::Transcript;
using testing::Transcripts;
using testing::TransportRecorder;
using testing::WithLists;

// The data phase stands in for the message writer: one content line.
class OneLineContent : public ContentWriter {
 public:
  // Sends one short line through the sender it is given, which puts "body" and a CRLF on the wire.
  // That is why the expected client bytes hold "body\r\n" between DATA and the final dot.
  std::int16_t WriteContent(LineSender& sender) override {
    ++calls;
    return sender.SendLine("body");
  }
  // Counts the runs, so that a test can prove the writer was not called when DATA got an answer
  // other than 354.
  int calls = 0;
};

// Flattens the recorded events into one line that a transcript can state as plain text: a status
// becomes its number, anything else an R and the first three characters of its text. A 220 reply,
// status 1 and a 250 reply give "R220 1 R250"; an empty reply gives a bare "R".
std::string StepEvents(const std::vector<RecordedEvent>& events) {
  std::string text;
  for (const RecordedEvent& event : events) {
    // Statuses numbered 0 are dropped before the separator is added, so they leave no double space
    // in the text.
    if (event.kind == RecordedEvent::Kind::kStatus && event.mtype == 0) continue;
    if (!text.empty()) text += " ";
    text += event.kind == RecordedEvent::Kind::kStatus ? std::to_string(event.mtype) : "R" + event.text.substr(0, 3);
  }
  return text;
}

// Runs each shared transcript from the first receive to the outcome. The client bytes are compared
// as one string, so a command that is missing, added or out of order fails the case.
TEST(DialogueTest, Transcripts) {
  for (const Transcript& transcript : Transcripts()) {
    SCOPED_TRACE(transcript.name);
    FakeSocketLibrary library;
    for (const std::string& reply : transcript.server) {
      // "<close>" is a marker in the script, not a reply: at that point the relay closes the
      // connection instead of answering.
      if (reply == "<close>")
        library.QueueClose();
      else
        library.QueueReply(reply);
    }
    TransportRecorder events;
    OneLineContent content;
    // Declared outside the block so that it outlives the connection. The block ends before the
    // checks because the counts of open sockets and start-ups must be back at zero once the
    // connection is destroyed.
    DialogueOutcome outcome;
    {
      SmtpConnection connection(library, events, WaitLimits{});
      SmtpDialogue dialogue(connection, events);
      outcome = dialogue.Run(transcript.envelope, content);
    }
    EXPECT_EQ(library.SentBytes(), transcript.client);
    EXPECT_EQ(outcome.result, transcript.result);
    EXPECT_EQ(outcome.error_no, transcript.error_no);
    EXPECT_EQ(StepEvents(events.events), transcript.events);
    EXPECT_EQ(outcome.phase, transcript.phase);
    // Lock-step: each command went out with one send.
    for (const std::string& send : library.Sends()) {
      // A command cut into two sends would leave a first piece without a line end. The content
      // passes too, since its single line is far shorter than the 500 characters at which SendLine
      // starts a new piece.
      EXPECT_TRUE(send.ends_with("\r\n")) << send;
    }
    // Whatever happened, nothing is left open.
    EXPECT_EQ(library.outstanding_startups(), 0);
    EXPECT_EQ(library.open_sockets(), 0);
  }
}

// A host that wants a delivery receipt: EHLO opens the session, and the
// parameters go out only when the relay lists DSN.
TEST(DialogueTest, DeliveryReceiptTranscripts) {
  using DeliveryReceipt = DialogueOutcome::DeliveryReceipt;
  const std::string finish = "DATA\r\nbody\r\n.\r\nQUIT\r\n";
  // The replies after the opening, in order: MAIL FROM, the three RCPT TO commands for t, c and b,
  // DATA, the end of the data, and QUIT. A change to the number of recipients needs the same
  // change here.
  const std::vector<std::string> rest = {"250 ok\r\n", "250 ok\r\n",     "250 ok\r\n", "250 ok\r\n",
                                         "354 go\r\n", "250 queued\r\n", "221 bye\r\n"};
  struct Case {
    const char* name;
    std::vector<std::string> opening;  // greeting and the answer to EHLO (and HELO)
    std::string client_opening;
    // Begins with its own space, because it is appended directly after the closing bracket of the
    // address. An empty string therefore stands for a command without parameters.
    std::string parameters_mail;
    std::string parameters_rcpt;
    DeliveryReceipt receipt;
  };
  // The keyword counts in lower case as well ("250-dsn"). In the second case the first receive
  // ends in a line with a hyphen after the code, so the reply is not complete and the dialogue has
  // to read on to "250 HELP". The first relay also lists SIZE and 8BITMIME, yet MAIL FROM is
  // expected to carry RET=HDRS alone.
  const std::vector<Case> cases = {
      {"the relay lists DSN",
       {"220 ready\r\n", "250-relay.test\r\n250-SIZE 1000\r\n250-dsn\r\n250 8BITMIME\r\n"},
       "EHLO client.test\r\n",
       " RET=HDRS",
       " NOTIFY=SUCCESS,FAILURE",
       DeliveryReceipt::kRequested},
      {"the reply comes in two receives",
       {"220 ready\r\n", "250-relay.test\r\n250-DSN\r\n", "250 HELP\r\n"},
       "EHLO client.test\r\n",
       " RET=HDRS",
       " NOTIFY=SUCCESS,FAILURE",
       DeliveryReceipt::kRequested},
      {"the relay lists no DSN: the message goes without",
       {"220 ready\r\n", "250-relay.test\r\n250 8BITMIME\r\n"},
       "EHLO client.test\r\n",
       "",
       "",
       DeliveryReceipt::kNotOffered},
      {"a relay that knows no EHLO gets HELO",
       {"220 ready\r\n", "502 5.5.1 unrecognized\r\n", "250 hello\r\n"},
       "EHLO client.test\r\nHELO client.test\r\n",
       "",
       "",
       DeliveryReceipt::kNotOffered},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSocketLibrary library;
    for (const std::string& reply : c.opening) library.QueueReply(reply);
    for (const std::string& reply : rest) library.QueueReply(reply);
    TransportRecorder events;
    OneLineContent content;
    DialogueOutcome outcome;
    {
      SmtpConnection connection(library, events, WaitLimits{});
      SmtpDialogue dialogue(connection, events);
      // Must come before Run, as it decides whether the session opens with EHLO or HELO.
      dialogue.RequestDeliveryReceipt(true);
      outcome = dialogue.Run(WithLists("t", "c", "b"), content);
    }
    // Each of the three lists has one address, and the NOTIFY parameter is expected on the Cc and
    // Bcc recipients as well as on the To recipient.
    EXPECT_EQ(library.SentBytes(), c.client_opening + "MAIL FROM:<anna@a.test>" + c.parameters_mail + "\r\n" +
                                       "RCPT TO:<t>" + c.parameters_rcpt + "\r\nRCPT TO:<c>" + c.parameters_rcpt +
                                       "\r\nRCPT TO:<b>" + c.parameters_rcpt + "\r\n" + finish);
    EXPECT_EQ(outcome.result, 1);
    EXPECT_EQ(outcome.error_no, 0);
    EXPECT_EQ(outcome.delivery_receipt, c.receipt);
    // One Response per reply, however many receives it took.
    const std::string responses = c.client_opening.find("HELO") != std::string::npos ? "R502 R250" : "R250";
    // The four R250 after step 5 answer MAIL FROM and the RCPT TO commands for t, c and b. A
    // refused EHLO is reported as a Response too, so the HELO fallback shows R502 before its R250.
    EXPECT_EQ(StepEvents(events.events), "R220 1 " + responses + " 2 5 R250 6 7 R250 8 9 R250 10 11 R250 12 " + kEnd);
  }

  // A refused EHLO that is no permanent error ends the send, as a refused HELO does.
  FakeSocketLibrary library;
  library.QueueReply("220 ready\r\n");
  library.QueueReply("421 closing\r\n");
  TransportRecorder events;
  OneLineContent content;
  SmtpConnection connection(library, events, WaitLimits{});
  SmtpDialogue dialogue(connection, events);
  dialogue.RequestDeliveryReceipt(true);
  const DialogueOutcome outcome = dialogue.Run(Basic(), content);
  EXPECT_EQ(outcome.result, 0);
  EXPECT_EQ(outcome.error_no, 421);
  EXPECT_EQ(outcome.phase, Phase::kEhlo);
  // The exact match shows that a 421 leads neither to the HELO fallback, as the 502 above does,
  // nor to a QUIT.
  EXPECT_EQ(library.SentBytes(), "EHLO client.test\r\n");
}

// AUTH inside a STARTTLS session whose TLS is a pass-through, so that every
// byte of the exchange can be checked: RFC 7677's SCRAM-SHA-256 example (with
// its fixed nonce) and RFC 7628's OAUTHBEARER example.
struct AuthTranscript {
  std::string name;
  // The mechanism the host asks for. Left empty, the dialogue chooses among those the relay lists.
  std::string auth_method;
  std::string user;
  std::string password;
  std::vector<std::string> server;  // the replies from the AUTH command on
  std::string client;               // every byte sent from the AUTH command on
  int result;
  int error_no;
  // Looked up with find rather than compared whole, so the wording around it may change. An empty
  // piece is found in any reason and so checks nothing.
  std::string reason;  // a piece of the outcome's reason
};

// Holds for the user name and the fixed nonce that the test sets; a change to either needs a new
// value here.
const std::string kScramFirst = "AUTH SCRAM-SHA-256 biwsbj11c2VyLHI9ck9wck5HZndFYmVSV2diTkVrcU8=\r\n";
const std::string kScramServerFirst =
    "334 cj1yT3ByTkdmd0ViZVJXZ2JORWtxTyVodllEcFdVYTJSYVRDQWZ1eEZJbGopaE5sRiRrMCxzPVcyMlphSjBTTlk3c29Fc1VFamI2Z1E9PSxp"
    "PTQwOTY=\r\n";
// The client's proof is computed from the password, the client's first message and the server's
// first message, so this value belongs to kScramFirst, kScramServerFirst and the password in the
// SCRAM rows. Changing one of them alone breaks the match.
const std::string kScramFinal =
    "Yz1iaXdzLHI9ck9wck5HZndFYmVSV2diTkVrcU8laHZZRHBXVWEyUmFUQ0FmdXhGSWxqKWhObEYkazAscD1kSHpiWmFwV0lrNGpVaE4rVXRlOXl0"
    "YWc5empmTUhnc3FtbWl6N0FuZFZRPQ==\r\n";
const std::string kBearer =
    "AUTH OAUTHBEARER bixhPXVzZXJAZXhhbXBsZS5jb20sAWhvc3Q9c2VydmVyLmV4YW1wbGUuY29tAXBvcnQ9NTg3AWF1dGg9QmVhcmVyIHZGOWRm"
    "dDRxbVRjMk52YjNSbGNrQmhkSFJoZG1semRHRXVZMjl0Q2c9PQEB\r\n";
// What the client sends for the Basic envelope once it is authenticated. Rows in which AUTH fails
// leave it out.
const std::string kMessage = "MAIL FROM:<anna@a.test>\r\nRCPT TO:<bert@b.test>\r\nDATA\r\nbody\r\n.\r\nQUIT\r\n";
// One reply for each step of kMessage: MAIL FROM, RCPT TO, DATA, the end of the data and QUIT.
const std::vector<std::string> kAcceptMessage = {"250 ok\r\n", "250 ok\r\n", "354 go\r\n", "250 queued\r\n",
                                                 "221 bye\r\n"};

// Takes the first list by value and appends to that copy, so the shared kAcceptMessage stays as it
// is for the next row.
std::vector<std::string> Then(std::vector<std::string> first, const std::vector<std::string>& rest) {
  first.insert(first.end(), rest.begin(), rest.end());
  return first;
}

// In the failing rows the client's last bytes matter as much as the error. A bad proof or nonce is
// answered with "*" to cancel the exchange, and nothing follows the relay's 501. Where the relay
// has already said 235 without its proof, cancelling is no longer possible and QUIT goes out
// instead. The relay's own refusal is reported as 535, a failed proof as 12904, and a password
// that cannot be prepared as 12901 with no AUTH command sent.
std::vector<AuthTranscript> AuthTranscripts() {
  const std::string token = "vF9dft4qmTc2Nvb3RlckBhdHRhdmlzdGEuY29tCg==";
  return {
      {"SCRAM-SHA-256 with the server's proof before the 235", "", "user", "pencil",
       Then({kScramServerFirst, "334 dj02cnJpVFJCaTIzV3BSUi93dHVwK21NaFVaVW4vZEI1bkxUSlJzamw5NUc0PQ==\r\n",
             "235 2.7.0 ok\r\n"},
            kAcceptMessage),
       kScramFirst + kScramFinal + "\r\n" + kMessage, 1, 0, ""},
      {"SCRAM-SHA-256: a wrong server signature cancels the exchange",
       "SCRAM-SHA-256",
       "user",
       "pencil",
       {kScramServerFirst, "334 dj03cnJpVFJCaTIzV3BSUi93dHVwK21NaFVaVW4vZEI1bkxUSlJzamw5NUc0PQ==\r\n",
        "501 5.7.0 cancelled\r\n"},
       kScramFirst + kScramFinal + "*\r\n",
       0,
       12904,
       "could not prove that it knows the password"},
      {"SCRAM-SHA-256: a 235 without the server's proof fails the send all the same",
       "SCRAM-SHA-256",
       "user",
       "pencil",
       {kScramServerFirst, "235 2.7.0 ok\r\n", "221 bye\r\n"},
       kScramFirst + kScramFinal + "QUIT\r\n",
       0,
       12904,
       "could not prove that it knows the password"},
      {"SCRAM-SHA-256: a server nonce that is not ours",
       "SCRAM-SHA-256",
       "user",
       "pencil",
       {"334 cj1zb21lb25lZWxzZSxzPVcyMlphSjBTTlk3c29Fc1VFamI2Z1E9PSxpPTQwOTY=\r\n", "501 cancelled\r\n"},
       kScramFirst + "*\r\n",
       0,
       12904,
       "does not continue the client's nonce"},
      {"SCRAM-SHA-256: the password refused",
       "SCRAM-SHA-256",
       "user",
       "pencil",
       {kScramServerFirst, "535 5.7.8 authentication failed\r\n"},
       kScramFirst + kScramFinal,
       0,
       535,
       ""},
      {"SCRAM-SHA-256 asked for with a password SASLprep refuses: nothing is sent",
       "SCRAM-SHA-256",
       "user",
       "bell\a",
       {},
       "",
       0,
       12901,
       "U+0007, a control character"},
      {"the empty choice falls back to PLAIN for a password SCRAM cannot prepare", "", "user", "bell\a",
       Then({"235 ok\r\n"}, kAcceptMessage), "AUTH PLAIN AHVzZXIAYmVsbAc=\r\n" + kMessage, 1, 0, ""},
      {"OAUTHBEARER accepted", "OAUTHBEARER", "user@example.com", token, Then({"235 ok\r\n"}, kAcceptMessage),
       kBearer + kMessage, 1, 0, ""},
      {"OAUTHBEARER: the error challenge is answered and its status reported",
       "OAUTHBEARER",
       "user@example.com",
       token,
       {"334 eyJzdGF0dXMiOiJpbnZhbGlkX3Rva2VuIiwic2NvcGUiOiJleGFtcGxlX3Njb3BlIn0=\r\n", "535 5.7.8 invalid\r\n"},
       kBearer + "AQ==\r\n",
       0,
       535,
       "the relay refused the token: invalid_token"},
  };
}

TEST(DialogueTest, AuthTranscripts) {
  // EHLO is sent a second time because what the relay listed before TLS no longer counts after the
  // handshake.
  const std::string opening = "EHLO client.test\r\nSTARTTLS\r\nEHLO client.test\r\n";
  for (const AuthTranscript& transcript : AuthTranscripts()) {
    SCOPED_TRACE(transcript.name);
    FakeSocketLibrary library;
    // The answers to the opening: greeting, first EHLO, STARTTLS, second EHLO. AUTH is listed only
    // in the last one, so the dialogue has to choose its mechanism from the reply read inside TLS.
    for (const char* reply : {"220 ready\r\n", "250-relay\r\n250 STARTTLS\r\n", "220 go ahead\r\n",
                              "250-relay\r\n250 AUTH PLAIN SCRAM-SHA-256 OAUTHBEARER\r\n"}) {
      library.QueueReply(reply);
    }
    for (const std::string& reply : transcript.server) library.QueueReply(reply);
    testing::PlainTlsLibrary tls;
    TransportRecorder events;
    OneLineContent content;
    // The session security keeps only a pointer to this, so it has to live until Run returns.
    const platform::SecretText password(transcript.password);
    SessionSecurity security;
    security.security = Security::kStartTls;
    security.user_name = transcript.user;
    security.password = &password;
    security.auth_method = transcript.auth_method;
    // SCRAM normally uses a fresh random nonce, which would change the messages on every run. With
    // this one they match the stored bytes.
    security.scram_nonce_for_testing = "rOprNGfwEbeRWgbNEkqO";
    Envelope envelope = Basic();
    // OAUTHBEARER can name the host and the port in its message, so this name and the port 587
    // below go together with the bytes in kBearer.
    envelope.smtp_server = "server.example.com";
    DialogueOutcome outcome;
    {
      SmtpConnection connection(library, events, WaitLimits{}, 587, &tls);
      SmtpDialogue dialogue(connection, events);
      dialogue.SetSessionSecurity(security);
      outcome = dialogue.Run(envelope, content);
    }
    EXPECT_EQ(library.SentBytes(), opening + transcript.client);
    EXPECT_EQ(outcome.result, transcript.result) << outcome.reason;
    EXPECT_EQ(outcome.error_no, transcript.error_no) << outcome.reason;
    EXPECT_NE(outcome.reason.find(transcript.reason), std::string::npos) << outcome.reason;
    if (transcript.result == 1) {
      EXPECT_EQ(outcome.phase, Phase::kDone);
    }
    // Nothing of the message unless the relay was proven and accepted us.
    if (transcript.result == 0) {
      EXPECT_EQ(library.SentBytes().find("MAIL FROM"), std::string::npos);
    }
    const std::string events_text = StepEvents(events.events);
    // Step 20 is expected in exactly the rows that succeed. The leading space matters: without it
    // the "20" inside "R220" would match in every row.
    EXPECT_EQ(events_text.find(" 20") != std::string::npos, transcript.result == 1) << events_text;
    EXPECT_EQ(library.outstanding_startups(), 0);
    EXPECT_EQ(library.open_sockets(), 0);
  }
}

// A credentials source is asked when AUTH needs its secret and asked again
// once after the relay refused what it gave; what it cannot give ends the
// send with its own ErrorNo and words.
TEST(DialogueTest, ACredentialsSourceIsAskedAgainOnceAfterARefusal) {
  // Stands in for the host's token source. It hands out pointers to its own members, so it must
  // outlive the call to Run.
  class Tokens final : public CredentialsSource {
   public:
    // Counts the request before it can fail, so the row in which the source has nothing still
    // shows one request. On failure it sets the number and the words that the outcome must repeat
    // and leaves the secret untouched.
    bool Secret(const platform::SecretText*& secret, bool& fetched, std::int16_t& error_no,
                std::string& reason) override {
      ++asked;
      if (!first_given) {
        error_no = 12345;
        reason = "the source has none";
        return false;
      }
      secret = &first;
      fetched = true;
      return true;
    }
    // Returns false without setting an error. The send then ends with the relay's 535, as the
    // second row expects, and not with an error of the source.
    bool Renew(const platform::SecretText*& secret, std::int16_t&, std::string&) override {
      ++renewed;
      if (!renewal_given) return false;
      secret = &second;
      return true;
    }
    bool first_given = true;
    bool renewal_given = true;
    platform::SecretText first{std::string("first-token")};
    platform::SecretText second{std::string("second-token")};
    int asked = 0;
    int renewed = 0;
  };
  // In the first row a 535 answers the first token, Renew supplies the second, and a 235 answers
  // that: two AUTH commands and one renewal. In the third row the second token gets a 535 as well,
  // and the counts stay at two and one. In the last row no AUTH command goes out, because the
  // source fails first.
  const struct {
    const char* name;
    bool first_given;
    bool renewal_given;
    std::vector<std::string> server;
    int auth_commands;
    int renewed;
    int result;
    int error_no;
  } cases[] = {
      {"refused, then the fresh token is taken", true, true,
       Then({"535 5.7.8 expired\r\n", "235 ok\r\n"}, kAcceptMessage), 2, 1, 1, 0},
      {"refused, and no fresh token to be had", true, false, {"535 5.7.8 expired\r\n", "221 bye\r\n"}, 1, 1, 0, 535},
      {"refused twice: never a third token", true, true,
       {"535 5.7.8 expired\r\n", "535 5.7.8 still no\r\n", "221 bye\r\n"}, 2, 1, 0, 535},
      {"the source has none", false, true, {"221 bye\r\n"}, 0, 0, 0, 12345},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSocketLibrary library;
    for (const char* reply : {"220 ready\r\n", "250-relay\r\n250 STARTTLS\r\n", "220 go ahead\r\n",
                              "250-relay\r\n250 AUTH PLAIN OAUTHBEARER\r\n"}) {
      library.QueueReply(reply);
    }
    for (const std::string& reply : c.server) library.QueueReply(reply);
    testing::PlainTlsLibrary tls;
    TransportRecorder events;
    OneLineContent content;
    Tokens tokens;
    tokens.first_given = c.first_given;
    tokens.renewal_given = c.renewal_given;
    SessionSecurity security;
    security.security = Security::kStartTls;
    security.user_name = "user@example.com";
    security.auth_method = "OAUTHBEARER";
    // Used in place of a password: the secret is fetched through this pointer during Run, when
    // AUTH needs it.
    security.tokens = &tokens;
    Envelope envelope = Basic();
    envelope.smtp_server = "server.example.com";
    DialogueOutcome outcome;
    {
      SmtpConnection connection(library, events, WaitLimits{}, 587, &tls);
      SmtpDialogue dialogue(connection, events);
      dialogue.SetSessionSecurity(security);
      outcome = dialogue.Run(envelope, content);
    }
    const std::string sent = library.SentBytes();
    int auth_commands = 0;
    // The fixed start of the command is enough to count the attempts, whichever token follows it.
    for (std::size_t at = sent.find("AUTH OAUTHBEARER "); at != std::string::npos;
         at = sent.find("AUTH OAUTHBEARER ", at + 1)) {
      ++auth_commands;
    }
    EXPECT_EQ(auth_commands, c.auth_commands) << sent;
    // One request even where two tokens were tried, since the second comes from Renew and not from
    // another call to Secret.
    EXPECT_EQ(tokens.asked, 1);
    EXPECT_EQ(tokens.renewed, c.renewed);
    EXPECT_EQ(outcome.result, c.result) << outcome.reason;
    EXPECT_EQ(outcome.error_no, c.error_no) << outcome.reason;
    EXPECT_EQ(sent.find("MAIL FROM") != std::string::npos, c.result == 1) << sent;
    if (c.error_no == 12345) {
      EXPECT_EQ(outcome.reason, "the source has none");
    }
    EXPECT_EQ(library.open_sockets(), 0);
  }
}

// HELO never goes out without a name: an empty Domain greets with the
// machine's fully qualified name, or with the local end's address literal
// where the machine has none. HELO and EHLO alike.
TEST(DialogueTest, GreetingNameWhenDomainIsEmpty) {
  struct Case {
    const char* name;
    const char* domain;
    const char* host_name;
    const char* address_literal;
    // Set through the delivery receipt option, which is what makes the dialogue open with EHLO.
    bool extended;  // EHLO, as a session that wants a delivery receipt opens
    const char* greeting;
  };
  // A set Domain is not examined, so even "not a name" goes out with its spaces. The machine's
  // name is used only if it has a domain part and well-formed labels, after one trailing dot is
  // removed. "buildbox" has no dot, "my_box" has an underscore and "box..example.org" has an empty
  // label, so those three give way to the address literal, which is sent with its brackets.
  const Case cases[] = {
      {"a Domain that is set goes out as it is", "client.test", "host.example.org", "[192.0.2.7]", false,
       "HELO client.test\r\n"},
      {"a set Domain of odd form as well", "not a name", "host.example.org", "[192.0.2.7]", false,
       "HELO not a name\r\n"},
      {"the fully qualified host name", "", "host.example.org", "[192.0.2.7]", false, "HELO host.example.org\r\n"},
      {"its root dot dropped", "", "host.example.org.", "[192.0.2.7]", false, "HELO host.example.org\r\n"},
      {"EHLO too", "", "host.example.org", "[192.0.2.7]", true, "EHLO host.example.org\r\n"},
      {"a host name without a domain gives the address", "", "buildbox", "[192.0.2.7]", false, "HELO [192.0.2.7]\r\n"},
      {"a host name that is no domain name gives the address", "", "my_box.example.org", "[192.0.2.7]", false,
       "HELO [192.0.2.7]\r\n"},
      {"an empty label too", "", "box..example.org", "[IPv6:2001:db8::7]", true, "EHLO [IPv6:2001:db8::7]\r\n"},
      {"no host name at all", "", "", "[127.0.0.1]", false, "HELO [127.0.0.1]\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSocketLibrary library;
    library.set_local_names(c.host_name, c.address_literal);
    library.QueueReply("220 ready\r\n");
    // Ends the session right after the greeting command, for HELO and EHLO alike. A 502 would make
    // the EHLO cases go on with HELO.
    library.QueueReply("421 stop here\r\n");
    TransportRecorder events;
    OneLineContent content;
    SmtpConnection connection(library, events, WaitLimits{});
    SmtpDialogue dialogue(connection, events);
    dialogue.RequestDeliveryReceipt(c.extended);
    Envelope envelope = Basic();
    envelope.domain = c.domain;
    EXPECT_EQ(dialogue.Run(envelope, content).error_no, 421);
    // Compares just as many bytes as the expected greeting has. Fewer bytes on the wire give a
    // shorter string and fail the check without an exception.
    EXPECT_EQ(library.SentBytes().substr(0, std::string(c.greeting).size()), c.greeting);
  }
}

TEST(DialogueTest, TheWriterRunsOnlyAfterDataWasAnswered354) {
  FakeSocketLibrary library;
  // The replies reach as far as DATA, whose answer is a 250. That code means success elsewhere in
  // the session, but here it must not start the content.
  for (const char* reply : {"220 ready\r\n", "250 hello\r\n", "250 ok\r\n", "250 ok\r\n", "250 not 354\r\n"}) {
    library.QueueReply(reply);
  }
  TransportRecorder events;
  OneLineContent content;
  SmtpConnection connection(library, events, WaitLimits{});
  SmtpDialogue dialogue(connection, events);
  const DialogueOutcome outcome = dialogue.Run(Basic(), content);
  EXPECT_EQ(outcome.result, 0);
  EXPECT_EQ(content.calls, 0);
  // The error number is the code of the unexpected reply, so it can be one that normally means
  // success.
  EXPECT_EQ(outcome.error_no, 250);
}

TEST(DialogueTest, AFailedReceiveLeavesTheSocketError) {
  FakeSocketLibrary library;
  library.QueueReply("220 ready\r\n");
  // Fails the receive that waits for the answer to HELO, after the greeting was read without
  // trouble.
  library.QueueRecvError(platform::wsa::kECONNRESET);
  TransportRecorder events;
  OneLineContent content;
  SmtpConnection connection(library, events, WaitLimits{});
  SmtpDialogue dialogue(connection, events);
  const DialogueOutcome outcome = dialogue.Run(Basic(), content);
  EXPECT_EQ(outcome.result, 0);
  EXPECT_EQ(outcome.error_no, platform::wsa::kECONNRESET);
  // Tells a socket error from a refusal by the relay, since both arrive in the same error_no
  // field.
  EXPECT_EQ(outcome.cause, DialogueOutcome::Cause::kSystem);
  EXPECT_EQ(StepEvents(events.events), "R220 1");  // no Response for the failed receive
}

// The outcome says why and where: the cause, the refused reply as the relay
// sent it, and for an RCPT TO the list and the element that failed.
TEST(DialogueTest, TheOutcomeNamesTheCauseAndTheRecipient) {
  using Cause = DialogueOutcome::Cause;
  // Phase and cause say where and why a send stopped. A close in place of a reply counts as kReply
  // with an empty text, because the connection reads a close as an empty reply; a reset is a
  // socket error and counts as kSystem.
  const struct {
    const char* name;
    Envelope envelope;
    std::vector<std::string> server;  // "<reset>": the receive fails with WSAECONNRESET
    Phase phase;
    Cause cause;
    std::string reply;
    RecipientList list;
    // Counted from zero within its own list, while recipients is the length of that list. With c1,
    // c2 and c3 in Cc, the 250 replies cover HELO, MAIL FROM, the To address and c1, so the 550
    // meets c2: element 1 of 3.
    std::size_t recipient;
    std::size_t recipients;
  } cases[] = {
      {"refused greeting",
       Basic(),
       {"554 go away\r\n"},
       Phase::kGreeting,
       Cause::kReply,
       "554 go away\r\n",
       RecipientList::kTo,
       0,
       0},
      {"closed in place of the HELO reply",
       Basic(),
       {"220 hi\r\n", "<close>"},
       Phase::kHelo,
       Cause::kReply,
       "",
       RecipientList::kTo,
       0,
       0},
      {"second Cc refused",
       WithLists("t@b.test", "c1@b.test,c2@b.test,c3@b.test"),
       {"220\r\n", "250\r\n", "250\r\n", "250\r\n", "250\r\n", "550-no\r\n550 user\r\n"},
       Phase::kRcptTo,
       Cause::kReply,
       "550-no\r\n550 user\r\n",
       RecipientList::kCc,
       1,
       3},
      {"reset at the first Bcc",
       WithLists("t@b.test", "", "x@b.test,y@b.test"),
       {"220\r\n", "250\r\n", "250\r\n", "250\r\n", "<reset>"},
       Phase::kRcptTo,
       Cause::kSystem,
       "",
       RecipientList::kBcc,
       0,
       2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSocketLibrary library;
    for (const std::string& reply : c.server) {
      if (reply == "<close>")
        library.QueueClose();
      else if (reply == "<reset>")
        library.QueueRecvError(platform::wsa::kECONNRESET);
      else
        library.QueueReply(reply);
    }
    TransportRecorder events;
    OneLineContent content;
    SmtpConnection connection(library, events, WaitLimits{});
    const DialogueOutcome outcome = SmtpDialogue(connection, events).Run(c.envelope, content);
    EXPECT_EQ(outcome.result, 0);
    EXPECT_EQ(outcome.phase, c.phase);
    EXPECT_EQ(outcome.cause, c.cause);
    EXPECT_EQ(outcome.reply, c.reply);
    // The list and its numbers describe a recipient, so they are compared only in the RCPT TO
    // phase. The values in the first two rows are fillers.
    if (c.phase == Phase::kRcptTo) {
      EXPECT_EQ(outcome.list, c.list);
      EXPECT_EQ(outcome.recipient, c.recipient);
      EXPECT_EQ(outcome.recipients, c.recipients);
    }
  }
}

// The outcome carries what a reader of the failure needs without the
// envelope: the relay as the host named it, the port, and the refused
// element exactly as RCPT TO carried it (nothing trimmed).
TEST(DialogueTest, TheOutcomeCarriesTheRelayThePortAndTheRefusedElement) {
  const struct {
    const char* name;
    Envelope envelope;
    std::uint16_t port;
    std::string relay;
    std::string recipient_text;
    // In the first row these are t and c1. The Cc list is split at the comma alone, so the refused
    // element keeps the spaces on both sides.
    std::size_t accepted;  // the RCPT TO commands answered 250 before the refusal
  } cases[] = {
      {"by name, an element with spaces", WithLists("t@b.test", "c1@b.test, c2@b.test "), 25, "relay.test",
       " c2@b.test ", 2},
      {"by address on 587",
       [] {
         // Uses one Bcc address and no To or Cc, so the first RCPT TO is the one refused. With the
         // server name cleared, the connection goes to the address, and the outcome names the
         // relay by that address.
         Envelope envelope = WithLists("", "", "x@b.test");
         envelope.smtp_server = "";
         envelope.smtp_server_ip = "127.0.0.9";
         return envelope;
       }(),
       587, "127.0.0.9", "x@b.test", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSocketLibrary library;
    library.QueueReply("220\r\n");
    library.QueueReply("250\r\n");
    library.QueueReply("250\r\n");
    // The three replies above answer the connection, HELO and MAIL FROM; these cover the
    // recipients accepted before the refusal.
    for (std::size_t i = 0; i < c.accepted; ++i) library.QueueReply("250\r\n");
    library.QueueReply("550 no such user\r\n");
    TransportRecorder events;
    OneLineContent content;
    SmtpConnection connection(library, events, WaitLimits{}, c.port);
    const DialogueOutcome outcome = SmtpDialogue(connection, events).Run(c.envelope, content);
    EXPECT_EQ(outcome.phase, Phase::kRcptTo);
    EXPECT_EQ(outcome.relay, c.relay);
    EXPECT_EQ(outcome.port, c.port);
    EXPECT_EQ(outcome.recipient_text, c.recipient_text);
  }
}

TEST(ReplyCodeTest, ReadsTheLeadingNumberAsAtoiDoes) {
  // Leading white space, line breaks included, and one sign are skipped, and reading stops at the
  // first character that is no digit. "25O" ends in a letter and gives 25, and "0250" is read as
  // decimal. Text without a leading number gives 0, so the empty reply of a closed connection
  // cannot pass for an expected code.
  const std::vector<std::pair<std::string, int>> cases = {
      {"250 ok", 250}, {"250-more", 250}, {"  \t354 go", 354}, {"+221 bye", 221}, {"-5 odd", -5},
      {"", 0},         {"ok 250", 0},     {"25O", 25},         {"\r\n250", 250},  {"0250", 250},
  };
  for (const auto& [reply, code] : cases) EXPECT_EQ(ReplyCode(reply), code) << reply;
}

}  // namespace
}  // namespace korvex::smtp
