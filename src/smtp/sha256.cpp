/*
 * Hashes bytes with SHA-256 and builds HMAC and a one-block PBKDF2 on top of it. Update cuts the
 * input into 64-byte blocks for Block, which folds them into state_; Finish sends its padding
 * through Update as well and then reads the digest out of state_. A hash object serves one
 * message, since Finish does not reset it. HmacSha256 runs two such objects in turn, and
 * Pbkdf2HmacSha256 chains HMACs.
 */
#include <korvex/smtp/sha256.h>

#include <korvex/platform/secret_text.h>

namespace korvex::smtp {
namespace {

constexpr std::array<std::uint32_t, 64> kRounds = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

// `n` must lie between 1 and 31: with 0 the left shift would be by 32 bits, which is undefined for
// a 32-bit value.
constexpr std::uint32_t Rotate(std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

}  // namespace

Sha256::Sha256()
    : state_{0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19} {}

Sha256::~Sha256() {
  // After Finish the state is the digest itself, and the buffer can still hold the tail of the
  // input.
  platform::WipeMemory(state_.data(), sizeof state_);
  platform::WipeMemory(buffer_.data(), buffer_.size());
}

// Reads exactly 64 bytes from `block`, so the caller must have that many.
void Sha256::Block(const unsigned char* block) {
  std::array<std::uint32_t, 64> w;
  for (int i = 0; i < 16; ++i) {
    // Shifts build the big-endian word alike on any host: bytes 01 02 03 04 give 0x01020304.
    w[i] = (std::uint32_t{block[4 * i]} << 24) | (std::uint32_t{block[4 * i + 1]} << 16) |
           (std::uint32_t{block[4 * i + 2]} << 8) | std::uint32_t{block[4 * i + 3]};
  }
  // Each new word reaches back up to 16 places, so the first 16 must be filled before. The sums
  // wrap modulo 2^32, as the algorithm needs.
  for (int i = 16; i < 64; ++i) {
    const std::uint32_t s0 = Rotate(w[i - 15], 7) ^ Rotate(w[i - 15], 18) ^ (w[i - 15] >> 3);
    const std::uint32_t s1 = Rotate(w[i - 2], 17) ^ Rotate(w[i - 2], 19) ^ (w[i - 2] >> 10);
    w[i] = w[i - 16] + s0 + w[i - 7] + s1;
  }
  // The rounds work on a copy, because the old state is added back at the end.
  std::array<std::uint32_t, 8> v = state_;
  for (int i = 0; i < 64; ++i) {
    const std::uint32_t s1 = Rotate(v[4], 6) ^ Rotate(v[4], 11) ^ Rotate(v[4], 25);
    const std::uint32_t choice = (v[4] & v[5]) ^ (~v[4] & v[6]);
    const std::uint32_t t1 = v[7] + s1 + choice + kRounds[i] + w[i];
    const std::uint32_t s0 = Rotate(v[0], 2) ^ Rotate(v[0], 13) ^ Rotate(v[0], 22);
    const std::uint32_t majority = (v[0] & v[1]) ^ (v[0] & v[2]) ^ (v[1] & v[2]);
    const std::uint32_t t2 = s0 + majority;
    // The right side is built in full from the old values before the assignment, so the shift by
    // one place needs no temporaries.
    v = {t1 + t2, v[0], v[1], v[2], v[3] + t1, v[4], v[5], v[6]};
  }
  for (int i = 0; i < 8; ++i) state_[i] += v[i];
  platform::WipeMemory(w.data(), sizeof w);
  platform::WipeMemory(v.data(), sizeof v);
}

// The digest does not depend on how the input is split. With an empty buffer, 100 bytes hash 64 at
// once and keep 36; 30 more fill the block with 28 and leave 2.
void Sha256::Update(std::string_view bytes) {
  length_ += bytes.size();
  const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t left = bytes.size();
  while (left > 0) {
    // Hashing straight from the input is right only while nothing is buffered; otherwise these
    // bytes would overtake earlier ones.
    if (buffered_ == 0 && left >= buffer_.size()) {
      Block(in);
      in += buffer_.size();
      left -= buffer_.size();
      continue;
    }
    const std::size_t take = std::min(left, buffer_.size() - buffered_);
    std::copy(in, in + take, buffer_.begin() + static_cast<std::ptrdiff_t>(buffered_));
    buffered_ += take;
    in += take;
    left -= take;
    // A full buffer is hashed at once, so buffered_ is 0 to 63 between calls, which the padding in
    // Finish relies on.
    if (buffered_ == buffer_.size()) {
      Block(buffer_.data());
      buffered_ = 0;
    }
  }
}

Sha256Digest Sha256::Finish() {
  // Taken before the padding, because Update adds the padding to length_ too.
  const std::uint64_t bits = length_ * 8;
  static constexpr unsigned char kPad[64] = {0x80};
  // Fills up to byte 56 of a block, leaving 8 for the length: 3 buffered bytes take 53, while 56
  // take 64 and run into a further block. That is the most kPad must supply.
  const std::size_t pad = buffered_ < 56 ? 56 - buffered_ : 120 - buffered_;
  Update(std::string_view(reinterpret_cast<const char*>(kPad), pad));
  unsigned char length[8];
  for (int i = 0; i < 8; ++i) length[i] = static_cast<unsigned char>(bits >> (56 - 8 * i));
  Update(std::string_view(reinterpret_cast<const char*>(length), sizeof length));
  Sha256Digest digest;
  for (int i = 0; i < 8; ++i) {
    for (int j = 0; j < 4; ++j) digest[4 * i + j] = static_cast<unsigned char>(state_[i] >> (24 - 8 * j));
  }
  return digest;
}

Sha256Digest Sha256Of(std::string_view bytes) {
  Sha256 hash;
  hash.Update(bytes);
  return hash.Finish();
}

Sha256Digest HmacSha256(std::string_view key, std::string_view message) {
  // Starts as zeros, which pad a shorter key. A key of 64 bytes is used as it is, one of 65 is
  // replaced by its 32-byte hash.
  std::array<unsigned char, 64> block{};
  if (key.size() > block.size()) {
    const Sha256Digest hashed = Sha256Of(key);
    std::copy(hashed.begin(), hashed.end(), block.begin());
  } else {
    std::copy(key.begin(), key.end(), block.begin());
  }
  std::array<unsigned char, 64> pad;
  // The view points into the shared `pad`, so Update must consume it before the next call
  // overwrites it.
  const auto padded = [&](unsigned char with) {
    for (std::size_t i = 0; i < block.size(); ++i) pad[i] = block[i] ^ with;
    return std::string_view(reinterpret_cast<const char*>(pad.data()), pad.size());
  };
  Sha256 inner;
  inner.Update(padded(0x36));
  inner.Update(message);
  Sha256Digest inner_digest = inner.Finish();
  Sha256 outer;
  outer.Update(padded(0x5c));
  outer.Update(DigestBytes(inner_digest));
  const Sha256Digest result = outer.Finish();
  platform::WipeMemory(block.data(), block.size());
  platform::WipeMemory(pad.data(), pad.size());
  platform::WipeMemory(inner_digest.data(), inner_digest.size());
  return result;
}

Sha256Digest Pbkdf2HmacSha256(std::string_view password, std::string_view salt, std::uint32_t iterations) {
  platform::SecretText first;
  first.Append(salt);
  // The explicit length is needed: the literal starts with a zero byte, where a plain conversion
  // would stop.
  first.Append(std::string_view("\0\0\0\1", 4));  // the block number, big-endian
  Sha256Digest u = HmacSha256(password, first.value());
  Sha256Digest result = u;
  // The first HMAC is already done, so 3 iterations run this twice and XOR three values; 0 gives
  // the same as 1.
  for (std::uint32_t i = 1; i < iterations; ++i) {
    u = HmacSha256(password, DigestBytes(u));
    for (std::size_t j = 0; j < result.size(); ++j) result[j] ^= u[j];
  }
  platform::WipeMemory(u.data(), u.size());
  return result;
}

}  // namespace korvex::smtp
