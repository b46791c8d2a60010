#include <korvex/smtp/sasl.h>

#include <algorithm>
#include <array>

#include <korvex/platform/ascii.h>

namespace korvex::smtp {
namespace {

using platform::SecretText;

bool SameWord(std::string_view a, std::string_view b) { return platform::EqualsIgnoringAsciiCase(a, b); }

constexpr std::array<SaslMechanism, 3> kMechanisms = {SaslMechanism::kPlain, SaslMechanism::kLogin,
                                                      SaslMechanism::kXoauth2};

bool Offered(SaslMechanism mechanism, const std::vector<std::string>& offered) {
  return std::any_of(offered.begin(), offered.end(),
                     [mechanism](const std::string& name) { return SameWord(name, SaslMechanismName(mechanism)); });
}

// "AUTH <mechanism> <base64 of initial>\r\n", built inside a secret.
SecretText CommandWithInitialResponse(SaslMechanism mechanism, std::string_view initial) {
  SecretText command;
  command.Append("AUTH ");
  command.Append(SaslMechanismName(mechanism));
  command.Append(" ");
  AppendBase64(initial, command);
  command.Append("\r\n");
  return command;
}

SecretText Base64Line(std::string_view bytes) {
  SecretText line;
  AppendBase64(bytes, line);
  line.Append("\r\n");
  return line;
}

}  // namespace

std::string_view SaslMechanismName(SaslMechanism mechanism) {
  switch (mechanism) {
    case SaslMechanism::kPlain: return "PLAIN";
    case SaslMechanism::kLogin: return "LOGIN";
    case SaslMechanism::kXoauth2: return "XOAUTH2";
  }
  return "";
}

bool IsKnownAuthMethod(std::string_view auth_method) {
  return auth_method.empty() || std::any_of(kMechanisms.begin(), kMechanisms.end(), [auth_method](SaslMechanism m) {
           return SameWord(auth_method, SaslMechanismName(m));
         });
}

std::optional<SaslMechanism> ChooseSaslMechanism(std::string_view auth_method,
                                                 const std::vector<std::string>& offered) {
  if (auth_method.empty()) {
    for (SaslMechanism mechanism : {SaslMechanism::kPlain, SaslMechanism::kLogin}) {
      if (Offered(mechanism, offered)) return mechanism;
    }
    return std::nullopt;
  }
  for (SaslMechanism mechanism : kMechanisms) {
    if (SameWord(auth_method, SaslMechanismName(mechanism))) {
      if (Offered(mechanism, offered)) return mechanism;
      return std::nullopt;
    }
  }
  return std::nullopt;
}

SaslExchange MakeSaslExchange(SaslMechanism mechanism, const platform::Text& user_name,
                              const platform::Text& password) {
  SaslExchange exchange;
  switch (mechanism) {
    case SaslMechanism::kPlain: {
      // No authorisation identity: the relay derives it from the user name.
      SecretText message;
      message.Append(std::string_view("\0", 1));
      message.Append(user_name);
      message.Append(std::string_view("\0", 1));
      message.Append(password);
      exchange.command = CommandWithInitialResponse(mechanism, message.value());
      break;
    }
    case SaslMechanism::kLogin:
      exchange.command.Assign("AUTH LOGIN\r\n");
      exchange.answers.push_back(Base64Line(user_name));
      exchange.answers.push_back(Base64Line(password));
      break;
    case SaslMechanism::kXoauth2: {
      SecretText message;
      message.Append("user=");
      message.Append(user_name);
      message.Append(
          "\x01"
          "auth=Bearer ");
      message.Append(password);
      message.Append("\x01\x01");
      exchange.command = CommandWithInitialResponse(mechanism, message.value());
      // A refused token comes back as a 334 with the reason; the empty answer
      // asks for the final reply.
      SecretText empty;
      empty.Append("\r\n");
      exchange.answers.push_back(empty);
      break;
    }
  }
  return exchange;
}

void AppendBase64(std::string_view bytes, SecretText& out) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::array<char, 4> quad{};
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const auto a = static_cast<unsigned char>(bytes[i]);
    const auto b = static_cast<unsigned char>(bytes[i + 1]);
    const auto c = static_cast<unsigned char>(bytes[i + 2]);
    quad = {kAlphabet[a >> 2], kAlphabet[((a & 3) << 4) | (b >> 4)], kAlphabet[((b & 15) << 2) | (c >> 6)],
            kAlphabet[c & 63]};
    out.Append(std::string_view(quad.data(), quad.size()));
  }
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    const auto a = static_cast<unsigned char>(bytes[i]);
    const auto b = rest > 1 ? static_cast<unsigned char>(bytes[i + 1]) : 0;
    quad = {kAlphabet[a >> 2], kAlphabet[((a & 3) << 4) | (b >> 4)], rest > 1 ? kAlphabet[(b & 15) << 2] : '=', '='};
    out.Append(std::string_view(quad.data(), quad.size()));
  }
  platform::WipeMemory(quad.data(), quad.size());
}

}  // namespace korvex::smtp
