#pragma once
// A real SMTP server on loopback that answers from a script, for exact wire
// checks. It is phase-aware: after it has answered 354 it absorbs the content
// up to the end-of-data mark and only then answers again, and after a
// `BDAT <size>` command it absorbs exactly that many bytes (no end mark, no
// dot-stuffing) before it answers the command. It records every
// byte it receives, and stops by itself when the client has gone or nothing
// has happened for its idle limit.

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace korvex::testing {

struct Reaction {
  enum class After {
    kContinue,  // wait for the next command
    kClose,     // close the connection
    kReset,     // close with a reset
    kStall,     // answer nothing more, until the client goes
  };
  std::vector<std::string> pieces;  // sent in order, each with one write
  std::chrono::milliseconds piece_delay{30};
  After after = After::kContinue;

  static Reaction Reply(std::string text) {
    return {{std::move(text)}, std::chrono::milliseconds(30), After::kContinue};
  }
  static Reaction Pieces(std::vector<std::string> pieces) {
    return {std::move(pieces), std::chrono::milliseconds(30), After::kContinue};
  }
  static Reaction Close() { return {{}, std::chrono::milliseconds(0), After::kClose}; }
  static Reaction Reset() { return {{}, std::chrono::milliseconds(0), After::kReset}; }
  static Reaction Stall() { return {{}, std::chrono::milliseconds(0), After::kStall}; }
};

struct Session {
  std::vector<std::string> commands;  // every command line, without CR LF
  std::vector<std::string> contents;  // every data phase, as received, without the end mark;
                                      // with BDAT, the chunks of a message up to LAST, joined
  std::vector<std::string> chunks;    // every BDAT chunk's bytes, in order
  std::string received;               // every byte
};

class ScriptedSmtpServer {
 public:
  struct Options {
    std::string address = "127.0.0.1";
    std::uint16_t port = 0;  // 0: any free port
    int sessions = 1;        // connections to serve, one after the other
    std::chrono::milliseconds idle_limit{10000};
  };

  // script[0] is the greeting, script[i] the answer to the i-th command of a
  // session (the end-of-data mark counts as one; a BDAT command is answered
  // once its chunk has arrived). Exchanges beyond the script
  // get the answers of a server that accepts everything.
  explicit ScriptedSmtpServer(std::vector<Reaction> script = {});
  ScriptedSmtpServer(std::vector<Reaction> script, Options options);
  ~ScriptedSmtpServer();
  ScriptedSmtpServer(const ScriptedSmtpServer&) = delete;
  ScriptedSmtpServer& operator=(const ScriptedSmtpServer&) = delete;

  std::uint16_t port() const { return port_; }
  const std::string& address() const { return options_.address; }
  // False when the address could not be bound (port 25 without root, say).
  bool listening() const { return listen_fd_ >= 0; }

  // Waits until every session has ended (or the idle limit ran out).
  void Wait();
  std::vector<Session> sessions();
  // The first session, after Wait.
  Session session();

  // What an accepting server answers to a command.
  static Reaction Accepting(const std::string& command);

 private:
  void Serve();
  void ServeSession(int fd, Session& session);
  bool SendReaction(int fd, const Reaction& reaction);

  std::vector<Reaction> script_;
  Options options_;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::mutex mutex_;
  std::vector<Session> sessions_;
  std::thread thread_;
};

// Runs `python3` with `script` on standard input and `input` in the file
// named by the first argument; returns what it printed. For checks by an
// independent parser (the email package of Python's standard library).
std::string RunPython(const std::string& script, const std::string& input);

// Runs `command` (a shell command line) with `input` on its standard input;
// returns what it printed. For checks by a MIME tool of the system.
std::string RunTool(const std::string& command, const std::string& input);

}  // namespace korvex::testing
