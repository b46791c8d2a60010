// The floor for small messages over one kept STARTTLS session with AUTH: a
// client written with the socket calls and OpenSSL alone. It greets with
// EHLO, takes STARTTLS (certificate checked against --ca-file, name
// localhost), greets again, authenticates once with AUTH PLAIN, and then
// sends every message of korvex_bench's small kind over the one session,
// QUIT at the end. No events, no date stamp, no checks beyond reply codes.
//
// Lock-step by default: MAIL, RCPT, DATA, the content with its end mark, one
// reply awaited after each. --pipeline uses RFC 2920 and RFC 3030: MAIL,
// RCPT and "BDAT <size> LAST" with the content in one write, then its three
// replies, one wait per message (the sink must list PIPELINING and CHUNKING).
//
//   raw_tls_dialogue --ip A --port P --ca-file FILE [--count N] [--pipeline]
//                    prints seconds=... messages=N
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "raw_socket.h"

namespace {

using raw::Die;

// The plain part of the session, then TLS over the same socket.
struct Session {
  int fd = -1;
  SSL* ssl = nullptr;
  char buffer[4096];
  std::size_t held = 0;

  void Send(const char* bytes, std::size_t count) {
    if (ssl == nullptr) return raw::SendAll(fd, bytes, count);
    while (count > 0) {
      const int put = SSL_write(ssl, bytes, static_cast<int>(count));
      if (put <= 0) Die("SSL_write");
      bytes += put;
      count -= static_cast<std::size_t>(put);
    }
  }
  void Send(const std::string& text) { Send(text.data(), text.size()); }

  // Reads until `count` replies (their last lines) have come, each with
  // `code`; the bytes after them stay for the next call.
  void Expect(int count, const char* code) {
    while (count > 0) {
      std::size_t start = 0;
      for (;;) {
        const char* end = static_cast<const char*>(std::memchr(buffer + start, '\n', held - start));
        if (end == nullptr || count == 0) break;
        const std::size_t line = start;
        start = static_cast<std::size_t>(end - buffer) + 1;
        if (start - line >= 4 && buffer[line + 3] == '-') continue;
        if (std::memcmp(buffer + line, code, 3) != 0) {
          std::fprintf(stderr, "raw_tls_dialogue: expected %s, got %.*s\n", code, static_cast<int>(start - line),
                       buffer + line);
          std::exit(1);
        }
        --count;
      }
      std::memmove(buffer, buffer + start, held - start);
      held -= start;
      if (count == 0) return;
      const long got = ssl != nullptr ? SSL_read(ssl, buffer + held, static_cast<int>(sizeof buffer - held))
                                      : ::recv(fd, buffer + held, sizeof buffer - held, 0);
      if (got <= 0) Die("recv");
      held += static_cast<std::size_t>(got);
    }
  }
};

// The content the control sends for korvex_bench's small message, with a
// fixed date stamp of the same length, and its end-of-data mark.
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

}  // namespace

int main(int argc, char** argv) {
  raw::program = "raw_tls_dialogue";
  const char* ip = "127.0.0.1";
  const char* ca_file = nullptr;
  int port = 25;
  int count = 1000;
  bool pipeline = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--pipeline") == 0) {
      pipeline = true;
      continue;
    }
    if (i + 1 >= argc) return 64;
    if (std::strcmp(argv[i], "--ip") == 0)
      ip = argv[i + 1];
    else if (std::strcmp(argv[i], "--port") == 0)
      port = std::atoi(argv[i + 1]);
    else if (std::strcmp(argv[i], "--count") == 0)
      count = std::atoi(argv[i + 1]);
    else if (std::strcmp(argv[i], "--ca-file") == 0)
      ca_file = argv[i + 1];
    ++i;
  }
  if (ca_file == nullptr) return 64;
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::inet_pton(AF_INET, ip, &peer.sin_addr) != 1) return 64;

  SSL_CTX* context = SSL_CTX_new(TLS_client_method());
  if (context == nullptr || SSL_CTX_load_verify_locations(context, ca_file, nullptr) != 1) Die("CA file");
  SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);

  timespec start{};
  ::clock_gettime(CLOCK_MONOTONIC, &start);
  Session session;
  session.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (session.fd < 0) Die("socket");
  const int no_delay = 1;
  ::setsockopt(session.fd, IPPROTO_TCP, TCP_NODELAY, &no_delay, sizeof no_delay);
  if (::connect(session.fd, reinterpret_cast<sockaddr*>(&peer), sizeof peer) != 0) Die("connect");
  session.Expect(1, "220");
  session.Send("EHLO bench.localhost\r\n");
  session.Expect(1, "250");
  session.Send("STARTTLS\r\n");
  session.Expect(1, "220");
  session.ssl = SSL_new(context);
  SSL_set_fd(session.ssl, session.fd);
  SSL_set_tlsext_host_name(session.ssl, "localhost");
  SSL_set1_host(session.ssl, "localhost");
  if (SSL_connect(session.ssl) != 1) {
    ERR_print_errors_fp(stderr);
    Die("SSL_connect");
  }
  session.Send("EHLO bench.localhost\r\n");
  session.Expect(1, "250");
  // "\0bench\0bench" in base64.
  session.Send("AUTH PLAIN AGJlbmNoAGJlbmNo\r\n");
  session.Expect(1, "235");

  const std::size_t content_size = sizeof kContent - 1 - 3;  // without the end mark, for BDAT
  const std::string flight = "MAIL FROM:<sender@bench.localhost>\r\nRCPT TO:<rcpt@bench.localhost>\r\nBDAT " +
                             std::to_string(content_size) + " LAST\r\n" + std::string(kContent, content_size);
  for (int message = 0; message < count; ++message) {
    if (pipeline) {
      session.Send(flight);
      session.Expect(3, "250");
    } else {
      session.Send("MAIL FROM:<sender@bench.localhost>\r\n");
      session.Expect(1, "250");
      session.Send("RCPT TO:<rcpt@bench.localhost>\r\n");
      session.Expect(1, "250");
      session.Send("DATA\r\n");
      session.Expect(1, "354");
      session.Send(kContent, sizeof kContent - 1);
      session.Expect(1, "250");
    }
  }
  session.Send("QUIT\r\n");
  session.Expect(1, "221");
  SSL_shutdown(session.ssl);
  SSL_free(session.ssl);
  ::close(session.fd);
  SSL_CTX_free(context);
  timespec end{};
  ::clock_gettime(CLOCK_MONOTONIC, &end);
  const double seconds = static_cast<double>(end.tv_sec - start.tv_sec) + (end.tv_nsec - start.tv_nsec) / 1e9;
  std::printf("seconds=%.6f messages=%d per_second=%.1f\n", seconds, count, count / seconds);
  return 0;
}
