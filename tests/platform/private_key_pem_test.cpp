// The PEM reader that the Windows face signs with, against keys that the
// openssl tool made: every parameter as openssl's own ASN.1 dump lists it,
// and the refusals of keys that cannot sign.

#include <korvex/platform/private_key_pem.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/command_output.h"
#include "support/temp_dir.h"

namespace korvex::platform {
namespace {

using testing::CommandOutput;

// Upper case, because the results are compared with openssl's listing, which prints its digits so.
// Each byte gives exactly two digits: 0x0A becomes "0A", and a leading zero byte shows as "00".
std::string Hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string hex;
  for (const char c : bytes) {
    // Where char is signed, a byte such as 0xE9 would shift to a negative index without the cast.
    hex += kDigits[static_cast<unsigned char>(c) >> 4];
    hex += kDigits[static_cast<unsigned char>(c) & 0x0F];
  }
  return hex;
}

// The INTEGERs of the key's traditional RSA form as `openssl asn1parse`
// shows them, the version first, without leading zeros.
std::vector<std::string> AsnIntegers(const std::string& file) {
  // Converting to the traditional form first gives a PKCS #8 file and a traditional one the same
  // flat list of integers.
  const std::string dump =
      CommandOutput("openssl rsa -in " + file + " -traditional 2>/dev/null | openssl asn1parse 2>/dev/null");
  std::vector<std::string> integers;
  for (std::size_t at = dump.find("INTEGER"); at != std::string::npos; at = dump.find("INTEGER", at + 1)) {
    // The dump's lines hold colons before the word INTEGER as well, so the search starts at the
    // word: "INTEGER :010001" gives "010001".
    const std::size_t colon = dump.find(':', at);
    std::string value = dump.substr(colon + 1, dump.find('\n', colon) - colon - 1);
    while (value.size() > 2 && value.starts_with("00")) value.erase(0, 2);
    integers.push_back(value);
  }
  return integers;
}

class PemPrivateKeyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp keeps the test body from running, so the tests need no check of their own.
    if (std::system("command -v openssl >/dev/null 2>&1") != 0) GTEST_SKIP() << "needs the openssl tool";
  }
  std::string Make(const std::string& name, const std::string& command) {
    const std::string file = (files_.path() / name).string();
    // EXPECT and not ASSERT: a fatal assertion returns without a value and compiles only in a void
    // function.
    EXPECT_EQ(std::system((command + " -out " + file + " 2>/dev/null").c_str()), 0) << command;
    return file;
  }
  std::optional<PemPrivateKey> Read(const std::string& file, std::string& reason) {
    return ReadPemPrivateKey(testing::ReadWholeFile(file), reason);
  }
  testing::TempDir files_;
};

TEST_F(PemPrivateKeyTest, RsaKeysInBothFormsGiveEveryParameter) {
  // With its sign byte the modulus takes 129, 257 or 513 bytes, so its DER length is written in
  // one byte for the first size and in two for the others.
  const std::string pkcs8_1024 = Make("rsa1024.pem", "openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024");
  const std::string pkcs8_2048 = Make("rsa2048.pem", "openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048");
  const std::string pkcs8_4096 = Make("rsa4096.pem", "openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:4096");
  // The same key as pkcs8_2048, so only the form around the numbers differs.
  const std::string traditional = Make("rsa-traditional.pem", "openssl rsa -in " + pkcs8_2048 + " -traditional");
  // A certificate request before the key: the reader passes it over.
  const std::string with_other = (files_.path() / "with-other.pem").string();
  CommandOutput("openssl req -new -key " + pkcs8_1024 + " -subj /CN=x > " + with_other + " 2>/dev/null; cat " + pkcs8_1024 +
         " >> " + with_other);
  struct Case {
    std::string file;
    std::size_t bits;
  };
  for (const Case& c : std::vector<Case>{
           {pkcs8_1024, 1024}, {pkcs8_2048, 2048}, {pkcs8_4096, 4096}, {traditional, 2048}, {with_other, 1024}}) {
    SCOPED_TRACE(c.file);
    std::string reason;
    const std::optional<PemPrivateKey> key = Read(c.file, reason);
    // Fatal, because the lines below dereference the key.
    ASSERT_TRUE(key) << reason;
    EXPECT_EQ(key->kind, PemPrivateKey::Kind::kRsa);
    EXPECT_EQ(key->rsa.bits, c.bits);
    const RsaKeyParameters& rsa = key->rsa;
    // In the order of the ASN.1 sequence, which the dump follows; the version is a literal here.
    // Hex strips nothing while AsnIntegers does, so a parameter that kept DER's leading sign byte
    // would fail the comparison.
    const std::vector<std::string> read = {"0",
                                           Hex(rsa.modulus.value()),
                                           Hex(rsa.public_exponent.value()),
                                           Hex(rsa.private_exponent.value()),
                                           Hex(rsa.prime1.value()),
                                           Hex(rsa.prime2.value()),
                                           Hex(rsa.exponent1.value()),
                                           Hex(rsa.exponent2.value()),
                                           Hex(rsa.coefficient.value())};
    std::vector<std::string> listed = AsnIntegers(c.file);
    // AsnIntegers never shortens a value below two digits, so the version arrives as "00". The
    // check for an empty list keeps a failed dump a plain mismatch in the comparison below.
    if (!listed.empty() && listed[0] == "00") listed[0] = "0";
    EXPECT_EQ(read, listed);
    // 65537, the exponent openssl takes by default, checked without help from the dump.
    EXPECT_EQ(Hex(rsa.public_exponent.value()), "010001");
  }
}

TEST_F(PemPrivateKeyTest, Ed25519GivesItsSeed) {
  const std::string file = Make("ed25519.pem", "openssl genpkey -algorithm ED25519");
  std::string reason;
  const std::optional<PemPrivateKey> key = Read(file, reason);
  ASSERT_TRUE(key) << reason;
  EXPECT_EQ(key->kind, PemPrivateKey::Kind::kEd25519);
  // The seed: the last 32 bytes of the key's DER.
  const std::string seed = CommandOutput("openssl pkey -in " + file + " -outform DER 2>/dev/null | tail -c 32");
  // The seed is raw binary; as hex, a mismatch can be read in the failure message.
  EXPECT_EQ(Hex(key->ed25519_seed.value()), Hex(seed));
}

TEST_F(PemPrivateKeyTest, KeysThatCannotSignAreRefusedInWords) {
  const std::string rsa = Make("rsa.pem", "openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024");
  const std::string text = testing::ReadWholeFile(rsa);
  std::string damaged = text;
  // Overwrites eight characters inside the first base64 line with one outside the base64 alphabet;
  // the length and the line breaks stay as they were.
  damaged.replace(damaged.find('\n') + 10, 8, "@@@@@@@@");
  std::string truncated = text;
  // The cut runs from the fourth base64 line into the eighth and takes 296 base64 characters and
  // four line breaks. As 296 is a multiple of four, the rest still decodes, to 222 bytes fewer
  // than the DER's outer length declares.
  truncated.erase(truncated.find('\n') + 200, 300);
  struct Case {
    const char* name;
    std::string pem;
    const char* reason;
  };
  // Each reason is a fragment to be found in the full text, so the public key's also matches the
  // longer wording of the first case. The passphrase shows in the BEGIN line for PKCS #8 but in
  // header lines below it for the traditional form; an EC key is likewise named inside the DER in
  // one form and in the BEGIN line in the other.
  const std::vector<Case> cases = {
      {"no PEM at all", "not a key\n", "it holds no private key in PEM form"},
      {"a public key", CommandOutput("openssl pkey -in " + rsa + " -pubout 2>/dev/null"), "it holds no private key"},
      {"PKCS #8 with a passphrase", CommandOutput("openssl pkey -in " + rsa + " -aes256 -passout pass:secret 2>/dev/null"),
       "protected by a passphrase"},
      {"the traditional form with a passphrase",
       CommandOutput("openssl rsa -in " + rsa + " -traditional -aes256 -passout pass:secret 2>/dev/null"),
       "protected by a passphrase"},
      {"an EC key in PKCS #8", CommandOutput("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 2>/dev/null"),
       "a key of a kind DKIM does not sign with"},
      {"an EC key, traditional", CommandOutput("openssl ecparam -name prime256v1 -genkey -noout 2>/dev/null"),
       "a key of a kind DKIM does not sign with"},
      {"a damaged base64 text", damaged, "its PEM text is damaged"},
      {"a key cut short", truncated, "its PEM text is damaged"},
      {"no end line", text.substr(0, text.find("-----END")), "its PEM text is damaged"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string reason;
    EXPECT_FALSE(ReadPemPrivateKey(c.pem, reason));
    EXPECT_NE(reason.find(c.reason), std::string::npos) << reason;
  }
}

}  // namespace
}  // namespace korvex::platform
