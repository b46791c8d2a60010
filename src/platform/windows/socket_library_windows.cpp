// The socket library on Windows: the blocking calls of Windows Sockets 1.1
// themselves. The system counts the start-ups and releases the sockets that
// are still open at the last clean-up, and its error numbers are the ones
// that ErrorNo reports, so this layer only adds the wait limits and gathers
// the sends before a wait into one write (platform/gathered_sends.h).
//
// A limit is kept with select(), which Windows Sockets 1.1 has: a receive
// waits for the socket to become readable first, a connect and a send run
// on the socket made non-blocking for the length of the call and wait for
// it to become writable (a send in short steps, see Send). The socket is
// blocking again when the call returns.

#include <winsock2.h>
#include <ws2tcpip.h>
// After winsock2.h, which must come first.
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include <korvex/platform/connect_race.h>
#include <korvex/platform/gathered_sends.h>
#include <korvex/platform/socket_library.h>
#include <korvex/platform/windows_socket_errors.h>

namespace korvex::platform {
namespace {

SOCKET ToSocket(SocketHandle handle) { return static_cast<SOCKET>(handle); }

// What a send offers at once after the socket's buffer was found full.
constexpr int kPieceAfterAFullBuffer = 1024;

int Fail(int wsa_error) {
  ::WSASetLastError(wsa_error);
  return kSocketError;
}

timeval ToTimeval(WaitLimit limit) {
  timeval value{};
  value.tv_sec = static_cast<long>(limit.count() / 1000);
  value.tv_usec = static_cast<long>(limit.count() % 1000) * 1000;
  return value;
}

enum class Readiness { kReady, kTimedOut, kFailed };

// Waits until the socket can be read (or, with `for_writing`, written) or
// has failed; a limit of zero waits as long as it takes. A failed connect
// shows in the exception set.
Readiness WaitFor(SOCKET socket, bool for_writing, WaitLimit limit) {
  fd_set ready;
  fd_set failed;
  FD_ZERO(&ready);
  FD_ZERO(&failed);
  FD_SET(socket, &ready);
  FD_SET(socket, &failed);
  timeval timeout = ToTimeval(limit);
  const int count = ::select(0, for_writing ? nullptr : &ready, for_writing ? &ready : nullptr, &failed,
                             limit.count() > 0 ? &timeout : nullptr);
  if (count == SOCKET_ERROR) return Readiness::kFailed;
  if (count == 0) return Readiness::kTimedOut;
  return Readiness::kReady;
}

bool SetBlocking(SOCKET socket, bool blocking) {
  u_long non_blocking = blocking ? 0 : 1;
  return ::ioctlsocket(socket, FIONBIO, &non_blocking) == 0;
}

// Makes the socket non-blocking for its lifetime and blocking again after,
// whatever way the call leaves, keeping the error number of the call.
class NonBlockingScope {
 public:
  explicit NonBlockingScope(SOCKET socket) : socket_(socket), ok_(SetBlocking(socket, false)) {}
  ~NonBlockingScope() {
    const int error = ::WSAGetLastError();
    if (ok_) SetBlocking(socket_, true);
    ::WSASetLastError(error);
  }
  NonBlockingScope(const NonBlockingScope&) = delete;
  NonBlockingScope& operator=(const NonBlockingScope&) = delete;
  bool ok() const { return ok_; }

 private:
  SOCKET socket_;
  bool ok_;
};

// Writes all `length` bytes: the count, or kSocketError with the error set.
int WriteAll(SOCKET socket, const char* bytes, int length, WaitLimit stall_limit) {
  if (stall_limit.count() <= 0 || length == 0) {
    // A blocking send takes every byte before it returns; a send of no
    // bytes still reports a broken connection.
    int sent = 0;
    do {
      const int count = ::send(socket, bytes + sent, length - sent, 0);
      if (count == SOCKET_ERROR) return kSocketError;
      sent += count;
    } while (sent < length);
    return sent;
  }
  NonBlockingScope scope(socket);
  if (!scope.ok()) return kSocketError;
  // Stalled means that no byte moved for the limit. This system tells
  // nothing of the bytes still queued, so progress is what the socket
  // accepts: once its buffer is full, the rest goes in small pieces, tried
  // after every short wait whether or not the socket says it is writable,
  // so that the little room a slow reader makes is taken at once, and
  // every piece taken starts the limit again.
  using Clock = std::chrono::steady_clock;
  const WaitLimit step = std::clamp(stall_limit / 8, WaitLimit(10), WaitLimit(1000));
  int piece = length;
  auto deadline = Clock::now() + stall_limit;
  int sent = 0;
  while (sent < length) {
    const int count = ::send(socket, bytes + sent, std::min(piece, length - sent), 0);
    if (count != SOCKET_ERROR) {
      sent += count;
      deadline = Clock::now() + stall_limit;
      continue;
    }
    if (::WSAGetLastError() != WSAEWOULDBLOCK) return kSocketError;
    piece = kPieceAfterAFullBuffer;
    const auto left = std::chrono::duration_cast<WaitLimit>(deadline - Clock::now());
    if (left.count() <= 0) return Fail(wsa::kETIMEDOUT);
    if (WaitFor(socket, true, std::min(step, left + WaitLimit(1))) == Readiness::kFailed) return kSocketError;
  }
  return sent;
}

// What a socket of this library holds besides its handle.
struct SocketState {
  GatheredSends sends;
};

// Writes to the system what a socket has gathered. Windows has no way to say
// that more bytes follow a write; the gathered writes are large enough that
// it does not matter.
auto SystemWriter(SOCKET socket) {
  return [socket](const char* bytes, std::size_t length, WaitLimit stall_limit, bool) {
    return WriteAll(socket, bytes, static_cast<int>(length), stall_limit) == kSocketError ? ::WSAGetLastError() : 0;
  };
}

// Writes what a socket has gathered; false with the error set.
bool FlushGathered(SOCKET socket, SocketState& state) {
  const int error = state.sends.Flush(SystemWriter(socket));
  if (error != 0) Fail(error);
  return error == 0;
}

// What close does with the bytes still gathered: one attempt to hand them
// over, without waiting.
void FlushWithoutWaiting(SOCKET socket, SocketState& state) {
  if (!state.sends.empty()) {
    const int error = ::WSAGetLastError();
    {
      NonBlockingScope scope(socket);
      if (scope.ok()) (void)::send(socket, state.sends.held().data(), static_cast<int>(state.sends.held().size()), 0);
    }
    ::WSASetLastError(error);
  }
  state.sends.Drop();
}

// Small segments wait on the system's coalescing for the acknowledgement of
// the one before, which a relay delays (40 ms per message under Wine, up to
// 200 ms on Windows). Every write of this library is either a whole command
// or a batch that it has gathered and is about to wait on.
void SendSegmentsAtOnce(SOCKET socket) {
  const BOOL on = TRUE;
  ::setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
}

// Connects `socket` to `name` within `limit` (zero: no limit, a blocking
// connect); 0, or kSocketError with the error set.
int BoundedConnect(SOCKET socket, const sockaddr* name, int length, WaitLimit limit) {
  if (limit.count() <= 0) return ::connect(socket, name, length) == SOCKET_ERROR ? kSocketError : 0;
  NonBlockingScope scope(socket);
  if (!scope.ok()) return kSocketError;
  if (::connect(socket, name, length) == 0) return 0;
  if (::WSAGetLastError() != WSAEWOULDBLOCK) return kSocketError;
  fd_set writable;
  fd_set failed;
  FD_ZERO(&writable);
  FD_ZERO(&failed);
  FD_SET(socket, &writable);
  FD_SET(socket, &failed);
  timeval timeout = ToTimeval(limit);
  const int count = ::select(0, nullptr, &writable, &failed, &timeout);
  if (count == SOCKET_ERROR) return kSocketError;
  if (count == 0) return Fail(wsa::kETIMEDOUT);
  if (FD_ISSET(socket, &failed)) {
    int error = 0;
    int size = sizeof error;
    if (::getsockopt(socket, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &size) == SOCKET_ERROR) {
      return kSocketError;
    }
    return Fail(error != 0 ? error : wsa::kECONNREFUSED);
  }
  return 0;
}

int SystemFamilyOf(const ResolvedAddress& address) { return address.family == AddressFamily::kIpv6 ? AF_INET6 : AF_INET; }

ResolvedAddress FromRecord(const sockaddr* record, std::size_t length) {
  ResolvedAddress address;
  address.family = record->sa_family == AF_INET6 ? AddressFamily::kIpv6 : AddressFamily::kIpv4;
  address.length = std::min(length, address.record.size());
  std::memcpy(address.record.data(), record, address.length);
  char text[NI_MAXHOST] = {};
  if (::getnameinfo(record, static_cast<socklen_t>(length), text, sizeof text, nullptr, 0, NI_NUMERICHOST) == 0) {
    address.text = text;
  }
  return address;
}

void SetPort(ResolvedAddress& address, std::uint16_t port) {
  if (address.family == AddressFamily::kIpv6) {
    reinterpret_cast<sockaddr_in6*>(address.record.data())->sin6_port = ::htons(port);
  } else {
    reinterpret_cast<sockaddr_in*>(address.record.data())->sin_port = ::htons(port);
  }
}

// The text of the host's code page as the wide text that GetAddrInfoW takes.
std::wstring WideFromAnsi(const std::string& text) {
  if (text.empty()) return {};
  const int length = ::MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(std::max(length, 0)), L'\0');
  if (length > 0) ::MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), wide.data(), length);
  return wide;
}

// Looks `text` up with GetAddrInfoW; 0 or the Windows Sockets error.
int LookUp(const std::string& text, int family, int flags, std::uint16_t port, std::vector<ResolvedAddress>& answer) {
  ADDRINFOW hints{};
  hints.ai_family = family;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = flags;
  ADDRINFOW* found = nullptr;
  const std::wstring wide = WideFromAnsi(text);
  const int result = ::GetAddrInfoW(wide.c_str(), nullptr, &hints, &found);
  if (result != 0) return result;
  for (const ADDRINFOW* entry = found; entry != nullptr; entry = entry->ai_next) {
    if (entry->ai_family != AF_INET && entry->ai_family != AF_INET6) continue;
    ResolvedAddress address = FromRecord(entry->ai_addr, entry->ai_addrlen);
    SetPort(address, port);
    answer.push_back(std::move(address));
  }
  ::FreeAddrInfoW(found);
  return answer.empty() ? wsa::kNO_DATA : 0;
}

// The addresses that `target` names, in the answer's order; 0 or the error.
int Resolve(const ConnectTarget& target, std::vector<ResolvedAddress>& answer) {
  // The text goes to the resolver as a C string: one holding a zero byte
  // would be looked up cut short, as another host than the one named.
  const bool cut = target.host.find('\0') != std::string::npos;
  if (!target.is_name) {
    if (!cut && target.host.find(':') != std::string::npos &&
        LookUp(target.host, AF_INET6, AI_NUMERICHOST, target.port, answer) == 0) {
      if (target.family == AddressFamily::kIpv4) return wsa::kEAFNOSUPPORT;
      answer.resize(1);
      return 0;
    }
    answer.clear();
    if (target.family == AddressFamily::kIpv6) return wsa::kEAFNOSUPPORT;
    // The dotted text is read as inet_addr reads it, octal and all, and its
    // value is used unchecked.
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = ::htons(target.port);
    peer.sin_addr.s_addr = cut ? kInaddrNone : ::inet_addr(target.host.c_str());
    answer.push_back(FromRecord(reinterpret_cast<const sockaddr*>(&peer), sizeof peer));
    return 0;
  }
  if (cut) return wsa::kHOST_NOT_FOUND;
  const int family = target.family == AddressFamily::kIpv4   ? AF_INET
                     : target.family == AddressFamily::kIpv6 ? AF_INET6
                                                             : AF_UNSPEC;
  return LookUp(target.host, family, 0, target.port, answer);
}

// The attempts of a race on non-blocking sockets, waited for by select.
class SelectAttempts final : public ConnectAttempts {
 public:
  int Begin(const ResolvedAddress& address, SocketHandle& handle, bool& connected) override {
    const SOCKET socket = ::socket(SystemFamilyOf(address), SOCK_STREAM, 0);
    if (socket == INVALID_SOCKET) return ::WSAGetLastError();
    SendSegmentsAtOnce(socket);
    if (!SetBlocking(socket, false)) {
      const int error = ::WSAGetLastError();
      ::closesocket(socket);
      return error;
    }
    const int result = ::connect(socket, reinterpret_cast<const sockaddr*>(address.record.data()),
                                 static_cast<int>(address.length));
    if (result == SOCKET_ERROR && ::WSAGetLastError() != WSAEWOULDBLOCK) {
      const int error = ::WSAGetLastError();
      ::closesocket(socket);
      return error;
    }
    handle = static_cast<SocketHandle>(socket);
    connected = result == 0;
    return 0;
  }

  int AwaitAny(std::span<const SocketHandle> sockets, WaitLimit limit, int& error) override {
    fd_set writable;
    fd_set failed;
    FD_ZERO(&writable);
    FD_ZERO(&failed);
    for (const SocketHandle handle : sockets) {
      FD_SET(ToSocket(handle), &writable);
      FD_SET(ToSocket(handle), &failed);
    }
    timeval timeout = ToTimeval(limit);
    const int count = ::select(0, nullptr, &writable, &failed, limit.count() > 0 ? &timeout : nullptr);
    if (count == SOCKET_ERROR) {
      error = ::WSAGetLastError();
      return -2;
    }
    for (std::size_t i = 0; count > 0 && i < sockets.size(); ++i) {
      const SOCKET socket = ToSocket(sockets[i]);
      if (FD_ISSET(socket, &failed)) {
        int result = 0;
        int size = sizeof result;
        if (::getsockopt(socket, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&result), &size) == SOCKET_ERROR) {
          result = ::WSAGetLastError();
        }
        error = result != 0 ? result : wsa::kECONNREFUSED;
        return static_cast<int>(i);
      }
      if (FD_ISSET(socket, &writable)) {
        error = 0;
        return static_cast<int>(i);
      }
    }
    return -1;
  }

  void Abort(SocketHandle handle) override { ::closesocket(ToSocket(handle)); }
};

class WindowsSocketLibrary final : public SocketLibrary {
 public:
  int Startup(std::uint16_t version) override {
    WSADATA data;
    const int result = ::WSAStartup(version, &data);
    if (result == 0) {
      std::lock_guard lock(mutex_);
      ++startups_;
    }
    return result;
  }

  int Cleanup() override {
    // The system closes the sockets still open at its last clean-up: what
    // they have gathered goes first, if it can. (The host may hold start-ups
    // of its own, so the system's last may come later; the sockets then lose
    // no more than their gathering.)
    Sockets released;
    {
      std::lock_guard lock(mutex_);
      if (startups_ == 1) released.swap(sockets_);
    }
    for (const auto& [socket, state] : released) FlushWithoutWaiting(socket, *state);
    if (::WSACleanup() != 0) return kSocketError;
    std::lock_guard lock(mutex_);
    if (startups_ > 0) --startups_;
    return 0;
  }

  SocketHandle ConnectTo(const ConnectTarget& target, std::vector<ConnectAttempt>* attempts) override {
    std::vector<ResolvedAddress> answer;
    if (const int error = Resolve(target, answer); error != 0) {
      Fail(error);
      return kInvalidSocket;
    }
    const std::vector<ResolvedAddress> order = ConnectOrder(std::move(answer));
    if (order.size() == 1) {
      // One address: the connect of old, without a race's sockets.
      const ResolvedAddress& address = order.front();
      const SOCKET socket = ::socket(SystemFamilyOf(address), SOCK_STREAM, 0);
      if (socket == INVALID_SOCKET) return kInvalidSocket;
      SendSegmentsAtOnce(socket);
      const int result = BoundedConnect(socket, reinterpret_cast<const sockaddr*>(address.record.data()),
                                        static_cast<int>(address.length), target.limit);
      const int error = result == 0 ? 0 : ::WSAGetLastError();
      if (attempts != nullptr) attempts->push_back({address.text, error});
      if (result != 0) {
        ::closesocket(socket);
        Fail(error);
        return kInvalidSocket;
      }
      return Adopt(socket);
    }
    SelectAttempts system;
    const RaceResult race = RaceConnects(order, target.limit, target.stagger, system, attempts);
    if (race.socket == kInvalidSocket) {
      Fail(race.error);
      return kInvalidSocket;
    }
    const SOCKET socket = ToSocket(race.socket);
    // Blocking again, as every socket of this library is.
    if (!SetBlocking(socket, true)) {
      const int error = ::WSAGetLastError();
      ::closesocket(socket);
      Fail(error);
      return kInvalidSocket;
    }
    return Adopt(socket);
  }

  SocketHandle Socket() override {
    const SOCKET socket = ::socket(AF_INET, SOCK_STREAM, 0);
    if (socket == INVALID_SOCKET) return kInvalidSocket;
    SendSegmentsAtOnce(socket);
    return Adopt(socket);
  }

  bool GetHostByName(const std::string& name, Ipv4Address& address) override {
    // The name goes to the resolver as a C string: one holding a zero byte
    // would be looked up cut short, as another host than the one named.
    if (name.find('\0') != std::string::npos) {
      Fail(wsa::kHOST_NOT_FOUND);
      return false;
    }
    const hostent* host = ::gethostbyname(name.c_str());
    if (host == nullptr) return false;
    if (host->h_addrtype != AF_INET || host->h_length != 4 || host->h_addr_list[0] == nullptr) {
      Fail(wsa::kNO_DATA);
      return false;
    }
    const auto* bytes = reinterpret_cast<const unsigned char*>(host->h_addr_list[0]);
    // The address stays in network byte order, as the record holds it.
    unsigned char* out = reinterpret_cast<unsigned char*>(&address);
    for (int i = 0; i < 4; ++i) out[i] = bytes[i];
    return true;
  }

  Ipv4Address InetAddr(const std::string& text) override {
    // A text that holds a zero byte is no dotted address, whatever precedes it.
    if (text.find('\0') != std::string::npos) return kInaddrNone;
    return ::inet_addr(text.c_str());
  }

  int Connect(SocketHandle handle, Ipv4Address address, std::uint16_t port, WaitLimit limit) override {
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = ::htons(port);
    peer.sin_addr.s_addr = address;
    return BoundedConnect(ToSocket(handle), reinterpret_cast<const sockaddr*>(&peer), sizeof peer, limit);
  }

  int Send(SocketHandle handle, const char* bytes, int length, WaitLimit stall_limit) override {
    const SOCKET socket = ToSocket(handle);
    if (length < 0) return Fail(wsa::kEINVAL);
    const std::shared_ptr<SocketState> state = StateOf(socket);
    if (!state) return WriteAll(socket, bytes, length, stall_limit);
    if (length == 0) {
      // A send of no bytes still reports a broken connection.
      if (!FlushGathered(socket, *state)) return kSocketError;
      return WriteAll(socket, bytes, 0, stall_limit);
    }
    const int error = state->sends.Add(bytes, static_cast<std::size_t>(length), stall_limit, SystemWriter(socket));
    if (error != 0) return Fail(error);
    return length;
  }

  int Recv(SocketHandle handle, char* buffer, int length, WaitLimit limit) override {
    const SOCKET socket = ToSocket(handle);
    if (length < 0) return Fail(wsa::kEINVAL);
    // The client waits for the relay now: what it has sent goes out first.
    if (const std::shared_ptr<SocketState> state = StateOf(socket)) {
      if (!FlushGathered(socket, *state)) return kSocketError;
    }
    if (limit.count() > 0) {
      switch (WaitFor(socket, false, limit)) {
        case Readiness::kReady: break;
        case Readiness::kTimedOut: return Fail(wsa::kETIMEDOUT);
        case Readiness::kFailed: return kSocketError;
      }
    }
    const int count = ::recv(socket, buffer, length, 0);
    return count == SOCKET_ERROR ? kSocketError : count;
  }

  int Shutdown(SocketHandle handle, int how) override {
    const SOCKET socket = ToSocket(handle);
    if (how != kShutdownReceive) {
      // The end of the sending side comes after the bytes sent before it.
      if (const std::shared_ptr<SocketState> state = StateOf(socket)) {
        if (!FlushGathered(socket, *state)) return kSocketError;
      }
    }
    return ::shutdown(socket, how) == SOCKET_ERROR ? kSocketError : 0;
  }

  int CloseSocket(SocketHandle handle) override {
    const SOCKET socket = ToSocket(handle);
    std::shared_ptr<SocketState> state;
    {
      std::lock_guard lock(mutex_);
      if (const auto found = sockets_.find(socket); found != sockets_.end()) {
        state = std::move(found->second);
        sockets_.erase(found);
      }
    }
    // As a close of the system's own: what was sent still goes, if it can.
    if (state) FlushWithoutWaiting(socket, *state);
    return ::closesocket(socket) == SOCKET_ERROR ? kSocketError : 0;
  }

  int LastError() override { return ::WSAGetLastError(); }

  std::string LocalHostName() override {
    // The DNS name with its domain, as the system's network settings give it.
    char name[256] = {};
    DWORD size = sizeof name;
    if (!::GetComputerNameExA(ComputerNameDnsFullyQualified, name, &size)) return {};
    return std::string(name, size);
  }

  std::string LocalAddressLiteral(SocketHandle socket) override {
    // The library makes sockets of the Internet family only.
    sockaddr_in local{};
    int length = sizeof local;
    if (::getsockname(ToSocket(socket), reinterpret_cast<sockaddr*>(&local), &length) != 0) return {};
    if (local.sin_family != AF_INET) return {};
    const char* text = ::inet_ntoa(local.sin_addr);
    return text != nullptr ? "[" + std::string(text) + "]" : std::string();
  }

 private:
  // Makes `socket` one of this library's. A handle of a socket that the
  // system released may come back: its state starts anew.
  SocketHandle Adopt(SOCKET socket) {
    std::lock_guard lock(mutex_);
    sockets_[socket] = std::make_shared<SocketState>();
    return static_cast<SocketHandle>(socket);
  }

  // The state of a socket this library made; none for any other handle,
  // whose sends go to the system as they come.
  std::shared_ptr<SocketState> StateOf(SOCKET socket) {
    std::lock_guard lock(mutex_);
    const auto found = sockets_.find(socket);
    return found == sockets_.end() ? nullptr : found->second;
  }

  using Sockets = std::unordered_map<SOCKET, std::shared_ptr<SocketState>>;
  std::mutex mutex_;
  int startups_ = 0;
  Sockets sockets_;
};

}  // namespace

SocketLibrary& SystemSocketLibrary() {
  static WindowsSocketLibrary library;
  return library;
}

}  // namespace korvex::platform
