#pragma once
// The client of SCRAM-SHA-256 (RFC 5802, RFC 7677) without channel binding:
// client-first, client-final with the proof, and the check of the server's
// signature, which proves that the relay knows the password too. The
// password comes already prepared (smtp/saslprep.h).

#include <cstdint>
#include <string>
#include <string_view>

#include <korvex/platform/secret_text.h>

namespace korvex::smtp {

// More rounds than this would keep the client hashing for seconds on a
// relay's say-so.
inline constexpr std::uint32_t kMostScramIterations = 1'000'000;

class ScramSha256Client {
 public:
  // `client_nonce`: printable US-ASCII without the comma, from the system's
  // random generator (or a test's fixed one).
  ScramSha256Client(std::string_view user_name, const platform::SecretText& prepared_password,
                    std::string client_nonce);

  // "n,,n=<user>,r=<nonce>": the user name with "=" and "," escaped.
  std::string ClientFirst() const;
  // The client-final message for the server-first message; false with one
  // line in `reason` when the server-first is malformed (a nonce that does
  // not extend ours, a salt that is no base64, an iteration count outside
  // 1 to kMostScramIterations, an extension it must understand).
  bool ClientFinal(std::string_view server_first, platform::SecretText& client_final, std::string& reason);
  // True when the server-final message carries the signature that only a
  // holder of the password can make; false with `reason` for a wrong one or
  // the server's "e=" error.
  bool VerifyServerFinal(std::string_view server_final, std::string& reason) const;
  bool verified() const { return verified_; }

 private:
  std::string client_first_bare_;
  platform::SecretText password_;
  std::string client_nonce_;
  platform::SecretText server_signature_;  // base64, known after ClientFinal
  mutable bool verified_ = false;
};

// The user name as SCRAM and the GS2 header carry it: "=" as "=3D", "," as
// "=2C".
std::string EscapeSaslName(std::string_view name);

// Strict base64 (RFC 4648, padding required, no white space): false for
// anything else.
bool DecodeBase64(std::string_view text, platform::SecretText& bytes);

}  // namespace korvex::smtp
