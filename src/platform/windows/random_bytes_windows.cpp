/*
 * Fills a buffer from the system's preferred CNG generator; false means that the bytes must not be
 * used.
 */
#include <korvex/platform/random_bytes.h>

#include <windows.h>
#include <bcrypt.h>

namespace korvex::platform {

bool SystemRandomBytes(void* bytes, std::size_t size) {
  return BCryptGenRandom(nullptr, static_cast<PUCHAR>(bytes), static_cast<ULONG>(size),
                         BCRYPT_USE_SYSTEM_PREFERRED_RNG) == 0;
}

}  // namespace korvex::platform
