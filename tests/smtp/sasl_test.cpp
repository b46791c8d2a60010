/*
 * Checks how a login mechanism is picked from a server's offers and what is then sent for it. Two
 * ways of producing the texts are covered: MakeSaslExchange returns the command and its answers at
 * once, while SaslClient is stepped through Start, Answer for each 334 reply, and Finish. The
 * choice and encoding tests are tables run in a loop, with the case's input streamed into most
 * checks so that a failure names its row. The client tests also follow the token status, which is
 * read out of the server's challenge.
 */
#include <korvex/smtp/sasl.h>

#include <gtest/gtest.h>

namespace korvex::smtp {
namespace {

TEST(SaslTest, TheMechanismIsTheOneAskedForOrTheFirstOfPlainAndLoginOffered) {
  using Offered = std::vector<std::string>;
  const struct {
    const char* auth_method;
    Offered offered;
    // nullopt means that no login is possible with these offers. A method asked for by name is
    // never swapped for another: PLAIN against an offer of LOGIN alone gives nullopt, and so does
    // CRAM-MD5 even when offered, since it is not a known method.
    std::optional<SaslMechanism> chosen;
  } cases[] = {
      {"", {"LOGIN", "PLAIN"}, SaslMechanism::kPlain},
      {"", {"CRAM-MD5", "LOGIN"}, SaslMechanism::kLogin},
      {"", {"XOAUTH2"}, std::nullopt},  // XOAUTH2 only when asked for: its secret is a token
      {"", {}, std::nullopt},
      {"login", {"PLAIN", "LOGIN"}, SaslMechanism::kLogin},
      {"XOAUTH2", {"PLAIN", "xoauth2"}, SaslMechanism::kXoauth2},
      {"PLAIN", {"LOGIN"}, std::nullopt},
      {"CRAM-MD5", {"CRAM-MD5", "PLAIN"}, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ChooseSaslMechanism(c.auth_method, c.offered), c.chosen) << c.auth_method;
  }
  // The empty string counts as known because it stands for the automatic choice. Case is ignored,
  // but the match is otherwise exact, so a trailing space is enough to make PLAIN unknown.
  for (const char* known : {"", "plain", "Login", "XOAUTH2"}) EXPECT_TRUE(IsKnownAuthMethod(known)) << known;
  for (const char* unknown : {"CRAM-MD5", "PLAIN ", "NTLM"}) EXPECT_FALSE(IsKnownAuthMethod(unknown)) << unknown;
}

// The expected encodings: RFC 4616's example for PLAIN, the base64 of the
// two texts for LOGIN, and the message layout Google documents for XOAUTH2.
TEST(SaslTest, EachMechanismSendsItsCommandAndAnswers) {
  const struct {
    SaslMechanism mechanism;
    const char* user;
    const char* password;
    const char* command;
    // Lines to send after the command, in order. PLAIN has none because its command already
    // carries the credentials, whereas LOGIN sends user name and password as two separate lines.
    std::vector<std::string> answers;
  } cases[] = {
      {SaslMechanism::kPlain, "tim", "tanstaaftanstaaf", "AUTH PLAIN AHRpbQB0YW5zdGFhZnRhbnN0YWFm\r\n", {}},
      {SaslMechanism::kLogin, "tim", "tanstaaf", "AUTH LOGIN\r\n", {"dGlt\r\n", "dGFuc3RhYWY=\r\n"}},
      {SaslMechanism::kXoauth2,
       "someuser@example.com",
       "ya29.vF9dft4qmTc2Nvb3RlckBhdHRhdmlzdGEuY29tCg",
       "AUTH XOAUTH2 dXNlcj1zb21ldXNlckBleGFtcGxlLmNvbQFhdXRoPUJlYXJlciB5YTI5LnZGOWRmdDRxbVRjMk52YjNSbGNrQmhk"
       "SFJoZG1semRHRXVZMjl0Q2cBAQ==\r\n",
       {"\r\n"}},
  };
  for (const auto& c : cases) {
    const SaslExchange exchange = MakeSaslExchange(c.mechanism, c.user, c.password);
    EXPECT_EQ(exchange.command.value(), c.command) << SaslMechanismName(c.mechanism);
    // Copied into plain strings so that one comparison covers number, order and content of the
    // answers.
    std::vector<std::string> answers;
    for (const auto& answer : exchange.answers) answers.emplace_back(answer.value());
    EXPECT_EQ(answers, c.answers) << SaslMechanismName(c.mechanism);
  }
}

// Lengths 0 to 5 meet each remainder modulo 3 twice: one byte left over gives two characters and
// "==", two bytes give three characters and "=", none gives no padding.
TEST(SaslTest, Base64PadsEveryRemainder) {
  const struct {
    const char* bytes;
    const char* encoded;
  } cases[] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}};
  for (const auto& c : cases) {  // RFC 4648's test vectors
    platform::SecretText out;
    AppendBase64(c.bytes, out);
    EXPECT_EQ(out.value(), c.encoded) << c.bytes;
  }
}


TEST(SaslTest, TheEmptyChoicePrefersScramAndTheTokenMechanismsOnlyWhenAskedFor) {
  using Offered = std::vector<std::string>;
  const struct {
    const char* auth_method;
    Offered offered;
    // When false, SCRAM is passed over even if offered, and the empty choice falls back to PLAIN
    // or LOGIN.
    bool scram_possible;
    std::optional<SaslMechanism> chosen;
  } cases[] = {
      {"", {"PLAIN", "LOGIN", "SCRAM-SHA-256"}, true, SaslMechanism::kScramSha256},
      {"", {"PLAIN", "SCRAM-SHA-256"}, false, SaslMechanism::kPlain},  // a password SASLprep refuses
      {"", {"SCRAM-SHA-1", "LOGIN"}, true, SaslMechanism::kLogin},
      {"", {"OAUTHBEARER"}, true, std::nullopt},
      {"oauthbearer", {"XOAUTH2", "OAUTHBEARER"}, true, SaslMechanism::kOauthBearer},
      {"SCRAM-SHA-256", {"scram-sha-256"}, true, SaslMechanism::kScramSha256},
      {"SCRAM-SHA-256", {"PLAIN"}, true, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ChooseSaslMechanism(c.auth_method, c.offered, c.scram_possible), c.chosen) << c.auth_method;
  }
  for (const char* known : {"OAUTHBEARER", "scram-sha-256"}) EXPECT_TRUE(IsKnownAuthMethod(known)) << known;
  // SCRAM-SHA-1 is not known here, which is why the table's offer of SCRAM-SHA-1 and LOGIN ends in
  // LOGIN.
  for (const char* unknown : {"SCRAM-SHA-1", "SCRAM-SHA-256-PLUS"}) EXPECT_FALSE(IsKnownAuthMethod(unknown)) << unknown;
  EXPECT_TRUE(IsTokenMechanism(SaslMechanism::kXoauth2));
  EXPECT_TRUE(IsTokenMechanism(SaslMechanism::kOauthBearer));
  EXPECT_FALSE(IsTokenMechanism(SaslMechanism::kScramSha256));
}

// RFC 7628 section 4.1's example, its error challenge and the dummy answer.
TEST(SaslTest, OauthBearerSendsTheGs2HeaderHostPortAndTokenAndReadsTheErrorChallenge) {
  const platform::SecretText token("vF4fzb8tbCt9Mhf1OkiuNpgOXputfxjQAwD90qJi==");
  SaslLogin login;
  login.user_name = "user@example.com";
  // The login holds only a pointer, so the token is declared before it and stays alive until the
  // test ends.
  login.secret = &token;
  login.host = "server.example.com";
  login.port = 587;
  SaslClient client(SaslMechanism::kOauthBearer, login);
  platform::SecretText command;
  std::string reason;
  ASSERT_TRUE(client.Start(command, reason));
  EXPECT_EQ(command.value(),
            "AUTH OAUTHBEARER bixhPXVzZXJAZXhhbXBsZS5jb20sAWhvc3Q9c2VydmVyLmV4YW1wbGUuY29tAXBvcnQ9NTg3AWF1dGg9QmVhcmVy"
            "IHZGOWRmdDRxbVRjMk52YjNSbGNrQmhkSFJoZG1semRHRXVZMjl0Q2c9PQEB\r\n");
  platform::SecretText answer;
  EXPECT_EQ(client.Answer("334 eyJzdGF0dXMiOiJpbnZhbGlkX3Rva2VuIiwic2NvcGUiOiJleGFtcGxlX3Njb3BlIn0=\r\n", answer,
                          reason),
            SaslClient::Step::kAnswer);
  EXPECT_EQ(answer.value(), "AQ==\r\n");
  EXPECT_EQ(client.token_status(), "invalid_token");
  // The one answer to a challenge has been used up, so a second 334 yields kTooMany instead of
  // another line to send.
  EXPECT_EQ(client.Answer("334 \r\n", answer, reason), SaslClient::Step::kTooMany);
  EXPECT_TRUE(client.Finish(reason));
}

TEST(SaslTest, ATokenStatusIsTakenOnlyFromAWellFormedChallenge) {
  // A bad challenge costs only the status, which stays empty; the step is still kAnswer with an
  // empty line, so the exchange can go on to the server's final reply.
  const struct {
    const char* challenge;
    const char* status;
  } cases[] = {
      {"334 eyJzdGF0dXMiOiI0MDEiLCJzY2hlbWVzIjoiYmVhcmVyIn0=\r\n", "401"},  // {"status":"401","schemes":"bearer"}
      {"334 \r\n", ""},
      {"334 not base64!\r\n", ""},
      {"334 eyJzdGF0dXMiOiJ4In0gZ2FyYmFnZQ==\r\n", ""},              // {"status":"x"} garbage
      {"334 eyJzdGF0dXMiOiJhIGIifQ==\r\n", ""},                      // {"status":"a b"}: not one word
  };
  for (const auto& c : cases) {
    const platform::SecretText token("t");
    SaslLogin login;
    login.user_name = "u";
    login.secret = &token;
    // A new client for each row, so a status read from one challenge cannot show up in the next.
    SaslClient client(SaslMechanism::kXoauth2, login);
    platform::SecretText command, answer;
    std::string reason;
    ASSERT_TRUE(client.Start(command, reason));
    EXPECT_EQ(client.Answer(c.challenge, answer, reason), SaslClient::Step::kAnswer);
    EXPECT_EQ(answer.value(), "\r\n");
    EXPECT_EQ(client.token_status(), c.status) << c.challenge;
  }
}

}  // namespace
}  // namespace korvex::smtp
