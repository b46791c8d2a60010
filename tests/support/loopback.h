#pragma once
// Loopback plumbing that the test servers and tests share.

#include <chrono>
#include <cstdint>
#include <string>

namespace korvex::testing {

struct Listening {
  int fd = -1;             // -1 when the address could not be bound
  std::uint16_t port = 0;  // the port bound, when `port` 0 asked for any
};

// A listening TCP socket on `address`:`port` (0: any free port), with
// SO_REUSEADDR and, when `receive_buffer` is above 0, that receive buffer
// for every connection it accepts.
Listening ListenOnLoopback(const std::string& address, std::uint16_t port, int receive_buffer = 0);

// A loopback port where nothing listens.
std::uint16_t ClosedPort();

}  // namespace korvex::testing
