/*
 * An SMTP server for tests that answers from a script. One thread accepts connections in turn;
 * ServeSession cuts the received bytes into command lines, message content or BDAT chunks and
 * answers each with the next reaction, falling back to Accepting once the script runs out. What
 * arrived is gathered in a Session and added to sessions_ under the mutex when the connection
 * ends. RunPython and RunTool work apart from the server: they run a command on a temporary input
 * file and return its output.
 */
#include "support/scripted_smtp_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <stdexcept>

#include <korvex/platform/ascii.h>

#include "support/loopback.h"
#include "support/temp_dir.h"

namespace korvex::testing {
namespace {

using platform::AsciiUppercase;

}  // namespace

Reaction ScriptedSmtpServer::Accepting(const std::string& command) {
  const std::string verb = AsciiUppercase(command.substr(0, 4));
  if (verb == "DATA") return Reaction::Reply("354 End data with <CR><LF>.<CR><LF>\r\n");
  if (verb == "QUIT") {
    Reaction reaction = Reaction::Reply("221 Bye\r\n");
    reaction.after = Reaction::After::kClose;
    return reaction;
  }
  return Reaction::Reply("250 OK\r\n");
}

ScriptedSmtpServer::ScriptedSmtpServer(std::vector<Reaction> script)
    : ScriptedSmtpServer(std::move(script), Options{}) {}

ScriptedSmtpServer::ScriptedSmtpServer(std::vector<Reaction> script, Options options)
    : script_(std::move(script)), options_(std::move(options)) {
  const Listening listening = ListenOnLoopback(options_.address, options_.port);
  listen_fd_ = listening.fd;
  // Without a socket no thread starts, and Wait finds nothing to join.
  if (listen_fd_ < 0) return;
  port_ = listening.port;
  thread_ = std::thread([this] { Serve(); });
}

// The thread accepts on listen_fd_, so it must have ended before the descriptor is closed; that
// takes until all sessions are served or the idle limit passes.
ScriptedSmtpServer::~ScriptedSmtpServer() {
  Wait();
  if (listen_fd_ >= 0) ::close(listen_fd_);
}

void ScriptedSmtpServer::Wait() {
  if (thread_.joinable()) thread_.join();
}

// Does not wait: the copy holds the sessions that have ended so far, while session() joins the
// thread first.
std::vector<Session> ScriptedSmtpServer::sessions() {
  std::lock_guard lock(mutex_);
  return sessions_;
}

Session ScriptedSmtpServer::session() {
  Wait();
  std::lock_guard lock(mutex_);
  return sessions_.empty() ? Session{} : sessions_.front();
}

void ScriptedSmtpServer::Serve() {
  ServeConnections(listen_fd_, options_.sessions, options_.idle_limit, [this](int, int fd) {
    Session session;
    ServeSession(fd, session);
    std::lock_guard lock(mutex_);
    sessions_.push_back(std::move(session));
  });
}

bool ScriptedSmtpServer::SendReaction(int fd, const Reaction& reaction) {
  bool first = true;
  for (const std::string& piece : reaction.pieces) {
    if (!first) std::this_thread::sleep_for(reaction.piece_delay);
    first = false;
    if (::send(fd, piece.data(), piece.size(), MSG_NOSIGNAL) < 0) return false;
  }
  if (reaction.after == Reaction::After::kReset) {
    // Lingering for zero seconds makes the later close send a reset instead of an orderly end.
    const linger hard{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  }
  return reaction.after == Reaction::After::kContinue || reaction.after == Reaction::After::kStall;
}

void ScriptedSmtpServer::ServeSession(int fd, Session& session) {
  std::size_t exchange = 0;
  // The count starts at 0 for each connection, so every session plays the script from its
  // beginning. Entry 0 is the greeting and entry 1 answers the first command; with a script of one
  // entry, that command already gets the default answer.
  const auto next_reaction = [&](const std::string& command) {
    const std::size_t index = exchange++;
    if (index < script_.size()) return script_[index];
    return index == 0 ? Reaction::Reply("220 scripted.test ESMTP\r\n") : Accepting(command);
  };

  Reaction reaction = next_reaction("");
  bool open = SendReaction(fd, reaction);
  bool stalled = reaction.after == Reaction::After::kStall;
  // The reply decides, not the command: only a last piece that starts with 354 switches to reading
  // content, so a scripted refusal of DATA leaves the server reading commands.
  bool in_data = !reaction.pieces.empty() && reaction.pieces.back().starts_with("354");

  // A BDAT chunk in progress: the bytes still due, and the message so far.
  std::optional<std::size_t> chunk_due;
  bool chunk_last = false;
  std::string chunk;
  std::string chunked_message;

  std::string pending;
  std::array<char, 65536> buffer{};
  while (open) {
    pollfd entry{fd, POLLIN, 0};
    if (::poll(&entry, 1, PollMs(options_.idle_limit)) <= 0) break;
    const ssize_t count = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (count <= 0) break;
    session.received.append(buffer.data(), static_cast<std::size_t>(count));
    // A stalled session still records what arrives, but no longer parses or answers it.
    if (stalled) continue;
    pending.append(buffer.data(), static_cast<std::size_t>(count));

    // One read may bring several pipelined commands, or only part of one; this loop runs until the
    // rest is incomplete and waits in pending.
    for (;;) {
      std::string command;
      if (chunk_due) {
        // With 10 bytes due and 4 pending, it takes 4 and waits for the other 6. Bytes beyond the
        // chunk stay in pending as the next command, and a size of 0 completes at once.
        const std::size_t take = std::min(*chunk_due, pending.size());
        chunk.append(pending, 0, take);
        pending.erase(0, take);
        *chunk_due -= take;
        if (*chunk_due > 0) break;
        chunk_due.reset();
        chunked_message += chunk;
        session.chunks.push_back(std::move(chunk));
        chunk.clear();
        if (chunk_last) {
          session.contents.push_back(std::move(chunked_message));
          chunked_message.clear();
        }
        // The chunk is answered as its BDAT line, the last command recorded, so each BDAT uses up
        // one reaction.
        command = session.commands.back();
      } else if (in_data) {
        // The content ends with CR LF "." CR LF; a content that is empty
        // up to the mark ends with the mark alone.
        std::size_t end = std::string::npos;
        std::size_t mark_length = 0;
        if (pending.starts_with(".\r\n")) {
          end = 0, mark_length = 3;
        } else if (const auto found = pending.find("\r\n.\r\n"); found != std::string::npos) {
          // The content keeps the line end before the mark: for "Hi\r\n.\r\n" found is 2, the
          // content is the first 4 bytes, and 7 bytes leave pending.
          end = found + 2, mark_length = 3;
        }
        if (end == std::string::npos) break;
        session.contents.push_back(pending.substr(0, end));
        pending.erase(0, end + mark_length);
        // The end mark takes a reaction of its own, but is not recorded among the session's
        // commands.
        command = ".";
        in_data = false;
      } else {
        const auto line_end = pending.find("\r\n");
        if (line_end == std::string::npos) break;
        command = pending.substr(0, line_end);
        pending.erase(0, line_end + 2);
        session.commands.push_back(command);
        const std::string verb = AsciiUppercase(command.substr(0, 5));
        // Drops the message put together so far, while session.chunks keeps the chunks already
        // received.
        if (verb == "RSET") chunked_message.clear();
        if (verb == "BDAT ") {
          // "BDAT <size> [LAST]": the answer waits for the chunk's bytes.
          const std::string arguments = AsciiUppercase(command.substr(5));
          chunk_due = std::strtoull(arguments.c_str(), nullptr, 10);
          chunk_last = arguments.find(" LAST") != std::string::npos;
          continue;
        }
      }
      reaction = next_reaction(command);
      open = SendReaction(fd, reaction);
      stalled = reaction.after == Reaction::After::kStall;
      in_data = !reaction.pieces.empty() && reaction.pieces.back().starts_with("354");
      if (!open || stalled) break;
    }
  }
  ::close(fd);
}

namespace {

// Reads until the command closes its output. The exit status is not reported, so a caller can tell
// a failure only from the text.
std::string Output(const std::string& command) {
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) throw std::runtime_error("cannot run " + command);
  std::string output;
  std::array<char, 4096> chunk{};
  while (const std::size_t count = std::fread(chunk.data(), 1, chunk.size(), pipe)) output.append(chunk.data(), count);
  ::pclose(pipe);
  return output;
}

}  // namespace

// The script finds the path of the input file in sys.argv[1], whereas RunTool feeds the input to
// standard input; in both, error output is mixed into the result.
std::string RunPython(const std::string& script, const std::string& input) {
  TempDir directory;
  const std::string input_file = directory.WriteFile("input", input);
  const std::string script_file = directory.WriteFile("script.py", script);
  return Output("python3 " + script_file + " " + input_file + " 2>&1");
}

std::string RunTool(const std::string& command, const std::string& input) {
  TempDir directory;
  const std::string input_file = directory.WriteFile("input", input);
  return Output(command + " < " + input_file + " 2>&1");
}

}  // namespace korvex::testing
