#pragma once
// Random bytes from the system's generator, for the texts of a message that
// others must not guess or repeat: the Message-ID and the boundary's random
// part.

#include <cstddef>

namespace korvex::platform {

// Fills `count` bytes at `bytes`; false when the generator failed (nothing
// to be trusted is then in the buffer).
bool SystemRandom(void* bytes, std::size_t count);

}  // namespace korvex::platform
