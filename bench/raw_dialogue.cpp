// The floor for small messages: a client written with nothing but the C
// library and the socket calls, sending the control's dialogue for the small
// message of korvex_bench (HELO, MAIL, RCPT, DATA, the same content bytes,
// the end-of-data mark, QUIT) in one session per message, one blocking send
// per command and one for the content with its end mark, reading one reply
// after each. No events, no date stamp, no checks beyond the reply codes.
//
// --lines sends the content one send per line, with partial segments held by
// the kernel (TCP_CORK) and pushed out before each reply: the system calls
// of the control's sends before its socket library gathered them into one
// write per reply, without the rest of the control.
//
// --keep sends every message over one session, lock-step (EHLO once, then
// MAIL, RCPT, DATA, the content and RSET-free next MAIL; QUIT at the end).
// --pipeline does the same with RFC 2920 and RFC 3030: MAIL, RCPT and
// "BDAT <size> LAST" with the content in one write, then its three replies
// read together, one wait per message. The sink must list PIPELINING and
// CHUNKING for it.
//
//   raw_dialogue --ip A --port P [--count N] [--lines | --keep | --pipeline]
//                prints seconds=... messages=N
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "raw_socket.h"

namespace {

using raw::Die;
using raw::SendAll;

bool lines = false;
bool keep = false;
bool pipeline = false;

void Expect(int fd, const char* code) {
  if (lines) {
    const int push = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &push, sizeof push);
  }
  char reply[512];
  const ssize_t got = ::recv(fd, reply, sizeof reply, 0);
  if (got < 3 || std::memcmp(reply, code, 3) != 0) {
    std::fprintf(stderr, "raw_dialogue: expected %s\n", code);
    std::exit(1);
  }
}

void Command(int fd, const char* text, const char* code) {
  SendAll(fd, text, std::strlen(text));
  Expect(fd, code);
}

// The content the control sends for korvex_bench's small message, with a
// fixed date stamp of the same length.
const char kContent[] =
    "From: sender@bench.localhost (Bench)\r\n"
    "To: rcpt@bench.localhost\r\n"
    "Subject: Benchmark\r\n"
    "Date: Thu, 01 Jan 2026 00:00:00 UTC\r\n"
    "MIME-Version: 1.0\r\n"
    "Content-Type: TEXT/PLAIN; charset=\"iso-8859-1\"\r\n"
    "Content-Transfer-Encoding: QUOTED-PRINTABLE\r\n\r\n"
    "A message from the benchmark.\r\n"
    ".\r\n";

// Reads until `count` replies (lines without "-" after their code) have
// come, each beginning with 250.
void ExpectReplies(int fd, int count) {
  char buffer[4096];
  std::size_t held = 0;
  while (count > 0) {
    const ssize_t got = ::recv(fd, buffer + held, sizeof buffer - held, 0);
    if (got <= 0) Die("recv");
    held += static_cast<std::size_t>(got);
    std::size_t start = 0;
    for (;;) {
      const char* end = static_cast<const char*>(std::memchr(buffer + start, '\n', held - start));
      if (end == nullptr) break;
      const std::size_t line = start;
      start = static_cast<std::size_t>(end - buffer) + 1;
      if (start - line >= 4 && buffer[line + 3] == '-') continue;
      if (std::memcmp(buffer + line, "250", 3) != 0) {
        std::fprintf(stderr, "raw_dialogue: expected 250\n");
        std::exit(1);
      }
      --count;
    }
    std::memmove(buffer, buffer + start, held - start);
    held -= start;
  }
}

// The content without its end-of-data mark, for BDAT.
std::size_t ContentSize() { return sizeof kContent - 1 - 3; }

}  // namespace

int main(int argc, char** argv) {
  raw::program = "raw_dialogue";
  const char* ip = "127.0.0.1";
  int port = 25;
  int count = 1000;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--lines") == 0) {
      lines = true;
      continue;
    }
    if (std::strcmp(argv[i], "--keep") == 0 || std::strcmp(argv[i], "--pipeline") == 0) {
      keep = true;
      pipeline = std::strcmp(argv[i], "--pipeline") == 0;
      continue;
    }
    if (i + 1 >= argc) return 64;
    if (std::strcmp(argv[i], "--ip") == 0)
      ip = argv[i + 1];
    else if (std::strcmp(argv[i], "--port") == 0)
      port = std::atoi(argv[i + 1]);
    else if (std::strcmp(argv[i], "--count") == 0)
      count = std::atoi(argv[i + 1]);
    ++i;
  }
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::inet_pton(AF_INET, ip, &peer.sin_addr) != 1) return 64;

  timespec start{};
  ::clock_gettime(CLOCK_MONOTONIC, &start);
  if (keep) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) Die("socket");
    const int no_delay = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &no_delay, sizeof no_delay);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&peer), sizeof peer) != 0) Die("connect");
    Expect(fd, "220");
    SendAll(fd, "EHLO bench.localhost\r\n", 22);
    ExpectReplies(fd, 1);
    char flight[1024];
    const int flight_size = std::snprintf(flight, sizeof flight,
                                          "MAIL FROM:<sender@bench.localhost>\r\n"
                                          "RCPT TO:<rcpt@bench.localhost>\r\n"
                                          "BDAT %zu LAST\r\n%.*s",
                                          ContentSize(), static_cast<int>(ContentSize()), kContent);
    for (int message = 0; message < count; ++message) {
      if (pipeline) {
        SendAll(fd, flight, static_cast<std::size_t>(flight_size));
        ExpectReplies(fd, 3);
      } else {
        Command(fd, "MAIL FROM:<sender@bench.localhost>\r\n", "250");
        Command(fd, "RCPT TO:<rcpt@bench.localhost>\r\n", "250");
        Command(fd, "DATA\r\n", "354");
        Command(fd, kContent, "250");
      }
    }
    Command(fd, "QUIT\r\n", "221");
    ::close(fd);
  }
  for (int message = 0; !keep && message < count; ++message) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) Die("socket");
    if (lines) {
      const int hold = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_CORK, &hold, sizeof hold);
    }
    if (::connect(fd, reinterpret_cast<sockaddr*>(&peer), sizeof peer) != 0) Die("connect");
    Expect(fd, "220");
    Command(fd, "HELO bench.localhost\r\n", "250");
    Command(fd, "MAIL FROM:<sender@bench.localhost>\r\n", "250");
    Command(fd, "RCPT TO:<rcpt@bench.localhost>\r\n", "250");
    Command(fd, "DATA\r\n", "354");
    if (lines) {
      for (const char* line = kContent; *line != '\0';) {
        const char* end = std::strstr(line, "\r\n") + 2;
        // The blank line ends the header together with its last line.
        if (std::strncmp(end, "\r\n", 2) == 0) end += 2;
        SendAll(fd, line, static_cast<std::size_t>(end - line));
        line = end;
      }
      Expect(fd, "250");
    } else {
      Command(fd, kContent, "250");
    }
    Command(fd, "QUIT\r\n", "221");
    ::close(fd);
  }
  timespec end{};
  ::clock_gettime(CLOCK_MONOTONIC, &end);
  const double seconds = static_cast<double>(end.tv_sec - start.tv_sec) + (end.tv_nsec - start.tv_nsec) / 1e9;
  std::printf("seconds=%.6f messages=%d per_second=%.1f\n", seconds, count, count / seconds);
  return 0;
}
