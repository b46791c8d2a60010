/*
 * Plays a scripted SMTP server on a thread of its own, so that a client meets refusals, resets and
 * silence at chosen points. The constructor opens the listening socket and starts Serve, which
 * passes each accepted connection to ServeSession with the script for that session. ServeSession
 * numbers the exchanges, makes the scripted move for each, and falls back to AcceptingAnswer where
 * the script has none. A session's record joins sessions_ under the mutex only once it has ended,
 * so a caller that needs the full list calls Wait before sessions().
 */
#include "harness/hostile_peer.h"
#include "support/loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>

#include <korvex/platform/ascii.h>

namespace korvex::testing {
namespace {

enum class Outcome { kGoOn, kEnd, kStall, kDeaf };

bool WriteAll(int fd, const std::string& bytes) {
  std::size_t written = 0;
  while (written < bytes.size()) {
    // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a write to a
    // connection the client has closed into an error return; without it SIGPIPE could end the test
    // process.
    const ssize_t count = ::send(fd, bytes.data() + written, bytes.size() - written, MSG_NOSIGNAL);
    if (count <= 0) return false;
    written += static_cast<std::size_t>(count);
  }
  return true;
}

std::string Verb(const std::string& command) {
  return platform::AsciiUppercase(command.substr(0, 4));
}

std::string Joined(const std::vector<std::string>& pieces) {
  std::string all;
  for (const std::string& piece : pieces) all += piece;
  return all;
}

}  // namespace

std::string HostilePeer::AcceptingAnswer(std::size_t exchange, const std::string& command) {
  if (exchange == 0) return "220 hostile.test ready\r\n";
  if (command == ".") return "250 queued\r\n";
  const std::string verb = Verb(command);
  if (verb == "DATA") return "354 go ahead\r\n";
  if (verb == "QUIT") return "221 bye\r\n";
  return "250 ok\r\n";
}

HostilePeer::HostilePeer(PeerScript script) : HostilePeer([script](int) { return script; }, Options{}) {}

HostilePeer::HostilePeer(std::function<PeerScript(int)> scripts, Options options)
    : scripts_(std::move(scripts)), options_(std::move(options)) {
  const Listening listening = ListenOnLoopback(options_.address, 0, options_.receive_buffer);
  listen_fd_ = listening.fd;
  // A failed listen starts no thread and leaves port() at 0; Wait and the destructor still work,
  // as the thread is then not joinable.
  if (listen_fd_ < 0) return;
  port_ = listening.port;
  thread_ = std::thread([this] { Serve(); });
}

HostilePeer::~HostilePeer() {
  // The thread still uses listen_fd_, so it is joined before the descriptor is closed.
  Wait();
  if (listen_fd_ >= 0) ::close(listen_fd_);
}

void HostilePeer::Wait() {
  if (thread_.joinable()) thread_.join();
}

std::vector<PeerSession> HostilePeer::sessions() {
  std::lock_guard lock(mutex_);
  return sessions_;
}

void HostilePeer::Serve() {
  ServeConnections(listen_fd_, options_.sessions, options_.idle_limit, [this](int served, int fd) {
    PeerSession session;
    ServeSession(fd, scripts_(served), session);
    std::lock_guard lock(mutex_);
    sessions_.push_back(std::move(session));
  });
}

void HostilePeer::ServeSession(int fd, const PeerScript& script, PeerSession& session) {
  const auto act = [fd](const PeerMove& move) {
    switch (move.kind) {
      case PeerMove::Kind::kAnswer:
        for (std::size_t i = 0; i < move.pieces.size(); ++i) {
          if (i > 0) std::this_thread::sleep_for(move.piece_delay);
          if (!WriteAll(fd, move.pieces[i])) return Outcome::kEnd;
        }
        return Outcome::kGoOn;
      case PeerMove::Kind::kClose: return Outcome::kEnd;
      case PeerMove::Kind::kReset: {
        // Lingering for zero seconds makes the close at the end of ServeSession send a reset
        // instead of the normal shutdown.
        const linger hard{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        return Outcome::kEnd;
      }
      case PeerMove::Kind::kStall: return Outcome::kStall;
      case PeerMove::Kind::kDeaf: return Outcome::kDeaf;
    }
    return Outcome::kEnd;
  };
  const auto move_for = [&script](std::size_t exchange, const std::string& command) {
    const auto found = script.moves.find(exchange);
    return found != script.moves.end() ? found->second : PeerMove::Answer(AcceptingAnswer(exchange, command));
  };

  std::size_t exchange = 0;
  Outcome outcome = act(move_for(0, ""));
  bool in_data = false;
  bool content_move_done = false;
  bool mark_answered_early = false;
  std::size_t content_seen = 0;
  std::optional<PeerMove> held_back;
  std::string pending;
  std::array<char, 65536> buffer{};

  while (outcome == Outcome::kGoOn) {
    pollfd entry{fd, POLLIN, 0};
    // An idle timeout ends the session with client_closed still false. So does a failed recv,
    // since only a return of 0 sets it.
    if (::poll(&entry, 1, PollMs(options_.idle_limit)) <= 0) break;
    const bool slow = in_data && options_.content_read_size > 0;
    const ssize_t count =
        ::recv(fd, buffer.data(), slow ? std::min(options_.content_read_size, buffer.size()) : buffer.size(), 0);
    if (count == 0) session.client_closed = true;
    if (count <= 0) break;
    pending.append(buffer.data(), static_cast<std::size_t>(count));
    if (in_data) content_seen += static_cast<std::size_t>(count);
    if (slow) std::this_thread::sleep_for(options_.content_read_pause);

    while (outcome == Outcome::kGoOn) {
      std::string command;
      if (in_data) {
        // Made at most once per session, and before the search for the mark. A threshold of 0 is
        // met right after the 354, before any content is read; content shorter than the threshold
        // never meets it, and its mark is answered in the normal way.
        if (script.during_content && !content_move_done && content_seen >= script.during_content->first) {
          content_move_done = true;
          PeerMove move = script.during_content->second;
          // An answer in pieces: the first piece now, the rest once the mark
          // has come, so that the client reads the first piece alone.
          if (move.kind == PeerMove::Kind::kAnswer && move.pieces.size() > 1) {
            held_back = move;
            held_back->pieces.erase(held_back->pieces.begin());
            move.pieces.resize(1);
          }
          outcome = act(move);
          if (outcome != Outcome::kGoOn) break;
          mark_answered_early = true;
        }
        // A mark at the very start means empty content. Otherwise the CR LF before the dot belongs
        // to the content: in "Hi\r\n.\r\n" found is 2 and end is 4, so "Hi\r\n" is kept and end +
        // 3 = 7 bytes are erased. Nothing is erased before the mark is complete, so a mark split
        // across reads is still found.
        std::size_t end = std::string::npos;
        if (pending.starts_with(".\r\n")) {
          end = 0;
        } else if (const std::size_t found = pending.find("\r\n.\r\n"); found != std::string::npos) {
          end = found + 2;
        }
        if (end == std::string::npos) break;
        session.contents.push_back(options_.keep_contents ? pending.substr(0, end) : std::string());
        pending.erase(0, end + 3);
        in_data = false;
        command = ".";
      } else {
        const std::size_t line_end = pending.find("\r\n");
        if (line_end == std::string::npos) break;
        command = pending.substr(0, line_end);
        pending.erase(0, line_end + 2);
      }
      session.commands.push_back(command);
      ++exchange;
      if (command == "." && mark_answered_early) {
        mark_answered_early = false;
        if (held_back) {
          // act does not wait before the first piece it is given, so the delay after the early
          // piece is made here.
          std::this_thread::sleep_for(held_back->piece_delay);
          outcome = act(*held_back);
          held_back.reset();
        }
        continue;
      }
      const PeerMove move = move_for(exchange, command);
      outcome = act(move);
      if (outcome != Outcome::kGoOn || move.kind != PeerMove::Kind::kAnswer) break;
      // Joined, so that a 354 split over several pieces is recognised. After any other answer to
      // DATA the session goes on reading command lines.
      const std::string answer = Joined(move.pieces);
      if (Verb(command) == "DATA" && answer.starts_with("354")) {
        in_data = true;
        content_seen = pending.size();
      }
      // A server closes the connection once it has said goodbye.
      if (Verb(command) == "QUIT" && answer.starts_with("221")) outcome = Outcome::kEnd;
    }
  }

  if (outcome == Outcome::kStall) {
    for (;;) {
      pollfd entry{fd, POLLIN, 0};
      if (::poll(&entry, 1, PollMs(options_.idle_limit)) <= 0) break;
      const ssize_t count = ::recv(fd, buffer.data(), buffer.size(), 0);
      if (count == 0) session.client_closed = true;
      if (count <= 0) break;
    }
  } else if (outcome == Outcome::kDeaf) {
    // Nothing is read any more; only the client's going is noticed.
    pollfd entry{fd, POLLRDHUP, 0};
    // POLLIN is not asked for, so unread data does not end the wait; a hang-up or an error does,
    // and either counts as the client closing.
    if (::poll(&entry, 1, PollMs(options_.idle_limit)) > 0) session.client_closed = true;
  }
  ::close(fd);
}

}  // namespace korvex::testing
