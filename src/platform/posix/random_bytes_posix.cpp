/*
 * Fills a buffer from the kernel's random generator, retrying after signals; on false the buffer
 * may be partly filled.
 */
#include <korvex/platform/random_bytes.h>

#include <sys/random.h>

#include <cerrno>

namespace korvex::platform {

bool SystemRandomBytes(void* bytes, std::size_t size) {
  auto* out = static_cast<unsigned char*>(bytes);
  std::size_t filled = 0;
  while (filled < size) {
    const ssize_t got = ::getrandom(out + filled, size - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // A call may deliver fewer bytes than asked.
    filled += static_cast<std::size_t>(got);
  }
  return true;
}

}  // namespace korvex::platform
