#pragma once
// The connection to the relay and its line transport. One connection serves
// one send: it is opened once, carries the dialogue and is closed (or, after
// a failure, abandoned) before SendMail returns.
//
// Every operation makes blocking socket calls, fires the control's events and
// returns 1 for success or 0 for failure; a failure stores the socket
// library's error number in ErrorNo, and nothing else here touches ErrorNo.

#include <cstdint>

#include "platform/socket_library.h"
#include "platform/text.h"
#include "smtp/line_sender.h"
#include "smtp/transport_events.h"
#include "smtp/wait_limits.h"

namespace korvex::smtp {

inline constexpr std::uint16_t kSmtpPort = 25;
inline constexpr int kReplyBufferSize = 500;
inline constexpr int kLargestReceive = kReplyBufferSize - 1;
inline constexpr std::size_t kLinePieceSize = 500;

class SmtpConnection final : public LineSender {
 public:
  SmtpConnection(platform::SocketLibrary& library, TransportEvents& events, std::int16_t& error_no,
                 const WaitLimits& limits, std::uint16_t port = kSmtpPort);
  // Abandons a connection that was not closed: the socket is closed and the
  // library's start-up balanced, without events.
  ~SmtpConnection() override;
  SmtpConnection(const SmtpConnection&) = delete;
  SmtpConnection& operator=(const SmtpConnection&) = delete;

  // Starts the library, makes the socket and connects to port 25 of the relay:
  // by name when `smtp_server` is not empty, else at the dotted `smtp_server_ip`.
  std::int16_t OpenConnection(const platform::Text& smtp_server,
                              const platform::Text& smtp_server_ip);
  // One receive of at most 499 bytes is one reply; fires Response with it.
  std::int16_t ReadReply(platform::Text& reply, WaitLimits::Limit limit);
  std::int16_t SendCommand(platform::Text text);
  std::int16_t SendLine(platform::Text text) override;
  std::int16_t SendRaw(const char* bytes, std::int16_t count) override;
  // After a dialogue that succeeded: shut the receive side down and release
  // the library.
  void CloseConnection();

  const WaitLimits& limits() const { return limits_; }
  // The socket error number of the last failure (0 before any).
  std::int16_t error_no() const { return error_no_; }

 private:
  void Abandon();

  platform::SocketLibrary& library_;
  TransportEvents& events_;
  std::int16_t& error_no_;
  WaitLimits limits_;
  std::uint16_t port_;
  platform::SocketHandle socket_ = platform::kInvalidSocket;
  bool started_ = false;
};

}  // namespace korvex::smtp
