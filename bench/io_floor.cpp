// The I/O floor of a staging: reads FILE in the blocks the staging reads
// (2048 groups of 45 bytes) and writes, per block, as many bytes as the
// staging writes for it (62 per group, 62 more for the last line), into a
// new file in the same directory the staging uses. The bytes are copied, not
// encoded, and no event is fired: what is left is the system's read and
// write paths, the process start and the file creation. With --no-copy the
// staged bytes are not even copied: the writes send whatever the buffer holds.
//
//   io_floor FILE [DIRECTORY] [--no-copy]    prints seconds=... bytes=...; deletes its output
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  bool copy = true;
  if (argc > 1 && std::strcmp(argv[argc - 1], "--no-copy") == 0) {
    copy = false;
    --argc;
  }
  if (argc < 2) {
    std::fprintf(stderr, "usage: io_floor FILE [DIRECTORY] [--no-copy]\n");
    return 64;
  }
  const auto start = std::chrono::steady_clock::now();
  const char* tmp = std::getenv("TMPDIR");
  std::string out_path = std::string(argc > 2 ? argv[2] : (tmp != nullptr ? tmp : "/tmp")) + "/_floorXXXXXX";
  const int out = ::mkstemp(out_path.data());
  const int in = ::open(argv[1], O_RDONLY);
  if (in < 0 || out < 0) {
    std::perror("io_floor");
    return 66;
  }
  constexpr std::size_t kGroups = 2048;
  constexpr std::size_t kBlock = kGroups * 45;
  std::vector<char> source(kBlock);
  std::vector<char> staged(kGroups * 62 + 62);
  unsigned long long written = 0;
  for (;;) {
    std::size_t got = 0;
    while (got < kBlock) {
      const ssize_t n = ::read(in, source.data() + got, kBlock - got);
      if (n < 0) return 74;
      if (n == 0) break;
      got += static_cast<std::size_t>(n);
    }
    const bool last = got < kBlock;
    const std::size_t size = got / 45 * 62 + (last ? ((got % 45 + 2) / 3 * 4 + 2) : 0);
    // The source bytes, copied over and over where the encoded ones would go.
    for (std::size_t at = 0; copy && at < size; at += kBlock) {
      std::memcpy(staged.data() + at, source.data(), std::min(kBlock, size - at));
    }
    std::size_t put = 0;
    while (put < size) {
      const ssize_t n = ::write(out, staged.data() + put, size - put);
      if (n < 0) return 74;
      put += static_cast<std::size_t>(n);
    }
    written += size;
    if (last) break;
  }
  ::close(in);
  if (::close(out) != 0) return 74;
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ::unlink(out_path.c_str());
  std::printf("seconds=%.6f bytes=%llu\n", seconds, written);
  return 0;
}
