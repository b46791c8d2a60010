/*
 * Runs an SMTP server for one session on a background thread and records what the client sends.
 * Start opens the listener, and the constructor launches Serve, which polls for one connection and
 * hands it to ServeSession. That loop gathers bytes in a pending buffer and takes either command
 * lines or message content from its front. The capture is written under the mutex, and the atomic
 * stop flag lets Finish or the destructor end the waits and join the thread.
 */
#include "korvex/demo/capture_relay.h"

#include <array>

#include <korvex/platform/ascii.h>

namespace korvex::cli {
namespace {

// Longest single wait for a connection or for bytes; the stop flag is looked at between two such
// waits.
constexpr std::chrono::milliseconds kSlice{100};

// Cuts at the first space, then at a colon, so "mail FROM:<x>" gives "MAIL".
std::string Verb(const std::string& command) {
  std::string verb = command.substr(0, command.find(' '));
  if (const std::size_t colon = verb.find(':'); colon != std::string::npos) verb.resize(colon);
  return platform::AsciiUppercase(verb);
}

}  // namespace

// A line begins at the start of the content or after CR LF, not after a bare LF. One dot is
// dropped there, so "..a" becomes ".a".
std::string RemoveDotStuffing(std::string_view content) {
  std::string out;
  out.reserve(content.size());
  bool line_start = true;
  for (std::size_t i = 0; i < content.size(); ++i) {
    if (line_start && content[i] == '.') {
      line_start = false;
      continue;
    }
    out.push_back(content[i]);
    line_start = content[i] == '\n' && i > 0 && content[i - 1] == '\r';
  }
  return out;
}

std::unique_ptr<CaptureRelay> CaptureRelay::Start(const std::string& address, std::uint16_t port,
                                                  cli::TcpListener::OpenError* error) {
  std::unique_ptr<cli::TcpListener> listener = cli::TcpListener::Open(address, port, error);
  if (!listener) return nullptr;
  return std::unique_ptr<CaptureRelay>(new CaptureRelay(address, std::move(listener)));
}

CaptureRelay::CaptureRelay(std::string address, std::unique_ptr<cli::TcpListener> listener)
    : address_(std::move(address)), listener_(std::move(listener)) {
  // Started in the body, when all members are initialised, because Serve uses the listener and the
  // stop flag at once.
  thread_ = std::thread([this] { Serve(); });
}

CaptureRelay::~CaptureRelay() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
}

CaptureRelay::Capture CaptureRelay::Finish() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  std::lock_guard lock(mutex_);
  return capture_;
}

void CaptureRelay::Serve() {
  const auto deadline = std::chrono::steady_clock::now() + kIdleLimit;
  while (!stop_ && std::chrono::steady_clock::now() < deadline) {
    std::unique_ptr<cli::TcpConnection> connection = listener_->Accept(kSlice);
    if (connection) {
      ServeSession(*connection);
      return;
    }
  }
}

bool CaptureRelay::ReceiveSome(cli::TcpConnection& connection, std::string& pending) {
  std::array<char, 16384> buffer{};
  // Each call sets a new deadline, so the idle limit counts from the last bytes received and not
  // from the start of the session.
  const auto deadline = std::chrono::steady_clock::now() + kIdleLimit;
  while (!stop_ && std::chrono::steady_clock::now() < deadline) {
    const int count = connection.Receive(buffer.data(), static_cast<int>(buffer.size()), kSlice);
    if (count > 0) {
      pending.append(buffer.data(), static_cast<std::size_t>(count));
      return true;
    }
    if (count != cli::TcpConnection::kTimedOut) return false;
  }
  return false;
}

void CaptureRelay::ServeSession(cli::TcpConnection& connection) {
  if (!connection.SendAll("220 capture.korvex.invalid Korvex capture relay ready\r\n")) return;
  std::string pending;
  bool in_data = false;
  for (;;) {
    if (in_data) {
      // The content ends with CR LF "." CR LF; an empty content is the mark alone.
      std::size_t end = std::string::npos;
      if (pending.starts_with(".\r\n")) {
        end = 0;
      } else if (const std::size_t found = pending.find("\r\n.\r\n"); found != std::string::npos) {
        // The CR LF before the dot belongs to the content: in "Hi\r\n.\r\n" the mark is found at
        // 2, end becomes 4 and the message is "Hi\r\n".
        end = found + 2;
      }
      if (end == std::string::npos) {
        if (!ReceiveSome(connection, pending)) return;
        continue;
      }
      const std::string message = RemoveDotStuffing(std::string_view(pending).substr(0, end));
      // Three more bytes go, the dot and its CR LF; anything after them stays in pending as the
      // next command.
      pending.erase(0, end + 3);
      in_data = false;
      {
        std::lock_guard lock(mutex_);
        capture_.message = message;
        capture_.message_complete = true;
      }
      if (!connection.SendAll("250 Message captured, " + std::to_string(message.size()) + " bytes\r\n")) return;
      continue;
    }

    const std::size_t line_end = pending.find("\r\n");
    if (line_end == std::string::npos) {
      if (!ReceiveSome(connection, pending)) return;
      continue;
    }
    const std::string command = pending.substr(0, line_end);
    pending.erase(0, line_end + 2);
    const std::string verb = Verb(command);
    {
      std::lock_guard lock(mutex_);
      capture_.commands.push_back(command);
      if (verb == "QUIT") capture_.quit = true;
    }
    std::string reply;
    if (verb == "HELO" || verb == "EHLO") {
      // Skips the four letters and the space. The min keeps a bare "EHLO" at position 4, since
      // substr throws when it starts past the end.
      reply = "250 capture.korvex.invalid Hello " + command.substr(std::min(command.size(), std::size_t{5}));
    } else if (verb == "MAIL") {
      reply = "250 Sender OK";
    } else if (verb == "RCPT") {
      reply = "250 Recipient OK";
    } else if (verb == "DATA") {
      reply = "354 Send the message, end it with <CR><LF>.<CR><LF>";
      in_data = true;
    } else if (verb == "QUIT") {
      connection.SendAll("221 capture.korvex.invalid Bye\r\n");
      return;
    } else {
      reply = "250 OK";
    }
    if (!connection.SendAll(reply + "\r\n")) return;
  }
}

}  // namespace korvex::cli
