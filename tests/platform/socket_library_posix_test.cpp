#include "platform/socket_library.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "platform/posix/socket_errors_posix.h"
#include "platform/windows_socket_errors.h"

namespace korvex::platform {
namespace {

using namespace std::chrono_literals;

// A listening socket on a free loopback port, closed at the end of the test.
class Listener {
 public:
  Listener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(fd_, 4);
    socklen_t length = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
  }
  ~Listener() { ::close(fd_); }
  std::uint16_t port() const { return port_; }
  int Accept() const { return ::accept(fd_, nullptr, nullptr); }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

const Ipv4Address kLoopback = htonl(INADDR_LOOPBACK);

TEST(SocketErrorsPosixTest, ErrnoValuesBecomeWindowsSocketsNumbers) {
  const std::vector<std::pair<int, int>> cases = {
      {ECONNREFUSED, 10061}, {ETIMEDOUT, 10060},     {ECONNRESET, 10054}, {EPIPE, 10054},
      {ENETUNREACH, 10051},  {EHOSTUNREACH, 10065},  {EINTR, 10004},      {EACCES, 10013},
      {EADDRINUSE, 10048},   {EADDRNOTAVAIL, 10049}, {EMFILE, 10024},     {ENOTCONN, 10057},
      {ECONNABORTED, 10053}, {ENOBUFS, 10055},       {EINVAL, 10022},     {ENETDOWN, 10050},
  };
  for (const auto& [error, wsa_error] : cases) EXPECT_EQ(posix::WsaErrorFromErrno(error), wsa_error) << error;
  EXPECT_EQ(posix::WsaErrorFromLookup(EAI_NONAME, 0), 11001);
  EXPECT_EQ(posix::WsaErrorFromLookup(EAI_AGAIN, 0), 11002);
  EXPECT_EQ(posix::WsaErrorFromLookup(EAI_FAIL, 0), 11003);
#ifdef EAI_NODATA
  EXPECT_EQ(posix::WsaErrorFromLookup(EAI_NODATA, 0), 11004);
#endif
  EXPECT_EQ(posix::WsaErrorFromLookup(EAI_SYSTEM, ECONNREFUSED), 10061);
}

TEST(SocketErrorsTest, EveryNumberHasANameAndAText) {
  const auto info = wsa::Describe(10061);
  EXPECT_EQ(info.name, "WSAECONNREFUSED");
  EXPECT_EQ(info.text, "Connection refused");
  EXPECT_EQ(wsa::Describe(11001).name, "WSAHOST_NOT_FOUND");
  EXPECT_TRUE(wsa::Describe(250).name.empty());
}

TEST(SocketLibraryPosixTest, InetAddrFollowsTheDottedAddressRule) {
  SocketLibrary& library = SystemSocketLibrary();
  EXPECT_EQ(library.InetAddr("127.0.0.1"), htonl(0x7F000001));
  EXPECT_EQ(library.InetAddr("10.1.2.3"), htonl(0x0A010203));
  EXPECT_EQ(library.InetAddr("not an address"), kInaddrNone);
  EXPECT_EQ(library.InetAddr("1.2.3.256"), kInaddrNone);
}

TEST(SocketLibraryPosixTest, HostLookupGivesTheFirstIpv4AddressOrALookupError) {
  SocketLibrary& library = SystemSocketLibrary();
  ASSERT_EQ(library.Startup(kWinsockVersion11), 0);
  Ipv4Address address = 0;
  EXPECT_TRUE(library.GetHostByName("127.0.0.9", address));  // a dotted name needs no lookup
  EXPECT_EQ(address, htonl(0x7F000009));
  EXPECT_TRUE(library.GetHostByName("localhost", address));  // from the hosts file
  EXPECT_EQ(address, htonl(0x7F000001));
  EXPECT_FALSE(library.GetHostByName("", address));
  EXPECT_EQ(library.LastError(), wsa::kHOST_NOT_FOUND);
  // A zero byte would make the resolver look up a shorter name than the one given.
  EXPECT_FALSE(library.GetHostByName(std::string("localhost\0.evil.test", 20), address));
  EXPECT_EQ(library.LastError(), wsa::kHOST_NOT_FOUND);
  EXPECT_EQ(library.InetAddr(std::string("127.0.0.1\0junk", 14)), kInaddrNone);
  EXPECT_EQ(library.Cleanup(), 0);
}

TEST(SocketLibraryPosixTest, CallsBeforeStartupFailAsNotInitialised) {
  SocketLibrary& library = SystemSocketLibrary();
  EXPECT_EQ(library.Socket(), kInvalidSocket);
  EXPECT_EQ(library.LastError(), wsa::kNOTINITIALISED);
  EXPECT_EQ(library.Cleanup(), kSocketError);
}

TEST(SocketLibraryPosixTest, ARefusedConnectGives10061) {
  SocketLibrary& library = SystemSocketLibrary();
  std::uint16_t closed_port = 0;
  { closed_port = Listener().port(); }
  ASSERT_EQ(library.Startup(kWinsockVersion11), 0);
  const SocketHandle socket = library.Socket();
  ASSERT_NE(socket, kInvalidSocket);
  EXPECT_EQ(library.Connect(socket, kLoopback, closed_port, 5s), kSocketError);
  EXPECT_EQ(library.LastError(), wsa::kECONNREFUSED);
  EXPECT_EQ(library.Cleanup(), 0);
}

TEST(SocketLibraryPosixTest, SendsRoundTripAndAReceiveWaitIsBounded) {
  Listener listener;
  SocketLibrary& library = SystemSocketLibrary();
  ASSERT_EQ(library.Startup(kWinsockVersion11), 0);
  const SocketHandle socket = library.Socket();
  ASSERT_EQ(library.Connect(socket, kLoopback, listener.port(), 5s), 0);
  const int peer = listener.Accept();

  EXPECT_EQ(library.Send(socket, "HELO x\r\n", 8, 5s), 8);
  char got[16] = {};
  EXPECT_EQ(::recv(peer, got, sizeof got, 0), 8);

  char buffer[8];
  EXPECT_EQ(library.Recv(socket, buffer, sizeof buffer, 100ms), kSocketError);
  EXPECT_EQ(library.LastError(), wsa::kETIMEDOUT);

  ::send(peer, "250", 3, 0);
  EXPECT_EQ(library.Recv(socket, buffer, sizeof buffer, 5s), 3);
  ::close(peer);
  EXPECT_EQ(library.Recv(socket, buffer, sizeof buffer, 5s), 0);  // the peer has closed
  EXPECT_EQ(library.Cleanup(), 0);
}

TEST(SocketLibraryPosixTest, TheLastCleanupReleasesTheSocketsStillOpen) {
  Listener listener;
  SocketLibrary& library = SystemSocketLibrary();
  ASSERT_EQ(library.Startup(kWinsockVersion11), 0);
  ASSERT_EQ(library.Startup(kWinsockVersion11), 0);  // a second user in the process
  const SocketHandle socket = library.Socket();
  ASSERT_EQ(library.Connect(socket, kLoopback, listener.port(), 5s), 0);
  const int peer = listener.Accept();

  ASSERT_EQ(library.Cleanup(), 0);
  char byte;
  EXPECT_EQ(library.Send(socket, "x", 1, 1s), 1);  // still open while a start-up is outstanding
  EXPECT_EQ(::recv(peer, &byte, 1, 0), 1);

  ASSERT_EQ(library.Cleanup(), 0);
  EXPECT_EQ(::recv(peer, &byte, 1, 0), 0);  // the last clean-up closed it
  ::close(peer);
}

}  // namespace
}  // namespace korvex::platform
