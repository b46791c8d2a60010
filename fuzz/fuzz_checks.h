#pragma once
// What the fuzz targets check the control's output with: small decoders and
// line tools written apart from the code under test, and a check that stops
// the run with a message (libFuzzer then keeps the input that broke it).

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/wire_checks.h"

namespace korvex::fuzz {

using testing::BareLineBreak;
using testing::DecodeBodyLines;
using testing::DecodeEscapes;
using testing::IsPlainLine;
using testing::NormalisedLineEnds;
using testing::SplitCrLf;

inline bool HasBareLineBreak(std::string_view bytes) { return BareLineBreak(bytes).has_value(); }

#define KORVEX_FUZZ_CHECK(condition, what)                                                     \
  do {                                                                                         \
    if (!(condition)) {                                                                        \
      std::fprintf(stderr, "check failed at %s:%d: %s (%s)\n", __FILE__, __LINE__, #condition, \
                   std::string(what).c_str());                                                 \
      std::abort();                                                                            \
    }                                                                                          \
  } while (false)

// Latin-1 bytes as UTF-8, the form in which a host hands such text over.
inline std::string Utf8FromLatin1(std::string_view bytes) {
  std::string utf8;
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x80) {
      utf8 += c;
    } else {
      utf8 += static_cast<char>(0xC0 | (byte >> 6));
      utf8 += static_cast<char>(0x80 | (byte & 0x3F));
    }
  }
  return utf8;
}

}  // namespace korvex::fuzz
