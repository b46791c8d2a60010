/*
 * Implements the listener and its connections on POSIX sockets. Open binds and listens, Accept
 * wraps each new descriptor in a TcpConnection, and either object closes its own descriptor when
 * destroyed. Accept and Receive wait through one helper built on poll, while SendAll has no time
 * limit.
 */
#include "korvex/demo/tcp_listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace korvex::cli {
namespace {

int Fd(SocketHandle handle) { return static_cast<int>(handle); }

// 1 ready, 0 when the limit ran out, -1 on failure; EINTR does not count.
int WaitReadable(int fd, WaitLimit limit) {
  // A limit of zero or less becomes -1, which poll takes as waiting without end; a limit too large
  // for an int is cut to the largest one.
  const int timeout =
      limit.count() <= 0 ? -1 : (limit.count() > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(limit.count()));
  pollfd entry{fd, POLLIN, 0};
  for (;;) {
    const int ready = ::poll(&entry, 1, timeout);
    if (ready < 0 && errno == EINTR) continue;
    return ready;
  }
}

}  // namespace

TcpConnection::~TcpConnection() { ::close(Fd(handle_)); }

int TcpConnection::Receive(char* buffer, int length, WaitLimit limit) {
  const int ready = WaitReadable(Fd(handle_), limit);
  if (ready == 0) return kTimedOut;
  if (ready < 0) return -1;
  for (;;) {
    const ssize_t count = ::recv(Fd(handle_), buffer, static_cast<std::size_t>(length), 0);
    if (count < 0 && errno == EINTR) continue;
    return count < 0 ? -1 : static_cast<int>(count);
  }
}

bool TcpConnection::SendAll(std::string_view bytes) {
  while (!bytes.empty()) {
    // send may take fewer bytes than offered, so the loop goes on with the rest: 60 taken of 100
    // leave 40. MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE,
    // which by default ends the process.
    const ssize_t count = ::send(Fd(handle_), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(count));
  }
  return true;
}

std::unique_ptr<TcpListener> TcpListener::Open(const std::string& address, std::uint16_t port, OpenError* error) {
  const auto fail = [error](OpenError reason) {
    if (error != nullptr) *error = reason;
    return nullptr;
  };
  sockaddr_in socket_address{};
  socket_address.sin_family = AF_INET;
  socket_address.sin_port = htons(port);
  // Accepts dotted IPv4 only; a host name fails here, before there is a descriptor to close.
  if (::inet_pton(AF_INET, address.c_str(), &socket_address.sin_addr) != 1) return fail(OpenError::kOther);

  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(OpenError::kOther);
  // A relay that ran a moment ago leaves its connection in TIME_WAIT.
  const int yes = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&socket_address), sizeof socket_address) < 0 || ::listen(fd, 4) < 0) {
    // Saved at once, because close may change errno.
    const int bind_error = errno;
    ::close(fd);
    if (bind_error == EACCES || bind_error == EPERM) return fail(OpenError::kAccessDenied);
    if (bind_error == EADDRINUSE) return fail(OpenError::kAddressInUse);
    if (bind_error == EADDRNOTAVAIL) return fail(OpenError::kAddressNotAvailable);
    return fail(OpenError::kOther);
  }
  // For port 0 the system has picked the port; getsockname writes it into the address, from which
  // the listener learns its real number.
  socklen_t length = sizeof socket_address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&socket_address), &length);
  if (error != nullptr) *error = OpenError::kNone;
  return std::make_unique<TcpListener>(fd, ntohs(socket_address.sin_port));
}

TcpListener::~TcpListener() { ::close(Fd(handle_)); }

std::unique_ptr<TcpConnection> TcpListener::Accept(WaitLimit limit) {
  // A timeout and a failure both give a null result and are not told apart.
  if (WaitReadable(Fd(handle_), limit) <= 0) return nullptr;
  const int fd = ::accept4(Fd(handle_), nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return nullptr;
  return std::make_unique<TcpConnection>(fd);
}

}  // namespace korvex::cli
