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
#include <unistd.h>
#ifdef __linux__
#include <linux/sockios.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>

#include "platform/posix/socket_errors_posix.h"
#include "platform/socket_library.h"
#include "platform/windows_socket_errors.h"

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

// The client sends a message as many small sends, one per line, and then
// waits for the reply. With the kernel's coalescing alone, the last lines wait
// for the acknowledgement of the first, which the relay delays (up to 40 ms
// per message on Linux: a relay acknowledges late what it need not answer). So the kernel is asked to hold partial
// segments even longer, and everything held is pushed out the moment the client is about to wait for the relay: the
// bytes and the sends stay exactly the same, and full segments go out as soon as they fill.
void HoldPartialSegments(int fd, bool hold) {
#ifdef TCP_CORK
  const int value = hold ? 1 : 0;
  ::setsockopt(fd, IPPROTO_TCP, TCP_CORK, &value, sizeof value);
#else
  (void)fd;
  (void)hold;
#endif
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

// Setting TCP_NODELAY sends what the kernel holds at once while the socket
// stays corked: one call where releasing and taking the cork again are two,
// with the same segments (everything held goes out either way, and what is
// sent afterwards is held again).
void PushHeldSegments(int fd) {
#ifdef TCP_CORK
  const int push = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &push, sizeof push);
#else
  (void)fd;
#endif
}

int NonBlockingStreamSocket() {
#ifdef SOCK_NONBLOCK
  return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
#else
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd >= 0 && (::fcntl(fd, F_SETFD, FD_CLOEXEC) < 0 || ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK) < 0)) {
    const int error = errno;
    ::close(fd);
    errno = error;
    return -1;
  }
  return fd;
#endif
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
    std::set<int> to_close;
    {
      std::lock_guard lock(mutex_);
      if (startups_ == 0) return Fail(wsa::kNOTINITIALISED);
      if (--startups_ == 0) to_close.swap(open_sockets_);
    }
    for (const int fd : to_close) ::close(fd);
    return 0;
  }

  SocketHandle Socket() override {
    if (!Started()) {
      Fail(wsa::kNOTINITIALISED);
      return kInvalidSocket;
    }
    // Every call of this library waits by poll and moves bytes without
    // blocking, so the socket is made non-blocking once, here, and each
    // call still behaves as a blocking one towards the caller.
    const int fd = NonBlockingStreamSocket();
    if (fd < 0) {
      FailWithErrno();
      return kInvalidSocket;
    }
    HoldPartialSegments(fd, true);
    std::lock_guard lock(mutex_);
    open_sockets_.insert(fd);
    return fd;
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
    // A bounded connect: the socket never blocks, so the connect starts and
    // the wait for it is a poll with the limit.
    const int result = ::connect(fd, reinterpret_cast<const sockaddr*>(&peer), sizeof peer);
    int error = result == 0 ? 0 : errno;
    if (result < 0 && (error == EINPROGRESS || error == EINTR)) {
      pollfd entry{fd, POLLOUT, 0};
      int ready = 0;
      do {
        ready = ::poll(&entry, 1, PollTimeout(limit));
      } while (ready < 0 && errno == EINTR);
      if (ready == 0) {
        error = ETIMEDOUT;
      } else if (ready < 0) {
        error = errno;
      } else if ((entry.revents & (POLLERR | POLLHUP | POLLNVAL)) == 0) {
        // Writable and nothing else: the connection is made.
        error = 0;
      } else {
        socklen_t length = sizeof error;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) < 0) error = errno;
      }
    }
    if (error != 0) return Fail(posix::WsaErrorFromErrno(error));
    return 0;
  }

  int Send(SocketHandle socket, const char* bytes, int length, WaitLimit stall_limit) override {
    const int fd = static_cast<int>(socket);
    if (length < 0) return Fail(wsa::kEINVAL);
    if (length == 0) {
      // A send of no bytes still reports a broken connection.
      if (::send(fd, bytes, 0, MSG_NOSIGNAL) < 0) return FailWithErrno();
      return 0;
    }
    // The wait comes only when the socket's buffer is full: a poll before
    // every send doubled the system calls of streaming an attachment.
    int sent = 0;
    while (sent < length) {
      const ssize_t count =
          ::send(fd, bytes + sent, static_cast<std::size_t>(length - sent), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (count < 0) {
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return FailWithErrno();
        const int room = WaitForRoom(fd, stall_limit);
        if (room == 0) return Fail(wsa::kETIMEDOUT);
        if (room < 0) return FailWithErrno();
        continue;
      }
      sent += static_cast<int>(count);
    }
    return sent;
  }

  int Recv(SocketHandle socket, char* buffer, int length, WaitLimit limit) override {
    const int fd = static_cast<int>(socket);
    if (length < 0) return Fail(wsa::kEINVAL);
    PushHeldSegments(fd);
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
    const int direction = how == kShutdownReceive ? SHUT_RD : (how == 1 ? SHUT_WR : SHUT_RDWR);
    if (::shutdown(static_cast<int>(socket), direction) < 0) return FailWithErrno();
    return 0;
  }

  int CloseSocket(SocketHandle socket) override {
    const int fd = static_cast<int>(socket);
    {
      std::lock_guard lock(mutex_);
      if (open_sockets_.erase(fd) == 0) return Fail(wsa::kENOTSOCK);
    }
    if (::close(fd) < 0) return FailWithErrno();
    return 0;
  }

  int LastError() override { return last_error; }

 private:
  bool Started() {
    std::lock_guard lock(mutex_);
    return startups_ > 0;
  }

  std::mutex mutex_;
  int startups_ = 0;
  std::set<int> open_sockets_;
};

}  // namespace

SocketLibrary& SystemSocketLibrary() {
  static PosixSocketLibrary library;
  return library;
}

}  // namespace korvex::platform
