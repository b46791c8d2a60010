#pragma once
// The demo's relay: an SMTP server on loopback that serves one session,
// accepts every command, and keeps the commands and the message it got. It
// runs on a thread of its own while the control sends on the caller's, and
// stops by itself when the session ends or nothing happens for a while.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "korvex/demo/tcp_listener.h"

namespace korvex::cli {

class CaptureRelay {
 public:
  struct Capture {
    std::vector<std::string> commands;  // every command line, without CR LF
    std::string message;                // the content with the leading dots taken off again
    bool message_complete = false;      // the end-of-data mark arrived
    bool quit = false;                  // the session ended with QUIT
  };

  static constexpr std::chrono::seconds kIdleLimit{30};

  // Listens on `address` and `port` (0: any free port); nothing, with the
  // reason in `*error`, when it cannot.
  static std::unique_ptr<CaptureRelay> Start(const std::string& address, std::uint16_t port,
                                             cli::TcpListener::OpenError* error);
  ~CaptureRelay();
  CaptureRelay(const CaptureRelay&) = delete;
  CaptureRelay& operator=(const CaptureRelay&) = delete;

  const std::string& address() const { return address_; }
  std::uint16_t port() const { return listener_->port(); }

  // Stops the relay (a session still open is cut) and returns what it got.
  Capture Finish();

 private:
  CaptureRelay(std::string address, std::unique_ptr<cli::TcpListener> listener);
  void Serve();
  void ServeSession(cli::TcpConnection& connection);
  // Waits in short slices so that Finish is heard; false when stopped or idle.
  bool ReceiveSome(cli::TcpConnection& connection, std::string& pending);

  std::string address_;
  std::unique_ptr<cli::TcpListener> listener_;
  std::atomic<bool> stop_ = false;
  std::mutex mutex_;
  Capture capture_;
  std::thread thread_;
};

// Removes one leading "." from every line that the client doubled it on.
std::string RemoveDotStuffing(std::string_view content);

}  // namespace korvex::cli
