#pragma once
// The order in which a connect tries the addresses of a name, and the race
// between them (Happy Eyeballs, RFC 8305), apart from the system calls that
// each platform's socket library supplies.

#include <array>
#include <cstddef>
#include <span>
#include <string>
#include <vector>

#include <korvex/platform/socket_library.h>

namespace korvex::platform {

// One address of the relay, as the system's socket address record holds it.
struct ResolvedAddress {
  AddressFamily family = AddressFamily::kIpv4;  // kIpv4 or kIpv6
  alignas(8) std::array<unsigned char, 32> record{};
  std::size_t length = 0;
  std::string text;  // as ErrorText names it
};

// The addresses of an answer in the order of the attempts: duplicates
// dropped, the first IPv6 address first and the families alternating from
// there (RFC 8305, section 4), each family in the order of the answer. An
// answer without IPv6 addresses keeps its first address only: IPv4 names
// connect as they always have, to that address alone.
std::vector<ResolvedAddress> ConnectOrder(std::vector<ResolvedAddress> answer);

// The system calls of one race.
class ConnectAttempts {
 public:
  virtual ~ConnectAttempts() = default;
  // Starts a connect to `address` on a new non-blocking socket, stored in
  // `socket`: 0 while it is under way (`connected` true when it is made
  // already), else the Windows Sockets error, the socket already closed.
  virtual int Begin(const ResolvedAddress& address, SocketHandle& socket, bool& connected) = 0;
  // Waits up to `limit` (zero: no limit) for the connect of one of `sockets`
  // to end: its index with its result in `error` (0 connected); -1 when none
  // ended in time; -2 when the wait itself failed, with its error.
  virtual int AwaitAny(std::span<const SocketHandle> sockets, WaitLimit limit, int& error) = 0;
  // Closes the socket of an attempt that lost or was cut off.
  virtual void Abort(SocketHandle socket) = 0;
};

struct RaceResult {
  SocketHandle socket = kInvalidSocket;  // connected, still non-blocking
  int error = 0;                         // when none connected
};

// Runs the attempts: the next starts `stagger` after the one before, or at
// once when every attempt under way has failed; the first connection made
// wins and the others are closed. `limit` (zero: none) bounds the whole
// race, which then fails with WSAETIMEDOUT; otherwise, when every attempt
// failed, with the error of the last to fail.
RaceResult RaceConnects(std::span<const ResolvedAddress> addresses, WaitLimit limit, WaitLimit stagger,
                        ConnectAttempts& system, std::vector<ConnectAttempt>* attempts);

}  // namespace korvex::platform
