#include <korvex/smtp/connection.h>

#include <algorithm>
#include <array>
#include <chrono>

#include <korvex/platform/ascii.h>
#include <korvex/platform/windows_socket_errors.h>

namespace korvex::smtp {

using platform::Text;

SmtpConnection::SmtpConnection(platform::SocketLibrary& library, TransportEvents& events, const WaitLimits& limits,
                               std::uint16_t port, platform::TlsLibrary* tls_library)
    : library_(library), events_(events), limits_(limits), port_(port), tls_library_(tls_library) {}

SmtpConnection::~SmtpConnection() { Abandon(); }

std::int16_t SmtpConnection::OpenConnection(const Text& smtp_server, const Text& smtp_server_ip) {
  const int startup_error = library_.Startup(platform::kWinsockVersion11);
  if (startup_error != 0) {
    error_no_ = static_cast<std::int16_t>(startup_error);
    return 0;
  }
  started_ = true;

  // Only the emptiness of SMTPServer decides: a host that wants a numeric
  // address empties SMTPServer and sets SmtpServerIP.
  platform::ConnectTarget target;
  target.is_name = !smtp_server.empty();
  target.host = target.is_name ? smtp_server : smtp_server_ip;
  target.port = port_;
  target.family = address_family_;
  target.limit = limits_.connect;
  attempts_.clear();
  socket_ = library_.ConnectTo(target, &attempts_);
  if (socket_ == platform::kInvalidSocket) {
    error_no_ = static_cast<std::int16_t>(library_.LastError());
    return 0;
  }
  stream_ = std::make_unique<transport::SocketStream>(library_, socket_);
  return 1;
}

std::int16_t SmtpConnection::ReadReply(Text& reply, WaitLimits::Limit limit) {
  return whole_replies_ ? ReadWholeReply(reply, limit) : ReadOneReceive(reply, limit);
}

std::int16_t SmtpConnection::ReadOneReceive(Text& reply, WaitLimits::Limit limit) {
  reply.clear();
  std::array<char, kReplyBufferSize> buffer{};
  const int received = Stream().Recv(buffer.data(), kLargestReceive, limit);
  if (received == platform::kSocketError) {
    error_no_ = static_cast<std::int16_t>(Stream().LastError());
    return 0;
  }
  if (received > 0) {
    // The text runs to the first zero byte: a reply that holds one is cut there.
    const auto end = std::find(buffer.begin(), buffer.begin() + received, '\0');
    reply.assign(buffer.begin(), end);
  }
  events_.FireResponse(reply);
  return 1;
}

namespace {

// Where a whole reply ends in `text`: after the LF of its last line, the one
// whose code is not followed by "-". npos while that line has not come.
std::size_t WholeReplyEnd(std::string_view text) {
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) return std::string_view::npos;
    const std::string_view line = text.substr(start, end - start);
    if (line.size() < 4 || line[3] != '-') return end + 1;
    start = end + 1;
  }
}

}  // namespace

std::int16_t SmtpConnection::DrainReply(Text& reply, WaitLimits::Limit limit) {
  return ReadWholeReply(reply, limit, false);
}

bool SmtpConnection::PeerIsQuiet() {
  if (!pending_.empty() || socket_ == platform::kInvalidSocket) return false;
  std::array<char, kReplyBufferSize> buffer{};
  const int received = Stream().Recv(buffer.data(), kLargestReceive, std::chrono::milliseconds(1));
  if (received > 0) {
    pending_.assign(buffer.data(), static_cast<std::size_t>(received));
    return false;
  }
  constexpr int kTimedOut = 10060;  // WSAETIMEDOUT: nothing came, the session stands
  return received == platform::kSocketError && Stream().LastError() == kTimedOut;
}

std::int16_t SmtpConnection::ReadWholeReply(Text& reply, WaitLimits::Limit limit, bool fire_response) {
  reply.clear();
  Text received = std::move(pending_);
  pending_.clear();
  std::array<char, kReplyBufferSize> buffer{};
  std::size_t end = WholeReplyEnd(received);
  // The limit bounds the whole reply, not each receive: a relay that sends a
  // byte before each receive's limit runs out is cut off all the same.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (end == std::string_view::npos) {
    if (received.size() > kLargestWholeReply) {
      events_.FireResponse(received);
      error_no_ = static_cast<std::int16_t>(kReplyTooLong);
      return 0;
    }
    WaitLimits::Limit left = limit;
    if (limit.count() > 0) {
      left = std::chrono::duration_cast<WaitLimits::Limit>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        error_no_ = static_cast<std::int16_t>(platform::wsa::kETIMEDOUT);
        return 0;
      }
    }
    const int count = Stream().Recv(buffer.data(), kLargestReceive, left);
    if (count == platform::kSocketError) {
      error_no_ = static_cast<std::int16_t>(Stream().LastError());
      return 0;
    }
    if (count == 0) break;  // closed: what came is the reply, judged by its code
    received.append(buffer.data(), static_cast<std::size_t>(count));
    end = WholeReplyEnd(received);
  }
  if (end != std::string_view::npos) {
    pending_ = received.substr(end);
    received.resize(end);
  }
  // As with one receive: the text runs to the first zero byte.
  reply = received.substr(0, received.find('\0'));
  if (fire_response) events_.FireResponse(reply);
  return 1;
}

std::int16_t SmtpConnection::StartTls(const platform::TlsClientSettings& settings, WaitLimits::Limit limit,
                                      std::string& reason) {
  if (!pending_.empty()) {
    reason = "the relay sent " + std::to_string(pending_.size()) +
             " bytes of plain text after its reply to STARTTLS, before the handshake";
    pending_.clear();
    error_no_ = static_cast<std::int16_t>(platform::kTlsHandshakeFailed);
    return 0;
  }
  platform::TlsLibrary& tls = tls_library_ != nullptr ? *tls_library_ : platform::SystemTlsLibrary();
  tls_ = tls.NewClientSession(library_, socket_, settings);
  const int result = tls_->Handshake(limit, reason);
  if (result != 0) {
    error_no_ = static_cast<std::int16_t>(result);
    return 0;
  }
  stream_ = std::make_unique<transport::TlsStream>(*tls_);
  return 1;
}

transport::ByteStream& SmtpConnection::Stream() {
  if (!stream_) stream_ = std::make_unique<transport::SocketStream>(library_, socket_);
  return *stream_;
}

int SmtpConnection::SendBytes(std::string_view bytes) {
  const int sent = Stream().Send(bytes.data(), static_cast<int>(bytes.size()), limits_.send_stall);
  if (sent < 0) error_no_ = static_cast<std::int16_t>(Stream().LastError());
  return sent < 0 ? 0 : 1;
}

Text ContentTraceLine(std::uint64_t bytes) {
  Text digits = std::to_string(bytes);
  for (std::size_t at = digits.size(); at > 3; at -= 3) digits.insert(at - 3, 1, ' ');
  return "(message content, " + digits + (bytes == 1 ? " byte)" : " bytes)");
}

void SmtpConnection::TraceContentSent() {
  if (!content_tried_) return;
  events_.FireCommand(ContentTraceLine(content_traced_));
  content_traced_ = 0;
  content_tried_ = false;
}

void SmtpConnection::TraceCommandLines(std::string_view text) {
  TraceContentSent();
  while (!text.empty()) {
    const std::size_t end = text.find("\r\n");
    events_.FireCommand(Text(text.substr(0, end)));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 2);
  }
}

int SmtpConnection::SendContent(std::string_view bytes) {
  content_bytes_sent_ += bytes.size();
  const int sent = SendBytes(bytes);
  // The trace counts what went: a block that failed did not.
  if (events_.TracesCommands() && !bytes.empty()) {
    content_tried_ = true;
    if (sent != 0) content_traced_ += bytes.size();
  }
  return sent;
}

std::int16_t SmtpConnection::SendCommand(std::string_view text) {
  if (events_.TracesCommands()) TraceCommandLines(text);
  return static_cast<std::int16_t>(SendBytes(text));
}

std::int16_t SmtpConnection::SendContentPart(std::string_view bytes) {
  return static_cast<std::int16_t>(SendContent(bytes));
}

std::int16_t SmtpConnection::SendChunk(std::string_view bytes) {
  const int sent = SendContent(bytes);
  if (events_.TracesCommands()) TraceContentSent();
  return static_cast<std::int16_t>(sent);
}

std::int16_t SmtpConnection::SendSecretCommand(std::string_view text) {
  if (!encrypted()) {
    error_no_ = kSecretOutsideTls;
    return 0;
  }
  if (events_.TracesCommands()) {
    // The verb and the mechanism name are no secret; nothing after them is
    // shown, not even its length.
    TraceContentSent();
    const std::string_view line = text.substr(0, text.find_first_of("\r\n"));
    const std::size_t verb_end = line.find(' ');
    if (line.size() >= 5 && platform::AsciiUppercase(line.substr(0, 5)) == "AUTH " && verb_end != std::string_view::npos) {
      const std::size_t mechanism_end = line.find(' ', verb_end + 1);
      if (mechanism_end == std::string_view::npos) {
        events_.FireCommand(Text(line));
      } else {
        events_.FireCommand(Text(line.substr(0, mechanism_end)) + " (credentials hidden)");
      }
    } else {
      events_.FireCommand("(credentials hidden)");
    }
  }
  return static_cast<std::int16_t>(SendBytes(text));
}

std::int16_t SmtpConnection::SendRaw(const char* bytes, std::int16_t count) {
  return static_cast<std::int16_t>(
      SendContent(std::string_view(bytes, static_cast<std::size_t>(std::max<int>(count, 0)))));
}

namespace {

// A line that begins with "." gets one more in front, so that no content line
// can read as the end-of-data mark; so does every line inside the text, that
// is every "." that follows a CR LF pair.
Text WithTransparency(Text text) {
  if ((text.empty() || text.front() != '.') && text.find("\r\n.") == Text::npos) return text;
  Text out;
  out.reserve(text.size() + 1);
  if (!text.empty() && text.front() == '.') out.push_back('.');
  for (std::size_t i = 0; i < text.size(); ++i) {
    out.push_back(text[i]);
    if (text[i] == '\n' && i > 0 && text[i - 1] == '\r' && i + 1 < text.size() && text[i + 1] == '.') {
      out.push_back('.');
    }
  }
  return out;
}

}  // namespace

std::int16_t SmtpConnection::SendLine(Text text) {
  text = WithTransparency(std::move(text));
  const std::size_t length = text.size();
  events_.FireStatus(StatusCode::kProgress, 0);

  if (length < kLinePieceSize) {
    text.append("\r\n");
    if (!SendContent(text)) return 0;
  } else {
    // A long line goes out in pieces that follow each other exactly as the
    // text runs; only the piece that reaches the end gets the line end.
    for (std::size_t offset = 0; offset < length; offset += kLinePieceSize) {
      Text piece = text.substr(offset, kLinePieceSize);
      if (offset + kLinePieceSize >= length) piece.append("\r\n");
      if (!SendContent(piece)) return 0;
      const auto progress = static_cast<std::int16_t>(static_cast<unsigned long long>(offset) * 100 / length);
      events_.FireStatus(StatusCode::kProgress, progress);
    }
  }

  events_.FireStatus(StatusCode::kProgress, 100);
  return 1;
}

namespace {

// A host name that may stand in HELO: letters, digits and hyphens in labels
// of at most 63, two labels or more, at most 253 characters in all.
bool IsFullyQualified(std::string_view name) {
  if (name.empty() || name.size() > 253 || name.find('.') == std::string_view::npos) return false;
  std::size_t label = 0;
  for (const char c : name) {
    if (c == '.') {
      if (label == 0) return false;
      label = 0;
      continue;
    }
    const bool letter_or_digit = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!letter_or_digit && c != '-') return false;
    if (++label > 63) return false;
  }
  return label != 0;
}

}  // namespace

platform::Text SmtpConnection::GreetingName(const platform::Text& domain) {
  if (!domain.empty()) return domain;
  std::string host = library_.LocalHostName();
  if (!host.empty() && host.back() == '.') host.pop_back();
  if (IsFullyQualified(host)) return host;
  return library_.LocalAddressLiteral(socket_);
}

void SmtpConnection::CloseConnection() {
  if (tls_) {
    tls_->Close(limits_.quit);
    stream_.reset();
    tls_.reset();
  }
  stream_.reset();
  library_.Shutdown(socket_, platform::kShutdownReceive);
  // The socket is closed by a call of its own, so it does not outlive the
  // send while a start-up of the host's own is outstanding.
  library_.CloseSocket(socket_);
  socket_ = platform::kInvalidSocket;
  library_.Cleanup();
  started_ = false;
}

void SmtpConnection::Abandon() {
  // The session ends before the socket it runs on.
  stream_.reset();
  tls_.reset();
  if (socket_ != platform::kInvalidSocket) {
    library_.CloseSocket(socket_);
    socket_ = platform::kInvalidSocket;
  }
  if (started_) {
    library_.Cleanup();
    started_ = false;
  }
}

}  // namespace korvex::smtp
