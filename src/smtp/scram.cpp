/*
 * Runs the client's half of a SCRAM-SHA-256 exchange and checks the server's half. The constructor
 * fixes the bare first message, which ClientFirst sends behind its header and ClientFinal later
 * signs again, so both sides hash the same text. ClientFinal parses the challenge, derives the
 * keys from the password, writes the proof and stores the server signature it expects.
 * VerifyServerFinal compares the relay's last message with that stored signature, so it can
 * succeed only after a successful ClientFinal.
 */
#include <korvex/smtp/scram.h>

#include <array>
#include <vector>

#include <korvex/smtp/sasl.h>
#include <korvex/smtp/sha256.h>

namespace korvex::smtp {
namespace {

using platform::SecretText;

// The attributes of a SCRAM message: "a=value" separated by commas.
std::vector<std::string_view> Attributes(std::string_view message) {
  // The result has at least one element: an empty message gives one empty view, so callers may
  // read attributes[0] without a check. The views point into `message` and must not outlive it.
  std::vector<std::string_view> attributes;
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = message.find(',', start);
    attributes.push_back(message.substr(start, comma == std::string_view::npos ? std::string_view::npos
                                                                               : comma - start));
    if (comma == std::string_view::npos) return attributes;
    start = comma + 1;
  }
}

// An empty value passes ("s=" gives ""), so callers check the content themselves. `value` stays
// untouched on a mismatch.
bool Attribute(std::string_view attribute, char name, std::string_view& value) {
  if (attribute.size() < 2 || attribute[0] != name || attribute[1] != '=') return false;
  value = attribute.substr(2);
  return true;
}

int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

// Commas separate SCRAM attributes, so a raw one in the name would end it early. Going character
// by character keeps an inserted "=" from being escaped again: "a=b,c" becomes "a=3Db=2Cc".
std::string EscapeSaslName(std::string_view name) {
  std::string escaped;
  for (const char c : name) {
    if (c == '=') {
      escaped += "=3D";
    } else if (c == ',') {
      escaped += "=2C";
    } else {
      escaped += c;
    }
  }
  return escaped;
}

// Empty text succeeds with empty `bytes`, and a failure can leave the groups decoded so far, so
// callers must look at both the result and the content.
bool DecodeBase64(std::string_view text, SecretText& bytes) {
  bytes.Clear();
  if (text.size() % 4 != 0) return false;
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    std::array<int, 4> v{};
    int padding = 0;
    for (int j = 0; j < 4; ++j) {
      const char c = text[i + j];
      // Padding counts only in the last two places of the last group; an "=" elsewhere reaches
      // Base64Value, which returns -1 for it.
      if (c == '=' && last && j >= 2) {
        ++padding;
        v[j] = 0;
        continue;
      }
      if (padding > 0) return false;  // a character after the padding
      v[j] = Base64Value(c);
      if (v[j] < 0) return false;
    }
    // Four 6-bit values make three bytes: "TWFu" is 19, 22, 5, 46 and gives 77, 97, 110 ("Man").
    // With "TQ==" the padding is 2, so only the first byte, 77, is kept.
    const char out[3] = {static_cast<char>((v[0] << 2) | (v[1] >> 4)), static_cast<char>(((v[1] & 15) << 4) | (v[2] >> 2)),
                         static_cast<char>(((v[2] & 3) << 6) | v[3])};
    bytes.Append(std::string_view(out, 3 - padding));
  }
  return true;
}

ScramSha256Client::ScramSha256Client(std::string_view user_name, const SecretText& prepared_password,
                                     std::string client_nonce)
    : client_first_bare_("n=" + EscapeSaslName(user_name) + ",r=" + client_nonce),
      password_(prepared_password),
      client_nonce_(std::move(client_nonce)) {}

std::string ScramSha256Client::ClientFirst() const { return "n,," + client_first_bare_; }

bool ScramSha256Client::ClientFinal(std::string_view server_first, SecretText& client_final, std::string& reason) {
  const std::vector<std::string_view> attributes = Attributes(server_first);
  std::string_view nonce, salt_text, iterations_text;
  // Tested before the general parse, which would otherwise report the extension as a malformed
  // challenge.
  if (!attributes.empty() && attributes[0].substr(0, 2) == "m=") {
    reason = "the relay's SCRAM challenge asks for an extension that no client knows";
    return false;
  }
  if (attributes.size() < 3 || !Attribute(attributes[0], 'r', nonce) || !Attribute(attributes[1], 's', salt_text) ||
      !Attribute(attributes[2], 'i', iterations_text)) {
    reason = "the relay's SCRAM challenge is malformed";
    return false;
  }
  // The server's part of the nonce must follow ours, or this challenge was
  // made for another exchange.
  if (nonce.size() <= client_nonce_.size() || nonce.substr(0, client_nonce_.size()) != client_nonce_) {
    reason = "the relay's SCRAM challenge does not continue the client's nonce";
    return false;
  }
  SecretText salt;
  if (!DecodeBase64(salt_text, salt) || salt.empty()) {
    reason = "the relay's SCRAM salt is no base64";
    return false;
  }
  std::uint64_t iterations = 0;
  for (const char c : iterations_text) {
    // Testing the limit before each multiplication stops a long run of digits soon after it passes
    // the limit. Zero marks bad text, and empty text leaves it at zero too; the range check below
    // refuses both.
    if (c < '0' || c > '9' || iterations > kMostScramIterations) {
      iterations = 0;
      break;
    }
    iterations = iterations * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (iterations < 1 || iterations > kMostScramIterations) {
    reason = "the relay asks for " + std::string(iterations_text.substr(0, 20)) +
             " SCRAM iterations, not 1 to " + std::to_string(kMostScramIterations);
    return false;
  }

  // "biws" is base64 of "n,,": no channel binding, no authorisation identity.
  const std::string without_proof = "c=biws,r=" + std::string(nonce);
  // Both signatures cover these three parts byte for byte, so `server_first` goes in as received,
  // including attributes after the third that the parse ignores.
  SecretText auth_message;
  auth_message.Append(client_first_bare_);
  auth_message.Append(",");
  auth_message.Append(server_first);
  auth_message.Append(",");
  auth_message.Append(without_proof);

  Sha256Digest salted = Pbkdf2HmacSha256(password_.value(), salt.value(), static_cast<std::uint32_t>(iterations));
  Sha256Digest client_key = HmacSha256(DigestBytes(salted), "Client Key");
  Sha256Digest stored_key = Sha256Of(DigestBytes(client_key));
  Sha256Digest client_signature = HmacSha256(DigestBytes(stored_key), auth_message.value());
  Sha256Digest proof;
  // The relay can compute the client signature from the stored key, XOR it out of the proof and
  // hash the resulting client key to compare it with the stored key.
  for (std::size_t i = 0; i < proof.size(); ++i) proof[i] = client_key[i] ^ client_signature[i];
  Sha256Digest server_key = HmacSha256(DigestBytes(salted), "Server Key");
  Sha256Digest server_signature = HmacSha256(DigestBytes(server_key), auth_message.value());

  client_final.Clear();
  client_final.Append(without_proof);
  client_final.Append(",p=");
  AppendBase64(DigestBytes(proof), client_final);
  // Kept as base64 because VerifyServerFinal compares it with the text of the "v=" attribute.
  server_signature_.Clear();
  AppendBase64(DigestBytes(server_signature), server_signature_);
  for (Sha256Digest* digest : {&salted, &client_key, &stored_key, &client_signature, &proof, &server_key,
                               &server_signature}) {
    platform::WipeMemory(digest->data(), digest->size());
  }
  return true;
}

bool ScramSha256Client::VerifyServerFinal(std::string_view server_final, std::string& reason) const {
  // Reset first, so that a failed check cannot leave the success of an earlier call standing.
  verified_ = false;
  const std::vector<std::string_view> attributes = Attributes(server_final);
  std::string_view value;
  if (Attribute(attributes[0], 'e', value)) {
    reason = "the relay ended SCRAM with the error " + std::string(value.substr(0, 80));
    return false;
  }
  // Without the test for an empty signature, a bare "v=" arriving before ClientFinal has run would
  // compare equal and pass.
  if (server_signature_.empty() || !Attribute(attributes[0], 'v', value) || value != server_signature_.value()) {
    reason = "the relay could not prove that it knows the password (wrong SCRAM server signature)";
    return false;
  }
  verified_ = true;
  return true;
}

}  // namespace korvex::smtp
