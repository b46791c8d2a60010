#pragma once
// Secrets (a password, an access token, the encodings made from them) live in
// SecretText, whose bytes are overwritten when it is replaced or destroyed, in
// a way that the optimiser may not drop because the memory is about to die.
// Its bytes stand in secret pages (platform/secret_pages.h), which a core dump
// leaves out, never in the ordinary heap nor inside the object itself.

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
  explicit SecretText(std::string_view value) { Assign(value); }
  SecretText(const SecretText& other) { Assign(other.value()); }
  SecretText(SecretText&& other) noexcept { Swap(other); }
  SecretText& operator=(const SecretText& other) {
    if (this != &other) Assign(other.value());
    return *this;
  }
  SecretText& operator=(SecretText&& other) noexcept {
    // The old value goes with `other`, which wipes it.
    Swap(other);
    return *this;
  }
  ~SecretText();

  // The old value is overwritten; a longer one moves into a new block and
  // the old block is wiped before it is given back.
  void Assign(std::string_view value);
  void Append(std::string_view more);
  // Wipes the value; the block stays the text's.
  void Clear();

  std::string_view value() const { return {data_ == nullptr ? "" : data_, size_}; }
  // Followed by a zero byte.
  const char* data() const { return data_ == nullptr ? "" : data_; }
  bool empty() const { return size_ == 0; }
  std::size_t size() const { return size_; }
  std::size_t capacity() const { return capacity_; }

 private:
  void Swap(SecretText& other) noexcept;
  // Makes room for `size` bytes and their zero; keeps the value.
  void Reserve(std::size_t size);

  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;  // bytes before the zero that follows the value
};

}  // namespace korvex::platform
