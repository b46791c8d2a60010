#include <korvex/message/base64_lines.h>

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace korvex::message {
namespace {

std::string Repeat(const std::string& piece, std::size_t times) {
  std::string text;
  for (std::size_t i = 0; i < times; ++i) text += piece;
  return text;
}

// Encodes `source` (whole groups) with `encoder` into a buffer with the
// slack the encoders may use.
std::string EncodeWith(const Base64Encoder& encoder, const std::string& source) {
  std::vector<unsigned char> in(source.begin(), source.end());
  in.resize(source.size() + kEncoderSlack);
  const std::size_t groups = source.size() / kGroupBytes;
  std::string out(groups * kLineBytes + kEncoderSlack, '\0');
  encoder.encode(in.data(), groups, out.data());
  out.resize(groups * kLineBytes);
  return out;
}

TEST(Base64LinesTest, ThePortableEncoderComesFirstAndEveryNameIsKnown) {
  const std::vector<Base64Encoder>& encoders = AvailableEncoders();
  ASSERT_FALSE(encoders.empty());
  EXPECT_EQ(encoders.front().name, "scalar");
  for (const Base64Encoder& encoder : encoders) {
    EXPECT_TRUE(encoder.name == "scalar" || encoder.name == "ssse3" || encoder.name == "avx2" || encoder.name == "neon")
        << encoder.name;
  }
  bool chosen_is_available = false;
  for (const Base64Encoder& encoder : encoders) chosen_is_available |= encoder.name == ChosenEncoder().name;
  EXPECT_TRUE(chosen_is_available);
}

// Expected lines from Python's base64 module; together they use every
// character of the alphabet and both ends of every range the vector
// encoders tell apart.
TEST(Base64LinesTest, EveryEncoderWritesTheKnownLines) {
  const std::string alphabet_bytes(
      "\x00\x10\x83\x10\x51\x87\x20\x92\x8b\x30\xd3\x8f\x41\x14\x93\x51\x55\x97\x61\x96\x9b\x71\xd7"
      "\x9f\x82\x18\xa3\x92\x59\xa7\xa2\x9a\xab\xb2\xdb\xaf\xc3\x1c\xb3\xd3\x5d\xb7\xe3\x9e\xbb",
      45);
  struct Case {
    const char* name;
    std::string source;
    std::string staged;
  };
  const Case cases[] = {
      {"no group", "", ""},
      {"a sentence", "The quick brown fox jumps over the lazy dog. ",
       "VGhlIHF1aWNrIGJyb3duIGZveCBqdW1wcyBvdmVyIHRoZSBsYXp5IGRvZy4g\r\n"},
      {"A to 7", alphabet_bytes, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz01234567\r\n"},
      {"8 9 + /", Repeat("\xf3\xdf\xbf", 15), Repeat("89+/", 15) + "\r\n"},
      {"zero bytes", std::string(45, '\0'), std::string(60, 'A') + "\r\n"},
      {"all bits set", std::string(45, '\xff'), std::string(60, '/') + "\r\n"},
      {"62 only", Repeat("\xfb\xef\xbe", 15), std::string(60, '+') + "\r\n"},
      {"three groups", Repeat("\xf3\xdf\xbf", 15) + alphabet_bytes + std::string(45, '\0'),
       Repeat("89+/", 15) + "\r\nABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz01234567\r\n" +
           std::string(60, 'A') + "\r\n"},
  };
  for (const Base64Encoder& encoder : AvailableEncoders()) {
    for (const Case& c : cases) {
      EXPECT_EQ(EncodeWith(encoder, c.source), c.staged) << encoder.name << ": " << c.name;
    }
  }
}

// Every vector encoder against the portable one: random groups at every
// alignment of source and line, with garbage past the source that must not
// show, and guard bytes around the lines that only the slack may touch.
TEST(Base64LinesTest, EveryVectorEncoderMatchesThePortableOneByteForByte) {
  constexpr std::size_t kMaxGroups = 70;
  constexpr std::size_t kMaxOffset = 32;
  constexpr char kGuard = '\x5A';
  std::mt19937 random(16);
  std::vector<unsigned char> in(kMaxOffset + kMaxGroups * kGroupBytes + kEncoderSlack);
  std::string expected(kMaxGroups * kLineBytes, '\0');
  std::string out(kMaxOffset + kMaxGroups * kLineBytes + kEncoderSlack + kMaxOffset, kGuard);
  const Base64Encoder& portable = AvailableEncoders().front();
  for (const Base64Encoder& encoder : AvailableEncoders()) {
    if (&encoder == &portable) continue;
    for (std::size_t groups = 0; groups <= kMaxGroups; ++groups) {
      for (std::size_t in_offset = 0; in_offset < kMaxOffset; in_offset += 3) {
        const std::size_t out_offset = (in_offset * 7 + groups) % kMaxOffset;
        for (unsigned char& byte : in) byte = static_cast<unsigned char>(random());
        portable.encode(&in[in_offset], groups, expected.data());
        std::fill(out.begin(), out.end(), kGuard);
        encoder.encode(&in[in_offset], groups, &out[out_offset]);
        const std::size_t size = groups * kLineBytes;
        ASSERT_EQ(out.substr(out_offset, size), expected.substr(0, size))
            << encoder.name << ": " << groups << " groups at source offset " << in_offset;
        ASSERT_EQ(out.substr(0, out_offset), std::string(out_offset, kGuard)) << encoder.name;
        const std::size_t untouched_from = out_offset + size + kEncoderSlack;
        ASSERT_EQ(out.substr(untouched_from), std::string(out.size() - untouched_from, kGuard)) << encoder.name;
      }
    }
  }
}

// The last line is the portable encoder's own; its padding is pinned by the
// staging tests, and here every length of it against whole groups.
TEST(Base64LinesTest, TheLastLineOfEveryLengthBeginsAsAWholeGroupWould) {
  std::mt19937 random(45);
  std::vector<unsigned char> in(kGroupBytes + kEncoderSlack);
  for (unsigned char& byte : in) byte = static_cast<unsigned char>(random());
  std::string whole(kLineBytes + kEncoderSlack, '\0');
  EncodeGroupsScalar(in.data(), 1, whole.data());
  for (std::size_t count = 0; count < kGroupBytes; ++count) {
    std::string last(kLineBytes, '\0');
    const std::size_t size = static_cast<std::size_t>(EncodeLastLine(in.data(), count, last.data()) - last.data());
    const std::size_t chars = (count + 2) / 3 * 4;
    ASSERT_EQ(size, chars + 2) << count;
    EXPECT_EQ(last.substr(chars, 2), "\r\n") << count;
    // The complete triples are exactly as in a whole group.
    EXPECT_EQ(last.substr(0, count / 3 * 4), whole.substr(0, count / 3 * 4)) << count;
  }
}

}  // namespace
}  // namespace korvex::message
