// The x86-64 vector encoders. Each is compiled for its instruction set alone
// (target attributes), so the rest of the program keeps running on any
// x86-64 processor; AvailableEncoders() offers one only where the processor
// reports that instruction set.
//
// Both take 3 source bytes at a time into four 6-bit indices with one byte
// shuffle and two 16-bit multiplies, and turn the indices into characters with
// one more shuffle, by the range each index falls in. A group of 45 bytes
// takes four 12-byte steps (SSSE3) or two 24-byte steps (AVX2); the last step
// reads 3 bytes past the group and writes 4 characters past the 60, which the
// line end and the next line overwrite.
#include <korvex/message/base64_lines.h>

#if defined(__x86_64__) && defined(__GNUC__)

#include <immintrin.h>

namespace korvex::message {
namespace {

#define KORVEX_TARGET(isa) __attribute__((target(isa)))

// Per 3 bytes b0 b1 b2, the 32-bit lane b1 b0 b2 b1: each 16-bit half then
// holds two indices that a multiply moves into place.
KORVEX_TARGET("ssse3") inline __m128i SplitIndices(__m128i bytes) {
  const __m128i spread = _mm_shuffle_epi8(bytes, _mm_set_epi8(10, 11, 9, 10, 7, 8, 6, 7, 4, 5, 3, 4, 1, 2, 0, 1));
  const __m128i first_third =
      _mm_mulhi_epu16(_mm_and_si128(spread, _mm_set1_epi32(0x0FC0FC00)), _mm_set1_epi32(0x04000040));
  const __m128i second_fourth =
      _mm_mullo_epi16(_mm_and_si128(spread, _mm_set1_epi32(0x003F03F0)), _mm_set1_epi32(0x01000010));
  return _mm_or_si128(first_third, second_fourth);
}

// Index ranges 0-25, 26-51, 52-61, 62, 63 each get the offset from the index
// to its character: the ranges become 13, 0, 1-10, 11, 12, which select the
// offset from a 16-entry table.
KORVEX_TARGET("ssse3") inline __m128i IndicesToChars(__m128i indices) {
  const __m128i offsets = _mm_setr_epi8('a' - 26, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52,
                                        '0' - 52, '0' - 52, '0' - 52, '+' - 62, '/' - 63, 'A', 0, 0);
  __m128i range = _mm_subs_epu8(indices, _mm_set1_epi8(51));
  const __m128i upper_case = _mm_cmpgt_epi8(_mm_set1_epi8(26), indices);
  range = _mm_or_si128(range, _mm_and_si128(upper_case, _mm_set1_epi8(13)));
  return _mm_add_epi8(_mm_shuffle_epi8(offsets, range), indices);
}

KORVEX_TARGET("ssse3") inline void Encode12(const unsigned char* in, char* out) {
  const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), IndicesToChars(SplitIndices(bytes)));
}

KORVEX_TARGET("avx2") inline __m256i SplitIndices(__m256i bytes) {
  const __m256i spread =
      _mm256_shuffle_epi8(bytes, _mm256_set_epi8(10, 11, 9, 10, 7, 8, 6, 7, 4, 5, 3, 4, 1, 2, 0, 1,  //
                                                 10, 11, 9, 10, 7, 8, 6, 7, 4, 5, 3, 4, 1, 2, 0, 1));
  const __m256i first_third =
      _mm256_mulhi_epu16(_mm256_and_si256(spread, _mm256_set1_epi32(0x0FC0FC00)), _mm256_set1_epi32(0x04000040));
  const __m256i second_fourth =
      _mm256_mullo_epi16(_mm256_and_si256(spread, _mm256_set1_epi32(0x003F03F0)), _mm256_set1_epi32(0x01000010));
  return _mm256_or_si256(first_third, second_fourth);
}

KORVEX_TARGET("avx2") inline __m256i IndicesToChars(__m256i indices) {
  const __m256i offsets = _mm256_setr_epi8('a' - 26, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52,
                                           '0' - 52, '0' - 52, '0' - 52, '0' - 52, '+' - 62, '/' - 63, 'A', 0, 0,  //
                                           'a' - 26, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52,
                                           '0' - 52, '0' - 52, '0' - 52, '0' - 52, '+' - 62, '/' - 63, 'A', 0, 0);
  __m256i range = _mm256_subs_epu8(indices, _mm256_set1_epi8(51));
  const __m256i upper_case = _mm256_cmpgt_epi8(_mm256_set1_epi8(26), indices);
  range = _mm256_or_si256(range, _mm256_and_si256(upper_case, _mm256_set1_epi8(13)));
  return _mm256_add_epi8(_mm256_shuffle_epi8(offsets, range), indices);
}

// 24 bytes: source bytes 0-11 go to the low half of the register and 12-23
// to the high half, since the byte shuffle cannot cross the halves.
KORVEX_TARGET("avx2") inline void Encode24(const unsigned char* in, char* out) {
  const __m256i loaded = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in));
  const __m256i halves = _mm256_permutevar8x32_epi32(loaded, _mm256_setr_epi32(0, 1, 2, 3, 3, 4, 5, 6));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), IndicesToChars(SplitIndices(halves)));
}

}  // namespace

KORVEX_TARGET("ssse3") void EncodeGroupsSsse3(const unsigned char* in, std::size_t groups, char* out) {
  for (std::size_t group = 0; group < groups; ++group, in += kGroupBytes, out += kLineBytes) {
    Encode12(in, out);
    Encode12(in + 12, out + 16);
    Encode12(in + 24, out + 32);
    Encode12(in + 36, out + 48);  // bytes 36-44, and 3 past the group
    out[60] = '\r';
    out[61] = '\n';
  }
}

KORVEX_TARGET("avx2") void EncodeGroupsAvx2(const unsigned char* in, std::size_t groups, char* out) {
  for (std::size_t group = 0; group < groups; ++group, in += kGroupBytes, out += kLineBytes) {
    Encode24(in, out);
    Encode24(in + 24, out + 32);  // bytes 24-44, and 3 past the group
    out[60] = '\r';
    out[61] = '\n';
  }
}

}  // namespace korvex::message

#endif
