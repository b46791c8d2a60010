#pragma once
// The private network of the reach tests: the test program moves into a
// network and mount namespace of its own before any test runs, with
// addresses of its own on lo, its own hosts file (and "hosts: files", so
// that a missing name fails at once) and firewall rules that swallow or
// refuse what some addresses are sent. Nothing outside the process sees any
// of it, and all of it ends with the process.

#include <cstdint>
#include <string>

namespace korvex::testing {

// Names of the hosts file, and the addresses behind them.
inline constexpr const char* kDualName = "dual.test";            // 2001:db8::30 and 192.0.2.30, both listening
inline constexpr const char* kDualV6 = "2001:db8::30";
inline constexpr const char* kDualV4 = "192.0.2.30";
inline constexpr const char* kV6OnlyName = "v6only.test";        // ::1 alone
inline constexpr const char* kV4OnlyName = "v4only.test";        // 192.0.2.40 alone
inline constexpr const char* kV4Only = "192.0.2.40";
inline constexpr const char* kBlackHoleName = "blackhole.test";  // 2001:db8::25 swallowed, 192.0.2.25 answers
inline constexpr const char* kBlackHoleV6 = "2001:db8::25";
inline constexpr const char* kBlackHoleV4 = "192.0.2.25";
inline constexpr const char* kFailingName = "failing.test";      // 2001:db8::65 refused, 127.0.0.65 unreachable
inline constexpr const char* kUnknownName = "unknown.test";      // in no file

// Empty when the process now lives in its private network, else why not.
const std::string& PrivateNetworkError();
// Enters the private network (once, before any thread starts).
void EnterPrivateNetwork();
// The packets that the firewall swallowed for 2001:db8::25 port 25 so far.
std::uint64_t SwallowedSyns();

}  // namespace korvex::testing
