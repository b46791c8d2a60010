#pragma once
// The session that KeepConnection keeps open between sends: its connection
// and dialogue, what it was opened with, and how long it has stood idle.

#include <chrono>
#include <cstdint>
#include <string>

#include <korvex/platform/secret_text.h>
#include <korvex/platform/socket_library.h>
#include <korvex/platform/text.h>
#include <korvex/platform/tls.h>
#include <korvex/smtp/connection.h>
#include <korvex/smtp/dialogue.h>
#include <korvex/smtp/wait_limits.h>
#include <korvex/transport/transport_events.h>

namespace korvex {

// How long a kept session may stand idle before the next send closes it with
// QUIT and opens a new one: below the few minutes after which providers and
// Postfix (smtpd_timeout, 300 s) drop an idle client, so that the control
// ends the session in order rather than finding it dead.
inline constexpr std::chrono::milliseconds kKeptSessionIdleLimit = std::chrono::seconds(60);

// A session idle for longer than this is asked whether the relay has ended
// it (a wait of a millisecond, which the system's timers round up to several)
// before the next message; a shorter pause is not worth that wait, and a
// session that the relay ended within it is found at MAIL FROM, where a new
// session takes over as well.
inline constexpr std::chrono::milliseconds kKeptSessionProbeAfter = std::chrono::seconds(1);

// Everything the opening of a session read: a send whose key differs needs a
// session of its own.
struct KeptSessionKey {
  platform::Text smtp_server;
  platform::Text smtp_server_ip;
  std::uint16_t port = 0;
  std::int16_t security = 0;
  platform::Text user_name;
  platform::SecretText password;
  platform::Text auth_method;
  std::string ca_file;
  platform::Text domain;
  bool delivery_receipt = false;
  bool pipelining = false;
  bool smtputf8 = false;
  std::int16_t address_family = 0;
  const void* library = nullptr;  // the socket and TLS libraries (a test's own)
  const void* tls = nullptr;

  bool operator==(const KeptSessionKey& other) const {
    return smtp_server == other.smtp_server && smtp_server_ip == other.smtp_server_ip && port == other.port &&
           security == other.security && user_name == other.user_name && password.value() == other.password.value() &&
           auth_method == other.auth_method && ca_file == other.ca_file && domain == other.domain &&
           delivery_receipt == other.delivery_receipt && pipelining == other.pipelining && smtputf8 == other.smtputf8 &&
           address_family == other.address_family && library == other.library && tls == other.tls;
  }
};

// Passes the session's events to the control, or to nobody while the control
// is being destroyed.
class SessionEvents final : public transport::TransportEvents {
 public:
  explicit SessionEvents(transport::TransportEvents& target) : target_(target) {}
  void Mute() { muted_ = true; }
  void FireStatus(transport::StatusCode code, std::int16_t progress) override {
    if (!muted_) target_.FireStatus(code, progress);
  }
  void FireResponse(const platform::Text& reply) override {
    if (!muted_) target_.FireResponse(reply);
  }
  void FireProgressSteps(std::span<const std::int16_t> values) override {
    if (!muted_) target_.FireProgressSteps(values);
  }
  bool TracesCommands() const override { return !muted_ && target_.TracesCommands(); }
  void FireCommand(const platform::Text& line) override {
    if (!muted_) target_.FireCommand(line);
  }

 private:
  transport::TransportEvents& target_;
  bool muted_ = false;
};

struct KeptSession {
  KeptSession(KeptSessionKey session_key, platform::SocketLibrary& library, transport::TransportEvents& events,
              const smtp::WaitLimits& limits, platform::TlsLibrary* tls_library)
      : key(std::move(session_key)),
        relay(events),
        connection(library, relay, limits, key.port, tls_library),
        dialogue(connection, relay) {}

  KeptSessionKey key;
  SessionEvents relay;
  smtp::SmtpConnection connection;
  smtp::SmtpDialogue dialogue;
  std::chrono::steady_clock::time_point last_used = std::chrono::steady_clock::now();
  bool reset_first = false;  // the last transaction did not end in a 250
};

}  // namespace korvex
