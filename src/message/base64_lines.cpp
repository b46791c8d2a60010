/*
 * Turns 45-byte groups into base64 lines through a table of character pairs, and settles which
 * encoder the program uses. FindEncoders probes the processor, AvailableEncoders keeps the
 * resulting list for the life of the program, and Choose picks the entry that ChosenEncoder hands
 * out from then on. What is left after the whole groups goes to EncodeLastLine.
 */
#include <korvex/message/base64_lines.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace korvex::message {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The two characters of every 12-bit value: one lookup for half a group of 3.
struct PairTable {
  std::array<char, 2 * 4096> chars{};
  constexpr PairTable() {
    for (std::size_t value = 0; value < 4096; ++value) {
      chars[2 * value] = kAlphabet[value >> 6];
      chars[2 * value + 1] = kAlphabet[value & 0x3F];
    }
  }
};
constexpr PairTable kPairs;

// Returns the position just behind the last character, so a caller can go on from there. The bytes
// 4D 61 6E split into 4D6 and 16E, whose pairs are TW and Fu.
inline char* EncodeTriples(const unsigned char* in, std::size_t triples, char* out) {
  for (std::size_t i = 0; i < triples; ++i, in += 3, out += 4) {
    const std::uint32_t bits = (std::uint32_t{in[0]} << 16) | (std::uint32_t{in[1]} << 8) | in[2];
    std::memcpy(out, &kPairs.chars[2 * (bits >> 12)], 2);
    std::memcpy(out + 2, &kPairs.chars[2 * (bits & 0xFFF)], 2);
  }
  return out;
}

inline char* EndLine(char* out) {
  out[0] = '\r';
  out[1] = '\n';
  return out + 2;
}

std::vector<Base64Encoder> FindEncoders() {
  std::vector<Base64Encoder> found = {{"scalar", &EncodeGroupsScalar}};
#if defined(__x86_64__) && defined(__GNUC__)
  __builtin_cpu_init();
  // Choose takes the last entry, so a faster encoder has to be pushed after a slower one.
  if (__builtin_cpu_supports("ssse3")) found.push_back({"ssse3", &EncodeGroupsSsse3});
  if (__builtin_cpu_supports("avx2")) found.push_back({"avx2", &EncodeGroupsAvx2});
#elif defined(__aarch64__) && defined(__ARM_NEON)
  // Every 64-bit ARM processor has NEON.
  found.push_back({"neon", &EncodeGroupsNeon});
#endif
  return found;
}

// A name that is not in the list is ignored. The scalar entry is present on every platform, so
// back() has an element to return.
const Base64Encoder& Choose() {
  const std::vector<Base64Encoder>& encoders = AvailableEncoders();
  if (const char* wanted = std::getenv("KORVEX_BASE64")) {
    for (const Base64Encoder& encoder : encoders) {
      if (encoder.name == wanted) return encoder;
    }
  }
  return encoders.back();
}

}  // namespace

const std::vector<Base64Encoder>& AvailableEncoders() {
  static const std::vector<Base64Encoder> encoders = FindEncoders();
  return encoders;
}

const Base64Encoder& ChosenEncoder() {
  static const Base64Encoder& chosen = Choose();
  return chosen;
}

void EncodeGroupsScalar(const unsigned char* in, std::size_t groups, char* out) {
  for (std::size_t group = 0; group < groups; ++group, in += kGroupBytes) {
    out = EndLine(EncodeTriples(in, kGroupBytes / 3, out));
  }
}

char* EncodeLastLine(const unsigned char* in, std::size_t count, char* out) {
  out = EncodeTriples(in, count / 3, out);
  in += count / 3 * 3;
  // Missing low bits become zeros: a lone 4D gives TQ==, and 4D 61 gives TWE=. A count of 0 leaves
  // just CR LF.
  switch (count % 3) {
    case 1:
      out[0] = kAlphabet[in[0] >> 2];
      out[1] = kAlphabet[(in[0] & 0x03) << 4];
      out[2] = '=';
      out[3] = '=';
      out += 4;
      break;
    case 2:
      out[0] = kAlphabet[in[0] >> 2];
      out[1] = kAlphabet[((in[0] & 0x03) << 4) | (in[1] >> 4)];
      out[2] = kAlphabet[(in[1] & 0x0F) << 2];
      out[3] = '=';
      out += 4;
      break;
    default: break;
  }
  return EndLine(out);
}

}  // namespace korvex::message
