// The 64-bit ARM vector encoder: 48 bytes are loaded as three registers of
// every third byte, split into four registers of 6-bit indices, looked up in
// the 64-character alphabet and stored interleaved. A group of 45 bytes is
// one step that reads 3 bytes past the group and writes 4 characters past
// the 60, which the line end and the next line overwrite.
#include <korvex/message/base64_lines.h>

#if defined(__aarch64__) && defined(__ARM_NEON)

#include <arm_neon.h>

namespace korvex::message {

void EncodeGroupsNeon(const unsigned char* in, std::size_t groups, char* out) {
  static const unsigned char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  uint8x16x4_t alphabet;
  for (int part = 0; part < 4; ++part) alphabet.val[part] = vld1q_u8(kAlphabet + 16 * part);
  const uint8x16_t six_bits = vdupq_n_u8(0x3F);
  for (std::size_t group = 0; group < groups; ++group, in += kGroupBytes, out += kLineBytes) {
    const uint8x16x3_t bytes = vld3q_u8(in);
    uint8x16x4_t chars;
    chars.val[0] = vshrq_n_u8(bytes.val[0], 2);
    chars.val[1] = vandq_u8(vorrq_u8(vshlq_n_u8(bytes.val[0], 4), vshrq_n_u8(bytes.val[1], 4)), six_bits);
    chars.val[2] = vandq_u8(vorrq_u8(vshlq_n_u8(bytes.val[1], 2), vshrq_n_u8(bytes.val[2], 6)), six_bits);
    chars.val[3] = vandq_u8(bytes.val[2], six_bits);
    for (int part = 0; part < 4; ++part) chars.val[part] = vqtbl4q_u8(alphabet, chars.val[part]);
    vst4q_u8(reinterpret_cast<unsigned char*>(out), chars);
    out[60] = '\r';
    out[61] = '\n';
  }
}

}  // namespace korvex::message

#endif
