#pragma once
// Bytes of every value, the same for the same seed on every run.

#include <cstddef>
#include <random>
#include <string>

namespace korvex::testing {

inline std::string RandomBytes(std::size_t count, unsigned seed) {
  std::mt19937 generator(seed);
  std::string bytes(count, '\0');
  for (char& byte : bytes) byte = static_cast<char>(generator() & 0xFF);
  return bytes;
}

}  // namespace korvex::testing
