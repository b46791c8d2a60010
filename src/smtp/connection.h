#pragma once
// The connection to the relay and its line transport. One connection serves
// one send: it is opened once, carries the dialogue and is closed (or, after
// a failure, abandoned) before SendMail returns.
//
// Every operation makes blocking socket calls, fires the control's events and
// returns 1 for success or 0 for failure; a failure keeps the socket
// library's error number in the connection (error_no()), where the dialogue
// reads it into its outcome. Nothing here touches the control's ErrorNo.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <korvex/platform/socket_library.h>
#include <korvex/platform/text.h>
#include <korvex/platform/tls.h>
#include <korvex/transport/byte_stream.h>
#include <korvex/transport/line_sender.h>
#include <korvex/transport/transport_events.h>
#include <korvex/smtp/wait_limits.h>

namespace korvex::smtp {

// The client reports in the Status codes and through the interfaces that it
// shares with the message writer.
using transport::LineSender;
using transport::StatusCode;
using transport::TransportEvents;

inline constexpr std::uint16_t kSmtpPort = 25;
inline constexpr int kReplyBufferSize = 500;
inline constexpr int kLargestReceive = kReplyBufferSize - 1;
inline constexpr std::size_t kLinePieceSize = 500;
// A whole reply (read in the sessions with TLS or authentication) longer than
// this is no reply but a flood: the read fails with WSAEMSGSIZE.
inline constexpr std::size_t kLargestWholeReply = 64 * 1024;
inline constexpr int kReplyTooLong = 10040;  // WSAEMSGSIZE

// The error number of a secret sent outside TLS (as the refusal of
// credentials in a plain session).
inline constexpr std::int16_t kSecretOutsideTls = 12902;

class SmtpConnection final : public LineSender {
 public:
  SmtpConnection(platform::SocketLibrary& library, TransportEvents& events, const WaitLimits& limits,
                 std::uint16_t port = kSmtpPort, platform::TlsLibrary* tls_library = nullptr);
  // Abandons a connection that was not closed: the socket is closed and the
  // library's start-up balanced, without events.
  ~SmtpConnection() override;
  SmtpConnection(const SmtpConnection&) = delete;
  SmtpConnection& operator=(const SmtpConnection&) = delete;

  // Starts the library and connects to port 25 of the relay: by name when
  // `smtp_server` is not empty, else at the address `smtp_server_ip` (an
  // IPv6 literal, or a dotted IPv4 text).
  std::int16_t OpenConnection(const platform::Text& smtp_server, const platform::Text& smtp_server_ip);
  // The addresses that the next OpenConnection may use.
  void SetAddressFamily(platform::AddressFamily family) { address_family_ = family; }
  // The addresses that the last OpenConnection tried, in order.
  const std::vector<platform::ConnectAttempt>& connect_attempts() const { return attempts_; }
  // One receive of at most 499 bytes is one reply; fires Response with it.
  // After ReadWholeReplies, a reply is read up to the end of its last line,
  // over as many receives as it takes, and bytes that follow it are kept for
  // the next reply.
  std::int16_t ReadReply(platform::Text& reply, WaitLimits::Limit limit);
  void ReadWholeReplies() { whole_replies_ = true; }
  // A whole reply read as ReadReply reads it, without the Response event:
  // the replies of a pipelined flight that come after its first failure.
  std::int16_t DrainReply(platform::Text& reply, WaitLimits::Limit limit);
  // Whether a kept session still stands idle: the relay has sent nothing
  // since its last reply (no 421, no close, no reset) within a wait of a
  // millisecond.
  bool PeerIsQuiet();
  // Whether bytes came that no reply has been read for.
  bool HasUnreadBytes() const { return !pending_.empty(); }
  // Sends one command, or a flight of them, whole; each line is traced.
  std::int16_t SendCommand(std::string_view text);
  // Sends a chunk of content as it stands (after its BDAT command): traced
  // as one line that gives its size.
  std::int16_t SendChunk(std::string_view bytes);
  // A part of a chunk's content, sent as it stands: counted and traced as
  // content, its line coming with the next command (or TraceContentSent).
  std::int16_t SendContentPart(std::string_view bytes);
  // Sends a command that carries a secret, only inside TLS: the session
  // encrypts it from the caller's buffer, so its bytes are never copied in
  // the clear. (The plain socket library gathers sends in a buffer of its
  // own, which is not wiped.) Outside TLS nothing is sent and the call fails
  // with kSecretOutsideTls: the dialogue refuses credentials in a plain
  // session before it connects, so that failure is a fault of the caller.
  // The trace shows "AUTH <mechanism> (credentials hidden)" for a command
  // with an initial response, "(credentials hidden)" for an answer.
  std::int16_t SendSecretCommand(std::string_view text);

  // Runs the TLS handshake on the connection and, when it and the check of the
  // relay's certificate pass, moves every later byte through the session.
  // Fails with 12157 when the relay has already sent bytes that no reply
  // asked for: plaintext that came before the handshake must never be read
  // as an encrypted reply. On failure error_no() holds the number and `reason`
  // one line in words.
  std::int16_t StartTls(const platform::TlsClientSettings& settings, WaitLimits::Limit limit, std::string& reason);
  bool encrypted() const { return tls_ != nullptr; }
  std::int16_t SendLine(platform::Text text) override;
  std::int16_t SendRaw(const char* bytes, std::int16_t count) override;
  // After a dialogue that succeeded: shut the receive side down and release
  // the library.
  void CloseConnection();
  // The trace's line for the content sent since the last command, now: a
  // message that stopped in the middle has no next command to bring it.
  void TraceContentSent();

  // The name that HELO and EHLO carry: `domain` as it is when it is set;
  // otherwise the machine's fully qualified host name, or, where it has
  // none, the address literal of the connection's local end.
  platform::Text GreetingName(const platform::Text& domain);

  // Every byte of content sent on this connection so far.
  std::uint64_t content_bytes_sent() const { return content_bytes_sent_; }
  const WaitLimits& limits() const { return limits_; }
  std::uint16_t port() const { return port_; }
  // The socket error number of the last failure (0 before any).
  std::int16_t error_no() const { return error_no_; }

 private:
  void Abandon();
  transport::ByteStream& Stream();
  // Content bytes (a line of the message, a block of an attachment): counted
  // for the trace, which shows them as one line before the next command.
  int SendContent(std::string_view bytes);
  void TraceCommandLines(std::string_view text);
  int SendBytes(std::string_view bytes);
  std::int16_t ReadOneReceive(platform::Text& reply, WaitLimits::Limit limit);
  std::int16_t ReadWholeReply(platform::Text& reply, WaitLimits::Limit limit, bool fire_response = true);

  platform::SocketLibrary& library_;
  TransportEvents& events_;
  std::int16_t error_no_ = 0;  // the last failure's socket error number
  WaitLimits limits_;
  std::uint16_t port_;
  platform::AddressFamily address_family_ = platform::AddressFamily::kAny;
  std::vector<platform::ConnectAttempt> attempts_;
  platform::SocketHandle socket_ = platform::kInvalidSocket;
  bool started_ = false;
  platform::TlsLibrary* tls_library_;
  std::unique_ptr<platform::TlsSession> tls_;
  std::unique_ptr<transport::ByteStream> stream_;
  bool whole_replies_ = false;
  platform::Text pending_;  // received after the end of the last whole reply
  std::uint64_t content_traced_ = 0;  // content bytes sent since the last command
  bool content_tried_ = false;        // content was handed to the socket since then, sent or not
  std::uint64_t content_bytes_sent_ = 0;
};

// "(message content, 28 417 306 bytes)": the line that stands for the
// content in a trace, its size grouped in threes.
platform::Text ContentTraceLine(std::uint64_t bytes);

}  // namespace korvex::smtp
