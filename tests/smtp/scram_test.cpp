/*
 * Drives ScramSha256Client through the client side of a SCRAM-SHA-256 login, with a fixed nonce so
 * that its messages can be compared byte for byte. The calls have an order: ClientFirst, then
 * ClientFinal with the server's first message, then VerifyServerFinal, after which verified() may
 * turn true. The refusal tables build a fresh client for each case, so no case depends on the one
 * before. The last test covers the name escaping and the base64 reading that such messages rest
 * on.
 */
#include <korvex/smtp/scram.h>

#include <gtest/gtest.h>

namespace korvex::smtp {
namespace {

using platform::SecretText;

// RFC 7677 section 3's example exchange.
constexpr const char* kNonce = "rOprNGfwEbeRWgbNEkqO";
// The nonce here starts with kNonce and goes on with the server's own part; kClientFinal has to
// repeat the whole of it.
constexpr const char* kServerFirst =
    "r=rOprNGfwEbeRWgbNEkqO%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=4096";
// The proof in p= depends on the password, the salt, the iteration count and the messages
// exchanged, so changing a constant above makes it mismatch.
constexpr const char* kClientFinal =
    "c=biws,r=rOprNGfwEbeRWgbNEkqO%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0,p=dHzbZapWIk4jUhN+Ute9ytag9zjfMHgsqmmiz7AndVQ=";
constexpr const char* kServerFinal = "v=6rriTRBi23WpRR/wtup+mMhUZUn/dB5nLTJRsjl95G4=";

ScramSha256Client Pencil() { return ScramSha256Client("user", SecretText("pencil"), kNonce); }

TEST(ScramTest, TheExchangeOfRfc7677) {
  ScramSha256Client client = Pencil();
  EXPECT_EQ(client.ClientFirst(), "n,,n=user,r=rOprNGfwEbeRWgbNEkqO");
  SecretText client_final;
  std::string reason;
  ASSERT_TRUE(client.ClientFinal(kServerFirst, client_final, reason)) << reason;
  EXPECT_EQ(client_final.value(), kClientFinal);
  // Sending the proof says nothing about the server; only its signature, checked next, does.
  EXPECT_FALSE(client.verified());
  EXPECT_TRUE(client.VerifyServerFinal(kServerFinal, reason)) << reason;
  EXPECT_TRUE(client.verified());
}

TEST(ScramTest, AServerFinalWithoutTheRightSignatureIsRefused) {
  // The reason is looked up as a substring. The first case differs from kServerFinal in one
  // character; the fourth carries the right signature under the wrong attribute.
  const struct {
    const char* server_final;
    const char* reason;
  } cases[] = {
      {"v=6ribGUNc61XgLZ/oncw+sGkBMLc/dO8mMFBGkvr55H0=", "could not prove that it knows the password"},
      {"v=", "could not prove"},
      {"", "could not prove"},
      {"x=6rriTRBi23WpRR/wtup+mMhUZUn/dB5nLTJRsjl95G4=", "could not prove"},
      {"e=invalid-proof", "the error invalid-proof"},
  };
  for (const auto& c : cases) {
    ScramSha256Client client = Pencil();
    SecretText client_final;
    std::string reason;
    // This has to succeed first, or the refusal below would come from the missing server-first
    // instead of the bad signature.
    ASSERT_TRUE(client.ClientFinal(kServerFirst, client_final, reason));
    EXPECT_FALSE(client.VerifyServerFinal(c.server_final, reason)) << c.server_final;
    EXPECT_NE(reason.find(c.reason), std::string::npos) << reason;
    EXPECT_FALSE(client.verified());
  }
  // Before any server-first there is nothing to check against.
  std::string reason;
  EXPECT_FALSE(Pencil().VerifyServerFinal(kServerFinal, reason));
}

TEST(ScramTest, AMalformedServerFirstIsRefused) {
  // The counts 0 and 1000001 lie just outside a limit, and the 23-digit one is too large for 64
  // bits, so it must be refused and not wrap into range.
  const struct {
    const char* server_first;
    const char* reason;
  } cases[] = {
      {"r=someoneelse,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=4096", "does not continue the client's nonce"},
      {"r=rOprNGfwEbeRWgbNEkqO,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=4096", "does not continue"},  // nothing of its own
      {"r=rOprNGfwEbeRWgbNEkqOxy,s=W22Z*J0SNY7soEsUEjb6gQ==,i=4096", "salt is no base64"},
      {"r=rOprNGfwEbeRWgbNEkqOxy,s=,i=4096", "salt is no base64"},
      {"r=rOprNGfwEbeRWgbNEkqOxy,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=0", "SCRAM iterations"},
      {"r=rOprNGfwEbeRWgbNEkqOxy,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=1000001", "SCRAM iterations"},
      {"r=rOprNGfwEbeRWgbNEkqOxy,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=99999999999999999999999", "SCRAM iterations"},
      {"r=rOprNGfwEbeRWgbNEkqOxy,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=-1", "SCRAM iterations"},
      {"r=rOprNGfwEbeRWgbNEkqOxy,i=4096", "malformed"},
      {"m=ext,r=rOprNGfwEbeRWgbNEkqOxy,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=4096", "extension"},
      {"", "malformed"},
  };
  for (const auto& c : cases) {
    ScramSha256Client client = Pencil();
    SecretText client_final;
    std::string reason;
    EXPECT_FALSE(client.ClientFinal(c.server_first, client_final, reason)) << c.server_first;
    EXPECT_NE(reason.find(c.reason), std::string::npos) << c.server_first << ": " << reason;
    // A refusal must leave no message behind that a caller could send.
    EXPECT_TRUE(client_final.empty());
  }
}

TEST(ScramTest, NamesAreEscapedAndBase64IsReadStrictly) {
  // A comma separates SCRAM attributes and "=" starts an escape, so both become "=" and their
  // ASCII code in hex.
  EXPECT_EQ(EscapeSaslName("a=b,c"), "a=3Db=2Cc");
  EXPECT_EQ(ScramSha256Client("x,y", SecretText("p"), "n").ClientFirst(), "n,,n=x=2Cy,r=n");
  // Valid text comes in groups of four, with padding only at the very end: "Zg" is too short,
  // "Zg==Zm9v" goes on after its padding.
  const struct {
    const char* text;
    bool valid;
    const char* bytes;
  } cases[] = {{"", true, ""},          {"Zg==", true, "f"},      {"Zm8=", true, "fo"}, {"Zm9v", true, "foo"},
               {"Zm9vYg==", true, "foob"}, {"Zg=", false, ""},   {"Zg", false, ""},    {"Z===", false, ""},
               {"Zg==Zm9v", false, ""}, {"Zm 9", false, ""},     {"Zm9v\r\n", false, ""}, {"=Zm9", false, ""}};
  for (const auto& c : cases) {
    SecretText bytes;
    EXPECT_EQ(DecodeBase64(c.text, bytes), c.valid) << c.text;
    if (c.valid) {
      EXPECT_EQ(bytes.value(), c.bytes) << c.text;
    }
  }
}

}  // namespace
}  // namespace korvex::smtp
