#pragma once
// What the raw clients of the benchmark (raw_send, raw_dialogue) share: the
// end of a program on a failed call, and a blocking send of every byte.
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace raw {

// Set by each program to its own name, for its messages.
inline const char* program = "raw";

[[noreturn]] inline void Die(const char* what) {
  std::fprintf(stderr, "%s: %s: %s\n", program, what, std::strerror(errno));
  std::exit(1);
}

inline void SendAll(int fd, const char* bytes, std::size_t count) {
  while (count > 0) {
    const ssize_t put = ::send(fd, bytes, count, MSG_NOSIGNAL);
    if (put < 0) {
      if (errno == EINTR) continue;
      Die("send");
    }
    bytes += put;
    count -= static_cast<std::size_t>(put);
  }
}

}  // namespace raw
