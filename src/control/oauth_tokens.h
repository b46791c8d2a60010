#pragma once
// The control's own OAuth 2.0 access tokens (RFC 6749 section 6): with a
// refresh token set, a send that signs in by XOAUTH2 or OAUTHBEARER gets its
// access token from the token endpoint, keeps it with its expiry for later
// sends (reused while it is valid for more than a minute), takes a rotated
// refresh token in place of the one it holds, and fetches once more when the
// relay refuses the token.

#include <chrono>
#include <cstdint>
#include <ctime>
#include <string>

#include <korvex/platform/https_post.h>
#include <korvex/platform/secret_text.h>
#include <korvex/platform/text.h>
#include <korvex/smtp/credentials_source.h>

namespace korvex {

// The failures of a refresh, as ErrorNo holds them.
inline constexpr std::int16_t kTokenRefreshRefused = 12905;       // the endpoint answered with an error
inline constexpr std::int16_t kTokenEndpointUnreachable = 12906;  // no answer, not HTTPS, or not JSON

// What the host set, and what the control learnt from the endpoint.
struct OAuthState {
  platform::Text token_url;
  platform::Text client_id;
  platform::SecretText client_secret;
  platform::SecretText refresh_token;
  platform::Text scope;
  // Kept between sends.
  platform::SecretText access_token;
  std::time_t expires = 0;
  platform::SecretText rotated_refresh_token;  // for the host to take once

  bool Wanted() const { return !refresh_token.empty(); }
  // Forgets the access token, when what it was made from changes.
  void Forget() {
    access_token.Clear();
    expires = 0;
  }
};

// The control's credentials source for the token mechanisms.
class OAuthTokens final : public smtp::CredentialsSource {
 public:
  OAuthTokens(OAuthState& state, std::string ca_file, platform::WaitLimit limit)
      : state_(state), ca_file_(std::move(ca_file)), limit_(limit) {}

  bool Secret(const platform::SecretText*& token, bool& fetched, std::int16_t& error_no, std::string& reason) override;
  bool Renew(const platform::SecretText*& token, std::int16_t& error_no, std::string& reason) override;

 private:
  bool Fetch(std::int16_t& error_no, std::string& reason);

  OAuthState& state_;
  std::string ca_file_;
  platform::WaitLimit limit_;
  bool renewed_ = false;
};

// The form of a refresh: grant_type, refresh_token, client_id and, when set,
// client_secret and scope, form-encoded.
platform::SecretText RefreshForm(const OAuthState& state);

}  // namespace korvex
