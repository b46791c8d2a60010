// The listening socket on Windows. Every listener and every connection holds
// a start-up of Windows Sockets of its own, which the system counts, so that
// either can outlive the other.

#include <winsock2.h>

#include "korvex/demo/tcp_listener.h"

namespace korvex::cli {
namespace {

SOCKET ToSocket(SocketHandle handle) { return static_cast<SOCKET>(handle); }

// Each success has to be matched by one WSACleanup. Open and Accept take a start-up, and the
// object they return gives it back in its destructor.
bool Startup() {
  WSADATA data;
  return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
}

// 1 ready, 0 when the limit ran out, -1 on failure.
int WaitReadable(SOCKET socket, WaitLimit limit) {
  fd_set ready;
  FD_ZERO(&ready);
  FD_SET(socket, &ready);
  timeval timeout{};
  // select wants seconds and microseconds: a limit of 1500 ms becomes 1 second and 500000
  // microseconds.
  timeout.tv_sec = static_cast<long>(limit.count() / 1000);
  timeout.tv_usec = static_cast<long>(limit.count() % 1000) * 1000;
  // A limit of zero or less passes no timeout, and select then waits without end. Windows ignores
  // the first argument.
  const int count = ::select(0, &ready, nullptr, nullptr, limit.count() > 0 ? &timeout : nullptr);
  if (count == SOCKET_ERROR) return -1;
  return count == 0 ? 0 : 1;
}

}  // namespace

// The socket is closed first, because the last WSACleanup ends Windows Sockets for the whole
// process.
TcpConnection::~TcpConnection() {
  ::closesocket(ToSocket(handle_));
  ::WSACleanup();
}

int TcpConnection::Receive(char* buffer, int length, WaitLimit limit) {
  const int ready = WaitReadable(ToSocket(handle_), limit);
  if (ready == 0) return kTimedOut;
  if (ready < 0) return -1;
  const int count = ::recv(ToSocket(handle_), buffer, length, 0);
  return count == SOCKET_ERROR ? -1 : count;
}

bool TcpConnection::SendAll(std::string_view bytes) {
  while (!bytes.empty()) {
    // send may take only part of the bytes, so the loop offers the rest again: 4096 taken of 5000
    // leave 904.
    const int count = ::send(ToSocket(handle_), bytes.data(), static_cast<int>(bytes.size()), 0);
    if (count == SOCKET_ERROR || count == 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(count));
  }
  return true;
}

std::unique_ptr<TcpListener> TcpListener::Open(const std::string& address, std::uint16_t port, OpenError* error) {
  const auto fail = [error](OpenError reason) {
    if (error != nullptr) *error = reason;
    return nullptr;
  };
  // From here on each return without a listener calls WSACleanup first, to balance this start-up.
  if (!Startup()) return fail(OpenError::kOther);
  sockaddr_in socket_address{};
  socket_address.sin_family = AF_INET;
  socket_address.sin_port = ::htons(port);
  socket_address.sin_addr.s_addr = ::inet_addr(address.c_str());
  const SOCKET socket = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  // inet_addr gives INADDR_NONE for text that is no IPv4 address. The socket has been opened by
  // then, so a bad address has to close it as well.
  if (socket_address.sin_addr.s_addr == INADDR_NONE || socket == INVALID_SOCKET) {
    if (socket != INVALID_SOCKET) ::closesocket(socket);
    ::WSACleanup();
    return fail(OpenError::kOther);
  }
  // Windows lets SO_REUSEADDR take a port that another server holds; keep
  // the port to this listener alone instead.
  const BOOL exclusive = TRUE;
  ::setsockopt(socket, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive), sizeof exclusive);
  if (::bind(socket, reinterpret_cast<sockaddr*>(&socket_address), sizeof socket_address) == SOCKET_ERROR ||
      ::listen(socket, 4) == SOCKET_ERROR) {
    // Fetched before the two clean-up calls, which may replace the last error.
    const int bind_error = ::WSAGetLastError();
    ::closesocket(socket);
    ::WSACleanup();
    if (bind_error == WSAEACCES) return fail(OpenError::kAccessDenied);
    if (bind_error == WSAEADDRINUSE) return fail(OpenError::kAddressInUse);
    if (bind_error == WSAEADDRNOTAVAIL) return fail(OpenError::kAddressNotAvailable);
    return fail(OpenError::kOther);
  }
  // With port 0 the system chose the port; getsockname reads it back so that port() can report it.
  int length = sizeof socket_address;
  ::getsockname(socket, reinterpret_cast<sockaddr*>(&socket_address), &length);
  if (error != nullptr) *error = OpenError::kNone;
  return std::make_unique<TcpListener>(static_cast<SocketHandle>(socket), ::ntohs(socket_address.sin_port));
}

TcpListener::~TcpListener() {
  ::closesocket(ToSocket(handle_));
  ::WSACleanup();
}

std::unique_ptr<TcpConnection> TcpListener::Accept(WaitLimit limit) {
  if (WaitReadable(ToSocket(handle_), limit) <= 0) return nullptr;
  const SOCKET socket = ::accept(ToSocket(handle_), nullptr, nullptr);
  // The start-up for the connection is taken only after a successful accept, as the || stops at an
  // invalid socket. If the start-up itself fails, the accepted socket is still open and is closed
  // here.
  if (socket == INVALID_SOCKET || !Startup()) {
    if (socket != INVALID_SOCKET) ::closesocket(socket);
    return nullptr;
  }
  return std::make_unique<TcpConnection>(static_cast<SocketHandle>(socket));
}

}  // namespace korvex::cli
