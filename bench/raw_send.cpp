// Loops of blocking sends for the streaming benchmark: one SMTP session whose
// content is a prepared message file sent in sends of --block bytes (2048,
// the control's block), with nothing else in the loop.
//
//   raw_send FILE --ip A --port P [--block BYTES] [--plain]
//
// FILE must be ready to send: CR LF lines, no line beginning with ".". The
// time covers the whole session, connect to the reply to QUIT, as SendMail's
// does. By default the kernel holds partial segments (TCP_CORK), and they are
// pushed out before each wait for a reply; with --block 65536 that is the
// writes the control's socket library makes of its 2048-byte sends, which it
// gathers into 64 KiB and hands over with MSG_MORE. --plain leaves the socket as the system makes it (the end-of-data
// mark may then wait for the sink's delayed acknowledgement). Prints one line
// of key=value figures.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "raw_socket.h"

namespace {

using Clock = std::chrono::steady_clock;

using raw::Die;
using raw::SendAll;

bool plain = false;

void HoldPartialSegments(int fd, int hold) {
  if (!plain) ::setsockopt(fd, IPPROTO_TCP, TCP_CORK, &hold, sizeof hold);
}

// Reads one reply (the sink answers each command with one write) and checks
// its code.
void Expect(int fd, std::string_view code) {
  HoldPartialSegments(fd, 0);
  HoldPartialSegments(fd, 1);
  char reply[512];
  const ssize_t got = ::recv(fd, reply, sizeof reply, 0);
  if (got < static_cast<ssize_t>(code.size()) || std::string_view(reply, code.size()) != code) {
    std::fprintf(stderr, "raw_send: expected %.*s\n", static_cast<int>(code.size()), code.data());
    std::exit(1);
  }
}

void Command(int fd, std::string_view text, std::string_view code) {
  SendAll(fd, text.data(), text.size());
  Expect(fd, code);
}

}  // namespace

int main(int argc, char** argv) {
  raw::program = "raw_send";
  if (argc < 2) {
    std::fprintf(stderr, "usage: raw_send FILE --ip A --port P [--block BYTES] [--plain]\n");
    return 64;
  }
  const char* path = argv[1];
  std::string ip = "127.0.0.1";
  int port = 25;
  std::size_t block = 2048;
  for (int i = 2; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--plain") {
      plain = true;
      continue;
    }
    if (i + 1 >= argc) return 64;
    if (arg == "--ip")
      ip = argv[i + 1];
    else if (arg == "--port")
      port = std::atoi(argv[i + 1]);
    else if (arg == "--block")
      block = static_cast<std::size_t>(std::atol(argv[i + 1]));
    ++i;
  }
  if (block == 0) return 64;

  const int file = ::open(path, O_RDONLY | O_CLOEXEC);
  if (file < 0) Die(path);
  // Read in chunks that stay in the cache: the file system is not what this
  // program measures.
  std::vector<char> chunk(std::max<std::size_t>(block, 64 << 10) / block * block);

  const auto start = Clock::now();
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_port = htons(static_cast<std::uint16_t>(port));
  ::inet_pton(AF_INET, ip.c_str(), &peer.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&peer), sizeof peer) != 0) Die("connect");
  HoldPartialSegments(fd, 1);
  Expect(fd, "220");
  Command(fd, "HELO bench.localhost\r\n", "250");
  Command(fd, "MAIL FROM:<sender@bench.localhost>\r\n", "250");
  Command(fd, "RCPT TO:<rcpt@bench.localhost>\r\n", "250");
  Command(fd, "DATA\r\n", "354");

  const auto data_start = Clock::now();
  unsigned long long sent = 0;
  unsigned long long sends = 0;
  for (;;) {
    const ssize_t got = ::read(file, chunk.data(), chunk.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      Die("read");
    }
    if (got == 0) break;
    for (ssize_t offset = 0; offset < got; offset += static_cast<ssize_t>(block)) {
      const std::size_t count = std::min<std::size_t>(block, static_cast<std::size_t>(got - offset));
      SendAll(fd, chunk.data() + offset, count);
      ++sends;
    }
    sent += static_cast<unsigned long long>(got);
  }
  const auto data_end = Clock::now();
  Command(fd, ".\r\n", "250");
  Command(fd, "QUIT\r\n", "221");
  ::close(fd);
  const auto end = Clock::now();
  ::close(file);

  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  std::printf("seconds=%.6f data_seconds=%.6f bytes=%llu sends=%llu block=%zu maxrss_kib=%ld\n",
              std::chrono::duration<double>(end - start).count(),
              std::chrono::duration<double>(data_end - data_start).count(), sent, sends, block, usage.ru_maxrss);
  return 0;
}
