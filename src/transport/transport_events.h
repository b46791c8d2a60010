#pragma once
// How the SMTP client and the message writer report to the control, which
// turns these into the Status and Response events of its host.

#include <cstdint>

#include "platform/text.h"
#include "transport/status_code.h"

namespace korvex::transport {

class TransportEvents {
 public:
  virtual ~TransportEvents() = default;
  virtual void FireStatus(StatusCode code, std::int16_t progress) = 0;
  virtual void FireResponse(const platform::Text& reply) = 0;
};

}  // namespace korvex::transport
