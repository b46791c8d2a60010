#include <korvex/smtp/sasl.h>

#include <gtest/gtest.h>

namespace korvex::smtp {
namespace {

TEST(SaslTest, TheMechanismIsTheOneAskedForOrTheFirstOfPlainAndLoginOffered) {
  using Offered = std::vector<std::string>;
  const struct {
    const char* auth_method;
    Offered offered;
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
    std::vector<std::string> answers;
    for (const auto& answer : exchange.answers) answers.push_back(answer.value());
    EXPECT_EQ(answers, c.answers) << SaslMechanismName(c.mechanism);
  }
}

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

}  // namespace
}  // namespace korvex::smtp
