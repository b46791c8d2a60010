// The connect of a name with one IPv4 address, by the socket library's two
// ways: the calls a connect made before the library raced the families
// (lookup of the IPv4 address, socket, connect) and the connect by host and
// port that the control makes now (lookup of every family, the order of the
// attempts, and for one address the same blocking connect). Both run against
// a listener of this program on loopback, in interleaved rounds: each round
// times a batch of each, the first way first in even rounds and second in odd
// ones, and every figure is the minimum over the rounds.
//
//   connect_bench NAME [ROUNDS] [BATCH]
//
// NAME must resolve to 127.0.0.1 alone (bench/reach.sh gives it a hosts file
// of its own). Prints the time per connect of each way and their ratio.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <korvex/platform/socket_library.h>

namespace {

using Clock = std::chrono::steady_clock;
using korvex::platform::SocketLibrary;

[[noreturn]] void Die(const char* what, int error) {
  std::fprintf(stderr, "connect_bench: %s failed (%d)\n", what, error);
  std::exit(1);
}

// Accepts and closes every connection until told to stop.
class Listener {
 public:
  Listener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(fd_, 4096) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      Die("listen", errno);
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] {
      while (!stop_) {
        const int peer = ::accept(fd_, nullptr, nullptr);
        if (peer >= 0) ::close(peer);
      }
    });
  }
  ~Listener() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The calls of a connect before the race: the IPv4 address of the name, a
// socket of that family, a connect to it.
void ConnectAsBefore(SocketLibrary& library, const std::string& name, std::uint16_t port) {
  korvex::platform::Ipv4Address address = 0;
  if (!library.GetHostByName(name, address)) Die("GetHostByName", library.LastError());
  const korvex::platform::SocketHandle socket = library.Socket();
  if (socket == korvex::platform::kInvalidSocket) Die("Socket", library.LastError());
  if (library.Connect(socket, address, port, std::chrono::seconds(5)) != 0) Die("Connect", library.LastError());
  library.CloseSocket(socket);
}

// The connect by host and port, as the control makes it.
void ConnectByName(SocketLibrary& library, const std::string& name, std::uint16_t port) {
  korvex::platform::ConnectTarget target;
  target.host = name;
  target.port = port;
  target.limit = std::chrono::seconds(5);
  std::vector<korvex::platform::ConnectAttempt> attempts;
  const korvex::platform::SocketHandle socket = library.ConnectTo(target, &attempts);
  if (socket == korvex::platform::kInvalidSocket) Die("ConnectTo", library.LastError());
  if (attempts.size() != 1 || attempts[0].address != "127.0.0.1") {
    std::fprintf(stderr, "connect_bench: the name must resolve to 127.0.0.1 alone\n");
    std::exit(1);
  }
  library.CloseSocket(socket);
}

template <typename Connect>
double NanosecondsPerConnect(Connect connect, int batch) {
  const auto start = Clock::now();
  for (int i = 0; i < batch; ++i) connect();
  return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / batch;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: connect_bench NAME [ROUNDS] [BATCH]\n");
    return 64;
  }
  const std::string name = argv[1];
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 41;
  const int batch = argc > 3 ? std::atoi(argv[3]) : 200;
  SocketLibrary& library = korvex::platform::SystemSocketLibrary();
  if (const int error = library.Startup(korvex::platform::kWinsockVersion11); error != 0) Die("Startup", error);
  Listener listener;
  const std::uint16_t port = listener.port();
  const auto before = [&] { ConnectAsBefore(library, name, port); };
  const auto now = [&] { ConnectByName(library, name, port); };
  // One batch of each to warm the caches and the listener up.
  NanosecondsPerConnect(before, batch);
  NanosecondsPerConnect(now, batch);
  double best_before = 1e300;
  double best_now = 1e300;
  for (int round = 0; round < rounds; ++round) {
    if (round % 2 == 0) {
      best_before = std::min(best_before, NanosecondsPerConnect(before, batch));
      best_now = std::min(best_now, NanosecondsPerConnect(now, batch));
    } else {
      best_now = std::min(best_now, NanosecondsPerConnect(now, batch));
      best_before = std::min(best_before, NanosecondsPerConnect(before, batch));
    }
  }
  library.Cleanup();
  std::printf("name %s, %d rounds of %d connects each way, best round\n", name.c_str(), rounds, batch);
  std::printf("  lookup of IPv4, socket, connect:  %8.1f us per connect\n", best_before / 1000);
  std::printf("  connect by host and port:         %8.1f us per connect\n", best_now / 1000);
  std::printf("  ratio (by host and port / before): %.3f\n", best_now / best_before);
  return 0;
}
