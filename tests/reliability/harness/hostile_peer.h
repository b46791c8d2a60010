#pragma once
// A loopback SMTP peer that misbehaves on cue: at any exchange of the
// dialogue, or in the middle of the data phase, it can refuse, close, reset,
// stall, answer in pieces, answer with odd bytes, or stop reading altogether.
// Unscripted exchanges get the answers of a server that accepts everything.
// It serves a fixed number of sessions one after the other and stops by
// itself when a session has been idle for its limit.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace korvex::testing {

struct PeerMove {
  enum class Kind {
    kAnswer,  // write the pieces, piece_delay apart, then go on
    kClose,   // close the connection instead of answering
    kReset,   // close it with a reset
    kStall,   // keep reading, answer nothing, until the client goes
    kDeaf,    // stop reading and answering; hold the connection until the client goes
  };
  Kind kind = Kind::kAnswer;
  std::vector<std::string> pieces;
  std::chrono::milliseconds piece_delay{150};

  static PeerMove Answer(std::string text) { return {Kind::kAnswer, {std::move(text)}}; }
  static PeerMove Pieces(std::vector<std::string> pieces) { return {Kind::kAnswer, std::move(pieces)}; }
  static PeerMove Close() { return {Kind::kClose, {}}; }
  static PeerMove Reset() { return {Kind::kReset, {}}; }
  static PeerMove Stall() { return {Kind::kStall, {}}; }
  static PeerMove Deaf() { return {Kind::kDeaf, {}}; }
};

struct PeerScript {
  // Exchange 0 is the greeting, exchange i the answer to the i-th command of
  // the session; the end-of-data mark counts as one command.
  std::map<std::size_t, PeerMove> moves;
  // A move made in the data phase once this many content bytes have arrived.
  // When it answers, the end-of-data mark gets no answer of its own: the
  // client reads the early answer as the answer to the mark.
  std::optional<std::pair<std::size_t, PeerMove>> during_content;
};

struct PeerSession {
  std::vector<std::string> commands;  // command lines without CR LF ("." for the mark)
  std::vector<std::string> contents;  // every complete data phase, without the mark
  bool client_closed = false;         // the client ended the connection itself
};

class HostilePeer {
 public:
  struct Options {
    std::string address = "127.0.0.1";
    int sessions = 1;
    std::chrono::milliseconds idle_limit{5000};
    int receive_buffer = 0;     // bytes; 0 keeps the system's size
    bool keep_contents = true;  // false: count the data phases, keep no bytes
    // A slow reader in the data phase: reads of at most this many bytes
    // (0: as many as come), each followed by the pause.
    std::size_t content_read_size = 0;
    std::chrono::milliseconds content_read_pause{0};
  };

  explicit HostilePeer(PeerScript script);
  HostilePeer(std::function<PeerScript(int session)> scripts, Options options);
  ~HostilePeer();
  HostilePeer(const HostilePeer&) = delete;
  HostilePeer& operator=(const HostilePeer&) = delete;

  std::uint16_t port() const { return port_; }
  bool listening() const { return listen_fd_ >= 0; }
  // Waits until every session has ended (or the idle limit ran out).
  void Wait();
  std::vector<PeerSession> sessions();

  // The answer of a server that accepts everything.
  static std::string AcceptingAnswer(std::size_t exchange, const std::string& command);

 private:
  void Serve();
  void ServeSession(int fd, const PeerScript& script, PeerSession& session);

  std::function<PeerScript(int)> scripts_;
  Options options_;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::mutex mutex_;
  std::vector<PeerSession> sessions_;
  std::thread thread_;
};

}  // namespace korvex::testing
