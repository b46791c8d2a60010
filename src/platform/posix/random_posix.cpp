/*
 * Fills the caller's memory with kernel random bytes, looping over short reads and interruptions;
 * after a failure its contents must not be used.
 */
#include <korvex/platform/random.h>

#include <sys/random.h>

#include <cerrno>

namespace korvex::platform {

bool SystemRandom(void* bytes, std::size_t count) {
  auto* out = static_cast<unsigned char*>(bytes);
  std::size_t filled = 0;
  while (filled < count) {
    const ssize_t got = ::getrandom(out + filled, count - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    filled += static_cast<std::size_t>(got);
  }
  return true;
}

}  // namespace korvex::platform
