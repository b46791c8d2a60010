#pragma once
// How hosts address the control's lists: 16-bit signed indexes from 0.

#include <cstddef>
#include <cstdint>

namespace korvex {

// The most elements a 16-bit signed index can address.
inline constexpr std::size_t kMaxListLength = 32767;

inline bool IsValidIndex(std::int16_t index, std::size_t count) {
  return index >= 0 && static_cast<std::size_t>(index) < count;
}

// Raises "Invalid index" (0x800A017D), as the indexed getters do.
[[noreturn]] void RaiseInvalidIndex();

}  // namespace korvex
