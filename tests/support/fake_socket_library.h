#pragma once
// A scripted socket library: it answers receives from a queue of server
// bytes, records every call with its bytes, can cap the bytes one receive
// returns, close, fail a receive with a given error (WSAETIMEDOUT stands for
// a server that stalls; the fake never waits) and fail its Nth call, so one
// loop can drive a whole send through every point of failure.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include <korvex/platform/socket_library.h>

namespace korvex::testing {

class FakeSocketLibrary : public platform::SocketLibrary {
 public:
  struct Call {
    std::string name;   // "Startup", "Socket", "GetHostByName", "InetAddr", "Connect",
                        // "Send", "Recv", "Shutdown", "CloseSocket", "Cleanup"
    std::string bytes;  // Send: the bytes; GetHostByName / InetAddr: the text
    int result = 0;
  };

  // What the server sends: bytes that later receives return in order (a
  // receive never returns more than was queued in one piece, nor more than
  // the cap), a close (one receive returns 0) or a failing receive.
  void QueueReply(std::string bytes);
  void QueueClose();
  void QueueRecvError(int wsa_error);
  // The server of a send that succeeds: greeting, HELO, MAIL, the RCPT TO
  // replies, DATA, end of data, QUIT.
  void QueueAcceptingSession(int recipients);

  // The Nth call of the library (1-based, counting every call) fails with
  // `wsa_error`. A failed Startup returns the error itself.
  void FailCall(std::size_t n, int wsa_error) { fail_at_ = n, fail_error_ = wsa_error; }
  void FailLookup(int wsa_error) { lookup_error_ = wsa_error; }
  void set_max_recv(int bytes) { max_recv_ = bytes; }
  void set_host_address(platform::Ipv4Address address) { host_address_ = address; }
  // What the machine's names read as; not recorded as calls, since they fail
  // only by giving nothing.
  void set_local_names(std::string host_name, std::string address_literal) {
    local_host_name_ = std::move(host_name);
    local_address_literal_ = std::move(address_literal);
  }

  const std::vector<Call>& calls() const { return calls_; }
  std::vector<std::string> CallNames() const;
  // The bytes of every Send, in order; and all of them joined.
  std::vector<std::string> Sends() const;
  std::string SentBytes() const;
  std::size_t call_count() const { return calls_.size(); }
  int outstanding_startups() const { return startups_; }
  int open_sockets() const { return open_sockets_; }
  std::optional<platform::Ipv4Address> connected_address() const { return connected_address_; }
  std::optional<std::uint16_t> connected_port() const { return connected_port_; }
  // What the last ConnectTo was asked for.
  const std::optional<platform::ConnectTarget>& last_target() const { return last_target_; }

  int Startup(std::uint16_t version) override;
  int Cleanup() override;
  // Composed of the calls below, as the client made them before it connected
  // by host: Socket, GetHostByName (a name) or InetAddr (an address),
  // Connect, and CloseSocket when any of them failed. IPv4 only.
  platform::SocketHandle ConnectTo(const platform::ConnectTarget& target,
                                   std::vector<platform::ConnectAttempt>* attempts) override;
  platform::SocketHandle Socket() override;
  bool GetHostByName(const std::string& name, platform::Ipv4Address& address) override;
  platform::Ipv4Address InetAddr(const std::string& text) override;
  int Connect(platform::SocketHandle socket, platform::Ipv4Address address, std::uint16_t port,
              platform::WaitLimit limit) override;
  int Send(platform::SocketHandle socket, const char* bytes, int length, platform::WaitLimit stall_limit) override;
  int Recv(platform::SocketHandle socket, char* buffer, int length, platform::WaitLimit limit) override;
  int Shutdown(platform::SocketHandle socket, int how) override;
  int CloseSocket(platform::SocketHandle socket) override;
  int LastError() override { return last_error_; }
  std::string LocalHostName() override { return local_host_name_; }
  std::string LocalAddressLiteral(platform::SocketHandle) override { return local_address_literal_; }

 private:
  struct Incoming {
    enum class Kind { kBytes, kClose, kError } kind;
    std::string bytes;
    int error = 0;
  };
  // Records the call; true when the script makes it fail.
  bool Record(std::string name, std::string bytes = {});
  void SetResult(int result) { calls_.back().result = result; }

  std::vector<Call> calls_;
  std::string local_host_name_;
  std::string local_address_literal_ = "[192.0.2.7]";
  std::deque<Incoming> incoming_;
  std::size_t fail_at_ = 0;
  int fail_error_ = 0;
  std::optional<int> lookup_error_;
  int max_recv_ = 1 << 30;
  platform::Ipv4Address host_address_ = 0x0100007F;  // 127.0.0.1
  int last_error_ = 0;
  int startups_ = 0;
  int open_sockets_ = 0;
  platform::SocketHandle next_socket_ = 100;
  std::optional<platform::Ipv4Address> connected_address_;
  std::optional<std::uint16_t> connected_port_;
  std::optional<platform::ConnectTarget> last_target_;
};

}  // namespace korvex::testing
