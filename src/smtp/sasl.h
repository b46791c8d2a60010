#pragma once
// The client's side of the SASL mechanisms that the control speaks in AUTH.
// Everything made from the password (or access token) is a SecretText, so it
// is wiped when the exchange ends.

#include <optional>
#include <string_view>
#include <vector>

#include <korvex/platform/secret_text.h>
#include <korvex/platform/text.h>

namespace korvex::smtp {

enum class SaslMechanism { kPlain, kLogin, kXoauth2 };

std::string_view SaslMechanismName(SaslMechanism mechanism);

// The mechanism that `auth_method` names ("PLAIN", "LOGIN", "XOAUTH2", in any
// case), or for the empty text the first of PLAIN and LOGIN that the relay
// offers. Nothing when the relay does not offer it (or it is no name of ours).
std::optional<SaslMechanism> ChooseSaslMechanism(std::string_view auth_method, const std::vector<std::string>& offered);

// True for "", "PLAIN", "LOGIN" and "XOAUTH2" in any case.
bool IsKnownAuthMethod(std::string_view auth_method);

// The AUTH command with its line end, then one answer (with its line end)
// for each 334 challenge that the mechanism expects. A relay that sends more
// challenges than there are answers is cut off.
struct SaslExchange {
  platform::SecretText command;
  std::vector<platform::SecretText> answers;
};
SaslExchange MakeSaslExchange(SaslMechanism mechanism, const platform::Text& user_name, const platform::Text& password);

// Base64 of `bytes`, appended to `out`, in one line.
void AppendBase64(std::string_view bytes, platform::SecretText& out);

}  // namespace korvex::smtp
