#pragma once
// The socket library that the SMTP client speaks to: the blocking calls of
// Windows Sockets 1.1, with its error numbers, behind one narrow interface.
// One real implementation per platform; tests hand the control a scripted one.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace korvex::platform {

using SocketHandle = std::intptr_t;
inline constexpr SocketHandle kInvalidSocket = -1;
inline constexpr int kSocketError = -1;

// An IPv4 address in network byte order, as the library's address record holds it.
using Ipv4Address = std::uint32_t;
// What the dotted-address conversion yields for a text that is no address.
inline constexpr Ipv4Address kInaddrNone = 0xFFFFFFFFu;

inline constexpr std::uint16_t kWinsockVersion11 = 0x0101;
inline constexpr int kShutdownReceive = 0;  // SD_RECEIVE

// How long a blocking call may wait; zero means no limit.
using WaitLimit = std::chrono::milliseconds;

// Which addresses of the relay a connect may use.
enum class AddressFamily : std::int16_t { kAny = 0, kIpv4 = 4, kIpv6 = 6 };

// RFC 8305's connection attempt delay: how long one attempt of a race has
// before the next address is tried beside it.
inline constexpr WaitLimit kConnectStagger{250};

// Where a connect goes: a host name to look up, or an address text.
struct ConnectTarget {
  std::string host;
  // false: `host` is an address, an IPv6 literal (without brackets) or else
  // a dotted IPv4 text read by the inet_addr rule, whose value is used
  // unchecked (a text that is no address connects to 255.255.255.255).
  bool is_name = true;
  std::uint16_t port = 0;  // host byte order
  AddressFamily family = AddressFamily::kAny;
  WaitLimit limit{0};  // bounds the whole connect, a race included; zero: none
  WaitLimit stagger = kConnectStagger;
};

// One address that a connect tried, and how that attempt ended: 0
// connected, kAttemptAbandoned when another attempt won first, else its
// Windows Sockets error number (WSAETIMEDOUT when the limit ended it).
struct ConnectAttempt {
  std::string address;  // "192.0.2.1", "2001:db8::25"
  int error = 0;
};
inline constexpr int kAttemptAbandoned = -1;

class SocketLibrary {
 public:
  virtual ~SocketLibrary() = default;

  // Counted per process: 0 on success, otherwise the error number.
  virtual int Startup(std::uint16_t version) = 0;
  // Balances one Startup; the clean-up that ends the last outstanding start-up
  // releases the sockets that are still open. 0 or kSocketError.
  virtual int Cleanup() = 0;

  // Resolves `target` and connects a new blocking stream socket to it: the
  // socket, or kInvalidSocket with the error number from LastError (the
  // lookup's, or that of the attempt that failed last). A name whose answer
  // holds IPv6 addresses is raced by Happy Eyeballs (RFC 8305): the first
  // IPv6 address first, then the families alternating, the next attempt
  // `stagger` after the one before or at once when that one failed, and the
  // first connection made wins. An answer of IPv4 addresses alone connects
  // to its first address, as the lookup and connect below do. Every address
  // tried is appended to `attempts` when it is given.
  virtual SocketHandle ConnectTo(const ConnectTarget& target, std::vector<ConnectAttempt>* attempts) = 0;

  // A blocking stream socket of the Internet family, or kInvalidSocket.
  virtual SocketHandle Socket() = 0;
  // Host name lookup; true with the first IPv4 address of the host, false with
  // the lookup's error number available from LastError.
  virtual bool GetHostByName(const std::string& name, Ipv4Address& address) = 0;
  // Dotted-address conversion with the inet_addr rule: kInaddrNone for a text
  // that is no address.
  virtual Ipv4Address InetAddr(const std::string& text) = 0;
  // 0 on success, kSocketError on failure (a limit that runs out fails with
  // WSAETIMEDOUT). `port` is in host byte order.
  virtual int Connect(SocketHandle socket, Ipv4Address address, std::uint16_t port, WaitLimit limit) = 0;
  // Writes all `length` bytes (a short write is no success): the count sent,
  // or kSocketError. `stall_limit` bounds the wait for the peer to take more.
  // A library may gather the bytes of several sends and write them together
  // at the latest when the caller next receives, shuts the socket down for
  // sending or closes it; a failure of that write is the failure of the call
  // that made it.
  virtual int Send(SocketHandle socket, const char* bytes, int length, WaitLimit stall_limit) = 0;
  // One receive: the count received, 0 when the peer has closed, kSocketError
  // on failure (WSAETIMEDOUT when `limit` runs out first).
  virtual int Recv(SocketHandle socket, char* buffer, int length, WaitLimit limit) = 0;
  virtual int Shutdown(SocketHandle socket, int how) = 0;
  virtual int CloseSocket(SocketHandle socket) = 0;
  // The error number of the calling thread's last failed call.
  virtual int LastError() = 0;

  // The names a client greets with. The machine's host name as the system
  // knows it, fully qualified where it can be ("mail.example.org"; "" when
  // it cannot be read).
  virtual std::string LocalHostName() { return {}; }
  // The local end of a connected socket as an SMTP address literal,
  // "[192.0.2.7]" or "[IPv6:2001:db8::7]"; "" when it cannot be read.
  virtual std::string LocalAddressLiteral(SocketHandle /*socket*/) { return {}; }
};

// The platform's real socket library (one per process).
SocketLibrary& SystemSocketLibrary();

}  // namespace korvex::platform
