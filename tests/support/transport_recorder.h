#pragma once
// Records what the SMTP client and the writer report, below the control.

#include <vector>

#include "support/recorded_event.h"
#include <korvex/transport/transport_events.h>

namespace korvex::testing {

class TransportRecorder : public transport::TransportEvents {
 public:
  void FireStatus(transport::StatusCode code, std::int16_t progress) override {
    events.push_back(RecordedEvent::Status(static_cast<int>(code), progress));
  }
  void FireResponse(const platform::Text& reply) override { events.push_back(RecordedEvent::Response(reply)); }
  bool TracesCommands() const override { return trace; }
  void FireCommand(const platform::Text& line) override { events.push_back(RecordedEvent::Command(line)); }

  std::vector<int> ProgressValues() const { return testing::ProgressValues(events); }

  std::vector<RecordedEvent> events;
  bool trace = false;  // what TracesCommands answers
};

}  // namespace korvex::testing
