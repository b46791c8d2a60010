#include <korvex/platform/signing.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <string>

namespace korvex::platform {
namespace {

std::string Hex(const Sha256Digest& digest) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (const unsigned char byte : digest) {
    hex += kHex[byte >> 4];
    hex += kHex[byte & 0x0F];
  }
  return hex;
}

// Bytes that repeat only after far more than any block of the hash.
std::string Pattern(std::size_t length) {
  std::string bytes(length, '\0');
  for (std::size_t i = 0; i < length; ++i) bytes[i] = static_cast<char>((i * 7 + i / 4099) % 251);
  return bytes;
}

constexpr std::size_t kMiB = 1024 * 1024;

// Long inputs are digested beside the caller in blocks of a mebibyte: the
// digest is the same at every length around the blocks' edges and whatever
// pieces the bytes come in. The expected digests are Python's
// hashlib.sha256 of the same bytes; the million a's are the long example
// of FIPS 180-2.
TEST(Sha256, LongInputsInAnyPieces) {
  struct Case {
    const char* name;
    std::string bytes;
    const char* digest;
  };
  const Case cases[] = {
      {"nothing", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"a million a's", std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
      {"a byte short of a block", Pattern(kMiB - 1), "35ad608bf4ec11301f3f904a4eca7409ed46ef8a4fb659ec1d17f8531d68680f"},
      {"one block", Pattern(kMiB), "26c4d41624ab6eeee16f5265bd196a5d75c5c87f6304fd7e1f1df5270a9b7e7d"},
      {"a byte past a block", Pattern(kMiB + 1), "bd47aa2b43b91d5ba74028d1cbf6540616806373067dc6f364a08ba9738ff14f"},
      {"four blocks", Pattern(4 * kMiB), "f16066bc21cbcb55a69237b558f3ee0d3ef52ede032b9c7d0d897d69a4670c3b"},
      {"blocks used again", Pattern(5 * kMiB + 12345), "ab345c739fd15570d082667a728bb90e0084b309eff0e0d38cd4c873f2a74a3d"},
  };
  // Whole, in lines of base64, in pieces that straddle every block's edge,
  // and larger than a block.
  const std::size_t pieces[] = {0, 78, 65537, kMiB + 3};
  for (const Case& c : cases) {
    for (const std::size_t piece : pieces) {
      SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(piece));
      Sha256 hash;
      const std::size_t step = piece == 0 ? std::max<std::size_t>(c.bytes.size(), 1) : piece;
      for (std::size_t at = 0; at < c.bytes.size(); at += step) hash.Update(std::string_view(c.bytes).substr(at, step));
      EXPECT_EQ(Hex(hash.Finish()), c.digest);
    }
  }
}

// A hash left in the middle (a file error stops the signing pass) ends its
// thread when it goes, with blocks still queued for it.
TEST(Sha256, LeftInTheMiddle) {
  const std::string bytes = Pattern(5 * kMiB + 5);
  for (int i = 0; i < 3; ++i) {
    Sha256 hash;
    hash.Update(bytes);
  }
  // And one that goes on after them still digests every byte once.
  Sha256 whole;
  whole.Update(bytes);
  Sha256 pieces;
  pieces.Update(std::string_view(bytes).substr(0, 4 * kMiB));
  pieces.Update(std::string_view(bytes).substr(4 * kMiB));
  EXPECT_EQ(Hex(pieces.Finish()), Hex(whole.Finish()));
}

}  // namespace
}  // namespace korvex::platform
