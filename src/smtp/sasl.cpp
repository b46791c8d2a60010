/*
 * Plays the client's part of an SMTP AUTH exchange: picks a mechanism, builds the AUTH command and
 * answers the relay's challenges one by one. Start must come before Answer, because it makes the
 * prepared answers or the SCRAM state that Answer works from; Finish then says whether the
 * exchange may count as a success. PLAIN, LOGIN and XOAUTH2 run through answers prepared up front,
 * OAUTHBEARER has one fixed answer, and SCRAM-SHA-256 computes each message from the relay's last
 * one. Commands and answers are built in SecretText and end in CR LF, ready to send.
 */
#include <korvex/smtp/sasl.h>

#include <algorithm>
#include <array>

#include <korvex/platform/ascii.h>
#include <korvex/platform/random_bytes.h>
#include <korvex/smtp/saslprep.h>
#include <korvex/smtp/scram.h>
#include <korvex/transport/json_object.h>

namespace korvex::smtp {
namespace {

using platform::SecretText;

bool SameWord(std::string_view a, std::string_view b) { return platform::EqualsIgnoringAsciiCase(a, b); }

// Serves only to look a mechanism up by name, so the order here is no preference;
// ChooseSaslMechanism has its own list for that.
constexpr std::array<SaslMechanism, 5> kMechanisms = {SaslMechanism::kPlain, SaslMechanism::kLogin,
                                                      SaslMechanism::kXoauth2, SaslMechanism::kOauthBearer,
                                                      SaslMechanism::kScramSha256};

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
    case SaslMechanism::kOauthBearer: return "OAUTHBEARER";
    case SaslMechanism::kScramSha256: return "SCRAM-SHA-256";
  }
  return "";
}

bool IsTokenMechanism(SaslMechanism mechanism) {
  return mechanism == SaslMechanism::kXoauth2 || mechanism == SaslMechanism::kOauthBearer;
}

// Empty counts as known because it asks for the automatic choice.
bool IsKnownAuthMethod(std::string_view auth_method) {
  return auth_method.empty() || std::any_of(kMechanisms.begin(), kMechanisms.end(), [auth_method](SaslMechanism m) {
           return SameWord(auth_method, SaslMechanismName(m));
         });
}

// With an empty `auth_method` the first offered of SCRAM-SHA-256, PLAIN and LOGIN wins. For
// example, an offer of LOGIN and PLAIN gives PLAIN, whatever order the relay lists them in.
// `scram_possible` false passes over SCRAM in this automatic choice only; a method asked for by
// name is not held to it.
std::optional<SaslMechanism> ChooseSaslMechanism(std::string_view auth_method, const std::vector<std::string>& offered,
                                                 bool scram_possible) {
  if (auth_method.empty()) {
    // The token mechanisms only when asked for: their secret is no password.
    for (SaslMechanism mechanism : {SaslMechanism::kScramSha256, SaslMechanism::kPlain, SaslMechanism::kLogin}) {
      if (mechanism == SaslMechanism::kScramSha256 && !scram_possible) continue;
      if (Offered(mechanism, offered)) return mechanism;
    }
    return std::nullopt;
  }
  for (SaslMechanism mechanism : kMechanisms) {
    if (SameWord(auth_method, SaslMechanismName(mechanism))) {
      if (Offered(mechanism, offered)) return mechanism;
      // A method asked for by name is never swapped for another one that the relay does offer.
      return std::nullopt;
    }
  }
  return std::nullopt;
}

SaslExchange MakeSaslExchange(SaslMechanism mechanism, std::string_view user_name, std::string_view password) {
  SaslExchange exchange;
  switch (mechanism) {
    case SaslMechanism::kPlain: {
      // No authorisation identity: the relay derives it from the user name.
      SecretText message;
      // The length is given explicitly: a string_view made from the bare literal would stop at the
      // NUL and append nothing. The message is NUL, user name, NUL, password.
      message.Append(std::string_view("\0", 1));
      message.Append(user_name);
      message.Append(std::string_view("\0", 1));
      message.Append(password);
      exchange.command = CommandWithInitialResponse(mechanism, message.value());
      break;
    }
    case SaslMechanism::kLogin:
      exchange.command.Assign("AUTH LOGIN\r\n");
      // The order matters: SaslClient::Answer hands these out by position and does not read what a
      // LOGIN challenge asks for, so the user name has to come first.
      exchange.answers.push_back(Base64Line(user_name));
      exchange.answers.push_back(Base64Line(password));
      break;
    case SaslMechanism::kXoauth2: {
      SecretText message;
      message.Append("user=");
      message.Append(user_name);
      // The literal is split after \x01 because a hex escape takes every hex digit that follows:
      // joined, the "a" of "auth" would become part of the escape.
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
    case SaslMechanism::kOauthBearer:
    case SaslMechanism::kScramSha256:
      // Their messages depend on the relay's host and port or challenges:
      // SaslClient makes them.
      break;
  }
  return exchange;
}

// Skips the three-digit code and the character after it, and stops at the first line end: "334
// abcd\r\n" gives "abcd". A reply shorter than four characters gives an empty challenge.
std::string_view ChallengeText(std::string_view reply) {
  std::string_view text = reply.size() >= 4 ? reply.substr(4) : std::string_view();
  const std::size_t end = text.find_first_of("\r\n");
  return end == std::string_view::npos ? text : text.substr(0, end);
}

struct SaslClient::Scram {
  std::optional<ScramSha256Client> client;
  int step = 0;  // 0 before server-first, 1 before server-final, 2 after it
};

SaslClient::SaslClient(SaslMechanism mechanism, const SaslLogin& login) : mechanism_(mechanism), login_(login) {}

// Defaulted here, below the definition of Scram, because destroying the unique_ptr to it needs the
// complete type.
SaslClient::~SaslClient() = default;

namespace {

// A nonce of 24 random bytes in base64: printable and without commas.
bool MakeNonce(std::string& nonce) {
  // 24 is a multiple of 3, so the base64 comes to 32 characters with no "=" padding.
  std::array<unsigned char, 24> bytes;
  if (!platform::SystemRandomBytes(bytes.data(), bytes.size())) return false;
  SecretText text;
  AppendBase64(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), text);
  nonce = text.value();
  return true;
}

// The "status" of an error challenge (base64 of a JSON object); empty when
// the challenge is none.
std::string TokenStatus(std::string_view challenge) {
  SecretText json;
  if (!DecodeBase64(challenge, json)) return {};
  const std::optional<transport::JsonObject> object = transport::JsonObject::Parse(json.value());
  if (!object) return {};
  std::string status = object->Text("status");
  // Only a short printable word goes into ErrorText.
  if (status.size() > 64 || !std::all_of(status.begin(), status.end(), [](char c) { return c > 0x20 && c < 0x7F; })) {
    return {};
  }
  return status;
}

}  // namespace

bool SaslClient::Start(SecretText& command, std::string& reason) {
  // Stands in for a missing secret, so that every mechanism can read `secret` without a null
  // check. It is static because the reference needs an object that outlives the expression.
  static const SecretText kNoSecret;
  const SecretText& secret = login_.secret != nullptr ? *login_.secret : kNoSecret;
  switch (mechanism_) {
    case SaslMechanism::kPlain:
    case SaslMechanism::kLogin:
    case SaslMechanism::kXoauth2:
      exchange_ = MakeSaslExchange(mechanism_, login_.user_name, secret.value());
      command = exchange_.command;
      return true;
    case SaslMechanism::kOauthBearer: {
      // RFC 7628: the GS2 header with the user, then host, port and the
      // bearer token, each ended by ^A, and a last ^A.
      SecretText message;
      message.Append("n,a=");
      message.Append(EscapeSaslName(login_.user_name));
      message.Append(",\x01host=");
      message.Append(login_.host);
      message.Append("\x01port=");
      message.Append(std::to_string(login_.port));
      message.Append("\x01" "auth=Bearer ");
      message.Append(secret.value());
      message.Append("\x01\x01");
      command = CommandWithInitialResponse(mechanism_, message.value());
      return true;
    }
    case SaslMechanism::kScramSha256: {
      SecretText prepared;
      // SCRAM derives its proof from the password, so it has to be prepared before the client is
      // made. When the preparation fails, Start returns false before any command is built.
      if (!SaslPrep(secret.value(), prepared, reason)) return false;
      std::string nonce = login_.client_nonce;
      // A nonce supplied with the login is used as it stands; random bytes are drawn only when
      // there is none.
      if (nonce.empty() && !MakeNonce(nonce)) {
        reason = "the system gave no random bytes for the SCRAM nonce";
        return false;
      }
      scram_ = std::make_unique<Scram>();
      scram_->client.emplace(login_.user_name, prepared, std::move(nonce));
      command = CommandWithInitialResponse(mechanism_, scram_->client->ClientFirst());
      return true;
    }
  }
  return false;
}

// Gives the line to send for one challenge. `answer` is cleared first, so it is empty on kTooMany
// and kCancel; `reason` is written only on the SCRAM paths.
SaslClient::Step SaslClient::Answer(std::string_view reply, SecretText& answer, std::string& reason) {
  answer.Clear();
  const std::string_view challenge = ChallengeText(reply);
  switch (mechanism_) {
    case SaslMechanism::kPlain:
    case SaslMechanism::kLogin:
    case SaslMechanism::kXoauth2:
      // The number of prepared answers is the number of challenges allowed: none for PLAIN, whose
      // command already carries everything, two for LOGIN and one for XOAUTH2.
      if (answered_ == exchange_.answers.size()) return Step::kTooMany;
      if (mechanism_ == SaslMechanism::kXoauth2) token_status_ = TokenStatus(challenge);
      answer = exchange_.answers[answered_++];
      return Step::kAnswer;
    case SaslMechanism::kOauthBearer:
      if (answered_ == 1) return Step::kTooMany;
      ++answered_;
      // The error challenge is answered with the dummy response ^A, which
      // asks for the final reply.
      token_status_ = TokenStatus(challenge);
      answer.Assign("AQ==\r\n");
      return Step::kAnswer;
    case SaslMechanism::kScramSha256: {
      if (scram_->step == 2) return Step::kTooMany;
      SecretText decoded;
      if (!DecodeBase64(challenge, decoded)) {
        reason = "the relay's SCRAM challenge is no base64";
        return Step::kCancel;
      }
      if (scram_->step == 0) {
        SecretText client_final;
        if (!scram_->client->ClientFinal(decoded.value(), client_final, reason)) return Step::kCancel;
        AppendBase64(client_final.value(), answer);
        answer.Append("\r\n");
        // Advances only once client-final has been built, so the next challenge is read as
        // server-final.
        scram_->step = 1;
        return Step::kAnswer;
      }
      // Set before the check, so that any later challenge is kTooMany whether or not the signature
      // holds.
      scram_->step = 2;
      if (!scram_->client->VerifyServerFinal(decoded.value(), reason)) {
        server_unproven_ = true;
        return Step::kCancel;
      }
      // The server-final message came as a challenge: the empty answer asks
      // for the 235.
      answer.Assign("\r\n");
      return Step::kAnswer;
    }
  }
  return Step::kTooMany;
}

// For SCRAM the relay's acceptance is not enough: the exchange succeeds only if server-final was
// verified, which shows that the relay knows the password too. A relay that accepts without
// sending server-final therefore fails here. The other mechanisms have no such proof and pass.
bool SaslClient::Finish(std::string& reason) {
  if (mechanism_ != SaslMechanism::kScramSha256) return true;
  // `scram_` is null when Start did not get as far as making the client.
  if (scram_ != nullptr && scram_->client->verified()) return true;
  server_unproven_ = true;
  reason = "the relay could not prove that it knows the password (no SCRAM server signature before its 235)";
  return false;
}

void AppendBase64(std::string_view bytes, SecretText& out) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::array<char, 4> quad{};
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // Through unsigned char, because a plain char may be signed, and a byte above 0x7F would then
    // give a negative table index.
    const auto a = static_cast<unsigned char>(bytes[i]);
    const auto b = static_cast<unsigned char>(bytes[i + 1]);
    const auto c = static_cast<unsigned char>(bytes[i + 2]);
    // Three bytes make four 6-bit indexes. "Man" is 77, 97, 110, which gives 19, 22, 5, 46 and so
    // "TWFu".
    quad = {kAlphabet[a >> 2], kAlphabet[((a & 3) << 4) | (b >> 4)], kAlphabet[((b & 15) << 2) | (c >> 6)],
            kAlphabet[c & 63]};
    out.Append(std::string_view(quad.data(), quad.size()));
  }
  // One or two bytes may be left over, and "=" fills the group up to four characters: "M" gives
  // "TQ==" and "Ma" gives "TWE=". With nothing left no group is added, so empty input appends
  // nothing.
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    const auto a = static_cast<unsigned char>(bytes[i]);
    const auto b = rest > 1 ? static_cast<unsigned char>(bytes[i + 1]) : 0;
    quad = {kAlphabet[a >> 2], kAlphabet[((a & 3) << 4) | (b >> 4)], rest > 1 ? kAlphabet[(b & 15) << 2] : '=', '='};
    out.Append(std::string_view(quad.data(), quad.size()));
  }
  // The last group encodes part of what may be a password or token, and would otherwise stay
  // behind on the stack.
  platform::WipeMemory(quad.data(), quad.size());
}

}  // namespace korvex::smtp
