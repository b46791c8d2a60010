#pragma once
// How the SMTP client and the message writer report to the control, which
// turns these into the Status and Response events of its host.

#include <cstdint>
#include <span>

#include <korvex/platform/text.h>
#include <korvex/transport/status_code.h>

namespace korvex::transport {

class TransportEvents {
 public:
  virtual ~TransportEvents() = default;
  virtual void FireStatus(StatusCode code, std::int16_t progress) = 0;
  virtual void FireResponse(const platform::Text& reply) = 0;
  // FireStatus(kProgress, value) for each value in order. A staging fires one
  // per 45 bytes, so a receiver may take the run in one call.
  virtual void FireProgressSteps(std::span<const std::int16_t> values) {
    for (const std::int16_t value : values) FireStatus(StatusCode::kProgress, value);
  }
};

}  // namespace korvex::transport
