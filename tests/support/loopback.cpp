/*
 * Opens listening TCP sockets for test servers and runs their accept loop. A caller gets the
 * descriptor and the port from ListenOnLoopback, passes the descriptor to ServeConnections and
 * closes it afterwards, since the loop leaves it open. Connections are served one at a time on the
 * calling thread.
 */
#include "support/loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace korvex::testing {

Listening ListenOnLoopback(const std::string& address, std::uint16_t port, int receive_buffer) {
  Listening listening;
  // An address with a colon is IPv6 (inside a private network namespace).
  const bool v6 = address.find(':') != std::string::npos;
  const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int yes = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  if (v6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &yes, sizeof yes);
  if (receive_buffer > 0) {
    // Set before listening, so that accepted connections start with it.
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  }
  sockaddr_storage socket_address{};
  socklen_t length = 0;
  if (v6) {
    auto& in6 = reinterpret_cast<sockaddr_in6&>(socket_address);
    in6.sin6_family = AF_INET6;
    in6.sin6_port = htons(port);
    ::inet_pton(AF_INET6, address.c_str(), &in6.sin6_addr);
    length = sizeof in6;
  } else {
    auto& in4 = reinterpret_cast<sockaddr_in&>(socket_address);
    in4.sin_family = AF_INET;
    in4.sin_port = htons(port);
    ::inet_pton(AF_INET, address.c_str(), &in4.sin_addr);
    length = sizeof in4;
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&socket_address), length) < 0 || ::listen(fd, 8) < 0) {
    ::close(fd);
    return listening;
  }
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&socket_address), &length);
  // By now getsockname has overwritten the requested port with the bound one, so a request for 0
  // reports the port the kernel picked.
  listening.fd = fd;
  listening.port = ntohs(v6 ? reinterpret_cast<sockaddr_in6&>(socket_address).sin6_port
                            : reinterpret_cast<sockaddr_in&>(socket_address).sin_port);
  return listening;
}

// Lets the kernel pick a free port and closes the socket at once, which leaves the number without
// a listener.
std::uint16_t ClosedPort() {
  const Listening probe = ListenOnLoopback("127.0.0.1", 0);
  ::close(probe.fd);
  return probe.port;
}

void ServeConnections(int listen_fd, int sessions, std::chrono::milliseconds idle_limit,
                      const std::function<void(int served, int fd)>& serve) {
  for (int served = 0; served < sessions; ++served) {
    pollfd entry{listen_fd, POLLIN, 0};
    // The limit starts afresh for each connection and leaves out the time spent in serve; a
    // timeout (0) and an error (-1) both end the loop.
    if (::poll(&entry, 1, PollMs(idle_limit)) <= 0) return;
    const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    serve(served, fd);
  }
}

}  // namespace korvex::testing
