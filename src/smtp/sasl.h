#pragma once
// The client's side of the SASL mechanisms that the control speaks in AUTH.
// Everything made from the password (or access token) is a SecretText, so it
// is wiped when the exchange ends.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <korvex/platform/secret_text.h>
#include <korvex/platform/text.h>

namespace korvex::smtp {

enum class SaslMechanism { kPlain, kLogin, kXoauth2, kOauthBearer, kScramSha256 };

std::string_view SaslMechanismName(SaslMechanism mechanism);

// XOAUTH2 and OAUTHBEARER: the secret is an access token, not a password.
bool IsTokenMechanism(SaslMechanism mechanism);

// The mechanism that `auth_method` names ("PLAIN", "LOGIN", "XOAUTH2",
// "OAUTHBEARER", "SCRAM-SHA-256", in any case), or for the empty text the
// first of SCRAM-SHA-256, PLAIN and LOGIN that the relay offers (without
// SCRAM-SHA-256 when `scram_possible` is false: a password that SASLprep
// refuses). Nothing when the relay does not offer it (or it is no name of
// ours).
std::optional<SaslMechanism> ChooseSaslMechanism(std::string_view auth_method, const std::vector<std::string>& offered,
                                                 bool scram_possible = true);

// True for "" and the names above, in any case.
bool IsKnownAuthMethod(std::string_view auth_method);

// The AUTH command with its line end, then one answer (with its line end)
// for each 334 challenge that the mechanism expects. A relay that sends more
// challenges than there are answers is cut off.
struct SaslExchange {
  platform::SecretText command;
  std::vector<platform::SecretText> answers;
};
SaslExchange MakeSaslExchange(SaslMechanism mechanism, std::string_view user_name, std::string_view password);

// What a mechanism signs in with.
struct SaslLogin {
  platform::Text user_name;
  const platform::SecretText* secret = nullptr;  // the password or the access token
  // For OAUTHBEARER: the relay as the client reached it.
  std::string host;
  std::uint16_t port = 0;
  // For SCRAM: empty, a nonce from the system's generator; a test's fixed one
  // otherwise.
  std::string client_nonce;
};

// One mechanism's side of one AUTH exchange, step by step: the command, an
// answer to each 334 challenge, and a last word after the 235.
class SaslClient {
 public:
  SaslClient(SaslMechanism mechanism, const SaslLogin& login);
  ~SaslClient();
  SaslClient(const SaslClient&) = delete;
  SaslClient& operator=(const SaslClient&) = delete;

  SaslMechanism mechanism() const { return mechanism_; }

  // The AUTH command with its line end; false with one line in `reason` when
  // the mechanism cannot begin (a password that SASLprep refuses, no random
  // bytes for the nonce).
  bool Start(platform::SecretText& command, std::string& reason);

  enum class Step {
    kAnswer,   // send `answer`, read the next reply
    kCancel,   // the challenge is unacceptable: send "*" and fail with `reason`
    kTooMany,  // a challenge beyond the mechanism's own steps
  };
  // The answer (with its line end) to a 334 reply.
  Step Answer(std::string_view reply, platform::SecretText& answer, std::string& reason);
  // After the 235: false with `reason` when the relay has not proved what the
  // mechanism needs proved (SCRAM: the server's signature).
  bool Finish(std::string& reason);
  // The "status" of a token mechanism's error challenge ("invalid_token");
  // empty when the relay sent none.
  const std::string& token_status() const { return token_status_; }
  // True when the relay sent a SCRAM server signature that was wrong.
  bool server_unproven() const { return server_unproven_; }

 private:
  struct Scram;
  SaslMechanism mechanism_;
  SaslLogin login_;
  SaslExchange exchange_;  // PLAIN, LOGIN, XOAUTH2: every answer known at the start
  std::size_t answered_ = 0;
  std::unique_ptr<Scram> scram_;
  std::string token_status_;
  bool server_unproven_ = false;
};

// The text of a 334 reply after the code and its space, up to the line end.
std::string_view ChallengeText(std::string_view reply);

// Base64 of `bytes`, appended to `out`, in one line.
void AppendBase64(std::string_view bytes, platform::SecretText& out);

}  // namespace korvex::smtp
