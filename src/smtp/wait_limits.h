#pragma once
// How long the client waits for the relay. The values follow the timeouts
// that RFC 5321 (section 4.5.3.2) asks a client to allow; a limit that runs
// out fails the send with WSAETIMEDOUT (10060) in ErrorNo.

#include <chrono>

namespace korvex::smtp {

struct WaitLimits {
  using Limit = std::chrono::milliseconds;
  Limit connect = std::chrono::seconds(60);
  Limit greeting = std::chrono::minutes(5);
  Limit helo = std::chrono::minutes(5);
  Limit mail_from = std::chrono::minutes(5);
  Limit rcpt_to = std::chrono::minutes(5);
  Limit data_initiation = std::chrono::minutes(2);
  Limit end_of_data = std::chrono::minutes(10);
  Limit quit = std::chrono::minutes(5);
  Limit send_stall = std::chrono::minutes(3);
  // Only in sessions with TLS or authentication: the whole handshake, and
  // each reply to AUTH or to one of the answers it asks for.
  Limit tls_handshake = std::chrono::minutes(2);
  Limit auth = std::chrono::minutes(5);
};

}  // namespace korvex::smtp
