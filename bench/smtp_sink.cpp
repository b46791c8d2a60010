// A loopback SMTP sink for the benchmarks: it speaks just enough SMTP for the
// control, curl, msmtp and Python's smtplib, and only counts what it is sent.
// It has to be much faster than any client it measures: one thread serves
// every connection from one event loop (no thread to start per connection),
// and the content of a message is scanned for the end-of-data mark in large
// receives and never copied or stored. Its EHLO reply lists PIPELINING and
// CHUNKING (BDAT); the replies to the commands of one receive go out in one
// send, with TCP_NODELAY, as a relay that pipelines answers them, so that a
// pipelining client waits once per flight and never for a delayed ACK.
//
//   smtp_sink --address 127.0.0.1 --port 2525 [--idle-exit SECONDS]
//             [--max-seconds SECONDS] [--report FILE] [--ready FILE]
//             [--lock-step]
//
// --lock-step lists neither extension: a client must fall back to waiting for
// every reply.
// Port 0 takes a free port; --ready receives the port once the sink listens.
// Every finished session appends one line to --report:
//   session bytes=<received> data=<content bytes> messages=<count>
// The sink stops by itself after --idle-exit seconds without a connection
// (default 60), ends a connection that is silent that long, stops after
// --max-seconds in any case (default 3600), and on SIGTERM or SIGINT.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
  std::string address = "127.0.0.1";
  int port = 2525;
  int idle_exit_seconds = 60;
  int max_seconds = 3600;
  std::string report_path;
  std::string ready_path;
  bool lock_step = false;
};

volatile sig_atomic_t stop_requested = 0;
FILE* report = nullptr;
bool lock_step = false;

long long NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// Replies are a few bytes into an empty send buffer; only a client that stops
// reading makes one wait, and then not past the limit.
bool SendAll(int fd, std::string_view text, int limit_ms) {
  while (!text.empty()) {
    const ssize_t put = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (put < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
      pollfd entry{fd, POLLOUT, 0};
      if (::poll(&entry, 1, limit_ms) <= 0) return false;
      continue;
    }
    text.remove_prefix(static_cast<std::size_t>(put));
  }
  return true;
}

bool StartsWithCommand(std::string_view line, std::string_view command) {
  if (line.size() < command.size()) return false;
  for (std::size_t i = 0; i < command.size(); ++i) {
    char c = line[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c != command[i]) return false;
  }
  return true;
}

// The end-of-data mark, CR LF "." CR LF, where the first CR LF may be the one
// that ended the DATA command itself (an empty message).
constexpr std::string_view kEndMark = "\r\n.\r\n";

// The first end-of-data mark that lies wholly inside `text`. It looks for the
// "." alone: base64 holds none, so the scan runs at memchr's speed, where a
// general substring search was half of the sink's time.
std::size_t FindEndMark(std::string_view text) {
  if (text.size() < kEndMark.size()) return std::string_view::npos;
  const char* const begin = text.data();
  const char* const end = begin + text.size();
  const char* dot = begin + 2;
  while (dot + 2 < end) {
    dot = static_cast<const char*>(std::memchr(dot, '.', static_cast<std::size_t>(end - 2 - dot)));
    if (dot == nullptr) return std::string_view::npos;
    if (dot[-2] == '\r' && dot[-1] == '\n' && dot[1] == '\r' && dot[2] == '\n') {
      return static_cast<std::size_t>(dot - 2 - begin);
    }
    ++dot;
  }
  return std::string_view::npos;
}

class Session {
 public:
  Session(int fd, int limit_ms) : fd_(fd), limit_ms_(limit_ms), last_activity_ns_(NowNs()) {}
  ~Session() { ::close(fd_); }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  bool Greet() { return Reply("220 sink ready\r\n") && Flush(); }

  // One receive into the loop's buffer; false when the session is over.
  bool OnReadable(std::vector<char>& buffer) {
    const ssize_t got = ::recv(fd_, buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (got < 0) return errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK;
    if (got == 0) return false;
    last_activity_ns_ = NowNs();
    received_ += static_cast<unsigned long long>(got);
    std::string_view chunk(buffer.data(), static_cast<std::size_t>(got));
    bool going_on = true;
    while (going_on && !chunk.empty()) {
      going_on = bdat_remaining_ > 0 ? AbsorbChunk(chunk) : in_data_ ? AbsorbData(chunk) : Command(chunk);
    }
    // The replies to everything this receive brought, in one send.
    return Flush() && going_on;
  }

  long long last_activity_ns() const { return last_activity_ns_; }

  void Report() const {
    if (report == nullptr) return;
    std::fprintf(report, "session bytes=%llu data=%llu messages=%llu\n", received_, data_bytes_, messages_);
    std::fflush(report);
  }

 private:
  bool Reply(std::string_view text) {
    replies_.append(text);
    return true;
  }
  bool Flush() {
    const bool sent = SendAll(fd_, replies_, limit_ms_);
    replies_.clear();
    return sent;
  }

  // Consumes the bytes of a BDAT chunk; its reply follows the last byte.
  bool AbsorbChunk(std::string_view& chunk) {
    const std::size_t taken = static_cast<std::size_t>(std::min<unsigned long long>(bdat_remaining_, chunk.size()));
    bdat_remaining_ -= taken;
    message_bytes_ += taken;
    chunk.remove_prefix(taken);
    if (bdat_remaining_ > 0) return true;
    if (bdat_last_) {
      data_bytes_ += message_bytes_;
      message_bytes_ = 0;
      ++messages_;
    }
    return Reply("250 ok\r\n");
  }

  // Consumes content up to and including the end-of-data mark, leaving in
  // `chunk` what follows it (pipelined commands); false when the reply fails.
  bool AbsorbData(std::string_view& chunk) {
    std::size_t end = std::string_view::npos;  // offset in chunk just past the mark
    // A mark that straddles the previous receive and this one.
    if (tail_size_ > 0) {
      char joined[8];
      std::memcpy(joined, tail_, tail_size_);
      const std::size_t head = std::min<std::size_t>(chunk.size(), 4);
      std::memcpy(joined + tail_size_, chunk.data(), head);
      const std::string_view window(joined, tail_size_ + head);
      const std::size_t at = window.find(kEndMark);
      if (at != std::string_view::npos && at < tail_size_) end = at + kEndMark.size() - tail_size_;
    }
    if (end == std::string_view::npos) {
      const std::size_t at = FindEndMark(chunk);
      if (at != std::string_view::npos) end = at + kEndMark.size();
    }
    if (end == std::string_view::npos) {
      message_bytes_ += chunk.size();
      KeepTail(chunk);
      chunk = {};
      return true;
    }
    // The mark's last three bytes, "." CR LF, are not content; its CR LF ends
    // the last content line (or the DATA line, for an empty message).
    message_bytes_ += end;
    data_bytes_ += message_bytes_ - 3;
    message_bytes_ = 0;
    ++messages_;
    in_data_ = false;
    tail_size_ = 0;
    chunk.remove_prefix(end);
    return Reply("250 ok\r\n");
  }

  void KeepTail(std::string_view chunk) {
    char joined[8];
    std::memcpy(joined, tail_, tail_size_);
    const std::size_t head = std::min<std::size_t>(chunk.size(), 4);
    std::memcpy(joined + tail_size_, chunk.data() + chunk.size() - head, head);
    const std::size_t total = tail_size_ + head;
    const std::size_t keep = std::min<std::size_t>(total, 4);
    std::memmove(tail_, joined + total - keep, keep);
    tail_size_ = keep;
  }

  // Takes the first command line in `chunk`; false when the session is over.
  bool Command(std::string_view& chunk) {
    const std::size_t line_end = chunk.find('\n');
    if (line_end == std::string_view::npos) {
      line_.append(chunk);
      chunk = {};
      // A client that sends a line without end is no SMTP client.
      return line_.size() < 64 * 1024;
    }
    line_.append(chunk.substr(0, line_end + 1));
    chunk.remove_prefix(line_end + 1);
    const std::string line = std::move(line_);
    line_.clear();

    if (StartsWithCommand(line, "EHLO")) {
      return Reply(lock_step ? "250-sink\r\n250-8BITMIME\r\n250 SIZE 0\r\n"
                             : "250-sink\r\n250-PIPELINING\r\n250-CHUNKING\r\n250-8BITMIME\r\n250 SIZE 0\r\n");
    }
    if (!lock_step && StartsWithCommand(line, "BDAT ")) {
      // "BDAT <size>" or "BDAT <size> LAST"; a chunk of size 0 is answered at once.
      char* end = nullptr;
      bdat_remaining_ = std::strtoull(line.c_str() + 5, &end, 10);
      bdat_last_ = StartsWithCommand(std::string_view(end).substr(std::min<std::size_t>(1, std::strlen(end))), "LAST");
      if (bdat_remaining_ > 0) return true;
      std::string_view none;
      return AbsorbChunk(none);
    }
    if (StartsWithCommand(line, "DATA")) {
      in_data_ = true;
      // The CR LF of the DATA line may begin the end-of-data mark.
      std::memcpy(tail_, "\r\n", 2);
      tail_size_ = 2;
      return Reply("354 go ahead\r\n");
    }
    if (StartsWithCommand(line, "QUIT")) {
      Reply("221 bye\r\n");
      return false;
    }
    return Reply("250 ok\r\n");
  }

  int fd_;
  int limit_ms_;
  long long last_activity_ns_;
  std::string line_;
  std::string replies_;  // gathered until the receive that asked for them is done
  bool in_data_ = false;
  unsigned long long bdat_remaining_ = 0;
  bool bdat_last_ = false;
  char tail_[4] = {};
  std::size_t tail_size_ = 0;
  unsigned long long received_ = 0;
  unsigned long long message_bytes_ = 0;  // of the message in progress
  unsigned long long data_bytes_ = 0;
  unsigned long long messages_ = 0;
};

void OnSignal(int) { stop_requested = 1; }

bool ParseOptions(int argc, char** argv, Options& options) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--lock-step") {
      options.lock_step = true;
      continue;
    }
    if (i + 1 >= argc) return false;
    const char* value = argv[++i];
    if (arg == "--address")
      options.address = value;
    else if (arg == "--port")
      options.port = std::atoi(value);
    else if (arg == "--idle-exit")
      options.idle_exit_seconds = std::atoi(value);
    else if (arg == "--max-seconds")
      options.max_seconds = std::atoi(value);
    else if (arg == "--report")
      options.report_path = value;
    else if (arg == "--ready")
      options.ready_path = value;
    else
      return false;
  }
  return options.idle_exit_seconds > 0 && options.max_seconds > 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!ParseOptions(argc, argv, options)) {
    std::fprintf(stderr,
                 "usage: smtp_sink --address A --port P [--idle-exit S] [--max-seconds S]"
                 " [--report FILE] [--ready FILE] [--lock-step]\n");
    return 64;
  }
  lock_step = options.lock_step;
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(static_cast<std::uint16_t>(options.port));
  if (::inet_pton(AF_INET, options.address.c_str(), &local.sin_addr) != 1 ||
      (ntohl(local.sin_addr.s_addr) >> 24) != 127) {
    std::fprintf(stderr, "smtp_sink: %s is no loopback address\n", options.address.c_str());
    return 64;
  }
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  const int yes = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      ::listen(listener, 128) != 0) {
    std::fprintf(stderr, "smtp_sink: cannot listen on %s:%d: %s\n", options.address.c_str(), options.port,
                 std::strerror(errno));
    return 1;
  }
  socklen_t length = sizeof local;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&local), &length);

  if (!options.report_path.empty()) {
    report = std::fopen(options.report_path.c_str(), "a");
    if (report == nullptr) {
      std::fprintf(stderr, "smtp_sink: cannot open %s\n", options.report_path.c_str());
      return 1;
    }
  }
  struct sigaction action {};
  action.sa_handler = OnSignal;
  ::sigaction(SIGTERM, &action, nullptr);
  ::sigaction(SIGINT, &action, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  const int loop = ::epoll_create1(EPOLL_CLOEXEC);
  epoll_event listen_event{};
  listen_event.events = EPOLLIN;
  listen_event.data.fd = listener;
  if (loop < 0 || ::epoll_ctl(loop, EPOLL_CTL_ADD, listener, &listen_event) != 0) return 1;

  if (!options.ready_path.empty()) {
    const std::string temporary = options.ready_path + ".part";
    FILE* ready = std::fopen(temporary.c_str(), "w");
    if (ready == nullptr) return 1;
    std::fprintf(ready, "%d\n", ntohs(local.sin_port));
    std::fclose(ready);
    std::rename(temporary.c_str(), options.ready_path.c_str());
  }

  const long long idle_ns = static_cast<long long>(options.idle_exit_seconds) * 1000000000LL;
  const long long started = NowNs();
  long long last_activity = started;
  std::map<int, std::unique_ptr<Session>> sessions;
  std::vector<char> buffer(1 << 20);
  auto end_session = [&](int fd) {
    const auto found = sessions.find(fd);
    if (found == sessions.end()) return;
    ::epoll_ctl(loop, EPOLL_CTL_DEL, fd, nullptr);
    found->second->Report();
    sessions.erase(found);  // closes the connection
    last_activity = NowNs();
  };

  while (stop_requested == 0) {
    epoll_event events[64];
    const int ready = ::epoll_wait(loop, events, 64, 200);
    const long long now = NowNs();
    if (now - started > static_cast<long long>(options.max_seconds) * 1000000000LL) break;
    for (int i = 0; i < ready; ++i) {
      const int fd = events[i].data.fd;
      if (fd == listener) {
        const int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (client < 0) continue;
        const int no_delay = 1;
        ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &no_delay, sizeof no_delay);
        last_activity = now;
        auto session = std::make_unique<Session>(client, options.idle_exit_seconds * 1000);
        epoll_event client_event{};
        client_event.events = EPOLLIN;
        client_event.data.fd = client;
        if (::epoll_ctl(loop, EPOLL_CTL_ADD, client, &client_event) != 0) continue;
        Session& added = *sessions.emplace(client, std::move(session)).first->second;
        if (!added.Greet()) end_session(client);
        continue;
      }
      const auto found = sessions.find(fd);
      if (found != sessions.end() && !found->second->OnReadable(buffer)) end_session(fd);
    }
    // A client that stalls cannot keep the sink alive past its idle limit.
    std::vector<int> stalled;
    for (const auto& [fd, session] : sessions) {
      if (now - session->last_activity_ns() > idle_ns) stalled.push_back(fd);
    }
    for (const int fd : stalled) end_session(fd);
    if (sessions.empty() && now - last_activity > idle_ns) break;
  }
  for (const auto& [fd, session] : sessions) session->Report();
  sessions.clear();
  ::close(loop);
  ::close(listener);
  if (report != nullptr) std::fclose(report);
  return 0;
}
