#include "support/loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace korvex::testing {

Listening ListenOnLoopback(const std::string& address, std::uint16_t port, int receive_buffer) {
  Listening listening;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int yes = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  if (receive_buffer > 0) {
    // Set before listening, so that accepted connections start with it.
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  }
  sockaddr_in socket_address{};
  socket_address.sin_family = AF_INET;
  socket_address.sin_port = htons(port);
  ::inet_pton(AF_INET, address.c_str(), &socket_address.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&socket_address), sizeof socket_address) < 0 || ::listen(fd, 8) < 0) {
    ::close(fd);
    return listening;
  }
  socklen_t length = sizeof socket_address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&socket_address), &length);
  listening.fd = fd;
  listening.port = ntohs(socket_address.sin_port);
  return listening;
}

std::uint16_t ClosedPort() {
  const Listening probe = ListenOnLoopback("127.0.0.1", 0);
  ::close(probe.fd);
  return probe.port;
}

void ServeConnections(int listen_fd, int sessions, std::chrono::milliseconds idle_limit,
                      const std::function<void(int served, int fd)>& serve) {
  for (int served = 0; served < sessions; ++served) {
    pollfd entry{listen_fd, POLLIN, 0};
    if (::poll(&entry, 1, PollMs(idle_limit)) <= 0) return;
    const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    serve(served, fd);
  }
}

}  // namespace korvex::testing
