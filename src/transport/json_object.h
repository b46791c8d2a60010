#pragma once
// The members of one JSON object (RFC 8259) as the OAuth answers carry them:
// a token endpoint's reply and the error challenge of OAUTHBEARER and
// XOAUTH2. The text is read by nlohmann's parser, strictly: anything but one
// object, with nothing after it, is no answer. Members whose values are
// strings, numbers or Booleans are kept as text (a string unescaped, a number
// as written); nested values are read and skipped. Values are kept as
// secrets, since an access token is one.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <korvex/platform/secret_text.h>

namespace korvex::transport {

class JsonObject {
 public:
  // Nothing when `text` is not one JSON object, or nests deeper than 32.
  static std::optional<JsonObject> Parse(std::string_view text);

  // The value of the member `name` at the top level (the last one, when a
  // name comes twice); nothing when it is missing or not a scalar.
  const platform::SecretText* Find(std::string_view name) const;
  // The same, in the clear, for the members that are no secrets.
  std::string Text(std::string_view name) const;
  // True when the member is a number (or a string of decimal digits: some
  // endpoints send expires_in quoted).
  std::optional<long long> Number(std::string_view name) const;

  struct Member {
    std::string name;
    platform::SecretText value;
    bool is_string = false;
  };
  std::vector<Member> members;
};

}  // namespace korvex::transport
