#include <korvex/platform/socket_library.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include <korvex/platform/posix/socket_errors_posix.h>
#include <korvex/platform/windows_socket_errors.h>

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

// The accepted end of a connection, as a relay holds it. Every read is
// bounded, so a fault fails the test instead of hanging it.
class Peer {
 public:
  explicit Peer(int fd) : fd_(fd) {
    const timeval limit{5, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  }
  ~Peer() { Close(); }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  // Up to `count` bytes, fewer when the stream ends or nothing comes for 5 s.
  std::string Read(std::size_t count) const {
    std::string bytes(count, '\0');
    std::size_t got = 0;
    while (got < count) {
      const ssize_t now = ::recv(fd_, bytes.data() + got, count - got, 0);
      if (now <= 0) break;
      got += static_cast<std::size_t>(now);
    }
    bytes.resize(got);
    return bytes;
  }
  bool HasBytesWithin(std::chrono::milliseconds limit) const {
    pollfd entry{fd_, POLLIN, 0};
    return ::poll(&entry, 1, static_cast<int>(limit.count())) > 0;
  }
  void Write(const std::string& bytes) const { ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL); }
  // Ends the connection with a reset instead of an orderly close.
  void Reset() {
    const linger abort{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    Close();
  }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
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

// A listener whose queue of connections waiting to be accepted is full drops
// the handshake of the next one: that connect waits for an answer that does
// not come, and ends with the limit.
TEST(SocketLibraryPosixTest, AConnectThatGetsNoAnswerEndsWithItsLimit) {
  const int listening = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listening, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listening, 0), 0);
  socklen_t length = sizeof address;
  ::getsockname(listening, reinterpret_cast<sockaddr*>(&address), &length);
  const int waiting = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_EQ(::connect(waiting, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);  // fills the queue

  SocketLibrary& library = SystemSocketLibrary();
  ASSERT_EQ(library.Startup(kWinsockVersion11), 0);
  const SocketHandle socket = library.Socket();
  EXPECT_EQ(library.Connect(socket, kLoopback, ntohs(address.sin_port), 200ms), kSocketError);
  EXPECT_EQ(library.LastError(), wsa::kETIMEDOUT);
  EXPECT_EQ(library.Cleanup(), 0);
  ::close(waiting);
  ::close(listening);
}

// A socket of the system's library, started up and connected to a listener
// of the test, with the peer's end accepted.
class ConnectedSocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(library.Startup(kWinsockVersion11), 0);
    socket = library.Socket();
    ASSERT_EQ(library.Connect(socket, kLoopback, listener.port(), 5s), 0);
    peer.emplace(listener.Accept());
  }

  Listener listener;
  SocketLibrary& library = SystemSocketLibrary();
  SocketHandle socket = kInvalidSocket;
  std::optional<Peer> peer;
};

TEST_F(ConnectedSocketTest, SendsRoundTripAndAReceiveWaitIsBounded) {
  EXPECT_EQ(library.Send(socket, "HELO x\r\n", 8, 5s), 8);
  char buffer[8];
  EXPECT_EQ(library.Recv(socket, buffer, sizeof buffer, 100ms), kSocketError);
  EXPECT_EQ(library.LastError(), wsa::kETIMEDOUT);
  // The wait for the answer has sent the command.
  EXPECT_EQ(peer->Read(8), "HELO x\r\n");

  peer->Write("250");
  EXPECT_EQ(library.Recv(socket, buffer, sizeof buffer, 5s), 3);
  peer->Close();
  EXPECT_EQ(library.Recv(socket, buffer, sizeof buffer, 5s), 0);  // the peer has closed
  EXPECT_EQ(library.Cleanup(), 0);
}

// The limits of a session differ from reply to reply: each receive waits for
// its own, whatever the one before it was.
TEST_F(ConnectedSocketTest, EachReceiveWaitsForItsOwnLimit) {
  char buffer[8];
  EXPECT_EQ(library.Recv(socket, buffer, sizeof buffer, 20ms), kSocketError);
  EXPECT_EQ(library.LastError(), wsa::kETIMEDOUT);
  // An answer that comes well after the short limit, within the long one.
  std::thread late([this] {
    std::this_thread::sleep_for(300ms);
    peer->Write("354");
  });
  EXPECT_EQ(library.Recv(socket, buffer, sizeof buffer, 10s), 3);
  late.join();
  EXPECT_EQ(library.Recv(socket, buffer, sizeof buffer, 20ms), kSocketError);
  EXPECT_EQ(library.LastError(), wsa::kETIMEDOUT);
  EXPECT_EQ(library.Cleanup(), 0);
}

// A limit longer than the one before keeps the shorter receive timeout and
// waits on past it: it ends at its own limit, not at the shorter one's.
TEST_F(ConnectedSocketTest, ALongerLimitAfterAShorterOneEndsAtItsOwn) {
  char buffer[8];
  EXPECT_EQ(library.Recv(socket, buffer, sizeof buffer, 20ms), kSocketError);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(library.Recv(socket, buffer, sizeof buffer, 300ms), kSocketError);
  EXPECT_EQ(library.LastError(), wsa::kETIMEDOUT);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 290ms);
  // And the timeout left by that wait's end does not cut the next one short.
  std::thread late([this] {
    std::this_thread::sleep_for(400ms);
    peer->Write("250");
  });
  EXPECT_EQ(library.Recv(socket, buffer, sizeof buffer, 10s), 3);
  late.join();
  EXPECT_EQ(library.Cleanup(), 0);
}

// The client sends a message as one send per line or block and waits for the
// relay after the last: the library writes them to the system together, and
// no later than the next receive, shutdown or close.
TEST(SocketLibraryPosixTest, SendsAreGatheredUntilTheClientWaitsShutsDownOrCloses) {
  enum class Then { kReceive, kShutdownSending, kClose, kLastCleanup };
  for (const Then then : {Then::kReceive, Then::kShutdownSending, Then::kClose, Then::kLastCleanup}) {
    SCOPED_TRACE(static_cast<int>(then));
    Listener listener;
    SocketLibrary& library = SystemSocketLibrary();
    ASSERT_EQ(library.Startup(kWinsockVersion11), 0);
    const SocketHandle socket = library.Socket();
    ASSERT_EQ(library.Connect(socket, kLoopback, listener.port(), 5s), 0);
    const Peer peer(listener.Accept());

    const std::string lines[] = {"From: a@b.test\r\n", "Subject: s\r\n\r\n", "body\r\n", ".\r\n"};
    std::string sent;
    for (const std::string& line : lines) {
      ASSERT_EQ(library.Send(socket, line.data(), static_cast<int>(line.size()), 5s), static_cast<int>(line.size()));
      sent += line;
    }
    EXPECT_FALSE(peer.HasBytesWithin(50ms)) << "the lines went out before the client waited";

    char buffer[8];
    switch (then) {
      case Then::kReceive:
        EXPECT_EQ(library.Recv(socket, buffer, sizeof buffer, 50ms), kSocketError);
        EXPECT_EQ(peer.Read(sent.size()), sent);
        EXPECT_EQ(library.CloseSocket(socket), 0);
        break;
      case Then::kShutdownSending:
        EXPECT_EQ(library.Shutdown(socket, 1), 0);
        EXPECT_EQ(peer.Read(sent.size() + 1), sent);  // and then the end of the stream
        EXPECT_EQ(library.CloseSocket(socket), 0);
        break;
      case Then::kClose:
        EXPECT_EQ(library.CloseSocket(socket), 0);
        EXPECT_EQ(peer.Read(sent.size() + 1), sent);
        break;
      case Then::kLastCleanup: break;
    }
    EXPECT_EQ(library.Cleanup(), 0);
    if (then == Then::kLastCleanup) {
      EXPECT_EQ(peer.Read(sent.size() + 1), sent);
    }
  }
}

TEST_F(ConnectedSocketTest, AFullBatchGoesOutWithoutWaitingForTheClientToReceive) {
  // 40 blocks of 2048 bytes, as a staged attachment goes out: well over a
  // batch, each block its own bytes.
  std::string sent;
  for (int block = 0; block < 40; ++block) {
    const std::string bytes(2048, static_cast<char>('A' + block % 26));
    ASSERT_EQ(library.Send(socket, bytes.data(), 2048, 5s), 2048);
    sent += bytes;
  }
  const std::string first = peer->Read(64 * 1024);
  EXPECT_EQ(first, sent.substr(0, first.size()));
  EXPECT_EQ(first.size(), 64u * 1024) << "a full batch waited for the client to receive";

  char buffer[8];
  EXPECT_EQ(library.Recv(socket, buffer, sizeof buffer, 10ms), kSocketError);
  EXPECT_EQ(peer->Read(sent.size() - first.size()), sent.substr(first.size()));
  EXPECT_EQ(library.Cleanup(), 0);
}

TEST_F(ConnectedSocketTest, AConnectionResetIsTheFailureOfTheCallThatWritesToIt) {
  peer->Reset();
  ASSERT_FALSE(peer->HasBytesWithin(20ms));  // time for the reset to arrive

  EXPECT_EQ(library.Send(socket, "QUIT\r\n", 6, 5s), 6);  // held: nothing is written yet
  char buffer[8];
  EXPECT_EQ(library.Recv(socket, buffer, sizeof buffer, 5s), kSocketError);
  EXPECT_EQ(library.LastError(), wsa::kECONNRESET);
  EXPECT_EQ(library.Cleanup(), 0);
}

TEST(SocketLibraryPosixTest, TheLastCleanupReleasesTheSocketsStillOpen) {
  Listener listener;
  SocketLibrary& library = SystemSocketLibrary();
  ASSERT_EQ(library.Startup(kWinsockVersion11), 0);
  ASSERT_EQ(library.Startup(kWinsockVersion11), 0);  // a second user in the process
  const SocketHandle socket = library.Socket();
  ASSERT_EQ(library.Connect(socket, kLoopback, listener.port(), 5s), 0);
  const Peer peer(listener.Accept());

  ASSERT_EQ(library.Cleanup(), 0);
  // Still open while a start-up is outstanding: it sends and waits.
  EXPECT_EQ(library.Send(socket, "x", 1, 1s), 1);
  char byte;
  EXPECT_EQ(library.Recv(socket, &byte, 1, 10ms), kSocketError);
  EXPECT_EQ(library.LastError(), wsa::kETIMEDOUT);
  EXPECT_EQ(peer.Read(1), "x");

  ASSERT_EQ(library.Cleanup(), 0);
  EXPECT_EQ(peer.Read(1), "");  // the last clean-up closed it
}

}  // namespace
}  // namespace korvex::platform
