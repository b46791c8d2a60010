/*
 * Reads a JSON text into a flat list of its top-level scalar members, without building a document
 * tree. Parse runs nlohmann's event parser with a handler that tracks the nesting depth and the
 * current key, and appends to `members` as values arrive. A handler that returns false stops the
 * parse, and Parse then gives nothing. Find searches the finished list, and Text and Number build
 * on it.
 */
#include <korvex/transport/json_object.h>

#include <nlohmann/json.hpp>

namespace korvex::transport {
namespace {

// Objects and arrays count alike, the outermost included: 32 levels pass, the 33rd stops the
// parse.
constexpr int kDeepest = 32;

// Collects the scalar members of the outermost object.
class TopLevelMembers final : public nlohmann::json_sax<nlohmann::json> {
 public:
  explicit TopLevelMembers(JsonObject& object) : object_(object) {}

  // A null is kept as a member with empty text, so Find returns a pointer to an empty value for
  // it, not nullptr.
  bool null() override { return Scalar({}, false); }
  bool boolean(bool value) override { return Scalar(value ? "true" : "false", false); }
  bool number_integer(number_integer_t value) override { return Scalar(std::to_string(value), false); }
  bool number_unsigned(number_unsigned_t value) override { return Scalar(std::to_string(value), false); }
  bool number_float(number_float_t, const string_t& text) override { return Scalar(text, false); }
  bool string(string_t& value) override {
    const bool kept = Scalar(value, true);
    // The parser passes its string by reference, so the clear text is wiped there once the copy is
    // kept.
    platform::WipeText(value);
    return kept;
  }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override {
    if (depth_ == 0) top_is_object_ = true;
    return Enter();
  }
  bool key(string_t& name) override {
    if (depth_ == 1) key_ = name;
    return true;
  }
  bool end_object() override { return Leave(); }
  bool start_array(std::size_t) override { return Enter(); }
  bool end_array() override { return Leave(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

  bool top_is_object() const { return top_is_object_; }

 private:
  bool Enter() { return ++depth_ <= kDeepest; }
  bool Leave() {
    --depth_;
    return true;
  }
  bool Scalar(std::string_view value, bool is_string) {
    // Depth 1 also holds for the elements of an outermost array; they are collected here, but
    // Parse drops them because top_is_object_ stays false.
    if (depth_ == 1) {
      JsonObject::Member member;
      member.name = key_;
      member.value.Assign(value);
      member.is_string = is_string;
      object_.members.push_back(std::move(member));
    }
    return depth_ > 0;  // a scalar alone is no object
  }

  JsonObject& object_;
  int depth_ = 0;
  bool top_is_object_ = false;
  std::string key_;
};

}  // namespace

std::optional<JsonObject> JsonObject::Parse(std::string_view text) {
  JsonObject object;
  TopLevelMembers handler(object);
  const bool parsed = nlohmann::json::sax_parse(text.begin(), text.end(), &handler,
                                                nlohmann::json::input_format_t::json, /*strict=*/true);
  if (!parsed || !handler.top_is_object()) return std::nullopt;
  return object;
}

// Searching from the back lets the last of two equal names win. The pointer leads into `members`
// and is good only while that list stays unchanged.
const platform::SecretText* JsonObject::Find(std::string_view name) const {
  for (auto member = members.rbegin(); member != members.rend(); ++member) {
    if (member->name == name) return &member->value;
  }
  return nullptr;
}

std::string JsonObject::Text(std::string_view name) const {
  const platform::SecretText* value = Find(name);
  return value != nullptr ? std::string(value->value()) : std::string();
}

std::optional<long long> JsonObject::Number(std::string_view name) const {
  const platform::SecretText* value = Find(name);
  // Eighteen digits fit a long long without overflow, nineteen might not. A sign, a fraction or an
  // exponent also gives nothing, as in "-5" or "1e3".
  if (value == nullptr || value->empty() || value->size() > 18) return std::nullopt;
  long long number = 0;
  for (const char c : value->value()) {
    if (c < '0' || c > '9') return std::nullopt;
    number = number * 10 + (c - '0');
  }
  return number;
}

}  // namespace korvex::transport
