#pragma once
// SHA-256 (FIPS 180-4), HMAC-SHA-256 (RFC 2104) and PBKDF2-HMAC-SHA-256
// (RFC 8018) for SCRAM-SHA-256: pure functions of the core, the same on
// every platform. Every intermediate state is wiped when it dies, since the
// inputs are passwords and the keys made from them.

#include <array>
#include <cstdint>
#include <string_view>

namespace korvex::smtp {

inline constexpr std::size_t kSha256Size = 32;
using Sha256Digest = std::array<unsigned char, kSha256Size>;

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void Update(std::string_view bytes);
  // The digest of everything given; the object is spent afterwards.
  Sha256Digest Finish();

 private:
  void Block(const unsigned char* block);

  std::array<std::uint32_t, 8> state_;
  std::array<unsigned char, 64> buffer_{};
  std::size_t buffered_ = 0;
  std::uint64_t length_ = 0;  // bytes given so far
};

Sha256Digest Sha256Of(std::string_view bytes);
Sha256Digest HmacSha256(std::string_view key, std::string_view message);
// The first (and for SCRAM only) 32-byte block of PBKDF2.
Sha256Digest Pbkdf2HmacSha256(std::string_view password, std::string_view salt, std::uint32_t iterations);

inline std::string_view DigestBytes(const Sha256Digest& digest) {
  return {reinterpret_cast<const char*>(digest.data()), digest.size()};
}

}  // namespace korvex::smtp
