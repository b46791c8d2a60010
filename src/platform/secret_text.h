#pragma once
// Secrets (a password, an access token, the encodings made from them) live in
// SecretText, whose bytes are overwritten when it is replaced or destroyed, in
// a way that the optimiser may not drop because the memory is about to die.

#include <cstddef>
#include <string_view>

#include <korvex/platform/text.h>

namespace korvex::platform {

// Overwrites `size` bytes at `bytes` with zeros; never optimised away.
void WipeMemory(void* bytes, std::size_t size);

// Overwrites every byte the text's buffer holds, its unused capacity
// included (an earlier, longer value may still stand there), then empties it.
void WipeText(Text& text);

class SecretText {
 public:
  SecretText() = default;
  explicit SecretText(Text value) : value_(std::move(value)) {}
  SecretText(const SecretText& other) : value_(other.value_) {}
  SecretText& operator=(const SecretText& other) {
    if (this != &other) Assign(other.value_);
    return *this;
  }
  ~SecretText() { WipeText(value_); }

  // The old value is wiped before the new one is copied in.
  void Assign(std::string_view value) {
    WipeText(value_);
    value_.assign(value);
  }
  void Append(std::string_view more) {
    // Growing would move the bytes and leave the old buffer unwiped.
    if (value_.size() + more.size() > value_.capacity()) {
      Text grown;
      grown.reserve(2 * (value_.size() + more.size()));
      grown.assign(value_);
      WipeText(value_);
      value_.swap(grown);
    }
    value_.append(more);
  }
  void Clear() { WipeText(value_); }

  const Text& value() const { return value_; }
  bool empty() const { return value_.empty(); }
  std::size_t size() const { return value_.size(); }

 private:
  Text value_;
};

}  // namespace korvex::platform
