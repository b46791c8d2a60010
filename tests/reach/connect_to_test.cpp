// The system socket library's connect by host and port, in the private
// network: IPv6 literals and names, the race of the families, the family
// pinned, and the error when every address fails.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <vector>

#include <korvex/platform/socket_library.h>
#include <korvex/platform/windows_socket_errors.h>
#include "reach/private_network.h"
#include "support/loopback.h"

namespace korvex::testing {
namespace {

using namespace std::chrono_literals;
using platform::AddressFamily;
using platform::ConnectAttempt;
using platform::ConnectTarget;
namespace wsa = platform::wsa;

// Listeners on port 25 of every address that answers; they accept what the
// kernel queues and nothing more, and close with the fixture.
class ConnectToTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!PrivateNetworkError().empty()) GTEST_SKIP() << PrivateNetworkError();
    for (const char* address : {"::1", kDualV6, kDualV4, kV4Only, kBlackHoleV4}) {
      const Listening listening = ListenOnLoopback(address, 25);
      ASSERT_GE(listening.fd, 0) << address;
      listeners_.push_back(listening.fd);
    }
    ASSERT_EQ(library_.Startup(platform::kWinsockVersion11), 0);
  }
  void TearDown() override {
    for (const int fd : listeners_) ::close(fd);
    if (PrivateNetworkError().empty()) library_.Cleanup();
  }

  struct Connected {
    platform::SocketHandle socket = platform::kInvalidSocket;
    int error = 0;
    std::string peer;
    std::vector<ConnectAttempt> attempts;
    std::chrono::milliseconds took{};
  };
  Connected Connect(const std::string& host, bool is_name, AddressFamily family = AddressFamily::kAny,
                    platform::WaitLimit limit = 5000ms) {
    ConnectTarget target;
    target.host = host;
    target.is_name = is_name;
    target.port = 25;
    target.family = family;
    target.limit = limit;
    Connected connected;
    const auto start = std::chrono::steady_clock::now();
    connected.socket = library_.ConnectTo(target, &connected.attempts);
    connected.took =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    if (connected.socket == platform::kInvalidSocket) {
      connected.error = library_.LastError();
      return connected;
    }
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    ::getpeername(static_cast<int>(connected.socket), reinterpret_cast<sockaddr*>(&peer), &length);
    char text[INET6_ADDRSTRLEN] = {};
    if (peer.ss_family == AF_INET6) {
      ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6&>(peer).sin6_addr, text, sizeof text);
    } else {
      ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in&>(peer).sin_addr, text, sizeof text);
    }
    connected.peer = text;
    library_.CloseSocket(connected.socket);
    return connected;
  }

  platform::SocketLibrary& library_ = platform::SystemSocketLibrary();
  std::vector<int> listeners_;
};

TEST_F(ConnectToTest, ReachesTheAddressThatTheTargetAndFamilyName) {
  struct Case {
    const char* host;
    bool is_name;
    AddressFamily family;
    const char* peer;
  };
  const Case cases[] = {
      {"::1", false, AddressFamily::kAny, "::1"},
      {"::1", false, AddressFamily::kIpv6, "::1"},
      {"0:0:0:0:0:0:0:1", false, AddressFamily::kAny, "::1"},
      {kV6OnlyName, true, AddressFamily::kAny, "::1"},
      // IPv6 first: both answer, and the first attempt wins at once.
      {kDualName, true, AddressFamily::kAny, kDualV6},
      {kDualName, true, AddressFamily::kIpv4, kDualV4},
      {kDualName, true, AddressFamily::kIpv6, kDualV6},
      {kV4OnlyName, true, AddressFamily::kAny, kV4Only},
      {kV4OnlyName, true, AddressFamily::kIpv4, kV4Only},
      // The dotted text as inet_addr reads it: octal 0300.0.02.050 is 192.0.2.40.
      {"0300.0.02.050", false, AddressFamily::kAny, kV4Only},
      {"192.0.2.40", false, AddressFamily::kIpv4, kV4Only},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.host) + " family " + std::to_string(static_cast<int>(c.family)));
    const Connected connected = Connect(c.host, c.is_name, c.family);
    ASSERT_NE(connected.socket, platform::kInvalidSocket) << connected.error;
    EXPECT_EQ(connected.peer, c.peer);
    ASSERT_EQ(connected.attempts.size(), 1u);
    EXPECT_EQ(connected.attempts[0].error, 0);
  }
}

TEST_F(ConnectToTest, ABlackHoledIpv6AddressLosesToIpv4AfterTheStagger) {
  const std::uint64_t swallowed_before = SwallowedSyns();
  const Connected connected = Connect(kBlackHoleName, true);
  ASSERT_NE(connected.socket, platform::kInvalidSocket) << connected.error;
  EXPECT_EQ(connected.peer, kBlackHoleV4);
  // The IPv4 attempt starts 250 ms after the IPv6 one, and connects at once.
  EXPECT_GE(connected.took, 240ms);
  EXPECT_LT(connected.took, 1500ms);
  EXPECT_GT(SwallowedSyns(), swallowed_before) << "the IPv6 attempt was never made";
  ASSERT_EQ(connected.attempts.size(), 2u);
  EXPECT_EQ(connected.attempts[0].address, kBlackHoleV6);
  EXPECT_EQ(connected.attempts[0].error, platform::kAttemptAbandoned);
  EXPECT_EQ(connected.attempts[1].address, kBlackHoleV4);
  EXPECT_EQ(connected.attempts[1].error, 0);
}

TEST_F(ConnectToTest, TheConnectLimitBoundsTheWholeRace) {
  // IPv6 only: the one address swallows the connect until the limit.
  const Connected pinned = Connect(kBlackHoleName, true, AddressFamily::kIpv6, 600ms);
  EXPECT_EQ(pinned.socket, platform::kInvalidSocket);
  EXPECT_EQ(pinned.error, wsa::kETIMEDOUT);
  EXPECT_GE(pinned.took, 590ms);
  EXPECT_LT(pinned.took, 2000ms);
  // A limit shorter than the stagger ends the race before IPv4 is tried.
  const Connected short_limit = Connect(kBlackHoleName, true, AddressFamily::kAny, 100ms);
  EXPECT_EQ(short_limit.error, wsa::kETIMEDOUT);
  ASSERT_EQ(short_limit.attempts.size(), 1u);
  EXPECT_EQ(short_limit.attempts[0].error, wsa::kETIMEDOUT);
}

TEST_F(ConnectToTest, WhenEveryAddressFailsTheLastFailureIsTheError) {
  // 2001:db8::65 refuses at once, so 127.0.0.65 is tried at once and is
  // unreachable.
  const Connected failing = Connect(kFailingName, true);
  EXPECT_EQ(failing.socket, platform::kInvalidSocket);
  EXPECT_EQ(failing.error, wsa::kEHOSTUNREACH);
  EXPECT_LT(failing.took, 240ms) << "a failure hands its turn to the next address at once";
  ASSERT_EQ(failing.attempts.size(), 2u);
  EXPECT_EQ(failing.attempts[0].address, "2001:db8::65");
  EXPECT_EQ(failing.attempts[0].error, wsa::kECONNREFUSED);
  EXPECT_EQ(failing.attempts[1].address, "127.0.0.65");
  EXPECT_EQ(failing.attempts[1].error, wsa::kEHOSTUNREACH);
  // Pinned to one family, that family's failure.
  EXPECT_EQ(Connect(kFailingName, true, AddressFamily::kIpv6).error, wsa::kECONNREFUSED);
  EXPECT_EQ(Connect(kFailingName, true, AddressFamily::kIpv4).error, wsa::kEHOSTUNREACH);
}

TEST_F(ConnectToTest, AnAddressOfTheOtherFamilyOrANameWithoutOneIsRefused) {
  EXPECT_EQ(Connect("::1", false, AddressFamily::kIpv4).error, wsa::kEAFNOSUPPORT);
  EXPECT_EQ(Connect("127.0.0.1", false, AddressFamily::kIpv6).error, wsa::kEAFNOSUPPORT);
  EXPECT_EQ(Connect(kUnknownName, true).error, wsa::kHOST_NOT_FOUND);
  const Connected no_ipv6 = Connect(kV4OnlyName, true, AddressFamily::kIpv6);
  EXPECT_EQ(no_ipv6.socket, platform::kInvalidSocket);
  EXPECT_TRUE(no_ipv6.attempts.empty()) << "no connect without an address of the family";
}

}  // namespace
}  // namespace korvex::testing
