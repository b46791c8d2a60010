#pragma once
// Loopback plumbing that the test servers and tests share.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

namespace korvex::testing {

struct Listening {
  int fd = -1;             // -1 when the address could not be bound
  std::uint16_t port = 0;  // the port bound, when `port` 0 asked for any
};

// A listening TCP socket on `address`:`port` (0: any free port; an address
// with a colon is IPv6, only), with
// SO_REUSEADDR and, when `receive_buffer` is above 0, that receive buffer
// for every connection it accepts.
Listening ListenOnLoopback(const std::string& address, std::uint16_t port, int receive_buffer = 0);

// A loopback port where nothing listens.
std::uint16_t ClosedPort();

// A wait limit as poll takes it, in milliseconds.
inline int PollMs(std::chrono::milliseconds limit) { return static_cast<int>(limit.count()); }

// The accept loop of the test servers: accepts up to `sessions` connections
// on `listen_fd`, one after the other, and hands each to `serve` with its
// number from 0 (`serve` closes the descriptor); stops early when nothing
// connects within `idle_limit`, so that a server never outlives its test.
void ServeConnections(int listen_fd, int sessions, std::chrono::milliseconds idle_limit,
                      const std::function<void(int served, int fd)>& serve);

}  // namespace korvex::testing
