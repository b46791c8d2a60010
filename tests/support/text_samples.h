#pragma once
// Texts that hosts hand over, from plain ASCII to characters that ISO-8859-1
// lacks: the one table that the property, persistence, message and read-back
// tests walk. Each holds a space, so that a subject or a name made of it is
// always an encoded word, and none holds a path separator, so that it can
// name a file.

#include <string>
#include <vector>

namespace korvex::testing {

struct TextSample {
  const char* name;
  std::string text;  // UTF-8
  bool fits_latin1;
};

inline const std::vector<TextSample>& TextSamples() {
  static const std::vector<TextSample> samples = {
      {"ASCII", "Plain report 42", true},
      {"ISO-8859-1", "Caf\xC3\xA9 cr\xC3\xA8me \xC3\xA0 Z\xC3\xBCrich \xC3\xBF", true},
      {"euro sign",
       "Price \xE2\x82\xAC"
       "5 net",
       false},
      {"emoji", "Smile \xF0\x9F\x98\x80 now", false},
      {"CJK", "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E \xE3\x83\x86\xE3\x82\xAD\xE3\x82\xB9\xE3\x83\x88", false},
      {"combining marks", "e\xCC\x81 and n\xCC\x83", false},
  };
  return samples;
}

}  // namespace korvex::testing
