#pragma once
// A listening TCP socket on one IPv4 address, for a host that runs a small
// server of its own (the command-line host's capture relay). The control
// never uses it: it only ever connects, through the socket library.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <korvex/platform/socket_library.h>

namespace korvex::cli {

using platform::kInvalidSocket;
using platform::SocketHandle;
using platform::WaitLimit;

class TcpConnection {
 public:
  explicit TcpConnection(SocketHandle handle) : handle_(handle) {}
  ~TcpConnection();
  TcpConnection(const TcpConnection&) = delete;
  TcpConnection& operator=(const TcpConnection&) = delete;

  static constexpr int kTimedOut = -2;
  // One receive: the count received, 0 when the peer has closed, -1 on
  // failure, kTimedOut when `limit` runs out first.
  int Receive(char* buffer, int length, WaitLimit limit);
  // Writes every byte; false when the peer has gone.
  bool SendAll(std::string_view bytes);

 private:
  SocketHandle handle_;
};

class TcpListener {
 public:
  enum class OpenError { kNone, kAccessDenied, kAddressInUse, kAddressNotAvailable, kOther };

  // Listens on `address` (dotted IPv4) and `port` (0: any free port).
  // Nothing, with the reason in `*error`, when the address cannot be bound;
  // binding a port below 1024 needs privileges on most systems.
  static std::unique_ptr<TcpListener> Open(const std::string& address, std::uint16_t port, OpenError* error);

  explicit TcpListener(SocketHandle handle, std::uint16_t port) : handle_(handle), port_(port) {}
  ~TcpListener();
  TcpListener(const TcpListener&) = delete;
  TcpListener& operator=(const TcpListener&) = delete;

  std::uint16_t port() const { return port_; }
  // The next connection, or nothing when `limit` runs out or accepting fails.
  std::unique_ptr<TcpConnection> Accept(WaitLimit limit);

 private:
  SocketHandle handle_;
  std::uint16_t port_;
};

}  // namespace korvex::cli
