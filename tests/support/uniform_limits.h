#pragma once
// Wait limits for tests whose peers answer at once or never: one limit for
// every wait of a send, so that a fault shows as a quick timeout.

#include <chrono>

#include <korvex/smtp/wait_limits.h>

namespace korvex::testing {

// Every wait of a send bounded by `limit`.
inline smtp::WaitLimits UniformLimits(std::chrono::milliseconds limit) {
  smtp::WaitLimits limits;
  limits.connect = limits.greeting = limits.helo = limits.mail_from = limits.rcpt_to = limit;
  limits.data_initiation = limits.end_of_data = limits.quit = limits.send_stall = limit;
  limits.tls_handshake = limits.auth = limit;
  return limits;
}

}  // namespace korvex::testing
