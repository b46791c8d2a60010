// The system's preferred generator of CNG.

#include <windows.h>
// After windows.h, which it needs.
#include <bcrypt.h>

#include <algorithm>
#include <cstdint>

#include <korvex/platform/random.h>

namespace korvex::platform {

bool SystemRandom(void* bytes, std::size_t count) {
  auto* out = static_cast<unsigned char*>(bytes);
  while (count > 0) {
    const ULONG step = static_cast<ULONG>(std::min<std::size_t>(count, 1u << 20));
    if (!BCRYPT_SUCCESS(::BCryptGenRandom(nullptr, out, step, BCRYPT_USE_SYSTEM_PREFERRED_RNG))) return false;
    out += step;
    count -= step;
  }
  return true;
}

}  // namespace korvex::platform
