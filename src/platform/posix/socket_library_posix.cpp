// The socket library on POSIX systems, with the semantics of blocking Windows
// Sockets 1.1: start-ups counted per process, the last clean-up releasing the
// sockets still open, Windows Sockets error numbers.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#ifdef __linux__
#include <linux/sockios.h>
#endif

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <korvex/platform/connect_race.h>
#include <korvex/platform/gathered_sends.h>
#include <korvex/platform/posix/socket_errors_posix.h>
#include <korvex/platform/socket_library.h>
#include <korvex/platform/windows_socket_errors.h>

namespace korvex::platform {
namespace {

thread_local int last_error = 0;

int Fail(int wsa_error) {
  last_error = wsa_error;
  return kSocketError;
}

int FailWithErrno() { return Fail(posix::WsaErrorFromErrno(errno)); }

int PollTimeout(WaitLimit limit) {
  if (limit.count() <= 0) return -1;
  return limit.count() > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(limit.count());
}

// Waits until `fd` is ready for `events`; 1 ready, 0 timed out, -1 failed.
int WaitFor(int fd, short events, WaitLimit limit) {
  pollfd entry{fd, events, 0};
  for (;;) {
    const int ready = ::poll(&entry, 1, PollTimeout(limit));
    if (ready < 0 && errno == EINTR) continue;
    return ready < 0 ? -1 : (ready == 0 ? 0 : 1);
  }
}

// Small segments wait on the kernel's coalescing for the acknowledgement of
// the one before, which a relay delays (up to 40 ms per message on Linux: a
// relay acknowledges late what it need not answer). Every send of this
// library is either a whole command or a batch that the library has gathered
// and is about to wait on, so nothing is to be gained from the delay.
void SendSegmentsAtOnce(int fd) {
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

// The bytes in the socket's send queue that the peer has not acknowledged,
// or -1 where the system does not tell.
long UnacknowledgedBytes(int fd) {
#if defined(SIOCOUTQ) || defined(TIOCOUTQ)
  int queued = 0;
#if defined(SIOCOUTQ)
  if (::ioctl(fd, SIOCOUTQ, &queued) == 0) return queued;
#else
  if (::ioctl(fd, TIOCOUTQ, &queued) == 0) return queued;
#endif
#else
  (void)fd;
#endif
  return -1;
}

// Waits, after a send found the socket's buffer full, until there is room
// again; 1 room, 0 stalled, -1 failed. Stalled means that no byte moved for
// `limit`: the writable mark alone comes only when a third of the buffer is
// free, which a relay that reads slowly but steadily can take longer to make
// than the limit. So the wait looks in short steps at the send queue, and
// every byte that the peer has taken since starts the limit again; a send
// is tried as well, since the buffer may take a little before the mark.
int WaitForRoom(int fd, WaitLimit limit) {
  using Clock = std::chrono::steady_clock;
  if (limit.count() <= 0) return WaitFor(fd, POLLOUT, limit);
  const WaitLimit step = std::clamp(limit / 8, WaitLimit(10), WaitLimit(1000));
  long queued = UnacknowledgedBytes(fd);
  const auto deadline = Clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<WaitLimit>(deadline - Clock::now());
    if (left.count() <= 0) return 0;
    const int ready = WaitFor(fd, POLLOUT, std::min(step, left + WaitLimit(1)));
    if (ready != 0) return ready;
    const long now_queued = UnacknowledgedBytes(fd);
    // Bytes have left the queue: the send that comes next may fit, and if it
    // does not, its wait starts a new limit.
    if (now_queued >= 0 && now_queued < queued) return 1;
    if (now_queued >= 0) queued = now_queued;
  }
}

// Writes all of `bytes`, waiting only when the socket's buffer is full: a
// poll before every send doubled the system calls of streaming an
// attachment. `more` tells the kernel that more bytes follow at once, so that
// it holds the last partial segment for them; 0 or a Windows Sockets error.
int SendAll(int fd, const char* bytes, std::size_t length, WaitLimit stall_limit, bool more) {
#ifdef MSG_MORE
  const int flags = MSG_NOSIGNAL | MSG_DONTWAIT | (more ? MSG_MORE : 0);
#else
  (void)more;
  const int flags = MSG_NOSIGNAL | MSG_DONTWAIT;
#endif
  std::size_t sent = 0;
  while (sent < length) {
    const ssize_t count = ::send(fd, bytes + sent, length - sent, flags);
    if (count < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return posix::WsaErrorFromErrno(errno);
      const int room = WaitForRoom(fd, stall_limit);
      if (room == 0) return wsa::kETIMEDOUT;
      if (room < 0) return posix::WsaErrorFromErrno(errno);
      continue;
    }
    sent += static_cast<std::size_t>(count);
  }
  return 0;
}

// What a socket of this library holds besides its descriptor.
struct SocketState {
  GatheredSends sends;
  // The limit the socket's receive timeout holds now; none set yet.
  std::optional<WaitLimit> receive_limit;
};

timeval ToTimeval(WaitLimit limit) {
  const long long ms = std::max<long long>(limit.count(), 0);
  return timeval{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>((ms % 1000) * 1000)};
}

// Bounds the blocking waits of one kind (SO_RCVTIMEO or SO_SNDTIMEO) on the
// socket by `limit`; zero means no limit, as for the kernel.
bool SetWaitLimit(int fd, int option, WaitLimit limit) {
  const timeval value = ToTimeval(limit);
  return ::setsockopt(fd, SOL_SOCKET, option, &value, sizeof value) == 0;
}

// Writes to the kernel what a socket has gathered.
auto KernelWriter(int fd) {
  return [fd](const char* bytes, std::size_t length, WaitLimit stall_limit, bool more) {
    return SendAll(fd, bytes, length, stall_limit, more);
  };
}

// Writes everything a socket has gathered, before a wait, a shutdown for
// sending or a send of no bytes; 0 or the Windows Sockets error. A handle
// that is not this library's has nothing gathered.
int FlushGathered(int fd, SocketState* state) {
  return state ? state->sends.Flush(KernelWriter(fd)) : 0;
}

// What close does with the bytes still gathered: one attempt to hand them
// over, without waiting.
void FlushWithoutWaiting(int fd, GatheredSends& sends) {
  if (!sends.empty()) (void)::send(fd, sends.held().data(), sends.held().size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  sends.Drop();
}

// Waits up to `limit` for a connect in progress on `fd` to end; 0 or its
// errno.
int AwaitConnect(int fd, WaitLimit limit) {
  pollfd entry{fd, POLLOUT, 0};
  int ready = 0;
  do {
    ready = ::poll(&entry, 1, PollTimeout(limit));
  } while (ready < 0 && errno == EINTR);
  if (ready == 0) return ETIMEDOUT;
  if (ready < 0) return errno;
  // Writable and nothing else: the connection is made.
  if ((entry.revents & (POLLERR | POLLHUP | POLLNVAL)) == 0) return 0;
  int error = 0;
  socklen_t length = sizeof error;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) < 0) return errno;
  return error;
}

// Connects the blocking socket `fd` within `limit` (zero: no limit); 0 or
// the errno. Linux bounds a blocking connect by the send timeout, which
// costs one call where a non-blocking connect and its wait cost two or more;
// elsewhere the socket is non-blocking for the connect.
int BoundedConnect(int fd, const sockaddr* name, socklen_t length, WaitLimit limit) {
#ifdef __linux__
  if (!SetWaitLimit(fd, SO_SNDTIMEO, limit)) return errno;
  if (::connect(fd, name, length) == 0) return 0;
  // Out of time, the connect ends with EINPROGRESS; a signal leaves it going
  // on, to be waited for like a non-blocking one.
  if (errno == EINPROGRESS) return ETIMEDOUT;
  if (errno != EINTR) return errno;
  return AwaitConnect(fd, limit);
#else
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return errno;
  int error = ::connect(fd, name, length) == 0 ? 0 : errno;
  if (error == EINPROGRESS || error == EINTR) error = AwaitConnect(fd, limit);
  ::fcntl(fd, F_SETFL, flags);
  return error;
#endif
}

int SystemFamily(AddressFamily family) {
  return family == AddressFamily::kIpv4 ? AF_INET : (family == AddressFamily::kIpv6 ? AF_INET6 : AF_UNSPEC);
}

ResolvedAddress FromRecord(const sockaddr* record, socklen_t length) {
  ResolvedAddress address;
  address.family = record->sa_family == AF_INET6 ? AddressFamily::kIpv6 : AddressFamily::kIpv4;
  address.length = std::min<std::size_t>(length, address.record.size());
  std::memcpy(address.record.data(), record, address.length);
  char text[NI_MAXHOST] = {};
  if (::getnameinfo(record, length, text, sizeof text, nullptr, 0, NI_NUMERICHOST) == 0) address.text = text;
  return address;
}

// The addresses that `target` names, in the answer's order; 0 or the Windows
// Sockets error of the lookup.
int Resolve(const ConnectTarget& target, std::vector<ResolvedAddress>& answer) {
  // The text goes to the resolver as a C string: one holding a zero byte
  // would be looked up cut short, as another host than the one named.
  const bool cut = target.host.find('\0') != std::string::npos;
  if (!target.is_name) {
    addrinfo hints{};
    hints.ai_family = AF_INET6;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICHOST;
    addrinfo* found = nullptr;
    if (!cut && target.host.find(':') != std::string::npos &&
        ::getaddrinfo(target.host.c_str(), nullptr, &hints, &found) == 0 && found != nullptr) {
      ResolvedAddress address = FromRecord(found->ai_addr, found->ai_addrlen);
      ::freeaddrinfo(found);
      if (target.family == AddressFamily::kIpv4) return wsa::kEAFNOSUPPORT;
      reinterpret_cast<sockaddr_in6*>(address.record.data())->sin6_port = htons(target.port);
      answer.push_back(std::move(address));
      return 0;
    }
    if (target.family == AddressFamily::kIpv6) return wsa::kEAFNOSUPPORT;
    // The dotted text is read as inet_addr reads it, octal and all, and its
    // value is used unchecked.
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(target.port);
    peer.sin_addr.s_addr = cut ? kInaddrNone : ::inet_addr(target.host.c_str());
    answer.push_back(FromRecord(reinterpret_cast<const sockaddr*>(&peer), sizeof peer));
    return 0;
  }
  if (cut) return wsa::kHOST_NOT_FOUND;
  addrinfo hints{};
  hints.ai_family = SystemFamily(target.family);
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int result = ::getaddrinfo(target.host.c_str(), nullptr, &hints, &found);
  if (result != 0) return posix::WsaErrorFromLookup(result, errno);
  for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
    if (entry->ai_family != AF_INET && entry->ai_family != AF_INET6) continue;
    ResolvedAddress address = FromRecord(entry->ai_addr, entry->ai_addrlen);
    if (entry->ai_family == AF_INET) {
      reinterpret_cast<sockaddr_in*>(address.record.data())->sin_port = htons(target.port);
    } else {
      reinterpret_cast<sockaddr_in6*>(address.record.data())->sin6_port = htons(target.port);
    }
    answer.push_back(std::move(address));
  }
  ::freeaddrinfo(found);
  return answer.empty() ? wsa::kNO_DATA : 0;
}

int SystemFamilyOf(const ResolvedAddress& address) { return address.family == AddressFamily::kIpv6 ? AF_INET6 : AF_INET; }

// The attempts of a race on non-blocking sockets, waited for by poll.
class PollAttempts final : public ConnectAttempts {
 public:
  int Begin(const ResolvedAddress& address, SocketHandle& socket, bool& connected) override {
    const int fd = ::socket(SystemFamilyOf(address), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return posix::WsaErrorFromErrno(errno);
    SendSegmentsAtOnce(fd);
    const auto* name = reinterpret_cast<const sockaddr*>(address.record.data());
    int result = 0;
    do {
      result = ::connect(fd, name, static_cast<socklen_t>(address.length));
    } while (result < 0 && errno == EINTR);
    if (result < 0 && errno != EINPROGRESS) {
      const int error = posix::WsaErrorFromErrno(errno);
      ::close(fd);
      return error;
    }
    socket = fd;
    connected = result == 0;
    return 0;
  }

  int AwaitAny(std::span<const SocketHandle> sockets, WaitLimit limit, int& error) override {
    entries_.clear();
    for (const SocketHandle socket : sockets) entries_.push_back({static_cast<int>(socket), POLLOUT, 0});
    int ready = 0;
    do {
      ready = ::poll(entries_.data(), entries_.size(), PollTimeout(limit));
    } while (ready < 0 && errno == EINTR);
    if (ready < 0) {
      error = posix::WsaErrorFromErrno(errno);
      return -2;
    }
    for (std::size_t i = 0; ready > 0 && i < entries_.size(); ++i) {
      if (entries_[i].revents == 0) continue;
      int result = 0;
      socklen_t length = sizeof result;
      if (::getsockopt(entries_[i].fd, SOL_SOCKET, SO_ERROR, &result, &length) < 0) result = errno;
      error = result == 0 ? 0 : posix::WsaErrorFromErrno(result);
      return static_cast<int>(i);
    }
    return -1;
  }

  void Abort(SocketHandle socket) override { ::close(static_cast<int>(socket)); }

 private:
  std::vector<pollfd> entries_;
};

// The host name, and when it has no dot, the canonical name that the
// system's lookup gives for it.
std::string FullHostName() {
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return {};
  const std::string short_name(name);
  if (short_name.empty() || short_name.find('.') != std::string::npos) return short_name;
  addrinfo hints{};
  hints.ai_flags = AI_CANONNAME;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(short_name.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) return short_name;
  std::string canonical = found->ai_canonname != nullptr ? found->ai_canonname : short_name;
  ::freeaddrinfo(found);
  return canonical;
}

class PosixSocketLibrary final : public SocketLibrary {
 public:
  int Startup(std::uint16_t version) override {
    // Versions below 1.1 do not exist for this library.
    if (version < kWinsockVersion11) return wsa::kVERNOTSUPPORTED;
    std::lock_guard lock(mutex_);
    ++startups_;
    return 0;
  }

  int Cleanup() override {
    Sockets to_close;
    {
      std::lock_guard lock(mutex_);
      if (startups_ == 0) return Fail(wsa::kNOTINITIALISED);
      if (--startups_ == 0) {
        to_close.swap(open_sockets_);
        generation_.fetch_add(1, std::memory_order_acq_rel);
      }
    }
    for (const auto& [fd, state] : to_close) {
      FlushWithoutWaiting(fd, state->sends);
      ::close(fd);
    }
    return 0;
  }

  SocketHandle ConnectTo(const ConnectTarget& target, std::vector<ConnectAttempt>* attempts) override {
    if (!Started()) {
      Fail(wsa::kNOTINITIALISED);
      return kInvalidSocket;
    }
    std::vector<ResolvedAddress> answer;
    if (const int error = Resolve(target, answer); error != 0) {
      Fail(error);
      return kInvalidSocket;
    }
    const std::vector<ResolvedAddress> order = ConnectOrder(std::move(answer));
    if (order.size() == 1) {
      // One address: the blocking connect of old, without a race's sockets.
      const ResolvedAddress& address = order.front();
      const int fd = ::socket(SystemFamilyOf(address), SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd < 0) {
        FailWithErrno();
        return kInvalidSocket;
      }
      SendSegmentsAtOnce(fd);
      const int error = BoundedConnect(fd, reinterpret_cast<const sockaddr*>(address.record.data()),
                                       static_cast<socklen_t>(address.length), target.limit);
      if (attempts != nullptr) attempts->push_back({address.text, error == 0 ? 0 : posix::WsaErrorFromErrno(error)});
      if (error != 0) {
        ::close(fd);
        Fail(posix::WsaErrorFromErrno(error));
        return kInvalidSocket;
      }
      return Adopt(fd);
    }
    PollAttempts system;
    const RaceResult race = RaceConnects(order, target.limit, target.stagger, system, attempts);
    if (race.socket == kInvalidSocket) {
      Fail(race.error);
      return kInvalidSocket;
    }
    const int fd = static_cast<int>(race.socket);
    // Blocking again, as every socket of this library is.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) < 0) {
      FailWithErrno();
      ::close(fd);
      return kInvalidSocket;
    }
    return Adopt(fd);
  }

  SocketHandle Socket() override {
    if (!Started()) {
      Fail(wsa::kNOTINITIALISED);
      return kInvalidSocket;
    }
    // A receive waits in the kernel, bounded by the socket's receive
    // timeout; sends never block (they wait for room by poll, within their
    // stall limit).
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      FailWithErrno();
      return kInvalidSocket;
    }
    SendSegmentsAtOnce(fd);
    return Adopt(fd);
  }

  bool GetHostByName(const std::string& name, Ipv4Address& address) override {
    // The name goes to the resolver as a C string: one holding a zero byte
    // would be looked up cut short, as another host than the one named.
    if (!Started()) return Fail(wsa::kNOTINITIALISED), false;
    if (name.find('\0') != std::string::npos) return Fail(wsa::kHOST_NOT_FOUND), false;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int result = ::getaddrinfo(name.c_str(), nullptr, &hints, &found);
    if (result != 0) return Fail(posix::WsaErrorFromLookup(result, errno)), false;
    if (found == nullptr) return Fail(wsa::kNO_DATA), false;
    address = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr.s_addr;
    ::freeaddrinfo(found);
    return true;
  }

  Ipv4Address InetAddr(const std::string& text) override {
    // A text that holds a zero byte is no dotted address, whatever precedes it.
    if (text.find('\0') != std::string::npos) return kInaddrNone;
    return ::inet_addr(text.c_str());
  }

  int Connect(SocketHandle socket, Ipv4Address address, std::uint16_t port, WaitLimit limit) override {
    const int fd = static_cast<int>(socket);
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(port);
    peer.sin_addr.s_addr = address;
    const int error = BoundedConnect(fd, reinterpret_cast<const sockaddr*>(&peer), sizeof peer, limit);
    if (error != 0) return Fail(posix::WsaErrorFromErrno(error));
    return 0;
  }

  int Send(SocketHandle socket, const char* bytes, int length, WaitLimit stall_limit) override {
    const int fd = static_cast<int>(socket);
    if (length < 0) return Fail(wsa::kEINVAL);
    SocketState* const state = SocketStateOf(fd);
    if (length == 0) {
      // A send of no bytes still reports a broken connection.
      if (const int error = FlushGathered(fd, state); error != 0) return Fail(error);
      if (::send(fd, bytes, 0, MSG_NOSIGNAL) < 0) return FailWithErrno();
      return 0;
    }
    const std::size_t count = static_cast<std::size_t>(length);
    const int error = state ? state->sends.Add(bytes, count, stall_limit, KernelWriter(fd))
                            : SendAll(fd, bytes, count, stall_limit, false);
    if (error != 0) return Fail(error);
    return length;
  }

  int Recv(SocketHandle socket, char* buffer, int length, WaitLimit limit) override {
    const int fd = static_cast<int>(socket);
    if (length < 0) return Fail(wsa::kEINVAL);
    SocketState* const state = SocketStateOf(fd);
    // The client waits for the relay now: what it has sent goes out first.
    if (const int error = FlushGathered(fd, state); error != 0) return Fail(error);
    if (state) {
      // The wait itself is the kernel's, bounded by the receive timeout. The
      // timeout is lowered for a shorter limit; a longer one keeps it and
      // waits again until its own deadline. So the dialogue's limits, which
      // take turns every message (2, 5 and 10 minutes), change it once per
      // session rather than three times per message, and only a wait that
      // outlasts the timeout pays for setting the rest of its limit.
      // A timeout left short by the end of such a wait is raised again, or it
      // would wake every later wait that often.
      const auto effective = [](WaitLimit value) { return value.count() <= 0 ? WaitLimit::max() : value; };
      constexpr WaitLimit kShortTimeout{1000};
      if (!state->receive_limit || effective(limit) < effective(*state->receive_limit) ||
          (effective(*state->receive_limit) < kShortTimeout && effective(limit) > *state->receive_limit)) {
        if (!SetWaitLimit(fd, SO_RCVTIMEO, limit)) return FailWithErrno();
        state->receive_limit = limit;
      }
      const auto deadline = std::chrono::steady_clock::now() + limit;
      for (;;) {
        const ssize_t count = ::recv(fd, buffer, static_cast<std::size_t>(length), 0);
        if (count >= 0) return static_cast<int>(count);
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return FailWithErrno();
        if (limit.count() <= 0) continue;  // no limit of its own: the longer timeout only wakes it
        const auto rest = std::chrono::duration_cast<WaitLimit>(deadline - std::chrono::steady_clock::now());
        // Below a millisecond the kernel would read the rest as no limit.
        if (rest.count() < 1) return Fail(wsa::kETIMEDOUT);
        if (rest < *state->receive_limit) {
          if (!SetWaitLimit(fd, SO_RCVTIMEO, rest)) return FailWithErrno();
          state->receive_limit = rest;
        }
      }
    }
    for (;;) {
      const int ready = WaitFor(fd, POLLIN, limit);
      if (ready == 0) return Fail(wsa::kETIMEDOUT);
      if (ready < 0) return FailWithErrno();
      const ssize_t count = ::recv(fd, buffer, static_cast<std::size_t>(length), MSG_DONTWAIT);
      if (count < 0) {
        if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
        return FailWithErrno();
      }
      return static_cast<int>(count);
    }
  }

  int Shutdown(SocketHandle socket, int how) override {
    const int fd = static_cast<int>(socket);
    const int direction = how == kShutdownReceive ? SHUT_RD : (how == 1 ? SHUT_WR : SHUT_RDWR);
    // The end of the sending side comes after the bytes sent before it.
    if (direction != SHUT_RD) {
      if (const int error = FlushGathered(fd, SocketStateOf(fd)); error != 0) return Fail(error);
    }
    if (::shutdown(fd, direction) < 0) return FailWithErrno();
    return 0;
  }

  int CloseSocket(SocketHandle socket) override {
    const int fd = static_cast<int>(socket);
    std::shared_ptr<SocketState> state;
    {
      std::lock_guard lock(mutex_);
      const auto found = open_sockets_.find(fd);
      if (found == open_sockets_.end()) return Fail(wsa::kENOTSOCK);
      state = std::move(found->second);
      open_sockets_.erase(found);
      generation_.fetch_add(1, std::memory_order_acq_rel);
    }
    // As a close of the system's own: what was sent still goes, if it can.
    FlushWithoutWaiting(fd, state->sends);
    if (::close(fd) < 0) return FailWithErrno();
    return 0;
  }

  int LastError() override { return last_error; }

  std::string LocalHostName() override {
    // Looked up once: a name that is not in the hosts file goes to the
    // resolver, which on a machine without one waits for its time-outs.
    static const std::string name = FullHostName();
    return name;
  }

  std::string LocalAddressLiteral(SocketHandle socket) override {
    sockaddr_storage local{};
    socklen_t length = sizeof local;
    if (::getsockname(static_cast<int>(socket), reinterpret_cast<sockaddr*>(&local), &length) != 0) return {};
    char text[INET6_ADDRSTRLEN] = {};
    if (local.ss_family == AF_INET) {
      const auto* address = reinterpret_cast<const sockaddr_in*>(&local);
      if (::inet_ntop(AF_INET, &address->sin_addr, text, sizeof text) == nullptr) return {};
      return "[" + std::string(text) + "]";
    }
    if (local.ss_family == AF_INET6) {
      const auto* address = reinterpret_cast<const sockaddr_in6*>(&local);
      if (::inet_ntop(AF_INET6, &address->sin6_addr, text, sizeof text) == nullptr) return {};
      return "[IPv6:" + std::string(text) + "]";
    }
    return {};
  }

 private:
  // Makes `fd` a socket of this library.
  SocketHandle Adopt(int fd) {
    std::lock_guard lock(mutex_);
    open_sockets_[fd] = std::make_shared<SocketState>();
    generation_.fetch_add(1, std::memory_order_acq_rel);
    return fd;
  }

  bool Started() {
    std::lock_guard lock(mutex_);
    return startups_ > 0;
  }

  // The state of a socket of this library; none for any other handle, whose
  // sends go to the kernel as they come. The calls of one session come from
  // one thread, several to a message, so each thread keeps the state it used
  // last, good while no socket of the process has been opened or closed
  // since; the state lives on with it, so a socket closed meanwhile by
  // another thread's clean-up leaves no dangling state, only failing calls.
  SocketState* SocketStateOf(int fd) {
    struct LastUsed {
      const PosixSocketLibrary* library = nullptr;
      int fd = -1;
      std::uint64_t generation = 0;
      std::shared_ptr<SocketState> state;
    };
    thread_local LastUsed last_used;
    const std::uint64_t generation = generation_.load(std::memory_order_acquire);
    if (last_used.library == this && last_used.fd == fd && last_used.generation == generation) {
      return last_used.state.get();
    }
    std::lock_guard lock(mutex_);
    const auto found = open_sockets_.find(fd);
    last_used = {this, fd, generation, found == open_sockets_.end() ? nullptr : found->second};
    return last_used.state.get();
  }

  using Sockets = std::unordered_map<int, std::shared_ptr<SocketState>>;
  std::mutex mutex_;
  int startups_ = 0;
  // Changes whenever the set of open sockets does.
  std::atomic<std::uint64_t> generation_{1};
  Sockets open_sockets_;
};

}  // namespace

SocketLibrary& SystemSocketLibrary() {
  static PosixSocketLibrary library;
  return library;
}

}  // namespace korvex::platform
