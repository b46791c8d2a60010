#pragma once
// The system's cryptographic random generator (getrandom on Linux,
// BCryptGenRandom on Windows), for nonces that a peer must not guess.

#include <cstddef>

namespace korvex::platform {

// Fills `size` bytes at `bytes`; false when the system has no randomness to
// give (the caller must then not go on).
bool SystemRandomBytes(void* bytes, std::size_t size);

}  // namespace korvex::platform
