#pragma once
// A source of the secret that signs in, for a secret that can change while
// the control lives (an access token that expires; a password that a
// keyring or a command hands out): asked when AUTH needs it, and asked
// again, at most once in a send, after the relay refused what it gave.
// smtp never stores what it is given and never knows where it came from.

#include <cstdint>
#include <string>

#include <korvex/platform/secret_text.h>

namespace korvex::smtp {

class CredentialsSource {
 public:
  virtual ~CredentialsSource() = default;
  // The secret for this sign-in in `secret` (the source's own, valid until
  // it is asked again); `fetched` when it was got just now. False with
  // ErrorNo and one line in words.
  virtual bool Secret(const platform::SecretText*& secret, bool& fetched, std::int16_t& error_no,
                      std::string& reason) = 0;
  // The relay refused it: a fresh one, whatever the source thought of the
  // one it gave; false when there is none to be had.
  virtual bool Renew(const platform::SecretText*& secret, std::int16_t& error_no, std::string& reason) = 0;
};

}  // namespace korvex::smtp
