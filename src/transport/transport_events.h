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
  // The trace of what the client sends, for a host that asked for it: one
  // call per command line as it goes out (without its CR LF), with the
  // credentials of AUTH hidden and the message content as one line that
  // gives its size. The client traces nothing while TracesCommands() is
  // false, so that a send without a trace does no work for it.
  virtual bool TracesCommands() const { return false; }
  virtual void FireCommand(const platform::Text& line) { (void)line; }
};

}  // namespace korvex::transport
