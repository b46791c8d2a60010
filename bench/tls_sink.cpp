// A loopback SMTP sink with STARTTLS for the TLS benchmark: it takes EHLO,
// STARTTLS (OpenSSL, the certificate and key given), any AUTH, and counts the
// content of each message without storing it. After STARTTLS its EHLO reply
// lists PIPELINING and CHUNKING (BDAT). The replies to the commands that one
// read brought go out in one write, and the socket has TCP_NODELAY: a sink
// that answers in small writes under Nagle's rule waits for the client's
// delayed ACK (about 40 ms in every session), which hides the client's cost.
// One session at a time; it stops after --sessions sessions, after
// --idle-exit seconds without one, or when a client is silent that long.
//
//   tls_sink --port 0 --cert FILE --key FILE [--sessions N] [--idle-exit S]
//            [--ready FILE] [--report FILE]

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

struct Options {
  int port = 0;
  std::string cert;
  std::string key;
  int sessions = 1000;
  int idle_exit_seconds = 60;
  std::string ready_path;
  std::string report_path;
};

// The plain part of a session and, after STARTTLS, the encrypted one.
class Channel {
 public:
  explicit Channel(int fd) : fd_(fd) {}
  ~Channel() {
    if (ssl_ != nullptr) SSL_free(ssl_);
  }
  bool StartTls(SSL_CTX* ctx) {
    ssl_ = SSL_new(ctx);
    SSL_set_fd(ssl_, fd_);
    return SSL_accept(ssl_) == 1;
  }
  long Read(char* buffer, int size) {
    return ssl_ != nullptr ? SSL_read(ssl_, buffer, size) : ::recv(fd_, buffer, static_cast<std::size_t>(size), 0);
  }
  // Gathered until Flush, which every read and the handshake come after.
  bool Write(std::string_view text) {
    out_.append(text);
    return true;
  }
  bool Flush() {
    if (out_.empty()) return true;
    const std::string text = std::move(out_);
    out_.clear();
    if (ssl_ != nullptr)
      return SSL_write(ssl_, text.data(), static_cast<int>(text.size())) == static_cast<int>(text.size());
    return ::send(fd_, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
  }
  long FlushAndRead(char* buffer, int size) { return Flush() ? Read(buffer, size) : -1; }

 private:
  int fd_;
  SSL* ssl_ = nullptr;
  std::string out_;
};

bool IsCommand(std::string_view line, std::string_view command) {
  if (line.size() < command.size()) return false;
  for (std::size_t i = 0; i < command.size(); ++i) {
    char c = line[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c != command[i]) return false;
  }
  return true;
}

// Serves one session; the content bytes counted.
unsigned long long Serve(int fd, SSL_CTX* ctx) {
  Channel channel(fd);
  std::vector<char> buffer(256 * 1024);
  std::string pending;
  unsigned long long content = 0;
  if (!channel.Write("220 tls sink ready\r\n")) return 0;
  bool in_data = false;
  bool tls = false;
  unsigned long long bdat_remaining = 0;
  bool awaiting_credentials = false;  // "AUTH PLAIN" without its initial response
  std::string tail;                   // the last bytes of the content, for a mark split over reads
  for (;;) {
    if (bdat_remaining > 0) {
      if (pending.empty()) {
        const long got = channel.FlushAndRead(buffer.data(), static_cast<int>(buffer.size()));
        if (got <= 0) return content;
        pending.assign(buffer.data(), static_cast<std::size_t>(got));
      }
      const std::size_t taken = static_cast<std::size_t>(std::min<unsigned long long>(bdat_remaining, pending.size()));
      pending.erase(0, taken);
      content += taken;
      bdat_remaining -= taken;
      if (bdat_remaining == 0) channel.Write("250 2.0.0 counted\r\n");
      continue;
    }
    if (in_data) {
      const long got = channel.FlushAndRead(buffer.data(), static_cast<int>(buffer.size()));
      if (got <= 0) return content;
      std::string_view chunk(buffer.data(), static_cast<std::size_t>(got));
      std::string joined = tail + std::string(chunk.substr(0, std::min<std::size_t>(chunk.size(), 8)));
      std::size_t mark = joined.find("\r\n.\r\n");
      std::size_t mark_end = std::string::npos;
      if (mark != std::string::npos) {
        mark_end = mark + 5 - tail.size();
      } else {
        const std::size_t at = chunk.find("\r\n.\r\n");
        if (at != std::string_view::npos) mark_end = at + 5;
      }
      if (mark_end == std::string::npos) {
        content += chunk.size();
        tail = std::string(chunk.substr(chunk.size() > 4 ? chunk.size() - 4 : 0));
        continue;
      }
      content += mark_end;
      in_data = false;
      tail.clear();
      pending = std::string(chunk.substr(mark_end));
      if (!channel.Write("250 2.0.0 counted\r\n")) return content;
      continue;
    }
    const std::size_t end = pending.find('\n');
    if (end == std::string::npos) {
      const long got = channel.FlushAndRead(buffer.data(), static_cast<int>(buffer.size()));
      if (got <= 0) return content;
      pending.append(buffer.data(), static_cast<std::size_t>(got));
      continue;
    }
    const std::string line = pending.substr(0, end + 1);
    pending.erase(0, end + 1);
    if (awaiting_credentials) {
      awaiting_credentials = false;
      channel.Write("235 2.7.0 ok\r\n");
    } else if (IsCommand(line, "EHLO")) {
      channel.Write(tls ? "250-tls sink\r\n250-PIPELINING\r\n250-CHUNKING\r\n250-AUTH PLAIN LOGIN\r\n250 8BITMIME\r\n"
                        : "250-tls sink\r\n250-STARTTLS\r\n250-AUTH PLAIN LOGIN\r\n250 8BITMIME\r\n");
    } else if (IsCommand(line, "STARTTLS")) {
      channel.Write("220 2.0.0 go ahead\r\n");
      if (!channel.Flush() || !channel.StartTls(ctx)) return content;
      tls = true;
      pending.clear();
    } else if (tls && IsCommand(line, "BDAT ")) {
      bdat_remaining = std::strtoull(line.c_str() + 5, nullptr, 10);
      if (bdat_remaining == 0) channel.Write("250 2.0.0 counted\r\n");
    } else if (IsCommand(line, "AUTH")) {
      // Any credentials do; without an initial response they are asked for.
      const bool initial = line.find(' ', 5) != std::string::npos && line.find(' ', 5) + 3 < line.size();
      awaiting_credentials = !initial;
      channel.Write(initial ? "235 2.7.0 ok\r\n" : "334 \r\n");
    } else if (IsCommand(line, "DATA")) {
      channel.Write("354 go ahead\r\n");
      in_data = true;
      tail = "\r\n";
      if (!pending.empty()) {
        // Content that came with the command: rare, counted as it is.
        content += pending.size();
        pending.clear();
      }
    } else if (IsCommand(line, "QUIT")) {
      channel.Write("221 2.0.0 bye\r\n");
      channel.Flush();
      return content;
    } else {
      channel.Write("250 2.0.0 ok\r\n");
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view arg = argv[i];
    const char* value = argv[i + 1];
    if (arg == "--port")
      options.port = std::atoi(value);
    else if (arg == "--cert")
      options.cert = value;
    else if (arg == "--key")
      options.key = value;
    else if (arg == "--sessions")
      options.sessions = std::atoi(value);
    else if (arg == "--idle-exit")
      options.idle_exit_seconds = std::atoi(value);
    else if (arg == "--ready")
      options.ready_path = value;
    else if (arg == "--report")
      options.report_path = value;
  }
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  if (SSL_CTX_use_certificate_chain_file(ctx, options.cert.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx, options.key.c_str(), SSL_FILETYPE_PEM) != 1) {
    std::fprintf(stderr, "tls_sink: cannot load %s and %s\n", options.cert.c_str(), options.key.c_str());
    return 1;
  }
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  const int yes = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(options.port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener, 4) != 0) {
    std::perror("tls_sink: bind");
    return 1;
  }
  socklen_t length = sizeof address;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  timeval idle{options.idle_exit_seconds, 0};
  ::setsockopt(listener, SOL_SOCKET, SO_RCVTIMEO, &idle, sizeof idle);
  if (!options.ready_path.empty()) {
    FILE* ready = std::fopen(options.ready_path.c_str(), "w");
    if (ready != nullptr) {
      std::fprintf(ready, "%d\n", ntohs(address.sin_port));
      std::fclose(ready);
    }
  }
  for (int served = 0; served < options.sessions; ++served) {
    const int fd = ::accept(listener, nullptr, nullptr);
    if (fd < 0) break;  // idle for too long
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &idle, sizeof idle);
    const int no_delay = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &no_delay, sizeof no_delay);
    const unsigned long long content = Serve(fd, ctx);
    ::close(fd);
    if (!options.report_path.empty()) {
      FILE* report = std::fopen(options.report_path.c_str(), "a");
      if (report != nullptr) {
        std::fprintf(report, "session data=%llu\n", content);
        std::fclose(report);
      }
    }
  }
  ::close(listener);
  SSL_CTX_free(ctx);
  return 0;
}
