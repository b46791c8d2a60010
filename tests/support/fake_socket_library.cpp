/*
 * Plays the network from memory. The scripted calls first go through Record, which lists them and
 * decides whether this is the one to fail; a method that then has a result to report writes it
 * into that newest entry with SetResult. ConnectTo has no entry of its own and shows up as the
 * calls it is made of. Recv takes its answers from the front of incoming_, whatever was sent
 * before, so replies must be queued in the order the client will read them.
 */
#include "support/fake_socket_library.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include <korvex/platform/windows_socket_errors.h>

namespace korvex::testing {

// An empty string makes one receive return 0, which the client can't tell from a close.
void FakeSocketLibrary::QueueReply(std::string bytes) {
  incoming_.push_back({Incoming::Kind::kBytes, std::move(bytes), 0});
}

void FakeSocketLibrary::QueueClose() { incoming_.push_back({Incoming::Kind::kClose, {}, 0}); }

void FakeSocketLibrary::QueueRecvError(int wsa_error) { incoming_.push_back({Incoming::Kind::kError, {}, wsa_error}); }

void FakeSocketLibrary::QueueAcceptingSession(int recipients) {
  QueueReply("220 fake.test ready\r\n");
  QueueReply("250 fake.test\r\n");
  QueueReply("250 sender ok\r\n");
  for (int i = 0; i < recipients; ++i) QueueReply("250 recipient ok\r\n");
  QueueReply("354 go ahead\r\n");
  QueueReply("250 queued\r\n");
  QueueReply("221 bye\r\n");
}

std::vector<std::string> FakeSocketLibrary::CallNames() const {
  std::vector<std::string> names;
  for (const Call& call : calls_) names.push_back(call.name);
  return names;
}

std::vector<std::string> FakeSocketLibrary::Sends() const {
  std::vector<std::string> sends;
  for (const Call& call : calls_) {
    if (call.name == "Send") sends.push_back(call.bytes);
  }
  return sends;
}

std::string FakeSocketLibrary::SentBytes() const {
  std::string all;
  for (const Call& call : calls_) {
    if (call.name == "Send") all += call.bytes;
  }
  return all;
}

// The size after the push is this call's 1-based number, and a fail_at_ of 0 matches none. Since
// the test is for equality, the calls after the failing one work again.
bool FakeSocketLibrary::Record(std::string name, std::string bytes) {
  calls_.push_back({std::move(name), std::move(bytes), 0});
  if (fail_at_ != 0 && calls_.size() == fail_at_) {
    last_error_ = fail_error_;
    return true;
  }
  return false;
}

int FakeSocketLibrary::Startup(std::uint16_t /*version*/) {
  if (Record("Startup")) {
    SetResult(fail_error_);
    return fail_error_;
  }
  ++startups_;
  return 0;
}

int FakeSocketLibrary::Cleanup() {
  // Record stands first so that a clean-up without a matching Startup is still listed.
  if (Record("Cleanup") || startups_ == 0) {
    SetResult(platform::kSocketError);
    return platform::kSocketError;
  }
  if (--startups_ == 0) open_sockets_ = 0;  // the last clean-up releases every socket
  return 0;
}

platform::SocketHandle FakeSocketLibrary::ConnectTo(const platform::ConnectTarget& target,
                                                    std::vector<platform::ConnectAttempt>* attempts) {
  last_target_ = target;
  const platform::SocketHandle socket = Socket();
  if (socket == platform::kInvalidSocket) return socket;
  platform::Ipv4Address address = 0;
  if (target.is_name) {
    if (!GetHostByName(target.host, address)) {
      // CloseSocket is a scripted call too and may set last_error_ itself, so the error that
      // explains the failed connect is kept across it.
      const int error = last_error_;
      CloseSocket(socket);
      last_error_ = error;
      return platform::kInvalidSocket;
    }
  } else {
    address = InetAddr(target.host);
  }
  char text[16];
  std::snprintf(text, sizeof text, "%u.%u.%u.%u", address & 0xFF, (address >> 8) & 0xFF, (address >> 16) & 0xFF,
                address >> 24);
  const int connected = Connect(socket, address, target.port, target.limit);
  if (attempts != nullptr) attempts->push_back({text, connected == 0 ? 0 : last_error_});
  if (connected != 0) {
    const int error = last_error_;
    CloseSocket(socket);
    last_error_ = error;
    return platform::kInvalidSocket;
  }
  return socket;
}

platform::SocketHandle FakeSocketLibrary::Socket() {
  if (Record("Socket")) {
    SetResult(platform::kSocketError);
    return platform::kInvalidSocket;
  }
  ++open_sockets_;
  return next_socket_++;
}

// A failure scripted by call number wins over lookup_error_, which stays set and so fails later
// lookups as well.
bool FakeSocketLibrary::GetHostByName(const std::string& name, platform::Ipv4Address& address) {
  if (Record("GetHostByName", name)) return false;
  if (lookup_error_) {
    last_error_ = *lookup_error_;
    return false;
  }
  address = host_address_;
  return true;
}

platform::Ipv4Address FakeSocketLibrary::InetAddr(const std::string& text) {
  Record("InetAddr", text);
  unsigned a = 0, b = 0, c = 0, d = 0;
  char rest = 0;
  if (std::sscanf(text.c_str(), "%u.%u.%u.%u%c", &a, &b, &c, &d, &rest) != 4 || a > 255 || b > 255 || c > 255 ||
      d > 255) {
    return platform::kInaddrNone;
  }
  return a | (b << 8) | (c << 16) | (d << 24);
}

int FakeSocketLibrary::Connect(platform::SocketHandle, platform::Ipv4Address address, std::uint16_t port,
                               platform::WaitLimit) {
  if (Record("Connect")) {
    SetResult(platform::kSocketError);
    return platform::kSocketError;
  }
  connected_address_ = address;
  connected_port_ = port;
  return 0;
}

int FakeSocketLibrary::Send(platform::SocketHandle, const char* bytes, int length, platform::WaitLimit) {
  // The bytes are recorded before the outcome is known, so Sends() and SentBytes() include a send
  // that failed. A negative length is raised to 0, as it would otherwise become a huge size.
  if (Record("Send", std::string(bytes, static_cast<std::size_t>(std::max(length, 0))))) {
    SetResult(platform::kSocketError);
    return platform::kSocketError;
  }
  SetResult(length);
  return length;
}

int FakeSocketLibrary::Recv(platform::SocketHandle, char* buffer, int length, platform::WaitLimit) {
  if (Record("Recv")) {
    SetResult(platform::kSocketError);
    return platform::kSocketError;
  }
  if (incoming_.empty()) {
    // Nothing more from the server: the wait runs out.
    last_error_ = platform::wsa::kETIMEDOUT;
    SetResult(platform::kSocketError);
    return platform::kSocketError;
  }
  // One receive looks at one entry only, so two queued replies are never joined.
  Incoming& next = incoming_.front();
  if (next.kind == Incoming::Kind::kClose) {
    incoming_.pop_front();
    return 0;
  }
  if (next.kind == Incoming::Kind::kError) {
    last_error_ = next.error;
    incoming_.pop_front();
    SetResult(platform::kSocketError);
    return platform::kSocketError;
  }
  // The smallest of the buffer, the cap and what is left decides. With a cap of 4, a ten-byte
  // reply arrives as 4, 4 and 2 bytes, the rest staying at the front of the queue.
  const auto count = static_cast<std::size_t>(std::min({length, max_recv_, static_cast<int>(next.bytes.size())}));
  std::memcpy(buffer, next.bytes.data(), count);
  // Record ran before the bytes were known, so they are added to its entry now.
  calls_.back().bytes.assign(next.bytes.data(), count);
  next.bytes.erase(0, count);
  if (next.bytes.empty()) incoming_.pop_front();
  SetResult(static_cast<int>(count));
  return static_cast<int>(count);
}

int FakeSocketLibrary::Shutdown(platform::SocketHandle, int) {
  Record("Shutdown");
  return 0;
}

int FakeSocketLibrary::CloseSocket(platform::SocketHandle) {
  // A close that fails leaves the socket counted as open.
  if (Record("CloseSocket")) return platform::kSocketError;
  // Cleanup may already have reset the count to 0, and a later close must not take it below that.
  if (open_sockets_ > 0) --open_sockets_;
  return 0;
}

}  // namespace korvex::testing
