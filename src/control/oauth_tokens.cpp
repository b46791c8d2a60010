/*
 * Keeps an OAuth access token ready for use by trading the refresh token for a new one over HTTPS.
 * Secret hands out the held token or fetches one when it is missing or about to expire, and Renew
 * forces a single fetch after a refusal. Both go through Fetch, which posts the form, reads the
 * JSON answer and updates the shared state. The token pointers given out point into that state, so
 * a later fetch changes what they show.
 */
#include <korvex/control/oauth_tokens.h>

#include <algorithm>
#include <optional>

#include <korvex/platform/clock.h>
#include <korvex/transport/json_object.h>

namespace korvex {
namespace {

// A token valid for less than this is fetched anew before it is used.
constexpr std::time_t kReuseMargin = 60;
// An answer without expires_in: the hour that the providers give.
constexpr long long kDefaultLifetime = 3600;

// Percent-encodes byte by byte: a plus sign, 0x2B, becomes %2B, and a space becomes %20. The
// unsigned cast keeps byte >> 4 within 0 to 15 for bytes above 0x7F.
void AppendFormValue(platform::SecretText& form, std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (const char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9') ||
        c == '-' || c == '.' || c == '_' || c == '~') {
      form.Append(std::string_view(&c, 1));
    } else {
      const char escaped[3] = {'%', kHex[byte >> 4], kHex[byte & 15]};
      form.Append(std::string_view(escaped, 3));
    }
  }
}

// The name is written unescaped, so it must be plain form text.
void AppendField(platform::SecretText& form, std::string_view name, std::string_view value) {
  if (!form.empty()) form.Append("&");
  form.Append(name);
  form.Append("=");
  AppendFormValue(form, value);
}

// The endpoint's own words, kept to one short printable line.
std::string Words(std::string text) {
  if (text.size() > 200) text.resize(200);
  // Without the cast, bytes from 0x80 up could be negative where char is signed, and UTF-8 text
  // would turn into spaces.
  std::replace_if(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; }, ' ');
  return text;
}

}  // namespace

platform::SecretText RefreshForm(const OAuthState& state) {
  platform::SecretText form;
  AppendField(form, "grant_type", "refresh_token");
  AppendField(form, "refresh_token", state.refresh_token.value());
  AppendField(form, "client_id", state.client_id);
  if (!state.client_secret.empty()) AppendField(form, "client_secret", state.client_secret.value());
  if (!state.scope.empty()) AppendField(form, "scope", state.scope);
  return form;
}

// With 61 seconds left the held token is reused; with 60 it is fetched anew. On reuse, error_no
// and reason stay untouched.
bool OAuthTokens::Secret(const platform::SecretText*& token, bool& fetched, std::int16_t& error_no,
                         std::string& reason) {
  fetched = false;
  const std::time_t now = platform::CurrentClock().Now();
  // After a refresh for a refused token, the session that the relay made the
  // control open anew uses that token, however short it lives: one refresh
  // for the refusal is all a send makes.
  if (state_.access_token.empty() || (!renewed_ && state_.expires - now <= kReuseMargin)) {
    if (!Fetch(error_no, reason)) return false;
    fetched = true;
  }
  token = &state_.access_token;
  return true;
}

bool OAuthTokens::Renew(const platform::SecretText*& token, std::int16_t& error_no, std::string& reason) {
  if (renewed_) return false;
  // Set before the fetch, so a failed attempt also uses up the one renewal.
  renewed_ = true;
  if (!Fetch(error_no, reason)) return false;
  token = &state_.access_token;
  return true;
}

bool OAuthTokens::Fetch(std::int16_t& error_no, std::string& reason) {
  state_.Forget();
  // Stands for every failure below except a refusal by the endpoint; success resets it to 0.
  error_no = kTokenEndpointUnreachable;
  if (state_.token_url.empty()) {
    reason = "OAuthRefreshToken is set, but OAuthTokenUrl is empty";
    return false;
  }
  const platform::SecretText form = RefreshForm(state_);
  platform::HttpsRequest request;
  request.url = state_.token_url;
  // The request holds only a pointer, so form must outlive the HttpsPost call.
  request.form = &form;
  request.ca_file = ca_file_;
  request.limit = limit_;
  const platform::HttpsResponse response = platform::HttpsPost(request);
  if (response.failure != platform::HttpsResponse::Failure::kNone) {
    reason = response.reason;
    return false;
  }
  const std::optional<transport::JsonObject> answer = transport::JsonObject::Parse(response.body.value());
  // Tested before the status, because OAuth errors normally come with HTTP 400 and the endpoint's
  // words say more than the number.
  if (answer && answer->Find("error") != nullptr) {
    error_no = kTokenRefreshRefused;
    reason = "the token endpoint refused the refresh: " + Words(answer->Text("error"));
    const std::string description = Words(answer->Text("error_description"));
    if (!description.empty()) reason += " (" + description + ")";
    return false;
  }
  if (response.status != 200) {
    reason = "the token endpoint answered HTTP " + std::to_string(response.status);
    return false;
  }
  const platform::SecretText* access_token = answer ? answer->Find("access_token") : nullptr;
  if (access_token == nullptr || access_token->empty()) {
    reason = answer ? "the token endpoint's answer holds no access_token" : "the token endpoint's answer is not JSON";
    return false;
  }
  state_.access_token = *access_token;
  const long long lifetime = answer->Number("expires_in").value_or(kDefaultLifetime);
  // The cap of 365 days, 31,536,000 seconds, keeps a huge expires_in from overflowing the sum.
  state_.expires = platform::CurrentClock().Now() + static_cast<std::time_t>(std::min(lifetime, 365LL * 86400));
  // A rotated refresh token replaces the one held; the host can take it.
  if (const platform::SecretText* rotated = answer->Find("refresh_token");
      rotated != nullptr && !rotated->empty() && rotated->value() != state_.refresh_token.value()) {
    state_.refresh_token = *rotated;
    state_.rotated_refresh_token = *rotated;
  }
  error_no = 0;
  return true;
}

}  // namespace korvex
