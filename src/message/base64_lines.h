#pragma once
// The bulk of a staging: whole 45-byte groups, each encoded into one line of
// 60 base64 characters and CR LF. One portable encoder and, where the
// processor has them, vector encoders that write exactly the same bytes; the
// fastest one this processor can run is chosen once, at first use.

#include <cstddef>
#include <string_view>
#include <vector>

namespace korvex::message {

inline constexpr std::size_t kGroupBytes = 45;  // source bytes of one full line
inline constexpr std::size_t kLineBytes = 62;   // 60 characters, CR LF

// The vector encoders read whole registers: they may read up to this many
// bytes past the last group and write up to this many past the last line
// (bytes that are never part of the result). Buffers given to an encoder
// must have this much room after their end.
inline constexpr std::size_t kEncoderSlack = 16;

// Encodes `groups` groups of 45 bytes at `in` into `groups` lines at `out`.
using GroupEncoder = void (*)(const unsigned char* in, std::size_t groups, char* out);

struct Base64Encoder {
  std::string_view name;  // "scalar", "ssse3", "avx2", "neon"
  GroupEncoder encode;
};

// Every encoder this processor can run, the portable one first.
const std::vector<Base64Encoder>& AvailableEncoders();

// The one staging uses: the last of AvailableEncoders(), or the portable one
// when KORVEX_BASE64 names it ("scalar"), which lets benchmarks compare them.
const Base64Encoder& ChosenEncoder();

// The last line of a staging: the remaining 0 to 44 bytes, padded, then
// CR LF; returns the end of what it wrote. Needs no slack.
char* EncodeLastLine(const unsigned char* in, std::size_t count, char* out);

// The portable encoder, one table lookup per 12 bits.
void EncodeGroupsScalar(const unsigned char* in, std::size_t groups, char* out);

// The vector encoders, each defined only where it is compiled in.
void EncodeGroupsSsse3(const unsigned char* in, std::size_t groups, char* out);
void EncodeGroupsAvx2(const unsigned char* in, std::size_t groups, char* out);
void EncodeGroupsNeon(const unsigned char* in, std::size_t groups, char* out);

}  // namespace korvex::message
